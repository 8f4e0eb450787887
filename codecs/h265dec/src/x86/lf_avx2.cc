// Vector kernels of sample adaptive offset (built for AVX2, sixteen samples
// a step), bit-identical to the plain ones. Loads and stores take exactly
// the block's samples (and the edge classes' one-sample ring).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "../loop_filter.h"

namespace {

inline __m128i LoadN(const uint8_t* p, int n) {
  if (n == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (n == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline void StoreN(uint8_t* p, __m128i v, int n) {
  if (n == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else if (n == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  } else {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
  }
}

// Clip8(p + off) of sixteen samples, off signed.
inline __m128i AddOffsets(__m128i p, __m128i off) {
  const __m128i lo = _mm_add_epi16(_mm_cvtepu8_epi16(p), _mm_cvtepi8_epi16(off));
  const __m128i hi = _mm_add_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(p, 8)),
                                   _mm_cvtepi8_epi16(_mm_srli_si128(off, 8)));
  return _mm_packus_epi16(lo, hi);
}

// The step of a row at x: 16, 8 or 4 samples, or 0 for a scalar tail.
inline int Step(int left) { return left >= 16 ? 16 : left >= 8 ? 8 : left >= 4 ? 4 : 0; }

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void Band(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, const int8_t offsets[4],
          int band_position, int w, int h) {
  __m128i band[4], off[4];
  int8_t table[32] = {};
  for (int k = 0; k < 4; ++k) {
    band[k] = _mm_set1_epi8(static_cast<char>((band_position + k) & 31));
    off[k] = _mm_set1_epi8(offsets[k]);
    table[(band_position + k) & 31] = offsets[k];
  }
  const __m128i mask = _mm_set1_epi8(31);
  for (int y = 0; y < h; ++y, dst += ds, src += ss) {
    for (int x = 0; x < w;) {
      const int n = Step(w - x);
      if (n == 0) {
        dst[x] = Clip8(src[x] + table[src[x] >> 3]);
        ++x;
        continue;
      }
      const __m128i p = LoadN(src + x, n);
      const __m128i b = _mm_and_si128(_mm_srli_epi16(p, 3), mask);
      __m128i o = _mm_setzero_si128();
      for (int k = 0; k < 4; ++k)
        o = _mm_or_si128(o, _mm_and_si128(_mm_cmpeq_epi8(b, band[k]), off[k]));
      StoreN(dst + x, AddOffsets(p, o), n);
      x += n;
    }
  }
}

template <int Class>
void Edge(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, const int8_t offsets[4],
          int w, int h) {
  constexpr int kNb[4][2][2] = {
      {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
  const ptrdiff_t a = kNb[Class][0][1] * ss + kNb[Class][0][0];
  const ptrdiff_t b = kNb[Class][1][1] * ss + kNb[Class][1][0];
  const int8_t off5[5] = {offsets[0], offsets[1], 0, offsets[2], offsets[3]};
  const __m128i table = _mm_setr_epi8(offsets[0], offsets[1], 0, offsets[2], offsets[3], 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0);
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i two = _mm_set1_epi8(2);
  for (int y = 0; y < h; ++y, dst += ds, src += ss) {
    for (int x = 0; x < w;) {
      const int n = Step(w - x);
      if (n == 0) {
        const int p = src[x];
        const int e = 2 + (p > src[x + a]) - (p < src[x + a]) + (p > src[x + b]) - (p < src[x + b]);
        dst[x] = Clip8(p + off5[e]);
        ++x;
        continue;
      }
      const __m128i p = LoadN(src + x, n);
      const __m128i ps = _mm_xor_si128(p, bias);
      const __m128i as = _mm_xor_si128(LoadN(src + x + a, n), bias);
      const __m128i bs = _mm_xor_si128(LoadN(src + x + b, n), bias);
      // sign(p - a) = (a < p) - (p < a), as 0 or -1 masks.
      __m128i e = _mm_add_epi8(two, _mm_sub_epi8(_mm_cmpgt_epi8(as, ps), _mm_cmpgt_epi8(ps, as)));
      e = _mm_add_epi8(e, _mm_sub_epi8(_mm_cmpgt_epi8(bs, ps), _mm_cmpgt_epi8(ps, bs)));
      StoreN(dst + x, AddOffsets(p, _mm_shuffle_epi8(table, e)), n);
      x += n;
    }
  }
}

}  // namespace

void H265D_LPF_InitAvx2(H265D_LF_KERNELS* k) {
  k->sao_band = Band;
  k->sao_edge[0] = Edge<0>;
  k->sao_edge[1] = Edge<1>;
  k->sao_edge[2] = Edge<2>;
  k->sao_edge[3] = Edge<3>;
}
