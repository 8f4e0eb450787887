// Deblocking of a whole picture (or field) after its macroblocks are
// reconstructed: the boundary strengths both filters share, the compact
// frame filter (an early form of the loop filter) and the macroblock filter
// that follows the standard one without offsets.
#include <cstdlib>
#include <initializer_list>

#include "legacy_decoder.h"
#include "legacy_tables.h"

namespace h264legacy {
namespace {

// A strength word holds one byte per quarter of an edge, the lowest byte for the first quarter.
// Four 4s on a macroblock edge select the strong filter.
constexpr uint32_t kAllFour = 0x04040404;
constexpr uint32_t kAllThree = 0x03030303;

inline int Byte(uint32_t word, int i) { return (word >> (8 * i)) & 0xFF; }
inline bool IsIntra(const MbRecord& r) { return r.type == kMbIntra4x4 || r.type == kMbIntra16x16; }

// Field pictures of the standard syntax differ in two ways: the top edge of intra macroblocks gets
// 3 instead of 4, and the vertical motion limit is halved.
bool FieldStandard(const Decoder* d) { return d->syntax == kStandard && d->field_mode; }

// a and b are macroblock indices into interleaved x, y pairs in quarter samples, so a limit of 4
// is one whole sample.
bool Moved(const int16_t* mv, int a, int b, int limit_y) {
  return std::abs(mv[2 * a] - mv[2 * b]) >= 4 || std::abs(mv[2 * a + 1] - mv[2 * b + 1]) >= limit_y;
}

// Strength word of a macroblock edge of a non-intra macroblock.
uint32_t H264_GetStrength(const Decoder* d, int nb, int cur, int dir) {
  const MbRecord& n = d->mb[nb];
  const MbRecord& c = d->mb[cur];
  // The caller has already handled an intra current macroblock, so only the neighbour is tested
  // here. dir is 0 for the left edge and 1 for the top edge.
  if (IsIntra(n)) return dir == 1 && FieldStandard(d) ? kAllThree : kAllFour;
  int m;
  const int limit_y = FieldStandard(d) ? 2 : 4;
  // There is one vector per macroblock, so a single motion result m (0 or 1) serves all four
  // quarters of the edge.
  if (d->pic_type == kPicP) {
    m = Moved(d->set->colocated, nb, cur, limit_y);
  } else if (d->syntax == kStandard) {
    m = Moved(d->b_fwd, nb, cur, limit_y) || Moved(d->b_bwd, nb, cur, limit_y) ||
        d->fwd_ref[nb] != d->fwd_ref[cur] || d->bwd_ref[nb] != d->bwd_ref[cur];
  } else {
    // The current macroblock's type picks the vector arrays, and the same pair is then read for
    // both macroblocks. Reference indices are not compared in this syntax.
    const bool direct = c.type == kMbSkipOrDirect;
    m = Moved(direct ? d->direct_fwd : d->b_fwd, nb, cur, 4) ||
        Moved(direct ? d->direct_bwd : d->b_bwd, nb, cur, 4);
  }
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // Coefficients on either side of the edge outrank motion. With m = 1 and coefficients only at
    // quarter 2, the word becomes 0x01020101.
    const bool coded =
        (c.mask >> H264_BLK_NUM[dir][i][0]) & 1 || (n.mask >> H264_BLK_NUM[dir][i][1]) & 1;
    word |= static_cast<uint32_t>(coded ? 2 : m) << (8 * i);
  }
  return word;
}

// Luma line filters across an edge: p[-step * k] is p_k, p[step * k] q_k.
void CompactLumaLine(uint8_t* q, ptrdiff_t step, int alpha, int beta, int c0, bool strong,
                     int index) {
  // q points at the first sample after the edge. All inputs are copied before any write, so the
  // formulas below work on unfiltered values.
  const int p0 = q[-step], p1 = q[-2 * step], p2 = q[-3 * step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
  const int diff = std::abs(q0 - p0);
  // A step of alpha or more, or a side that varies by beta or more, is taken as picture content
  // and left alone. An alpha or beta of 0 switches the line off.
  if (diff >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
  // The strong filter needs a step of at least 2 but below index / 4, so it cannot run for an
  // index under 12. At index 39 it covers steps 2 to 8. Other lines fall through to the clipped
  // filter, even at strength 4.
  if (strong && 1 < diff && diff < index / 4 && ap && aq) {
    const int p3 = q[-4 * step], q3 = q[3 * step];
    // The weights of each formula sum to 8, so no clipping is needed. A step from 60 60 60 to 66
    // 66 66 at index 36 becomes 61 61 62 and 64 65 65.
    q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    q[-2 * step] = static_cast<uint8_t>((p3 + 2 * p2 + 2 * p1 + 2 * p0 + q0 + 4) >> 3);
    q[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    q[0] = static_cast<uint8_t>((q2 + 2 * q1 + 2 * q0 + 2 * p0 + p1 + 4) >> 3);
    q[step] = static_cast<uint8_t>((q3 + 2 * q2 + 2 * q1 + 2 * q0 + p0 + 4) >> 3);
    q[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    return;
  }
  // Each smooth side widens the clipping range by one. With p samples at 60, q samples at 66 and
  // c0 = 1, tc is 3 and delta is 22 >> 3 = 2, giving p0 = 62 and q0 = 64.
  const int tc = c0 + ap + aq;
  const int delta = Clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
  const int np0 = Clip255(p0 + delta), nq0 = Clip255(q0 - delta);
  q[-step] = static_cast<uint8_t>(np0);
  q[0] = static_cast<uint8_t>(nq0);
  // The second sample is pulled towards the already filtered p0, unlike StdLumaLine, which uses
  // the average of the unfiltered p0 and q0. In the example above p1 moves from 60 to 61.
  if (ap) q[-2 * step] = static_cast<uint8_t>(p1 + Clip3(-c0, c0, (p2 + np0 - 2 * p1) >> 1));
  if (aq) q[step] = static_cast<uint8_t>(q1 + Clip3(-c0, c0, (q2 + nq0 - 2 * q1) >> 1));
}

// Follows the luma rules but writes fewer samples: at most two per side in the strong case and one
// in the clipped case. p2 and q2 are read but not changed.
void CompactChromaLine(uint8_t* q, ptrdiff_t step, int alpha, int beta, int c0, bool strong,
                       int index) {
  const int p0 = q[-step], p1 = q[-2 * step], p2 = q[-3 * step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
  const int diff = std::abs(q0 - p0);
  if (diff >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
  if (strong && 1 < diff && diff < index / 4 && ap && aq) {
    const int p3 = q[-4 * step], q3 = q[3 * step];
    q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    q[-2 * step] = static_cast<uint8_t>((p3 + 2 * p2 + 2 * p1 + 2 * p0 + q0 + 4) >> 3);
    q[0] = static_cast<uint8_t>((q2 + 2 * q1 + 2 * q0 + 2 * p0 + p1 + 4) >> 3);
    q[step] = static_cast<uint8_t>((q3 + 2 * q2 + 2 * q1 + 2 * q0 + p0 + 4) >> 3);
    return;
  }
  const int tc = c0 + ap + aq;
  const int delta = Clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
  q[-step] = Clip255(p0 + delta);
  q[0] = Clip255(q0 - delta);
}

// One edge of `lines` lines (luma 16, chroma 8) with the compact rules.
void CompactEdge(uint8_t* q, ptrdiff_t across, ptrdiff_t along, uint32_t word, bool mb_edge,
                 bool luma, int index) {
  // across steps over the edge from p to q, and along steps to the next line. A vertical edge
  // passes 1 and the stride, a horizontal edge the stride and 1.
  if (word == 0) return;
  const int alpha = H264_ALPHA_TABLE[index], beta = H264_BETA_TABLE[index];
  const bool strong = mb_edge && word == kAllFour;
  const int lines = luma ? 16 : 8;
  for (int i = 0; i < lines; ++i) {
    const int bs = Byte(word, luma ? i >> 2 : i >> 1);
    if (bs == 0) continue;
    // The clip value is fetched for strength 4 too, because the line filter may decline the strong
    // case and fall back to clipping.
    const int c0 = H264_CLIP_TAB.q[index][bs];
    uint8_t* at = q + i * along;
    if (luma) {
      CompactLumaLine(at, across, alpha, beta, c0, strong, index);
    } else {
      CompactChromaLine(at, across, alpha, beta, c0, strong, index);
    }
  }
}

// The standard filters of one line (tc0 from the clip row).
void StdLumaLine(uint8_t* q, ptrdiff_t step, int alpha, int beta, int bs, const uint8_t* clip,
                 bool strong) {
  const int p0 = q[-step], p1 = q[-2 * step], p2 = q[-3 * step];
  const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
  if (std::abs(q0 - p0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) {
    return;
  }
  const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
  // Each side chooses for itself here: a smooth side with a small step changes three samples,
  // otherwise only the sample next to the edge changes.
  if (strong) {
    const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    const int p3 = q[-4 * step], q3 = q[3 * step];
    if (ap && small) {
      q[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      q[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      q[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq && small) {
      q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      q[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      q[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
    return;
  }
  // Read after the strong return. Words from H264_GetBs hold 4 only as kAllFour on macroblock
  // edges, so the clip row is indexed with 1 to 3 here.
  const int tc0 = clip[bs];
  const int tc = tc0 + ap + aq;
  const int delta = Clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
  q[-step] = Clip255(p0 + delta);
  q[0] = Clip255(q0 - delta);
  const int avg = (p0 + q0 + 1) >> 1;
  if (ap) q[-2 * step] = static_cast<uint8_t>(p1 + Clip3(-tc0, tc0, (p2 + avg - 2 * p1) >> 1));
  if (aq) q[step] = static_cast<uint8_t>(q1 + Clip3(-tc0, tc0, (q2 + avg - 2 * q1) >> 1));
}

// Changes only p0 and q0 in both cases. The clip range is always widened by one, with no
// smoothness test on p2 and q2.
void StdChromaLine(uint8_t* q, ptrdiff_t step, int alpha, int beta, int bs, const uint8_t* clip,
                   bool strong) {
  const int p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
  if (std::abs(q0 - p0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) {
    return;
  }
  if (strong) {
    q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    return;
  }
  const int tc = clip[bs] + 1;
  const int delta = Clip3(-tc, tc, (4 * (q0 - p0) + (p1 - q1) + 4) >> 3);
  q[-step] = Clip255(p0 + delta);
  q[0] = Clip255(q0 - delta);
}

// Walks an edge as CompactEdge does, but takes thresholds and the clip row from the caller, who
// looks them up once for the picture.
void StdEdge(uint8_t* q, ptrdiff_t across, ptrdiff_t along, uint32_t word, bool mb_edge, bool luma,
             int alpha, int beta, const uint8_t* clip) {
  if (word == 0) return;
  const bool strong = mb_edge && word == kAllFour;
  const int lines = luma ? 16 : 8;
  for (int i = 0; i < lines; ++i) {
    const int bs = Byte(word, luma ? i >> 2 : i >> 1);
    if (bs == 0) continue;
    if (luma) {
      StdLumaLine(q + i * along, across, alpha, beta, bs, clip, strong);
    } else {
      StdChromaLine(q + i * along, across, alpha, beta, bs, clip, strong);
    }
  }
}

}  // namespace

// Fills s[0..3] for the vertical edges from left to right and s[4..7] for the horizontal edges
// from top to bottom. The records and vectors of the left and upper neighbours must already be
// final.
void H264_GetBs(const Decoder* d, uint32_t s[8], int col, int row) {
  const int idx = row * d->mb_cols + col;
  const MbRecord& rec = d->mb[idx];
  if (IsIntra(rec)) {
    s[0] = kAllFour;
    s[4] = FieldStandard(d) ? kAllThree : kAllFour;
    s[1] = s[2] = s[3] = s[5] = s[6] = s[7] = kAllThree;
  } else {
    s[0] = col > 0 ? H264_GetStrength(d, idx - 1, idx, 0) : 0;
    s[4] = row > 0 ? H264_GetStrength(d, idx - d->mb_cols, idx, 1) : 0;
    // Inner edges depend on coefficients alone, since both sides share one vector. With only mask
    // bit 5 set (row 1, column 1), s[1], s[2], s[5] and s[6] each become 0x00000200.
    for (int e = 1; e < 4; ++e) {
      uint32_t v = 0, h = 0;
      for (int i = 0; i < 4; ++i) {
        const bool vc = (rec.mask >> (4 * i + e - 1)) & 1 || (rec.mask >> (4 * i + e)) & 1;
        const bool hc = (rec.mask >> (4 * (e - 1) + i)) & 1 || (rec.mask >> (4 * e + i)) & 1;
        v |= static_cast<uint32_t>(vc ? 2 : 0) << (8 * i);
        h |= static_cast<uint32_t>(hc ? 2 : 0) << (8 * i);
      }
      s[e] = v;
      s[4 + e] = h;
    }
  }
  // With 8x8 transforms the edges at 4 and 12 are not block edges. The middle edges s[2] and s[6]
  // stay, and chroma uses those for its own inner edges.
  if (d->flags & H264_FLAG_8X8) s[1] = s[3] = s[5] = s[7] = 0;
  // Picture edges are never filtered.
  if (col == 0) s[0] = 0;
  // The intra branch sets both outer edges without looking at the position, so they must be
  // cleared here. Otherwise the filters would reach across the picture border.
  if (row == 0) s[4] = 0;
}

// Filters in place in raster order, vertical edges before horizontal ones. Later edges read
// samples already changed by earlier ones, so another order would alter the output.
void H264_DeblockFrame_jm20_C(Decoder* d) {
  const int W = d->W, cw = W / 2;
  // One index serves the whole picture. It is limited to 0..39 before it indexes the tables, and
  // chroma gets its own index through a mapping table.
  const int index = Clip3(0, 39, d->qp);
  const int cindex = H264_QP_SCALE_CR_JM20[index];
  for (int row = 0; row < d->mb_rows; ++row) {
    for (int col = 0; col < d->mb_cols; ++col) {
      uint32_t s[8];
      H264_GetBs(d, s, col, row);
      uint8_t* luma = d->cur[0] + static_cast<ptrdiff_t>(16 * row) * W + 16 * col;
      for (int e = 0; e < 4; ++e) CompactEdge(luma + 4 * e, 1, W, s[e], e == 0, true, index);
      for (int e = 0; e < 4; ++e) {
        CompactEdge(luma + 4 * e * W, W, 1, s[4 + e], e == 0, true, index);
      }
      for (int p = 1; p < 3; ++p) {
        uint8_t* c = d->cur[p] + static_cast<ptrdiff_t>(8 * row) * cw + 8 * col;
        // Chroma has half the luma size, so its inner edge at sample 4 matches the luma edge at 8
        // and reuses strength word 2, or 6 for the horizontal edge.
        CompactEdge(c, 1, cw, s[0], true, false, cindex);
        CompactEdge(c + 4, 1, cw, s[2], false, false, cindex);
        CompactEdge(c, cw, 1, s[4], true, false, cindex);
        CompactEdge(c + 4 * cw, cw, 1, s[6], false, false, cindex);
      }
    }
  }
}

void H264_DeblockMb_jm61e_C(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint32_t* s,
                            ptrdiff_t stride, int alpha, int beta, const uint8_t* clip,
                            int chroma_alpha, int chroma_beta, const uint8_t* chroma_clip) {
  for (int e = 0; e < 4; ++e)
    StdEdge(luma + 4 * e, 1, stride, s[e], e == 0, true, alpha, beta, clip);
  for (int e = 0; e < 4; ++e) {
    StdEdge(luma + 4 * e * stride, stride, 1, s[4 + e], e == 0, true, alpha, beta, clip);
  }
  // The chroma planes are assumed to have exactly half the luma stride, as no separate stride is
  // passed.
  const ptrdiff_t cs = stride / 2;
  for (uint8_t* c : {cb, cr}) {
    StdEdge(c, 1, cs, s[0], true, false, chroma_alpha, chroma_beta, chroma_clip);
    StdEdge(c + 4, 1, cs, s[2], false, false, chroma_alpha, chroma_beta, chroma_clip);
    StdEdge(c, cs, 1, s[4], true, false, chroma_alpha, chroma_beta, chroma_clip);
    StdEdge(c + 4 * cs, cs, 1, s[6], false, false, chroma_alpha, chroma_beta, chroma_clip);
  }
}

void H264_DeblockFrame_jm61e(Decoder* d) {
  int index, cindex;
  const uint8_t *alpha, *beta, *clip, *cclip;
  if (d->std_deblock) {
    // The compact syntax's quantiser is moved up by 12 to fit the standard tables' 0..51 range: 30
    // becomes 42, and 39 becomes 51.
    index = Clip3(0, 51, d->qp + (d->syntax == kCompact ? 12 : 0));
    cindex = H264_QP_SCALE_CR_JM90[index];
    alpha = H264_ALPHA_TABLE_JM61E;
    beta = H264_BETA_TABLE_JM61E;
    clip = H264_CLIP_TAB_JM61E[index];
    cclip = H264_CLIP_TAB_JM61E[cindex];
  } else {
    // Without std_deblock the compact tables are used, but the macroblock kernel is still the one
    // called below.
    index = Clip3(0, 39, d->qp);
    cindex = H264_QP_SCALE_CR_JM20[index];
    alpha = H264_ALPHA_TABLE;
    beta = H264_BETA_TABLE;
    clip = H264_CLIP_TAB.q[index];
    cclip = H264_CLIP_TAB.q[cindex];
  }
  const int W = d->W, cw = W / 2;
  for (int row = 0; row < d->mb_rows; ++row) {
    for (int col = 0; col < d->mb_cols; ++col) {
      uint32_t s[8];
      H264_GetBs(d, s, col, row);
      const ptrdiff_t c = static_cast<ptrdiff_t>(8 * row) * cw + 8 * col;
      // clip and cclip are already the rows for this picture's indices, so the kernel indexes them
      // by strength alone.
      d->k.deblock_mb(d->cur[0] + static_cast<ptrdiff_t>(16 * row) * W + 16 * col, d->cur[1] + c,
                      d->cur[2] + c, s, W, alpha[index], beta[index], clip, alpha[cindex],
                      beta[cindex], cclip);
    }
  }
}

}  // namespace h264legacy
