/*
 * Tracks which macroblocks of a picture were decoded and fills in the rest. The status bytes start
 * as lost, are cleared slice by slice, and are widened around errors just before concealment. A
 * Concealer then gives the lost macroblocks one common type and either paints them from estimated
 * block averages or copies them from a reference with the best-fitting vector. Both ways write
 * samples and motion straight into the current picture, so later steps read what earlier ones left
 * there. The scratch arrays in H264D_ERC_CTX carry the intermediate grids and progress marks.
 */
#include "erc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "inter.h"

namespace {

// Stands for a direction without a usable block. Its weight in GuessDc becomes 2^28 / 9999 =
// 26846, tiny beside the 2^28 of a direct neighbour but above zero.
constexpr int32_t kNoDistance = 9999;
// Eight times mid-grey 128, in the scale of BlockDc. A block with no usable neighbour in any
// direction therefore turns out grey.
constexpr int16_t kNoValue = 1024;
constexpr uint16_t kConcealIntraType = MBT_INxN;
constexpr uint16_t kConcealInterType = MBT_P0_L0 | MBT_P1_L0 | 1;  // 16x16, list 0

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A motion vector with its list-0 index. A negative ref means no motion, and ConcealOne passes
// over such candidates.
struct Vector {
  int32_t x, y, ref;
  bool operator==(const Vector& o) const { return x == o.x && y == o.y && ref == o.ref; }
};

// One concealment run over the current frame picture.
class Concealer {
 public:
  Concealer(int32_t flags, H264D_MB_CTX* mb, H264D_SLICE_CTX* slice, H264D_IMG_CTX* img,
            H264D_ERC_CTX* erc, uint8_t* status)
      : flags_(flags),
        mb_(mb),
        slice_(slice),
        img_(img),
        erc_(erc),
        status_(status),
        pic_(img->cur_pic),
        w_(erc->width_mb),
        h_(erc->height_mb),
        ls_(pic_->stride[0]),
        cs_(pic_->stride[1]) {}

  // The types of lost macroblocks are rewritten before any concealment, so from then on IntraTyped
  // on a lost macroblock reports the choice made here, not what the slice data said. One run gives
  // them all the same type.
  int32_t Run() {
    const bool intra = IntraMoreLikely();
    for (int32_t i = 0; i < w_ * h_; ++i) {
      if (Lost(i)) pic_->mb_types[i] = intra ? kConcealIntraType : kConcealInterType;
    }
    int32_t r = H264D_OK;
    if (intra) {
      IntraConcealment();
    } else {
      r = InterConcealment();
    }
    // A failed copy ends the run before edge smoothing, which would otherwise work on areas that
    // were not filled.
    if (r != H264D_OK) return r;
    if (flags_ & kErcEdgeFilter) EdgeFilters();
    return H264D_OK;
  }

 private:
  bool Lost(int32_t addr) const { return (status_[addr] & kErcLost) != 0; }
  bool IntraTyped(int32_t addr) const { return MbIsIntra(pic_->mb_types[addr]); }

  // The list's first entry decides for inter; otherwise a vote of the
  // intact macroblocks, sampled to about fifty.
  bool IntraMoreLikely() const {
    if (slice_->ref_list[0][0].pic != nullptr) return false;
    const int32_t n = w_ * h_;
    int32_t good = 0;
    for (int32_t i = 0; i < n; ++i) good += Lost(i) ? 0 : 1;
    // With four or fewer intact macroblocks the vote is too thin, and the inter path is taken.
    if (good <= 4) return false;
    // With 200 intact macroblocks the step is 4, giving 50 votes; with 99 it is 1 and all 99 vote.
    const int32_t step = std::max(1, good / 50);
    int32_t k = 0, sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (Lost(i)) continue;
      if (k++ % step == 0) sum += IntraTyped(i) ? 1 : -1;
    }
    // A tie goes to inter.
    return sum > 0;
  }

  // ---- Spatial concealment -------------------------------------------------

  static int16_t BlockDc(const uint8_t* p, ptrdiff_t stride) {
    // Returns eight times the block's mean, keeping three fraction bits: a flat block of 128 sums
    // to 8192 and gives 1024. The largest result, 2040, fits int16_t.
    int32_t sum = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) sum += p[y * stride + x];
    return static_cast<int16_t>((sum + 4) >> 3);
  }

  // A block may lend its DC when its macroblock is intact or was not typed
  // intra by the concealment.
  bool Usable(int32_t mbx, int32_t mby) const {
    const int32_t a = mby * w_ + mbx;
    return !Lost(a) || !IntraTyped(a);
  }

  // Weighted DC of the nearest usable block in each direction, on a grid of
  // gw x gh blocks with `shift` block coordinates per macroblock coordinate.
  void GuessDc(int16_t* grid, int32_t gw, int32_t gh, int32_t shift) {
    // Works in place. The blocks being estimated are exactly those Usable rejects, so an estimate
    // is not taken as a source for another one and the scan order does not affect the result.
    for (int32_t by = 0; by < gh; ++by) {
      for (int32_t bx = 0; bx < gw; ++bx) {
        const int32_t mbx = bx >> shift, mby = by >> shift;
        const int32_t a = mby * w_ + mbx;
        if (!Lost(a) || !IntraTyped(a)) continue;
        const int32_t blk = by * gw + bx;
        // Four entries per block, for left, right, above and below. The arrays are sized for the
        // luma grid; the chroma calls reuse their front part.
        int16_t* v = erc_->cand + 4 * blk;
        int32_t* d = erc_->dist + 4 * blk;
        for (int k = 0; k < 4; ++k) {
          v[k] = kNoValue;
          d[k] = kNoDistance;
        }
        // Each search stays in the block's own row or column and stops at the first hit, so the
        // distance is counted in blocks.
        for (int32_t x = bx - 1; x >= 0; --x) {
          if (Usable(x >> shift, mby)) {
            v[0] = grid[by * gw + x];
            d[0] = bx - x;
            break;
          }
        }
        for (int32_t x = bx + 1; x < gw; ++x) {
          if (Usable(x >> shift, mby)) {
            v[1] = grid[by * gw + x];
            d[1] = x - bx;
            break;
          }
        }
        for (int32_t y = by - 1; y >= 0; --y) {
          if (Usable(mbx, y >> shift)) {
            v[2] = grid[y * gw + bx];
            d[2] = by - y;
            break;
          }
        }
        for (int32_t y = by + 1; y < gh; ++y) {
          if (Usable(mbx, y >> shift)) {
            v[3] = grid[y * gw + bx];
            d[3] = y - by;
            break;
          }
        }
        int64_t num = 0, den = 0;
        for (int k = 0; k < 4; ++k) {
          // Weights fall with distance. With 1000 at distance 1 on the left, 1200 at distance 3 on
          // the right and nothing above or below, the sum rounds to 1050. Absent directions still
          // carry a small weight, so den cannot be zero.
          const int64_t wgt = (int64_t{1} << 28) / std::max(d[k], 1);
          num += wgt * v[k];
          den += wgt;
        }
        // Adding half of den rounds to nearest.
        grid[blk] = static_cast<int16_t>((num + den / 2) / den);
      }
    }
  }

  // Smooths the luma DC grid: rows, then columns, each entry against its two
  // unfiltered neighbours.
  void LumaDcFilter() {
    // Also changes entries of intact macroblocks, which does no harm because IntraConcealment
    // paints lost ones only. The first and last entry of a row or column is left alone in that
    // pass.
    const int32_t gw = 2 * w_, gh = 2 * h_;
    int16_t* g = erc_->dc_y;
    auto filter = [](int32_t prev, int32_t cur, int32_t next) {
      // Computes (8 * cur - prev - next) / 6, with 10923 / 65536 standing for one sixth. A flat
      // area keeps its value, while 1060 between two entries of 1000 becomes 1080, so a difference
      // from the neighbours grows by a third.
      return static_cast<int16_t>(((8 * cur - prev - next) * 10923 + 32768) >> 16);
    };
    for (int32_t y = 0; y < gh; ++y) {
      int32_t left = g[y * gw];
      for (int32_t x = 1; x + 1 < gw; ++x) {
        const int32_t cur = g[y * gw + x];
        g[y * gw + x] = filter(left, cur, g[y * gw + x + 1]);
        // Keeps the value from before filtering, since the array entry has just been overwritten.
        left = cur;
      }
    }
    for (int32_t x = 0; x < gw; ++x) {
      int32_t above = g[x];
      for (int32_t y = 1; y + 1 < gh; ++y) {
        const int32_t cur = g[y * gw + x];
        g[y * gw + x] = filter(above, cur, g[(y + 1) * gw + x]);
        above = cur;
      }
    }
  }

  static void FillBlock(uint8_t* p, ptrdiff_t stride, int16_t dc) {
    // Drops the three fraction bits. The filter can push an entry below 0 or above 2040, so the
    // clip is needed.
    const uint8_t v = Clip255(dc >> 3);
    for (int y = 0; y < 8; ++y) std::memset(p + y * stride, v, 8);
  }

  // All averages are measured before anything is painted. The entries of lost blocks are
  // meaningless at first and are replaced by GuessDc, which must finish before LumaDcFilter uses
  // them as neighbours.
  void IntraConcealment() {
    const int32_t gw = 2 * w_;
    for (int32_t by = 0; by < 2 * h_; ++by)
      for (int32_t bx = 0; bx < gw; ++bx)
        erc_->dc_y[by * gw + bx] = BlockDc(pic_->plane[0] + 8 * by * ls_ + 8 * bx, ls_);
    for (int32_t y = 0; y < h_; ++y) {
      for (int32_t x = 0; x < w_; ++x) {
        const ptrdiff_t off = 8 * y * cs_ + 8 * x;
        erc_->dc_cb[y * w_ + x] = BlockDc(pic_->plane[1] + off, cs_);
        erc_->dc_cr[y * w_ + x] = BlockDc(pic_->plane[2] + off, cs_);
      }
    }
    GuessDc(erc_->dc_y, gw, 2 * h_, 1);
    GuessDc(erc_->dc_cb, w_, h_, 0);
    GuessDc(erc_->dc_cr, w_, h_, 0);
    LumaDcFilter();
    for (int32_t y = 0; y < h_; ++y) {
      for (int32_t x = 0; x < w_; ++x) {
        const int32_t a = y * w_ + x;
        if (!Lost(a) || !IntraTyped(a)) continue;
        for (int k = 0; k < 4; ++k) {
          // k counts the four luma blocks in raster order: k = 3 gives column 2x + 1 and row 2y +
          // 1.
          const int32_t bx = 2 * x + (k & 1), by = 2 * y + (k >> 1);
          FillBlock(pic_->plane[0] + 8 * by * ls_ + 8 * bx, ls_, erc_->dc_y[by * gw + bx]);
        }
        const ptrdiff_t off = 8 * y * cs_ + 8 * x;
        FillBlock(pic_->plane[1] + off, cs_, erc_->dc_cb[a]);
        FillBlock(pic_->plane[2] + off, cs_, erc_->dc_cr[a]);
        // No motion for later pictures that look at this one.
        for (int l = 0; l < 2; ++l) {
          // 64 bytes are the sixteen packed vectors of the macroblock, and -1 in the four
          // reference entries marks the list as unused.
          std::memset(pic_->mv[l] + 16 * a, 0, 64);
          std::memset(pic_->ref[l] + 4 * a, -1, 4);
        }
      }
    }
  }

  // ---- Temporal concealment ------------------------------------------------

  // Motion-compensates macroblock (x, y) as one 16x16 list-0 block and
  // records its motion in the picture.
  int32_t DecodeErMb(int32_t x, int32_t y, const Vector& v) {
    // An index outside the active list falls back to entry 0, and the mask keeps the lookup within
    // 32 entries. The call overwrites the macroblock completely, so ConcealOne can repeat it for
    // one candidate after another.
    int32_t ref = v.ref;
    if (ref < 0 || ref >= slice_->num_ref_idx_active[0]) ref = 0;
    const H264D_REF_ENTRY& e = slice_->ref_list[0][ref & 31];
    // A list that holds no picture, or only the picture itself (what a
    // failed list build leaves), has nothing to copy from.
    if (e.plane[0] == nullptr || e.plane[1] == nullptr || e.plane[2] == nullptr ||
        e.plane[0] == pic_->plane[0]) {
      return H264D_ERR_DAMAGED;
    }
    H264D_INTER_CTX* in = mb_->inter;
    const int32_t pw = w_ * 16, ph = h_ * 16;
    uint8_t* dy = pic_->plane[0] + 16 * y * ls_ + 16 * x;
    uint8_t* dcb = pic_->plane[1] + 8 * y * cs_ + 8 * x;
    uint8_t* dcr = pic_->plane[2] + 8 * y * cs_ + 8 * x;
    H264D_MC_BLOCK b;
    b.ref = e.plane;
    b.dst[0] = dy;
    b.dst[1] = dcb;
    b.dst[2] = dcr;
    // The reference is read with the current picture's strides, so both must share one layout.
    b.src_stride[0] = b.dst_stride[0] = ls_;
    b.src_stride[1] = b.dst_stride[1] = cs_;
    b.plane_w = pw;
    b.plane_h = ph;
    b.x = 16 * x;
    b.y = 16 * y;
    b.mvx = v.x;
    // The chroma vector equals the luma one, as H.264 has it for frame pictures; only fields of
    // opposite parity need a vertical offset.
    b.mvy = b.chroma_mvy = v.y;
    b.edge = 0;
    in->k.luma_put[kMc16x16](in, &b);
    in->k.chroma_put[kMc16x16](in, &b);
    const int32_t a = y * w_ + x;
    const int32_t packed = PackMv(v.x, v.y);
    // The single vector is stored for all sixteen 4x4 blocks, because MotionAt and EdgeSides look
    // up individual blocks. List 1 is marked unused below.
    for (int k = 0; k < 16; ++k) pic_->mv[0][16 * a + k] = packed;
    std::memset(pic_->ref[0] + 4 * a, ref, 4);
    std::memset(pic_->mv[1] + 16 * a, 0, 64);
    std::memset(pic_->ref[1] + 4 * a, -1, 4);
    return H264D_OK;
  }

  // Copies every lost macroblock from the same position in reference 0. The first error is
  // returned at once, leaving the macroblocks after it as they were.
  int32_t ZeroMotionCopy() {
    for (int32_t y = 0; y < h_; ++y) {
      for (int32_t x = 0; x < w_; ++x) {
        const int32_t a = y * w_ + x;
        if (!Lost(a) || IntraTyped(a)) continue;
        const int32_t r = DecodeErMb(x, y, {0, 0, 0});
        if (r != H264D_OK) return r;
      }
    }
    return H264D_OK;
  }

  int32_t InterConcealment() {
    // Pictures whose first slice is of type B take plain copies, without the vector search.
    if (img_->first_slice_type == kSliceB) return ZeroMotionCopy();
    return GuessMv();
  }

  // Co-located motion of RefPicList0[0] as the starting vector of every
  // macroblock still to be concealed.
  void SaveAdjacentBlockMv() {
    const H264D_PICTURE* col = slice_->ref_list[0][0].pic;
    const bool has_motion = col != nullptr && col->mb_types != nullptr && col->mv[0] != nullptr;
    for (int32_t a = 0; a < w_ * h_; ++a) {
      // Frozen macroblocks keep their motion, as it is the source for their neighbours'
      // candidates.
      if (erc_->fixed[a] == 3) continue;
      int32_t mv = 0, ref = 0;
      // The first 4x4 block's vector stands for the whole macroblock. Without usable co-located
      // motion the start is a zero vector on reference 0.
      if (has_motion && !MbIsIntra(col->mb_types[a])) {
        mv = col->mv[0][16 * a];
        ref = col->ref[0][4 * a];
      }
      for (int k = 0; k < 16; ++k) pic_->mv[0][16 * a + k] = mv;
      std::memset(pic_->ref[0] + 4 * a, ref, 4);
    }
  }

  // Intra macroblocks leave the picture's motion arrays untouched: they have
  // no motion.
  Vector MotionAt(int32_t a, int32_t block4, int32_t block8) const {
    if (IntraTyped(a)) return {0, 0, -1};
    const int32_t mv = pic_->mv[0][16 * a + block4];
    return {MvX(mv), MvY(mv), pic_->ref[0][4 * a + block8]};
  }

  // Positions outside the picture give -1, which fails both the > 0 tests and the comparisons with
  // a state, so callers need no bounds checks of their own.
  int32_t Fixed(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return -1;
    return erc_->fixed[y * w_ + x];
  }

  // Sum of absolute differences across the macroblock's edges with every
  // neighbour that already holds samples.
  int64_t BoundaryScore(int32_t x, int32_t y) const {
    // Needs the candidate's samples already in place from DecodeErMb. Neighbours in state 0 are
    // left out since they hold nothing meaningful yet. The same edges count for each candidate of
    // a macroblock, so the sums can be compared directly.
    const uint8_t* p = pic_->plane[0] + 16 * y * ls_ + 16 * x;
    int64_t sad = 0;
    if (Fixed(x - 1, y) > 0)
      for (int i = 0; i < 16; ++i) sad += std::abs(p[i * ls_] - p[i * ls_ - 1]);
    if (Fixed(x + 1, y) > 0)
      for (int i = 0; i < 16; ++i) sad += std::abs(p[i * ls_ + 15] - p[i * ls_ + 16]);
    if (Fixed(x, y - 1) > 0)
      for (int i = 0; i < 16; ++i) sad += std::abs(p[i] - p[i - ls_]);
    if (Fixed(x, y + 1) > 0)
      for (int i = 0; i < 16; ++i) sad += std::abs(p[15 * ls_ + i] - p[16 * ls_ + i]);
    return sad;
  }

  // Tries each candidate vector by really copying the macroblock, scores the seams and keeps the
  // lowest sum. Returns early with the error if a copy fails.
  int32_t ConcealOne(int32_t x, int32_t y) {
    const int32_t a = y * w_ + x;
    // Must be read before the trials, because each trial overwrites the recorded motion.
    const Vector before = MotionAt(a, 0, 0);
    // Eight is the most that can occur: four neighbours, their mean, their median, the zero vector
    // and the previous vector.
    Vector cand[8];
    int n = 0;
    // Neighbours' motion next to the shared edge.
    struct Side {
      int dx, dy, block4, block8;
    };
    // Indexes are in raster order inside the neighbour. The left one supplies 4x4 block 7, in row
    // 1 of its last column, and the one above block 13, in its bottom row.
    static constexpr Side kSides[4] = {{-1, 0, 7, 1}, {1, 0, 4, 0}, {0, -1, 13, 2}, {0, 1, 1, 0}};
    for (const Side& s : kSides) {
      if (Fixed(x + s.dx, y + s.dy) > 0) {
        cand[n++] = MotionAt((y + s.dy) * w_ + x + s.dx, s.block4, s.block8);
      }
    }
    const int neighbours = n;
    // Mean and median make sense only for vectors into the same reference. If all neighbours are
    // intra, the shared ref is -1 and both results are skipped later.
    bool same_ref = neighbours >= 2;
    for (int i = 1; i < neighbours; ++i) same_ref &= cand[i].ref == cand[0].ref;
    if (same_ref) {
      int32_t sx = 0, sy = 0;
      // With three or four neighbours the extremes must come from the vectors themselves. With
      // two, starting at 0 brings zero in as a third value.
      const int32_t start = neighbours >= 3 ? 99999 : 0;
      int32_t max_x = -start, min_x = start, max_y = -start, min_y = start;
      for (int i = 0; i < neighbours; ++i) {
        sx += cand[i].x;
        sy += cand[i].y;
        max_x = std::max(max_x, cand[i].x);
        min_x = std::min(min_x, cand[i].x);
        max_y = std::max(max_y, cand[i].y);
        min_y = std::min(min_y, cand[i].y);
      }
      const int32_t ref = cand[0].ref;
      cand[n++] = {sx / neighbours, sy / neighbours, ref};
      // Sum less extremes leaves the middle. For 4, 8 and 20 that is 32 - 20 - 4 = 8. For two
      // values it is the median with zero: 4 and 8 give 12 - 8 - 0 = 4, while -4 and 8 give 0.
      int32_t mx = sx - max_x - min_x, my = sy - max_y - min_y;
      // Four vectors leave two middle values, so these are averaged.
      if (neighbours == 4) {
        mx /= 2;
        my /= 2;
      }
      cand[n++] = {mx, my, ref};
    }
    cand[n++] = {0, 0, 0};
    // Added last on purpose of the <= below: on equal scores the later candidate wins, so the old
    // vector is kept and the macroblock counts as unchanged.
    cand[n++] = before;
    int64_t best = INT64_MAX;
    Vector win = cand[n - 2];
    for (int i = 0; i < n; ++i) {
      if (cand[i].ref < 0) continue;
      const int32_t r = DecodeErMb(x, y, cand[i]);
      if (r != H264D_OK) return r;
      const int64_t score = BoundaryScore(x, y);
      if (score <= best) {
        best = score;
        win = cand[i];
      }
    }
    // The picture still holds the last trial, so the winner is copied once more to restore its
    // samples and motion.
    const int32_t r = DecodeErMb(x, y, win);
    if (r != H264D_OK) return r;
    // State 2 tells GuessMv that neighbours should be tried again; state 1 says this one has
    // settled.
    erc_->fixed[a] = win == before ? 1 : 2;
    return H264D_OK;
  }

  // Tests the four direct neighbours for exactly this state, so a frozen one does not count as
  // changed.
  bool NeighbourFixed(int32_t x, int32_t y, int32_t value) const {
    return Fixed(x - 1, y) == value || Fixed(x + 1, y) == value || Fixed(x, y - 1) == value ||
           Fixed(x, y + 1) == value;
  }

  // Grows the concealed area from the intact macroblocks inward, sweep by
  // sweep, each macroblock taking the candidate vector whose copy fits its
  // surroundings best.
  int32_t GuessMv() {
    const int32_t n = w_ * h_;
    int32_t frozen = 0;
    for (int32_t a = 0; a < n; ++a) {
      // Macroblocks that need no motion copy are frozen from the start and act as the seeds.
      erc_->fixed[a] = (!Lost(a) || IntraTyped(a)) ? 3 : 0;
      frozen += erc_->fixed[a] == 3;
    }
    // Too few seeds give no useful vectors: a picture 20 macroblocks wide needs at least 11 frozen
    // ones for the search.
    if ((flags_ & kErcZeroMotionOnly) || frozen <= w_ / 2) return ZeroMotionCopy();
    for (;;) {
      // Each round starts the remaining macroblocks from co-located motion, then handles the ring
      // that touches frozen ones.
      SaveAdjacentBlockMv();
      bool processed = false;
      for (int32_t pass = 0; pass <= 9; ++pass) {
        bool changed = false;
        for (int32_t y = 0; y < h_; ++y) {
          for (int32_t x = 0; x < w_; ++x) {
            // Checkerboard order: a pass treats macroblocks whose x ^ y has the same parity as
            // pass. Direct neighbours have the opposite parity, so none of a macroblock's sources
            // changes during the pass.
            if (erc_->fixed[y * w_ + x] == 3 || ((x ^ y ^ pass) & 1)) continue;
            if (!NeighbourFixed(x, y, 3)) continue;
            // Passes 0 and 1 visit each half of the board once. After that a macroblock is retried
            // only if a neighbour's vector has changed, since otherwise its neighbour candidates
            // are the same.
            if (pass >= 2 && !NeighbourFixed(x, y, 2)) continue;
            const int32_t r = ConcealOne(x, y);
            if (r != H264D_OK) return r;
            processed = true;
            changed |= erc_->fixed[y * w_ + x] == 2;
          }
        }
        // Waits for pass 1 so that both halves had their turn; the limit of ten passes stops
        // vectors that keep alternating.
        if (pass >= 1 && !changed) break;
      }
      // Nothing processed means no unfrozen macroblock touches a frozen one. Otherwise each round
      // freezes at least one more, so the loop ends.
      if (!processed) break;
      // Freezing the finished ring makes it the seed for the next one further in.
      for (int32_t a = 0; a < n; ++a)
        if (erc_->fixed[a] != 0) erc_->fixed[a] = 3;
    }
    return H264D_OK;
  }

  // ---- Block-edge smoothing ------------------------------------------------

  // One line across an edge; q0 points at the first sample after it.
  static void FilterLine(uint8_t* q0, ptrdiff_t step, bool p_lost, bool q_lost) {
    uint8_t* p0 = q0 - step;
    const int32_t a = p0[0] - p0[-step];
    const int32_t b = q0[0] - p0[0];
    const int32_t c = q0[step] - q0[0];
    // The part of the step that exceeds the average slope on both sides, so an ordinary gradient
    // is left alone.
    int32_t d = std::abs(b) - ((std::abs(a) + std::abs(c) + 1) >> 1);
    if (d < 0) d = 0;
    if (b < 0) d = -d;
    if (d == 0) return;
    // With one side lost, that side has to cover most of the step: d = 20 becomes 35, and the
    // first sample moves by 7 * 35 >> 4 = 15.
    if (!(p_lost && q_lost)) d = d * 16 / 9;
    static constexpr int kTaps[4] = {7, 5, 3, 1};
    // With 100 beside 120 and both sides lost, d is 20 and the shifts are 8, 6, 3 and 1. The
    // samples at the edge become 108 and 112.
    for (int k = 0; k < 4; ++k) {
      if (p_lost) p0[-k * step] = Clip255(p0[-k * step] + ((kTaps[k] * d) >> 4));
      if (q_lost) q0[k * step] = Clip255(q0[k * step] - ((kTaps[k] * d) >> 4));
    }
  }

  // Whether the edge between blocks (px, py) and (qx, qy) of a grid with
  // `shift` block coordinates per macroblock is smoothed, and which sides.
  bool EdgeSides(int32_t px, int32_t py, int32_t qx, int32_t qy, int32_t shift, bool* p_lost,
                 bool* q_lost) const {
    const int32_t pa = (py >> shift) * w_ + (px >> shift);
    const int32_t qa = (qy >> shift) * w_ + (qx >> shift);
    *p_lost = Lost(pa);
    *q_lost = Lost(qa);
    // Both flags are set even when the answer is no, and an edge between two intact macroblocks is
    // not touched.
    if (!*p_lost && !*q_lost) return false;
    if (IntraTyped(pa) || IntraTyped(qa)) return true;
    const int32_t mp = pic_->mv[0][16 * pa + 8 * (py & 1) + 2 * (px & 1)];
    const int32_t mq = pic_->mv[0][16 * qa + 8 * (qy & 1) + 2 * (qx & 1)];
    // Nearly equal vectors copy adjoining areas, so no seam is expected: (4, 0) beside (5, 0) is
    // left as it is, (4, 0) beside (5, 1) is smoothed.
    return std::abs(MvX(mp) - MvX(mq)) + std::abs(MvY(mp) - MvY(mq)) > 1;
  }

  // Vertical edges come first, and the horizontal ones then work on that result. Both loops start
  // at 1 in their own direction because the picture border has no block before it.
  void FilterGrid(uint8_t* plane, ptrdiff_t stride, int32_t gw, int32_t gh, int32_t shift) {
    bool pl, ql;
    for (int32_t by = 0; by < gh; ++by) {
      for (int32_t bx = 1; bx < gw; ++bx) {
        if (!EdgeSides(bx - 1, by, bx, by, shift, &pl, &ql)) continue;
        uint8_t* q0 = plane + 8 * by * stride + 8 * bx;
        for (int i = 0; i < 8; ++i) FilterLine(q0 + i * stride, 1, pl, ql);
      }
    }
    for (int32_t by = 1; by < gh; ++by) {
      for (int32_t bx = 0; bx < gw; ++bx) {
        if (!EdgeSides(bx, by - 1, bx, by, shift, &pl, &ql)) continue;
        uint8_t* q0 = plane + 8 * by * stride + 8 * bx;
        for (int i = 0; i < 8; ++i) FilterLine(q0 + i, stride, pl, ql);
      }
    }
  }

  void EdgeFilters() {
    // Luma has two 8x8 blocks per macroblock in each direction, hence the shift of 1; chroma has
    // one.
    FilterGrid(pic_->plane[0], ls_, 2 * w_, 2 * h_, 1);
    FilterGrid(pic_->plane[1], cs_, w_, h_, 0);
    FilterGrid(pic_->plane[2], cs_, w_, h_, 0);
  }

  const int32_t flags_;
  H264D_MB_CTX* const mb_;
  const H264D_SLICE_CTX* const slice_;
  const H264D_IMG_CTX* const img_;
  H264D_ERC_CTX* const erc_;
  const uint8_t* const status_;
  // Declared before the strides because members are initialised in declaration order, and ls_ and
  // cs_ read it.
  H264D_PICTURE* const pic_;
  const int32_t w_, h_;
  const ptrdiff_t ls_, cs_;
};

// Rounds up to a multiple of 64: 1 gives 64, and 64 stays 64.
uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

}  // namespace

// Takes the context from the status carver and the arrays from the work carver. If the status
// carver is not placing, the takes are still made but nothing is constructed and handle is not
// written.
int32_t H264D_ERC_Layout(MemCarver* status, MemCarver* work, int32_t width_mb, int32_t height_mb,
                         H264D_ERC_CTX** handle) {
  if (width_mb < 4 || height_mb < 4) return H264D_ERR_PARAM;
  const uint64_t n = static_cast<uint64_t>(width_mb) * height_mb;
  auto* c = status->Take<H264D_ERC_CTX>(64);
  auto* fixed = work->Take(n);
  // Sizes are in bytes: four luma blocks of two bytes make 8 per macroblock, and four candidates
  // for each of them make 32. The distances are twice as wide, hence 64.
  auto* dc_y = work->Take<int16_t>(8 * n);
  auto* dc_cb = work->Take<int16_t>(2 * n);
  auto* dc_cr = work->Take<int16_t>(2 * n);
  auto* cand = work->Take<int16_t>(32 * n);
  auto* dist = work->Take<int32_t>(64 * n);
  // Must come before the construction below, which needs real memory behind the pointers.
  if (!status->placing() || status->failed() || work->failed()) {
    return status->failed() || work->failed() ? H264D_ERR_MEM : H264D_OK;
  }
  static_assert(sizeof(H264D_ERC_CTX) <= 64, "the context fits its 64 bytes");
  new (c) H264D_ERC_CTX{fixed, dc_y, dc_cb, dc_cr, cand, dist, width_mb, height_mb};
  *handle = c;
  return H264D_OK;
}

int32_t H264D_ERC_GetMemSize(int32_t width_mb, int32_t height_mb, uint64_t* status,
                             uint64_t* work) {
  if (status == nullptr || work == nullptr) return H264D_ERR_NULL;
  if (width_mb < 4 || height_mb < 4) return H264D_ERR_PARAM;
  // Has to match the takes in H264D_ERC_Layout, including their rounding. For 120 x 68 macroblocks
  // n is 8160, the first array rounds up to 8192, and the work total is 889472 bytes.
  const uint64_t n = static_cast<uint64_t>(width_mb) * height_mb;
  *status = 64;
  *work = Align64(n) + Align64(8 * n) + 2 * Align64(2 * n) + Align64(32 * n) + 64 * n;
  return H264D_OK;
}

// No buffer sizes are passed in, so both blocks must be at least as large as H264D_ERC_GetMemSize
// reports for the same dimensions.
int32_t H264D_ERC_Create(int32_t width_mb, int32_t height_mb, void* status_memory,
                         void* work_memory, H264D_ERC_CTX** handle) {
  if (status_memory == nullptr || work_memory == nullptr || handle == nullptr)
    return H264D_ERR_NULL;
  uint64_t s = 0, w = 0;
  const int32_t r = H264D_ERC_GetMemSize(width_mb, height_mb, &s, &w);
  if (r != H264D_OK) return r;
  MemCarver sc(static_cast<uint8_t*>(status_memory), s);
  MemCarver wc(static_cast<uint8_t*>(work_memory), w);
  return H264D_ERC_Layout(&sc, &wc, width_mb, height_mb, handle);
}

void H264D_ERC_InitMbStatus(int32_t n, int32_t* lost, uint8_t* status) {
  // Marking each macroblock as its own slice start keeps losses from spreading out of areas no
  // slice has reported.
  std::memset(status, kErcLost | kErcSliceStart, static_cast<size_t>(n));
  *lost = n;
}

void H264D_ERC_SetMbStatus(int32_t n, int32_t last, int32_t first, int32_t error,
                           int32_t* pic_damaged, int32_t* lost, uint8_t* status) {
  // An impossible range is ignored as a whole, leaving those macroblocks lost.
  if (first < 0 || last < first || last >= n) return;
  // Clears the slice-start marks from picture start as well, so that the slice becomes one stretch
  // for the propagation.
  if (last > first) std::memset(status + first, 0, static_cast<size_t>(last - first));
  status[last] = error ? kErcLost : 0;
  // Set last, because first and last may be the same macroblock and the line above would erase the
  // mark.
  status[first] |= kErcSliceStart;
  *lost -= last - first + 1;
  // The count drops by the full range, failed macroblock included, so this flag is what still
  // brings ErrorConcealment to act when the count reaches 0.
  if (error) *pic_damaged = 1;
}

void H264D_ERC_update_mb_status(int32_t n, uint8_t* status) {
  // Backward: the 49 macroblocks before a damaged one in the same slice are
  // suspect too (the error is usually found late).
  constexpr int32_t kFar = 1 << 30;
  int32_t d = kFar;
  for (int32_t i = n - 1; i >= 0; --i) {
    // d is the distance to the next lost macroblock in the slice. A failure at 180 in a slice
    // starting at 100 marks 131 to 179 as well.
    d = (status[i] & kErcLost) ? 0 : std::min(d + 1, kFar);
    if (d < 50) status[i] |= kErcLost;
    // Reset after the mark is applied, so the slice's first macroblock is still covered but the
    // previous slice is not.
    if (status[i] & kErcSliceStart) d = kFar;
  }
  // Forward: nothing after a loss in the same slice can be trusted.
  bool run = false;
  for (int32_t i = 0; i < n; ++i) {
    // Reset before the test, so a slice that begins right after a damaged one starts clean.
    if (status[i] & kErcSliceStart) run = false;
    if (status[i] & kErcLost) {
      run = true;
    } else if (run) {
      status[i] |= kErcLost;
    }
  }
}

int32_t H264D_ERC_ErrorConcealment(int32_t flags, int32_t* lost, H264D_MB_CTX* mb,
                                   H264D_SLICE_CTX* slice, H264D_IMG_CTX* img, H264D_ERC_CTX* erc,
                                   uint8_t* status) {
  const int32_t n = erc->width_mb * erc->height_mb;
  // Both conditions are needed: macroblocks may be missing without a reported error, and an error
  // may be reported with none missing.
  if (*lost == 0 && !img->pic_damaged) return H264D_OK;
  H264D_ERC_update_mb_status(n, status);
  int32_t count = 0;
  // kErcLost is bit 0, so the masked value adds exactly 1 for each lost macroblock. The new count
  // includes those added by the propagation.
  for (int32_t i = 0; i < n; ++i) count += status[i] & kErcLost;
  *lost = count;
  if (count == 0) return H264D_OK;
  return Concealer(flags, mb, slice, img, erc, status).Run();
}
