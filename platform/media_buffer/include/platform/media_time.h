// Stands in for CMTime: a rational media time (value / timescale seconds) with validity flags,
// and host time (CLOCK_MONOTONIC nanoseconds) as a media time.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_MEDIA_TIME_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_MEDIA_TIME_H_

#include <stdint.h>

namespace platform {

struct MediaTime {
  static constexpr uint32_t kValid = 1;

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;  // invalid until kValid is set
  int64_t epoch = 0;

  static constexpr MediaTime Make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, kValid, 0} : MediaTime{};
  }
  static constexpr MediaTime Invalid() { return MediaTime{}; }
  constexpr bool valid() const { return (flags & kValid) != 0 && timescale > 0; }
  double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
  // Whole milliseconds, truncated toward zero as seconds x 1000 converted to an integer.
  int64_t milliseconds() const { return static_cast<int64_t>(seconds() * 1000.0); }
  // The time in another timescale, rounded half away from zero.
  MediaTime ConvertScale(int32_t new_timescale) const;
};

// Sums and differences in the least common timescale (or the larger one, rounded, when that
// would not fit); invalid when an operand is.
MediaTime MediaTimeAdd(MediaTime a, MediaTime b);
MediaTime MediaTimeSubtract(MediaTime a, MediaTime b);
// -1, 0, 1; invalid times order before valid ones.
int MediaTimeCompare(MediaTime a, MediaTime b);

// Host time now (platform::HostTimeNs) in the given timescale.
MediaTime HostTimeNow(int32_t timescale = 1'000'000'000);

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_MEDIA_TIME_H_
