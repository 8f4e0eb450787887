// AVX2 table pass: eight luma pixels at a time, their 2 x 2 neighbourhoods
// gathered as 32-bit words from two rows; the same fixed-point weights as
// the plain pass. Pixels whose word would reach past the input's last byte
// (its bottom-right corner) and inputs with a pitch beyond 16 bits take the
// plain pass.
#include <immintrin.h>

#include "zqaldc_internal.h"

namespace zqaldc {
namespace {

inline uint8_t Bilinear(const uint8_t* p, ptrdiff_t pitch, int fx, int fy) {
  const int a = (fx * fy) >> 8;
  return static_cast<uint8_t>(
      ((256 - fx - fy + a) * p[0] + (fx - a) * p[1] + (fy - a) * p[pitch] + a * p[pitch + 1]) >> 8);
}

}  // namespace

void RemapAvx2(const int16_t* map, const uint8_t* frac, int32_t out_w, int32_t out_h,
               const ZQALDC_PICTURE* in, const ZQALDC_PICTURE* out) {
  const int32_t ip = in->pitch_y;
  if (ip > 32767) {
    RemapPlain(map, frac, out_w, out_h, in, out);
    return;
  }
  // The last offset whose 4-byte word in the row below stays inside the plane.
  const int32_t last_safe = (in->height - 2) * ip + in->width - 4;
  const __m256i to_offset = _mm256_set1_epi32(ip << 16 | 1);
  const __m256i limit = _mm256_set1_epi32(last_safe);
  const __m256i pairs =
      _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                       0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i c256 = _mm256_set1_epi32(256);
  for (int32_t i = 0; i < out_h; ++i) {
    uint8_t* dst = out->y + static_cast<ptrdiff_t>(i) * out->pitch_y;
    const int16_t* m = map + 2 * static_cast<size_t>(i) * out_w;
    const uint8_t* f = frac + 2 * static_cast<size_t>(i) * out_w;
    int32_t j = 0;
    for (; j + 8 <= out_w; j += 8) {
      const __m256i entry = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 2 * j));
      const __m256i offset = _mm256_madd_epi16(entry, to_offset);  // u + v * pitch
      if (!_mm256_testz_si256(_mm256_cmpgt_epi32(offset, limit),
                              _mm256_cmpgt_epi32(offset, limit))) {
        for (int k = 0; k < 8; ++k) {
          const int u = m[2 * (j + k)], v = m[2 * (j + k) + 1];
          dst[j + k] = Bilinear(in->y + v * ip + u, ip, f[2 * (j + k)], f[2 * (j + k) + 1]);
        }
        continue;
      }
      const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in->y), offset, 1);
      const __m256i bottom =
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(in->y + ip), offset, 1);
      const __m256i fr =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 2 * j)));
      const __m256i fx = _mm256_and_si256(fr, low16), fy = _mm256_srli_epi32(fr, 16);
      const __m256i a = _mm256_srli_epi32(_mm256_mullo_epi32(fx, fy), 8);
      const __m256i w00 = _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(c256, fx), fy), a);
      const __m256i w10 = _mm256_sub_epi32(fx, a), w01 = _mm256_sub_epi32(fy, a);
      const __m256i wt = _mm256_or_si256(w00, _mm256_slli_epi32(w10, 16));
      const __m256i wb = _mm256_or_si256(w01, _mm256_slli_epi32(a, 16));
      const __m256i sum =
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(top, pairs), wt),
                           _mm256_madd_epi16(_mm256_shuffle_epi8(bottom, pairs), wb));
      const __m256i y32 = _mm256_srli_epi32(sum, 8);
      const __m256i y16 = _mm256_packus_epi32(y32, y32);
      const __m256i y8 = _mm256_packus_epi16(y16, y16);
      const uint32_t lo = static_cast<uint32_t>(_mm256_extract_epi32(y8, 0));
      const uint32_t hi = static_cast<uint32_t>(_mm256_extract_epi32(y8, 4));
      __builtin_memcpy(dst + j, &lo, 4);
      __builtin_memcpy(dst + j + 4, &hi, 4);
    }
    for (; j < out_w; ++j) {
      const int u = m[2 * j], v = m[2 * j + 1];
      dst[j] = Bilinear(in->y + v * ip + u, ip, f[2 * j], f[2 * j + 1]);
    }
  }
  // Chroma: the block's sample from its top-left pixel's entry.
  for (int32_t i = 0; i < out_h; i += 2) {
    const int16_t* m = map + 2 * static_cast<size_t>(i) * out_w;
    uint8_t* du = out->u + static_cast<ptrdiff_t>(i / 2) * out->pitch_u;
    uint8_t* dv = out->v + static_cast<ptrdiff_t>(i / 2) * out->pitch_v;
    for (int32_t j = 0; j < out_w; j += 2) {
      const int u = (m[2 * j] + 1) >> 1, v = (m[2 * j + 1] + 1) >> 1;
      du[j / 2] = in->u[v * in->pitch_u + u];
      dv[j / 2] = in->v[v * in->pitch_v + u];
    }
  }
}

}  // namespace zqaldc
