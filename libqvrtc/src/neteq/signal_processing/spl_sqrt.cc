#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

int32_t qvrtc_WebRtcSpl_SqrtLocal(int32_t in) {
  // Taylor series of sqrt(1 + x) around 1 with x_half = x / 2, for in in
  // [2^30, 2^31) as Q31.
  int32_t B = in / 2 - 0x40000000;
  const int16_t x_half = static_cast<int16_t>(B >> 16);
  B = qvrtc_SplAddWrap(qvrtc_SplAddWrap(B, 0x40000000), 0x40000000);

  const int32_t x2 = x_half * x_half * 2;  // (x/2)^2
  int32_t A = -x2;
  B = qvrtc_SplAddWrap(B, A >> 1);  // -0.5 * (x/2)^2

  A >>= 16;
  A = A * A * 2;  // (x/2)^4
  int16_t t16 = static_cast<int16_t>(A >> 16);
  B = qvrtc_SplAddWrap(B, -20480 * t16 * 2);  // -0.625 * (x/2)^4

  A = x_half * t16 * 2;  // (x/2)^5
  t16 = static_cast<int16_t>(A >> 16);
  B = qvrtc_SplAddWrap(B, 28672 * t16 * 2);  // 0.875 * (x/2)^5

  t16 = static_cast<int16_t>(x2 >> 16);
  A = x_half * t16 * 2;             // (x/2)^3
  B = qvrtc_SplAddWrap(B, A >> 1);  // 0.5 * (x/2)^3

  return qvrtc_SplAddWrap(B, 32768);
}

int32_t qvrtc_WebRtcSpl_Sqrt(int32_t value) {
  int32_t A = value;
  if (A < 0) {
    A = A == INT32_MIN ? INT32_MAX : -A;
  } else if (A == 0) {
    return 0;
  }

  const int16_t sh = qvrtc_WebRtcSpl_NormW32(A);
  A <<= sh;
  if (A < INT32_MAX - 32767) {
    A += 32768;  // round
  } else {
    A = INT32_MAX;
  }
  const int16_t x_norm = static_cast<int16_t>(A >> 16);
  const int16_t nshift = static_cast<int16_t>(sh / 2);

  A = static_cast<int32_t>(x_norm) << 16;
  A = A < 0 ? -A : A;
  A = qvrtc_WebRtcSpl_SqrtLocal(A);

  if (2 * nshift == sh) {
    // Even shift: the result still carries a factor sqrt(2); take it out with
    // 1/sqrt(2) in Q15.
    const int16_t t16 = static_cast<int16_t>(A >> 16);
    A = 23170 * t16 * 2;
    A = qvrtc_SplAddWrap(A, 32768);
    A &= 0x7FFF0000;
    A >>= 15;
  } else {
    A >>= 16;
  }
  A &= 0x0000FFFF;
  return A >> nshift;
}

int32_t qvrtc_WebRtcSpl_SqrtFloor(int32_t value) {
  if (value < 0) return 0;
  int64_t remainder = value;
  int64_t root = 0;
  // Bit by bit from the top, the root kept doubled.
  for (int n = 15; n >= 0; --n) {
    const int64_t trial = (root + (int64_t{1} << n)) << n;
    if (remainder >= trial) {
      remainder -= trial;
      root |= int64_t{2} << n;
    }
  }
  return static_cast<int32_t>(root >> 1);
}
