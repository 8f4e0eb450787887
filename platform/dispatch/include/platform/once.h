// Stands in for dispatch_once, re-armable: one call gets through until the flag is reset.
#ifndef PLATFORM_DISPATCH_INCLUDE_PLATFORM_ONCE_H_
#define PLATFORM_DISPATCH_INCLUDE_PLATFORM_ONCE_H_

#include <functional>
#include <mutex>

namespace platform {

class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  // Runs `fn` unless it ran since construction or the last Reset(); concurrent callers wait
  // for the one that runs it. Returns whether this call ran it.
  bool Call(const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (done_) return false;
    done_ = true;
    fn();
    return true;
  }
  void Reset() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    done_ = false;
  }
  bool done() const {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return done_;
  }

 private:
  mutable std::recursive_mutex mutex_;
  bool done_ = false;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_INCLUDE_PLATFORM_ONCE_H_
