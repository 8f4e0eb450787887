// The transport's millisecond tick (RtpTime::get_curtick, monotonic) widened
// to 64 bits: the estimators compare and subtract times as signed 64-bit
// values, which must not jump back when the 32-bit tick wraps (every 49.7
// days of uptime). The widened value equals the tick until its first wrap.
#ifndef LIBQVRTC_SRC_ESTIMATOR_TICK64_H_
#define LIBQVRTC_SRC_ESTIMATOR_TICK64_H_

#include <stdint.h>

namespace qvrtc {

// Any thread.
int64_t get_curtick64();

// The widening step itself: the 64-bit time nearest to `last` whose low 32
// bits are `tick`.
inline int64_t widen_tick(int64_t last, uint32_t tick) {
  return last + static_cast<int32_t>(tick - static_cast<uint32_t>(last));
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_TICK64_H_
