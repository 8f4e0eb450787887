/*
 * Does arithmetic on times held as a count of ticks at a given timescale. Addition and subtraction
 * first bring both operands to a common scale, while comparison cross-multiplies and so never
 * rounds. Invalid inputs yield an invalid result, except in comparison, which orders them.
 */
#include "platform/media_time.h"

#include <numeric>

#include "platform/host_clock.h"

namespace platform {

namespace {

int64_t Rescale(int64_t value, int32_t from, int32_t to) {
  // value * to / from, rounded half away from zero, in 128 bits.
  const __int128 num = static_cast<__int128>(value) * to;
  // Half the divisor is added away from zero before truncation: 5 ticks at scale 2 become 3 at
  // scale 1, and -5 become -3.
  const __int128 half = from / 2;
  const __int128 q = num >= 0 ? (num + half) / from : (num - half) / from;
  if (q > INT64_MAX) return INT64_MAX;
  if (q < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(q);
}

int32_t CommonScale(int32_t a, int32_t b) {
  // The least common multiple lets both conversions divide evenly; past the 32-bit range the
  // larger scale is used and rounding can occur.
  const int64_t l = std::lcm(static_cast<int64_t>(a), static_cast<int64_t>(b));
  return l <= INT32_MAX ? static_cast<int32_t>(l) : (a > b ? a : b);
}

}  // namespace

MediaTime MediaTime::ConvertScale(int32_t new_timescale) const {
  if (!valid() || new_timescale <= 0) return Invalid();
  return Make(Rescale(value, timescale, new_timescale), new_timescale);
}

MediaTime MediaTimeAdd(MediaTime a, MediaTime b) {
  if (!a.valid() || !b.valid()) return MediaTime::Invalid();
  const int32_t s = CommonScale(a.timescale, b.timescale);
  return MediaTime::Make(a.ConvertScale(s).value + b.ConvertScale(s).value, s);
}

MediaTime MediaTimeSubtract(MediaTime a, MediaTime b) {
  if (!a.valid() || !b.valid()) return MediaTime::Invalid();
  const int32_t s = CommonScale(a.timescale, b.timescale);
  return MediaTime::Make(a.ConvertScale(s).value - b.ConvertScale(s).value, s);
}

int MediaTimeCompare(MediaTime a, MediaTime b) {
  // An invalid time sorts before a valid one, and two invalid times are equal.
  if (!a.valid() || !b.valid()) return a.valid() - b.valid();
  const __int128 l = static_cast<__int128>(a.value) * b.timescale;
  const __int128 r = static_cast<__int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime HostTimeNow(int32_t timescale) {
  return MediaTime::Make(HostTimeNs(), 1'000'000'000).ConvertScale(timescale);
}

}  // namespace platform
