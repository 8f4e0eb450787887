// Boundary strengths (clause 8.7.2.1) of one macroblock, from its caches:
// 4/3 at edges touching intra macroblocks, 2 where a block has
// coefficients, 1 where reference pictures or vectors differ.
#include <cstdlib>
#include <cstring>

#include "deblock.h"

namespace {

inline bool MvDiffers(int32_t a, int32_t b, int32_t limit_y) {
  const int dx = static_cast<int16_t>(a & 0xFFFF) - static_cast<int16_t>(b & 0xFFFF);
  const int dy = static_cast<int16_t>(static_cast<uint32_t>(a) >> 16) -
                 static_cast<int16_t>(static_cast<uint32_t>(b) >> 16);
  return std::abs(dx) >= 4 || std::abs(dy) > limit_y;
}

inline void Set4(uint8_t* b, uint8_t v) { std::memset(b, v, 4); }

inline void Raise(uint8_t* b, bool cond) {
  if (cond) *b = 2;
}

inline uint32_t Word(const uint8_t* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

inline uint32_t Bytes4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t t[4] = {a, b, c, d};
  return Word(t);
}

// Four strengths from two coded-block bits: the first two from bit `a`,
// the last two from bit `b`.
inline uint32_t PairBits(uint32_t bits, int a, int b) {
  const uint8_t x = static_cast<uint8_t>((bits >> a) & 1),
                y = static_cast<uint8_t>((bits >> b) & 1);
  return Bytes4(x, x, y, y);
}

// Raises the four strengths at b (0 or 1 from the motion test) to 2 where
// the byte of `coded` in the same place is non-zero.
inline void RaiseWord(uint8_t* b, uint32_t coded) {
  // 0x80 in each non-zero byte, without carries between bytes.
  const uint32_t set = (((coded & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | coded) & 0x80808080u;
  const uint32_t v = (Word(b) & ~(set >> 7)) | (set >> 6);
  std::memcpy(b, &v, 4);
}

// Cache position of 4x4 block (x, y) in the motion caches and in nnz_cache.
inline int Mp(int x, int y) { return kCache0 + 8 * y + x; }
inline int Np(int x, int y) { return kNnz0 + 8 * y + x; }

void Enable(H264D_LPF_MB* m, const H264D_SLICE_CTX* s) {
  m->enabled = 1;
  m->offset_a = static_cast<int8_t>(s->filter_offset_a);
  m->offset_b = static_cast<int8_t>(s->filter_offset_b);
}

// Whether blocks p and q of the motion caches use other reference pictures
// or vectors at least a sample apart (vertically `limit_y` quarters).
// Blocks with the same identities and vectors, the usual case inside a
// moving area, answer at once.
template <int kLists>
inline bool Differs(const H264D_MB_CTX* mb, int p, int q, int32_t limit_y) {
  const int32_t* mv0 = mb->mv_cache[0];
  const uint64_t* id0 = mb->refpic_cache[0];
  if constexpr (kLists == 1) {
    if (id0[p] != id0[q]) return true;
    return mv0[p] != mv0[q] && MvDiffers(mv0[p], mv0[q], limit_y);
  } else {
    const int32_t* mv1 = mb->mv_cache[1];
    const uint64_t* id1 = mb->refpic_cache[1];
    const uint64_t p0 = id0[p], p1 = id1[p], q0 = id0[q], q1 = id1[q];
    if (p0 == q0 && p1 == q1 && mv0[p] == mv0[q] && mv1[p] == mv1[q]) return false;
    const bool straight = p0 == q0 && p1 == q1;
    const bool crossed = p0 == q1 && p1 == q0;
    if (!straight && !crossed) return true;
    if (p0 != p1) {
      if (straight) return MvDiffers(mv0[p], mv0[q], limit_y) || MvDiffers(mv1[p], mv1[q], limit_y);
      return MvDiffers(mv0[p], mv1[q], limit_y) || MvDiffers(mv1[p], mv0[q], limit_y);
    }
    // Both blocks use one picture twice: both pairings must differ.
    return (MvDiffers(mv0[p], mv0[q], limit_y) || MvDiffers(mv1[p], mv1[q], limit_y)) &&
           (MvDiffers(mv0[p], mv1[q], limit_y) || MvDiffers(mv1[p], mv0[q], limit_y));
  }
}

// Motion test over the four segments of an edge: q blocks at `q0` stepping
// by `step` along the edge, p blocks at -across from them.
void MotionEdge(const H264D_MB_CTX* mb, int q0, int step, int across, int lists, int limit_y,
                uint8_t* out) {
  if (step == 1) {
    // A horizontal edge: both sides are rows of the caches, and rows with
    // the same identities and vectors (a uniformly moving area) differ
    // nowhere; a few wide compares answer that for the whole edge.
    const int p0 = q0 - across;
    bool same = std::memcmp(mb->refpic_cache[0] + p0, mb->refpic_cache[0] + q0, 32) == 0 &&
                std::memcmp(mb->mv_cache[0] + p0, mb->mv_cache[0] + q0, 16) == 0;
    if (same && lists == 2) {
      same = std::memcmp(mb->refpic_cache[1] + p0, mb->refpic_cache[1] + q0, 32) == 0 &&
             std::memcmp(mb->mv_cache[1] + p0, mb->mv_cache[1] + q0, 16) == 0;
    }
    if (same) return;
  }
  for (int k = 0; k < 4; ++k) {
    const int q = q0 + k * step;
    const bool d = lists == 1 ? Differs<1>(mb, q - across, q, limit_y)
                              : Differs<2>(mb, q - across, q, limit_y);
    if (d) out[k] = 1;
  }
}

}  // namespace

void H264D_LPF_BsMotionPlain(const H264D_MB_CTX* mb, int32_t lists, int32_t limit_y, uint32_t edges,
                             uint8_t* bs) {
  std::memset(bs, 0, 32);
  for (int e = 0; e < 4; ++e) {
    if (edges & (1u << e)) MotionEdge(mb, Mp(e, 0), 8, 1, lists, limit_y, bs + 4 * e);
    if (edges & (16u << e)) MotionEdge(mb, Mp(0, e), 1, 8, lists, limit_y, bs + 16 + 4 * e);
  }
}

int32_t H264D_LPF_MotionDiffers(const H264D_MB_CTX* mb, int32_t p, int32_t q, int32_t lists,
                                int32_t limit_y) {
  return lists == 1 ? Differs<1>(mb, p, q, limit_y) : Differs<2>(mb, p, q, limit_y);
}

void H264D_LPF_InitGetBsFunc(H264D_LPF_CTX* ctx, const H264D_SLICE_CTX* slice) {
  // Every slice uses the identity test; it gives the index test's answers
  // wherever that one applies.
  ctx->fast_tests = 0;
  (void)slice;
}

void H264D_LPF_CalcBsIntra(H264D_LPF_CTX* ctx, const H264D_MB_CTX* mb) {
  const H264D_SLICE_CTX* s = mb->slice;
  H264D_LPF_MB* m = &ctx->row[mb->mb_x];
  Enable(m, s);
  uint8_t* bs = m->bs;
  const bool cross = s->not_first_slice && s->disable_deblocking_filter_idc == 2;
  const bool t8 = (mb->types[0] & MBT_T8x8) != 0;
  const bool left = mb->mb_x > 0 && !(cross && mb->slice_num != mb->slice_num_left);
  const bool top = mb->mb_y > 0 && !(cross && mb->slice_num != mb->slice_num_top);
  Set4(bs, left ? 4 : 0);
  Set4(bs + 4, t8 ? 0 : 3);
  Set4(bs + 8, 3);
  Set4(bs + 12, t8 ? 0 : 3);
  Set4(bs + 16, top ? (mb->field ? 3 : 4) : 0);
  Set4(bs + 20, t8 ? 0 : 3);
  Set4(bs + 24, 3);
  Set4(bs + 28, t8 ? 0 : 3);
}

void H264D_LPF_CalcBsInter(H264D_LPF_CTX* ctx, H264D_MB_CTX* mb) {
  const H264D_SLICE_CTX* s = mb->slice;
  H264D_LPF_MB* m = &ctx->row[mb->mb_x];
  Enable(m, s);
  uint8_t* bs = m->bs;
  const int limit_y = mb->field ? 1 : 3;
  const bool cross = s->not_first_slice && s->disable_deblocking_filter_idc == 2;
  const uint16_t type = mb->types[0];
  const bool t8 = (type & MBT_T8x8) != 0;
  const uint32_t cbp = mb->cbp;
  const bool left = mb->mb_x > 0 && !(cross && mb->slice_num != mb->slice_num_left);
  const bool top = mb->mb_y > 0 && !(cross && mb->slice_num != mb->slice_num_top);
  const bool left_inter = left && !MbIsIntra(mb->type_left_raw);
  const bool top_inter = top && !MbIsIntra(mb->type_top_raw);
  // The edges whose motion is tested: the outer ones towards inter
  // neighbours, the inner ones where the partition shape lets it differ
  // (by the partition code: 16x8 splits rows, 8x16 columns, 8x8 both and
  // its sub-blocks every 4x4 edge unless the transform is 8x8).
  static constexpr uint8_t kInnerEdges[8] = {0, 0, 0x40, 0x04, 0x44, 0xEE, 0x44, 0x44};
  const uint32_t edges = (left_inter ? 1u : 0u) | (top_inter ? 16u : 0u) |
                         (kInnerEdges[type & 7] & (t8 ? 0x44u : 0xFFu));
  ctx->k.bs_motion(mb, s->list_count, limit_y, edges, bs);
  if (left && !left_inter) Set4(bs, 4);
  if (top && !top_inter) Set4(bs + 16, mb->field ? 3 : 4);

  // bS 2 where a block on either side has coefficients; an 8x8-transform
  // neighbour is judged by its coded-block bits. Macroblocks without luma
  // coefficients have all their own counts 0.
  const uint8_t* nnz = mb->nnz_cache;
  const bool coded = (cbp & 15) != 0;
  if (left_inter) {
    const uint32_t p = (mb->type_left_raw & MBT_T8x8)
                           ? PairBits(mb->cbp_left, 1, 3)
                           : Bytes4(nnz[Np(-1, 0)], nnz[Np(-1, 1)], nnz[Np(-1, 2)], nnz[Np(-1, 3)]);
    const uint32_t q = !coded ? 0
                       : t8   ? PairBits(cbp, 0, 2)
                              : Bytes4(nnz[Np(0, 0)], nnz[Np(0, 1)], nnz[Np(0, 2)], nnz[Np(0, 3)]);
    if ((p | q) != 0) RaiseWord(bs, p | q);
  }
  if (top_inter) {
    const uint32_t p =
        (mb->type_top_raw & MBT_T8x8) ? PairBits(mb->cbp_top, 2, 3) : Word(nnz + Np(0, -1));
    const uint32_t q = !coded ? 0 : t8 ? PairBits(cbp, 0, 1) : Word(nnz + Np(0, 0));
    if ((p | q) != 0) RaiseWord(bs + 16, p | q);
  }
  if (!coded) return;
  if (t8) {
    Raise(bs + 8, cbp & 3);
    Raise(bs + 9, cbp & 3);
    Raise(bs + 10, cbp & 12);
    Raise(bs + 11, cbp & 12);
    Raise(bs + 24, cbp & 5);
    Raise(bs + 25, cbp & 5);
    Raise(bs + 26, cbp & 10);
    Raise(bs + 27, cbp & 10);
    return;
  }
  for (int e = 1; e < 4; ++e) {
    for (int k = 0; k < 4; ++k) Raise(bs + 4 * e + k, nnz[Np(e - 1, k)] != 0 || nnz[Np(e, k)] != 0);
    RaiseWord(bs + 16 + 4 * e, Word(nnz + Np(0, e - 1)) | Word(nnz + Np(0, e)));
  }
}
