// Time of the event loop: microseconds of the monotonic clock, so that a step
// of the wall clock neither stalls nor bursts timers.
#ifndef LIBQVRTC_NETWORK_TIMESTAMP_H_
#define LIBQVRTC_NETWORK_TIMESTAMP_H_

#include <stdint.h>

namespace qvrtc {

class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(int64_t microseconds) : us_(microseconds) {}

  // The monotonic clock.
  static Timestamp now();
  static Timestamp invalid() { return Timestamp(); }

  bool valid() const { return us_ > 0; }
  int64_t microseconds_since_epoch() const { return us_; }

  friend bool operator<(Timestamp a, Timestamp b) { return a.us_ < b.us_; }
  friend bool operator<=(Timestamp a, Timestamp b) { return a.us_ <= b.us_; }
  friend bool operator==(Timestamp a, Timestamp b) { return a.us_ == b.us_; }

 private:
  int64_t us_ = 0;
};

// t + ms, the product truncated toward zero to whole microseconds.
inline Timestamp add_millisecond(Timestamp t, double ms) {
  return Timestamp(t.microseconds_since_epoch() + static_cast<int64_t>(ms * 1000));
}

// Whole milliseconds from `now` until t, at least 1: a poll never spins with a
// zero time-out on a past or imminent due time.
inline int time_from_now(Timestamp t, Timestamp now) {
  int64_t us = t.microseconds_since_epoch() - now.microseconds_since_epoch();
  if (us < 1000) us = 1000;
  if (us > int64_t{INT32_MAX} * 1000) us = int64_t{INT32_MAX} * 1000;
  return static_cast<int>(us / 1000);
}
inline int time_from_now(Timestamp t) { return time_from_now(t, Timestamp::now()); }

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_TIMESTAMP_H_
