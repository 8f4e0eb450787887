// AVX2 kernels, bit-identical to the plain ones: the DCT passes run on eight
// 32-bit lanes (one pass over eight columns at once), quantisation on 16-bit
// lanes.
#include <immintrin.h>

#include "jpgenc_context.h"
#include "jpgenc_tables.h"

namespace jpgenc {
namespace {

// The multiply keeps the low 32 bits of each lane, so it equals the plain kernel's int32_t product
// for as long as that product fits.
inline __m256i Mul(__m256i a, int32_t c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }

// Adds half the divisor before an arithmetic shift, so halves go towards plus infinity, as in the
// plain kernel: with kShift 14, 8192 gives 1 and -8192 gives 0. Rounding any other way breaks the
// bit match.
template <int kShift>
inline __m256i Round(__m256i v) {
  return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (kShift - 1))), kShift);
}

// The plain kernel's Dct8 on eight lanes.
template <int kShiftEven, int kOddFracShift, int kShiftOdd>
inline void Dct8(const __m256i* x, __m256i* out) {
  const __m256i s0 = _mm256_add_epi32(x[0], x[7]), s1 = _mm256_add_epi32(x[1], x[6]);
  const __m256i s2 = _mm256_add_epi32(x[2], x[5]), s3 = _mm256_add_epi32(x[3], x[4]);
  const __m256i d0 = _mm256_sub_epi32(x[0], x[7]), d1 = _mm256_sub_epi32(x[1], x[6]);
  const __m256i d2 = _mm256_sub_epi32(x[2], x[5]), d3 = _mm256_sub_epi32(x[3], x[4]);
  const __m256i e0 = _mm256_add_epi32(s0, s3), e3 = _mm256_sub_epi32(s0, s3);
  const __m256i e1 = _mm256_add_epi32(s1, s2), e2 = _mm256_sub_epi32(s1, s2);
  // The largest product is in the row pass: a block of zero samples leaves eight column results of
  // -2896, and -23168 * 46341 is about -1.07e9, half the 32-bit range. Raising the fraction bits
  // or constants uses up that headroom.
  out[0] = Round<kShiftEven>(Mul(_mm256_add_epi32(e0, e1), 46341));
  out[4] = Round<kShiftEven>(Mul(_mm256_sub_epi32(e0, e1), 46341));
  out[2] = Round<kShiftEven>(_mm256_add_epi32(Mul(e3, 60547), Mul(e2, 25080)));
  out[6] = Round<kShiftEven>(_mm256_sub_epi32(Mul(e3, 25080), Mul(e2, 60547)));
  const __m256i r1 = Mul(_mm256_add_epi32(d1, d2), 46341);
  const __m256i r2 = Mul(_mm256_sub_epi32(d1, d2), 46341);
  // Shifting by 16 multiplies by 65536, which puts d0 and d3 on the scale of the 46341 products
  // before they are added.
  const __m256i d0s = _mm256_slli_epi32(d0, 16), d3s = _mm256_slli_epi32(d3, 16);
  const __m256i a = Round<kOddFracShift>(_mm256_add_epi32(d0s, r1));
  const __m256i c = Round<kOddFracShift>(_mm256_sub_epi32(d0s, r1));
  const __m256i b = Round<kOddFracShift>(_mm256_add_epi32(d3s, r2));
  const __m256i d = Round<kOddFracShift>(_mm256_sub_epi32(d3s, r2));
  out[1] = Round<kShiftOdd>(_mm256_add_epi32(Mul(a, 64277), Mul(b, 12785)));
  out[7] = Round<kShiftOdd>(_mm256_sub_epi32(Mul(a, 12785), Mul(b, 64277)));
  out[3] = Round<kShiftOdd>(_mm256_sub_epi32(Mul(c, 54491), Mul(d, 36410)));
  out[5] = Round<kShiftOdd>(_mm256_add_epi32(Mul(c, 36410), Mul(d, 54491)));
}

// Transposes in place; all eight rows are read before the first is written. The unpack steps stay
// inside 128-bit halves, so u0 holds column 0 of rows 0..3 in its low half and column 4 in its
// high half. The last step joins it with u4, which has the same columns of rows 4..7: 0x20 takes
// the low halves, 0x31 the high ones.
inline void Transpose8x8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

void FdctAvx2(const uint8_t* src, ptrdiff_t stride, int16_t out[64]) {
  __m256i x[8], v[8];
  const __m256i k128 = _mm256_set1_epi32(128);
  for (int y = 0; y < 8; ++y) {
    // Loads exactly eight bytes, so nothing right of the block is read.
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * stride));
    x[y] = _mm256_sub_epi32(_mm256_cvtepu8_epi32(row), k128);
  }
  Dct8<14, 12, 18>(x, v);  // v[u]: lanes are columns
  Transpose8x8(v);         // v[x]: lanes are u
  Dct8<20, 16, 20>(v, x);  // x[k]: lanes are u
  Transpose8x8(x);         // x[u]: lanes are k
  for (int u = 0; u < 8; u += 2) {
    // The pack interleaves the 128-bit halves of the two rows, and 0xD8 puts the quadwords back in
    // order. It saturates where the plain kernel truncates; coefficients stay within about 1024
    // either way, so both agree.
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(x[u], x[u + 1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + u * 8), p);
  }
}

// The high half of the unsigned 16-bit product is the plain kernel's shift by 16, provided |v| +
// round fits in 16 bits. With round 8 and recip 4096, v = -25 gives 33 * 4096 >> 16 = 2, then -2.
// The sign step also forces 0 where v is 0, which matches the plain result only while round *
// recip is below 65536.
void QuantizeAvx2(const int16_t in[64], const uint16_t* round, const uint16_t* recip,
                  int16_t zz[64]) {
  alignas(32) int16_t q[64];
  for (int i = 0; i < 64; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(round + i));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(recip + i));
    const __m256i a = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_abs_epi16(v), r), m);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q + i), _mm256_sign_epi16(a, v));
  }
  // The reordering waits until here because round and recip are in natural order, like the input.
  for (int k = 0; k < 64; ++k) zz[k] = q[kZigZag[k]];
}

// The saturating pack keeps every non-zero value non-zero (256 becomes 127), where cutting to the
// low byte would lose it. The compare marks the zeros, hence the final inversion: with only the DC
// set, z0 is 0xFFFFFFFE, z1 is 0xFFFFFFFF and the result is 1.
uint64_t NonZeroAvx2(const int16_t zz[64]) {
  const __m256i* p = reinterpret_cast<const __m256i*>(zz);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i b0 = _mm256_permute4x64_epi64(
      _mm256_packs_epi16(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)), 0xD8);
  const __m256i b1 = _mm256_permute4x64_epi64(
      _mm256_packs_epi16(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)), 0xD8);
  const uint32_t z0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, zero)));
  const uint32_t z1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b1, zero)));
  return ~(static_cast<uint64_t>(z1) << 32 | z0);
}

void PrefetchAvx2(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

}  // namespace

// Fills the whole table or, on false, leaves it untouched, so kernels installed earlier stay
// usable.
bool InstallX86Kernels(Kernels* k) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return false;
  k->fdct = FdctAvx2;
  k->quantize = QuantizeAvx2;
  k->nonzero = NonZeroAvx2;
  k->prefetch = PrefetchAvx2;
  return true;
}

}  // namespace jpgenc
