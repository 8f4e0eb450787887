// The two shapes of a quality value: an unsigned word, or a float for the
// loss-rate kinds (4, 6, 7, 11).
#ifndef LIBQVRTC_SRC_QUALITY_VALUE_H_
#define LIBQVRTC_SRC_QUALITY_VALUE_H_

#include <stdint.h>

#include "qvrtc.h"

namespace qvrtc {

inline QvrtcQulityValue quality_value(int id, uint32_t v) {
  QvrtcQulityValue value;
  value.id = id;
  value.value.u = v;
  return value;
}

inline QvrtcQulityValue quality_value_f(int id, float v) {
  QvrtcQulityValue value;
  value.id = id;
  value.value.f = v;
  return value;
}

// kbit/s of the bytes of a one-second interval.
inline uint32_t kbps_of_second(uint32_t bytes) { return bytes * 8 / 1000; }

// A loss rate (0 to 1) in whole percent, truncated; anything outside the
// range (or not a number) is held to it, so that no float-to-integer
// conversion can go out of range.
inline uint32_t percent_of_rate(float rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 1) return 100;
  return static_cast<uint32_t>(rate * 100);
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_QUALITY_VALUE_H_
