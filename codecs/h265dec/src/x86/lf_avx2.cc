// Vector kernels of the loop filters (built for AVX2), bit-identical to the
// plain ones: deblocking of a four-line edge segment with the lines in
// 16-bit lanes (a vertical edge's lines transposed in and out), and sample
// adaptive offset sixteen samples a step. SAO loads and stores take exactly
// the block's samples (and the edge classes' one-sample ring).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "../loop_filter.h"

namespace {

// n must be 16, 8 or 4, as Step returns. The shorter loads zero the remaining bytes, and memcpy
// keeps the four-byte access valid at any alignment.
inline __m128i LoadN(const uint8_t* p, int n) {
  if (n == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (n == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Writes only the low n bytes, so whatever the kernels computed in the lanes above is dropped.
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
  // Widening to 16 bits keeps the sum exact (at most 255 + 127 = 382, at least -128); the
  // saturating pack at the end does the clipping.
  const __m128i lo = _mm_add_epi16(_mm_cvtepu8_epi16(p), _mm_cvtepi8_epi16(off));
  const __m128i hi = _mm_add_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(p, 8)),
                                   _mm_cvtepi8_epi16(_mm_srli_si128(off, 8)));
  return _mm_packus_epi16(lo, hi);
}

// The step of a row at x: 16, 8 or 4 samples, or 0 for a scalar tail.
inline int Step(int left) { return left >= 16 ? 16 : left >= 8 ? 8 : left >= 4 ? 4 : 0; }

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Adds an offset to samples whose value >> 3 falls in one of four consecutive bands, wrapping
// modulo 32: position 30 selects bands 30, 31, 0 and 1. The vectors serve the wide steps and table
// the scalar tail, and both must give the same result.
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
      // Fewer than four samples are left, so they go one by one and nothing past w is touched: w =
      // 7 takes one step of 4 and three single samples.
      if (n == 0) {
        dst[x] = Clip8(src[x] + table[src[x] >> 3]);
        ++x;
        continue;
      }
      const __m128i p = LoadN(src + x, n);
      // There is no byte shift, so the 16-bit one lets bits of the upper byte fall into the lower;
      // the mask removes them. The bytes 0x08 and 0xFF shift to 0xE1 and 0x1F, and masking gives
      // bands 1 and 31.
      const __m128i b = _mm_and_si128(_mm_srli_epi16(p, 3), mask);
      // The four bands are distinct even after wrapping, so at most one comparison matches a
      // sample and OR simply selects its offset; without a match it stays 0.
      __m128i o = _mm_setzero_si128();
      for (int k = 0; k < 4; ++k)
        o = _mm_or_si128(o, _mm_and_si128(_mm_cmpeq_epi8(b, band[k]), off[k]));
      StoreN(dst + x, AddOffsets(p, o), n);
      x += n;
    }
  }
}

// Classifies each sample by comparing it with two opposite neighbours in src: left/right,
// above/below, or one of the two diagonals. src must hold unfiltered samples and be separate from
// dst, or later samples would be compared with already changed ones. The neighbours just outside
// the block must be readable for the class in use.
template <int Class>
void Edge(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, const int8_t offsets[4],
          int w, int h) {
  // Indexed by class, then neighbour, each as {dx, dy}; a and b turn the pair into offsets from
  // the current sample.
  constexpr int kNb[4][2][2] = {
      {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
  const ptrdiff_t a = kNb[Class][0][1] * ss + kNb[Class][0][0];
  const ptrdiff_t b = kNb[Class][1][1] * ss + kNb[Class][1][0];
  // Indexed by 2 + sign(p - a) + sign(p - b): 0 is a local minimum, 4 a local maximum, and 2 (flat
  // or a steady slope) is left unchanged. With p = 10, a = 12, b = 10 the index is 1, so
  // offsets[1] is added.
  const int8_t off5[5] = {offsets[0], offsets[1], 0, offsets[2], offsets[3]};
  const __m128i table = _mm_setr_epi8(offsets[0], offsets[1], 0, offsets[2], offsets[3], 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0);
  // The byte comparison is signed; flipping the top bit maps unsigned order onto signed order.
  // Without it 200 would read as -56 and compare below 100.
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
      // e lies in 0..4, so the shuffle acts as sixteen parallel lookups into the first five table
      // bytes.
      StoreN(dst + x, AddOffsets(p, _mm_shuffle_epi8(table, e)), n);
      x += n;
    }
  }
}

// Deblocking. v[0..7] = p3, p2, p1, p0, q0, q1, q2, q3 of four lines in
// lanes 0..3.
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(v));
}

// The pack narrows the four lanes to bytes with unsigned saturation; only the low four bytes are
// written.
inline void Store4(uint8_t* p, __m128i v16) {
  const int32_t x = _mm_cvtsi128_si32(_mm_packus_epi16(v16, v16));
  std::memcpy(p, &x, 4);
}

// Lines across a vertical edge: eight samples from pix - 4 of each line.
inline void LoadAcross(const uint8_t* pix, ptrdiff_t stride, int n, __m128i* v) {
  const uint8_t* s = pix - n / 2;
  __m128i r[4];
  for (int k = 0; k < 4; ++k) {
    if (n == 8) {
      r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k * stride));
    } else {
      int32_t x;
      std::memcpy(&x, s + k * stride, 4);
      r[k] = _mm_cvtsi32_si128(x);
    }
  }
  // Column j of the four lines as the 32-bit element j.
  const __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
  alignas(16) int32_t cols[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(cols), _mm_unpacklo_epi16(a, b));
  _mm_store_si128(reinterpret_cast<__m128i*>(cols + 4), _mm_unpackhi_epi16(a, b));
  for (int j = 0; j < n; ++j) v[j] = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(cols[j]));
}

// The n samples (8 or 4) of each of four lines back across a vertical edge.
inline void StoreAcross(uint8_t* pix, ptrdiff_t stride, int n, const __m128i* v) {
  uint8_t* d = pix - n / 2;
  __m128i b[8];
  for (int j = 0; j < n; ++j) b[j] = _mm_packus_epi16(v[j], v[j]);
  // Bytes (line k, column j) at 8k + j.
  const __m128i a01 = _mm_unpacklo_epi8(b[0], b[1]), a23 = _mm_unpacklo_epi8(b[2], b[3]);
  const __m128i a0123 = _mm_unpacklo_epi16(a01, a23);  // 4 bytes of each line
  if (n == 4) {
    alignas(16) int32_t lines[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lines), a0123);
    for (int k = 0; k < 4; ++k) std::memcpy(d + k * stride, &lines[k], 4);
    return;
  }
  const __m128i a45 = _mm_unpacklo_epi8(b[4], b[5]), a67 = _mm_unpacklo_epi8(b[6], b[7]);
  const __m128i a4567 = _mm_unpacklo_epi16(a45, a67);
  const __m128i l01 = _mm_unpacklo_epi32(a0123, a4567), l23 = _mm_unpackhi_epi32(a0123, a4567);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), l01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_srli_si128(l01, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), l23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * stride), _mm_srli_si128(l23, 8));
}

inline __m128i Clamp(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// The filter of four lines in v (changed in place); false when the segment
// is left alone.
bool LumaLines(__m128i* v, int beta, int tc, int no_p, int no_q) {
  // These copies keep the unfiltered samples, so the formulas below stay correct while v is
  // overwritten.
  const __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3];
  const __m128i q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  const __m128i dp = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(p2, _mm_slli_epi16(p1, 1)), p0));
  const __m128i dq = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(q2, _mm_slli_epi16(q1, 1)), q0));
  const int dp0 = _mm_extract_epi16(dp, 0), dp3 = _mm_extract_epi16(dp, 3);
  const int dq0 = _mm_extract_epi16(dq, 0), dq3 = _mm_extract_epi16(dq, 3);
  const int d0 = dp0 + dq0, d3 = dp3 + dq3;
  if (d0 + d3 >= beta) return false;
  const __m128i ends =
      _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(p3, p0)), _mm_abs_epi16(_mm_sub_epi16(q0, q3)));
  const __m128i step = _mm_abs_epi16(_mm_sub_epi16(p0, q0));
  auto strong_line = [&](int lane, int dpq) {
    const int e = lane ? _mm_extract_epi16(ends, 3) : _mm_extract_epi16(ends, 0);
    const int st = lane ? _mm_extract_epi16(step, 3) : _mm_extract_epi16(step, 0);
    return 2 * dpq < (beta >> 2) && e < (beta >> 3) && st < ((5 * tc + 1) >> 1);
  };
  if (strong_line(0, d0) && strong_line(1, d3)) {
    const __m128i tc2 = _mm_set1_epi16(static_cast<int16_t>(2 * tc));
    const __m128i four = _mm_set1_epi16(4), two = _mm_set1_epi16(2);
    // Limits the change to 2 * tc around the old sample c. No clip to 0..255 is needed: x is an
    // average of samples, and the clamp only moves it towards c.
    auto near = [&](__m128i x, __m128i c) {
      return Clamp(x, _mm_sub_epi16(c, tc2), _mm_add_epi16(c, tc2));
    };
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(p1, p0), q0);   // p1 + p0 + q0
    const __m128i sumq = _mm_add_epi16(_mm_add_epi16(p0, q0), q1);  // p0 + q0 + q1
    // A side excluded by no_p or no_q keeps its input lanes, so storing them again does not alter
    // the picture.
    if (!no_p) {
      // (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3, (p2 + p1 + p0 + q0 + 2) >> 2,
      // (2p3 + 3p2 + p1 + p0 + q0 + 4) >> 3.
      v[3] = near(
          _mm_srai_epi16(
              _mm_add_epi16(_mm_add_epi16(p2, _mm_slli_epi16(sum, 1)), _mm_add_epi16(q1, four)), 3),
          p0);
      v[2] = near(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2, sum), two), 2), p1);
      v[1] =
          near(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1),
                                                          _mm_mullo_epi16(p2, _mm_set1_epi16(3))),
                                            _mm_add_epi16(sum, four)),
                              3),
               p2);
    }
    if (!no_q) {
      // (p1 + 2p0 + 2q0 + 2q1 + q2 + 4) >> 3, (p0 + q0 + q1 + q2 + 2) >> 2,
      // (p0 + q0 + q1 + 3q2 + 2q3 + 4) >> 3.
      v[4] = near(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p1, _mm_slli_epi16(sumq, 1)),
                                               _mm_add_epi16(q2, four)),
                                 3),
                  q0);
      v[5] = near(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(q2, sumq), two), 2), q1);
      v[6] =
          near(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1),
                                                          _mm_mullo_epi16(q2, _mm_set1_epi16(3))),
                                            _mm_add_epi16(sumq, four)),
                              3),
               q2);
    }
    return true;
  }
  // Threshold for also changing p1 or q1, decided separately for each side from its own two
  // activity sums: beta = 64 gives 12.
  const int side = (beta + (beta >> 1)) >> 3;
  const bool dep = dp0 + dp3 < side, deq = dq0 + dq3 < side;
  const __m128i vtc = _mm_set1_epi16(static_cast<int16_t>(tc));
  const __m128i ntc = _mm_set1_epi16(static_cast<int16_t>(-tc));
  // delta = (9 (q0 - p0) - 3 (q1 - p1) + 8) >> 4, lines with |delta| >= 10 tc kept.
  __m128i delta = _mm_sub_epi16(_mm_mullo_epi16(_mm_sub_epi16(q0, p0), _mm_set1_epi16(9)),
                                _mm_mullo_epi16(_mm_sub_epi16(q1, p1), _mm_set1_epi16(3)));
  // With p2 = p1 = p0 = 100, q0 = q1 = q2 = 108 and tc = 4, delta is (72 - 24 + 8) >> 4 = 3, so p0
  // becomes 103 and q0 105.
  delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(8)), 4);
  // The mask must be taken before delta is clamped to tc, since afterwards large steps could no
  // longer be told apart. With tc = 0 no lane passes.
  const __m128i on =
      _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<int16_t>(10 * tc)), _mm_abs_epi16(delta));
  delta = Clamp(delta, ntc, vtc);
  const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
  auto clip = [&](__m128i x) { return Clamp(x, zero, max); };
  const __m128i htc = _mm_set1_epi16(static_cast<int16_t>(tc >> 1));
  const __m128i nhtc = _mm_set1_epi16(static_cast<int16_t>(-(tc >> 1)));
  const __m128i one = _mm_set1_epi16(1);
  if (!no_p) {
    v[3] = _mm_blendv_epi8(p0, clip(_mm_add_epi16(p0, delta)), on);
    if (dep) {
      const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2, p0), one), 1);
      // Uses the clamped delta and allows half of tc. Continuing the example, (100 - 100 + 3) >> 1
      // = 1 moves p1 to 101.
      const __m128i d =
          Clamp(_mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(avg, p1), delta), 1), nhtc, htc);
      v[2] = _mm_blendv_epi8(p1, clip(_mm_add_epi16(p1, d)), on);
    }
  }
  if (!no_q) {
    v[4] = _mm_blendv_epi8(q0, clip(_mm_sub_epi16(q0, delta)), on);
    if (deq) {
      const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(q2, q0), one), 1);
      // The shift rounds down, so the sides are not mirror images: (108 - 108 - 3) >> 1 = -2 moves
      // q1 from 108 to 106.
      const __m128i d =
          Clamp(_mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(avg, q1), delta), 1), nhtc, htc);
      v[5] = _mm_blendv_epi8(q1, clip(_mm_add_epi16(q1, d)), on);
    }
  }
  return true;
}

void LumaV(uint8_t* pix, ptrdiff_t stride, int beta, int tc, int no_p, int no_q) {
  __m128i v[8];
  LoadAcross(pix, stride, 8, v);
  if (LumaLines(v, beta, tc, no_p, no_q)) StoreAcross(pix, stride, 8, v);
}

// pix is the first row below the edge, so v[4] is q0. The samples already lie in rows and need no
// transposition.
void LumaH(uint8_t* pix, ptrdiff_t stride, int beta, int tc, int no_p, int no_q) {
  __m128i v[8];
  for (int i = 0; i < 8; ++i) v[i] = Load4(pix + (i - 4) * stride);
  if (!LumaLines(v, beta, tc, no_p, no_q)) return;
  // p3 and q3 are only read by the filter, so rows 0 and 7 are not written.
  for (int i = 1; i < 7; ++i) Store4(pix + (i - 4) * stride, v[i]);
}

// delta = clamp((4 (q0 - p0) + p1 - q1 + 4) >> 3, -tc, tc) of v = p1, p0, q0, q1.
void ChromaLines(__m128i* v, int tc, int no_p, int no_q) {
  __m128i delta =
      _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v[2], v[1]), 2), _mm_sub_epi16(v[0], v[3]));
  delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3);
  delta = Clamp(delta, _mm_set1_epi16(static_cast<int16_t>(-tc)),
                _mm_set1_epi16(static_cast<int16_t>(tc)));
  const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
  if (!no_p) v[1] = Clamp(_mm_add_epi16(v[1], delta), zero, max);
  if (!no_q) v[2] = Clamp(_mm_sub_epi16(v[2], delta), zero, max);
}

void ChromaV(uint8_t* pix, ptrdiff_t stride, int tc, int no_p, int no_q) {
  __m128i v[4];
  LoadAcross(pix, stride, 4, v);
  ChromaLines(v, tc, no_p, no_q);
  StoreAcross(pix, stride, 4, v);
}

void ChromaH(uint8_t* pix, ptrdiff_t stride, int tc, int no_p, int no_q) {
  __m128i v[4];
  for (int i = 0; i < 4; ++i) v[i] = Load4(pix + (i - 2) * stride);
  ChromaLines(v, tc, no_p, no_q);
  Store4(pix - stride, v[1]);
  Store4(pix, v[2]);
}

}  // namespace

// Index 0 of luma and chroma takes vertical edges and 1 horizontal ones; sao_edge is indexed by
// the class in kNb. Call it only on a CPU with AVX2, as the kernels are built for it.
void H265D_LPF_InitAvx2(H265D_LF_KERNELS* k) {
  k->luma[0] = LumaV;
  k->luma[1] = LumaH;
  k->chroma[0] = ChromaV;
  k->chroma[1] = ChromaH;
  k->sao_band = Band;
  k->sao_edge[0] = Edge<0>;
  k->sao_edge[1] = Edge<1>;
  k->sao_edge[2] = Edge<2>;
  k->sao_edge[3] = Edge<3>;
}
