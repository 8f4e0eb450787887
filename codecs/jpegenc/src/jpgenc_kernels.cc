// Plain kernels: the forward DCT, quantisation into zig-zag order and the
// non-zero mask. The x86 ones compute exactly the same.
#include <cstdlib>

#include "jpgenc_context.h"
#include "jpgenc_tables.h"

namespace jpgenc {
namespace {

// One 8-point DCT in 32-bit fixed point (constants are cosines x 65536).
// The column pass keeps two fraction bits and C(u) (outputs 4 C(u) U(u), U
// the unnormalised transform); the row pass removes them (C(v) U(v) / 16),
// which leaves the standard's scale: F(u,v) = C(u) C(v) UU(u,v) / 4.
template <int kShiftEven, int kOddFracShift, int kShiftOdd>
inline void Dct8(const int32_t* x, int32_t* out) {
  const int32_t s0 = x[0] + x[7], s1 = x[1] + x[6], s2 = x[2] + x[5], s3 = x[3] + x[4];
  const int32_t d0 = x[0] - x[7], d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
  const int32_t e0 = s0 + s3, e3 = s0 - s3, e1 = s1 + s2, e2 = s1 - s2;
  constexpr int32_t kRe = 1 << (kShiftEven - 1);
  out[0] = ((e0 + e1) * 46341 + kRe) >> kShiftEven;
  out[4] = ((e0 - e1) * 46341 + kRe) >> kShiftEven;
  out[2] = (e3 * 60547 + e2 * 25080 + kRe) >> kShiftEven;
  out[6] = (e3 * 25080 - e2 * 60547 + kRe) >> kShiftEven;
  // Odd half: a pi/4 rotation of the middle differences, then the pi/16 and
  // 3pi/16 rotations.
  const int32_t r1 = (d1 + d2) * 46341, r2 = (d1 - d2) * 46341;
  constexpr int32_t kRf = 1 << (kOddFracShift - 1);
  const int32_t a = (d0 * 65536 + r1 + kRf) >> kOddFracShift;
  const int32_t c = (d0 * 65536 - r1 + kRf) >> kOddFracShift;
  const int32_t b = (d3 * 65536 + r2 + kRf) >> kOddFracShift;
  const int32_t d = (d3 * 65536 - r2 + kRf) >> kOddFracShift;
  constexpr int32_t kRo = 1 << (kShiftOdd - 1);
  out[1] = (a * 64277 + b * 12785 + kRo) >> kShiftOdd;
  out[7] = (a * 12785 - b * 64277 + kRo) >> kShiftOdd;
  out[3] = (c * 54491 - d * 36410 + kRo) >> kShiftOdd;
  out[5] = (c * 36410 + d * 54491 + kRo) >> kShiftOdd;
}

void FdctC(const uint8_t* src, ptrdiff_t stride, int16_t out[64]) {
  int32_t v[64];
  for (int x = 0; x < 8; ++x) {
    int32_t col[8], o[8];
    for (int y = 0; y < 8; ++y) col[y] = src[y * stride + x] - 128;
    Dct8<14, 12, 18>(col, o);  // 4 C(u) U(u)
    for (int u = 0; u < 8; ++u) v[u * 8 + x] = o[u];
  }
  for (int u = 0; u < 8; ++u) {
    int32_t o[8];
    Dct8<20, 16, 20>(v + u * 8, o);  // C(v) U(v) / 16
    for (int k = 0; k < 8; ++k) out[u * 8 + k] = static_cast<int16_t>(o[k]);
  }
}

void QuantizeC(const int16_t in[64], const uint16_t* round, const uint16_t* recip, int16_t zz[64]) {
  for (int k = 0; k < 64; ++k) {
    const int n = kZigZag[k];
    const int32_t v = in[n];
    const uint32_t q = (static_cast<uint32_t>(std::abs(v) + round[n]) * recip[n]) >> 16;
    zz[k] = static_cast<int16_t>(v < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q));
  }
}

uint64_t NonZeroC(const int16_t zz[64]) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<uint64_t>(zz[k] != 0) << k;
  return m;
}

void PrefetchNone(const void*) {}

}  // namespace

void InstallPlainKernels(Kernels* k) {
  k->fdct = FdctC;
  k->quantize = QuantizeC;
  k->nonzero = NonZeroC;
  k->prefetch = PrefetchNone;
}

}  // namespace jpgenc
