// Stands in for GCD timer sources: a handler run on a queue at a start time and then every
// interval of the host clock, with leeway, suspend, resume and cancel.
#ifndef PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_TIMER_H_
#define PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_TIMER_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "platform/dispatch_queue.h"

namespace platform {

class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  // Created suspended, as a source is: nothing fires before the first Resume().
  static std::shared_ptr<DispatchTimer> Create(std::shared_ptr<DispatchQueue> queue);
  ~DispatchTimer();

  void SetEventHandler(std::function<void()> handler);
  // First fire at host time `start_ns`, then every `interval_ns` (0: once). Fires that fall
  // due while the handler is still queued are merged into one run, as a source coalesces.
  void SetTimer(int64_t start_ns, int64_t interval_ns, int64_t leeway_ns);
  void Resume();
  void Suspend();
  // When Cancel() returns no handler runs any more; called from the handler itself it only
  // stops later runs.
  void Cancel();
  bool IsCancelled() const;
  // Runs of the handler so far.
  uint64_t fires() const;

 private:
  explicit DispatchTimer(std::shared_ptr<DispatchQueue> queue);
  struct State;
  void ArmLocked();
  void OnDue(uint64_t generation);
  void RunHandler();
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_TIMER_H_
