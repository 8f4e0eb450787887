// The fixed-point DCT-IV with SSE4.1: two complex values per register, each
// as a 64-bit lane (real low, imaginary high), so that _mm_mul_epi32 gives
// the same 64-bit products the plain kernel forms and the high halves are
// its >> 32. Same operations in the same order: the same bits.
#include <immintrin.h>

#include "aac_dct4_plan.h"

namespace qv::aac {
namespace {

// Odd 32-bit lanes from b, even ones from a.
inline __m128i BlendOdd(__m128i a, __m128i b) { return _mm_blend_epi16(a, b, 0xCC); }

// (re + i im) * (c + i s) with 64-bit products, keeping the high 32 bits.
inline __m128i Rotate(__m128i a, __m128i w) {
  const __m128i a_im = _mm_srli_epi64(a, 32);
  const __m128i w_s = _mm_srli_epi64(w, 32);
  const __m128i re = _mm_sub_epi64(_mm_mul_epi32(a, w), _mm_mul_epi32(a_im, w_s));
  const __m128i im = _mm_add_epi64(_mm_mul_epi32(a, w_s), _mm_mul_epi32(a_im, w));
  return BlendOdd(_mm_srli_epi64(re, 32), im);
}

// -i times two complex values: (im, -re).
inline __m128i TimesMinusI(__m128i v) {
  const __m128i swapped = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_sign_epi32(swapped, _mm_setr_epi32(1, -1, 1, -1));
}

// The radix-4 butterfly of the plain kernel on two points at once.
inline void Butterfly(__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3, __m128i w1, __m128i w2,
                      __m128i w3) {
  const __m128i b1 = Rotate(a1, w1);
  const __m128i b2 = Rotate(a2, w2);
  const __m128i b3 = Rotate(a3, w3);
  const __m128i x0 = _mm_srai_epi32(a0, 1);
  const __m128i s = _mm_add_epi32(b2, b3);
  const __m128i t = TimesMinusI(_mm_sub_epi32(b2, b3));
  const __m128i u = _mm_add_epi32(x0, b1);
  const __m128i v = _mm_sub_epi32(x0, b1);
  a0 = _mm_srai_epi32(_mm_add_epi32(u, s), 1);
  a2 = _mm_srai_epi32(_mm_sub_epi32(u, s), 1);
  a1 = _mm_srai_epi32(_mm_add_epi32(v, t), 1);
  a3 = _mm_srai_epi32(_mm_sub_epi32(v, t), 1);
}

// (v * c) >> 30 on every 32-bit value, c a Q30 constant: the 64-bit
// products of the plain kernel, bits 30 to 61 kept.
inline __m128i MulQ30(__m128i v, __m128i c) {
  const __m128i re = _mm_mul_epi32(v, c);
  const __m128i im = _mm_mul_epi32(_mm_srli_epi64(v, 32), c);
  return BlendOdd(_mm_srli_epi64(re, 30), _mm_slli_epi64(im, 2));
}

// The radix-3 butterfly of the plain kernel on two points at once.
inline void Butterfly3(__m128i& a0, __m128i& a1, __m128i& a2, __m128i w1, __m128i w2) {
  const __m128i b1 = Rotate(a1, w1);
  const __m128i b2 = Rotate(a2, w2);
  const __m128i x0 = _mm_srai_epi32(a0, 1);
  const __m128i s = _mm_add_epi32(b1, b2);
  const __m128i e = MulQ30(_mm_sub_epi32(b1, b2), _mm_set1_epi64x(kSin60Q30));
  const __m128i t = _mm_sub_epi32(x0, _mm_srai_epi32(s, 1));
  const __m128i f = TimesMinusI(e);
  a0 = _mm_srai_epi32(_mm_add_epi32(x0, s), 1);
  a1 = _mm_srai_epi32(_mm_add_epi32(t, f), 1);
  a2 = _mm_srai_epi32(_mm_sub_epi32(t, f), 1);
}

inline __m128i Load(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The radix-5 butterfly of the plain kernel on two points at once; w holds
// the four powers' twiddles eight values apart (the four-wide layout).
inline void Butterfly5(__m128i* a, const int32_t* w) {
  __m128i b[5];
  for (int r = 1; r < 5; ++r) b[r] = _mm_srai_epi32(Rotate(a[r], Load(w + 8 * (r - 1))), 1);
  const __m128i c72 = _mm_set1_epi64x(kCos72Q30), c144 = _mm_set1_epi64x(kCos144Q30);
  const __m128i s72 = _mm_set1_epi64x(kSin72Q30), s144 = _mm_set1_epi64x(kSin144Q30);
  const __m128i x0 = _mm_srai_epi32(a[0], 2);
  const __m128i t1 = _mm_add_epi32(b[1], b[4]), t2 = _mm_add_epi32(b[2], b[3]);
  const __m128i u1 = _mm_sub_epi32(b[1], b[4]), u2 = _mm_sub_epi32(b[2], b[3]);
  const __m128i p = _mm_add_epi32(_mm_add_epi32(x0, MulQ30(t1, c72)), MulQ30(t2, c144));
  const __m128i q = TimesMinusI(_mm_add_epi32(MulQ30(u1, s72), MulQ30(u2, s144)));
  const __m128i r = _mm_add_epi32(_mm_add_epi32(x0, MulQ30(t1, c144)), MulQ30(t2, c72));
  const __m128i s = TimesMinusI(_mm_sub_epi32(MulQ30(u1, s144), MulQ30(u2, s72)));
  a[0] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(x0, t1), t2), 1);
  a[1] = _mm_srai_epi32(_mm_add_epi32(p, q), 1);
  a[4] = _mm_srai_epi32(_mm_sub_epi32(p, q), 1);
  a[2] = _mm_srai_epi32(_mm_add_epi32(r, s), 1);
  a[3] = _mm_srai_epi32(_mm_sub_epi32(r, s), 1);
}

inline __m128i Pair(const int32_t* p) {
  int64_t v;
  __builtin_memcpy(&v, p, 8);
  return _mm_set1_epi64x(v);
}

void Fft(int32_t* z, const Dct4Plan& p) {
  const int m = p.m;
  const int32_t* tw = p.stage_tw + p.passes[0].tw_offset;
  if (p.radix2_first) {
    // Radix 2 on neighbours: (a + b, a - b) of the halved values.
    for (int i = 0; i < m; i += 2) {
      const __m128i x = _mm_srai_epi32(Load(z + 2 * i), 1);
      const __m128i swapped = _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2));
      Store(z + 2 * i, _mm_blend_epi16(_mm_add_epi32(x, swapped), _mm_sub_epi32(swapped, x), 0xF0));
    }
    // Radix 4 with span 2: each register holds the two j of one quarter.
    const __m128i w1 = _mm_setr_epi32(tw[0], tw[1], tw[6], tw[7]);
    const __m128i w2 = _mm_setr_epi32(tw[2], tw[3], tw[8], tw[9]);
    const __m128i w3 = _mm_setr_epi32(tw[4], tw[5], tw[10], tw[11]);
    for (int start = 0; start < m; start += 8) {
      int32_t* g = z + 2 * start;
      __m128i a0 = Load(g), a1 = Load(g + 4), a2 = Load(g + 8), a3 = Load(g + 12);
      Butterfly(a0, a1, a2, a3, w1, w2, w3);
      Store(g, a0);
      Store(g + 4, a1);
      Store(g + 8, a2);
      Store(g + 12, a3);
    }
  } else {
    // Radix 4 with span 1: two butterflies of four neighbours each, one in
    // each half of the registers.
    const __m128i w1 = Pair(tw), w2 = Pair(tw + 2), w3 = Pair(tw + 4);
    for (int start = 0; start < m; start += 8) {
      int32_t* g = z + 2 * start;
      const __m128i r0 = Load(g), r1 = Load(g + 4), r2 = Load(g + 8), r3 = Load(g + 12);
      __m128i a0 = _mm_unpacklo_epi64(r0, r2), a1 = _mm_unpackhi_epi64(r0, r2);
      __m128i a2 = _mm_unpacklo_epi64(r1, r3), a3 = _mm_unpackhi_epi64(r1, r3);
      Butterfly(a0, a1, a2, a3, w1, w2, w3);
      Store(g, _mm_unpacklo_epi64(a0, a1));
      Store(g + 4, _mm_unpacklo_epi64(a2, a3));
      Store(g + 8, _mm_unpackhi_epi64(a0, a1));
      Store(g + 12, _mm_unpackhi_epi64(a2, a3));
    }
  }
  // The other passes have spans of 4 or more: two j side by side, their
  // twiddles the halves of the four-wide blocks.
  for (int k = 1; k < p.num_passes; ++k) {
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
          for (int h = 0; h < 4; h += 2) {
            const int o = 2 * (j + h);
            __m128i a0 = Load(a0p + o), a1 = Load(a1p + o), a2 = Load(a2p + o), a3 = Load(a3p + o);
            Butterfly(a0, a1, a2, a3, Load(w + 2 * h), Load(w + 8 + 2 * h), Load(w + 16 + 2 * h));
            Store(a0p + o, a0);
            Store(a1p + o, a1);
            Store(a2p + o, a2);
            Store(a3p + o, a3);
          }
        }
      }
    } else if (pass.radix == 3) {
      for (int start = 0; start < m; start += 3 * q) {
        int32_t* a0p = z + 2 * start;
        int32_t* a1p = a0p + 2 * q;
        int32_t* a2p = a1p + 2 * q;
        const int32_t* w = tw_x4;
        for (int j = 0; j < q; j += 4, w += 16) {
          for (int h = 0; h < 4; h += 2) {
            const int o = 2 * (j + h);
            __m128i a0 = Load(a0p + o), a1 = Load(a1p + o), a2 = Load(a2p + o);
            Butterfly3(a0, a1, a2, Load(w + 2 * h), Load(w + 8 + 2 * h));
            Store(a0p + o, a0);
            Store(a1p + o, a1);
            Store(a2p + o, a2);
          }
        }
      }
    } else {
      for (int start = 0; start < m; start += 5 * q) {
        int32_t* base = z + 2 * start;
        const int32_t* w = tw_x4;
        for (int j = 0; j < q; j += 4, w += 32) {
          for (int h = 0; h < 4; h += 2) {
            __m128i a[5];
            for (int r = 0; r < 5; ++r) a[r] = Load(base + 2 * (r * q + j + h));
            Butterfly5(a, w + 2 * h);
            for (int r = 0; r < 5; ++r) Store(base + 2 * (r * q + j + h), a[r]);
          }
        }
      }
    }
  }
}

}  // namespace

void Dct4Sse41(int32_t* x, const Dct4Plan& p) {
  const int n = p.n;
  const int m = p.m;
  alignas(16) int32_t z[1024];
  // Pre-rotation: x[2i] and x[n - 1 - 2i] as one complex value, stored at
  // its bit-reversed place.
  for (int i = 0; i < m; i += 2) {
    const __m128i even = Load(x + 2 * i);
    const __m128i odd_reversed =
        _mm_shuffle_epi32(Load(x + n - 4 - 2 * i), _MM_SHUFFLE(1, 0, 3, 2));
    const __m128i r = Rotate(BlendOdd(even, odd_reversed), Load(p.pre_pairs + 2 * i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(z + 2 * p.bitrev[i]), r);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(z + 2 * p.bitrev[i + 1]), _mm_unpackhi_epi64(r, r));
  }
  Fft(z, p);
  // Post-rotation: output k gives x[2k] and -x[n - 1 - 2k], so the pairs
  // at k and at m - 2 - k fill each other's odd places.
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < m / 2; k += 2) {
    const int k2 = m - 2 - k;
    const __m128i r = Rotate(Load(z + 2 * k), Load(p.post_pairs + 2 * k));
    const __m128i r2 = Rotate(Load(z + 2 * k2), Load(p.post_pairs + 2 * k2));
    const __m128i neg_rev = _mm_sub_epi32(zero, _mm_shuffle_epi32(r, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128i neg_rev2 = _mm_sub_epi32(zero, _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2)));
    Store(x + 2 * k, BlendOdd(r, neg_rev2));
    Store(x + 2 * k2, BlendOdd(r2, neg_rev));
  }
}

}  // namespace qv::aac
