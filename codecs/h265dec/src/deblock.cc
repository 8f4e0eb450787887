// Deblocking: boundary strengths per CTU on the 8x8 grid, the luma and
// chroma edge filters, and the schedule that runs deblocking and SAO a CTU
// behind reconstruction.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernels.h"
#include "loop_filter.h"

namespace {

// Below index 16 the entries are 0, and a beta of 0 makes LumaEdge return at its activity test, so
// low-QP edges stay as decoded.
constexpr uint8_t kBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                               0,  0,  0,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               16, 17, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38,
                               40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};
// Two entries longer than kBeta because strength 2 adds 2 to the index, which can take QP 51 to
// 53. The first nonzero entry is at 18, so without an offset strength 2 starts filtering at an
// average QP of 16 and strength 1 at 18.
constexpr uint8_t kTc[54] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,
                             1, 1, 1, 1, 1, 1, 1, 1, 1, 2,  2,  2,  2,  3,  3,  3,  3,  4,
                             4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// QpC of qPi for 4:2:0.
int ChromaQp(int qpi) {
  // Covers qpi 30 to 43 and joins the two formulas around it: 29 gives 29, 30 gives 29, 43 gives
  // 37 and 44 gives 38.
  static constexpr uint8_t kMid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
  if (qpi < 30) return qpi;
  if (qpi > 43) return qpi - 6;
  return kMid[qpi - 30];
}

// pix is q0 of the first line; xs steps across the edge, ys along it.
inline void LumaEdge(uint8_t* pix, ptrdiff_t xs, ptrdiff_t ys, int beta, int tc, int no_p,
                     int no_q) {
  // P(l, i) and Q(l, i) count samples away from the edge, with i = 0 next to it. Going through xs
  // lets the same code serve both edge directions.
  auto P = [&](const uint8_t* l, int i) { return static_cast<int>(l[-(i + 1) * xs]); };
  auto Q = [&](const uint8_t* l, int i) { return static_cast<int>(l[i * xs]); };
  const uint8_t* l0 = pix;
  const uint8_t* l3 = pix + 3 * ys;
  const int dp0 = std::abs(P(l0, 2) - 2 * P(l0, 1) + P(l0, 0));
  const int dp3 = std::abs(P(l3, 2) - 2 * P(l3, 1) + P(l3, 0));
  const int dq0 = std::abs(Q(l0, 2) - 2 * Q(l0, 1) + Q(l0, 0));
  const int dq3 = std::abs(Q(l3, 2) - 2 * Q(l3, 1) + Q(l3, 0));
  const int d0 = dp0 + dq0, d3 = dp3 + dq3;
  // Strong activity beside the edge means real texture, so the segment is left alone.
  if (d0 + d3 >= beta) return;
  // The strong filter needs a smooth, flat neighbourhood and a small step. At QP 37 and strength
  // 2, beta is 36 and tc is 5, so 2 * dpq must be below 9, the flatness sum below 4 and the step
  // below 13. Both sampled lines have to pass.
  auto strong_line = [&](const uint8_t* l, int dpq) {
    return 2 * dpq < (beta >> 2) &&
           std::abs(P(l, 3) - P(l, 0)) + std::abs(Q(l, 0) - Q(l, 3)) < (beta >> 3) &&
           std::abs(P(l, 0) - Q(l, 0)) < ((5 * tc + 1) >> 1);
  };
  const bool strong = strong_line(l0, d0) && strong_line(l3, d3);
  // Limit for also changing p1 or q1 in the normal filter, tested per side. Beta 36 gives (36 +
  // 18) >> 3 = 6.
  const int side = (beta + (beta >> 1)) >> 3;
  const bool dep = dp0 + dp3 < side, deq = dq0 + dq3 < side;
  const int tc2 = 2 * tc, tch = tc >> 1;
  for (int k = 0; k < 4; ++k) {
    uint8_t* l = pix + k * ys;
    // The samples are read before the writes below, so the formulas use unfiltered values and the
    // order of the stores does not matter.
    const int p0 = P(l, 0), p1 = P(l, 1), p2 = P(l, 2), p3 = P(l, 3);
    const int q0 = Q(l, 0), q1 = Q(l, 1), q2 = Q(l, 2), q3 = Q(l, 3);
    // Changes three samples per side, within 2 * tc of their old value. With tc 5, a flat 100
    // against a flat 110 becomes 100 101 103 104 | 106 108 109 110. No Clip8 is needed: the
    // average and the old sample both lie in 0..255, and the clamped result lies between them.
    if (strong) {
      if (!no_p) {
        l[-1 * xs] = static_cast<uint8_t>(
            std::clamp((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3, p0 - tc2, p0 + tc2));
        l[-2 * xs] =
            static_cast<uint8_t>(std::clamp((p2 + p1 + p0 + q0 + 2) >> 2, p1 - tc2, p1 + tc2));
        l[-3 * xs] = static_cast<uint8_t>(
            std::clamp((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, p2 - tc2, p2 + tc2));
      }
      if (!no_q) {
        l[0] = static_cast<uint8_t>(
            std::clamp((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3, q0 - tc2, q0 + tc2));
        l[xs] = static_cast<uint8_t>(std::clamp((p0 + q0 + q1 + q2 + 2) >> 2, q1 - tc2, q1 + tc2));
        l[2 * xs] = static_cast<uint8_t>(
            std::clamp((p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3, q2 - tc2, q2 + tc2));
      }
      continue;
    }
    // Normal filter. With tc 5 and beta 36, a flat 100 against a flat 120 fails the step test of
    // 13 and comes here: delta is (180 - 60 + 8) >> 4 = 8, clamped to 5, so p0 becomes 105 and q0
    // 115. The p1 and q1 corrections clamp to 2, giving 102 and 118.
    int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
    // Tested before the clamp, line by line: a step this large is taken as picture content, and
    // that one line is skipped while the others may still be filtered.
    if (std::abs(delta) >= tc * 10) continue;
    delta = std::clamp(delta, -tc, tc);
    if (!no_p) {
      l[-xs] = Clip8(p0 + delta);
      if (dep) {
        const int dp = std::clamp((((p2 + p0 + 1) >> 1) - p1 + delta) >> 1, -tch, tch);
        l[-2 * xs] = Clip8(p1 + dp);
      }
    }
    if (!no_q) {
      l[0] = Clip8(q0 - delta);
      if (deq) {
        const int dq = std::clamp((((q2 + q0 + 1) >> 1) - q1 - delta) >> 1, -tch, tch);
        l[xs] = Clip8(q1 + dq);
      }
    }
  }
}

// Four chroma lines span eight luma lines in 4:2:0. Only p0 and q0 change, and there is no
// activity test, so the caller has to select the edges, which it does by strength 2.
inline void ChromaEdge(uint8_t* pix, ptrdiff_t xs, ptrdiff_t ys, int tc, int no_p, int no_q) {
  for (int k = 0; k < 4; ++k) {
    uint8_t* l = pix + k * ys;
    const int p1 = l[-2 * xs], p0 = l[-xs], q0 = l[0], q1 = l[xs];
    const int delta = std::clamp((4 * (q0 - p0) + p1 - q1 + 4) >> 3, -tc, tc);
    if (!no_p) l[-xs] = Clip8(p0 + delta);
    if (!no_q) l[0] = Clip8(q0 - delta);
  }
}

void LumaVC(uint8_t* pix, ptrdiff_t stride, int beta, int tc, int no_p, int no_q) {
  LumaEdge(pix, 1, stride, beta, tc, no_p, no_q);
}
void LumaHC(uint8_t* pix, ptrdiff_t stride, int beta, int tc, int no_p, int no_q) {
  LumaEdge(pix, stride, 1, beta, tc, no_p, no_q);
}
void ChromaVC(uint8_t* pix, ptrdiff_t stride, int tc, int no_p, int no_q) {
  ChromaEdge(pix, 1, stride, tc, no_p, no_q);
}
void ChromaHC(uint8_t* pix, ptrdiff_t stride, int tc, int no_p, int no_q) {
  ChromaEdge(pix, stride, 1, tc, no_p, no_q);
}

// Vectors are in quarter luma samples, so a difference of 4 in either component is one full
// sample.
inline bool MvFar(const int16_t* a, const int16_t* b) {
  return std::abs(a[0] - b[0]) >= 4 || std::abs(a[1] - b[1]) >= 4;
}

// Boundary strength 1 or 0 of two inter blocks from their motion; the
// references are compared as pictures, whichever list names them.
int MotionBs(const H265D_MVF& p, const H265D_MVF& q) {
  // Blocks predicted from a different number of references get strength 1 without looking at their
  // vectors.
  const int np = __builtin_popcount(p.pred), nq = __builtin_popcount(q.pred);
  if (np != nq) return 1;
  if (np == 1) {
    // With one reference per block, each block may use a different list, so the list is picked
    // separately for p and q.
    const int lp = p.pred & 1 ? 0 : 1, lq = q.pred & 1 ? 0 : 1;
    if (p.ref_id[lp] != q.ref_id[lq]) return 1;
    return MvFar(p.mv[lp], q.mv[lq]);
  }
  const int p0 = p.ref_id[0], p1 = p.ref_id[1], q0 = q.ref_id[0], q1 = q.ref_id[1];
  if (!((p0 == q0 && p1 == q1) || (p0 == q1 && p1 == q0))) return 1;
  // Two different references allow a single pairing of the vectors, straight or crossed, depending
  // on which list of q holds p's first reference.
  if (p0 != p1) {
    if (p0 == q0) return MvFar(p.mv[0], q.mv[0]) || MvFar(p.mv[1], q.mv[1]);
    return MvFar(p.mv[0], q.mv[1]) || MvFar(p.mv[1], q.mv[0]);
  }
  // All four references are the same picture, so either pairing is valid and the edge counts only
  // when both fail. Vectors (0,0),(8,0) against (8,0),(0,0) differ when paired straight but match
  // when crossed, which gives 0.
  return (MvFar(p.mv[0], q.mv[0]) || MvFar(p.mv[1], q.mv[1])) &&
         (MvFar(p.mv[0], q.mv[1]) || MvFar(p.mv[1], q.mv[0]));
}

}  // namespace

void H265D_SAO_InitKernels(H265D_LF_KERNELS* k);

void H265D_LPF_InitFunc(int32_t cpu, H265D_LF_KERNELS* k) {
  // Index 0 filters vertical edges and index 1 horizontal ones, matching the dir argument in
  // H265D_DBK_ProcessEdges. The AVX2 setup runs last so that the entries it sets are kept.
  k->luma[0] = LumaVC;
  k->luma[1] = LumaHC;
  k->chroma[0] = ChromaVC;
  k->chroma[1] = ChromaHC;
  H265D_SAO_InitKernels(k);
#if defined(QV_H265D_X86)
  if (cpu & kCpuAvx2) H265D_LPF_InitAvx2(k);
#else
  (void)cpu;
#endif
}

// Fills cbf4, bs_v and bs_h for one CTU. It reads motion, intra and cbf4 entries one sample left
// of and above the CTU, so those neighbours must have been through their own parse and this
// function first, unless their edge is switched off.
void H265D_DBK_CalcBs(H265D_CTU_CTX* c) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  H265D_IMG* img = c->img;
  const int log2 = sps->log2_ctb, n4 = 1 << (log2 - 2);
  const int pw = sps->pic_width, ph = sps->pic_height;
  const int w4 = img->w4, w8 = img->w8;
  // Size of the part inside the picture, in 4x4 units. With 64x64 CTBs and a height of 1080, the
  // CTU at y 1024 has (1080 - 1024) >> 2 = 14 rows.
  const int cols = std::min(n4, (pw - c->x_ctb) >> 2), rows = std::min(n4, (ph - c->y_ctb) >> 2);
  const int bx4 = c->x_ctb >> 2, by4 = c->y_ctb >> 2;
  // Edge kinds per 4x4 unit of the CTU: 2 a transform edge, 1 a prediction
  // edge only.
  uint8_t ev[16][16] = {}, eh[16][16] = {};
  // Only the left and top sides of a unit are marked; its right and bottom sides are the left and
  // top of the units that follow. This loop must finish before the strengths are computed, since
  // they read cbf4 on both sides of an edge.
  for (int i = 0; i < c->tu_count; ++i) {
    const H265D_TU_INFO& t = c->tu[i];
    const int n = std::max(1, 1 << (t.log2 - 2));
    const uint8_t cbf = (t.flags & kTuCbfLuma) && !(t.flags & kTuNoPred) ? 1 : 0;
    for (int r = 0; r < n && t.y4 + r < rows; ++r) {
      std::memset(img->cbf4 + (by4 + t.y4 + r) * w4 + bx4 + t.x4, cbf, std::min(n, cols - t.x4));
      ev[t.y4 + r][t.x4] = 2;
    }
    for (int k = 0; k < n && t.x4 + k < cols; ++k) eh[t.y4][t.x4 + k] = 2;
  }
  for (int i = 0; i < c->pu_count; ++i) {
    const H265D_PU_INFO& p = c->pu[i];
    // OR keeps a transform mark already there: 2 becomes 3, which still passes the kind & 2 test
    // in strength.
    for (int r = 0; r < p.h4; ++r) ev[p.y4 + r][p.x4] |= 1;
    for (int k = 0; k < p.w4; ++k) eh[p.y4][p.x4 + k] |= 1;
  }
  const bool off = img->ctb[c->ctb_addr_rs].deblock_disabled;
  const bool across_slices = c->sh->slice_loop_filter_across_slices_enabled_flag;
  const bool across_tiles = pps->loop_filter_across_tiles_enabled_flag;
  // A tile worker leaves the edges to other tiles to H265D_DBK_CalcTileEdgeBs.
  const bool tile_off = !across_tiles || c->tile_parallel;
  // Bit 1 of the boundary masks marks a slice border and bit 2 a tile border. A border of both
  // kinds is dropped if either rule forbids it.
  const bool left_off = c->x_ctb == 0 || ((c->left_boundary & 1) && !across_slices) ||
                        ((c->left_boundary & 2) && tile_off);
  const bool top_off = c->y_ctb == 0 || ((c->above_boundary & 1) && !across_slices) ||
                       ((c->above_boundary & 2) && tile_off);
  const uint8_t* intra = img->intra_map;
  const H265D_MVF* mvf = img->mvf;
  auto strength = [&](int xp, int yp, int xq, int yq, int kind) -> uint8_t {
    if (intra[(yp >> 3) * w8 + (xp >> 3)] || intra[(yq >> 3) * w8 + (xq >> 3)]) return 2;
    const int ip = (yp >> 2) * w4 + (xp >> 2), iq = (yq >> 2) * w4 + (xq >> 2);
    // Coefficients count only on a transform edge. An edge that is purely a prediction edge is
    // judged on motion alone.
    if ((kind & 2) && (img->cbf4[ip] || img->cbf4[iq])) return 1;
    return static_cast<uint8_t>(MotionBs(mvf[ip], mvf[iq]));
  };
  for (int y4 = 0; y4 < rows; ++y4) {
    const int y = c->y_ctb + 4 * y4;
    // bs_v has one row per 4 luma lines and one column per 8 samples; bs_h is the other way round,
    // 8 lines by 4 samples.
    uint8_t* bs = img->bs_v + (y >> 2) * w8 + (c->x_ctb >> 3);
    // Steps of two units keep to the 8x8 grid, so the inner edge of 4x4 transforms at x = 4 gets
    // no entry.
    for (int x4 = 0; x4 < cols; x4 += 2) {
      const int x = c->x_ctb + 4 * x4;
      uint8_t v = 0;
      if (ev[y4][x4] && !off && !(x4 == 0 && left_off)) v = strength(x - 1, y, x, y, ev[y4][x4]);
      // Zeros are stored too, so no strength from an earlier use of the map survives.
      bs[x4 >> 1] = v;
    }
  }
  for (int y4 = 0; y4 < rows; y4 += 2) {
    const int y = c->y_ctb + 4 * y4;
    uint8_t* bs = img->bs_h + (y >> 3) * w4 + bx4;
    for (int x4 = 0; x4 < cols; ++x4) {
      const int x = c->x_ctb + 4 * x4;
      uint8_t v = 0;
      if (eh[y4][x4] && !off && !(y4 == 0 && top_off)) v = strength(x, y - 1, x, y, eh[y4][x4]);
      bs[x4] = v;
    }
  }
}

// Supplies the tile borders that H265D_DBK_CalcBs leaves at 0 when tile_parallel is set. It has to
// run once the tiles on both sides have their motion, intra and cbf4 data, and before the edges
// are filtered.
void H265D_DBK_CalcTileEdgeBs(H265D_CTU_CTX* c) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  if (!pps->tiles_enabled_flag || !pps->loop_filter_across_tiles_enabled_flag) return;
  H265D_IMG* img = c->img;
  const int log2 = sps->log2_ctb, C = 1 << log2, W = sps->ctb_width;
  const int pw = sps->pic_width, ph = sps->pic_height;
  const int w4 = img->w4, w8 = img->w8;
  const uint8_t* intra = img->intra_map;
  const H265D_MVF* mvf = img->mvf;
  // Edges on the CTB grid are transform edges.
  auto strength = [&](int xp, int yp, int xq, int yq) -> uint8_t {
    if (intra[(yp >> 3) * w8 + (xp >> 3)] || intra[(yq >> 3) * w8 + (xq >> 3)]) return 2;
    const int ip = (yp >> 2) * w4 + (xp >> 2), iq = (yq >> 2) * w4 + (xq >> 2);
    if (img->cbf4[ip] || img->cbf4[iq]) return 1;
    return static_cast<uint8_t>(MotionBs(mvf[ip], mvf[iq]));
  };
  auto tile_of = [&](int rs) { return pps->tile_id[pps->ctb_addr_rs_to_ts[rs]]; };
  for (int rs = 0; rs < sps->ctb_count; ++rs) {
    if (!img->tile_decoded[rs]) continue;
    const H265D_CTB_INFO& q = img->ctb[rs];
    const int x0 = (rs % W) << log2, y0 = (rs / W) << log2;
    const int cols = std::min(C, pw - x0) >> 2, rows = std::min(C, ph - y0) >> 2;
    // Works from the per-CTB records instead of c->sh, because the loop crosses the whole picture
    // and its CTBs can belong to different slices. The CTB on the q side decides, as in
    // H265D_DBK_CalcBs.
    auto off = [&](int nrs) {
      return q.deblock_disabled ||
             (img->ctb[nrs].slice_addr_rs != q.slice_addr_rs && !q.lf_across_slices);
    };
    if (x0 > 0 && tile_of(rs - 1) != tile_of(rs)) {
      const bool o = off(rs - 1);
      for (int y4 = 0; y4 < rows; ++y4) {
        const int y = y0 + 4 * y4;
        img->bs_v[(y >> 2) * w8 + (x0 >> 3)] = o ? 0 : strength(x0 - 1, y, x0, y);
      }
    }
    if (y0 > 0 && tile_of(rs - W) != tile_of(rs)) {
      const bool o = off(rs - W);
      for (int x4 = 0; x4 < cols; ++x4) {
        const int x = x0 + 4 * x4;
        img->bs_h[(y0 >> 3) * w4 + (x >> 2)] = o ? 0 : strength(x, y0 - 1, x, y0);
      }
    }
  }
}

void H265D_DBK_Process(H265D_CTU_CTX* c, int x, int y) {
  H265D_DBK_ProcessEdges(c, x, y, kDbkVertical | kDbkHorizontal);
}

// The strengths, qp_map and nofilter_map must be complete for the area touched. The horizontal
// pass takes the output of the vertical pass as input, so a caller that splits dirs has to run the
// vertical edges first.
void H265D_DBK_ProcessEdges(H265D_CTU_CTX* c, int x, int y, int dirs) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  H265D_IMG* img = c->img;
  H265D_PIC* pic = img->cur;
  const H265D_LF_KERNELS* k = c->lf;
  const int log2 = sps->log2_ctb, C = 1 << log2;
  const int pw = sps->pic_width, ph = sps->pic_height;
  const int x_end = std::min(pw, x + C), y_end = std::min(ph, y + C);
  const int w4 = img->w4, w8 = img->w8, W = sps->ctb_width;
  // nofilter_map is consulted only if the stream can contain lossless or unfiltered PCM blocks. A
  // marked side keeps its samples, yet they still feed the decisions and the filtering of the
  // other side.
  const bool keep = pps->transquant_bypass_enabled_flag ||
                    (sps->pcm_enabled_flag && sps->pcm_loop_filter_disabled_flag);
  const int8_t* qp = img->qp_map;
  const uint8_t* nf = img->nofilter_map;
  uint8_t* const luma = pic->planes[0];
  const ptrdiff_t ls = pic->stride[0], cs = pic->stride[1];
  const int cb_off = pps->cb_qp_offset, cr_off = pps->cr_qp_offset;
  auto ctb_of = [&](int xx, int yy) -> const H265D_CTB_INFO& {
    return img->ctb[(yy >> log2) * W + (xx >> log2)];
  };
  // Edge at q = (xq, yq), p = (xp, yp).
  auto edge = [&](int dir, int xp, int yp, int xq, int yq, int bs) {
    const int p8 = (yp >> 3) * w8 + (xp >> 3), q8 = (yq >> 3) * w8 + (xq >> 3);
    // QPs of 30 and 33 average to 32. With strength 2 and no offsets, tc is kTc[34] = 3 and beta
    // is kBeta[32] = 26. The offsets come from the CTB holding q.
    const int qpl = (qp[p8] + qp[q8] + 1) >> 1;
    const H265D_CTB_INFO& info = ctb_of(xq, yq);
    const int tc = kTc[std::clamp(qpl + 2 * (bs - 1) + info.tc_offset, 0, 53)];
    // A tc of 0 would clamp each change to nothing, so skipping the kernel gives the same samples.
    if (tc == 0) return;
    const int beta = kBeta[std::clamp(qpl + info.beta_offset, 0, 51)];
    const int no_p = keep && nf[p8], no_q = keep && nf[q8];
    k->luma[dir](luma + yq * ls + xq, ls, beta, tc, no_p, no_q);
  };
  auto chroma_edge = [&](int dir, int xp, int yp, int xq, int yq) {
    const int p8 = (yp >> 3) * w8 + (xp >> 3), q8 = (yq >> 3) * w8 + (xq >> 3);
    const int qpi = (qp[p8] + qp[q8] + 1) >> 1;
    const H265D_CTB_INFO& info = ctb_of(xq, yq);
    const int no_p = keep && nf[p8], no_q = keep && nf[q8];
    for (int ci = 1; ci <= 2; ++ci) {
      // The picture-level offset is added before the chroma mapping. The + 2 below is the strength
      // 2 term, the only strength that reaches chroma: an average QP of 37 without offsets maps to
      // 34 and gives kTc[36] = 4.
      const int qpc = ChromaQp(qpi + (ci == 1 ? cb_off : cr_off));
      const int tc = kTc[std::clamp(qpc + 2 + info.tc_offset, 0, 53)];
      if (tc == 0) continue;
      k->chroma[dir](pic->planes[ci] + (yq >> 1) * cs + (xq >> 1), cs, tc, no_p, no_q);
    }
  };
  // Vertical edges of the CTU.
  for (int xe = x == 0 ? 8 : x; (dirs & kDbkVertical) && xe < x_end; xe += 8) {
    const uint8_t* bs = img->bs_v + (xe >> 3);
    for (int ye = y; ye < y_end; ye += 4) {
      const int v = bs[(ye >> 2) * w8];
      if (v) edge(0, xe - 1, ye, xe, ye, v);
    }
    // Chroma edges lie on an 8-sample chroma grid, which is 16 luma samples.
    if (xe & 15) continue;
    // intra_map has one entry per 8x8 cell, so a strength of 2 holds for both 4-line units of the
    // cell and the first stands for both.
    for (int ye = y; ye < y_end; ye += 8)
      if (bs[(ye >> 2) * w8] == 2) chroma_edge(0, xe - 1, ye, xe, ye);
  }
  // Horizontal edges, 8 columns behind: the next CTU's first vertical edge
  // changes the last columns of this one.
  const int xs = x > 0 ? x - 8 : 0;
  // With 64x64 CTBs, the CTU at x 64 covers columns 56 to 119 and the next one continues at 120.
  // The last CTU of a row runs to the picture edge, as no later one would pick up the rest.
  const int xe_end = x + C >= pw ? pw : x + C - 8;
  for (int ye = y == 0 ? 8 : y; (dirs & kDbkHorizontal) && ye < y_end; ye += 8) {
    const uint8_t* bs = img->bs_h + (ye >> 3) * w4;
    for (int xx = xs; xx < xe_end; xx += 4) {
      const int v = bs[xx >> 2];
      if (v) edge(1, xx, ye - 1, xx, ye, v);
    }
    if (ye & 15) continue;
    for (int xx = xs; xx < xe_end; xx += 8)
      if (bs[xx >> 2] == 2) chroma_edge(1, xx, ye - 1, xx, ye);
  }
}

// Must run before the first CTU of a picture is filtered: a deblock_done flag left set would make
// H265D_LF_ProcessCTU skip that CTU's edges.
void H265D_LF_StartPicture(H265D_CTU_CTX* c) {
  H265D_IMG* img = c->img;
  const int n = c->sps->ctb_count;
  std::memset(img->sao_done, 0, n);
  std::memset(img->deblock_done, 0, n);
  img->sao_borders_saved = 0;
}

void H265D_LF_ProcessCTU(H265D_CTU_CTX* c, int x, int y) {
  const H265D_SPS* sps = c->sps;
  const int log2 = sps->log2_ctb, C = 1 << log2;
  const int W = sps->ctb_width;
  const int rs = (y >> log2) * W + (x >> log2);
  H265D_IMG* img = c->img;
  // Deblocking works in place and must not run twice on a CTU. The flag lets the finish functions
  // call this again for the last CTU.
  if (!img->deblock_done[rs]) {
    img->deblock_done[rs] = 1;
    H265D_DBK_Process(c, x, y);
  }
  if (!sps->sample_adaptive_offset_enabled_flag) return;
  const int pw = sps->pic_width, ph = sps->pic_height;
  // Left edge of the CTB that SAO can take now. For 32x32 and 64x64 CTBs this is x - C; for 16x16
  // it is x - 2 * C, so x = 32 gives 16 * (31 / 16 - 1) = 0. A negative result means no CTB is
  // ready.
  const int l = C * ((x + C - 17) / C - 1);
  if (x > 0 && l >= 0) {
    // SAO stays a row behind because the horizontal edge at y still changes the last lines of the
    // CTB above. The bottom row has nothing below it and is handled at once.
    if (y > 0) H265D_SAO_Process(c, l, y - C);
    if (y >= ph - C) H265D_SAO_Process(c, l, y);
  }
  const bool last_col = x >= pw - C, last_row = y >= ph - C;
  // At the end of a row no further CTU will come to release the columns still held back, so they
  // are flushed from l to x. The loop can name a CTB already requested above.
  if (y > 0 && last_col)
    for (int xx = std::max(l, 0); xx <= x; xx += C) H265D_SAO_Process(c, xx, y - C);
  if (last_row && last_col)
    for (int xx = std::max(l, 0); xx <= x; xx += C) H265D_SAO_Process(c, xx, y);
}

namespace {

// After the CTU at (x, y) in raster order: the CTU on its left is
// deblocked (its last 8 columns wait for this one's first vertical edge),
// and SAO follows one CTU behind and a row above, where every neighbour it
// reads is deblocked. The next CTB row is predicted from the saved last row
// of this one, so nothing waits a CTB row for intra prediction.
void Schedule(H265D_CTU_CTX* c, int x, int y) {
  const H265D_SPS* sps = c->sps;
  const int C = 1 << sps->log2_ctb;
  const int pw = sps->pic_width;
  if (x > 0) H265D_LF_ProcessCTU(c, x - C, y);
  if (x >= pw - C) H265D_LF_ProcessCTU(c, x, y);
}

// The CTB's last row of each component as decoded, before any filter.
void SaveTopLines(H265D_CTU_CTX* c, int x, int y) {
  const H265D_SPS* sps = c->sps;
  const int C = 1 << sps->log2_ctb;
  // The bottom CTB row has no row below to predict from it.
  if (y + C >= sps->pic_height) return;
  const H265D_PIC* pic = c->img->cur;
  for (int k = 0; k < 3; ++k) {
    const int s = k ? 1 : 0;
    const int x0 = x >> s, w = std::min(C >> s, (sps->pic_width >> s) - x0);
    // For y 64 and 64x64 CTBs this is luma row 127 and chroma row 63.
    const int row = ((y + C) >> s) - 1;
    // Two buffers alternate by CTB row. With a single one, saving this row would overwrite the
    // line above that the next CTUs of the same row still predict from.
    std::memcpy(c->img->top_lines[(y >> sps->log2_ctb) & 1][k] + x0,
                pic->planes[k] + static_cast<ptrdiff_t>(row) * pic->stride[k] + x0,
                static_cast<size_t>(w));
  }
}

}  // namespace

void H265D_LF_Process(H265D_CTU_CTX* c, int x, int y) {
  // Tiles break the raster order the schedule follows: their pictures are
  // filtered whole at the end (and predicted from the picture itself).
  if (c->pps->tiles_enabled_flag) return;
  // Saving comes first because Schedule filters in place, and in the last column it filters this
  // very CTU.
  SaveTopLines(c, x, y);
  Schedule(c, x, y);
}

void H265D_LF_FinishPicture(H265D_CTU_CTX* c) {
  const H265D_SPS* sps = c->sps;
  const int C = 1 << sps->log2_ctb;
  // With tiles nothing has been filtered yet, so the raster schedule is replayed here over the
  // finished picture.
  if (c->pps->tiles_enabled_flag) {
    for (int y = 0; y < sps->pic_height; y += C)
      for (int x = 0; x < sps->pic_width; x += C) Schedule(c, x, y);
  }
  // If Schedule has already reached the last CTU, deblock_done keeps it from being deblocked again
  // and only the SAO calls are repeated.
  H265D_LF_ProcessCTU(c, (sps->ctb_width - 1) * C, (sps->ctb_height - 1) * C);
}

// Replays the schedule whether or not the picture has tiles. CTUs whose deblock_done flag is set
// are not deblocked a second time.
void H265D_LF_FinishPictureWhole(H265D_CTU_CTX* c) {
  const H265D_SPS* sps = c->sps;
  const int C = 1 << sps->log2_ctb;
  for (int y = 0; y < sps->pic_height; y += C)
    for (int x = 0; x < sps->pic_width; x += C) Schedule(c, x, y);
  H265D_LF_ProcessCTU(c, (sps->ctb_width - 1) * C, (sps->ctb_height - 1) * C);
}
