// SSE4.1 inverse transforms (8x8 to 32x32) and DC adds: the same sums as the
// plain kernels, four at a time with pmaddwd over coefficient pairs; the
// first stage saturates to 16 bits as the plain one does, the second adds
// to the prediction with unsigned saturation.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "../kernels.h"

namespace {

struct Tables {
  // Coefficients of rows (2j, 2j + 1) at sample s, side by side.
  alignas(16) int16_t pair[3][16][32][2];  // [log2 - 3][j][s][0..1]
};

Tables Make() {
  Tables t{};
  for (int l = 0; l < 3; ++l) {
    const int n = 8 << l;
    for (int j = 0; j < n / 2; ++j)
      for (int s = 0; s < n; ++s) {
        t.pair[l][j][s][0] = static_cast<int16_t>(H265D_DctCoef(n, 2 * j, s));
        t.pair[l][j][s][1] = static_cast<int16_t>(H265D_DctCoef(n, 2 * j + 1, s));
      }
  }
  return t;
}

const Tables kT = Make();

template <int N>
void IdctAdd(uint8_t* dst, int16_t* c, int16_t*, int stride, uint32_t zero_cols,
             uint32_t zero_rows) {
  constexpr int L = N == 8 ? 0 : N == 16 ? 1 : 2;
  const int r = H265D_MaskLevels(zero_rows, N);  // input rows read
  const int k = H265D_MaskLevels(zero_cols, N);  // columns carried to stage 2
  // Stage 1: columns, 8 at a time, into tmp[s][x] for x < k.
  alignas(16) int16_t tmp[32 * 32];
  const __m128i round1 = _mm_set1_epi32(64);
  for (int x = 0; x < k; x += 8) {
    __m128i lo[16], hi[16];  // row pairs (2j, 2j + 1) interleaved
    for (int j = 0; j < r / 2; ++j) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + (2 * j) * N + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + (2 * j + 1) * N + x));
      lo[j] = _mm_unpacklo_epi16(a, b);
      hi[j] = _mm_unpackhi_epi16(a, b);
    }
    for (int s = 0; s < N; ++s) {
      __m128i sl = round1, sh = round1;
      for (int j = 0; j < r / 2; ++j) {
        int32_t pair;
        std::memcpy(&pair, kT.pair[L][j][s], 4);
        const __m128i m = _mm_set1_epi32(pair);
        sl = _mm_add_epi32(sl, _mm_madd_epi16(lo[j], m));
        sh = _mm_add_epi32(sh, _mm_madd_epi16(hi[j], m));
      }
      const __m128i v = _mm_packs_epi32(_mm_srai_epi32(sl, 7), _mm_srai_epi32(sh, 7));
      if (x + 8 <= k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp + s * 32 + x), v);
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(tmp + s * 32 + x), v);
      }
    }
  }
  // Stage 2: rows; out[s][x] = sum over k of tmp[s][k] M[k][x], eight x at
  // a time from the coefficient pairs of (k, k + 1).
  const __m128i round2 = _mm_set1_epi32(2048);
  const __m128i zero = _mm_setzero_si128();
  for (int s = 0; s < N; ++s) {
    const int16_t* row = tmp + s * 32;
    uint8_t* d = dst + s * stride;
    for (int x = 0; x < N; x += 8) {
      __m128i a0 = round2, a1 = round2;
      for (int j = 0; j < k / 2; ++j) {
        int32_t pair;
        std::memcpy(&pair, row + 2 * j, 4);
        const __m128i t = _mm_set1_epi32(pair);
        const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x]));
        const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x + 4]));
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(t, m0));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(t, m1));
      }
      const __m128i res = _mm_packs_epi32(_mm_srai_epi32(a0, 12), _mm_srai_epi32(a1, 12));
      const __m128i p = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + x)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x),
                       _mm_packus_epi16(_mm_adds_epi16(p, res), zero));
    }
  }
}

template <int N>
void DcAdd(uint8_t* dst, int16_t* c, int stride) {
  const int v = (((c[0] + 1) >> 1) + 32) >> 6;
  const __m128i add = _mm_set1_epi16(static_cast<int16_t>(v));
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < N; ++y) {
    uint8_t* d = dst + y * stride;
    for (int x = 0; x < N; x += 8) {
      const __m128i p = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + x)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x),
                       _mm_packus_epi16(_mm_adds_epi16(p, add), zero));
    }
  }
}

}  // namespace

void H265D_QT_InitSse41(H265D_QT_KERNELS* k) {
  k->idct_add[1] = IdctAdd<8>;
  k->idct_add[2] = IdctAdd<16>;
  k->idct_add[3] = IdctAdd<32>;
  k->idct_dc_add[1] = DcAdd<8>;
  k->idct_dc_add[2] = DcAdd<16>;
  k->idct_dc_add[3] = DcAdd<32>;
}
