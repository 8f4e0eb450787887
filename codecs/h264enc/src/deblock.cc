// In-loop deblocking of the reconstructed picture. Every inter macroblock has
// one vector and one reference, so inner edges depend on coefficients alone.
#include <cstdlib>

#include "enc_context.h"
#include "enc_tables.h"

namespace h264enc {
namespace {

// Smooths block edges of a coded picture in place, working from the macroblock records alone to
// decide where and how strongly. DeblockPicture walks the macroblocks in raster order; for each,
// MacroblockStrengths fills a table by direction, edge and four-sample segment, and the kernels in
// the context then filter the edges. Later edges read samples that earlier ones changed, so the
// order of macroblocks, directions and edges is part of the result. The records of the whole
// picture must be final before the pass starts.
inline bool IsIntra(const MbRecord& m) { return m.type == kMbI4x4 || m.type == kMbI16x16; }

// Strengths of the left (dir 0) or top (dir 1) macroblock edge.
void EdgeStrength(const Context* c, const MbRecord& n, const MbRecord& m, int dir, uint8_t out[4]) {
  // The caller has already ruled out an intra m, so only the neighbour is tested. In field
  // pictures a horizontal edge gets 3 instead of 4.
  if (IsIntra(n)) {
    const uint8_t v = (dir == 1 && c->field) ? 3 : 4;
    for (int i = 0; i < 4; ++i) out[i] = v;
    return;
  }
  // Vectors are in quarter samples, so 4 is one whole sample. Field lines lie twice as far apart,
  // which halves the vertical limit.
  const int ylimit = c->field ? 2 : 4;
  const bool motion = std::abs(n.mv[0] - m.mv[0]) >= 4 || std::abs(n.mv[1] - m.mv[1]) >= ylimit;
  for (int i = 0; i < 4; ++i) {
    // The 4x4 blocks on either side of segment i.
    const int q = dir == 0 ? i * 4 : i;
    const int p = dir == 0 ? i * 4 + 3 : 12 + i;
    const bool coded = ((m.nz >> q) & 1) || ((n.nz >> p) & 1);
    out[i] = coded ? 2 : (motion ? 1 : 0);
  }
}

}  // namespace

void MacroblockStrengths(const Context* c, int mbx, int mby, uint8_t bs[2][4][4]) {
  const MbRecord& m = c->mbs[mby * c->mb_w + mbx];
  if (IsIntra(m)) {
    for (int d = 0; d < 2; ++d)
      for (int e = 0; e < 4; ++e)
        for (int i = 0; i < 4; ++i) bs[d][e][i] = e == 0 ? 4 : 3;
    if (c->field)
      for (int i = 0; i < 4; ++i) bs[1][0][i] = 3;
  } else {
    // Edge 0 is left unset here; EdgeStrength fills it, or the picture-border code below does.
    for (int e = 1; e < 4; ++e)
      for (int i = 0; i < 4; ++i) {
        const int a = i * 4 + e, b = i * 4 + e - 1;  // vertical edge e, row i
        bs[0][e][i] = (((m.nz >> a) | (m.nz >> b)) & 1) ? 2 : 0;
        const int u = e * 4 + i, v = (e - 1) * 4 + i;  // horizontal edge e, column i
        bs[1][e][i] = (((m.nz >> u) | (m.nz >> v)) & 1) ? 2 : 0;
      }
    if (mbx > 0) EdgeStrength(c, c->mbs[mby * c->mb_w + mbx - 1], m, 0, bs[0][0]);
    if (mby > 0) EdgeStrength(c, c->mbs[(mby - 1) * c->mb_w + mbx], m, 1, bs[1][0]);
  }
  // Runs after both branches: it overrides the intra 4 and sets the entries that had no neighbour
  // to compare with, so no filter reads outside the picture.
  if (mbx == 0)
    for (int i = 0; i < 4; ++i) bs[0][0][i] = 0;
  if (mby == 0)
    for (int i = 0; i < 4; ++i) bs[1][0][i] = 0;
}

void DeblockPicture(Context* c) {
  const int qp = c->qp, qpc = c->qpc;
  const int alpha = kAlpha[qp], beta = kBeta[qp];
  const int alpha_c = kAlpha[qpc], beta_c = kBeta[qpc];
  if (alpha == 0 && alpha_c == 0) return;  // nothing can change at this QP
  const int ls = c->pad_w, cs = c->pad_w / 2;
  for (int mby = 0; mby < c->mb_h; ++mby)
    for (int mbx = 0; mbx < c->mb_w; ++mbx) {
      uint8_t bs[2][4][4];
      MacroblockStrengths(c, mbx, mby, bs);
      uint8_t* y = c->rec_y + mby * 16 * ls + mbx * 16;
      for (int dir = 0; dir < 2; ++dir) {
        const int step = dir == 0 ? 1 : ls, along = dir == 0 ? ls : 1;
        for (int e = 0; e < 4; ++e) {
          const uint8_t* s = bs[dir][e];
          if ((s[0] | s[1] | s[2] | s[3]) == 0) continue;
          uint8_t* pix = y + (dir == 0 ? e * 4 : e * 4 * ls);
          // Luma can be off while chroma still needs filtering, so only this edge is passed over.
          if (alpha == 0) continue;
          // Strength 4 is given to whole edges only, so testing for four 4s loses no mixed case.
          if (s[0] == 4 && s[1] == 4 && s[2] == 4 && s[3] == 4) {
            c->k.deblock_luma_intra(pix, step, along, alpha, beta);
          } else {
            int8_t tc0[4];
            for (int i = 0; i < 4; ++i)
              tc0[i] = s[i] ? static_cast<int8_t>(kTc0[qp][(s[i] < 3 ? s[i] : 3) - 1]) : -1;
            c->k.deblock_luma(pix, step, along, alpha, beta, tc0);
          }
        }
      }
      if (alpha_c == 0) continue;
      for (int comp = 0; comp < 2; ++comp) {
        uint8_t* p = (comp == 0 ? c->in_u : c->in_v) + mby * 8 * cs + mbx * 8;
        for (int dir = 0; dir < 2; ++dir) {
          const int step = dir == 0 ? 1 : cs, along = dir == 0 ? cs : 1;
          // Chroma has transform edges only at samples 0 and 4, which take the strengths of luma
          // edges 0 and 2. Each strength then covers two chroma samples.
          for (int e = 0; e < 4; e += 2) {
            const uint8_t* s = bs[dir][e];
            if ((s[0] | s[1] | s[2] | s[3]) == 0) continue;
            uint8_t* pix = p + (dir == 0 ? e * 2 : e * 2 * cs);
            if (s[0] == 4 && s[1] == 4 && s[2] == 4 && s[3] == 4) {
              c->k.deblock_chroma_intra(pix, step, along, alpha_c, beta_c);
            } else {
              int8_t tc0[4];
              for (int i = 0; i < 4; ++i)
                tc0[i] = s[i] ? static_cast<int8_t>(kTc0[qpc][(s[i] < 3 ? s[i] : 3) - 1]) : -1;
              c->k.deblock_chroma(pix, step, along, alpha_c, beta_c, tc0);
            }
          }
        }
      }
    }
}

}  // namespace h264enc
