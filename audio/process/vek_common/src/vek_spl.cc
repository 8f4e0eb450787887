#include "vek_spl.h"

#include <atomic>
#include <cstring>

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

namespace {
std::atomic<bool> g_plain_for_test{false};
}  // namespace

bool VectorKernels() {
#if defined(__x86_64__)
  static const bool available = [] {
    const char* env = std::getenv("QV_KERNELS");
    return !(env != nullptr && std::strcmp(env, "plain") == 0) && __builtin_cpu_supports("avx2");
  }();
  return available && !g_plain_for_test.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void UsePlainKernelsForTest(bool plain) { g_plain_for_test.store(plain); }

bool MemBlockMatches(const _APA_MEM_TAB_& mem, uint32_t size) {
  if (mem.size != size || mem.alignment <= 0) return false;
  return reinterpret_cast<uintptr_t>(mem.base) % static_cast<uint32_t>(mem.alignment) == 0;
}

}  // namespace vek
