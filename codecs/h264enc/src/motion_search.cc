// Motion estimation of the P 16x16 macroblock: predictive candidates, a
// hexagon search in whole samples, half- and quarter-sample refinement.
#include <atomic>
#include <cstdlib>

#include "enc_context.h"

namespace h264enc {
namespace {

// Bits of a vector-component difference, |d| in quarter samples; written
// once per process (every writer stores the same values).
uint8_t g_mv_bits[4097];
std::atomic<bool> g_mv_bits_ready{false};

// Entries 1 to 6 are the hexagon's points in order around it; entry 0 repeats 6 and entry 7
// repeats 1, so dir - 1 and dir + 1 need no wrapping. kMod6m1 turns such an index back into 1..6.
constexpr int kHexX[8] = {-1, -2, -1, 1, 2, 1, -1, -2};
constexpr int kHexY[8] = {-2, 0, 2, 2, 0, -2, -2, 0};
constexpr int kMod6m1[8] = {6, 1, 2, 3, 4, 5, 6, 1};

// Holds the best whole-sample position (bx, by) and its cost, updated by Try and Cross. The cost
// pointers are offset by the predictor, so negative components are valid indices.
struct Search {
  Context* c;
  const uint8_t* src;
  const uint8_t* ref;  // reference at the macroblock's own position
  int rs;
  int min_x, max_x, min_y, max_y;
  const uint16_t* costx;  // indexed by a vector component in quarter samples
  const uint16_t* costy;
  int bx, by, best;

  // The bounds are exclusive on both sides.
  bool Inside(int x, int y) const { return min_x < x && x < max_x && min_y < y && y < max_y; }
  // Does no range check; the position must satisfy Inside or be clamped beforehand.
  int Cost(int x, int y) const {
    return c->k.sad16x16(src, 16, ref + y * rs + x, rs) + costx[4 * x] + costy[4 * y];
  }
  bool Try(int x, int y) {
    if (!Inside(x, y)) return false;
    const int cost = Cost(x, y);
    if (cost < best) {
      best = cost, bx = x, by = y;
      return true;
    }
    return false;
  }
  // The four direct neighbours of (x, y): at once when all lie inside.
  void Cross(int x, int y) {
    // The centre is passed by value, so a better neighbour does not shift the remaining ones. On
    // equal costs the batch path favours left, then right, up and down, while the fallback starts
    // with up and down.
    if (Inside(x - 1, y) && Inside(x + 1, y) && Inside(x, y - 1) && Inside(x, y + 1)) {
      int sad[4];  // below, right, above, left
      c->k.sad16x16_x4(src, 16, ref + y * rs + x, rs, sad);
      const int cl = sad[3] + costx[4 * (x - 1)] + costy[4 * y];
      const int cr = sad[1] + costx[4 * (x + 1)] + costy[4 * y];
      const int cu = sad[2] + costx[4 * x] + costy[4 * (y - 1)];
      const int cd = sad[0] + costx[4 * x] + costy[4 * (y + 1)];
      if (cl < best) best = cl, bx = x - 1, by = y;
      if (cr < best) best = cr, bx = x + 1, by = y;
      if (cu < best) best = cu, bx = x, by = y - 1;
      if (cd < best) best = cd, bx = x, by = y + 1;
    } else {
      Try(x, y - 1);
      Try(x, y + 1);
      Try(x - 1, y);
      Try(x + 1, y);
    }
  }
};

// Rounds towards zero, so -3 becomes 0 where a shift would give -1.
int TruncDiv4(int v) { return v / 4; }
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Must run before BuildMvCost, which reads the table. The release store pairs with the acquire
// load, so a thread that sees the flag also sees the finished table.
void InitMotionSearchModule() {
  if (g_mv_bits_ready.load(std::memory_order_acquire)) return;
  g_mv_bits[0] = 1;
  for (int d = 1; d <= 4096; ++d) {
    if (d >= 2048) {
      g_mv_bits[d] = 0;
      continue;
    }
    int n = 0;
    while ((d >> (n + 1)) != 0) ++n;
    // n is floor(log2 d), and 2n + 3 is the length of the signed Exp-Golomb code for ±d: 3 bits
    // for d = 1, 7 bits for d = 5.
    g_mv_bits[d] = static_cast<uint8_t>(2 * n + 3);
  }
  g_mv_bits_ready.store(true, std::memory_order_release);
}

// Scales the bit counts by lambda into a table symmetric around index 4096, so it has to be
// rebuilt after SetQuant changes lambda.
void BuildMvCost(Context* c) {
  for (int d = 0; d <= 4096; ++d) {
    const uint16_t v = static_cast<uint16_t>(c->lambda * g_mv_bits[d]);
    c->mvcost[4096 + d] = v;
    c->mvcost[4096 - d] = v;
  }
}

void MvPredictor(const Context* c, int pred[2]) {
  const RefRecord* r = c->cur;
  const int w = c->mb_w, i = c->mb_index;
  const bool has_a = c->mb_x > 0, has_b = c->mb_y > 0;
  int ci = -1;
  // The third neighbour is above right; in the last column, where that does not exist, above left
  // takes its place.
  if (c->mb_y > 0) {
    if (c->mb_x < w - 1)
      ci = i - w + 1;
    else if (c->mb_x > 0)
      ci = i - w - 1;
  }
  const int idx[3] = {has_a ? i - 1 : -1, has_b ? i - w : -1, ci};
  int usable = 0, which = 0;
  int v[3][2] = {{0, 0}, {0, 0}, {0, 0}};
  for (int k = 0; k < 3; ++k) {
    if (idx[k] >= 0 && r->intra[idx[k]] == 0) {
      v[k][0] = r->mvf[2 * idx[k]];
      v[k][1] = r->mvf[2 * idx[k] + 1];
      ++usable;
      which = k;
    }
  }
  // A single usable neighbour is copied. With two or three, the median is taken and an intra or
  // missing one takes part as zero: 8, -4 and an intra neighbour give 0.
  if (usable == 0) {
    pred[0] = pred[1] = 0;
  } else if (usable == 1) {
    pred[0] = v[which][0];
    pred[1] = v[which][1];
  } else {
    for (int comp = 0; comp < 2; ++comp) {
      const int a = v[0][comp], b = v[1][comp], cc = v[2][comp];
      const int mx = a > b ? a : b, mn = a < b ? a : b;
      // Clamping the third value between the other two yields the median: for 8, -4 and 20 it is
      // 8.
      pred[comp] = cc > mx ? mx : (cc < mn ? mn : cc);
    }
  }
}

// Narrows down in stages: the best of up to seven candidates, a whole-sample search around it,
// then fractional positions, with me_option and the early gains deciding how many stages run. The
// result also carries the predictor, from which the caller forms the vector difference.
MeResult BlockMotionSearch(Context* c, int intra_cost) {
  MeResult res;
  MvPredictor(c, res.pred);
  const int x = c->mb_x * 16, y = c->mb_y * 16;
  const int w = c->pad_w, h = c->pic_h;
  Search s;
  s.c = c;
  s.src = c->src_mb;
  s.rs = w + 2 * kLumaBorder;
  s.ref = c->cur->slot[0].y + y * s.rs + x;
  // Lets the block reach at most 13 samples past the left or top edge, and keeps each component
  // within the ±511 range of the search.
  s.min_x = -x - 14 > -512 ? -x - 14 : -512;
  s.max_x = w - x - 3 < 511 ? w - x - 3 : 511;
  s.min_y = -y - 14 > -512 ? -y - 14 : -512;
  s.max_y = h - y - 3 < 511 ? h - y - 3 : 511;
  // cost(v - p) for v in quarter samples, the table is centred at 4096.
  s.costx = c->mvcost + 4096 - res.pred[0];
  s.costy = c->mvcost + 4096 - res.pred[1];

  // Candidates in whole samples.
  const RefRecord* r = c->cur;
  const int i = c->mb_index, mw = c->mb_w;
  int cand[7][2] = {};
  bool any = false;
  {
    const int ia = c->mb_x > 0 ? i - 1 : -1, ib = c->mb_y > 0 ? i - mw : -1;
    int ic = -1;
    if (c->mb_y > 0) ic = c->mb_x < mw - 1 ? i - mw + 1 : (c->mb_x > 0 ? i - mw - 1 : -1);
    const int nb[3] = {ia, ib, ic};
    for (int k = 0; k < 3; ++k) any |= nb[k] >= 0 && r->intra[nb[k]] == 0;
    if (any) {
      cand[1][0] = res.pred[0], cand[1][1] = res.pred[1];
      for (int k = 0; k < 3; ++k)
        if (nb[k] >= 0 && r->intra[nb[k]] == 0) {
          cand[3 + k][0] = r->mvf[2 * nb[k]];
          cand[3 + k][1] = r->mvf[2 * nb[k] + 1];
        }
    }
    // This entry and the one below right have not been rewritten for the current picture yet, so
    // they supply earlier vectors as guesses.
    cand[2][0] = r->mvf[2 * i], cand[2][1] = r->mvf[2 * i + 1];
    if (c->slice_type == kSliceP && c->mb_x + 1 < mw && c->mb_y + 1 < c->mb_h) {
      const int j = i + mw + 1;
      cand[6][0] = r->mvf[2 * j], cand[6][1] = r->mvf[2 * j + 1];
    }
    for (int k = 1; k < 7; ++k) {
      // Cost does not check bounds, so candidates are brought strictly inside them here.
      cand[k][0] = Clamp(TruncDiv4(cand[k][0]), s.min_x + 1, s.max_x - 1);
      cand[k][1] = Clamp(TruncDiv4(cand[k][1]), s.min_y + 1, s.max_y - 1);
    }
  }
  s.bx = s.by = 0;
  s.best = s.Cost(0, 0);
  // The bonus for the zero vector stays in best, so it also counts in the intra test below and in
  // the returned cost, unless another vector wins.
  if (c->slice_type == kSliceP && c->chroma_off != 2) s.best -= 16 * c->lambda;
  for (int k = 1; k < 7; ++k) {
    bool dup = false;
    // Unfilled candidates are zero and are skipped here as duplicates of entry 0.
    for (int j = 0; j < k && !dup; ++j) dup = cand[j][0] == cand[k][0] && cand[j][1] == cand[k][1];
    if (dup) continue;
    const int cost = s.Cost(cand[k][0], cand[k][1]);
    if (cost < s.best) s.best = cost, s.bx = cand[k][0], s.by = cand[k][1];
  }
  const int opt = c->me_option;
  // At the fastest settings the search ends if intra is cheaper by more than a third: intra 1000
  // stops it at best = 1501 but not at 1500. The huge cost makes the caller choose intra.
  if (opt <= 1 && 3LL * intra_cost < 2LL * s.best) {
    res.cost = 1 << 30;
    res.mv[0] = 4 * s.bx;
    res.mv[1] = 4 * s.by;
    return res;
  }

  // Whole-sample search.
  const int c0 = s.best;
  s.Cross(s.bx, s.by);
  bool square = true;
  bool hexagon = true;
  if (opt <= 1) {
    // The gain of the first cross decides the effort: under 100 no further whole-sample search,
    // under 500 just the final square, otherwise the hexagon as well.
    const int g = c0 - s.best;
    if (g < 100)
      square = hexagon = false;
    else if (g < 500)
      hexagon = false;
  }
  if (hexagon) {
    const int cx = s.bx, cy = s.by;
    int dir = 0;
    // Offsets are taken from the saved centre, since Try moves s.bx and s.by. The last direction
    // that improved is the best one.
    for (int d = 1; d <= 6; ++d)
      if (s.Try(cx + kHexX[d], cy + kHexY[d])) dir = d;
    for (int step = 0; step < 7 && dir != 0; ++step) {
      const int px = s.bx, py = s.by;
      int next = 0;
      // After a move just the three points facing the direction of travel are new. If none
      // improves, next stays 0 and the walk ends, at the latest after seven steps.
      for (int k = dir - 1; k <= dir + 1; ++k)
        if (s.Try(px + kHexX[k], py + kHexY[k])) next = kMod6m1[k];
      dir = next;
    }
  }
  if (square) {
    const int cx = s.bx, cy = s.by;
    s.Cross(cx, cy);
    s.Try(cx - 1, cy + 1);
    s.Try(cx + 1, cy + 1);
    s.Try(cx + 1, cy - 1);
    s.Try(cx - 1, cy - 1);
  }
  int mvx = 4 * s.bx, mvy = 4 * s.by;
  int best = s.best;

  if (opt >= 3) {
    const uint8_t* whole = s.ref + s.by * s.rs + s.bx;
    c->k.half_hor(whole, s.rs, c->half_h);
    c->k.half_ver(whole, s.rs, c->half_v);
    // Right is the left plane one column on, and down is the upper plane one row on, so each
    // buffer serves two positions.
    const uint8_t* left = c->half_h;
    const uint8_t* right = c->half_h + 1;
    const uint8_t* up = c->half_v;
    const uint8_t* down = c->half_v + 16;
    const int cx = mvx, cy = mvy;
    int bx = cx, by = cy;
    auto consider = [&](int cost, int vx, int vy) {
      cost += s.costx[vx] + s.costy[vy];
      if (cost < best) best = cost, bx = vx, by = vy;
    };
    consider(c->k.sad16x16(s.src, 16, left, 32), cx - 2, cy);
    consider(c->k.sad16x16(s.src, 16, right, 32), cx + 2, cy);
    consider(c->k.sad16x16(s.src, 16, up, 16), cx, cy - 2);
    consider(c->k.sad16x16(s.src, 16, down, 16), cx, cy + 2);
    // Quarter positions are formed by averaging two nearby whole or half-sample blocks. They
    // surround the whole-sample centre, not the best half-sample position found above.
    if (opt >= 4) {
      const auto& avg = c->k.avg_sad16x16;
      consider(avg(s.src, 16, left, 32, up, 16), cx - 1, cy - 1);
      consider(avg(s.src, 16, left, 32, down, 16), cx - 1, cy + 1);
      consider(avg(s.src, 16, right, 32, up, 16), cx + 1, cy - 1);
      consider(avg(s.src, 16, right, 32, down, 16), cx + 1, cy + 1);
      consider(avg(s.src, 16, whole, s.rs, up, 16), cx, cy - 1);
      consider(avg(s.src, 16, whole, s.rs, down, 16), cx, cy + 1);
      consider(avg(s.src, 16, whole, s.rs, left, 32), cx - 1, cy);
      consider(avg(s.src, 16, whole, s.rs, right, 32), cx + 1, cy);
    }
    mvx = bx, mvy = by;
  }
  res.cost = best;
  res.mv[0] = mvx;
  res.mv[1] = mvy;
  return res;
}

}  // namespace h264enc
