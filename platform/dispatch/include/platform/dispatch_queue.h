// Stands in for Grand Central Dispatch queues: serial queues, the global concurrent pool and
// the main queue (run by the host, or by a thread of its own), with async, sync and
// async-after on the host clock.
#ifndef PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_QUEUE_H_
#define PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_QUEUE_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace platform {

namespace dispatch_internal {
struct Core;
}

class DispatchQueue {
 public:
  using Work = std::function<void()>;

  // A queue that runs its work one item at a time, in order, on a thread of its own. Work
  // still queued when the last reference goes is run first.
  static std::shared_ptr<DispatchQueue> CreateSerial(std::string label);
  // A serial queue without a thread of its own: its work runs in order, one item at a time,
  // on the process's shared queue threads (a thread is made only while every one is busy, so
  // work that waits on another queue cannot starve it). For short-lived queues, where making
  // a thread would cost more than the work. Work that needs one thread (a current GL context)
  // uses CreateSerial. Queued work is run before the last reference's release returns.
  static std::shared_ptr<DispatchQueue> CreateSerialPooled(std::string label);
  // The process's concurrent pool (one thread per core).
  static const std::shared_ptr<DispatchQueue>& Global();

  virtual ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(Work work);
  // For a thread that would hand `work` over and then go idle: on a pooled serial queue with
  // nothing queued or running, `work` runs at once on the calling thread, as this queue's work
  // (in order, IsCurrent() true); anything else queues it as Async does. The caller must hold
  // no lock that `work` may take.
  void AsyncOrRunHere(Work work);
  // Runs `work` on this queue and returns when it has run. Called from this (serial) queue's
  // own work it would wait for itself: refused, returns false and runs nothing. On the
  // concurrent pool it runs at once on the calling thread.
  bool Sync(Work work);
  // Queues `work` once the host clock has moved on by `delay_ns`.
  void AsyncAfter(int64_t delay_ns, Work work);

  const std::string& label() const;
  // The calling thread is running this queue's work.
  bool IsCurrent() const;

 protected:
  explicit DispatchQueue(std::shared_ptr<dispatch_internal::Core> core);
  std::shared_ptr<dispatch_internal::Core> core_;

  friend class DispatchTimer;
};

// The queue of the host's main thread: nothing runs its work until the host does, with Run(),
// RunUntil() or DrainFor() on one thread at a time, or hands it a thread with StartThread().
class MainQueue : public DispatchQueue {
 public:
  static const std::shared_ptr<MainQueue>& Shared();

  // Runs work until Stop() is called (from any thread or from the work itself).
  void Run();
  void Stop();
  // Runs work until `done()` holds (checked after every item and on every wake-up) or
  // `timeout_ns` of host time has passed; returns done().
  bool RunUntil(const std::function<bool()>& done, int64_t timeout_ns);
  // Runs whatever comes for `ms` milliseconds of host time.
  void DrainFor(int64_t ms);
  // A thread of its own runs the main queue until StopThread().
  void StartThread();
  void StopThread();

 private:
  MainQueue();
  struct ThreadState;
  std::unique_ptr<ThreadState> thread_;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_INCLUDE_PLATFORM_DISPATCH_QUEUE_H_
