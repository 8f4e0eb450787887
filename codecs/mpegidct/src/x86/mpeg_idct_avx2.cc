// AVX2 kernels, bit-identical to the plain ones: both passes run on eight
// 32-bit lanes (eight rows, then eight columns at once, with the same
// wrapping arithmetic and 16-bit truncation between the passes; the DC-only
// shortcuts of the plain passes give what the full passes give, so none is
// needed here).
#include <immintrin.h>

#include "mpeg_idct.h"

namespace mpeg_idct {
namespace {

inline __m256i Mul(__m256i a, int32_t c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256i Set(int32_t c) { return _mm256_set1_epi32(c); }

inline void Transpose(__m256i* r) {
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

constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// The butterflies shared by both passes, from the first stage on. in[k] is
// coefficient k; kRow selects the row pass's scaling, else the column pass's.
template <bool kRow>
inline void Pass(const __m256i* in, __m256i* out) {
  __m256i x0, x1, x2 = in[6], x3 = in[2], x4 = in[1], x5 = in[7], x6 = in[5], x7 = in[3], x8;
  if (kRow) {
    x0 = Add(_mm256_slli_epi32(in[0], 11), Set(128));
    x1 = _mm256_slli_epi32(in[4], 11);
    x8 = Mul(Add(x4, x5), W7);
    x4 = Add(x8, Mul(x4, W1 - W7));
    x5 = Sub(x8, Mul(x5, W1 + W7));
    x8 = Mul(Add(x6, x7), W3);
    x6 = Sub(x8, Mul(x6, W3 - W5));
    x7 = Sub(x8, Mul(x7, W3 + W5));
  } else {
    x0 = Add(_mm256_slli_epi32(in[0], 8), Set(8192));
    x1 = _mm256_slli_epi32(in[4], 8);
    x8 = Add(Mul(Add(x4, x5), W7), Set(4));
    x4 = _mm256_srai_epi32(Add(x8, Mul(x4, W1 - W7)), 3);
    x5 = _mm256_srai_epi32(Sub(x8, Mul(x5, W1 + W7)), 3);
    x8 = Add(Mul(Add(x6, x7), W3), Set(4));
    x6 = _mm256_srai_epi32(Sub(x8, Mul(x6, W3 - W5)), 3);
    x7 = _mm256_srai_epi32(Sub(x8, Mul(x7, W3 + W5)), 3);
  }
  x8 = Add(x0, x1);
  x0 = Sub(x0, x1);
  if (kRow) {
    x1 = Mul(Add(x3, x2), W6);
    x2 = Sub(x1, Mul(x2, W2 + W6));
    x3 = Add(x1, Mul(x3, W2 - W6));
  } else {
    x1 = Add(Mul(Add(x3, x2), W6), Set(4));
    x2 = _mm256_srai_epi32(Sub(x1, Mul(x2, W2 + W6)), 3);
    x3 = _mm256_srai_epi32(Add(x1, Mul(x3, W2 - W6)), 3);
  }
  x1 = Add(x4, x6);
  x4 = Sub(x4, x6);
  x6 = Add(x5, x7);
  x5 = Sub(x5, x7);
  x7 = Add(x8, x3);
  x8 = Sub(x8, x3);
  x3 = Add(x0, x2);
  x0 = Sub(x0, x2);
  x2 = _mm256_srai_epi32(Add(Mul(Add(x4, x5), 181), Set(128)), 8);
  x4 = _mm256_srai_epi32(Add(Mul(Sub(x4, x5), 181), Set(128)), 8);
  constexpr int kShift = kRow ? 8 : 14;
  out[0] = _mm256_srai_epi32(Add(x7, x1), kShift);
  out[1] = _mm256_srai_epi32(Add(x3, x2), kShift);
  out[2] = _mm256_srai_epi32(Add(x0, x4), kShift);
  out[3] = _mm256_srai_epi32(Add(x8, x6), kShift);
  out[4] = _mm256_srai_epi32(Sub(x8, x6), kShift);
  out[5] = _mm256_srai_epi32(Sub(x0, x4), kShift);
  out[6] = _mm256_srai_epi32(Sub(x3, x2), kShift);
  out[7] = _mm256_srai_epi32(Sub(x7, x1), kShift);
}

// The IDCT of blk into rows of 32-bit lanes (clipped to -256..255); clears blk.
inline void Idct(int16_t* blk, __m256i* rows) {
  __m256i v[8], o[8];
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * i), _mm_setzero_si128());
  }
  Transpose(v);  // v[k]: coefficient k of each row
  Pass<true>(v, o);
  for (auto& x : o) x = _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);  // stored as 16 bits
  Transpose(o);  // o[r]: row r, lanes are columns
  Pass<false>(o, rows);
  const __m256i lo = Set(-256), hi = Set(255);
  for (int i = 0; i < 8; ++i) rows[i] = _mm256_min_epi32(_mm256_max_epi32(rows[i], lo), hi);
}

// Two rows of eight 32-bit values to 16 bytes (saturating to 0..255).
inline __m128i PackRows(__m256i a, __m256i b) {
  const __m256i w = _mm256_packs_epi32(a, b);  // a0-3 b0-3 a4-7 b4-7
  const __m256i q = _mm256_permute4x64_epi64(w, 0xD8);
  const __m128i lo = _mm256_castsi256_si128(q), hi = _mm256_extracti128_si256(q, 1);
  return _mm_packus_epi16(lo, hi);
}

void IdctPutAvx2(int16_t* blk, uint8_t* dst, ptrdiff_t stride, int bias) {
  __m256i r[8];
  Idct(blk, r);
  const __m256i kBias = Set(bias);
  for (int i = 0; i < 8; i += 2) {
    const __m128i p = PackRows(Add(r[i], kBias), Add(r[i + 1], kBias));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (i + 1) * stride), _mm_srli_si128(p, 8));
  }
}

void IdctAddAvx2(int16_t* blk, uint8_t* dst, ptrdiff_t stride) {
  __m256i r[8];
  Idct(blk, r);
  for (int i = 0; i < 8; i += 2) {
    const __m256i d0 =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + i * stride)));
    const __m256i d1 = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + (i + 1) * stride)));
    const __m128i p = PackRows(Add(r[i], d0), Add(r[i + 1], d1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (i + 1) * stride), _mm_srli_si128(p, 8));
  }
}

}  // namespace

bool FillAvx2(Kernels* k) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return false;
  k->put = IdctPutAvx2;
  k->add = IdctAddAvx2;
  k->vector = true;
  return true;
}

}  // namespace mpeg_idct
