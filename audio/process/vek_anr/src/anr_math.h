// Fixed-point helpers of the noise reducer: logarithms, powers of two, square
// roots and overflow-safe ratios on 64-bit magnitudes.
#ifndef QV_VEK_ANR_ANR_MATH_H_
#define QV_VEK_ANR_ANR_MATH_H_

#include <cstdint>

#include "vek_spl.h"

namespace vek_anr {

using vek::Exp2Q10;
using vek::Log2Q10;

// Largest r with r * r <= v.
uint32_t SqrtU64(uint64_t v);

// num * 2^q / den, saturated at `cap`; a zero divisor gives `cap`.
uint64_t RatioQ(uint64_t num, uint64_t den, int q, uint64_t cap);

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
