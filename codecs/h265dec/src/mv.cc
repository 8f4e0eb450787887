// Motion of prediction units: merge candidates (spatial, temporal, combined
// bi-predictive, zero), AMVP predictors with scaling, and the motion fields
// of the picture (4x4 for neighbours and the deblocking filter, 16x16 kept
// for later pictures' temporal candidates).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inter.h"

namespace {

// As masks, these equal 1 << l for list l, the form in which the loops test pred.
constexpr int kL0 = 1, kL1 = 2;

// Only the lists in use are compared, so leftover values in an unused list cannot make equal
// motions look different.
bool SameMotion(const H265D_MVF& a, const H265D_MVF& b) {
  if (a.pred != b.pred) return false;
  for (int l = 0; l < 2; ++l) {
    if (!(a.pred & (1 << l))) continue;
    if (a.ref_idx[l] != b.ref_idx[l] || a.mv[l][0] != b.mv[l][0] || a.mv[l][1] != b.mv[l][1])
      return false;
  }
  return true;
}

// Scales a vector by tb / td in fixed point, where 256 stands for 1. For mv = 16, td = 4 and tb =
// 2: tx is 4096, f is 128 and the result is 8. Negative products are rounded on their magnitude,
// so -16 gives -8. td must not be zero, as it divides.
int16_t ScaleMv(int mv, int td, int tb) {
  td = std::clamp(td, -128, 127);
  tb = std::clamp(tb, -128, 127);
  const int tx = (16384 + std::abs(td) / 2) / td;
  const int f = std::clamp((tb * tx + 32) >> 6, -4096, 4095);
  const int v = f * mv;
  const int s = v < 0 ? -((-v + 127) >> 8) : (v + 127) >> 8;
  return static_cast<int16_t>(std::clamp(s, -32768, 32767));
}

// Candidate lookups for one prediction unit of the CTU.
struct Nbr {
  const H265D_CTU_CTX* c;
  const H265D_MVF* mvf;
  int w4;
  int x_ctb, y_ctb;

  // The inter motion at (x, y) when that 4x4 unit is decoded, in the slice
  // and tile, and not intra; null otherwise.
  const H265D_MVF* At(int x, int y) const {
    // Both are relative to the CTB, so the column to the left and the row above give -1.
    const int x4 = (x - x_ctb) >> 2, y4 = (y - y_ctb) >> 2;
    if (y4 + 1 > 17) return nullptr;
    // Word 0 describes the row above the CTB, and bit 31 of each word the column to its left. Unit
    // column 0 is bit 30, with higher columns on lower bits.
    const uint32_t word = c->mv_avail[y4 + 1];
    const int bit = x4 < 0 ? 31 : 30 - x4;
    if (!((word >> bit) & 1)) return nullptr;
    const H265D_MVF* m = &mvf[(y >> 2) * w4 + (x >> 2)];
    // Intra areas are stored with pred 0 by H265D_INTER_MarkIntra, which is how they are told
    // apart here.
    return m->pred ? m : nullptr;
  }
};

// The collocated motion of list x for the target (POC, long-term) at the
// 16x16 block holding (x, y); false when none.
bool ColMv(const H265D_CTU_CTX* c, const H265D_PIC* col, int x, int y, int lx, int target_poc,
           bool target_lt, int16_t out[2]) {
  const H265D_COL_MV& m = col->col[(y >> 4) * col->col_stride + (x >> 4)];
  if (m.pred == 0) return false;
  int l;
  if (m.pred == kL1) {
    l = 1;
  } else if (m.pred == kL0) {
    l = 0;
  } else {
    // With both lists present, the list being derived is used when no reference follows the
    // current picture. Otherwise the flag itself is the index: a collocated picture from list 0
    // supplies its list 1 motion, and the reverse.
    l = c->sh->no_backward_pred ? lx : c->sh->collocated_from_l0_flag;
  }
  // A long-term and a short-term reference cannot stand in for each other, because POC distance is
  // no measure of motion for a long-term one.
  if (static_cast<bool>(m.long_term[l]) != target_lt) return false;
  const int col_diff = col->poc - m.ref_poc[l];
  const int cur_diff = c->img->poc - target_poc;
  // Equal distances need no scaling, and a zero col_diff has to be caught here because ScaleMv
  // would divide by it.
  if (target_lt || col_diff == cur_diff || col_diff == 0) {
    out[0] = m.mv[l][0];
    out[1] = m.mv[l][1];
  } else {
    out[0] = ScaleMv(m.mv[l][0], col_diff, cur_diff);
    out[1] = ScaleMv(m.mv[l][1], col_diff, cur_diff);
  }
  return true;
}

// The temporal candidate of list lx with reference index ref_idx: the
// bottom-right position in the same CTB row, then the centre.
bool Temporal(const H265D_CTU_CTX* c, int x, int y, int w, int h, int lx, int ref_idx,
              int16_t out[2]) {
  const H265D_SLICE_STATE* sh = c->sh;
  if (!sh->slice_temporal_mvp_enabled_flag) return false;
  const H265D_PIC* col = sh->col_pic;
  if (col == nullptr || col->col == nullptr) return false;
  const H265D_REF_LIST& list = c->img->cur->lists[lx];
  const int poc = list.poc[ref_idx];
  const bool lt = list.long_term[ref_idx] != 0;
  const H265D_SPS* sps = c->sps;
  const int xb = x + w, yb = y + h;
  // A position in the next CTB row is refused even if the picture continues there: with 64-sample
  // CTBs, a 16-high block at y = 48 has yb = 64 and goes to the centre. If the corner is inside
  // but ColMv finds nothing, the centre is tried as well.
  if ((y >> sps->log2_ctb) == (yb >> sps->log2_ctb) && yb < sps->pic_height &&
      xb < sps->pic_width && ColMv(c, col, xb, yb, lx, poc, lt, out))
    return true;
  return ColMv(c, col, x + (w >> 1), y + (h >> 1), lx, poc, lt, out);
}

// Read with kCombL1, entry k names the candidates giving the list 0 and list 1 halves. The pairs
// are ordered so that the first n * (n - 1) entries refer only to candidates below n: for n = 2
// these are (0, 1) and (1, 0).
constexpr uint8_t kCombL0[12] = {0, 1, 0, 2, 1, 2, 0, 3, 1, 3, 2, 3};
constexpr uint8_t kCombL1[12] = {1, 0, 2, 0, 2, 1, 3, 0, 3, 1, 3, 2};

// Builds the candidate list only as far as merge_idx, since later candidates never change earlier
// ones. merge_idx must be below 5, the size of cand.
void Merge(const H265D_CTU_CTX* c, const Nbr& nb, int xCb, int yCb, int nCbS, int xPb, int yPb,
           int w, int h, int part_idx, int merge_idx, H265D_MVF* out) {
  const H265D_SLICE_STATE* sh = c->sh;
  // Taken before the size may be replaced below, because the restriction at the end concerns the
  // unit's real size.
  const int orig = w + h;
  // All units of an 8x8 coding block then share the candidates of the undivided block, so none of
  // them depends on another's motion.
  if (c->pps->log2_parallel_merge_level > 2 && nCbS == 8) {
    xPb = xCb;
    yPb = yCb;
    w = h = nCbS;
    part_idx = 0;
  }
  const int lvl = c->pps->log2_parallel_merge_level;
  // Neighbours in the same merge region count as unavailable, which lets the units of a region be
  // derived independently of each other.
  auto same_mer = [&](int xn, int yn) {
    return (xPb >> lvl) == (xn >> lvl) && (yPb >> lvl) == (yn >> lvl);
  };
  auto spatial = [&](int xn, int yn) -> const H265D_MVF* {
    return same_mer(xn, yn) ? nullptr : nb.At(xn, yn);
  };
  const int pm = c->part_mode;
  H265D_MVF cand[5];
  int n = 0;
  auto done = [&]() { return n > merge_idx; };
  const H265D_MVF* a1 = nullptr;
  // For the second unit of a side-by-side split, the left neighbour is the first unit; merging
  // with it would only recreate the undivided block. The test for b1 does the same for splits into
  // upper and lower parts.
  if (!(part_idx == 1 && (pm == 2 || pm == 6 || pm == 7))) a1 = spatial(xPb - 1, yPb + h - 1);
  if (a1) cand[n++] = *a1;
  // Pruning compares with the neighbours' positions as available, whether
  // or not they were themselves pruned.
  if (!done()) {
    const H265D_MVF* b1 = nullptr;
    if (!(part_idx == 1 && (pm == 1 || pm == 4 || pm == 5))) b1 = spatial(xPb + w - 1, yPb - 1);
    if (b1 && !(a1 && SameMotion(*a1, *b1))) cand[n++] = *b1;
    if (!done()) {
      const H265D_MVF* b0 = spatial(xPb + w, yPb - 1);
      if (b0 && !(b1 && SameMotion(*b1, *b0))) cand[n++] = *b0;
    }
    if (!done()) {
      const H265D_MVF* a0 = spatial(xPb - 1, yPb + h);
      if (a0 && !(a1 && SameMotion(*a1, *a0))) cand[n++] = *a0;
    }
    // At most four spatial candidates are allowed, so the corner counts only when one of the
    // others was missing or pruned. With the temporal one, the list still fits five entries.
    if (!done() && n != 4) {
      const H265D_MVF* b2 = spatial(xPb - 1, yPb - 1);
      if (b2 && !(a1 && SameMotion(*a1, *b2)) && !(b1 && SameMotion(*b1, *b2))) cand[n++] = *b2;
    }
  }
  const bool is_b = sh->slice_type == kSliceB;
  if (!done()) {
    H265D_MVF t{};
    t.ref_idx[0] = t.ref_idx[1] = -1;
    // Merge candidates from the collocated picture always target reference index 0, and list 1 is
    // tried only in B slices.
    if (Temporal(c, xPb, yPb, w, h, 0, 0, t.mv[0])) {
      t.pred |= kL0;
      t.ref_idx[0] = 0;
    }
    if (is_b && Temporal(c, xPb, yPb, w, h, 1, 0, t.mv[1])) {
      t.pred |= kL1;
      t.ref_idx[1] = 0;
    }
    if (t.pred) cand[n++] = t;
  }
  const int max = sh->max_num_merge_cand;
  if (!done() && is_b && n > 1 && n < max) {
    const int orig_n = n;
    const H265D_REF_LIST* lists = c->img->cur->lists;
    for (int k = 0; k < orig_n * (orig_n - 1) && n < max && !done(); ++k) {
      const H265D_MVF& l0 = cand[kCombL0[k]];
      const H265D_MVF& l1 = cand[kCombL1[k]];
      if (!(l0.pred & kL0) || !(l1.pred & kL1)) continue;
      // Both halves would fetch the same block of the same picture, so the pair would predict
      // nothing new. POCs are compared because the two lists may hold one picture at different
      // indices.
      if (lists[0].poc[l0.ref_idx[0]] == lists[1].poc[l1.ref_idx[1]] &&
          l0.mv[0][0] == l1.mv[1][0] && l0.mv[0][1] == l1.mv[1][1])
        continue;
      H265D_MVF m{};
      m.pred = kL0 | kL1;
      m.ref_idx[0] = l0.ref_idx[0];
      m.ref_idx[1] = l1.ref_idx[1];
      std::memcpy(m.mv[0], l0.mv[0], sizeof(m.mv[0]));
      std::memcpy(m.mv[1], l1.mv[1], sizeof(m.mv[1]));
      cand[n++] = m;
    }
  }
  if (!done()) {
    const int refs = is_b ? std::min(sh->num_ref_idx_active[0], sh->num_ref_idx_active[1])
                          : sh->num_ref_idx_active[0];
    int zero = 0;
    while (!done()) {
      H265D_MVF m{};
      // Zero candidates step through the reference indices and then stay at 0: with two references
      // the sequence is 0, 1, 0, 0.
      const int8_t r = static_cast<int8_t>(zero < refs ? zero : 0);
      m.ref_idx[0] = r;
      m.ref_idx[1] = is_b ? r : -1;
      m.pred = is_b ? kL0 | kL1 : kL0;
      cand[n++] = m;
      zero++;
    }
  }
  *out = cand[merge_idx];
  // A sum of 12 means 8x4 or 4x8, sizes for which bi-prediction is not allowed. Only the list 0
  // half is kept; H265D_INTER_DerivePu clears the leftover list 1 vector.
  if (out->pred == (kL0 | kL1) && orig == 12) {
    out->pred = kL0;
    out->ref_idx[1] = -1;
  }
}

// One AMVP neighbour without scaling: its list-x or else list-y vector when
// that reference has the target's POC.
bool NbSamePoc(const H265D_REF_LIST* lists, const H265D_MVF* m, int lx, int poc, int16_t out[2]) {
  if (m == nullptr) return false;
  for (int k = 0; k < 2; ++k) {
    const int l = k == 0 ? lx : 1 - lx;
    // The POC is compared rather than the index, since the other list may hold the same picture at
    // another index. The vector then needs no scaling.
    if ((m->pred & (1 << l)) && lists[l].poc[m->ref_idx[l]] == poc) {
      out[0] = m->mv[l][0];
      out[1] = m->mv[l][1];
      return true;
    }
  }
  return false;
}

// One AMVP neighbour with the long-term test, scaled by the POC distances
// when both references are short-term.
bool NbScaled(const H265D_CTU_CTX* c, const H265D_REF_LIST* lists, const H265D_MVF* m, int lx,
              int poc, bool lt, int16_t out[2]) {
  if (m == nullptr) return false;
  for (int k = 0; k < 2; ++k) {
    const int l = k == 0 ? lx : 1 - lx;
    if (!(m->pred & (1 << l)) || static_cast<bool>(lists[l].long_term[m->ref_idx[l]]) != lt)
      continue;
    const int npoc = lists[l].poc[m->ref_idx[l]];
    // td is the neighbour's distance and tb the target's. At POC 8, with the neighbour referring
    // to 4 and the target being 6, td = 4 and tb = 2, so the vector is halved.
    const int td = c->img->poc - npoc, tb = c->img->poc - poc;
    if (lt || td == tb) {
      out[0] = m->mv[l][0];
      out[1] = m->mv[l][1];
    } else {
      out[0] = ScaleMv(m->mv[l][0], td, tb);
      out[1] = ScaleMv(m->mv[l][1], td, tb);
    }
    return true;
  }
  return false;
}

void Amvp(const H265D_CTU_CTX* c, const Nbr& nb, int xPb, int yPb, int w, int h, int lx,
          int ref_idx, int mvp_flag, int16_t out[2]) {
  const H265D_REF_LIST* lists = c->img->cur->lists;
  const int poc = lists[lx].poc[ref_idx];
  const bool lt = lists[lx].long_term[ref_idx] != 0;
  const H265D_MVF* a[2] = {nb.At(xPb - 1, yPb + h), nb.At(xPb - 1, yPb + h - 1)};
  // True when either left neighbour has inter motion, even if its vector turns out unusable. Only
  // when it is false may the neighbours above be scaled.
  const bool scaled_flag = a[0] || a[1];
  int16_t mva[2] = {0, 0}, mvb[2] = {0, 0};
  // Both left neighbours are tried without scaling before either is scaled, so an exact match at
  // the second wins over a scaled first.
  bool avail_a = NbSamePoc(lists, a[0], lx, poc, mva) || NbSamePoc(lists, a[1], lx, poc, mva);
  if (!avail_a)
    avail_a =
        NbScaled(c, lists, a[0], lx, poc, lt, mva) || NbScaled(c, lists, a[1], lx, poc, lt, mva);
  // The left vector would be entry 0 of the list whatever follows, so the remaining lookups can be
  // skipped.
  if (avail_a && mvp_flag == 0) {
    out[0] = mva[0];
    out[1] = mva[1];
    return;
  }
  const H265D_MVF* b[3] = {nb.At(xPb + w, yPb - 1), nb.At(xPb + w - 1, yPb - 1),
                           nb.At(xPb - 1, yPb - 1)};
  bool avail_b = NbSamePoc(lists, b[0], lx, poc, mvb) || NbSamePoc(lists, b[1], lx, poc, mvb) ||
                 NbSamePoc(lists, b[2], lx, poc, mvb);
  // With no motion on the left, the unscaled vector from above takes the left one's place, and the
  // neighbours above are searched again with scaling for a second candidate. If both come out
  // equal, the comparison below drops one.
  if (!scaled_flag) {
    if (avail_b) {
      avail_a = true;
      mva[0] = mvb[0];
      mva[1] = mvb[1];
    }
    avail_b = NbScaled(c, lists, b[0], lx, poc, lt, mvb) ||
              NbScaled(c, lists, b[1], lx, poc, lt, mvb) ||
              NbScaled(c, lists, b[2], lx, poc, lt, mvb);
  }
  // Starting from zeros makes a missing candidate the zero vector.
  int16_t list[2][2] = {};
  int n = 0;
  if (avail_a) {
    list[n][0] = mva[0];
    list[n++][1] = mva[1];
  }
  if (avail_b && !(avail_a && mva[0] == mvb[0] && mva[1] == mvb[1])) {
    list[n][0] = mvb[0];
    list[n++][1] = mvb[1];
  }
  // The temporal lookup is skipped when the entry chosen by mvp_flag is already filled, as it
  // could only add a later one.
  if (n < 2 && n <= mvp_flag) {
    int16_t t[2];
    if (Temporal(c, xPb, yPb, w, h, lx, ref_idx, t)) {
      list[n][0] = t[0];
      list[n++][1] = t[1];
    }
  }
  out[0] = list[mvp_flag][0];
  out[1] = list[mvp_flag][1];
}

// Writes the motion over a block of the 4x4 field and the 16x16 blocks
// whose top-left sample it covers.
void Store(H265D_CTU_CTX* c, int x, int y, int w, int h, const H265D_MVF& m) {
  H265D_IMG* img = c->img;
  const int w4 = img->w4;
  H265D_MVF* row = img->mvf + (y >> 2) * w4 + (x >> 2);
  for (int j = 0; j < h >> 2; ++j, row += w4)
    for (int i = 0; i < w >> 2; ++i) row[i] = m;
  H265D_PIC* pic = img->cur;
  if (pic->col == nullptr) return;
  const H265D_REF_LIST* lists = pic->lists;
  H265D_COL_MV cm{};
  cm.pred = m.pred;
  for (int l = 0; l < 2; ++l) {
    if (!(m.pred & (1 << l))) continue;
    cm.mv[l][0] = m.mv[l][0];
    cm.mv[l][1] = m.mv[l][1];
    // The POC and long-term mark are stored instead of the index, which means nothing without this
    // slice's lists. ColMv reads them when a later picture uses this one.
    cm.ref_poc[l] = lists[l].poc[m.ref_idx[l]];
    cm.long_term[l] = lists[l].long_term[m.ref_idx[l]];
  }
  // Rounding up finds the first 16-aligned position inside the block. An 8x8 block at (8, 8)
  // starts the loop at 16, its own end, and writes nothing, while one at (16, 0) writes its entry.
  for (int yy = (y + 15) & ~15; yy < y + h; yy += 16)
    for (int xx = (x + 15) & ~15; xx < x + w; xx += 16)
      pic->col[(yy >> 4) * pic->col_stride + (xx >> 4)] = cm;
}

}  // namespace

// Has to run once the slice's reference lists are built and before its units are derived, because
// merge and AMVP use the col_pic, no_backward_pred and ref_id set here.
int32_t H265D_INTER_SliceInit(H265D_FRAME_CTX* f) {
  H265D_SLICE_STATE* sh = f->sh;
  H265D_PIC* cur = f->img->cur;
  const int nl = sh->slice_type == kSliceB ? 2 : 1;
  sh->no_backward_pred = 1;
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < 16; ++i) sh->ref_id[l][i] = 0xFF;
    if (l >= nl) continue;
    const H265D_REF_LIST& list = cur->lists[l];
    for (int i = 0; i < list.count; ++i) {
      if (list.pic[i] == nullptr) return H265D_ERR_STREAM;
      // The slot number identifies the picture itself, so motions can be compared by picture
      // whatever list or index they came from. 0xFF stands for no reference.
      sh->ref_id[l][i] = static_cast<uint8_t>(list.pic[i] - f->dpb->slots);
      if (list.poc[i] > f->img->poc) sh->no_backward_pred = 0;
    }
  }
  const int cl = sh->slice_type == kSliceB && !sh->collocated_from_l0_flag ? 1 : 0;
  // This also rejects an empty list, and it is checked whether or not the slice uses temporal
  // candidates.
  if (sh->collocated_ref_idx >= cur->lists[cl].count) return H265D_ERR_STREAM;
  sh->col_pic = cur->lists[cl].pic[sh->collocated_ref_idx];
  if (sh->col_pic == nullptr) return H265D_ERR_STREAM;
  return H265D_OK;
}

// Must come before the CTU's first unit: it starts mv_avail from the neighbours' availability, to
// which H265D_INTER_DerivePu adds each finished unit, and empties the queue of units.
void H265D_INTER_InitCtu(H265D_CTU_CTX* c) {
  std::memcpy(c->mv_avail, c->avail, sizeof(c->mv_avail));
  c->pu_count = 0;
}

void H265D_INTER_StoreMotion(H265D_CTU_CTX* c, int x, int y, int w, int h, const H265D_MVF& m) {
  Store(c, x, y, w, h, m);
}

// Pred 0 makes the area count as having no motion, both for neighbours in this picture and for
// ColMv in later ones.
void H265D_INTER_MarkIntra(H265D_CTU_CTX* c, int x, int y, int size) {
  H265D_MVF m{};
  m.ref_idx[0] = m.ref_idx[1] = -1;
  m.ref_id[0] = m.ref_id[1] = 0xFF;
  Store(c, x, y, size, size, m);
}

int32_t H265D_INTER_DerivePu(H265D_CTU_CTX* c, int xCb, int yCb, int nCbS, int xPb, int yPb, int w,
                             int h, int part_idx, const H265D_PU_SYNTAX& s) {
  // Checked before anything is stored, so a refused unit leaves the motion fields and the queue
  // untouched.
  if (c->pu_count >= kMaxPusPerCtu) return H265D_ERR_STREAM;
  const Nbr nb{c, c->img->mvf, c->img->w4, c->x_ctb, c->y_ctb};
  H265D_MVF m{};
  if (s.merge_flag) {
    Merge(c, nb, xCb, yCb, nCbS, xPb, yPb, w, h, part_idx, s.merge_idx, &m);
  } else {
    m.ref_idx[0] = m.ref_idx[1] = -1;
    for (int l = 0; l < 2; ++l) {
      // A value of 0 selects list 0 alone, 1 selects list 1 alone, and 2 matches neither test, so
      // both lists are derived.
      if (s.inter_pred_idc == 1 - l) continue;  // the other list only
      m.pred |= static_cast<uint8_t>(1 << l);
      m.ref_idx[l] = static_cast<int8_t>(s.ref_idx[l]);
      int16_t p[2];
      Amvp(c, nb, xPb, yPb, w, h, l, s.ref_idx[l], s.mvp_flag[l], p);
      // Sums wrap at 16 bits.
      m.mv[l][0] = static_cast<int16_t>(static_cast<uint16_t>(p[0] + s.mvd[l][0]));
      m.mv[l][1] = static_cast<int16_t>(static_cast<uint16_t>(p[1] + s.mvd[l][1]));
    }
  }
  // Brings unused lists to one fixed form, including a list 1 vector left by the small-block rule
  // in Merge, so that the stored motion never carries stale values.
  for (int l = 0; l < 2; ++l) {
    if (m.pred & (1 << l)) {
      m.ref_id[l] = c->sh->ref_id[l][m.ref_idx[l]];
    } else {
      m.ref_id[l] = 0xFF;
      m.ref_idx[l] = -1;
      m.mv[l][0] = m.mv[l][1] = 0;
    }
  }
  Store(c, xPb, yPb, w, h, m);
  const int mask = (1 << c->sps->log2_ctb) - 1;
  const int x4 = (xPb & mask) >> 2, y4 = (yPb & mask) >> 2, w4 = w >> 2, h4 = h >> 2;
  // Uses the bit order Nbr::At reads: x4 = 2 and w4 = 4 give 15 << 25, bits 28 down to 25, for
  // columns 2 to 5.
  const uint32_t bits = static_cast<uint32_t>(((uint64_t{1} << w4) - 1) << (31 - x4 - w4));
  // Set only after the candidates were read, so a unit never finds itself as a neighbour, while
  // the next unit of the same coding block can find it.
  for (int r = 0; r < h4; ++r) c->mv_avail[1 + y4 + r] |= bits;
  H265D_PU_INFO& pu = c->pu[c->pu_count++];
  pu.x4 = static_cast<uint8_t>(x4);
  pu.y4 = static_cast<uint8_t>(y4);
  pu.w4 = static_cast<uint8_t>(w4);
  pu.h4 = static_cast<uint8_t>(h4);
  pu.m = m;
  return H265D_OK;
}
