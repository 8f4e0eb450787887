// Motion syntax of P and B macroblocks: the motion caches (fill before,
// save after each macroblock), motion-vector prediction of clause 8.4.1.3,
// reference-index and mvd parsing for every partition shape, P_Skip, and the
// direct prediction of B_Skip, B_Direct_16x16 and direct 8x8 blocks.
#include <algorithm>
#include <cstring>

#include "ecd.h"
#include "inter.h"
#include "inter_internal.h"

namespace {

constexpr int kTop = kCache0 - 8;  // (0, -1)

inline void FillRef(int8_t* ref, int pos, int w, int h, int v) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ref[pos + 8 * y + x] = static_cast<int8_t>(v);
}

inline void FillMv(int32_t* mv, int pos, int w, int h, int32_t v) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mv[pos + 8 * y + x] = v;
}

// Fill of one list's caches before the macroblock's motion is parsed. A
// skipped or direct macroblock (not kCoded) reads fewer of them: the
// references of neighbours A, B and C (D only without C) for its vector
// prediction, the vectors and identities of the left column and the row
// above for the strengths; its motion is written whole afterwards. The
// other reference entries of its neighbours (the row above past B, the left
// column below A) keep the previous macroblock's values: nothing reads them
// for a skipped or direct macroblock, and a new reader must fill them first.
// Inlined: the two lists of a macroblock then share their address work.
template <bool kCoded>
[[gnu::always_inline]] inline void FillList(H264D_MB_CTX* mb, H264D_INTER_CTX* in, int l,
                                            bool cabac) {
  const H264D_IMG_CTX* img = mb->img;
  const H264D_PICTURE* pic = img->cur_pic;
  const int32_t s = img->width_mb << img->field_shift;
  const int32_t addr = mb->mb_addr;
  const int32_t x = mb->mb_x;
  int32_t* mv = mb->mv_cache[l];
  int8_t* ref = mb->ref_cache[l];
  uint64_t* id = mb->refpic_cache[l];
  const uint16_t* t = mb->types;
  // The row above was saved a whole row ago and has left the near caches:
  // the next macroblock's above-right motion is asked for now.
  const int32_t m = pic->mv_mask;
  if (mb->mb_y > 0 && x + 2 < img->width_mb) {
    PrefetchLine(pic->mv[l] + 16 * ((addr - s + 2) & m) + 12);
  }

  if (UsesList(t[2], l)) {
    std::memcpy(mv + kTop, pic->mv[l] + 16 * ((addr - s) & m) + 12, 16);
    const int8_t* r = pic->ref[l] + 4 * (addr - s);
    ref[kTop] = r[2];
    if (kCoded) {
      ref[kTop + 1] = r[2];
      ref[kTop + 2] = ref[kTop + 3] = r[3];
    }
  } else {
    std::memset(mv + kTop, 0, 16);
    std::memset(ref + kTop, t[2] ? -1 : -2, kCoded ? 4 : 1);
  }
  std::memcpy(id + kTop, in->refpic_row[l] + 4 * x, 32);
  const bool left = UsesList(t[1], l);
  for (int y = 0; y < 4; ++y) {
    const int p = kCache0 + 8 * y;
    if (left) {
      mv[p - 1] = mv[p + 3];
      if (kCoded || y == 0) ref[p - 1] = ref[p + 3];
    } else {
      mv[p - 1] = 0;
      if (kCoded || y == 0) ref[p - 1] = static_cast<int8_t>(t[1] ? -1 : -2);
    }
    id[p - 1] = id[p + 3];
  }
  // Only a macroblock with mvds of its own reads its neighbours' (for the
  // contexts); a skipped or direct one leaves its edges to the save.
  if (kCoded && cabac) {
    int32_t* d = in->mvd_cache[l];
    if (UsesList(t[2], l)) {
      std::memcpy(d + kTop, in->mvd_row[l] + 4 * x, 16);
    } else {
      std::memset(d + kTop, 0, 16);
    }
    for (int y = 0; y < 4; ++y) {
      const int p = kCache0 + 8 * y;
      d[p - 1] = left ? d[p + 3] : 0;
    }
  }
  if (!UsesList(t[0], l)) {
    FillRef(ref, kCache0, 4, 4, -1);
    return;
  }
  if (UsesList(t[3], l)) {
    mv[kTop + 4] = pic->mv[l][16 * ((addr - s + 1) & m) + 12];
    ref[kTop + 4] = pic->ref[l][4 * (addr - s + 1) + 2];
  } else {
    mv[kTop + 4] = 0;
    ref[kTop + 4] = static_cast<int8_t>(t[3] ? -1 : -2);
  }
  if (!kCoded && ref[kTop + 4] != -2) return;
  if (UsesList(t[4], l)) {
    mv[kTop - 1] = pic->mv[l][16 * ((addr - s - 1) & m) + 15];
    ref[kTop - 1] = pic->ref[l][4 * (addr - s - 1) + 3];
  } else {
    mv[kTop - 1] = 0;
    ref[kTop - 1] = static_cast<int8_t>(t[4] ? -1 : -2);
  }
  if (kCoded) {
    // Blocks (2, 0) and (2, 2) are decoded after their left neighbours: until
    // then the above-right of (1, 1) and (1, 3) is not available.
    ref[kCache0 + 2] = ref[kCache0 + 18] = -2;
    mv[kCache0 + 2] = mv[kCache0 + 18] = 0;
  }
}

void FillDirectCache(H264D_MB_CTX* mb, H264D_INTER_CTX* in) {
  uint8_t* dc = in->direct_cache;
  const uint16_t up = mb->types[2], left = mb->types[1];
  if (up & MBT_DIRECT) {
    dc[0] = dc[1] = 0x80;
  } else if (up & 0x0004) {
    dc[0] = in->direct_row[2 * mb->mb_x];
    dc[1] = in->direct_row[2 * mb->mb_x + 1];
  } else {
    dc[0] = dc[1] = 0;
  }
  if (left & MBT_DIRECT) {
    dc[2] = dc[5] = 0x80;
  } else if (left & 0x0004) {
    dc[2] = dc[4];
    dc[5] = dc[7];
  } else {
    dc[2] = dc[5] = 0;
  }
  dc[3] = dc[4] = dc[6] = dc[7] = 0;
}

// A list unused by the macroblock: its own blocks in the caches hold no
// vector, no reference and no identity.
void ClearOwnBlocks(H264D_MB_CTX* mb, int l) {
  for (int y = 0; y < 4; ++y) {
    const int p = kCache0 + 8 * y;
    std::memset(mb->mv_cache[l] + p, 0, 16);
    std::memset(mb->ref_cache[l] + p, -1, 4);
    std::memset(mb->refpic_cache[l] + p, 0, 32);
  }
}

void SaveList(H264D_MB_CTX* mb, H264D_INTER_CTX* in, int l, bool cabac, bool skip_or_direct) {
  const H264D_IMG_CTX* img = mb->img;
  H264D_PICTURE* pic = img->cur_pic;
  const int32_t addr = mb->mb_addr;
  const int32_t x = mb->mb_x;
  int32_t* mv = mb->mv_cache[l];
  int8_t* ref = mb->ref_cache[l];
  uint64_t* id = mb->refpic_cache[l];
  int32_t* pmv = pic->mv[l] + 16 * (addr & pic->mv_mask);
  int8_t* pref = pic->ref[l] + 4 * addr;
  // The picture's motion rows are cold: the next macroblock's line is
  // fetched for writing while this one is decoded.
  __builtin_prefetch(pmv + 16, 1);
  if (UsesList(mb->types[0], l)) {
    for (int y = 0; y < 4; ++y) std::memcpy(pmv + 4 * y, mv + kCache0 + 8 * y, 16);
    if (pic->col_step == 4) {
      int32_t* c = pic->own_mv[l] + 4 * addr;
      c[0] = mv[kCache0];
      c[1] = mv[kCache0 + 3];
      c[2] = mv[kCache0 + 24];
      c[3] = mv[kCache0 + 27];
    }
    pref[0] = ref[kCache0];
    pref[1] = ref[kCache0 + 2];
    pref[2] = ref[kCache0 + 16];
    pref[3] = ref[kCache0 + 18];
    // A reference index covers an 8x8 block at least: one identity each.
    const uint64_t* ident = in->ref_ident[l];
    uint64_t v[4];
    for (int q = 0; q < 4; ++q) {
      const int p = kCache0 + 16 * (q >> 1) + 2 * (q & 1);
      v[q] = ident[static_cast<uint8_t>(ref[p] + 1)];
      id[p] = id[p + 1] = id[p + 8] = id[p + 9] = v[q];
    }
    // The row is written from the values: read back from the cache, its
    // 16-byte loads would wait on the 8-byte stores just made (a store
    // forwarding stall, a third of this function's time).
    uint64_t* row = in->refpic_row[l] + 4 * x;
    row[0] = row[1] = v[2];
    row[2] = row[3] = v[3];
    if (cabac) {
      int32_t* d = in->mvd_cache[l];
      if (skip_or_direct) {
        for (int y = 0; y < 4; ++y) d[kCache0 + 3 + 8 * y] = 0;
        std::memset(in->mvd_row[l] + 4 * x, 0, 16);
      } else {
        std::memcpy(in->mvd_row[l] + 4 * x, d + kCache0 + 24, 16);
      }
    }
  } else {
    std::memset(pmv, 0, 64);
    if (pic->col_step == 4) std::memset(pic->own_mv[l] + 4 * addr, 0, 16);
    std::memset(pref, -1, 4);
    ClearOwnBlocks(mb, l);
    std::memset(in->refpic_row[l] + 4 * x, 0, 32);
  }
}

// Save of one list of a macroblock with one motion, from the values: the
// caches' own blocks (read by motion compensation, the strengths and the
// next macroblock's fill) and the picture's and the row's records.
// Inlined: both lists of a macroblock share their address work.
[[gnu::always_inline]] inline void SaveWholeList(H264D_MB_CTX* mb, H264D_INTER_CTX* in, int l,
                                                 bool cabac, int8_t r, int32_t v) {
  H264D_PICTURE* pic = mb->img->cur_pic;
  int32_t* pmv = pic->mv[l] + 16 * (mb->mb_addr & pic->mv_mask);
  __builtin_prefetch(pmv + 16, 1);
  const uint64_t id = in->ref_ident[l][static_cast<uint8_t>(r + 1)];
  // Rows as vector values: as arrays GCC reloads them after every store
  // into the caches.
  using Mv4 = int32_t __attribute__((vector_size(16)));
  using Id4 = uint64_t __attribute__((vector_size(32)));
  const Mv4 mvs = {v, v, v, v};
  const Id4 ids = {id, id, id, id};
  const uint32_t refs = static_cast<uint8_t>(r) * 0x01010101u;
  int32_t* mv = mb->mv_cache[l] + kCache0;
  int8_t* ref = mb->ref_cache[l] + kCache0;
  uint64_t* idc = mb->refpic_cache[l] + kCache0;
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    std::memcpy(mv + 8 * y, &mvs, 16);
    std::memcpy(ref + 8 * y, &refs, 4);
    std::memcpy(idc + 8 * y, &ids, 32);
    std::memcpy(pmv + 4 * y, &mvs, 16);
  }
  if (pic->col_step == 4) std::memcpy(pic->own_mv[l] + 4 * mb->mb_addr, &mvs, 16);
  std::memcpy(pic->ref[l] + 4 * mb->mb_addr, &refs, 4);
  std::memcpy(in->refpic_row[l] + 4 * mb->mb_x, &ids, 32);
  if (cabac) {
    int32_t* d = in->mvd_cache[l];
    for (int y = 0; y < 4; ++y) d[kCache0 + 3 + 8 * y] = 0;
    std::memset(in->mvd_row[l] + 4 * mb->mb_x, 0, 16);
  }
}

// List 1 of a P macroblock: none. A later B macroblock compares both lists
// of this one when deblocking across a slice edge; the caches' own blocks of
// list 1 were cleared when the slice started.
void ClearList1(H264D_MB_CTX* mb, H264D_INTER_CTX* in) {
  H264D_PICTURE* pic = mb->img->cur_pic;
  std::memset(pic->ref[1] + 4 * mb->mb_addr, -1, 4);
  std::memset(in->refpic_row[1] + 4 * mb->mb_x, 0, 32);
}

void SaveP(H264D_MB_CTX* mb, bool skip) {
  H264D_INTER_CTX* in = mb->inter;
  SaveList(mb, in, 0, mb->ecd->cabac_mode != 0, skip);
  ClearList1(mb, in);
}

void SaveB(H264D_MB_CTX* mb, bool skip_or_direct) {
  H264D_INTER_CTX* in = mb->inter;
  const bool cabac = mb->ecd->cabac_mode != 0;
  SaveList(mb, in, 0, cabac, skip_or_direct);
  SaveList(mb, in, 1, cabac, skip_or_direct);
  in->direct_row[2 * mb->mb_x] = in->direct_cache[6];
  in->direct_row[2 * mb->mb_x + 1] = in->direct_cache[7];
}

inline bool ParseRef(H264D_MB_CTX* mb, int l, int pos, int dc, int32_t* out) {
  const int32_t n = mb->slice->num_ref_idx_active[l];
  if (n <= 1) {
    *out = 0;
    return n == 1;
  }
  const uint8_t* direct = mb->slice->slice_type == kSliceB ? mb->inter->direct_cache : nullptr;
  const int32_t v = H264D_ECD_ParseRefIdx(mb->ecd, mb, mb->ref_cache[l] + pos, direct, n, dc);
  *out = v;
  return static_cast<uint32_t>(v) < static_cast<uint32_t>(n);
}

// Parses the mvd of a partition at `pos` and writes vector and mvd.
inline bool ParseMvd(H264D_MB_CTX* mb, int l, int pos, int w, int h, int32_t pred) {
  int32_t* d = mb->inter->mvd_cache[l];
  H264D_ECD_CTX* e = mb->ecd;
  const int32_t mx = H264D_ECD_ParseMVD(e, MvX(d[pos - 1]), MvX(d[pos - 8]), 0);
  if (mx == INT32_MIN) return false;
  const int32_t my = H264D_ECD_ParseMVD(e, MvY(d[pos - 1]), MvY(d[pos - 8]), 1);
  if (my == INT32_MIN) return false;
  // A damaged stream's mvd can reach the 32-bit limits: the sum wraps (in
  // unsigned arithmetic) to the 16 bits a vector keeps, never overflows.
  const auto sum = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  };
  FillMv(mb->mv_cache[l], pos, w, h, PackMv(sum(MvX(pred), mx), sum(MvY(pred), my)));
  FillMv(d, pos, w, h, PackMv(mx, my));
  return true;
}

struct Part {
  int8_t pos, w, h, dc;
};
constexpr Part kParts[4][2] = {
    {},
    {{kCache0, 4, 4, 3}, {}},
    {{kCache0, 4, 2, 3}, {kCache0 + 16, 4, 2, 6}},
    {{kCache0, 2, 4, 3}, {kCache0 + 2, 2, 4, 4}},
};

// 16x16, 16x8, 8x16.
int32_t ParseParts(H264D_MB_CTX* mb, int shape) {
  const uint16_t t = mb->types[0];
  const int lists = mb->slice->list_count;
  const int n = shape == 1 ? 1 : 2;
  const Part* parts = kParts[shape];
  for (int l = 0; l < lists; ++l) {
    for (int p = 0; p < n; ++p) {
      int32_t r = -1;
      if (t & PartListBit(p, l)) {
        if (!ParseRef(mb, l, parts[p].pos, parts[p].dc, &r)) return H264D_ERR_DAMAGED;
      }
      FillRef(mb->ref_cache[l], parts[p].pos, parts[p].w, parts[p].h, r);
    }
  }
  for (int l = 0; l < lists; ++l) {
    for (int p = 0; p < n; ++p) {
      const Part& q = parts[p];
      if (t & PartListBit(p, l)) {
        const int32_t pred = H264D_INTER_PredPartition(mb->mv_cache[l], mb->ref_cache[l], q.pos,
                                                       q.w, mb->ref_cache[l][q.pos], shape, p);
        if (!ParseMvd(mb, l, q.pos, q.w, q.h, pred)) return H264D_ERR_DAMAGED;
      } else {
        FillMv(mb->mv_cache[l], q.pos, q.w, q.h, 0);
        FillMv(mb->inter->mvd_cache[l], q.pos, q.w, q.h, 0);
      }
    }
  }
  return H264D_OK;
}

constexpr int kBlock8Pos[4] = {kCache0, kCache0 + 2, kCache0 + 16, kCache0 + 18};
constexpr int kBlock8Dc[4] = {3, 4, 6, 7};

int32_t Parse8x8(H264D_MB_CTX* mb) {
  H264D_ECD_CTX* e = mb->ecd;
  H264D_INTER_CTX* in = mb->inter;
  const H264D_SLICE_CTX* s = mb->slice;
  const bool is_b = s->slice_type == kSliceB;
  const int lists = s->list_count;
  bool small = false;
  bool any_direct = false;
  for (int i = 0; i < 4; ++i) {
    const int32_t v = H264D_ECD_ParseSubMbType(e, is_b ? 1 : 0);
    if (v < 0 || v > (is_b ? 12 : 3)) return H264D_ERR_DAMAGED;
    mb->sub_types[i] = sub_mb_type_table[is_b ? v : 13 + v].type;
    if (mb->sub_types[i] & MBT_DIRECT) any_direct = true;
    if ((mb->sub_types[i] & 0x000F) != 1) small = true;
  }
  if (any_direct) {
    const int32_t r = H264D_INTER_PredictDirect8x8(mb, &small);
    if (r != H264D_OK) return r;
    // Direct blocks are done; the two inner markers hold again for the
    // blocks still to be predicted.
    for (int l = 0; l < 2; ++l) {
      mb->ref_cache[l][kCache0 + 2] = mb->ref_cache[l][kCache0 + 18] = -2;
    }
  }
  const bool ref0 = (mb->types[0] & MBT_REF0) != 0;
  int8_t refs[2][4];
  for (int l = 0; l < lists; ++l) {
    for (int i = 0; i < 4; ++i) {
      const uint16_t st = mb->sub_types[i];
      if (st & MBT_DIRECT) {
        refs[l][i] = mb->ref_cache[l][kBlock8Pos[i] + 1];
        continue;
      }
      int32_t r = -1;
      if (UsesList(st, l)) {
        if (ref0) {
          r = 0;
        } else if (!ParseRef(mb, l, kBlock8Pos[i], kBlock8Dc[i], &r)) {
          return H264D_ERR_DAMAGED;
        }
      }
      refs[l][i] = static_cast<int8_t>(r);
      FillRef(mb->ref_cache[l], kBlock8Pos[i], 2, 2, r);
      if (i == 1 || i == 3) mb->ref_cache[l][kBlock8Pos[i]] = -2;
    }
  }
  for (int l = 0; l < lists; ++l) {
    int32_t* mv = mb->mv_cache[l];
    int8_t* ref = mb->ref_cache[l];
    for (int i = 0; i < 4; ++i) {
      const uint16_t st = mb->sub_types[i];
      const int base = kBlock8Pos[i];
      ref[base] = refs[l][i];
      if (st & MBT_DIRECT) continue;
      if (!UsesList(st, l)) {
        FillMv(mv, base, 2, 2, 0);
        FillMv(in->mvd_cache[l], base, 2, 2, 0);
        continue;
      }
      const int r = refs[l][i];
      switch (st & 0x000F) {
        case 1:  // 8x8
          if (!ParseMvd(mb, l, base, 2, 2, H264D_INTER_PredMv(mv, ref, base, 2, r)))
            return H264D_ERR_DAMAGED;
          break;
        case 2:  // 8x4
          for (int k = 0; k < 2; ++k) {
            const int p = base + 8 * k;
            if (!ParseMvd(mb, l, p, 2, 1, H264D_INTER_PredMv(mv, ref, p, 2, r)))
              return H264D_ERR_DAMAGED;
          }
          break;
        case 4:  // 4x8
          for (int k = 0; k < 2; ++k) {
            const int p = base + k;
            if (!ParseMvd(mb, l, p, 1, 2, H264D_INTER_PredMv(mv, ref, p, 1, r)))
              return H264D_ERR_DAMAGED;
          }
          break;
        default:  // 4x4
          for (int k = 0; k < 4; ++k) {
            const int p = base + (k & 1) + 8 * (k >> 1);
            if (!ParseMvd(mb, l, p, 1, 1, H264D_INTER_PredMv(mv, ref, p, 1, r)))
              return H264D_ERR_DAMAGED;
          }
          break;
      }
    }
  }
  // Lists the slice does not have (list 1 of P) keep -1 from the fill.
  mb->types[0] = static_cast<uint16_t>((mb->types[0] & ~MBT_PART) | (small ? 5 : 4));
  return H264D_OK;
}

}  // namespace

int32_t H264D_INTER_PredPartition(const int32_t* mv, const int8_t* ref, int32_t pos, int32_t w,
                                  int32_t r, int32_t shape, int32_t part) {
  if (shape == 2) {
    if (part == 0) {
      if (ref[pos - 8] == r) return mv[pos - 8];
    } else if (ref[pos - 1] == r) {
      return mv[pos - 1];
    }
  } else if (shape == 3) {
    if (part == 0) {
      if (ref[pos - 1] == r) return mv[pos - 1];
    } else {
      int c = pos - 8 + w;
      if (ref[c] == -2) c = pos - 9;
      if (ref[c] == r) return mv[c];
    }
  }
  return H264D_INTER_PredMv(mv, ref, pos, w, r);
}

int32_t H264D_INTER_PSkipMv(const int32_t* mv, const int8_t* ref, bool left, bool top) {
  if (!left || !top || (ref[kCache0 - 1] == 0 && mv[kCache0 - 1] == 0) ||
      (ref[kTop] == 0 && mv[kTop] == 0)) {
    return 0;
  }
  return H264D_INTER_PredMv(mv, ref, kCache0, 4, 0);
}

void H264D_INTER_InitSliceCaches(H264D_MB_CTX* mb) {
  if (mb->slice->list_count == 2) return;
  ClearOwnBlocks(mb, 1);
}

void H264D_INTER_FillCaches(H264D_MB_CTX* mb, bool coded) {
  H264D_INTER_CTX* in = mb->inter;
  const bool cabac = mb->ecd->cabac_mode != 0;
  const bool b = mb->slice->list_count == 2;
  if (!coded) {
    FillList<false>(mb, in, 0, cabac);
    if (b) FillList<false>(mb, in, 1, cabac);
    return;
  }
  FillList<true>(mb, in, 0, cabac);
  if (b) {
    FillList<true>(mb, in, 1, cabac);
    FillDirectCache(mb, in);
  }
}

void H264D_INTER_SaveCaches(H264D_MB_CTX* mb, bool skip_or_direct) {
  if (mb->slice->list_count == 2) {
    SaveB(mb, skip_or_direct);
  } else {
    SaveP(mb, skip_or_direct);
  }
}

namespace {

// B_Skip and B_Direct_16x16. Their neighbours read neither their mvds (0)
// nor their direct flags (the type says direct): neither is filled.
int32_t DirectWhole(H264D_MB_CTX* mb) {
  H264D_INTER_FillCaches(mb, false);
  H264D_MB_MOTION m;
  const int32_t r = H264D_INTER_PredictDirect16x16(mb, &m);
  if (r != H264D_OK) return r;
  if ((mb->types[0] & MBT_PART) != 1) {
    SaveB(mb, true);
    return H264D_OK;
  }
  H264D_INTER_CTX* in = mb->inter;
  const bool cabac = mb->ecd->cabac_mode != 0;
  SaveWholeList(mb, in, 0, cabac, m.ref[0], m.mv[0]);
  SaveWholeList(mb, in, 1, cabac, m.ref[1], m.mv[1]);
  return H264D_OK;
}

}  // namespace

int32_t H264D_INTER_ParsePSliceMVandRefIdx(H264D_MB_CTX* mb) {
  H264D_INTER_FillCaches(mb, true);
  const int shape = mb->types[0] & MBT_PART;
  const int32_t r = shape == 4 ? Parse8x8(mb) : ParseParts(mb, shape);
  if (r != H264D_OK) return r;
  SaveP(mb, false);
  return H264D_OK;
}

int32_t H264D_INTER_ParseBSliceMVandRefIdx(H264D_MB_CTX* mb) {
  const uint16_t t = mb->types[0];
  if (t & MBT_DIRECT) return DirectWhole(mb);
  H264D_INTER_FillCaches(mb, true);
  const int shape = t & MBT_PART;
  const int32_t r = shape == 4 ? Parse8x8(mb) : ParseParts(mb, shape);
  if (r != H264D_OK) return r;
  SaveB(mb, false);
  return H264D_OK;
}

void H264D_INTER_ParsePSkip(H264D_MB_CTX* mb) {
  H264D_INTER_FillCaches(mb, false);
  const int32_t v =
      H264D_INTER_PSkipMv(mb->mv_cache[0], mb->ref_cache[0], mb->types[1] != 0, mb->types[2] != 0);
  H264D_INTER_CTX* in = mb->inter;
  SaveWholeList(mb, in, 0, mb->ecd->cabac_mode != 0, 0, v);
  ClearList1(mb, in);
}

int32_t H264D_INTER_ParseBSkip(H264D_MB_CTX* mb) { return DirectWhole(mb); }
