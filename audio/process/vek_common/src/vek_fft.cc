#include "vek_fft.h"

#include <cmath>
#include <utility>

#include "vek_spl.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vek {

namespace {

inline int32_t MulQ30(int32_t a, int32_t w) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * w + (int64_t{1} << 29)) >> 30);
}

// One radix-2 stage of `len`-point butterflies over interleaved (re, im)
// pairs. `inverse` conjugates the twiddles and halves the results.
void Stage(const FftTables& t, int32_t* z, int len, bool inverse) {
  const int n = t.half;
  const int step = n / len;
  const int sign = inverse ? -1 : 1;
  const int halflen = len / 2;
  for (int start = 0; start < n; start += len) {
    for (int k = 0; k < halflen; ++k) {
      const int32_t wr = t.cos_q30[k * step];
      const int32_t wi = sign * t.sin_q30[k * step];
      int32_t* a = z + 2 * (start + k);
      int32_t* b = z + 2 * (start + k + halflen);
      const int32_t tr =
          static_cast<int32_t>((static_cast<int64_t>(b[0]) * wr - static_cast<int64_t>(b[1]) * wi +
                                (int64_t{1} << 29)) >>
                               30);
      const int32_t ti =
          static_cast<int32_t>((static_cast<int64_t>(b[0]) * wi + static_cast<int64_t>(b[1]) * wr +
                                (int64_t{1} << 29)) >>
                               30);
      if (inverse) {
        b[0] = (a[0] - tr + 1) >> 1;
        b[1] = (a[1] - ti + 1) >> 1;
        a[0] = (a[0] + tr + 1) >> 1;
        a[1] = (a[1] + ti + 1) >> 1;
      } else {
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
    }
  }
}

#if defined(__x86_64__)

// The first two stages at once. Their twiddles are 1 and -j exactly (the
// Q30 products round back to the values themselves), so they need no
// multiplication: the same results as two plain stages.
__attribute__((target("avx2"))) void FirstTwoStages(int32_t* z, int n, bool inverse) {
  auto neg = [](int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); };
  for (int i = 0; i < n; i += 4) {
    int32_t* x = z + 2 * i;
    int32_t a[8];
    if (inverse) {
      for (int c = 0; c < 2; ++c) {
        a[c] = (x[c] + x[2 + c] + 1) >> 1;
        a[2 + c] = (x[c] - x[2 + c] + 1) >> 1;
        a[4 + c] = (x[4 + c] + x[6 + c] + 1) >> 1;
        a[6 + c] = (x[4 + c] - x[6 + c] + 1) >> 1;
      }
      // Inverse: the odd pair's twiddle is +j, so t = (-im, re).
      const int32_t tr = neg(a[7]), ti = a[6];
      for (int c = 0; c < 2; ++c) {
        x[c] = (a[c] + a[4 + c] + 1) >> 1;
        x[4 + c] = (a[c] - a[4 + c] + 1) >> 1;
      }
      x[2] = (a[2] + tr + 1) >> 1;
      x[3] = (a[3] + ti + 1) >> 1;
      x[6] = (a[2] - tr + 1) >> 1;
      x[7] = (a[3] - ti + 1) >> 1;
    } else {
      for (int c = 0; c < 2; ++c) {
        a[c] = x[c] + x[2 + c];
        a[2 + c] = x[c] - x[2 + c];
        a[4 + c] = x[4 + c] + x[6 + c];
        a[6 + c] = x[4 + c] - x[6 + c];
      }
      // Forward: -j, so t = (im, -re).
      const int32_t tr = a[7], ti = neg(a[6]);
      for (int c = 0; c < 2; ++c) {
        x[c] = a[c] + a[4 + c];
        x[4 + c] = a[c] - a[4 + c];
      }
      x[2] = a[2] + tr;
      x[3] = a[3] + ti;
      x[6] = a[2] - tr;
      x[7] = a[3] - ti;
    }
  }
}

// Four butterflies per step, each product and rounding as in Stage: the
// 64-bit sums are the same, and bits 30..61 of a sum are the 32-bit result
// whichever way the shift fills the top.
__attribute__((target("avx2"))) void VectorStage(const FftTables& t, int32_t* z, int len,
                                                 bool inverse) {
  const int n = t.half;
  const int step = n / len;
  const int halflen = len / 2;
  const __m256i round = _mm256_set1_epi64x(int64_t{1} << 29);
  const __m256i one = _mm256_set1_epi32(1);
  for (int k = 0; k < halflen; k += 4) {
    const __m128i c4 = _mm_setr_epi32(t.cos_q30[k * step], t.cos_q30[(k + 1) * step],
                                      t.cos_q30[(k + 2) * step], t.cos_q30[(k + 3) * step]);
    __m128i s4 = _mm_setr_epi32(t.sin_q30[k * step], t.sin_q30[(k + 1) * step],
                                t.sin_q30[(k + 2) * step], t.sin_q30[(k + 3) * step]);
    if (inverse) s4 = _mm_sub_epi32(_mm_setzero_si128(), s4);
    const __m256i wr = _mm256_cvtepi32_epi64(c4);
    const __m256i wi = _mm256_cvtepi32_epi64(s4);
    for (int start = 0; start < n; start += len) {
      int32_t* pa = z + 2 * (start + k);
      int32_t* pb = z + 2 * (start + k + halflen);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
      const __m256i b_im = _mm256_srli_epi64(b, 32);
      const __m256i tr = _mm256_add_epi64(
          _mm256_sub_epi64(_mm256_mul_epi32(b, wr), _mm256_mul_epi32(b_im, wi)), round);
      const __m256i ti = _mm256_add_epi64(
          _mm256_add_epi64(_mm256_mul_epi32(b, wi), _mm256_mul_epi32(b_im, wr)), round);
      const __m256i tw =
          _mm256_blend_epi32(_mm256_srli_epi64(tr, 30), _mm256_slli_epi64(ti, 2), 0xAA);
      __m256i na, nb;
      if (inverse) {
        na = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a, tw), one), 1);
        nb = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sub_epi32(a, tw), one), 1);
      } else {
        na = _mm256_add_epi32(a, tw);
        nb = _mm256_sub_epi32(a, tw);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pa), na);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pb), nb);
    }
  }
}

__attribute__((target("avx2"))) void ComplexFftAvx2(const FftTables& t, int32_t* z, bool inverse) {
  const int n = t.half;
  int len = 2;
  if (n >= 4 && t.cos_q30[n / 4] == 0 && t.sin_q30[n / 4] == -(1 << 30)) {
    FirstTwoStages(z, n, inverse);
    len = 8;
  }
  for (; len <= n; len <<= 1) {
    if (len >= 8) {
      VectorStage(t, z, len, inverse);
    } else {
      Stage(t, z, len, inverse);
    }
  }
}

#endif

// The transform of z, whose points are already in bit-reversed order.
void ComplexFftReordered(const FftTables& t, int32_t* z, bool inverse) {
#if defined(__x86_64__)
  if (VectorKernels()) {
    ComplexFftAvx2(t, z, inverse);
    return;
  }
#endif
  for (int len = 2; len <= t.half; len <<= 1) Stage(t, z, len, inverse);
}

// X[k] = E[k] + W^k O[k] from the half-length transform in work.
inline void ForwardSplitBin(const FftTables& t, const int32_t* work, int32_t* re, int32_t* im,
                            int k) {
  const int n = t.half;
  const int a = k == n ? 0 : k;
  const int b = k == 0 ? 0 : n - k;
  const int32_t zr = work[2 * a], zi = work[2 * a + 1];
  const int32_t cr = work[2 * b], ci = -work[2 * b + 1];
  const int32_t er = (zr + cr) >> 1, ei = (zi + ci) >> 1;
  // O = (Z - conj Z') / 2j
  const int32_t orr = (zi - ci) >> 1, oi = -((zr - cr) >> 1);
  const int32_t wr = t.rcos_q30[k], wi = t.rsin_q30[k];
  re[k] = er + static_cast<int32_t>((static_cast<int64_t>(orr) * wr -
                                     static_cast<int64_t>(oi) * wi + (int64_t{1} << 29)) >>
                                    30);
  im[k] = ei + static_cast<int32_t>((static_cast<int64_t>(orr) * wi +
                                     static_cast<int64_t>(oi) * wr + (int64_t{1} << 29)) >>
                                    30);
}

// Point k of the half-length transform whose inverse gives the real signal.
inline void InverseSplitBin(const FftTables& t, const int32_t* re, const int32_t* im, int32_t* work,
                            int k) {
  const int n = t.half;
  const int32_t ar = re[k], ai = im[k];
  const int32_t br = re[n - k], bi = -im[n - k];  // conj X[N - k]
  const int32_t er = (ar + br) >> 1, ei = (ai + bi) >> 1;
  const int32_t dr = (ar - br) >> 1, di = (ai - bi) >> 1;
  // O = D * W^-k
  const int32_t wr = t.rcos_q30[k], wi = -t.rsin_q30[k];
  const int32_t orr = MulQ30(dr, wr) - MulQ30(di, wi);
  const int32_t oi = MulQ30(dr, wi) + MulQ30(di, wr);
  // Z = E + j O, at its bit-reversed place
  const int at = t.bitrev[k];
  work[2 * at] = er - oi;
  work[2 * at + 1] = ei + orr;
}

#if defined(__x86_64__)

// ForwardSplitBin for k = 1, 2, ... four at a time while k + 3 < N; returns
// the first k left. The halved differences stay within 30 bits, so the
// negation in oi never wraps and the sums are the scalar ones rearranged.
__attribute__((target("avx2"))) int ForwardSplitAvx2(const FftTables& t, const int32_t* work,
                                                     int32_t* re, int32_t* im) {
  const int n = t.half;
  const __m256i round = _mm256_set1_epi64x(int64_t{1} << 29);
  const __m256i conj = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int k = 1;
  for (; k + 3 < n; k += 4) {
    const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(work + 2 * k));
    // Points n - k - 3 .. n - k, turned round to run with k.
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(work + 2 * (n - k - 3))), 0x1B);
    const __m256i c = _mm256_sign_epi32(b, conj);
    const __m256i e = _mm256_srai_epi32(_mm256_add_epi32(z, c), 1);
    const __m256i h = _mm256_srai_epi32(_mm256_sub_epi32(z, c), 1);  // (hr, hi)
    const __m256i h_im = _mm256_srli_epi64(h, 32);
    const __m256i wr =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.rcos_q30 + k)));
    const __m256i wi =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.rsin_q30 + k)));
    // orr = hi, oi = -hr: orr wr - oi wi = hi wr + hr wi, orr wi + oi wr = hi wi - hr wr.
    const __m256i pr = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_mul_epi32(h_im, wr), _mm256_mul_epi32(h, wi)), round);
    const __m256i pi = _mm256_add_epi64(
        _mm256_sub_epi64(_mm256_mul_epi32(h_im, wi), _mm256_mul_epi32(h, wr)), round);
    const __m256i p = _mm256_blend_epi32(_mm256_srli_epi64(pr, 30), _mm256_slli_epi64(pi, 2), 0xAA);
    const __m256i out = _mm256_permutevar8x32_epi32(_mm256_add_epi32(e, p), split);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(re + k), _mm256_castsi256_si128(out));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(im + k), _mm256_extracti128_si256(out, 1));
  }
  return k;
}

// Four MulQ30 products, each rounded on its own as in the scalar code.
__attribute__((target("avx2"))) inline __m128i MulQ30x4(__m128i a, __m128i w) {
  const __m256i p =
      _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(a), _mm256_cvtepi32_epi64(w)),
                       _mm256_set1_epi64x(int64_t{1} << 29));
  const __m256i low = _mm256_permutevar8x32_epi32(_mm256_srli_epi64(p, 30),
                                                  _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return _mm256_castsi256_si128(low);
}

// InverseSplitBin four at a time over k = 0 .. N - 1; returns the first k left.
__attribute__((target("avx2"))) int InverseSplitAvx2(const FftTables& t, const int32_t* re,
                                                     const int32_t* im, int32_t* work) {
  const int n = t.half;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128i ar = _mm_loadu_si128(reinterpret_cast<const __m128i*>(re + k));
    const __m128i ai = _mm_loadu_si128(reinterpret_cast<const __m128i*>(im + k));
    // re/im[n - k - 3 .. n - k], turned round to run with k.
    const __m128i br =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(re + n - k - 3)), 0x1B);
    const __m128i bi = _mm_sub_epi32(
        _mm_setzero_si128(),
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(im + n - k - 3)), 0x1B));
    const __m128i er = _mm_srai_epi32(_mm_add_epi32(ar, br), 1);
    const __m128i ei = _mm_srai_epi32(_mm_add_epi32(ai, bi), 1);
    const __m128i dr = _mm_srai_epi32(_mm_sub_epi32(ar, br), 1);
    const __m128i di = _mm_srai_epi32(_mm_sub_epi32(ai, bi), 1);
    const __m128i wr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.rcos_q30 + k));
    const __m128i wi = _mm_sub_epi32(
        _mm_setzero_si128(), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.rsin_q30 + k)));
    const __m128i orr = _mm_sub_epi32(MulQ30x4(dr, wr), MulQ30x4(di, wi));
    const __m128i oi = _mm_add_epi32(MulQ30x4(dr, wi), MulQ30x4(di, wr));
    const __m128i zr = _mm_sub_epi32(er, oi);
    const __m128i zi = _mm_add_epi32(ei, orr);
    // Each point to its bit-reversed place.
    const __m128i lo = _mm_unpacklo_epi32(zr, zi), hi = _mm_unpackhi_epi32(zr, zi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(work + 2 * t.bitrev[k]), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(work + 2 * t.bitrev[k + 1]),
                     _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(work + 2 * t.bitrev[k + 2]), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(work + 2 * t.bitrev[k + 3]),
                     _mm_unpackhi_epi64(hi, hi));
  }
  return k;
}

#endif

}  // namespace

void FftInit(FftTables* t, int half) {
  t->half = half;
  t->order = 0;
  while ((1 << t->order) < half) ++t->order;
  for (int k = 0; k < half / 2; ++k) {
    const double a = 2 * M_PI * k / half;
    t->cos_q30[k] = static_cast<int32_t>(std::lround(std::cos(a) * (1 << 30)));
    t->sin_q30[k] = static_cast<int32_t>(std::lround(-std::sin(a) * (1 << 30)));
  }
  for (int k = 0; k <= half; ++k) {
    const double a = M_PI * k / half;
    t->rcos_q30[k] = static_cast<int32_t>(std::lround(std::cos(a) * (1 << 30)));
    t->rsin_q30[k] = static_cast<int32_t>(std::lround(-std::sin(a) * (1 << 30)));
  }
  for (int i = 0; i < half; ++i) {
    int r = 0;
    for (int b = 0; b < t->order; ++b) r |= ((i >> b) & 1) << (t->order - 1 - b);
    t->bitrev[i] = static_cast<uint16_t>(r);
  }
}

void RealForwardFft(const FftTables& t, const int32_t* x, int32_t* re, int32_t* im, int32_t* work) {
  const int n = t.half;
  // (x[2i], x[2i+1]) as one complex point, copied straight to its
  // bit-reversed place.
  for (int i = 0; i < n; ++i) {
    const int j = t.bitrev[i];
    work[2 * j] = x[2 * i];
    work[2 * j + 1] = x[2 * i + 1];
  }
  ComplexFftReordered(t, work, false);
  // Split the even and odd halves: X[k] = E[k] + W^k O[k].
  int k = 1;
#if defined(__x86_64__)
  if (VectorKernels()) k = ForwardSplitAvx2(t, work, re, im);
#endif
  for (; k < n; ++k) ForwardSplitBin(t, work, re, im, k);
  ForwardSplitBin(t, work, re, im, 0);
  ForwardSplitBin(t, work, re, im, n);
  im[0] = 0;
  im[n] = 0;
}

void RealInverseFft(const FftTables& t, const int32_t* re, const int32_t* im, int32_t* x,
                    int32_t* work) {
  const int n = t.half;
  int k = 0;
#if defined(__x86_64__)
  if (VectorKernels()) k = InverseSplitAvx2(t, re, im, work);
#endif
  for (; k < n; ++k) InverseSplitBin(t, re, im, work, k);
  ComplexFftReordered(t, work, true);
  for (int i = 0; i < 2 * n; ++i) x[i] = work[i];
}

}  // namespace vek
