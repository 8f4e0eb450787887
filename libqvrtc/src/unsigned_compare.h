// Wrap-around order of sequence numbers (16-bit) and RTP timestamps (32-bit):
// b is later than a when it lies less than half the number range ahead of it.
// Equal values and values exactly half the range apart are not later, so the
// order is never ambiguous in either direction.
#ifndef LIBQVRTC_SRC_UNSIGNED_COMPARE_H_
#define LIBQVRTC_SRC_UNSIGNED_COMPARE_H_

#include <type_traits>

namespace qvrtc {

// 0 when a == b, 1 when b is later than a, -1 otherwise (also at exactly half
// the range).
template <typename T>
constexpr int compare_unsigned(T a, T b) {
  static_assert(std::is_unsigned_v<T>, "wrap-around order is defined on unsigned types");
  if (a == b) return 0;
  const T forward = static_cast<T>(b - a);
  const T backward = static_cast<T>(a - b);
  return forward < backward ? 1 : -1;
}

// True when b is later than a.
template <typename T>
constexpr bool latter(T a, T b) {
  return compare_unsigned<T>(a, b) > 0;
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_UNSIGNED_COMPARE_H_
