// SSE4.1 inverse transforms. Coefficients are column-major, so each group of
// four (or eight) consecutive values is one horizontal frequency over all
// vertical ones: the horizontal pass works on whole registers, one transpose
// follows, and the vertical pass yields the output rows. Intermediates are
// 16-bit, which H.264 guarantees for conforming streams.
#include <smmintrin.h>

#include <cstring>

#include "residual.h"

namespace {

// Turns blocks of transform coefficients into residual and adds it to the prediction that dst must
// already hold. The entry points load the block, scale it by dq in the Dq variants, and hand it to
// Idct4Core or Idct8Finish, which run both passes, shift by 6 and store clamped pixels. Those
// taking a coefficient block need c aligned to 16 bytes and leave it zeroed. The DC-only entry
// points skip the transform, take the value as an argument and touch no coefficient memory.
inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline void Store32(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

// Adds four rows of residual (low 64 bits of each register) onto dst.
inline void AddRows4(uint8_t* dst, ptrdiff_t stride, __m128i h0, __m128i h1, __m128i h2,
                     __m128i h3) {
  const __m128i zero = _mm_setzero_si128();
  // Two rows share one register. The plain shift by 6 rounds to nearest only because the callers
  // have already added 32 to the DC.
  const __m128i r01 = _mm_srai_epi16(_mm_unpacklo_epi64(h0, h1), 6);
  const __m128i r23 = _mm_srai_epi16(_mm_unpacklo_epi64(h2, h3), 6);
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(dst), Load32(dst + stride)), zero);
  const __m128i p23 =
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load32(dst + 2 * stride), Load32(dst + 3 * stride)), zero);
  // The sum is formed in signed 16-bit lanes and the unsigned pack clamps it, so a pixel of 250
  // plus a residual of 20 is stored as 255.
  const __m128i o = _mm_packus_epi16(_mm_add_epi16(p01, r01), _mm_add_epi16(p23, r23));
  Store32(dst, o);
  Store32(dst + stride, _mm_srli_si128(o, 4));
  Store32(dst + 2 * stride, _mm_srli_si128(o, 8));
  Store32(dst + 3 * stride, _mm_srli_si128(o, 12));
}

// r_u: horizontal frequency u over the four vertical ones (low halves).
inline void Idct4Core(__m128i r0, __m128i r1, __m128i r2, __m128i r3, uint8_t* dst,
                      ptrdiff_t stride) {
  // Horizontal pass: outputs are columns x, each over the vertical frequencies.
  __m128i e0 = _mm_add_epi16(r0, r2);
  __m128i e1 = _mm_sub_epi16(r0, r2);
  // The odd frequencies enter once in full and once halved. The halving is an arithmetic shift
  // that drops a bit, so its place before the subtraction is part of the exact result.
  __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(r1, 1), r3);
  __m128i e3 = _mm_add_epi16(r1, _mm_srai_epi16(r3, 1));
  const __m128i f0 = _mm_add_epi16(e0, e3);
  const __m128i f1 = _mm_add_epi16(e1, e2);
  const __m128i f2 = _mm_sub_epi16(e1, e2);
  const __m128i f3 = _mm_sub_epi16(e0, e3);
  // Transpose: g_v holds vertical frequency v over the columns.
  const __m128i a = _mm_unpacklo_epi16(f0, f1);  // f0[0] f1[0] f0[1] f1[1] ...
  const __m128i b = _mm_unpacklo_epi16(f2, f3);
  const __m128i g01 = _mm_unpacklo_epi32(a, b);  // v0 | v1
  const __m128i g23 = _mm_unpackhi_epi32(a, b);  // v2 | v3
  // Later steps use only the low four lanes, so the upper half of each pair is moved down to serve
  // as a vector of its own.
  const __m128i g0 = g01, g1 = _mm_srli_si128(g01, 8);
  const __m128i g2 = g23, g3 = _mm_srli_si128(g23, 8);
  // The same butterfly runs again, now over the vertical frequencies, and its four results are the
  // output rows from top to bottom.
  e0 = _mm_add_epi16(g0, g2);
  e1 = _mm_sub_epi16(g0, g2);
  e2 = _mm_sub_epi16(_mm_srai_epi16(g1, 1), g3);
  e3 = _mm_add_epi16(g1, _mm_srai_epi16(g3, 1));
  AddRows4(dst, stride, _mm_add_epi16(e0, e3), _mm_add_epi16(e1, e2), _mm_sub_epi16(e1, e2),
           _mm_sub_epi16(e0, e3));
}

void Idct4x4AddSse41(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
  __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(c + 8));
  // The DC reaches all 16 outputs with weight one and is never halved, so one addition here rounds
  // every pixel. A block holding only a DC of 64 gives (64 + 32) >> 6 = 1 everywhere.
  lo = _mm_add_epi16(lo, _mm_cvtsi32_si128(32));  // rounding rides on the DC
  // Each register holds two groups of four coefficients; the byte shift by 8 brings the second
  // group into the low half that the core reads.
  Idct4Core(lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8), dst, stride);
  _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_setzero_si128());
  _mm_store_si128(reinterpret_cast<__m128i*>(c + 8), _mm_setzero_si128());
}

void DqIdct4x4AddSse41(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq) {
  // dq supplies eight factors that serve both halves of the block, so horizontal frequencies 0 and
  // 2 share one set and 1 and 3 the other.
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dq));
  // Only the low 16 bits of each product are kept, so the scaled coefficients have to fit that
  // range. The rounding term is added after scaling, otherwise it would be multiplied too.
  __m128i lo = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(c)), q);
  const __m128i hi = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(c + 8)), q);
  lo = _mm_add_epi16(lo, _mm_cvtsi32_si128(32));
  Idct4Core(lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8), dst, stride);
  _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_setzero_si128());
  _mm_store_si128(reinterpret_cast<__m128i*>(c + 8), _mm_setzero_si128());
}

void DqIdct4x4AddDcSse41(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq,
                         int32_t dc) {
  const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dq));
  __m128i lo = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(c)), q);
  const __m128i hi = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(c + 8)), q);
  // The DC arrives already scaled and replaces lane 0, whatever c[0] held. The insert comes after
  // the multiplication so that dq is not applied to it, and it carries the rounding 32 along.
  lo = _mm_insert_epi16(lo, static_cast<int16_t>(dc + 32), 0);
  Idct4Core(lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8), dst, stride);
  _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_setzero_si128());
  _mm_store_si128(reinterpret_cast<__m128i*>(c + 8), _mm_setzero_si128());
}

// One-dimensional eight-point transform, in place, on eight independent lanes; d[k] is frequency k
// on entry and output position k on return. The even inputs form b0 to b6 and the odd ones b1 to
// b7, and the two halves meet at the end.
inline void Idct8Pass(__m128i* d) {
  const __m128i a0 = _mm_add_epi16(d[0], d[4]);
  const __m128i a4 = _mm_sub_epi16(d[0], d[4]);
  const __m128i a2 = _mm_sub_epi16(_mm_srai_epi16(d[2], 1), d[6]);
  const __m128i a6 = _mm_add_epi16(d[2], _mm_srai_epi16(d[6], 1));
  const __m128i b0 = _mm_add_epi16(a0, a6);
  const __m128i b2 = _mm_add_epi16(a4, a2);
  const __m128i b4 = _mm_sub_epi16(a4, a2);
  const __m128i b6 = _mm_sub_epi16(a0, a6);
  // A value plus its own half stands for a factor of 1.5, so the odd part needs only additions and
  // shifts.
  const __m128i a1 = _mm_sub_epi16(_mm_sub_epi16(_mm_sub_epi16(d[5], d[3]), d[7]), _mm_srai_epi16(d[7], 1));
  const __m128i a3 = _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(d[1], d[7]), d[3]), _mm_srai_epi16(d[3], 1));
  const __m128i a5 = _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(d[7], d[1]), d[5]), _mm_srai_epi16(d[5], 1));
  const __m128i a7 = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(d[3], d[5]), d[1]), _mm_srai_epi16(d[1], 1));
  const __m128i b1 = _mm_add_epi16(a1, _mm_srai_epi16(a7, 2));
  const __m128i b7 = _mm_sub_epi16(a7, _mm_srai_epi16(a1, 2));
  const __m128i b3 = _mm_add_epi16(a3, _mm_srai_epi16(a5, 2));
  const __m128i b5 = _mm_sub_epi16(_mm_srai_epi16(a3, 2), a5);
  // Outputs k and 7 - k share the same two terms, once added and once subtracted. With only d[0] =
  // 64 present the odd terms are zero and all eight outputs are 64.
  d[0] = _mm_add_epi16(b0, b7);
  d[1] = _mm_add_epi16(b2, b5);
  d[2] = _mm_add_epi16(b4, b3);
  d[3] = _mm_add_epi16(b6, b1);
  d[4] = _mm_sub_epi16(b6, b1);
  d[5] = _mm_sub_epi16(b4, b3);
  d[6] = _mm_sub_epi16(b2, b5);
  d[7] = _mm_sub_epi16(b0, b7);
}

// Interleaves 16-, 32- and then 64-bit units, after which lane j of r[i] is what lane i of r[j]
// was. Without it the second pass would run over the same direction again.
inline void Transpose8x8(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
  const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
  const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
  const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
  const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
  const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
  const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline void Idct8Finish(__m128i* d, uint8_t* dst, ptrdiff_t stride, int16_t* c) {
  // Must come before the first pass, while lane 0 of d[0] is still the DC; from there the 32
  // spreads to all 64 outputs.
  d[0] = _mm_add_epi16(d[0], _mm_cvtsi32_si128(32));
  Idct8Pass(d);
  Transpose8x8(d);
  Idct8Pass(d);
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; y += 2) {
    // Two rows are handled together because one pack yields 16 bytes, the low eight for row y and
    // the high eight for row y + 1.
    const __m128i p0 = _mm_unpacklo_epi8(Load64(dst + y * stride), zero);
    const __m128i p1 = _mm_unpacklo_epi8(Load64(dst + (y + 1) * stride), zero);
    const __m128i o = _mm_packus_epi16(_mm_add_epi16(p0, _mm_srai_epi16(d[y], 6)),
                                       _mm_add_epi16(p1, _mm_srai_epi16(d[y + 1], 6)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), o);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + 1) * stride), _mm_srli_si128(o, 8));
  }
  // Written out: as a loop the compiler makes a memset of it, which it
  // expands to rep stos (slow to start for 128 bytes).
  __m128i* z = reinterpret_cast<__m128i*>(c);
  _mm_store_si128(z, zero);
  _mm_store_si128(z + 1, zero);
  _mm_store_si128(z + 2, zero);
  _mm_store_si128(z + 3, zero);
  _mm_store_si128(z + 4, zero);
  _mm_store_si128(z + 5, zero);
  _mm_store_si128(z + 6, zero);
  _mm_store_si128(z + 7, zero);
}

void Idct8x8AddSse41(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
  __m128i d[8];
  for (int i = 0; i < 8; ++i) d[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(c + 8 * i));
  Idct8Finish(d, dst, stride, c);
}

void DqIdct8x8AddSse41(uint8_t* dst, ptrdiff_t stride, int16_t* c, const int16_t* dq) {
  __m128i d[8];
  const __m128i two = _mm_set1_epi32(2);
  for (int i = 0; i < 8; ++i) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(c + 8 * i));
    // dq holds 32 factors; horizontal frequencies 4 to 7 reuse the rows of 0 to 3.
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dq + 8 * (i & 3)));
    // The low and high product halves are interleaved into full 32-bit products, so nothing is
    // lost before the rounded division by 4. A coefficient of 3 with factor 18 gives (54 + 2) >> 2
    // = 14, and -3 gives -13. The pack back to 16 bits saturates.
    const __m128i lo = _mm_mullo_epi16(v, q), hi = _mm_mulhi_epi16(v, q);
    const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), two), 2);
    const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), two), 2);
    d[i] = _mm_packs_epi32(p0, p1);
  }
  Idct8Finish(d, dst, stride, c);
}

inline void AddDc(uint8_t* dst, ptrdiff_t stride, int32_t dc, int w) {
  // The same value the full transform would give each pixel of a block with only a DC. The cast
  // keeps the low 16 bits, the width the other kernels work in.
  const int v = (static_cast<int16_t>(dc) + 32) >> 6;
  // Pixels are unsigned bytes, so the signed offset is split into an amount to add and an amount
  // to subtract, at least one of them zero. For dc = -200 the offset is -3, and a pixel of 2
  // saturates to 0. Capping at 255 loses nothing, as that already drives any pixel to its limit.
  const __m128i pos = _mm_set1_epi8(static_cast<char>(v > 0 ? (v > 255 ? 255 : v) : 0));
  const __m128i neg = _mm_set1_epi8(static_cast<char>(v < 0 ? (v < -255 ? 255 : -v) : 0));
  for (int y = 0; y < w; ++y) {
    uint8_t* p = dst + y * stride;
    if (w == 4) {
      Store32(p, _mm_subs_epu8(_mm_adds_epu8(Load32(p), pos), neg));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_subs_epu8(_mm_adds_epu8(Load64(p), pos), neg));
    }
  }
}

void Dc4x4AddSse41(uint8_t* dst, ptrdiff_t stride, int32_t dc) { AddDc(dst, stride, dc, 4); }
void Dc8x8AddSse41(uint8_t* dst, ptrdiff_t stride, int32_t dc) { AddDc(dst, stride, dc, 8); }

}  // namespace

// Sets the seven entries named here and leaves the rest of the table alone. The dq entries expect
// unscaled coefficients plus a factor table, the others coefficients that are already scaled.
void H264D_QT_InstallSse41(H264D_QT_KERNELS* k) {
  k->idct4x4_add = Idct4x4AddSse41;
  k->idct8x8_add = Idct8x8AddSse41;
  k->dq_idct4x4_add = DqIdct4x4AddSse41;
  k->dq_idct8x8_add = DqIdct8x8AddSse41;
  k->dq_idct4x4_add_dc = DqIdct4x4AddDcSse41;
  k->dc4x4_add = Dc4x4AddSse41;
  k->dc8x8_add = Dc8x8AddSse41;
}
