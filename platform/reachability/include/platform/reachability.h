// Stands in for the HTTP client's network-reachability monitor: a non-loopback interface with a
// default route is Wi-Fi; there is never a cellular network here.
#ifndef PLATFORM_REACHABILITY_INCLUDE_PLATFORM_REACHABILITY_H_
#define PLATFORM_REACHABILITY_INCLUDE_PLATFORM_REACHABILITY_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

enum class ReachabilityStatus { kUnknown = -1, kNotReachable = 0, kViaWWAN = 1, kViaWiFi = 2 };

class ReachabilityMonitor {
 public:
  using StatusBlock = std::function<void(ReachabilityStatus)>;
  using Probe = std::function<ReachabilityStatus()>;

  static ReachabilityMonitor& Shared();

  // Replaces the handler; it runs on the main queue after each change of status.
  void SetStatusChangeBlock(StatusBlock block);
  // Probes now and then every few seconds on a thread of its own, until StopMonitoring().
  void StartMonitoring();
  void StopMonitoring();
  ReachabilityStatus status() const;

  // Reads the routing table: Wi-Fi when a non-loopback interface holds an up default route.
  static ReachabilityStatus ProbeRoutes(const std::string& route_table_text);
  // Test hooks: replace the probe (nullptr restores the routing table) and probe at once.
  void SetProbeForTesting(Probe probe);
  void RecheckNow();

  ~ReachabilityMonitor();

 private:
  ReachabilityMonitor() = default;
  void Check();
  void Loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  StatusBlock block_;
  Probe probe_;
  ReachabilityStatus status_ = ReachabilityStatus::kUnknown;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace platform

#endif  // PLATFORM_REACHABILITY_INCLUDE_PLATFORM_REACHABILITY_H_
