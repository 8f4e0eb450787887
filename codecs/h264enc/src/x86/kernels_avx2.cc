// AVX2 versions of the SAD kernels: two rows of 16 samples per instruction.
#include <immintrin.h>

#include "enc_context.h"
#include "x86/kernels_x86.h"

namespace h264enc {
namespace {

// Puts row p in the low lane and row p + stride in the high lane. The loads are unaligned, so p
// may be any address with 16 readable bytes per row.
inline __m256i LoadRows(const uint8_t* p, int stride) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
}

// The SAD instruction leaves four 64-bit partial sums; this folds them into one. A 16x16 block
// reaches at most 256 * 255 = 65280, so the low 32 bits hold it.
inline int Sum(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8)));
}

int Sad16x16(const uint8_t* src, int ss, const uint8_t* ref, int rs) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 2, src += 2 * ss, ref += 2 * rs)
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(LoadRows(src, ss), LoadRows(ref, rs)));
  return Sum(acc);
}

// Compares one source block with the four neighbours of ref, loading the source once per row pair.
// One row or column around the reference block must be readable. Callers depend on the order
// below, right, above, left.
void Sad16x16x4(const uint8_t* src, int ss, const uint8_t* ref, int rs, int out[4]) {
  __m256i below = _mm256_setzero_si256(), right = below, above = below, left = below;
  for (int y = 0; y < 16; y += 2, src += 2 * ss, ref += 2 * rs) {
    const __m256i s = LoadRows(src, ss);
    below = _mm256_add_epi64(below, _mm256_sad_epu8(s, LoadRows(ref + rs, rs)));
    right = _mm256_add_epi64(right, _mm256_sad_epu8(s, LoadRows(ref + 1, rs)));
    above = _mm256_add_epi64(above, _mm256_sad_epu8(s, LoadRows(ref - rs, rs)));
    left = _mm256_add_epi64(left, _mm256_sad_epu8(s, LoadRows(ref - 1, rs)));
  }
  out[0] = Sum(below);
  out[1] = Sum(right);
  out[2] = Sum(above);
  out[3] = Sum(left);
}

// The average rounds up, (a + b + 1) >> 1, as H.264 does for quarter-sample positions.
int AvgSad16x16(const uint8_t* src, int ss, const uint8_t* a, int as, const uint8_t* b, int bs) {
  __m256i acc = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 2, src += 2 * ss, a += 2 * as, b += 2 * bs)
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(LoadRows(src, ss), _mm256_avg_epu8(LoadRows(a, as), LoadRows(b, bs))));
  return Sum(acc);
}

}  // namespace

// Replaces three entries and leaves the rest of the table alone; the CPU must support AVX2.
void InitAvx2Kernels(Kernels* k) {
  k->sad16x16 = Sad16x16;
  k->sad16x16_x4 = Sad16x16x4;
  k->avg_sad16x16 = AvgSad16x16;
}

}  // namespace h264enc
