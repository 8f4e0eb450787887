/*
 * Tracks network reachability by probing the routing table, or a substitute probe, on a background
 * thread. Each check compares the result with the stored status and, on a change, queues the
 * handler on the main queue. One mutex guards the handler, probe, status and running flag.
 */
#include "platform/reachability.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/dispatch_queue.h"

namespace platform {

ReachabilityMonitor& ReachabilityMonitor::Shared() {
  // Never destroyed: its thread may still be probing when static objects go.
  static ReachabilityMonitor* monitor = new ReachabilityMonitor();
  return *monitor;
}

ReachabilityMonitor::~ReachabilityMonitor() { StopMonitoring(); }

ReachabilityStatus ReachabilityMonitor::ProbeRoutes(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the header
  // Empty text, as from a route file that can't be opened, falls through to not reachable.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags;
    if (!(fields >> iface >> dest >> gateway >> flags)) continue;
    if (iface == "lo" || dest != "00000000") continue;
    // Flags are hexadecimal: "0003" has bit 0 set and counts as up, while "0002" does not, and the
    // search goes on.
    const unsigned long f = strtoul(flags.c_str(), nullptr, 16);
    if (f & 1u) return ReachabilityStatus::kViaWiFi;  // RTF_UP
  }
  return ReachabilityStatus::kNotReachable;
}

void ReachabilityMonitor::SetStatusChangeBlock(StatusBlock block) {
  std::lock_guard<std::mutex> g(mutex_);
  block_ = std::move(block);
}

void ReachabilityMonitor::SetProbeForTesting(Probe probe) {
  std::lock_guard<std::mutex> g(mutex_);
  probe_ = std::move(probe);
}

ReachabilityStatus ReachabilityMonitor::status() const {
  std::lock_guard<std::mutex> g(mutex_);
  return status_;
}

void ReachabilityMonitor::StartMonitoring() {
  std::lock_guard<std::mutex> g(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ReachabilityMonitor::StopMonitoring() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mutex_);
    running_ = false;
    // Taken out under the lock but joined after it is released, because Loop needs the mutex to
    // see running_ and leave.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void ReachabilityMonitor::RecheckNow() { Check(); }

void ReachabilityMonitor::Check() {
  Probe probe;
  {
    std::lock_guard<std::mutex> g(mutex_);
    probe = probe_;
  }
  ReachabilityStatus now;
  if (probe) {
    // Runs unlocked, so a slow probe doesn't block status() or the setters.
    now = probe();
  } else {
    std::ifstream f("/proc/net/route");
    std::stringstream s;
    s << f.rdbuf();
    now = ProbeRoutes(s.str());
  }
  StatusBlock block;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The status starts as kUnknown, so a first result of kNotReachable is also reported as a
    // change.
    if (now == status_) return;
    status_ = now;
    block = block_;
  }
  if (block) MainQueue::Shared()->Async([block, now] { block(now); });
}

void ReachabilityMonitor::Loop() {
  for (;;) {
    Check();
    std::unique_lock<std::mutex> lk(mutex_);
    // The predicate is tested before waiting, so a stop made during Check() ends the loop without
    // the three-second delay.
    wake_.wait_for(lk, std::chrono::seconds(3), [this] { return !running_; });
    if (!running_) return;
  }
}

}  // namespace platform
