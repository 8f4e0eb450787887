#include "vek_spl.h"

namespace vek {

namespace {

// sqrt(x) for x in [0.5, 1) in Q31, from the Taylor series of sqrt(1 + y)
// around y = x - 1, written in powers of h = y / 2 so each term stays in Q31.
int32_t SqrtUnitInterval(int32_t x_q31) {
  const int64_t kOne = int64_t{1} << 31;
  const int64_t h = (static_cast<int64_t>(x_q31) - kOne) / 2;  // in [-0.25, 0)
  const int64_t h2 = (h * h) >> 31;
  const int64_t h3 = (h2 * h) >> 31;
  const int64_t h4 = (h3 * h) >> 31;
  const int64_t h5 = (h4 * h) >> 31;
  int64_t r = kOne + h - h2 / 2 + h3 / 2 - (h4 * 5) / 8 + (h5 * 7) / 8 + 32768;
  if (r >= kOne) r = kOne - 1;
  return static_cast<int32_t>(r);
}

}  // namespace

int32_t SqrtFixed(int32_t value) {
  if (value == 0) return 0;
  int64_t a = value < 0 ? -static_cast<int64_t>(value) : value;
  if (a > INT32_MAX) a = INT32_MAX;
  const int s = NormW32(static_cast<int32_t>(a));
  a <<= s;
  a = a < 0x7FFF8000 ? a + 32768 : 0x7FFF0000;
  const int32_t x = static_cast<int32_t>(a & 0x7FFF0000);  // upper 16 bits, Q31
  const int32_t root = SqrtUnitInterval(x);
  // sqrt(x * 2^31 / 2^s) = sqrt(x) * 2^(15.5 - s/2); an even s needs the extra sqrt(2).
  int64_t r = root;
  if ((s & 1) == 0) r = (r * 46341) >> 15;
  const int shift = 16 + s / 2;
  return static_cast<int32_t>((r + (int64_t{1} << (shift - 1))) >> shift);
}

uint32_t SqrtFloor(uint32_t v) {
  uint32_t root = 0;
  uint32_t bit = 1u << 30;
  while (bit > v) bit >>= 2;
  while (bit != 0) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

bool MemBlockMatches(const _APA_MEM_TAB_& mem, uint32_t size) {
  if (mem.size != size || mem.alignment <= 0) return false;
  return reinterpret_cast<uintptr_t>(mem.base) % static_cast<uint32_t>(mem.alignment) == 0;
}

namespace {

// log2(1 + i / 32) and 2^(i / 32), Q16.
constexpr int32_t kLog2Table[33] = {0,     2909,  5732,  8473,  11136, 13727, 16248, 18704, 21098,
                                    23433, 25711, 27936, 30109, 32234, 34312, 36346, 38336, 40286,
                                    42196, 44068, 45904, 47705, 49472, 51207, 52911, 54584, 56229,
                                    57845, 59434, 60997, 62534, 64047, 65536};
constexpr int32_t kExp2Table[33] = {
    65536,  66971,  68438,  69936,  71468,  73032,  74632,  76266,  77936,  79642,  81386,
    83169,  84990,  86851,  88752,  90696,  92682,  94711,  96785,  98905,  101070, 103283,
    105545, 107856, 110218, 112631, 115098, 117618, 120194, 122825, 125515, 128263, 131072};

}  // namespace

int32_t Log2Q10(uint64_t v) {
  if (v <= 1) return 0;
  const int msb = 63 - __builtin_clzll(v);
  // 16 fraction bits below the leading one.
  const uint64_t frac = msb >= 16 ? (v >> (msb - 16)) & 0xFFFF : (v << (16 - msb)) & 0xFFFF;
  const int idx = static_cast<int>(frac >> 11);
  const int32_t rem = static_cast<int32_t>(frac & 0x7FF);
  const int32_t f = kLog2Table[idx] + (((kLog2Table[idx + 1] - kLog2Table[idx]) * rem) >> 11);
  return (msb << 10) + ((f + 32) >> 6);
}

uint64_t Exp2Q10(int32_t x, int q) {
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

}  // namespace vek
