// Deblocking: the edge filters of clauses 8.7.2.3 and 8.7.2.4 and the row
// pass over finished macroblock rows.
#include "deblock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core.h"

namespace {

// alpha' and beta' of Table 8-16 for indexA/indexB 16..51.
constexpr uint8_t kAlpha16[36] = {4,  4,  5,  6,  7,  8,  9,  10, 12,  13,  15,  17,
                                  20, 22, 25, 28, 32, 36, 40, 45, 50,  56,  63,  71,
                                  80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBeta16[36] = {2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  6,  6,
                                 7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12,
                                 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tC0 of Table 8-17 for indexA 17..51 and bS 1, 2, 3 (0 below 17).
constexpr uint8_t kTc0From17[35][3] = {
    {0, 0, 1},  {0, 0, 1},  {0, 0, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 1},  {1, 1, 1},
    {1, 1, 1},  {1, 1, 1},  {1, 1, 1},  {1, 1, 2},  {1, 1, 2},  {1, 1, 2},  {1, 1, 2},
    {1, 2, 3},  {1, 2, 3},  {2, 2, 3},  {2, 2, 4},  {2, 3, 4},  {2, 3, 4},  {3, 3, 5},
    {3, 4, 6},  {3, 4, 6},  {4, 5, 7},  {4, 5, 8},  {4, 6, 9},  {5, 7, 10}, {6, 8, 11},
    {6, 8, 13}, {7, 10, 14}, {8, 11, 16}, {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

// Table index range of alpha, beta and tC0; MakeTables relies on this clamp to stay inside the
// constant arrays.
constexpr int Clip51(int v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

constexpr H264D_LPF_TABLES MakeTables() {
  H264D_LPF_TABLES t{};
  for (int i = 0; i < 76; ++i) {
    // Entry i stands for index i - 12, clipped to 0..51: i = 5 gives 0, i = 40 gives 28, and i =
    // 70 gives 58, clipped to 51.
    const int idx = Clip51(i - 12);
    // Below index 16 both thresholds are 0, which makes FilterEdge leave the whole edge alone.
    t.alpha[i] = idx < 16 ? 0 : kAlpha16[idx - 16];
    t.beta[i] = idx < 16 ? 0 : kBeta16[idx - 16];
    // With -1 the chroma limit tc0 + 1 comes out as 0, so strength 0 allows no change.
    t.tc0[i][0] = -1;
    for (int b = 1; b < 4; ++b) t.tc0[i][b] = static_cast<int8_t>(idx < 17 ? 0 : kTc0From17[idx - 17][b - 1]);
  }
  return t;
}

}  // namespace

// The extern declaration in deblock.h gives this constant external linkage; without it a constexpr
// object would be local to this file.
constexpr H264D_LPF_TABLES kLpfTables = MakeTables();

namespace {

inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline int Clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// One body for the four plain kernels. pix is the first sample after the edge (q0); x steps across
// the edge and `along` moves to the next line. Strong luma filtering reads four samples on either
// side, so these must exist.
template <bool kVertical, bool kLuma>
void FilterEdge(const uint8_t* bs, ptrdiff_t stride, int32_t ia, int32_t ib, uint8_t* pix) {
  const int alpha = kLpfTables.alpha[ia], beta = kLpfTables.beta[ib];
  // A difference is at least 0, so with a zero threshold no line could pass the test below.
  if (alpha == 0 || beta == 0) return;
  const ptrdiff_t x = kVertical ? 1 : stride;  // across the edge
  const ptrdiff_t along = kVertical ? stride : 1;
  constexpr int kLines = kLuma ? 16 : 8;
  // The first strength speaks for the whole edge: the strength functions write 4 to all four
  // segments of an edge or to none.
  const bool strong = bs[0] >= 4;
  for (int i = 0; i < kLines; ++i, pix += along) {
    const int b = bs[kLuma ? i >> 2 : i >> 1];
    if (b == 0) continue;
    // The samples are copied before anything is written, so each formula below works on values
    // from before this edge was filtered.
    const int p0 = pix[-x], p1 = pix[-2 * x], q0 = pix[0], q1 = pix[x];
    // A large step is taken for picture content and kept. For ia = ib = 40 the limits are alpha 20
    // and beta 7.
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    if (!kLuma) {
      if (strong) {
        pix[-x] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
      } else {
        const int tc = kLpfTables.tc0[ia][b] + 1;
        // With p1 = p0 = 60, q0 = q1 = 68 and tc = 2, the term is (32 - 8 + 4) >> 3 = 3, clipped
        // to 2, giving 62 and 66.
        const int d = Clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
        pix[-x] = Clip255(p0 + d);
        pix[0] = Clip255(q0 - d);
      }
      continue;
    }
    const int p2 = pix[-3 * x], q2 = pix[2 * x];
    const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
    if (strong) {
      // The long smoothing needs a small step as well as a flat side: for alpha 20 the step must
      // be below 7. Otherwise one sample of that side changes.
      const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
      const int p3 = pix[-4 * x], q3 = pix[3 * x];
      if (ap && small) {
        pix[-x] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        pix[-2 * x] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        pix[-3 * x] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
      } else {
        pix[-x] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
      }
      if (aq && small) {
        pix[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        pix[x] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        pix[2 * x] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
      } else {
        pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
      }
      continue;
    }
    const int tc0 = kLpfTables.tc0[ia][b];
    // Each flat side widens the limit by one, so the edge samples can move even where tc0 is 0.
    const int tc = tc0 + ap + aq;
    const int d = Clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    pix[-x] = Clip255(p0 + d);
    pix[0] = Clip255(q0 - d);
    // The second sample is limited by tc0 alone and moves towards the average of p2 and the old
    // edge samples, so it stays in 0..255 without a clip.
    if (ap) pix[-2 * x] = static_cast<uint8_t>(p1 + Clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
    if (aq) pix[x] = static_cast<uint8_t>(q1 + Clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
  }
}

// Bit e for vertical edge e and 4 + e for horizontal edge e where any of
// the edge's four strengths is non-zero.
inline uint32_t EdgeMask(const uint8_t* bs) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i v = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bs)), zero);
  const __m128i h =
      _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bs + 16)), zero);
  // The packs shrink each four-strength compare to one byte, so movemask gives one bit per edge,
  // set where it is all zero; the inversion turns that into edges with work.
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(v, h), zero))) &
         0xFFu;
#else
  uint32_t mask = 0;
  for (int e = 0; e < 8; ++e) {
    uint32_t word;
    // Copied because the strengths need not be aligned for a word; byte order does not matter to a
    // test against zero.
    std::memcpy(&word, bs + 4 * e, 4);
    mask |= (word != 0 ? 1u : 0u) << e;
  }
  return mask;
#endif
}

}  // namespace

void H264D_LPF_InstallPlain(H264D_LPF_KERNELS* k) {
  k->filter_ver_luma = FilterEdge<true, true>;
  k->filter_hor_luma = FilterEdge<false, true>;
  k->filter_ver_chroma = FilterEdge<true, false>;
  k->filter_hor_chroma = FilterEdge<false, false>;
  k->bs_motion = H264D_LPF_BsMotionPlain;
}

void H264D_LPF_InitFunc(int32_t cpu_features, H264D_LPF_CTX* ctx) {
  // The plain kernels go in first, so every pointer is filled before the vector install replaces
  // what it has.
  H264D_LPF_InstallPlain(&ctx->k);
#if defined(QV_H264D_X86)
  if (cpu_features & kCpuSse41) H264D_LPF_InstallSse41(&ctx->k);
#else
  (void)cpu_features;
#endif
}

// Serves the sizing pass of H264D_LPF_GetMemSize and the placing pass alike; both must take the
// same blocks in the same order.
int32_t H264D_LPF_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                         H264D_LPF_CTX** handle) {
  if (width_mb < 4) return H264D_ERR_PARAM;
  auto* c = status->Take<H264D_LPF_CTX>(sizeof(H264D_LPF_CTX));
  auto* row = work->Take<H264D_LPF_MB>(sizeof(H264D_LPF_MB) * width_mb);
  // While sizing there is no memory behind the pointers, so it must return before the first write.
  if (!status->placing() || status->failed() || work->failed()) {
    return status->failed() || work->failed() ? H264D_ERR_MEM : H264D_OK;
  }
  new (c) H264D_LPF_CTX();
  c->row = row;
  c->width_mb = width_mb;
  // A zeroed entry has enabled = 0, which H264D_LPF_Process skips.
  std::memset(static_cast<void*>(row), 0, sizeof(H264D_LPF_MB) * width_mb);
  *handle = c;
  return H264D_OK;
}

int32_t H264D_LPF_GetMemSize(int32_t width_mb, uint64_t* status, uint64_t* work) {
  if (status == nullptr || work == nullptr) return H264D_ERR_NULL;
  MemCarver s, w;
  H264D_LPF_CTX* unused = nullptr;
  const int32_t r = H264D_LPF_Layout(&s, &w, width_mb, &unused);
  if (r != H264D_OK) return r;
  *status = s.used();
  *work = w.used();
  return H264D_OK;
}

void H264D_LPF_Process(H264D_LPF_CTX* ctx, const H264D_IMG_CTX* img, uint8_t* const planes[3],
                       const ptrdiff_t strides[2], int32_t row) {
  const int32_t w = ctx->width_mb;
  // The QP arrays hold two macroblock rows used in turn: row 5 lies at w and row 4, above it, at
  // 0. Rows must therefore be filtered before their QPs are overwritten.
  const int32_t cur = (row & 1) ? w : 0;
  const int32_t above = (row & 1) ? 0 : w;
  const ptrdiff_t ls = strides[0], cs = strides[1];
  const H264D_LPF_KERNELS& k = ctx->k;
  const uint8_t* qp_row = img->qp_row;
  const uint8_t* qcb_row = img->qpc_cb_row;
  const uint8_t* qcr_row = img->qpc_cr_row;
  // The picture's left column and top row have no outer edges.
  const uint32_t top_keep = row > 0 ? 0xFFu : 0xEFu;
  for (int32_t x = 0; x < w; ++x) {
    const H264D_LPF_MB& m = ctx->row[x];
    if (!m.enabled) continue;
    // Most macroblocks of a still or uniformly moving area have no edge to
    // filter: one test over all 32 strengths passes them by.
    const uint32_t edges = EdgeMask(m.bs) & top_keep & (x > 0 ? 0xFFu : 0xFEu);
    if (edges == 0) continue;
    const int oa = m.offset_a + 12, ob = m.offset_b + 12;
    const int qp = qp_row[cur + x];
    const int qcb = qcb_row[cur + x], qcr = qcr_row[cur + x];
    uint8_t* y = planes[0] + 16 * x;
    uint8_t* cb = planes[1] + 8 * x;
    uint8_t* cr = planes[2] + 8 * x;
    const uint8_t* bs = m.bs;
    if (edges & 1) {
      // An outer edge uses the rounded mean of both macroblocks: 30 and 27 give 29.
      const int q = (qp + qp_row[cur + x - 1] + 1) >> 1;
      k.filter_ver_luma(bs, ls, q + oa, q + ob, y);
    }
    // Clearing the lowest bit visits the edges from left to right. The order matters, as
    // neighbouring edges share samples, and the horizontal edges further down work on the result.
    for (uint32_t v = edges & 0xE; v != 0; v &= v - 1) {
      const int e = __builtin_ctz(v);
      k.filter_ver_luma(bs + 4 * e, ls, qp + oa, qp + ob, y + 4 * e);
    }
    if (edges & 16) {
      const int q = (qp + qp_row[above + x] + 1) >> 1;
      k.filter_hor_luma(bs + 16, ls, q + oa, q + ob, y);
    }
    for (uint32_t v = edges & 0xE0; v != 0; v &= v - 1) {
      const int e = __builtin_ctz(v) - 4;
      k.filter_hor_luma(bs + 16 + 4 * e, ls, qp + oa, qp + ob, y + 4 * e * ls);
    }
    if (edges & 1) {
      int q = (qcb + qcb_row[cur + x - 1] + 1) >> 1;
      k.filter_ver_chroma(bs, cs, q + oa, q + ob, cb);
      q = (qcr + qcr_row[cur + x - 1] + 1) >> 1;
      k.filter_ver_chroma(bs, cs, q + oa, q + ob, cr);
    }
    // Chroma has inner edges at sample 4 alone and takes the strengths of luma edge 2, hence bs +
    // 8 here and bs + 24 below.
    if (edges & 4) {
      k.filter_ver_chroma(bs + 8, cs, qcb + oa, qcb + ob, cb + 4);
      k.filter_ver_chroma(bs + 8, cs, qcr + oa, qcr + ob, cr + 4);
    }
    if (edges & 16) {
      int q = (qcb + qcb_row[above + x] + 1) >> 1;
      k.filter_hor_chroma(bs + 16, cs, q + oa, q + ob, cb);
      q = (qcr + qcr_row[above + x] + 1) >> 1;
      k.filter_hor_chroma(bs + 16, cs, q + oa, q + ob, cr);
    }
    if (edges & 64) {
      k.filter_hor_chroma(bs + 24, cs, qcb + oa, qcb + ob, cb + 4 * cs);
      k.filter_hor_chroma(bs + 24, cs, qcr + oa, qcr + ob, cr + 4 * cs);
    }
  }
  // Clears strengths and enable flags for the next row, so that row's strengths must not be
  // computed before this point.
  std::memset(static_cast<void*>(ctx->row), 0, sizeof(H264D_LPF_MB) * w);
}
