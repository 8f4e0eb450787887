// SSE4.1 intra prediction: 8x8 luma (with the reference-sample filter) and
// the two 8x8 chroma blocks. The filtered edge is laid out as one byte run
// (left samples bottom-up, the top-left corner, then the top row), so each
// directional mode is a sliding window over a filtered copy of that run.
//
// avg3(a, b, c) = (a + 2b + c + 2) >> 2 is computed exactly as
// pavgb(floor((a + c) / 2), b).
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "intra.h"

namespace {

inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline __m128i Avg3(__m128i a, __m128i b, __m128i c) {
  const __m128i ac = _mm_sub_epi8(_mm_avg_epu8(a, c),
                                  _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

inline int Avg3s(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }

inline void Fill8x8(uint8_t* d, ptrdiff_t s, __m128i row) {
  for (int y = 0; y < 8; ++y) Store64(d + y * s, row);
}

inline __m128i Splat(int v) { return _mm_set1_epi8(static_cast<char>(v)); }

// Filtered edge of an 8x8 block, as the plain kernels define it (missing
// neighbours read as zero):
//   e[0..7]   left samples 7..0 (bottom-up)
//   e[8]      top-left
//   e[9..24]  top samples 0..15, e[25..26] repeat top sample 15
//   l[0..7]   left samples 0..7, l[8..9] repeat left sample 7
struct alignas(16) Edge {
  uint8_t e[48];
  uint8_t l[32];
};

enum : int { kNeedTop = 1, kNeedLeft = 2, kNeedBoth = 3 };

void LoadEdge(const uint8_t* dst, ptrdiff_t s, const uint8_t* top, int flags, int need, Edge* out) {
  const bool has_top = (flags & kPredTop) && (need & kNeedTop);
  const bool has_left = (flags & kPredLeft) && (need & kNeedLeft);
  const bool has_tl = flags & kPredTopLeft, has_tr = flags & kPredTopRight;
  const int q = has_tl ? top[-1] : 0;
  const int t0 = (flags & kPredTop) ? top[0] : 0;
  const int l0 = (flags & kPredLeft) ? dst[-1] : 0;
  if (has_top) {
    // t[x] for x = 0..15, missing top-right samples repeat top[7].
    __m128i t = Load64(top);
    t = _mm_unpacklo_epi64(t, has_tr ? Load64(top + 8) : Splat(top[7]));
    const __m128i prev = _mm_insert_epi8(_mm_slli_si128(t, 1), has_tl ? q : top[0], 0);
    const __m128i next = _mm_insert_epi8(_mm_srli_si128(t, 1), _mm_extract_epi8(t, 15), 15);
    const __m128i f = Avg3(prev, t, next);
    StoreU(out->e + 9, f);
    const int last = _mm_extract_epi8(f, 15);
    out->e[25] = out->e[26] = static_cast<uint8_t>(last);
  } else {
    StoreU(out->e + 9, _mm_setzero_si128());
    out->e[25] = out->e[26] = 0;
  }
  int corner = 0;
  if (has_tl) {
    const bool top_ok = flags & kPredTop, left_ok = flags & kPredLeft;
    if (top_ok && left_ok) {
      corner = Avg3s(t0, q, l0);
    } else if (top_ok) {
      corner = (3 * q + t0 + 2) >> 2;
    } else if (left_ok) {
      corner = (3 * q + l0 + 2) >> 2;
    } else {
      corner = q;
    }
  }
  out->e[8] = static_cast<uint8_t>(corner);
  if (has_left) {
    __m128i l = _mm_cvtsi32_si128(l0);
    l = _mm_insert_epi8(l, dst[1 * s - 1], 1);
    l = _mm_insert_epi8(l, dst[2 * s - 1], 2);
    l = _mm_insert_epi8(l, dst[3 * s - 1], 3);
    l = _mm_insert_epi8(l, dst[4 * s - 1], 4);
    l = _mm_insert_epi8(l, dst[5 * s - 1], 5);
    l = _mm_insert_epi8(l, dst[6 * s - 1], 6);
    l = _mm_insert_epi8(l, dst[7 * s - 1], 7);
    const __m128i prev = _mm_insert_epi8(_mm_slli_si128(l, 1), has_tl ? q : l0, 0);
    // next: l[1..7], l[7]
    const __m128i next = _mm_shuffle_epi8(l, _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 7, -1, -1, -1, -1,
                                                           -1, -1, -1, -1));
    const __m128i f = Avg3(prev, l, next);
    StoreU(out->l, _mm_shuffle_epi8(f, _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 7, 7, -1, -1, -1, -1,
                                                     -1, -1)));
    Store64(out->e, _mm_shuffle_epi8(f, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1,
                                                      -1, -1, -1)));
  } else {
    std::memset(out->e, 0, 8);
    StoreU(out->l, _mm_setzero_si128());
  }
  Store64(out->l + 16, _mm_setzero_si128());  // read by whole-register loads, never used
}

int Sum8(const uint8_t* p) {
  return _mm_cvtsi128_si32(_mm_sad_epu8(Load64(p), _mm_setzero_si128()));
}

void Pred8x8V(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedTop, &e);
  Fill8x8(d, s, Load64(e.e + 9));
}
void Pred8x8H(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedLeft, &e);
  for (int y = 0; y < 8; ++y) Store64(d + y * s, Splat(e.l[y]));
}
void Pred8x8DC(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedBoth, &e);
  Fill8x8(d, s, Splat((Sum8(e.e) + Sum8(e.e + 9) + 8) >> 4));
}
void Pred8x8DCLeft(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedLeft, &e);
  Fill8x8(d, s, Splat((Sum8(e.e) + 4) >> 3));
}
void Pred8x8DCTop(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedTop, &e);
  Fill8x8(d, s, Splat((Sum8(e.e + 9) + 4) >> 3));
}
void Pred8x8DC128(uint8_t* d, ptrdiff_t s, const uint8_t*, int) { Fill8x8(d, s, Splat(128)); }

// Rows of a sliding window: row y starts at byte `first + step * y` of v
// (step may be negative); the shifts need immediates, hence the unrolling.
template <int kFirst, int kStep>
inline void Slide8(uint8_t* d, ptrdiff_t s, const uint8_t* run) {
  for (int y = 0; y < 8; ++y) Store64(d + y * s, Load64(run + kFirst + kStep * y));
}

void Pred8x8DDL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedTop, &e);
  // Row y, column x: avg3 of top x + y .. x + y + 2 (top 16 = top 15).
  alignas(16) uint8_t run[32];
  StoreU(run, Avg3(LoadU(e.e + 9), LoadU(e.e + 10), LoadU(e.e + 11)));
  Slide8<0, 1>(d, s, run);
}
void Pred8x8DDR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedBoth, &e);
  // run[k] = avg3 centred on e[k + 1]; pixel (x, y) is centred on e[8 + x - y].
  alignas(16) uint8_t run[32];
  StoreU(run, Avg3(LoadU(e.e), LoadU(e.e + 1), LoadU(e.e + 2)));
  Slide8<7, -1>(d, s, run);
}
void Pred8x8VL(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedTop, &e);
  const __m128i t0 = LoadU(e.e + 9), t1 = LoadU(e.e + 10), t2 = LoadU(e.e + 11);
  alignas(16) uint8_t a2[32], a3[32];
  StoreU(a2, _mm_avg_epu8(t0, t1));
  StoreU(a3, Avg3(t0, t1, t2));
  for (int y = 0; y < 8; ++y) Store64(d + y * s, Load64(((y & 1) ? a3 : a2) + (y >> 1)));
}
void Pred8x8VR(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedBoth, &e);
  // a2[j] = avg2(e[j], e[j + 1]); d3[j] = avg3 centred on e[j + 1].
  const __m128i e0 = LoadU(e.e), e1 = LoadU(e.e + 1), e2 = LoadU(e.e + 2);
  alignas(16) uint8_t a2[16], d3[16];
  StoreU(a2, _mm_avg_epu8(e0, e1));
  StoreU(d3, Avg3(e0, e1, e2));
  // Rows 0 and 1 start at the corner; every two rows shift right by one
  // and take a new first sample from the left edge (centred on e[9 - y]).
  __m128i even = Load64(a2 + 8), odd = Load64(d3 + 7);
  for (int y = 0; y < 8; y += 2) {
    if (y > 0) {
      even = _mm_insert_epi8(_mm_slli_si128(even, 1), d3[8 - y], 0);
      odd = _mm_insert_epi8(_mm_slli_si128(odd, 1), d3[7 - y], 0);
    }
    Store64(d + y * s, even);
    Store64(d + (y + 1) * s, odd);
  }
}
void Pred8x8HD(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedBoth, &e);
  const __m128i e0 = LoadU(e.e), e1 = LoadU(e.e + 1), e2 = LoadU(e.e + 2);
  alignas(16) uint8_t d3[16], run[32];
  const __m128i a2 = _mm_avg_epu8(e0, e1);  // avg2(e[j], e[j + 1])
  const __m128i c3 = Avg3(e0, e1, e2);      // avg3 centred on e[j + 1]
  StoreU(d3, c3);
  // run = a2[0] c3[0] a2[1] c3[1] ... a2[7] c3[7], then c3[8..13]; row y
  // starts at run[14 - 2y].
  StoreU(run, _mm_unpacklo_epi8(a2, c3));
  std::memcpy(run + 16, d3 + 8, 6);
  for (int y = 0; y < 8; ++y) Store64(d + y * s, Load64(run + 14 - 2 * y));
}
void Pred8x8HU(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  Edge e;
  LoadEdge(d, s, top, flags, kNeedLeft, &e);
  const __m128i l0 = LoadU(e.l), l1 = LoadU(e.l + 1), l2 = LoadU(e.l + 2);
  // run[2k] = avg2(l[k], l[k + 1]), run[2k + 1] = avg3(l[k..k + 2]) with the
  // last left sample repeating; row y starts at run[2y].
  alignas(16) uint8_t run[32];
  StoreU(run, _mm_unpacklo_epi8(_mm_avg_epu8(l0, l1), Avg3(l0, l1, l2)));
  StoreU(run + 16, Splat(e.l[7]));
  for (int y = 0; y < 8; ++y) Store64(d + y * s, Load64(run + 2 * y));
}

// --------------------------------------------------------------------------
// Chroma, both 8x8 blocks.
void ChromaDC1(uint8_t* d, ptrdiff_t s, const uint8_t* top, int flags) {
  const bool has_left = flags & kPredLeft, has_top = flags & kPredTop;
  int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
  if (has_top) {
    const __m128i sums = _mm_sad_epu8(_mm_unpacklo_epi32(Load64(top), _mm_setzero_si128()),
                                      _mm_setzero_si128());
    t0 = _mm_cvtsi128_si32(sums);
    t1 = _mm_extract_epi16(sums, 4);
  }
  if (has_left) {
    for (int i = 0; i < 4; ++i) {
      l0 += d[i * s - 1];
      l1 += d[(4 + i) * s - 1];
    }
  }
  int v0, v1, v2, v3;  // top-left, top-right, bottom-left, bottom-right
  if (has_top && has_left) {
    v0 = (t0 + l0 + 4) >> 3;
    v1 = (t1 + 2) >> 2;
    v2 = (l1 + 2) >> 2;
    v3 = (t1 + l1 + 4) >> 3;
  } else if (has_left) {
    v0 = v1 = (l0 + 2) >> 2;
    v2 = v3 = (l1 + 2) >> 2;
  } else if (has_top) {
    v0 = v2 = (t0 + 2) >> 2;
    v1 = v3 = (t1 + 2) >> 2;
  } else {
    v0 = v1 = v2 = v3 = 128;
  }
  const __m128i upper = _mm_unpacklo_epi32(Splat(v0), Splat(v1));
  const __m128i lower = _mm_unpacklo_epi32(Splat(v2), Splat(v3));
  for (int y = 0; y < 4; ++y) Store64(d + y * s, upper);
  for (int y = 4; y < 8; ++y) Store64(d + y * s, lower);
}

void PredChromaDC(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb, const uint8_t* tcr,
                  int flags) {
  ChromaDC1(cb, s, tcb, flags);
  ChromaDC1(cr, s, tcr, flags);
}
void PredChromaH(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t*, const uint8_t*, int) {
  for (int y = 0; y < 8; ++y) {
    Store64(cb + y * s, Splat(cb[y * s - 1]));
    Store64(cr + y * s, Splat(cr[y * s - 1]));
  }
}
void PredChromaV(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb, const uint8_t* tcr,
                 int) {
  Fill8x8(cb, s, Load64(tcb));
  Fill8x8(cr, s, Load64(tcr));
}

// Plane prediction in 16-bit lanes: |a + b(x - 3) + c(y - 3) + 16| stays
// below 2^15 for 8-bit samples.
void ChromaPlane1(uint8_t* d, ptrdiff_t s, const uint8_t* top) {
  int h = 0, v = 0;
  for (int i = 0; i < 4; ++i) {
    h += (i + 1) * (top[4 + i] - top[2 - i]);
    const int below = d[(4 + i) * s - 1];
    const int above = 2 - i >= 0 ? d[(2 - i) * s - 1] : top[-1];
    v += (i + 1) * (below - above);
  }
  const int a = 16 * (d[7 * s - 1] + top[7]);
  const int b = (34 * h + 32) >> 6;
  const int c = (34 * v + 32) >> 6;
  const __m128i bx = _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(b)),
                                     _mm_setr_epi16(-3, -2, -1, 0, 1, 2, 3, 4));
  __m128i row = _mm_add_epi16(bx, _mm_set1_epi16(static_cast<int16_t>(a - 3 * c + 16)));
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(c));
  for (int y = 0; y < 8; ++y) {
    const __m128i px = _mm_srai_epi16(row, 5);
    Store64(d + y * s, _mm_packus_epi16(px, px));
    row = _mm_add_epi16(row, step);
  }
}
void PredChromaPlane(uint8_t* cb, uint8_t* cr, ptrdiff_t s, const uint8_t* tcb,
                     const uint8_t* tcr, int) {
  ChromaPlane1(cb, s, tcb);
  ChromaPlane1(cr, s, tcr);
}

}  // namespace

void H264D_INTRA_InstallSse41(H264D_INTRA_KERNELS* k) {
  const H264D_Pred8x8Fn p8[12] = {Pred8x8V,  Pred8x8H,  Pred8x8DC,     Pred8x8DDL,
                                  Pred8x8DDR, Pred8x8VR, Pred8x8HD,     Pred8x8VL,
                                  Pred8x8HU,  Pred8x8DCLeft, Pred8x8DCTop, Pred8x8DC128};
  for (int i = 0; i < 12; ++i) k->pred8x8[i] = p8[i];
  k->pred_chroma[0] = PredChromaDC;
  k->pred_chroma[1] = PredChromaH;
  k->pred_chroma[2] = PredChromaV;
  k->pred_chroma[3] = PredChromaPlane;
}
