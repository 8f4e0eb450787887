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

namespace spl_tables {

// log2(1 + i / 32) and 2^(i / 32), Q16.
inline constexpr int32_t kLog2Table[33] = {
    0,     2909,  5732,  8473,  11136, 13727, 16248, 18704, 21098, 23433, 25711,
    27936, 30109, 32234, 34312, 36346, 38336, 40286, 42196, 44068, 45904, 47705,
    49472, 51207, 52911, 54584, 56229, 57845, 59434, 60997, 62534, 64047, 65536};
inline constexpr int32_t kExp2Table[33] = {
    65536,  66971,  68438,  69936,  71468,  73032,  74632,  76266,  77936,  79642,  81386,
    83169,  84990,  86851,  88752,  90696,  92682,  94711,  96785,  98905,  101070, 103283,
    105545, 107856, 110218, 112631, 115098, 117618, 120194, 122825, 125515, 128263, 131072};

}  // namespace spl_tables

// log2(v) in Q10; v = 0 counts as 1. Inline: the noise reducer calls it per
// bin, several times a block.
inline int32_t Log2Q10(uint64_t v) {
  using spl_tables::kLog2Table;
  if (v <= 1) return 0;
  const int msb = 63 - __builtin_clzll(v);
  // 16 fraction bits below the leading one.
  const uint64_t frac = msb >= 16 ? (v >> (msb - 16)) & 0xFFFF : (v << (16 - msb)) & 0xFFFF;
  const int idx = static_cast<int>(frac >> 11);
  const int32_t rem = static_cast<int32_t>(frac & 0x7FF);
  const int32_t f = kLog2Table[idx] + (((kLog2Table[idx + 1] - kLog2Table[idx]) * rem) >> 11);
  return (msb << 10) + ((f + 32) >> 6);
}

// 2^(x / 1024) in Q`q` (x + 1024 q must stay below 63 * 1024); 0 when it underflows.
inline uint64_t Exp2Q10(int32_t x, int q) {
  using spl_tables::kExp2Table;
  const int64_t t = static_cast<int64_t>(x) + (static_cast<int64_t>(q) << 10);
  if (t < -16 * 1024) return 0;
  const int64_t ip = t >> 10;
  const int32_t frac = static_cast<int32_t>(t & 1023);
  const int idx = frac >> 5;
  const int32_t m =
      kExp2Table[idx] + (((kExp2Table[idx + 1] - kExp2Table[idx]) * (frac & 31)) >> 5);
  if (ip >= 47) return UINT64_MAX >> 1;
  const int64_t shift = ip - 16;
  return shift >= 0 ? static_cast<uint64_t>(m) << shift : static_cast<uint64_t>(m) >> -shift;
}

// True when the AVX2 paths of the hot loops may run: the CPU has AVX2, the
// environment does not say QV_KERNELS=plain and no test asked for the plain
// paths. Both paths give the same results bit for bit.
bool VectorKernels();
// Tests: true makes every such loop take its plain path.
void UsePlainKernelsForTest(bool plain);

// True when the caller's block has exactly `size` bytes at an address that is a
// multiple of its recorded alignment.
bool MemBlockMatches(const _APA_MEM_TAB_& mem, uint32_t size);

}  // namespace vek

#endif  // QV_VEK_SPL_H_
