// AVX2 line routines: 16 pixels at a time in 16-bit lanes, the same
// arithmetic as the plain ones (the per-lane shift of the detail term in
// 32-bit lanes, which AVX2 has).
#include <immintrin.h>

#include "zqdei_lines.h"

namespace zqdei {
namespace {

// Reads exactly 16 bytes and widens them to 16-bit lanes; p needs no alignment.
inline __m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void Store16(uint8_t* p, __m256i v) {
  const __m256i packed = _mm256_packus_epi16(v, v);  // saturates to 0..255, as the clamp does
  // packus works within each 128-bit half, giving the quarters L L H H; 0xD8 reorders them to L H
  // L H, so the low half holds all 16 pixels in order.
  const __m256i ordered = _mm256_permute4x64_epi64(packed, 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(ordered));
}

// Takes the larger of min(a, b) and min(max(a, b), c): for 130, 100, 110 that is max(100, 110) =
// 110.
inline __m256i Median3(__m256i a, __m256i b, __m256i c) {
  return _mm256_max_epi16(_mm256_min_epi16(a, b), _mm256_min_epi16(_mm256_max_epi16(a, b), c));
}

}  // namespace

void FiveTapAvx2(const uint8_t* c, const uint8_t* t, const uint8_t* b, const uint8_t* ca,
                 const uint8_t* cb, uint8_t* dst, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i vc = Load16(c + x);
    const __m256i tb = _mm256_add_epi16(Load16(t + x), Load16(b + x));
    const __m256i around = _mm256_add_epi16(Load16(ca + x), Load16(cb + x));
    // For 8-bit input the sum stays between -2550 and 6630, so 16-bit lanes cannot overflow. After
    // the shift it is -160 to 414, which Store16 clamps.
    __m256i sum = _mm256_mullo_epi16(vc, _mm256_set1_epi16(10));
    sum = _mm256_add_epi16(sum, _mm256_slli_epi16(tb, 3));
    sum = _mm256_sub_epi16(sum, _mm256_mullo_epi16(around, _mm256_set1_epi16(5)));
    Store16(dst + x, _mm256_srai_epi16(sum, 4));
  }
  // The last width % 16 pixels go through the plain routine, so no vector load or store reaches
  // past width.
  if (x < width) FiveTapPlain(c + x, t + x, b + x, ca + x, cb + x, dst + x, width - x);
}

void MotionAvx2(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* p0,
                const uint8_t* p1, const uint8_t* p2, const uint8_t* t, const uint8_t* b,
                uint8_t* dst, int width, int shift) {
  const __m128i vshift = _mm_cvtsi32_si128(shift);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i fifteen = _mm256_set1_epi16(15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i vc1 = Load16(c1 + x), vp0 = Load16(p0 + x), vp1 = Load16(p1 + x),
                  vp2 = Load16(p2 + x);
    const __m256i vt = Load16(t + x), vb = Load16(b + x);
    const __m256i d0 = _mm256_abs_epi16(_mm256_sub_epi16(Load16(c0 + x), vp0));
    const __m256i d1 = _mm256_abs_epi16(_mm256_sub_epi16(vc1, vp1));
    const __m256i d2 = _mm256_abs_epi16(_mm256_sub_epi16(Load16(c2 + x), vp2));
    // The two halvings must stay separate because each rounds up: d0 = 1 with d1 = d2 = 0 gives
    // around 1 and motion 1, where a single (d0 + 2 * d1 + d2 + 2) >> 2 would give 0.
    const __m256i around = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(d0, d2), one), 1);
    __m256i motion = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(d1, around), one), 1);
    motion = _mm256_min_epi16(_mm256_srl_epi16(motion, vshift), fifteen);
    const __m256i mid = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(vp0, vp2), one), 1);
    // Lies between -1020 and 1020 and may be negative, so the shift by motion has to be an
    // arithmetic one.
    const __m256i detail = _mm256_slli_epi16(_mm256_sub_epi16(vp1, mid), 2);
    // detail >> motion per lane, in 32-bit lanes.
    const __m256i dlo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(detail));
    const __m256i dhi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(detail, 1));
    const __m256i mlo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(motion));
    const __m256i mhi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(motion, 1));
    // packs also works per 128-bit half and leaves the quarters as low dlo, low dhi, high dlo,
    // high dhi; 0xD8 puts them back in pixel order.
    const __m256i shifted = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_srav_epi32(dlo, mlo), _mm256_srav_epi32(dhi, mhi)), 0xD8);
    const __m256i avg = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(vt, vb), one), 1);
    __m256i estimate = _mm256_add_epi16(shifted, avg);
    estimate = _mm256_min_epi16(_mm256_max_epi16(estimate, _mm256_setzero_si256()),
                                _mm256_set1_epi16(255));
    const __m256i temporal = Median3(vp1, vt, vb);
    Store16(dst + x, Median3(vc1, estimate, temporal));
  }
  if (x < width) {
    MotionPlain(c0 + x, c1 + x, c2 + x, p0 + x, p1 + x, p2 + x, t + x, b + x, dst + x, width - x,
                shift);
  }
}

}  // namespace zqdei
