// Fixed-point helpers of the noise reducer: logarithms, powers of two, square
// roots and overflow-safe ratios on 64-bit magnitudes.
#ifndef QV_VEK_ANR_ANR_MATH_H_
#define QV_VEK_ANR_ANR_MATH_H_

#include <cmath>
#include <cstdint>

#include "vek_spl.h"

namespace vek_anr {

using vek::Exp2Q10;
using vek::Log2Q10;

// Largest r with r * r <= v. Inline, as RatioQ: both run per bin.
inline uint32_t SqrtU64(uint64_t v) {
  // The hardware square root gives the answer to within one; the integer
  // checks make it exact.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return static_cast<uint32_t>(r);
}

// num * 2^q / den, saturated at `cap`; a zero divisor gives `cap`.
inline uint64_t RatioQ(uint64_t num, uint64_t den, int q, uint64_t cap) {
  if (den == 0) return cap;
  // Keep num * 2^q inside 63 bits by dropping the same low bits of both.
  const int room = __builtin_clzll(num | 1) - 1 - q;
  if (room < 0) {
    num >>= -room;
    den >>= -room;
    if (den == 0) return cap;
  }
  const uint64_t r = (num << q) / den;
  return r > cap ? cap : r;
}

// v * w / 2^15 for a 64-bit v and a Q15 weight, without overflow.
inline uint64_t MulQ15(uint64_t v, uint32_t w) {
  return (v >> 15) * w + (((v & 0x7FFF) * w) >> 15);
}

// Hypergeometric gain of the MMSE amplitude estimator for theta in Q10, in Q12.
int32_t HypergeomGainQ12(int32_t theta_q10);

// tanh(x) for x in Q8 (quarter steps interpolated), in Q14 halves: 8192 * tanh.
int32_t TanhHalfQ14(int32_t x_q8);

}  // namespace vek_anr

#endif  // QV_VEK_ANR_ANR_MATH_H_
