// Stands in for NSCondition: a lock with one condition, waits, signal and broadcast, and the
// number of threads waiting (so a test can tell that a worker sleeps before it acts).
#ifndef PLATFORM_DISPATCH_INCLUDE_PLATFORM_CONDITION_H_
#define PLATFORM_DISPATCH_INCLUDE_PLATFORM_CONDITION_H_

#include <stdint.h>

#include <condition_variable>
#include <mutex>

namespace platform {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // BasicLockable, so std::unique_lock and std::lock_guard work on it.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // With the lock held: releases it, sleeps until signalled (or spuriously), takes it back.
  void Wait();
  // As Wait(), at most until the host time reaches `deadline_ns`; false when it did.
  bool WaitUntilHostTime(int64_t deadline_ns);
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

  // Threads inside Wait() right now.
  int waiting() const;

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  mutable std::mutex count_mutex_;
  int waiting_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_INCLUDE_PLATFORM_CONDITION_H_
