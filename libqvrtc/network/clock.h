// The clock an event loop reads for its timers. Loops use the monotonic clock
// unless given another one: tests and simulators install a ManualClock and
// move time themselves, without sleeping.
#ifndef LIBQVRTC_NETWORK_CLOCK_H_
#define LIBQVRTC_NETWORK_CLOCK_H_

#include <atomic>

#include "libqvrtc/network/timestamp.h"

namespace qvrtc {

class Clock {
 public:
  virtual ~Clock() = default;
  // May be called on any thread.
  virtual Timestamp now() const = 0;
};

class MonotonicClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::now(); }
  // The process-wide instance every loop starts with.
  static MonotonicClock* instance();
};

// Time that moves only when told. After moving it, EventLoop::sync() makes the
// loop run every timer that has become due.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp(1000000))
      : us_(start.microseconds_since_epoch()) {}
  Timestamp now() const override { return Timestamp(us_.load(std::memory_order_acquire)); }
  void set(Timestamp t) { us_.store(t.microseconds_since_epoch(), std::memory_order_release); }
  void advance_us(int64_t us) { us_.fetch_add(us, std::memory_order_acq_rel); }
  void advance_ms(double ms) { advance_us(static_cast<int64_t>(ms * 1000)); }

 private:
  std::atomic<int64_t> us_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_CLOCK_H_
