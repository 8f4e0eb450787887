// Fixed-point helpers shared by the audio-processing libraries.
#ifndef QV_VEK_SPL_H_
#define QV_VEK_SPL_H_

#include <cstdint>
#include <cstdlib>

#include "vek_apa.h"

namespace vek {

// Leading zero bits of a 32-bit word; 32 for 0.
inline int CountLeadingZeros(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }

// Left shifts that normalise a signed 32-bit value (redundant sign bits); 0 for 0.
inline int NormW32(int32_t v) {
  if (v == 0) return 0;
  const uint32_t m = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return m == 0 ? 31 : __builtin_clz(m) - 1;
}

// Left shifts that normalise an unsigned 32-bit value; 0 for 0.
inline int NormU32(uint32_t v) { return v == 0 ? 0 : __builtin_clz(v); }

inline int16_t SatW16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

inline int32_t SatW32(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

// Shift left for positive counts, right for negative ones.
inline int64_t ShiftW64(int64_t v, int shift) {
  return shift >= 0 ? v * (int64_t{1} << shift) : v >> -shift;
}

// 32-by-16-bit division truncating toward zero; a zero divisor saturates.
inline int32_t DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  return static_cast<int32_t>(static_cast<int64_t>(num) / den);
}
inline int16_t DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFF;
  return static_cast<int16_t>(static_cast<int64_t>(num) / den);
}

// Square root of a 32-bit value by a short polynomial (about 16 good bits).
// Negative arguments are taken by magnitude.
int32_t SqrtFixed(int32_t value);

// Largest r with r * r <= v, found bit by bit.
uint32_t SqrtFloor(uint32_t v);

// log2(v) in Q10; v = 0 counts as 1.
int32_t Log2Q10(uint64_t v);

// 2^(x / 1024) in Q`q` (x + 1024 q must stay below 63 * 1024); 0 when it underflows.
uint64_t Exp2Q10(int32_t x, int q);

// True when the caller's block has exactly `size` bytes at an address that is a
// multiple of its recorded alignment.
bool MemBlockMatches(const _APA_MEM_TAB_& mem, uint32_t size);

}  // namespace vek

#endif  // QV_VEK_SPL_H_
