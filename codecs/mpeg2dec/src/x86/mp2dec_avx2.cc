// AVX2 kernels, bit-identical to the plain ones: the shared IDCT's vector
// form, and half-sample predictions with byte averages where they are exact
// and 16-bit sums where four samples meet.
#include <immintrin.h>

#include "mp2dec_kernels.h"
#include "mpeg_idct.h"

namespace mp2dec {
namespace {

// The shared IDCT's AVX2 form, intra blocks coded around mid-grey.
void IdctPutAvx2(int16_t* blk, uint8_t* dst, ptrdiff_t stride) {
  mpeg_idct::Best().put(blk, dst, stride, 128);
}

// Loads and stores of 16 or 8 bytes.
template <int W>
inline __m128i Load(const uint8_t* p) {
  if constexpr (W == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
}
template <int W>
inline void Store(uint8_t* p, __m128i v) {
  if constexpr (W == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
}

// (a + b + c + d + 2) >> 2 per byte.
inline __m128i Avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                                   _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
  const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                                   _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
  return _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, two), 2),
                          _mm_srli_epi16(_mm_add_epi16(hi, two), 2));
}

template <int W, int Fx, int Fy, bool kAvg>
void PredSse(uint8_t* d, ptrdiff_t ds, const uint8_t* s, ptrdiff_t ss, int h) {
  for (int y = 0; y < h; ++y, d += ds, s += ss) {
    __m128i p;
    if constexpr (Fx && Fy) {
      p = Avg4(Load<W>(s), Load<W>(s + 1), Load<W>(s + ss), Load<W>(s + ss + 1));
    } else if constexpr (Fx) {
      p = _mm_avg_epu8(Load<W>(s), Load<W>(s + 1));
    } else if constexpr (Fy) {
      p = _mm_avg_epu8(Load<W>(s), Load<W>(s + ss));
    } else {
      p = Load<W>(s);
    }
    if constexpr (kAvg) p = _mm_avg_epu8(p, Load<W>(d));
    Store<W>(d, p);
  }
}

template <bool kAvg, int W>
void Fill(PredFn* t) {
  t[0] = PredSse<W, 0, 0, kAvg>;
  t[1] = PredSse<W, 1, 0, kAvg>;
  t[2] = PredSse<W, 0, 1, kAvg>;
  t[3] = PredSse<W, 1, 1, kAvg>;
}

}  // namespace

bool FillX86Kernels(Kernels* k) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return false;
  if (!mpeg_idct::Best().vector) return false;
  k->idct_put = IdctPutAvx2;
  k->idct_add = mpeg_idct::Best().add;
  Fill<false, 16>(k->pred[0][0]);
  Fill<false, 8>(k->pred[0][1]);
  Fill<true, 16>(k->pred[1][0]);
  Fill<true, 8>(k->pred[1][1]);
  return true;
}

}  // namespace mp2dec
