/*
 * Supplies the AVX2 and FMA inner loops of the resizer, handed out as one constant table by
 * VectorAvx2. The vertical loop blends whole source rows, eight samples to a register. For the
 * horizontal one, Plan first settles how each block of eight target columns fetches its samples,
 * and Horizontal then follows that plan for a row. Leftover columns go through scalar fmaf in the
 * same tap order, so their values match the vector ones.
 */
#include <immintrin.h>
#include <math.h>

#include "../rsz_kernels.h"

namespace rsz {

namespace {

// Eight sums truncated to bytes (they lie in 0 ... 255.x).
inline void Store8(__m256 sum, uint8_t* out) {
  const __m256i i = _mm256_cvttps_epi32(sum);
  // Packing the two 128-bit halves keeps the samples in order; a 256-bit pack would interleave
  // them by lane.
  const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
}

inline __m256 Load8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Rows of up to four taps with their row pointers and weights held in
// registers; wider shrinks take the general loop.
template <int kTaps>
void VerticalFixed(const uint8_t* const* rows, const float* w, uint8_t* out, int width) {
  __m256 wk[kTaps];
#pragma GCC unroll 4
  for (int k = 0; k < kTaps; ++k) wk[k] = _mm256_set1_ps(w[k]);
  int x = 0;
  // Four separate sums let independent multiply-adds overlap. A width of 45 goes as 32, then 8,
  // then 5 single samples.
  for (; x + 32 <= width; x += 32) {
    __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
#pragma GCC unroll 4
    for (int k = 0; k < kTaps; ++k) {
      const uint8_t* p = rows[k] + x;
      a = _mm256_fmadd_ps(wk[k], Load8(p), a);
      b = _mm256_fmadd_ps(wk[k], Load8(p + 8), b);
      c = _mm256_fmadd_ps(wk[k], Load8(p + 16), c);
      d = _mm256_fmadd_ps(wk[k], Load8(p + 24), d);
    }
    Store8(a, out + x);
    Store8(b, out + x + 8);
    Store8(c, out + x + 16);
    Store8(d, out + x + 24);
  }
  for (; x + 8 <= width; x += 8) {
    __m256 sum = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int k = 0; k < kTaps; ++k) sum = _mm256_fmadd_ps(wk[k], Load8(rows[k] + x), sum);
    Store8(sum, out + x);
  }
  for (; x < width; ++x) {
    float sum = 0;
    for (int k = 0; k < kTaps; ++k) sum = fmaf(w[k], rows[k][x], sum);
    out[x] = static_cast<uint8_t>(sum);
  }
}

void Vertical(const uint8_t* source, int source_stride, const int32_t* idx, const float* w,
              int taps, uint8_t* out, int width) {
  if (taps <= 4) {
    const uint8_t* rows[4];
    for (int k = 0; k < taps; ++k) rows[k] = source + static_cast<size_t>(idx[k]) * source_stride;
    switch (taps) {
      case 1:
        return VerticalFixed<1>(rows, w, out, width);
      case 2:
        return VerticalFixed<2>(rows, w, out, width);
      case 3:
        return VerticalFixed<3>(rows, w, out, width);
      default:
        return VerticalFixed<4>(rows, w, out, width);
    }
  }
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (int k = 0; k < taps; ++k) {
      const uint8_t* row = source + static_cast<size_t>(idx[k]) * source_stride + x;
      const __m256 wk = _mm256_set1_ps(w[k]);
      a = _mm256_fmadd_ps(wk, Load8(row), a);
      b = _mm256_fmadd_ps(wk, Load8(row + 8), b);
    }
    Store8(a, out + x);
    Store8(b, out + x + 8);
  }
  for (; x < width; ++x) {
    float sum = 0;
    for (int k = 0; k < taps; ++k)
      sum = fmaf(w[k], source[static_cast<size_t>(idx[k]) * source_stride + x], sum);
    out[x] = static_cast<uint8_t>(sum);
  }
}

// A block of eight target samples whose taps lie in 16 bytes from its first
// start reads them with one load and one byte shuffle per tap; others gather.
constexpr int kBlockBytes = 32;  // four taps x eight samples
// Cannot clash with a real mask: its first byte is start[x] - base = 0, and no offset in it
// exceeds 15.
constexpr uint8_t kGather = 0xFF;

void Plan(const int32_t* start, int from, int to, int length, uint8_t* plan) {
  for (int x = from, b = 0; x + 8 <= to; x += 8, ++b) {
    uint8_t* m = plan + static_cast<size_t>(b) * kBlockBytes;
    const int base = start[x];
    // The 16-byte load must end inside the row and hold the last sample's fourth tap; the starts
    // never decrease, so checking column x + 7 is enough. With a base of 10, a last start of 20
    // gives 20 + 4 - 10 = 14 and fits, while 24 gives 18 and gathers.
    if (base + 16 > length || start[x + 7] + 4 - base > 16) {
      m[0] = kGather;
      continue;
    }
    // All four taps are written whatever the tap count; for start 20 and base 10, tap 3 gets 13.
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 8; ++j) m[k * 8 + j] = static_cast<uint8_t>(start[x + j] - base + k);
  }
}

inline __m256 Bytes(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)); }

template <int kTaps>
void HorizontalFixed(const uint8_t* in, const int32_t* start, const float* w, int plane,
                     const uint8_t* plan, uint8_t* out, int from, int to) {
  constexpr int taps = kTaps;
  const __m256i low = _mm256_set1_epi32(0xFF);
  int x = from;
  // x and m advance in the same steps as in Plan, so from must be the value it was given. Weights
  // lie in one plane per tap, so those of eight neighbouring columns load at once.
  for (const uint8_t* m = plan; x + 8 <= to; x += 8, m += kBlockBytes) {
    __m256 sum = _mm256_setzero_ps();
    if (m[0] != kGather) {
      const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + start[x]));
#pragma GCC unroll 4
      for (int k = 0; k < taps; ++k) {
        const __m128i v =
            _mm_shuffle_epi8(row, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + 8 * k)));
        sum =
            _mm256_fmadd_ps(_mm256_loadu_ps(w + static_cast<size_t>(k) * plane + x), Bytes(v), sum);
      }
    } else {
      // One 32-bit load per target sample holds all its taps.
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(start + x));
      // Reads 4 bytes from each start whatever the tap count, which is why start + 4 may not pass
      // the row length.
      const __m256i d = _mm256_i32gather_epi32(reinterpret_cast<const int*>(in), s, 1);
#pragma GCC unroll 4
      // Tap k is byte k of the little-endian load, so shifting by 8 * k and masking leaves it
      // alone in its lane.
      for (int k = 0; k < taps; ++k) {
        const __m256 v = _mm256_cvtepi32_ps(
            _mm256_and_si256(_mm256_srlv_epi32(d, _mm256_set1_epi32(8 * k)), low));
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(w + static_cast<size_t>(k) * plane + x), v, sum);
      }
    }
    Store8(sum, out + x);
  }
  // Up to seven columns remain, for which Plan wrote no masks.
  for (; x < to; ++x) {
    float sum = 0;
    for (int k = 0; k < taps; ++k)
      sum = fmaf(w[static_cast<size_t>(k) * plane + x], in[start[x] + k], sum);
    out[x] = static_cast<uint8_t>(sum);
  }
}

void Horizontal(const uint8_t* in, const int32_t* start, const float* w, int plane, int taps,
                const uint8_t* plan, uint8_t* out, int from, int to) {
  switch (taps) {
    case 1:
      return HorizontalFixed<1>(in, start, w, plane, plan, out, from, to);
    case 2:
      return HorizontalFixed<2>(in, start, w, plane, plan, out, from, to);
    case 3:
      return HorizontalFixed<3>(in, start, w, plane, plan, out, from, to);
    default:
      return HorizontalFixed<4>(in, start, w, plane, plan, out, from, to);
  }
}

// The order must follow the members of Kernels: vertical, plan, horizontal.
constexpr Kernels kAvx2{Vertical, Plan, Horizontal};

}  // namespace

const Kernels* VectorAvx2() { return &kAvx2; }

}  // namespace rsz
