// SSE4.1 deblocking edge filters: the 16 (or 8) lines of an edge are lanes
// of one register set (vertical edges through a transpose); the decisions
// are byte compares, the arithmetic 16-bit, so results equal the plain
// filters'.
#include <smmintrin.h>

#include <cstring>

#include "deblock.h"

namespace {

inline __m128i Load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
inline void StoreU(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i Load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void Store32(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
// Lanes where a < t (t >= 1, unsigned bytes).
inline __m128i Below(__m128i a, __m128i t_minus_1) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(a, t_minus_1), _mm_setzero_si128());
}
inline __m128i Lo(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i Hi(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
inline __m128i Select(__m128i mask, __m128i a, __m128i b) { return _mm_blendv_epi8(b, a, mask); }

// The eight samples across the edge, p3 farthest before it.
struct Edge {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// Per-lane tc0 bytes (-1 off) from the four strengths of a luma edge, or
// of a chroma edge (lanes 0..7 used, two per strength).
inline __m128i Tc0Lanes(const uint8_t* bs, int32_t ia, bool luma) {
  int32_t row, strengths;
  std::memcpy(&row, kLpfTables.tc0[ia], 4);
  std::memcpy(&strengths, bs, 4);
  // bS 4 takes the strong filter, which needs no tc0: read entry 3 rather
  // than past the row.
  const __m128i b = _mm_min_epu8(_mm_cvtsi32_si128(strengths), _mm_set1_epi8(3));
  const __m128i spread = luma ? _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)
                              : _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3);
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(row), _mm_shuffle_epi8(b, spread));
}

// Normal filter (bS 1..3) of luma lines in place; tc0 < 0 marks lines off.
// False when no line passes the sample tests (nothing changed).
[[gnu::always_inline]] inline bool LumaNormal(Edge* e, int alpha, int beta, __m128i tc0) {
  const __m128i a1 = _mm_set1_epi8(static_cast<char>(alpha - 1));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(beta - 1));
  __m128i mask = _mm_and_si128(Below(AbsDiff(e->p0, e->q0), a1),
                               _mm_and_si128(Below(AbsDiff(e->p1, e->p0), b1), Below(AbsDiff(e->q1, e->q0), b1)));
  mask = _mm_andnot_si128(_mm_cmplt_epi8(tc0, _mm_setzero_si128()), mask);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i ap = _mm_and_si128(Below(AbsDiff(e->p2, e->p0), b1), mask);
  const __m128i aq = _mm_and_si128(Below(AbsDiff(e->q2, e->q0), b1), mask);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i tc = _mm_add_epi8(_mm_add_epi8(tc0, _mm_and_si128(ap, one)), _mm_and_si128(aq, one));
  const __m128i avg = _mm_avg_epu8(e->p0, e->q0);  // (p0 + q0 + 1) >> 1
  __m128i np0[2], nq0[2], np1[2], nq1[2];
  for (int h = 0; h < 2; ++h) {
    auto W = [h](__m128i v) { return h == 0 ? Lo(v) : Hi(v); };
    // tc and tc0 are small non-negative where used; widen as signed.
    const __m128i tch = h == 0 ? _mm_cvtepi8_epi16(tc) : _mm_cvtepi8_epi16(_mm_srli_si128(tc, 8));
    const __m128i tc0h = h == 0 ? _mm_cvtepi8_epi16(tc0) : _mm_cvtepi8_epi16(_mm_srli_si128(tc0, 8));
    const __m128i p0 = W(e->p0), q0 = W(e->q0), p1 = W(e->p1), q1 = W(e->q1);
    const __m128i p2 = W(e->p2), q2 = W(e->q2), av = W(avg);
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), tch)), tch);
    np0[h] = _mm_add_epi16(p0, d);
    nq0[h] = _mm_sub_epi16(q0, d);
    const __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0h);
    __m128i dp = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, av), _mm_slli_epi16(p1, 1)), 1);
    __m128i dq = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, av), _mm_slli_epi16(q1, 1)), 1);
    np1[h] = _mm_add_epi16(p1, _mm_min_epi16(_mm_max_epi16(dp, ntc0), tc0h));
    nq1[h] = _mm_add_epi16(q1, _mm_min_epi16(_mm_max_epi16(dq, ntc0), tc0h));
  }
  e->p0 = Select(mask, _mm_packus_epi16(np0[0], np0[1]), e->p0);
  e->q0 = Select(mask, _mm_packus_epi16(nq0[0], nq0[1]), e->q0);
  e->p1 = Select(ap, _mm_packus_epi16(np1[0], np1[1]), e->p1);
  e->q1 = Select(aq, _mm_packus_epi16(nq1[0], nq1[1]), e->q1);
  return true;
}

// Strong filter (bS 4) of luma lines in place; false when nothing changed.
[[gnu::always_inline]] inline bool LumaStrong(Edge* e, int alpha, int beta) {
  const __m128i a1 = _mm_set1_epi8(static_cast<char>(alpha - 1));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(beta - 1));
  const __m128i d00 = AbsDiff(e->p0, e->q0);
  const __m128i mask = _mm_and_si128(Below(d00, a1),
                                     _mm_and_si128(Below(AbsDiff(e->p1, e->p0), b1), Below(AbsDiff(e->q1, e->q0), b1)));
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i small = Below(d00, _mm_set1_epi8(static_cast<char>((alpha >> 2) + 1)));
  const __m128i sp = _mm_and_si128(_mm_and_si128(Below(AbsDiff(e->p2, e->p0), b1), small), mask);
  const __m128i sq = _mm_and_si128(_mm_and_si128(Below(AbsDiff(e->q2, e->q0), b1), small), mask);
  __m128i r[10][2];
  for (int h = 0; h < 2; ++h) {
    auto W = [h](__m128i v) { return h == 0 ? Lo(v) : Hi(v); };
    const __m128i p3 = W(e->p3), p2 = W(e->p2), p1 = W(e->p1), p0 = W(e->p0);
    const __m128i q0 = W(e->q0), q1 = W(e->q1), q2 = W(e->q2), q3 = W(e->q3);
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i s = _mm_add_epi16(_mm_add_epi16(p1, p0), q0);  // p1 + p0 + q0
    const __m128i t = _mm_add_epi16(_mm_add_epi16(q1, q0), p0);  // q1 + q0 + p0
    // p0' = (p2 + 2 p1 + 2 p0 + 2 q0 + q1 + 4) >> 3
    r[0][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p2, _mm_slli_epi16(s, 1)), _mm_add_epi16(q1, four)), 3);
    r[1][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p2, s), two), 2);
    // p2' = (2 p3 + 3 p2 + p1 + p0 + q0 + 4) >> 3
    r[2][h] = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p3, p2), 1), p2), _mm_add_epi16(s, four)), 3);
    r[3][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
    r[4][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(q2, _mm_slli_epi16(t, 1)), _mm_add_epi16(p1, four)), 3);
    r[5][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(q2, t), two), 2);
    r[6][h] = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q3, q2), 1), q2), _mm_add_epi16(t, four)), 3);
    r[7][h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  }
  auto Pack = [&r](int i) { return _mm_packus_epi16(r[i][0], r[i][1]); };
  const __m128i weak_p = _mm_andnot_si128(sp, mask), weak_q = _mm_andnot_si128(sq, mask);
  e->p0 = Select(sp, Pack(0), Select(weak_p, Pack(3), e->p0));
  e->p1 = Select(sp, Pack(1), e->p1);
  e->p2 = Select(sp, Pack(2), e->p2);
  e->q0 = Select(sq, Pack(4), Select(weak_q, Pack(7), e->q0));
  e->q1 = Select(sq, Pack(5), e->q1);
  e->q2 = Select(sq, Pack(6), e->q2);
  return true;
}

// Chroma (lanes 0..7): only p0 and q0 change; false when neither does.
[[gnu::always_inline]] inline bool Chroma(Edge* e, int alpha, int beta, bool strong, __m128i tc0) {
  const __m128i a1 = _mm_set1_epi8(static_cast<char>(alpha - 1));
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(beta - 1));
  __m128i mask = _mm_and_si128(Below(AbsDiff(e->p0, e->q0), a1),
                               _mm_and_si128(Below(AbsDiff(e->p1, e->p0), b1), Below(AbsDiff(e->q1, e->q0), b1)));
  if (!strong) mask = _mm_andnot_si128(_mm_cmplt_epi8(tc0, _mm_setzero_si128()), mask);
  if ((_mm_movemask_epi8(mask) & 0xFF) == 0) return false;
  const __m128i p1 = Lo(e->p1), p0 = Lo(e->p0), q0 = Lo(e->q0), q1 = Lo(e->q1);
  const __m128i two = _mm_set1_epi16(2);
  __m128i np0, nq0;
  if (strong) {
    np0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
    nq0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  } else {
    const __m128i tc = _mm_add_epi16(_mm_cvtepi8_epi16(tc0), _mm_set1_epi16(1));
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), tc)), tc);
    np0 = _mm_add_epi16(p0, d);
    nq0 = _mm_sub_epi16(q0, d);
  }
  e->p0 = Select(mask, _mm_packus_epi16(np0, np0), e->p0);
  e->q0 = Select(mask, _mm_packus_epi16(nq0, nq0), e->q0);
  return true;
}

// 16 rows of 8 bytes (from p - 4) into 8 columns of 16 lanes, and back.
void Transpose16x8(const uint8_t* p, ptrdiff_t stride, __m128i c[8]) {
  __m128i t[8];
  for (int i = 0; i < 8; ++i) {
    t[i] = _mm_unpacklo_epi8(Load64(p + (2 * i) * stride), Load64(p + (2 * i + 1) * stride));
  }
  __m128i u[8];
  for (int i = 0; i < 4; ++i) {
    u[2 * i] = _mm_unpacklo_epi16(t[2 * i], t[2 * i + 1]);
    u[2 * i + 1] = _mm_unpackhi_epi16(t[2 * i], t[2 * i + 1]);
  }
  __m128i v[8];
  for (int i = 0; i < 2; ++i) {
    v[4 * i + 0] = _mm_unpacklo_epi32(u[4 * i], u[4 * i + 2]);
    v[4 * i + 1] = _mm_unpackhi_epi32(u[4 * i], u[4 * i + 2]);
    v[4 * i + 2] = _mm_unpacklo_epi32(u[4 * i + 1], u[4 * i + 3]);
    v[4 * i + 3] = _mm_unpackhi_epi32(u[4 * i + 1], u[4 * i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    c[2 * i] = _mm_unpacklo_epi64(v[i], v[4 + i]);
    c[2 * i + 1] = _mm_unpackhi_epi64(v[i], v[4 + i]);
  }
}

void Untranspose8x16(const __m128i c[8], uint8_t* p, ptrdiff_t stride) {
  __m128i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm_unpacklo_epi8(c[2 * i], c[2 * i + 1]);      // rows 0..7
    t[2 * i + 1] = _mm_unpackhi_epi8(c[2 * i], c[2 * i + 1]);  // rows 8..15
  }
  for (int half = 0; half < 2; ++half) {
    const __m128i a = _mm_unpacklo_epi16(t[half], t[2 + half]);
    const __m128i b = _mm_unpackhi_epi16(t[half], t[2 + half]);
    const __m128i c2 = _mm_unpacklo_epi16(t[4 + half], t[6 + half]);
    const __m128i d = _mm_unpackhi_epi16(t[4 + half], t[6 + half]);
    const __m128i r01 = _mm_unpacklo_epi32(a, c2), r23 = _mm_unpackhi_epi32(a, c2);
    const __m128i r45 = _mm_unpacklo_epi32(b, d), r67 = _mm_unpackhi_epi32(b, d);
    uint8_t* base = p + 8 * half * stride;
    Store64(base, r01);
    Store64(base + stride, _mm_srli_si128(r01, 8));
    Store64(base + 2 * stride, r23);
    Store64(base + 3 * stride, _mm_srli_si128(r23, 8));
    Store64(base + 4 * stride, r45);
    Store64(base + 5 * stride, _mm_srli_si128(r45, 8));
    Store64(base + 6 * stride, r67);
    Store64(base + 7 * stride, _mm_srli_si128(r67, 8));
  }
}

// Columns p1 p0 q0 q1 of 16 lines back to the rows, four bytes each from
// `p` (the p1 sample of the first line).
void Untranspose4x16(const Edge& e, uint8_t* p, ptrdiff_t stride) {
  const __m128i a_lo = _mm_unpacklo_epi8(e.p1, e.p0), a_hi = _mm_unpackhi_epi8(e.p1, e.p0);
  const __m128i b_lo = _mm_unpacklo_epi8(e.q0, e.q1), b_hi = _mm_unpackhi_epi8(e.q0, e.q1);
  const __m128i rows[4] = {_mm_unpacklo_epi16(a_lo, b_lo), _mm_unpackhi_epi16(a_lo, b_lo),
                           _mm_unpacklo_epi16(a_hi, b_hi), _mm_unpackhi_epi16(a_hi, b_hi)};
  for (int i = 0; i < 4; ++i) {
    uint8_t* r = p + 4 * i * stride;
    Store32(r, rows[i]);
    const int32_t w1 = _mm_extract_epi32(rows[i], 1), w2 = _mm_extract_epi32(rows[i], 2),
                  w3 = _mm_extract_epi32(rows[i], 3);
    std::memcpy(r + stride, &w1, 4);
    std::memcpy(r + 2 * stride, &w2, 4);
    std::memcpy(r + 3 * stride, &w3, 4);
  }
}

void FilterVerLuma(const uint8_t* bs, ptrdiff_t stride, int32_t ia, int32_t ib, uint8_t* q0) {
  const int alpha = kLpfTables.alpha[ia], beta = kLpfTables.beta[ib];
  if (alpha == 0 || beta == 0) return;
  __m128i c[8];
  Transpose16x8(q0 - 4, stride, c);
  Edge e{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
  // Only the columns the filter changed go back: none when no line passed
  // the sample tests, p1..q1 after the normal filter.
  if (bs[0] >= 4) {
    if (!LumaStrong(&e, alpha, beta)) return;
    const __m128i out[8] = {e.p3, e.p2, e.p1, e.p0, e.q0, e.q1, e.q2, e.q3};
    Untranspose8x16(out, q0 - 4, stride);
  } else {
    if (LumaNormal(&e, alpha, beta, Tc0Lanes(bs, ia, true))) Untranspose4x16(e, q0 - 2, stride);
  }
}

void FilterHorLuma(const uint8_t* bs, ptrdiff_t stride, int32_t ia, int32_t ib, uint8_t* q0) {
  const int alpha = kLpfTables.alpha[ia], beta = kLpfTables.beta[ib];
  if (alpha == 0 || beta == 0) return;
  Edge e{LoadU(q0 - 4 * stride), LoadU(q0 - 3 * stride), LoadU(q0 - 2 * stride), LoadU(q0 - stride),
         LoadU(q0), LoadU(q0 + stride), LoadU(q0 + 2 * stride), LoadU(q0 + 3 * stride)};
  if (bs[0] >= 4) {
    if (!LumaStrong(&e, alpha, beta)) return;
    StoreU(q0 - 3 * stride, e.p2);
    StoreU(q0 + 2 * stride, e.q2);
  } else if (!LumaNormal(&e, alpha, beta, Tc0Lanes(bs, ia, true))) {
    return;
  }
  StoreU(q0 - 2 * stride, e.p1);
  StoreU(q0 - stride, e.p0);
  StoreU(q0, e.q0);
  StoreU(q0 + stride, e.q1);
}

void FilterVerChroma(const uint8_t* bs, ptrdiff_t stride, int32_t ia, int32_t ib, uint8_t* q0) {
  const int alpha = kLpfTables.alpha[ia], beta = kLpfTables.beta[ib];
  if (alpha == 0 || beta == 0) return;
  // Eight rows of p1 p0 q0 q1 into four columns of eight lanes.
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = Load32(q0 - 2 + i * stride);
  const __m128i a = _mm_unpacklo_epi8(r[0], r[1]), b = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i c = _mm_unpacklo_epi8(r[4], r[5]), d = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i ab = _mm_unpacklo_epi16(a, b), cd = _mm_unpacklo_epi16(c, d);
  const __m128i lo = _mm_unpacklo_epi32(ab, cd), hi = _mm_unpackhi_epi32(ab, cd);
  // Only p1..q1 take part; the outer rows stay zero registers.
  const __m128i z = _mm_setzero_si128();
  Edge e{z, z, lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8), z, z};
  if (!Chroma(&e, alpha, beta, bs[0] >= 4, Tc0Lanes(bs, ia, false))) return;
  // Back: the (p0, q0) pair of each row.
  alignas(16) uint8_t pairs[16];
  StoreU(pairs, _mm_unpacklo_epi8(e.p0, e.q0));
  for (int i = 0; i < 8; ++i) std::memcpy(q0 - 1 + i * stride, pairs + 2 * i, 2);
}

void FilterHorChroma(const uint8_t* bs, ptrdiff_t stride, int32_t ia, int32_t ib, uint8_t* q0) {
  const int alpha = kLpfTables.alpha[ia], beta = kLpfTables.beta[ib];
  if (alpha == 0 || beta == 0) return;
  const __m128i z = _mm_setzero_si128();
  Edge e{z, z, Load64(q0 - 2 * stride), Load64(q0 - stride), Load64(q0), Load64(q0 + stride), z, z};
  if (!Chroma(&e, alpha, beta, bs[0] >= 4, Tc0Lanes(bs, ia, false))) return;
  Store64(q0 - stride, e.p0);
  Store64(q0, e.q0);
}

// Strength motion tests, four segments a register: the motion of four
// blocks of the caches (a row, or a column of the 8-wide layout).
struct Motion4 {
  __m128i id0[2], id1[2];  // reference identities, two a register
  __m128i mv0, mv1;
};

template <int kLists>
inline Motion4 MotionRow(const H264D_MB_CTX* mb, int pos) {
  Motion4 m;
  m.id0[0] = LoadU(mb->refpic_cache[0] + pos);
  m.id0[1] = LoadU(mb->refpic_cache[0] + pos + 2);
  m.mv0 = LoadU(mb->mv_cache[0] + pos);
  if constexpr (kLists == 2) {
    m.id1[0] = LoadU(mb->refpic_cache[1] + pos);
    m.id1[1] = LoadU(mb->refpic_cache[1] + pos + 2);
    m.mv1 = LoadU(mb->mv_cache[1] + pos);
  }
  return m;
}

template <int kLists>
inline Motion4 MotionColumn(const H264D_MB_CTX* mb, int pos) {
  Motion4 m;
  for (int l = 0; l < kLists; ++l) {
    const uint64_t* id = mb->refpic_cache[l] + pos;
    const int32_t* mv = mb->mv_cache[l] + pos;
    __m128i* ids = l == 0 ? m.id0 : m.id1;
    ids[0] = _mm_set_epi64x(static_cast<int64_t>(id[8]), static_cast<int64_t>(id[0]));
    ids[1] = _mm_set_epi64x(static_cast<int64_t>(id[24]), static_cast<int64_t>(id[16]));
    (l == 0 ? m.mv0 : m.mv1) = _mm_setr_epi32(mv[0], mv[8], mv[16], mv[24]);
  }
  return m;
}

// 32-bit lanes where both identities are equal.
inline __m128i SameIds(const __m128i a[2], const __m128i b[2]) {
  return _mm_packs_epi32(_mm_cmpeq_epi64(a[0], b[0]), _mm_cmpeq_epi64(a[1], b[1]));
}

// 32-bit lanes where the vectors are less than a sample apart: |dx| < 4 and
// |dy| <= limit_y (thr: 3 in the low, limit_y in the high halves). The
// saturated difference keeps every distance of 32768 or more at or above
// 32767 (its absolute value read unsigned).
inline __m128i NearMvs(__m128i a, __m128i b, __m128i thr) {
  const __m128i d = _mm_abs_epi16(_mm_subs_epi16(a, b));
  return _mm_cmpeq_epi32(_mm_subs_epu16(d, thr), _mm_setzero_si128());
}

// Lanes where p's and q's motion counts as the same: one list, the same
// picture with near vectors; two lists, the same pictures in the same
// lists with near vectors per list, or crossed with near vectors crossed
// (both pairings tried when a block uses one picture twice).
template <int kLists>
inline __m128i SameMotion(const Motion4& p, const Motion4& q, __m128i thr) {
  if constexpr (kLists == 1) {
    return _mm_and_si128(SameIds(p.id0, q.id0), NearMvs(p.mv0, q.mv0, thr));
  } else {
    const __m128i straight =
        _mm_and_si128(_mm_and_si128(SameIds(p.id0, q.id0), SameIds(p.id1, q.id1)),
                      _mm_and_si128(NearMvs(p.mv0, q.mv0, thr), NearMvs(p.mv1, q.mv1, thr)));
    const __m128i crossed =
        _mm_and_si128(_mm_and_si128(SameIds(p.id0, q.id1), SameIds(p.id1, q.id0)),
                      _mm_and_si128(NearMvs(p.mv0, q.mv1, thr), NearMvs(p.mv1, q.mv0, thr)));
    return _mm_or_si128(straight, crossed);
  }
}

// Four 32-bit lane masks to 16 bytes, a's lanes first.
inline __m128i PackMasks(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

template <int kLists>
void BsMotion(const H264D_MB_CTX* mb, int32_t limit_y, uint32_t edges, uint8_t* bs) {
  const __m128i thr = _mm_set1_epi32((limit_y << 16) | 3);
  const __m128i all = _mm_set1_epi32(-1);
  // Vertical edges: with inner ones, row k of the caches against the row
  // one block left gives segment k of every edge (bytes 4 k + e, then
  // transposed); the left edge alone compares two columns.
  __m128i vert = all;
  if (edges & 0xE) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      const int q = kCache0 + 8 * k;
      r[k] = SameMotion<kLists>(MotionRow<kLists>(mb, q - 1), MotionRow<kLists>(mb, q), thr);
    }
    vert = _mm_shuffle_epi8(PackMasks(r[0], r[1], r[2], r[3]),
                            _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  } else if (edges & 1) {
    const __m128i c = SameMotion<kLists>(MotionColumn<kLists>(mb, kCache0 - 1),
                                         MotionColumn<kLists>(mb, kCache0), thr);
    vert = PackMasks(c, all, all, all);
  }
  // Horizontal edge e: row e against the row above.
  __m128i h[4];
  for (int e = 0; e < 4; ++e) {
    const int q = kCache0 + 8 * e;
    h[e] = (edges & (16u << e))
               ? SameMotion<kLists>(MotionRow<kLists>(mb, q - 8), MotionRow<kLists>(mb, q), thr)
               : all;
  }
  const __m128i hor = PackMasks(h[0], h[1], h[2], h[3]);
  // Edge bits to byte masks: byte 4 e + k takes bit e (vertical), 4 + e
  // (horizontal).
  const __m128i bits = _mm_set1_epi8(static_cast<char>(edges));
  const __m128i vbit = _mm_setr_epi8(1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8);
  const __m128i hbit = _mm_slli_epi16(vbit, 4);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i von = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bits, vbit), vbit), one);
  const __m128i hon = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bits, hbit), hbit), one);
  StoreU(bs, _mm_andnot_si128(vert, von));
  StoreU(bs + 16, _mm_andnot_si128(hor, hon));
}

void BsMotionSse41(const H264D_MB_CTX* mb, int32_t lists, int32_t limit_y, uint32_t edges,
                   uint8_t* bs) {
  if (lists == 1) {
    BsMotion<1>(mb, limit_y, edges, bs);
  } else {
    BsMotion<2>(mb, limit_y, edges, bs);
  }
}

}  // namespace

void H264D_LPF_InstallSse41(H264D_LPF_KERNELS* k) {
  k->bs_motion = BsMotionSse41;
  k->filter_ver_luma = FilterVerLuma;
  k->filter_hor_luma = FilterHorLuma;
  k->filter_ver_chroma = FilterVerChroma;
  k->filter_hor_chroma = FilterHorChroma;
}
