// AVX2 kernels of motion compensation, bit-identical to the plain ones.
// Horizontal filters pair neighbouring samples with pshufb and multiply the
// pairs by tap pairs (maddubs); 8-bit sums of every fraction fit in 16
// bits, so they are exact. The second pass of a two-dimensional filter sums
// in 32 bits and saturates to 16 as the plain one does. Loads may read up to
// kMcReadPad bytes past the filter's right margin (see inter.h).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "../inter.h"

namespace {

template <int N>
const int8_t* Taps(int f) {
  if constexpr (N == 8) {
    return kH265LumaTaps[f];
  } else {
    return kH265ChromaTaps[f];
  }
}

// Sample pairs (k + 2j, k + 2j + 1) of outputs k = 0..7 in each lane.
__m256i PairMask(int j) {
  alignas(32) int8_t m[32];
  for (int lane = 0; lane < 2; ++lane)
    for (int k = 0; k < 8; ++k) {
      m[lane * 16 + 2 * k] = static_cast<int8_t>(k + 2 * j);
      m[lane * 16 + 2 * k + 1] = static_cast<int8_t>(k + 2 * j + 1);
    }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

template <int N>
struct HTaps {
  __m256i mask[N / 2];
  __m256i pair[N / 2];
  explicit HTaps(const int8_t* c) {
    for (int j = 0; j < N / 2; ++j) {
      mask[j] = PairMask(j);
      pair[j] = _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint8_t>(c[2 * j]) |
                                                       (static_cast<uint8_t>(c[2 * j + 1]) << 8)));
    }
  }
  // Sixteen outputs from s (the first output's first tap) and s + 8.
  __m256i Sixteen(const uint8_t* s) const {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8)), 1);
    __m256i sum = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, mask[0]), pair[0]);
    for (int j = 1; j < N / 2; ++j)
      sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, mask[j]), pair[j]));
    return sum;
  }
  __m128i Eight(const uint8_t* s) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i sum = _mm_maddubs_epi16(_mm_shuffle_epi8(v, _mm256_castsi256_si128(mask[0])),
                                    _mm256_castsi256_si128(pair[0]));
    for (int j = 1; j < N / 2; ++j)
      sum =
          _mm_add_epi16(sum, _mm_maddubs_epi16(_mm_shuffle_epi8(v, _mm256_castsi256_si128(mask[j])),
                                               _mm256_castsi256_si128(pair[j])));
    return sum;
  }
};

inline void Store16(int16_t* d, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}
inline void Store8(int16_t* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }

// Rows of the horizontal filter: w outputs of each, into a buffer of
// stride 64 (the tail of a row past w may be written up to the next 8).
template <int N>
void HRows(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, const int8_t* c) {
  const HTaps<N> t(c);
  src -= N / 2 - 1;
  for (int y = 0; y < h; ++y, src += ss, dst += 64) {
    for (int x = 0; x < w; x += 16) {
      if (w - x > 8) {
        Store16(dst + x, t.Sixteen(src + x));
      } else {
        Store8(dst + x, t.Eight(src + x));
      }
    }
  }
}

// Vertical filter of 8-bit rows (exact in 16 bits).
template <int N>
void VRows8(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, const int8_t* c) {
  constexpr int kBefore = N / 2 - 1;
  __m256i tap[N];
  for (int k = 0; k < N; ++k) tap[k] = _mm256_set1_epi16(c[k]);
  src -= kBefore * ss;
  for (int y = 0; y < h; ++y, src += ss, dst += 64) {
    for (int x = 0; x < w; x += 16) {
      if (w - x <= 8) {
        __m128i sum = _mm_setzero_si128();
        for (int k = 0; k < N; ++k) {
          const __m128i r = _mm_cvtepu8_epi16(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k * ss + x)));
          sum = _mm_add_epi16(sum, _mm_mullo_epi16(r, _mm256_castsi256_si128(tap[k])));
        }
        Store8(dst + x, sum);
        continue;
      }
      __m256i sum = _mm256_setzero_si256();
      for (int k = 0; k < N; ++k) {
        const __m256i r = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k * ss + x)));
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(r, tap[k]));
      }
      Store16(dst + x, sum);
    }
  }
}

// Vertical filter of the first pass's 16-bit rows (stride 64): 32-bit sums,
// >> 6, saturated to 16 bits.
template <int N>
void VRows16(int16_t* dst, const int16_t* src, int w, int h, const int8_t* c) {
  __m256i pair[N / 2];
  for (int j = 0; j < N / 2; ++j)
    pair[j] = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(c[2 * j])) |
                                (static_cast<int32_t>(c[2 * j + 1]) << 16));
  for (int y = 0; y < h; ++y, src += 64, dst += 64) {
    for (int x = 0; x < w; x += 16) {
      __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
      for (int j = 0; j < N / 2; ++j) {
        const __m256i a =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (2 * j) * 64 + x));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (2 * j + 1) * 64 + x));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair[j]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair[j]));
      }
      Store16(dst + x, _mm256_packs_epi32(_mm256_srai_epi32(lo, 6), _mm256_srai_epi32(hi, 6)));
    }
  }
}

// The 14-bit prediction; a two-dimensional filter's first pass makes
// h + N - 1 rows (columns past w are computed and not used).
template <int N>
void Put16(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx, int fy, int kind) {
  if (kind == 0) {
    for (int y = 0; y < h; ++y, src += ss, dst += 64) {
      for (int x = 0; x < w; x += 16) {
        if (w - x > 8) {
          Store16(dst + x, _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                 reinterpret_cast<const __m128i*>(src + x))),
                                             6));
        } else {
          Store8(dst + x,
                 _mm_slli_epi16(
                     _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x))),
                     6));
        }
      }
    }
  } else if (kind == 1) {
    HRows<N>(dst, src, ss, w, h, Taps<N>(fx));
  } else if (kind == 2) {
    VRows8<N>(dst, src, ss, w, h, Taps<N>(fy));
  } else {
    alignas(32) int16_t tmp[(64 + N - 1) * 64];
    HRows<N>(tmp, src - (N / 2 - 1) * ss, ss, w, h + N - 1, Taps<N>(fx));
    VRows16<N>(dst, tmp, w, h, Taps<N>(fy));
  }
}

// Stores the low n (2, 4, 6 or 8) bytes of v.
inline void StoreBytes(uint8_t* d, __m128i v, int n) {
  if (n == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
  } else if (n == 4) {
    const int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(d, &x, 4);
  } else if (n == 2) {
    const int16_t x = static_cast<int16_t>(_mm_cvtsi128_si32(v));
    std::memcpy(d, &x, 2);
  } else {
    const int32_t x = _mm_cvtsi128_si32(v);
    const int16_t y = static_cast<int16_t>(_mm_extract_epi16(v, 2));
    std::memcpy(d, &x, 4);
    std::memcpy(d + 4, &y, 2);
  }
}

// Rows of 16-bit values (stride 64) through f (sixteen at a time, lanes
// kept) to bytes; w of each row are stored.
template <class F>
inline void ToBytes(uint8_t* dst, ptrdiff_t ds, int w, int h, F&& f) {
  for (int y = 0; y < h; ++y, dst += ds) {
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const __m256i v = f(y, x);
      const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm256_castsi256_si128(p));
    }
    if (x < w) {
      const __m256i v = f(y, x);
      const __m128i lo = _mm256_castsi256_si128(v);
      StoreBytes(dst + x, _mm_packus_epi16(lo, lo), w - x > 8 ? 8 : w - x);
      if (w - x > 8) {
        const __m128i hi = _mm256_extracti128_si256(v, 1);
        StoreBytes(dst + x + 8, _mm_packus_epi16(hi, hi), w - x - 8);
      }
    }
  }
}

inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <int N>
void Put8(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx,
          int fy, int kind) {
  if (kind == 0) {
    for (int y = 0; y < h; ++y, src += ss, dst += ds) {
      int x = 0;
      for (; x + 16 <= w; x += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
      for (; x < w;) {
        const int n = w - x >= 8 ? 8 : w - x;
        StoreBytes(dst + x, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x)), n);
        x += n;
      }
    }
    return;
  }
  alignas(32) int16_t tmp[64 * 64];
  Put16<N>(tmp, src, ss, w, h, fx, fy, kind);
  const __m256i r = _mm256_set1_epi16(32);
  ToBytes(dst, ds, w, h, [&](int y, int x) {
    return _mm256_srai_epi16(_mm256_adds_epi16(Load16(tmp + y * 64 + x), r), 6);
  });
}

template <int Kind>
void Luma16(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx, int fy) {
  Put16<8>(dst, src, ss, w, h, fx, fy, Kind);
}
template <int Kind>
void Chroma16(int16_t* dst, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx, int fy) {
  Put16<4>(dst, src, ss, w, h, fx, fy, Kind);
}
template <int Kind>
void Luma8(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx,
           int fy) {
  Put8<8>(dst, ds, src, ss, w, h, fx, fy, Kind);
}
template <int Kind>
void Chroma8(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int fx,
             int fy) {
  Put8<4>(dst, ds, src, ss, w, h, fx, fy, Kind);
}

// (p0 + p1 + 64) >> 7 with saturating adds: a sum past 16 bits clips to
// the same byte either way.
void Avg(uint8_t* dst, ptrdiff_t ds, const int16_t* p0, const int16_t* p1, int w, int h) {
  const __m256i r = _mm256_set1_epi16(64);
  ToBytes(dst, ds, w, h, [&](int y, int x) {
    const __m256i s = _mm256_adds_epi16(Load16(p0 + y * 64 + x), Load16(p1 + y * 64 + x));
    return _mm256_srai_epi16(_mm256_adds_epi16(s, r), 7);
  });
}

// (p * w0 + round) >> log2wd + o0 as one 32-bit madd of (p, 1) by
// (w0, round); packs saturates where the byte clips anyway.
void Weight(uint8_t* dst, ptrdiff_t ds, const int16_t* p, int w, int h, int log2wd, int w0,
            int o0) {
  const __m256i wr = _mm256_set1_epi32((w0 & 0xFFFF) | ((1 << (log2wd - 1)) << 16));
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i off = _mm256_set1_epi32(o0);
  const __m128i sh = _mm_cvtsi32_si128(log2wd);
  ToBytes(dst, ds, w, h, [&](int y, int x) {
    const __m256i v = Load16(p + y * 64 + x);
    const __m256i lo = _mm256_add_epi32(
        _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(v, one), wr), sh), off);
    const __m256i hi = _mm256_add_epi32(
        _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(v, one), wr), sh), off);
    return _mm256_packs_epi32(lo, hi);
  });
}

void WeightBi(uint8_t* dst, ptrdiff_t ds, const int16_t* p0, const int16_t* p1, int w, int h,
              int log2wd, int w0, int w1, int o0, int o1) {
  const __m256i ww = _mm256_set1_epi32((w0 & 0xFFFF) | (w1 << 16));
  const __m256i round = _mm256_set1_epi32((o0 + o1 + 1) << log2wd);
  const __m128i sh = _mm_cvtsi32_si128(log2wd + 1);
  ToBytes(dst, ds, w, h, [&](int y, int x) {
    const __m256i a = Load16(p0 + y * 64 + x), b = Load16(p1 + y * 64 + x);
    const __m256i lo = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), ww), round), sh);
    const __m256i hi = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), ww), round), sh);
    return _mm256_packs_epi32(lo, hi);
  });
}

}  // namespace

void H265D_INTER_InitAvx2(H265D_INTER_KERNELS* k) {
  k->luma16[0] = Luma16<0>;
  k->luma16[1] = Luma16<1>;
  k->luma16[2] = Luma16<2>;
  k->luma16[3] = Luma16<3>;
  k->chroma16[0] = Chroma16<0>;
  k->chroma16[1] = Chroma16<1>;
  k->chroma16[2] = Chroma16<2>;
  k->chroma16[3] = Chroma16<3>;
  k->luma8[0] = Luma8<0>;
  k->luma8[1] = Luma8<1>;
  k->luma8[2] = Luma8<2>;
  k->luma8[3] = Luma8<3>;
  k->chroma8[0] = Chroma8<0>;
  k->chroma8[1] = Chroma8<1>;
  k->chroma8[2] = Chroma8<2>;
  k->chroma8[3] = Chroma8<3>;
  k->avg = Avg;
  k->weight = Weight;
  k->weight_bi = WeightBi;
}
