// AVX2 inverse transforms of 16x16 and 32x32: the SSE4.1 kernels' sums,
// sixteen columns (stage 1) and sixteen samples (stage 2) a step.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "../kernels.h"

namespace {

struct Tables {
  // Coefficients of rows (2j, 2j + 1) at sample s, side by side.
  alignas(32) int16_t pair[2][16][32][2];  // [log2 - 4][j][s][0..1]
};

Tables Make() {
  Tables t{};
  for (int l = 0; l < 2; ++l) {
    const int n = 16 << l;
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
  constexpr int L = N == 16 ? 0 : 1;
  const int r = H265D_MaskLevels(zero_rows, N);
  const int k = H265D_MaskLevels(zero_cols, N);
  alignas(32) int16_t tmp[32 * 32];
  // Stage 1: sixteen columns a step (the ones past k are computed and not
  // read); tmp[s][x].
  const __m256i round1 = _mm256_set1_epi32(64);
  for (int x = 0; x < k; x += 16) {
    __m256i lo[16], hi[16];
    for (int j = 0; j < r / 2; ++j) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + (2 * j) * N + x));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + (2 * j + 1) * N + x));
      lo[j] = _mm256_unpacklo_epi16(a, b);  // columns 0-3 and 8-11 of the step
      hi[j] = _mm256_unpackhi_epi16(a, b);  // columns 4-7 and 12-15
    }
    for (int s = 0; s < N; ++s) {
      __m256i sl = round1, sh = round1;
      for (int j = 0; j < r / 2; ++j) {
        int32_t pair;
        std::memcpy(&pair, kT.pair[L][j][s], 4);
        const __m256i m = _mm256_set1_epi32(pair);
        sl = _mm256_add_epi32(sl, _mm256_madd_epi16(lo[j], m));
        sh = _mm256_add_epi32(sh, _mm256_madd_epi16(hi[j], m));
      }
      // packs works per 128-bit lane, which restores the column order.
      const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(sl, 7), _mm256_srai_epi32(sh, 7));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tmp + s * 32 + x), v);
    }
  }
  // Stage 2: sixteen samples of a row a step.
  const __m256i round2 = _mm256_set1_epi32(2048);
  for (int s = 0; s < N; ++s) {
    const int16_t* row = tmp + s * 32;
    uint8_t* d = dst + s * stride;
    for (int x = 0; x < N; x += 16) {
      __m256i a0 = round2, a1 = round2;
      for (int j = 0; j < k / 2; ++j) {
        int32_t pair;
        std::memcpy(&pair, row + 2 * j, 4);
        const __m256i t = _mm256_set1_epi32(pair);
        // Samples x..x+3 and x+8..x+11 in a0, x+4..x+7 and x+12..x+15 in a1,
        // so that packs gives them in order.
        const __m128i p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x]));
        const __m128i p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x + 4]));
        const __m128i p2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x + 8]));
        const __m128i p3 = _mm_load_si128(reinterpret_cast<const __m128i*>(kT.pair[L][j][x + 12]));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(t, _mm256_set_m128i(p2, p0)));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(t, _mm256_set_m128i(p3, p1)));
      }
      const __m256i res = _mm256_packs_epi32(_mm256_srai_epi32(a0, 12), _mm256_srai_epi32(a1, 12));
      const __m256i p =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x)));
      const __m256i sum = _mm256_adds_epi16(p, res);
      const __m128i out =
          _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), out);
    }
  }
}

}  // namespace

void H265D_QT_InitAvx2(H265D_QT_KERNELS* k) {
  k->idct_add[2] = IdctAdd<16>;
  k->idct_add[3] = IdctAdd<32>;
}
