// The fixed-point DCT-IV with AVX2: four complex values per register, each
// as a 64-bit lane (real low, imaginary high), so that _mm256_mul_epi32 gives
// the same 64-bit products the plain kernel forms and the high halves are
// its >> 32. Same operations in the same order: the same bits.
#include <immintrin.h>

#include "aac_dct4_plan.h"

namespace qv::aac {
namespace {

// (re + i im) * (c + i s) with 64-bit products, keeping the high 32 bits.
inline __m256i Rotate(__m256i a, __m256i w) {
  const __m256i a_im = _mm256_srli_epi64(a, 32);
  const __m256i w_s = _mm256_srli_epi64(w, 32);
  const __m256i re = _mm256_sub_epi64(_mm256_mul_epi32(a, w), _mm256_mul_epi32(a_im, w_s));
  const __m256i im = _mm256_add_epi64(_mm256_mul_epi32(a, w_s), _mm256_mul_epi32(a_im, w));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), im, 0xAA);
}

// The radix-4 butterfly of the plain kernel on four points at once.
inline void Butterfly(__m256i& a0, __m256i& a1, __m256i& a2, __m256i& a3, __m256i w1, __m256i w2,
                      __m256i w3) {
  const __m256i b1 = Rotate(a1, w1);
  const __m256i b2 = Rotate(a2, w2);
  const __m256i b3 = Rotate(a3, w3);
  const __m256i x0 = _mm256_srai_epi32(a0, 1);
  const __m256i s = _mm256_add_epi32(b2, b3);
  const __m256i d = _mm256_sub_epi32(b2, b3);
  const __m256i u = _mm256_add_epi32(x0, b1);
  const __m256i v = _mm256_sub_epi32(x0, b1);
  // (di, -dr): -i times d.
  const __m256i d_swapped = _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1));
  const __m256i t = _mm256_sign_epi32(d_swapped, _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1));
  a0 = _mm256_srai_epi32(_mm256_add_epi32(u, s), 1);
  a2 = _mm256_srai_epi32(_mm256_sub_epi32(u, s), 1);
  a1 = _mm256_srai_epi32(_mm256_add_epi32(v, t), 1);
  a3 = _mm256_srai_epi32(_mm256_sub_epi32(v, t), 1);
}

// -i times four complex values: (im, -re).
inline __m256i TimesMinusI(__m256i v) {
  const __m256i swapped = _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm256_sign_epi32(swapped, _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1));
}

// (v * c) >> 30 on every 32-bit value, c a Q30 constant: the 64-bit
// products of the plain kernel, bits 30 to 61 kept.
inline __m256i MulQ30(__m256i v, __m256i c) {
  const __m256i re = _mm256_mul_epi32(v, c);
  const __m256i im = _mm256_mul_epi32(_mm256_srli_epi64(v, 32), c);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 30), _mm256_slli_epi64(im, 2), 0xAA);
}

// The radix-3 butterfly of the plain kernel on four points at once.
inline void Butterfly3(__m256i& a0, __m256i& a1, __m256i& a2, __m256i w1, __m256i w2) {
  const __m256i b1 = Rotate(a1, w1);
  const __m256i b2 = Rotate(a2, w2);
  const __m256i x0 = _mm256_srai_epi32(a0, 1);
  const __m256i s = _mm256_add_epi32(b1, b2);
  const __m256i e = MulQ30(_mm256_sub_epi32(b1, b2), _mm256_set1_epi64x(kSin60Q30));
  const __m256i t = _mm256_sub_epi32(x0, _mm256_srai_epi32(s, 1));
  const __m256i f = TimesMinusI(e);
  a0 = _mm256_srai_epi32(_mm256_add_epi32(x0, s), 1);
  a1 = _mm256_srai_epi32(_mm256_add_epi32(t, f), 1);
  a2 = _mm256_srai_epi32(_mm256_sub_epi32(t, f), 1);
}

// The radix-5 butterfly of the plain kernel on four points at once.
inline void Butterfly5(__m256i* a, const int32_t* w) {
  __m256i b[5];
  for (int r = 1; r < 5; ++r) {
    b[r] = _mm256_srai_epi32(
        Rotate(a[r], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * (r - 1)))), 1);
  }
  const __m256i c72 = _mm256_set1_epi64x(kCos72Q30), c144 = _mm256_set1_epi64x(kCos144Q30);
  const __m256i s72 = _mm256_set1_epi64x(kSin72Q30), s144 = _mm256_set1_epi64x(kSin144Q30);
  const __m256i x0 = _mm256_srai_epi32(a[0], 2);
  const __m256i t1 = _mm256_add_epi32(b[1], b[4]), t2 = _mm256_add_epi32(b[2], b[3]);
  const __m256i u1 = _mm256_sub_epi32(b[1], b[4]), u2 = _mm256_sub_epi32(b[2], b[3]);
  const __m256i p = _mm256_add_epi32(_mm256_add_epi32(x0, MulQ30(t1, c72)), MulQ30(t2, c144));
  const __m256i q = TimesMinusI(_mm256_add_epi32(MulQ30(u1, s72), MulQ30(u2, s144)));
  const __m256i r = _mm256_add_epi32(_mm256_add_epi32(x0, MulQ30(t1, c144)), MulQ30(t2, c72));
  const __m256i s = TimesMinusI(_mm256_sub_epi32(MulQ30(u1, s144), MulQ30(u2, s72)));
  a[0] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(x0, t1), t2), 1);
  a[1] = _mm256_srai_epi32(_mm256_add_epi32(p, q), 1);
  a[4] = _mm256_srai_epi32(_mm256_sub_epi32(p, q), 1);
  a[2] = _mm256_srai_epi32(_mm256_add_epi32(r, s), 1);
  a[3] = _mm256_srai_epi32(_mm256_sub_epi32(r, s), 1);
}

// Rows of four 64-bit values to columns.
inline void Transpose4x64(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);
  const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
  const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
  r0 = _mm256_permute2x128_si256(t0, t2, 0x20);
  r1 = _mm256_permute2x128_si256(t1, t3, 0x20);
  r2 = _mm256_permute2x128_si256(t0, t2, 0x31);
  r3 = _mm256_permute2x128_si256(t1, t3, 0x31);
}

inline __m256i Load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i Pair(const int32_t* p) {
  int64_t v;
  __builtin_memcpy(&v, p, 8);
  return _mm256_set1_epi64x(v);
}

void Fft(int32_t* z, const Dct4Plan& p) {
  const int m = p.m;
  int first = 0;  // the first pass not yet run
  if (p.radix2_first) {
    // Radix 2 on neighbours: (a + b, a - b) of the halved values.
    for (int i = 0; i < m; i += 4) {
      const __m256i x = _mm256_srai_epi32(Load(z + 2 * i), 1);
      const __m256i swapped = _mm256_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2));
      const __m256i sum = _mm256_add_epi32(x, swapped);
      const __m256i diff = _mm256_sub_epi32(swapped, x);
      Store(z + 2 * i, _mm256_blend_epi32(sum, diff, 0xCC));
    }
    // Two radix-4 butterfly groups of eight points: each register holds the
    // two j of one quarter of both groups.
    const int32_t* tw = p.stage_tw + p.passes[0].tw_offset;
    auto pairs = [&](int k) {
      return _mm256_setr_epi32(tw[2 * k], tw[2 * k + 1], tw[6 + 2 * k], tw[7 + 2 * k], tw[2 * k],
                               tw[2 * k + 1], tw[6 + 2 * k], tw[7 + 2 * k]);
    };
    const __m256i w1 = pairs(0), w2 = pairs(1), w3 = pairs(2);
    for (int start = 0; start < m; start += 16) {
      int32_t* g = z + 2 * start;
      int32_t* h = g + 16;
      auto load2 = [](const int32_t* lo, const int32_t* hi) {
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(hi),
                                   reinterpret_cast<const __m128i*>(lo));
      };
      auto store2 = [](int32_t* lo, int32_t* hi, __m256i v) {
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(hi), reinterpret_cast<__m128i*>(lo), v);
      };
      __m256i a0 = load2(g, h), a1 = load2(g + 4, h + 4);
      __m256i a2 = load2(g + 8, h + 8), a3 = load2(g + 12, h + 12);
      Butterfly(a0, a1, a2, a3, w1, w2, w3);
      store2(g, h, a0);
      store2(g + 4, h + 4, a1);
      store2(g + 8, h + 8, a2);
      store2(g + 12, h + 12, a3);
    }
    first = 1;
  } else {
    // Radix 4 with span 1: four butterflies of four neighbours each, turned
    // into columns.
    const int32_t* tw = p.stage_tw + p.passes[0].tw_offset;
    const __m256i w1 = Pair(tw), w2 = Pair(tw + 2), w3 = Pair(tw + 4);
    for (int start = 0; start < m; start += 16) {
      int32_t* g = z + 2 * start;
      __m256i a0 = Load(g), a1 = Load(g + 8), a2 = Load(g + 16), a3 = Load(g + 24);
      Transpose4x64(a0, a1, a2, a3);
      Butterfly(a0, a1, a2, a3, w1, w2, w3);
      Transpose4x64(a0, a1, a2, a3);
      Store(g, a0);
      Store(g + 8, a1);
      Store(g + 16, a2);
      Store(g + 24, a3);
    }
    first = 1;
  }
  // The other passes have spans of 4 or more: four j side by side.
  for (int k = first; k < p.num_passes; ++k) {
    const Dct4Plan::Pass& pass = p.passes[k];
    const int q = pass.span;
    const int32_t* tw_x4 = p.stage_tw_x4 + pass.tw_offset;
    if (pass.radix == 4) {
      for (int start = 0; start < m; start += 4 * q) {
        int32_t* a0p = z + 2 * start;
        int32_t* a1p = a0p + 2 * q;
        int32_t* a2p = a1p + 2 * q;
        int32_t* a3p = a2p + 2 * q;
        const int32_t* w = tw_x4;
        for (int j = 0; j < q; j += 4, w += 24) {
          __m256i a0 = Load(a0p + 2 * j), a1 = Load(a1p + 2 * j);
          __m256i a2 = Load(a2p + 2 * j), a3 = Load(a3p + 2 * j);
          Butterfly(a0, a1, a2, a3, Load(w), Load(w + 8), Load(w + 16));
          Store(a0p + 2 * j, a0);
          Store(a1p + 2 * j, a1);
          Store(a2p + 2 * j, a2);
          Store(a3p + 2 * j, a3);
        }
      }
    } else if (pass.radix == 3) {
      for (int start = 0; start < m; start += 3 * q) {
        int32_t* a0p = z + 2 * start;
        int32_t* a1p = a0p + 2 * q;
        int32_t* a2p = a1p + 2 * q;
        const int32_t* w = tw_x4;
        for (int j = 0; j < q; j += 4, w += 16) {
          __m256i a0 = Load(a0p + 2 * j), a1 = Load(a1p + 2 * j), a2 = Load(a2p + 2 * j);
          Butterfly3(a0, a1, a2, Load(w), Load(w + 8));
          Store(a0p + 2 * j, a0);
          Store(a1p + 2 * j, a1);
          Store(a2p + 2 * j, a2);
        }
      }
    } else {
      for (int start = 0; start < m; start += 5 * q) {
        int32_t* base = z + 2 * start;
        const int32_t* w = tw_x4;
        for (int j = 0; j < q; j += 4, w += 32) {
          __m256i a[5];
          for (int r = 0; r < 5; ++r) a[r] = Load(base + 2 * (r * q + j));
          Butterfly5(a, w);
          for (int r = 0; r < 5; ++r) Store(base + 2 * (r * q + j), a[r]);
        }
      }
    }
  }
}

}  // namespace

void Dct4Avx2(int32_t* x, const Dct4Plan& p) {
  const int n = p.n;
  const int m = p.m;
  alignas(32) int32_t z[1024];
  // Pre-rotation: x[2i] and x[n - 1 - 2i] as one complex value, stored at
  // its bit-reversed place.
  for (int i = 0; i < m; i += 4) {
    const __m256i even = Load(x + 2 * i);
    const __m256i odd_reversed = _mm256_permute4x64_epi64(Load(x + n - 8 - 2 * i), 0x1B);
    const __m256i a = _mm256_blend_epi32(even, odd_reversed, 0xAA);
    const __m256i r = Rotate(a, Load(p.pre_pairs + 2 * i));
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), r);
    for (int k = 0; k < 4; ++k) __builtin_memcpy(z + 2 * p.bitrev[i + k], &lanes[k], 8);
  }
  Fft(z, p);
  // Post-rotation: output k gives x[2k] and -x[n - 1 - 2k], so the blocks
  // at k and at m - 4 - k fill each other's odd places.
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < m / 2; k += 4) {
    const int k2 = m - 4 - k;
    const __m256i r = Rotate(Load(z + 2 * k), Load(p.post_pairs + 2 * k));
    const __m256i r2 = Rotate(Load(z + 2 * k2), Load(p.post_pairs + 2 * k2));
    const __m256i neg_rev = _mm256_sub_epi32(zero, _mm256_permute4x64_epi64(r, 0x1B));
    const __m256i neg_rev2 = _mm256_sub_epi32(zero, _mm256_permute4x64_epi64(r2, 0x1B));
    Store(x + 2 * k, _mm256_blend_epi32(r, neg_rev2, 0xAA));
    Store(x + 2 * k2, _mm256_blend_epi32(r2, neg_rev, 0xAA));
  }
}

}  // namespace qv::aac
