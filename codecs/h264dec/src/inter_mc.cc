// Motion compensation of one inter macroblock: the partition walk with plain
// (averaged) or weighted bi-prediction, the chroma vector of field
// references, the per-slice weight tables, and the module's memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core.h"
#include "inter.h"
#include "inter_internal.h"

namespace {

struct Block {
  int8_t x, y;  // luma offset in the macroblock
  int8_t pos;   // motion-cache position of the block's top-left 4x4 block
};

// Blocks of each partition code (0 behaves as 1) and their kernel size.
struct Walk {
  int count;
  int size;
  Block blocks[16];
};

constexpr Walk MakeWalk(int code) {
  Walk w{};
  switch (code) {
    case 2:
      w = {2, kMc16x8, {{0, 0, kCache0}, {0, 8, kCache0 + 16}}};
      break;
    case 3:
      w = {2, kMc8x16, {{0, 0, kCache0}, {8, 0, kCache0 + 2}}};
      break;
    case 4:
      w = {4, kMc8x8, {{0, 0, kCache0}, {8, 0, kCache0 + 2}, {0, 8, kCache0 + 16}, {8, 8, kCache0 + 18}}};
      break;
    case 5:
      w.count = 16;
      w.size = kMc4x4;
      for (int i = 0; i < 16; ++i) {
        w.blocks[i] = {static_cast<int8_t>(4 * (i & 3)), static_cast<int8_t>(4 * (i >> 2)),
                       static_cast<int8_t>(kCache0 + 8 * (i >> 2) + (i & 3))};
      }
      break;
    default:
      w = {1, kMc16x16, {{0, 0, kCache0}}};
      break;
  }
  return w;
}

// Indexed by the type word's low three bits; codes above 5 do not occur.
constexpr Walk kWalks[8] = {MakeWalk(1), MakeWalk(1), MakeWalk(2), MakeWalk(3),
                            MakeWalk(4), MakeWalk(5), MakeWalk(1), MakeWalk(1)};

struct Geometry {
  int32_t luma_w, luma_h, chroma_w, chroma_h;
  ptrdiff_t ls, cs;
  int32_t field;
  int32_t structure;
};

// The macroblock's blocks share one descriptor: the geometry is set once,
// the block's place and each list's reference and vector as they come.
H264D_MC_BLOCK MakeBlock(const H264D_MB_CTX* mb, const Geometry& g) {
  H264D_MC_BLOCK b;
  b.ref = nullptr;
  b.src_stride[0] = b.dst_stride[0] = g.ls;
  b.src_stride[1] = b.dst_stride[1] = g.cs;
  b.plane_w = g.luma_w;
  b.plane_h = g.luma_h;
  b.x = mb->mb_x * 16;
  b.y = mb->mb_y * 16;
  b.mvx = b.mvy = b.chroma_mvy = 0;
  b.edge = 0;
  return b;
}

// Points the descriptor at block `blk` of the macroblock at mb_x/mb_y.
inline void Place(H264D_MC_BLOCK* b, const H264D_MB_CTX* mb, const Geometry& g, const Block& blk,
                  uint8_t* const dst[3]) {
  b->x = mb->mb_x * 16 + blk.x;
  b->y = mb->mb_y * 16 + blk.y;
  b->dst[0] = dst[0] + blk.y * g.ls + blk.x;
  b->dst[1] = dst[1] + (blk.y >> 1) * g.cs + (blk.x >> 1);
  b->dst[2] = dst[2] + (blk.y >> 1) * g.cs + (blk.x >> 1);
}

// One list's prediction of the placed block.
inline void PredictList(H264D_INTER_CTX* c, const Geometry& g, const H264D_REF_ENTRY& e, int32_t mv,
                        int size, bool avg, H264D_MC_BLOCK* b) {
  b->ref = e.plane;
  b->mvx = MvX(mv);
  b->mvy = MvY(mv);
  (avg ? c->k.luma_avg : c->k.luma_put)[size](c, b);
  int32_t cmvy = b->mvy;
  if (g.field) {
    // Vertical chroma offset between fields of opposite parity.
    cmvy += 2 * (g.structure - e.structure);
    const int32_t top = (b->y >> 1) + (cmvy >> 3);
    if (top < 0 || top + 8 >= g.chroma_h) b->edge = 1;
  }
  b->chroma_mvy = cmvy;
  (avg ? c->k.chroma_avg : c->k.chroma_put)[size](c, b);
}

int32_t Unweighted(H264D_MB_CTX* mb, const Geometry& g, uint8_t* const dst[3]) {
  H264D_INTER_CTX* c = mb->inter;
  const H264D_SLICE_CTX* s = mb->slice;
  const Walk& w = kWalks[mb->types[0] & 7];
  H264D_MC_BLOCK b = MakeBlock(mb, g);
  for (int i = 0; i < w.count; ++i) {
    const Block& blk = w.blocks[i];
    Place(&b, mb, g, blk, dst);
    bool avg = false;
    for (int l = 0; l < 2; ++l) {
      const int r = mb->ref_cache[l][blk.pos];
      if (r < 0) continue;
      const H264D_REF_ENTRY& e = s->ref_list[l][r & 31];
      if (e.plane[0] == nullptr) return H264D_ERR_DAMAGED;
      mb->refs_used[l] |= 1u << (r & 31);
      PredictList(c, g, e, mb->mv_cache[l][blk.pos], w.size, avg, &b);
      avg = true;
    }
  }
  return H264D_OK;
}

// Whether the luma and both chroma weights are 2^logWD.
inline bool Unit(const int32_t w[3], const H264D_SLICE_CTX* s) {
  const int32_t wc = 1 << s->chroma_log2_weight_denom;
  return w[0] == 1 << s->luma_log2_weight_denom && w[1] == wc && w[2] == wc;
}

int32_t Weighted(H264D_MB_CTX* mb, const Geometry& g, uint8_t* const dst[3]) {
  H264D_INTER_CTX* c = mb->inter;
  const H264D_SLICE_CTX* s = mb->slice;
  const Walk& w = kWalks[mb->types[0] & 7];
  H264D_MC_BLOCK b = MakeBlock(mb, g);
  for (int i = 0; i < w.count; ++i) {
    const Block& blk = w.blocks[i];
    Place(&b, mb, g, blk, dst);
    uint8_t* y = b.dst[0];
    uint8_t* cb = b.dst[1];
    uint8_t* cr = b.dst[2];
    const int r0 = mb->ref_cache[0][blk.pos], r1 = mb->ref_cache[1][blk.pos];
    if (r0 >= 0 && s->ref_list[0][r0 & 31].plane[0] == nullptr) return H264D_ERR_DAMAGED;
    if (r1 >= 0 && s->ref_list[1][r1 & 31].plane[0] == nullptr) return H264D_ERR_DAMAGED;
    if (r0 >= 0) mb->refs_used[0] |= 1u << (r0 & 31);
    if (r1 >= 0) mb->refs_used[1] |= 1u << (r1 & 31);
    if (r0 >= 0 && r1 >= 0) {
      if (c->bi_plain[r0][r1]) {
        PredictList(c, g, s->ref_list[0][r0], mb->mv_cache[0][blk.pos], w.size, false, &b);
        PredictList(c, g, s->ref_list[1][r1], mb->mv_cache[1][blk.pos], w.size, true, &b);
        continue;
      }
      const int32_t* w0 = c->bi_w0[r0][r1];
      const int32_t* w1 = c->bi_w1[r0][r1];
      const int32_t o_y = (s->offsets[0][r0][0] + s->offsets[1][r1][0] + 1) >> 1;
      const int32_t co[2] = {(s->offsets[0][r0][1] + s->offsets[1][r1][1] + 1) >> 1,
                             (s->offsets[0][r0][2] + s->offsets[1][r1][2] + 1) >> 1};
      // List 0 into the packed buffers, list 1 into the picture.
      b.dst[0] = c->bi_luma;
      b.dst[1] = c->bi_cb;
      b.dst[2] = c->bi_cr;
      b.dst_stride[0] = 16;
      b.dst_stride[1] = 8;
      PredictList(c, g, s->ref_list[0][r0], mb->mv_cache[0][blk.pos], w.size, false, &b);
      b.dst[0] = y;
      b.dst[1] = cb;
      b.dst[2] = cr;
      b.dst_stride[0] = g.ls;
      b.dst_stride[1] = g.cs;
      PredictList(c, g, s->ref_list[1][r1], mb->mv_cache[1][blk.pos], w.size, false, &b);
      c->k.luma_biweight[w.size](g.ls, w0[0], w1[0], s->luma_log2_weight_denom + 1, o_y, c->bi_luma, y);
      const int32_t cw0[2] = {w0[1], w0[2]}, cw1[2] = {w1[1], w1[2]};
      c->k.chroma_biweight[w.size](g.cs, cw0, cw1, s->chroma_log2_weight_denom + 1, co, c->bi_cb,
                                   c->bi_cr, cb, cr);
      continue;
    }
    const int l = r0 >= 0 ? 0 : 1;
    const int r = r0 >= 0 ? r0 : r1;
    if (r < 0) continue;
    PredictList(c, g, s->ref_list[l][r], mb->mv_cache[l][blk.pos], w.size, false, &b);
    const int32_t* o = s->offsets[l][r];
    // Weight 2^logWD without offset gives the prediction back.
    if (Unit(s->weights[l][r], s) && o[0] == 0 && o[1] == 0 && o[2] == 0) continue;
    c->k.luma_weight[w.size](g.ls, s->weights[l][r][0], s->luma_log2_weight_denom,
                             s->offsets[l][r][0], y);
    const int32_t cw[2] = {s->weights[l][r][1], s->weights[l][r][2]};
    const int32_t co[2] = {s->offsets[l][r][1], s->offsets[l][r][2]};
    c->k.chroma_weight[w.size](g.cs, cw, s->chroma_log2_weight_denom, co, cb, cr);
  }
  return H264D_OK;
}

Geometry MakeGeometry(const H264D_IMG_CTX* img, ptrdiff_t ls, ptrdiff_t cs) {
  Geometry g;
  g.field = img->field_shift;
  g.luma_w = img->width_px;
  g.luma_h = img->height_px >> g.field;
  g.chroma_w = g.luma_w >> 1;
  g.chroma_h = g.luma_h >> 1;
  g.ls = ls;
  g.cs = cs;
  g.structure = img->cur_pic->structure;
  return g;
}

// v limited to 0..hi (0 when hi is negative).
inline int32_t Within(int32_t v, int32_t hi) { return std::max(0, std::min(v, hi)); }

// Starts, per list, four luma rows and two rows of each chroma plane of the
// area four macroblocks right of (x, y) moved by the list's first vector:
// the rows taken turn with the column, so four macroblocks in a row cover
// the whole area, one line a row, before the interpolation of the
// macroblocks there stalls on it.
void PrefetchAhead(const H264D_MB_CTX* mb, const Geometry& g, int32_t x, int32_t y) {
  const H264D_SLICE_CTX* s = mb->slice;
  const int32_t turn = mb->mb_x & 3;
  for (int l = 0; l < s->list_count; ++l) {
    const int r = mb->ref_cache[l][kCache0];
    if (r < 0) continue;
    const H264D_REF_ENTRY& e = s->ref_list[l][r & 31];
    if (e.plane[0] == nullptr) continue;
    const int32_t mv = mb->mv_cache[l][kCache0];
    const int32_t lx = Within(x + 64 + (MvX(mv) >> 2), g.luma_w - 1);
    const int32_t ly = Within(y + 4 * turn + (MvY(mv) >> 2), g.luma_h - 4);
    const uint8_t* p = e.plane[0] + static_cast<ptrdiff_t>(ly) * g.ls + lx;
    PrefetchLine(p);
    PrefetchLine(p + g.ls);
    PrefetchLine(p + 2 * g.ls);
    PrefetchLine(p + 3 * g.ls);
    const int32_t cx = Within(x / 2 + 32 + (MvX(mv) >> 3), g.chroma_w - 1);
    const int32_t cy = Within(y / 2 + 2 * turn + (MvY(mv) >> 3), g.chroma_h - 2);
    const ptrdiff_t c = static_cast<ptrdiff_t>(cy) * g.cs + cx;
    PrefetchLine(e.plane[1] + c);
    PrefetchLine(e.plane[1] + c + g.cs);
    PrefetchLine(e.plane[2] + c);
    PrefetchLine(e.plane[2] + c + g.cs);
  }
}

}  // namespace

int32_t H264D_INTER_Process(H264D_MB_CTX* mb, uint8_t* const dst[3], const ptrdiff_t strides[2]) {
  const Geometry g = MakeGeometry(mb->img, strides[0], strides[1]);
  const int32_t r = mb->slice->weighting ? Weighted(mb, g, dst) : Unweighted(mb, g, dst);
  // The macroblocks that follow most often read right of this one with a
  // vector like this one's.
  PrefetchAhead(mb, g, mb->mb_x * 16, mb->mb_y * 16);
  return r;
}

void H264D_INTER_ImplicitWeights(int32_t poc_cur, int32_t poc0, int32_t poc1, bool long_term,
                                 int32_t* w0, int32_t* w1) {
  *w0 = *w1 = 32;
  const int64_t d = static_cast<int64_t>(poc1) - poc0;
  const int td = static_cast<int>(d < -128 ? -128 : (d > 127 ? 127 : d));
  if (td == 0 || long_term) return;
  const int scale = H264D_INTER_DistScale(poc_cur, poc0, poc1);
  if ((scale >> 2) < -64 || (scale >> 2) > 128) return;
  *w1 = scale >> 2;
  *w0 = 64 - *w1;
}

void H264D_INTER_CalWeightPredPara(H264D_SLICE_CTX* s, H264D_IMG_CTX* img, H264D_INTER_CTX* in) {
  (void)img;
  if (s->slice_type != kSliceB) return;
  const int idc = s->pps.weighted_bipred_idc;
  if (idc == 0) return;
  if (idc == 2) {
    s->luma_log2_weight_denom = s->chroma_log2_weight_denom = 5;
    for (int l = 0; l < 2; ++l) {
      for (int i = 0; i < 32; ++i) {
        for (int k = 0; k < 3; ++k) {
          s->weights[l][i][k] = 32;
          s->offsets[l][i][k] = 0;
        }
      }
    }
  }
  const int n0 = s->num_ref_idx_active[0], n1 = s->num_ref_idx_active[1];
  for (int i = 0; i < n0 && i < 32; ++i) {
    for (int j = 0; j < n1 && j < 32; ++j) {
      for (int k = 0; k < 3; ++k) {
        int32_t w0, w1;
        if (idc == 2) {
          const H264D_REF_ENTRY& e0 = s->ref_list[0][i];
          const H264D_REF_ENTRY& e1 = s->ref_list[1][j];
          H264D_INTER_ImplicitWeights(s->curr_poc, e0.poc, e1.poc, e0.long_term || e1.long_term,
                                      &w0, &w1);
        } else {
          w0 = s->weights[0][i][k];
          w1 = s->weights[1][j][k];
        }
        in->bi_w0[i][j][k] = w0;
        in->bi_w1[i][j][k] = w1;
      }
      // Equal weights 2^logWD and no offset: (p0 2^L + p1 2^L + 2^L) >>
      // (L + 1) is the rounded average of the plain path (the usual
      // implicit weights of a B picture between its references).
      const int32_t* o0 = s->offsets[0][i];
      const int32_t* o1 = s->offsets[1][j];
      bool zero = true;
      for (int k = 0; k < 3; ++k) zero = zero && ((o0[k] + o1[k] + 1) >> 1) == 0;
      in->bi_plain[i][j] = Unit(in->bi_w0[i][j], s) && Unit(in->bi_w1[i][j], s) && zero;
    }
  }
}

int32_t H264D_INTER_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                           H264D_INTER_CTX** handle) {
  if (width_mb < 4) return H264D_ERR_PARAM;
  auto* c = status->Take<H264D_INTER_CTX>(sizeof(H264D_INTER_CTX));
  auto* mvd0 = work->Take<int32_t>(16 * width_mb);
  auto* mvd1 = work->Take<int32_t>(16 * width_mb);
  auto* id0 = work->Take<uint64_t>(32 * width_mb);
  auto* id1 = work->Take<uint64_t>(32 * width_mb);
  uint8_t* direct = work->Take(2 * width_mb);
  if (!status->placing() || status->failed() || work->failed()) {
    return status->failed() || work->failed() ? H264D_ERR_MEM : H264D_OK;
  }
  new (c) H264D_INTER_CTX();
  std::memset(static_cast<void*>(c), 0, sizeof(H264D_INTER_CTX));
  c->mvd_row[0] = mvd0;
  c->mvd_row[1] = mvd1;
  c->refpic_row[0] = id0;
  c->refpic_row[1] = id1;
  c->direct_row = direct;
  c->width_mb = width_mb;
  std::memset(mvd0, 0, 16 * width_mb);
  std::memset(mvd1, 0, 16 * width_mb);
  std::memset(id0, 0, 32 * width_mb);
  std::memset(id1, 0, 32 * width_mb);
  std::memset(direct, 0, 2 * width_mb);
  *handle = c;
  return H264D_OK;
}

int32_t H264D_INTER_GetMemSize(int32_t width_mb, uint64_t* status, uint64_t* work) {
  if (status == nullptr || work == nullptr) return H264D_ERR_NULL;
  MemCarver s, w;
  H264D_INTER_CTX* unused = nullptr;
  const int32_t r = H264D_INTER_Layout(&s, &w, width_mb, &unused);
  if (r != H264D_OK) return r;
  *status = s.used();
  *work = w.used();
  return H264D_OK;
}

void H264D_INTER_InitFunc(int32_t cpu_features, H264D_INTER_CTX* ctx) {
  H264D_INTER_InstallPlain(&ctx->k);
#if defined(QV_H264D_X86)
  if (cpu_features & kCpuSse41) H264D_INTER_InstallSse41(&ctx->k);
  if ((cpu_features & kCpuSse41) && (cpu_features & kCpuAvx2)) H264D_INTER_InstallAvx2(&ctx->k);
#else
  (void)cpu_features;
#endif
}
