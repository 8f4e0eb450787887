// Direct prediction (clause 8.4.1.2): spatial and temporal, for B_Skip,
// B_Direct_16x16 and the direct 8x8 blocks of B_8x8, and the per-slice
// tables it needs (the picture's reference identities, the map from
// co-located reference indices to list 0, DistScaleFactor).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inter.h"
#include "inter_internal.h"

namespace {

constexpr int kTop = kCache0 - 8;
constexpr int kBlock8Pos[4] = {kCache0, kCache0 + 2, kCache0 + 16, kCache0 + 18};
constexpr int kBlock8Dc[4] = {3, 4, 6, 7};
constexpr int kCorner[4] = {0, 3, 12, 15};  // corner 4x4 block of each 8x8, raster

inline int MinPositive(int x, int y) { return (x >= 0 && y >= 0) ? std::min(x, y) : std::max(x, y); }

inline int Clip(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// The co-located macroblock in RefPicList1[0].
struct Col {
  bool intra = true;
  uint16_t type = 0;
  const int32_t* mv[2] = {};
  const int8_t* ref[2] = {};
  bool long_term = false;
  bool corners = false;  // mv holds the corner vector of each 8x8 only
};

// The co-located macroblock's address in its picture (null: none).
inline const H264D_PICTURE* ColPicture(const H264D_MB_CTX* mb, int32_t* addr) {
  const H264D_REF_ENTRY& e = mb->slice->ref_list[1][0];
  const H264D_PICTURE* p = e.pic;
  // A picture that was no reference when it began kept no motion: a stream
  // that makes it one later gets none from it.
  if (p == nullptr || p->mb_types == nullptr || p->col_step == 0) return nullptr;
  *addr = mb->mb_addr;
  if (mb->field) {
    *addr = ((mb->mb_y << 1) + (e.structure == 2 ? 1 : 0)) * mb->img->width_mb + mb->mb_x;
  }
  return p;
}

// The co-located motion is cold (a picture decoded earlier): the lines of
// the macroblock two to the right are asked for early, so that direct
// macroblocks in a run do not each wait on their loads.
inline void PrefetchCol(const H264D_MB_CTX* mb, const H264D_PICTURE* p, int32_t addr) {
  if (mb->mb_x + 2 < mb->img->width_mb) {
    PrefetchLine(p->own_mv[0] + p->col_step * (addr + 2));
    PrefetchLine(p->own_mv[1] + p->col_step * (addr + 2));
  }
}

// For a macroblock that does not read its own co-located motion: the
// next ones may.
void PrefetchColAhead(const H264D_MB_CTX* mb) {
  int32_t addr;
  const H264D_PICTURE* p = ColPicture(mb, &addr);
  if (p != nullptr) PrefetchCol(mb, p, addr);
}

Col GetCol(const H264D_MB_CTX* mb) {
  Col c;
  c.long_term = mb->slice->ref_list[1][0].long_term != 0;
  int32_t addr;
  const H264D_PICTURE* p = ColPicture(mb, &addr);
  if (p == nullptr) return c;
  PrefetchCol(mb, p, addr);
  c.type = p->mb_types[addr];
  c.intra = c.type == 0 || MbIsIntra(c.type);
  c.corners = p->col_step == 4;
  for (int l = 0; l < 2; ++l) {
    c.mv[l] = p->own_mv[l] + p->col_step * addr;
    c.ref[l] = p->ref[l] + 4 * addr;
  }
  return c;
}

// The partition that direct prediction follows: the co-located one, 8x8
// for sub-8x8 blocks under direct_8x8_inference_flag, 16x16 over intra.
inline int ColPartition(const Col& col, bool inference) {
  const int k = col.intra ? 0 : (col.type & MBT_PART);
  return (k == 5 && inference) ? 4 : (k == 0 ? 1 : k);
}

// The co-located block's reference index and vector (list 1 when list 0 is
// not used); false for an intra co-located macroblock.
inline bool ColMotion(const Col& c, int blk, int b8, int* list, int* ref, int32_t* mv) {
  if (c.intra) return false;
  int l = 0;
  int r = c.ref[0][b8];
  if (r < 0) {
    l = 1;
    r = c.ref[1][b8];
  }
  *list = l;
  *ref = r;
  // Under the inference flag every block read is its 8x8's corner or
  // moves with it (the halves of a 16x8 or 8x16 co-located macroblock).
  *mv = c.mv[l][c.corners ? b8 : blk];
  return true;
}

inline bool ColZero(const Col& c, int blk, int b8) {
  int list, ref;
  int32_t mv;
  if (c.long_term || !ColMotion(c, blk, b8, &list, &ref, &mv)) return false;
  const int x = MvX(mv), y = MvY(mv);
  return ref == 0 && x >= -1 && x <= 1 && y >= -1 && y <= 1;
}

// Writes a unit's motion into the caches. The mvds of direct blocks are 0
// for the mvd contexts of the blocks after them in a B_8x8 macroblock; a
// whole direct macroblock leaves them to the save, which zeroes what later
// macroblocks read.
template <bool kMvd, int W, int H>
void WriteRect(H264D_MB_CTX* mb, int pos, const int8_t ref[2], const int32_t mv[2]) {
  // A row's values built once in locals (the caches are bytes and could
  // alias them, which would reload them at every store), then copied.
  for (int l = 0; l < 2; ++l) {
    int8_t r[W];
    int32_t m[W];
    for (int x = 0; x < W; ++x) {
      r[x] = ref[l];
      m[x] = mv[l];
    }
    int8_t* rc = mb->ref_cache[l] + pos;
    int32_t* mc = mb->mv_cache[l] + pos;
    int32_t* dc = mb->inter->mvd_cache[l] + pos;
#pragma GCC unroll 4
    for (int y = 0; y < H; ++y) {
      std::memcpy(rc + 8 * y, r, W);
      std::memcpy(mc + 8 * y, m, 4 * W);
      if (kMvd) std::memset(dc + 8 * y, 0, 4 * W);
    }
  }
}

// The unit shapes have constant sizes, so each copy is a few stores.
template <bool kMvd>
void Write(H264D_MB_CTX* mb, int pos, int w, int h, const int8_t ref[2], const int32_t mv[2]) {
  if (w == 4 && h == 4) {
    WriteRect<kMvd, 4, 4>(mb, pos, ref, mv);
  } else if (w == 2 && h == 2) {
    WriteRect<kMvd, 2, 2>(mb, pos, ref, mv);
  } else if (w == 1 && h == 1) {
    WriteRect<kMvd, 1, 1>(mb, pos, ref, mv);
  } else if (w == 4) {
    WriteRect<kMvd, 4, 2>(mb, pos, ref, mv);
  } else {
    WriteRect<kMvd, 2, 4>(mb, pos, ref, mv);
  }
}

// Spatial direct: the references and vectors of the whole macroblock. It is
// written in place and its fields are read one by one: built for a return
// value or copied whole, GCC stored it field by field and read it back in
// wider loads, and every direct macroblock waited on store forwarding
// stalls (a third of the prediction's time).
struct Spatial {
  int32_t mv[2];
  int8_t ref[2];
  bool zero;  // both references came out negative
};

// The median of three vectors per component, for both lists at once (list
// l's vector in bits 32 l to 32 l + 31): one register of 16-bit lanes
// instead of four unpacked medians.
inline uint64_t MedianOfPairs(uint64_t a, uint64_t b, uint64_t c) {
  using Lanes = int16_t __attribute__((vector_size(16)));
  using Words = uint64_t __attribute__((vector_size(16)));
  const Lanes va = (Lanes)(Words{a, 0});
  const Lanes vb = (Lanes)(Words{b, 0});
  const Lanes vc = (Lanes)(Words{c, 0});
  const Lanes lo = va < vb ? va : vb;
  const Lanes hi = va < vb ? vb : va;
  const Lanes m = hi < vc ? hi : vc;
  const Lanes r = lo < m ? m : lo;
  return ((Words)r)[0];
}

inline uint64_t Pair(const H264D_MB_CTX* mb, int p0, int p1) {
  return static_cast<uint32_t>(mb->mv_cache[0][p0]) |
         (static_cast<uint64_t>(static_cast<uint32_t>(mb->mv_cache[1][p1])) << 32);
}

// The references of both lists from neighbours A, B and C (D where C is not
// available), and each list's vector by the rules of H264D_INTER_PredMv.
void SpatialPrediction(const H264D_MB_CTX* mb, Spatial* s) {
  int ra[2], rb[2], rc[2], cp[2];
  for (int l = 0; l < 2; ++l) {
    const int8_t* ref = mb->ref_cache[l];
    cp[l] = ref[kTop + 4] == -2 ? kTop - 1 : kTop + 4;
    ra[l] = ref[kCache0 - 1];
    rb[l] = ref[kTop];
    rc[l] = ref[cp[l]];
    s->ref[l] = static_cast<int8_t>(MinPositive(ra[l], MinPositive(rb[l], rc[l])));
  }
  s->zero = s->ref[0] < 0 && s->ref[1] < 0;
  if (s->zero) {
    s->ref[0] = s->ref[1] = 0;
    s->mv[0] = s->mv[1] = 0;
    return;
  }
  const uint64_t median = MedianOfPairs(Pair(mb, kCache0 - 1, kCache0 - 1), Pair(mb, kTop, kTop),
                                        Pair(mb, cp[0], cp[1]));
  for (int l = 0; l < 2; ++l) {
    const int r = s->ref[l];
    const int32_t* mv = mb->mv_cache[l];
    const int match = (ra[l] == r) + (rb[l] == r) + (rc[l] == r);
    if (r < 0) {
      s->mv[l] = 0;
    } else if (match == 1) {
      // Also the "only A available" case: r is then A's reference.
      s->mv[l] = ra[l] == r ? mv[kCache0 - 1] : (rb[l] == r ? mv[kTop] : mv[cp[l]]);
    } else {
      s->mv[l] = static_cast<int32_t>(static_cast<uint32_t>(median >> (32 * l)));
    }
  }
}

template <bool kMvd>
void SpatialUnit(H264D_MB_CTX* mb, const Spatial& s, const Col& col, int pos, int w, int h, int blk,
                 int b8) {
  if (s.zero || !ColZero(col, blk, b8)) {
    Write<kMvd>(mb, pos, w, h, s.ref, s.mv);
    return;
  }
  const int32_t mv[2] = {s.ref[0] == 0 ? 0 : s.mv[0], s.ref[1] == 0 ? 0 : s.mv[1]};
  Write<kMvd>(mb, pos, w, h, s.ref, mv);
}

// The motion of a temporal direct unit; false for a co-located reference
// that maps outside the active list 0.
bool TemporalMotion(const H264D_MB_CTX* mb, const Col& col, int blk, int b8, int8_t ref[2],
                    int32_t mv[2]) {
  ref[0] = ref[1] = 0;
  mv[0] = mv[1] = 0;
  int list, rc;
  int32_t mvc;
  if (ColMotion(col, blk, b8, &list, &rc, &mvc)) {
    const H264D_SLICE_CTX* s = mb->slice;
    const int idx = rc < 0 ? 0 : mb->inter->l0_map[list][rc & 31];
    if (idx >= s->num_ref_idx_active[0]) return false;
    ref[0] = static_cast<int8_t>(idx);
    H264D_INTER_TemporalMv(mb->inter->dist_scale[idx], s->ref_list[0][idx].long_term != 0, mvc,
                           &mv[0], &mv[1]);
  }
  return true;
}

template <bool kMvd>
bool TemporalUnit(H264D_MB_CTX* mb, const Col& col, int pos, int w, int h, int blk, int b8) {
  int8_t ref[2];
  int32_t mv[2];
  if (!TemporalMotion(mb, col, blk, b8, ref, mv)) return false;
  Write<kMvd>(mb, pos, w, h, ref, mv);
  return true;
}

// Runs `unit` over the units of partition code `part` (1, 2, 3, 4, 5).
template <typename F>
bool ForUnits(int part, F unit) {
  switch (part) {
    case 2:
      return unit(kCache0, 4, 2, 0, 0) && unit(kCache0 + 16, 4, 2, 8, 2);
    case 3:
      return unit(kCache0, 2, 4, 0, 0) && unit(kCache0 + 2, 2, 4, 2, 1);
    case 4:
      for (int i = 0; i < 4; ++i)
        if (!unit(kBlock8Pos[i], 2, 2, kCorner[i], i)) return false;
      return true;
    case 5:
      for (int i = 0; i < 16; ++i) {
        const int x = i & 3, y = i >> 2;
        if (!unit(kCache0 + 8 * y + x, 1, 1, i, 2 * (y >> 1) + (x >> 1))) return false;
      }
      return true;
    default:
      return unit(kCache0, 4, 4, 0, 0);
  }
}

}  // namespace

int32_t H264D_INTER_PredictDirect16x16(H264D_MB_CTX* mb, H264D_MB_MOTION* whole) {
  const bool inference = mb->slice->sps.direct_8x8_inference_flag != 0;
  if (mb->slice->direct_spatial_mv_pred_flag) {
    Spatial s;
    SpatialPrediction(mb, &s);
    // The co-located test only zeroes the vector of a list with reference
    // 0: where no list has both, every block gets the same motion and the
    // co-located macroblock (cold, in an earlier picture) is not read.
    bool still = false;
    if (!s.zero && ((s.ref[0] == 0 && s.mv[0] != 0) || (s.ref[1] == 0 && s.mv[1] != 0))) {
      const Col col = GetCol(mb);
      const int part = ColPartition(col, inference);
      if (part != 1 && !col.long_term) {
        mb->types[0] = static_cast<uint16_t>((mb->types[0] & ~MBT_PART) | part);
        ForUnits(part, [&](int pos, int w, int h, int blk, int b8) {
          SpatialUnit<false>(mb, s, col, pos, w, h, blk, b8);
          return true;
        });
        return H264D_OK;
      }
      still = ColZero(col, 0, 0);
    } else {
      PrefetchColAhead(mb);
    }
    whole->ref[0] = s.ref[0];
    whole->ref[1] = s.ref[1];
    whole->mv[0] = still && s.ref[0] == 0 ? 0 : s.mv[0];
    whole->mv[1] = still && s.ref[1] == 0 ? 0 : s.mv[1];
    mb->types[0] = static_cast<uint16_t>((mb->types[0] & ~MBT_PART) | 1);
    return H264D_OK;
  }
  const Col col = GetCol(mb);
  const int part = ColPartition(col, inference);
  mb->types[0] = static_cast<uint16_t>((mb->types[0] & ~MBT_PART) | part);
  if (part == 1) {
    return TemporalMotion(mb, col, 0, 0, whole->ref, whole->mv) ? H264D_OK : H264D_ERR_DAMAGED;
  }
  const bool ok = ForUnits(part, [&](int pos, int w, int h, int blk, int b8) {
    return TemporalUnit<false>(mb, col, pos, w, h, blk, b8);
  });
  return ok ? H264D_OK : H264D_ERR_DAMAGED;
}

int32_t H264D_INTER_PredictDirect8x8(H264D_MB_CTX* mb, bool* small) {
  const Col col = GetCol(mb);
  const bool inference = mb->slice->sps.direct_8x8_inference_flag != 0;
  const bool spatial = mb->slice->direct_spatial_mv_pred_flag != 0;
  Spatial s{};
  if (spatial) SpatialPrediction(mb, &s);
  for (int i = 0; i < 4; ++i) {
    if (!(mb->sub_types[i] & MBT_DIRECT)) continue;
    mb->inter->direct_cache[kBlock8Dc[i]] = 0x80;
    const int base = kBlock8Pos[i];
    if (inference) {
      if (spatial) {
        SpatialUnit<true>(mb, s, col, base, 2, 2, kCorner[i], i);
      } else if (!TemporalUnit<true>(mb, col, base, 2, 2, kCorner[i], i)) {
        return H264D_ERR_DAMAGED;
      }
      continue;
    }
    *small = true;
    for (int k = 0; k < 4; ++k) {
      const int x = 2 * (i & 1) + (k & 1), y = 2 * (i >> 1) + (k >> 1);
      const int pos = kCache0 + 8 * y + x;
      if (spatial) {
        SpatialUnit<true>(mb, s, col, pos, 1, 1, 4 * y + x, i);
      } else if (!TemporalUnit<true>(mb, col, pos, 1, 1, 4 * y + x, i)) {
        return H264D_ERR_DAMAGED;
      }
    }
  }
  return H264D_OK;
}

void H264D_INTER_TemporalMv(int32_t scale, bool long_term, int32_t mv_col, int32_t* mv0,
                            int32_t* mv1) {
  if (scale == 9999 || long_term) {
    *mv0 = mv_col;
    *mv1 = 0;
    return;
  }
  const int x = (scale * MvX(mv_col) + 128) >> 8;
  const int y = (scale * MvY(mv_col) + 128) >> 8;
  *mv0 = PackMv(x, y);
  *mv1 = PackMv(x - MvX(mv_col), y - MvY(mv_col));
}

int32_t H264D_INTER_DistScale(int32_t poc_cur, int32_t poc0, int32_t poc1) {
  const int tb = Clip(-128, 127, static_cast<int>(static_cast<int64_t>(poc_cur) - poc0));
  const int td = Clip(-128, 127, static_cast<int>(static_cast<int64_t>(poc1) - poc0));
  if (td == 0) return 9999;
  const int tx = (16384 + std::abs(td / 2)) / td;
  return Clip(-1024, 1023, (tb * tx + 32) >> 6);
}

void H264D_INTER_InitL0Map(H264D_IMG_CTX* img, H264D_SLICE_CTX* s, H264D_INTER_CTX* in) {
  H264D_PICTURE* cur = img->cur_pic;
  const int parity = s->structure == 2 ? 1 : 0;
  for (int l = 0; l < 2; ++l) {
    for (int i = 0; i < 256; ++i) {
      const int r = static_cast<int8_t>(i - 1);
      in->ref_ident[l][i] =
          r >= 0 ? reinterpret_cast<uint64_t>(s->ref_list[l][r & 31].identity) : 0;
    }
  }
  for (int l = 0; l < s->list_count; ++l) {
    // Written only when they change: later slices usually repeat the first
    // one's lists while other frame threads may already read them.
    for (int i = 0; i < s->num_ref_idx_active[l] && i < 32; ++i) {
      if (cur->ref_ids[l][parity][i] != s->ref_list[l][i].identity) {
        cur->ref_ids[l][parity][i] = s->ref_list[l][i].identity;
      }
      if (cur->ref_long_term[l][parity][i] != s->ref_list[l][i].long_term) {
        cur->ref_long_term[l][parity][i] = s->ref_list[l][i].long_term;
      }
    }
  }
  if (s->slice_type != kSliceB || s->direct_spatial_mv_pred_flag) return;
  const H264D_REF_ENTRY& c = s->ref_list[1][0];
  const int cpar = c.structure == 2 ? 1 : 0;
  for (int lc = 0; lc < 2; ++lc) {
    for (int i = 0; i < 32; ++i) {
      const uint8_t* id = c.pic != nullptr ? c.pic->ref_ids[lc][cpar][i] : nullptr;
      int map = 0;
      if (id != nullptr) {
        for (int j = 0; j < s->num_ref_idx_active[0]; ++j) {
          if (s->ref_list[0][j].identity == id) {
            map = j;
            break;
          }
        }
      }
      in->l0_map[lc][i] = static_cast<int8_t>(map);
    }
  }
}

void H264D_INTER_InitMVScale(H264D_SLICE_CTX* s, H264D_INTER_CTX* in) {
  if (s->slice_type != kSliceB || s->direct_spatial_mv_pred_flag) return;
  const int32_t poc1 = s->ref_list[1][0].poc;
  for (int i = 0; i < s->num_ref_idx_active[0] && i < 32; ++i) {
    in->dist_scale[i] = H264D_INTER_DistScale(s->curr_poc, s->ref_list[0][i].poc, poc1);
  }
}
