// Error concealment of the CTBs that broken or missing slices left
// undecoded.
#include "erc.h"

#include <algorithm>
#include <cstring>

#include "inter.h"
#include "mem_carver.h"
#include "threads.h"

namespace {

// Keeps a status byte per CTB and turns the marked ones into plausible samples once decoding is
// over. H265D_ERC_InitCtuStatus must run first for a picture, since it sets the map that the
// marking calls write and H265D_ERC_ErrorConcealment reads. Intra damage goes through the DC
// grids: averages of intact blocks, guesses for damaged ones, a luma filter, then flat 8x8 fills.
// Inter damage is copied or motion-predicted from the first list 0 picture, and the motion is
// stored for later pictures. Concealed CTBs stay marked, so they do not serve as intact
// neighbours.
int32_t Ceil(int32_t a, int32_t b) { return (a + b - 1) / b; }

bool Damaged(uint8_t v) { return v == kErcIntra || v == kErcInter; }

// The CTB of grid block (bx, by) of a plane (block size 8 in the plane).
int32_t CtbOf(const H265D_ERC* e, int32_t plane, int32_t bx, int32_t by) {
  // log2 of the blocks per CTB side. With 64x64 CTBs luma gives 3 and chroma 2, so chroma block 5
  // lies in CTB column 5 >> 2 = 1. With 8x8 CTBs chroma gives -1: one chroma block spans 2x2 CTBs
  // and the top left one answers for it.
  const int32_t shift = e->log2_ctb - 3 - (plane ? 1 : 0);
  if (shift <= 0) return (by << -shift) * e->ctb_cols + (bx << -shift);
  return (by >> shift) * e->ctb_cols + (bx >> shift);
}

// 8 x the mean of an 8x8 block, rounded: (sum + 4) >> 3.
uint16_t BlockDc(const uint8_t* p, int32_t stride) {
  // Keeping three fraction bits lets the later weighting and filtering round less. A flat block of
  // 100 gives (6400 + 4) >> 3 = 800, and the largest value is 2040 for a block of 255.
  uint32_t s = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) s += p[y * stride + x];
  return static_cast<uint16_t>((s + 4) >> 3);
}

uint8_t DcSample(uint16_t stored) {
  // The luma filter can undershoot below zero or overshoot past 2040, and a negative result sits
  // in the grid as a wrapped 16-bit value. Reading it as signed before the clamp turns it into 0
  // instead of white.
  const int32_t v = static_cast<int16_t>(stored);
  return static_cast<uint8_t>(std::clamp(v, 0, 2040) >> 3);
}

void Fill(uint8_t* p, int32_t stride, int32_t w, int32_t h, uint8_t v) {
  for (int y = 0; y < h; ++y) std::memset(p + y * stride, v, static_cast<size_t>(w));
}

// Motion and filter records of a damaged CTB: no neighbour takes it as part
// of its slice, it filters none of its own edges, and its motion reads as
// intra (later pictures' temporal candidates included).
void MakeInert(H265D_CTU_CTX* c, int32_t rs) {
  H265D_IMG* img = c->img;
  const H265D_SPS* sps = c->sps;
  const int32_t C = 1 << sps->log2_ctb, W = sps->ctb_width;
  const int32_t x = (rs % W) * C, y = (rs / W) * C;
  // Clipped to the picture, so a CTB cut by the right or bottom edge does not reset records past
  // it.
  const int32_t w = std::min(C, sps->pic_width - x), h = std::min(C, sps->pic_height - y);
  H265D_CTB_INFO& info = img->ctb[rs];
  info.slice_addr_rs = -1;
  info.deblock_disabled = 1;
  std::memset(info.sao_type, 0, sizeof(info.sao_type));
  for (int y4 = y >> 2; y4 < (y + h) >> 2; ++y4) {
    H265D_MVF* m = img->mvf + static_cast<ptrdiff_t>(y4) * img->w4 + (x >> 2);
    for (int k = 0; k < w >> 2; ++k) {
      // A zero pred means neither list is used. The -1 indices and 0xFF ids are the values an
      // unused list carries elsewhere here too.
      m[k] = H265D_MVF{};
      m[k].ref_idx[0] = m[k].ref_idx[1] = -1;
      m[k].ref_id[0] = m[k].ref_id[1] = 0xFF;
    }
    std::memset(img->cbf4 + static_cast<ptrdiff_t>(y4) * img->w4 + (x >> 2), 0,
                static_cast<size_t>(w >> 2));
    // Vertical edges lie 8 samples apart but have a strength for each 4 lines, hence w8 entries in
    // each 4-line row. bs_h below is the transpose: w4 entries in each 8-line row.
    std::memset(img->bs_v + static_cast<ptrdiff_t>(y4) * img->w8 + (x >> 3), 0,
                static_cast<size_t>(Ceil(w, 8)));
  }
  for (int y8 = y >> 3; y8 < Ceil(y + h, 8); ++y8) {
    std::memset(img->intra_map + static_cast<ptrdiff_t>(y8) * img->w8 + (x >> 3), 0,
                static_cast<size_t>(Ceil(w, 8)));
    std::memset(img->qp_map + static_cast<ptrdiff_t>(y8) * img->w8 + (x >> 3), 0,
                static_cast<size_t>(Ceil(w, 8)));
    std::memset(img->bs_h + static_cast<ptrdiff_t>(y8) * img->w4 + (x >> 2), 0,
                static_cast<size_t>(w >> 2));
  }
  H265D_PIC* pic = img->cur;
  // The co-located motion is kept per 16x16 area in the picture itself, which outlives the frame
  // tables reset above.
  if (pic != nullptr && pic->col != nullptr)
    for (int y16 = y >> 4; y16 < Ceil(y + h, 16); ++y16)
      for (int x16 = x >> 4; x16 < Ceil(x + w, 16); ++x16)
        pic->col[y16 * pic->col_stride + x16] = H265D_COL_MV{};
}

// Inter damage: the co-located area of the first picture of list 0.
int32_t InterCopy(H265D_FRAME_CTX* f, int32_t rs, int32_t w, int32_t h) {
  const H265D_SPS* sps = f->ctu->sps;
  const int32_t C = 1 << sps->log2_ctb, W = sps->ctb_width;
  const int32_t x = (rs % W) * C, y = (rs / W) * C;
  H265D_PIC* cur = f->img->cur;
  if (cur->lists[0].count < 1 || cur->lists[0].pic[0] == nullptr) return H265D_ERR_NULL;
  const H265D_PIC* ref = cur->lists[0].pic[0];
  // With frame threads the reference may still be decoding. The wait covers the CTB and 9 rows
  // more, so y = 128 with 64x64 CTBs asks for 201 rows. At the picture bottom this can exceed the
  // height, which the final broadcast of 0x7FFFFFFF satisfies.
  if (f->worker != nullptr) {
    const int32_t r = H265D_THREAD_FrameProgressWait(ref, std::max(C, y + C + 9));
    if (r != H265D_OK) return r;
  }
  for (int k = 0; k < 3; ++k) {
    // Chroma has half the luma size in both directions, so position and extent are shifted alike.
    const int32_t s = k ? 1 : 0;
    const int32_t rows = h >> s, cols = w >> s;
    if (k && h <= 1) break;
    for (int r = 0; r < rows; ++r)
      std::memcpy(cur->planes[k] + static_cast<ptrdiff_t>((y >> s) + r) * cur->stride[k] + (x >> s),
                  ref->planes[k] + static_cast<ptrdiff_t>((y >> s) + r) * ref->stride[k] + (x >> s),
                  static_cast<size_t>(cols));
  }
  return H265D_OK;
}

// Inter damage at level 2: the CTB predicted as one unit from list 0 entry 0
// with the median of the list 0 vectors (to that entry) of the intact
// 4x4 blocks just outside its four sides.
int32_t InterPredict(H265D_FRAME_CTX* f, int32_t rs, int32_t w, int32_t h, H265D_MVF* motion) {
  H265D_CTU_CTX* c = f->ctu;
  const H265D_ERC* e = f->erc;
  const H265D_SPS* sps = c->sps;
  const int32_t C = 1 << sps->log2_ctb, W = sps->ctb_width;
  const int32_t x = (rs % W) * C, y = (rs / W) * C;
  const H265D_IMG* img = f->img;
  // The loop below calls take twelve times, so 16 entries are enough. More sample positions need
  // larger arrays.
  int16_t mvx[16], mvy[16];
  int n = 0;
  auto take = [&](int32_t px, int32_t py) {
    if (px < 0 || py < 0 || px >= sps->pic_width || py >= sps->pic_height) return;
    const int32_t nrs = (py >> sps->log2_ctb) * W + (px >> sps->log2_ctb);
    const uint8_t v = e->map[nrs];
    // Damaged CTBs are refused, and so are those already concealed, because their status has
    // become kErcIntra. A guessed vector therefore never feeds the next guess.
    if (v != kErcDecoded && v != kErcSliceStart) return;
    const H265D_MVF& m = img->mvf[(py >> 2) * img->w4 + (px >> 2)];
    // Vectors to other entries span a different picture distance and would need scaling before
    // they could be compared.
    if (!(m.pred & 1) || m.ref_idx[0] != 0) return;
    mvx[n] = m.mv[0][0];
    mvy[n] = m.mv[0][1];
    ++n;
  };
  // Samples each side at its quarter points: for h = 64 the rows y + 16, y + 32 and y + 48. The
  // right and lower neighbours can be used because concealment runs after decoding.
  for (int32_t k = 1; k < 4; ++k) {
    take(x - 1, y + k * h / 4);
    take(x + w, y + k * h / 4);
    take(x + k * w / 4, y - 1);
    take(x + k * w / 4, y + h);
  }
  H265D_MVF m{};
  m.pred = 1;
  m.ref_idx[1] = -1;
  m.ref_id[0] = f->sh->ref_id[0][0];
  m.ref_id[1] = 0xFF;
  // Without a usable neighbour the vector stays zero, which predicts from the co-located area.
  if (n > 0) {
    // Each component is sorted on its own, so the result may be a pair that no neighbour had. An
    // even count takes the upper middle: -4, 0, 8, 12 gives entry 2, which is 8.
    std::sort(mvx, mvx + n);
    std::sort(mvy, mvy + n);
    m.mv[0][0] = mvx[n / 2];
    m.mv[0][1] = mvy[n / 2];
  }
  // The inter process works on the context's current CTB, which still points at whatever was
  // handled last.
  c->x_ctb = x;
  c->y_ctb = y;
  c->ctb_x = rs % W;
  c->ctb_y = rs / W;
  c->ctb_addr_rs = rs;
  // One unit at offset 0,0 covers the whole CTB, its size in 4-sample units: 64x64 becomes 16x16.
  c->pu[0] = H265D_PU_INFO{0, 0, static_cast<uint8_t>(w / 4), static_cast<uint8_t>(h / 4), m};
  c->pu_count = 1;
  const int32_t r = H265D_INTER_Process(c);
  // The temporary unit is dropped even when prediction fails, so it is not left behind in the
  // shared context.
  c->pu_count = 0;
  *motion = m;
  return r;
}

// The order matters: guesses need the averages of the intact blocks, and the filter needs a luma
// grid whose damaged blocks have been guessed.
void DcGrids(H265D_FRAME_CTX* f) {
  H265D_ERC* e = f->erc;
  const H265D_PIC* cur = f->img->cur;
  const uint8_t* planes[3] = {cur->planes[0], cur->planes[1], cur->planes[2]};
  H265D_ERC_cal_dc(e, planes, cur->stride, f->ctu->sps->pic_width, f->ctu->sps->pic_height);
  for (int k = 0; k < 3; ++k) H265D_ERC_guess_dc(e, k);
  H265D_ERC_luma_dc_filter(e);
}

}  // namespace

// All tables are requested before the null check, so a measuring pass counts every one. The space
// follows the size rounded up to 64, while the grids are addressed by the picture's own CTB count:
// width 1928 with 16x16 CTBs reserves 248 luma blocks per row and uses 242.
H265D_ERC* H265D_ERC_Layout(H265D_MemCarver* m, int32_t width, int32_t height, int32_t log2_ctb) {
  const int32_t C = 1 << log2_ctb;
  // The picture rounded up to 64, then to whole CTBs.
  const int32_t cols = Ceil(Ceil(width, 64) * 64, C), rows = Ceil(Ceil(height, 64) * 64, C);
  auto* e = m->Get<H265D_ERC>(sizeof(H265D_ERC));
  int32_t gw[3], gh[3];
  gw[0] = cols * C / 8;
  gh[0] = rows * C / 8;
  gw[1] = gw[2] = Ceil(cols * C, 16);
  gh[1] = gh[2] = Ceil(rows * C, 16);
  uint16_t* dc[3];
  for (int k = 0; k < 3; ++k)
    dc[k] = m->Get<uint16_t>(sizeof(uint16_t) * static_cast<uint64_t>(gw[k]) * gh[k]);
  const uint64_t blocks = static_cast<uint64_t>(gw[0]) * gh[0];
  // Sized for luma, the largest grid, with four directions per block. The planes share it, so each
  // H265D_ERC_guess_dc call overwrites the neighbours of the plane before.
  auto* dist = m->Get<int32_t>(4 * sizeof(int32_t) * blocks);
  auto* nb = m->Get<uint16_t>(4 * sizeof(uint16_t) * blocks);
  if (e == nullptr || nb == nullptr) return nullptr;
  std::memset(static_cast<void*>(e), 0, sizeof(*e));
  // Zero would mean a B slice, so the absence of a type needs its own value.
  e->first_slice_type = -1;
  e->ctb_cols = Ceil(width, C);
  e->ctb_rows = Ceil(height, C);
  e->log2_ctb = log2_ctb;
  for (int k = 0; k < 3; ++k) {
    e->dc[k] = dc[k];
    // Addressed with the CTB-aligned stride of the picture's own CTB count.
    e->grid_w[k] = k ? Ceil(e->ctb_cols * C, 16) : e->ctb_cols * C / 8;
    e->grid_h[k] = k ? Ceil(e->ctb_rows * C, 16) : e->ctb_rows * C / 8;
  }
  e->nb = nb;
  e->dist = dist;
  return e;
}

// The map stays the caller's memory and must hold ctb_cols x ctb_rows bytes. Zero is kErcDecoded,
// so a CTB counts as intact until it is marked. With a null map the marking calls do nothing.
void H265D_ERC_InitCtuStatus(H265D_ERC* e, uint8_t* map) {
  if (e == nullptr) return;
  e->flagged = 0;
  e->damaged = 0;
  e->first_slice_type = -1;
  e->map = map;
  if (map != nullptr) std::memset(map, 0, static_cast<size_t>(e->ctb_cols) * e->ctb_rows);
}

void H265D_ERC_SetCtbStatus(H265D_ERC* e, int32_t first, int32_t end, int32_t slice_type,
                            H265D_CTU_CTX* c) {
  if (e == nullptr || e->map == nullptr || end <= first) return;
  const uint8_t v = slice_type == kSliceI ? kErcIntra : kErcInter;
  const H265D_PPS* pps = c->pps;
  // Slices cover consecutive tile-scan addresses, while the map and the picture records are in
  // raster order. Without tiles the two orders are the same.
  for (int32_t ts = first; ts < end; ++ts) {
    const int32_t rs = pps->tiles_enabled_flag ? pps->ctb_addr_ts_to_rs[ts] : ts;
    e->map[rs] = v;
    MakeInert(c, rs);
  }
  // Adds the length of the range without looking at earlier marks, so the count is exact only for
  // ranges that do not overlap.
  e->damaged += end - first;
  e->flagged = 1;
}

void H265D_ERC_MarkAll(H265D_ERC* e) {
  if (e == nullptr || e->map == nullptr) return;
  const int32_t n = e->ctb_cols * e->ctb_rows;
  std::memset(e->map, kErcInter, static_cast<size_t>(n));
  // Replaces the count, since the marks from earlier slices have just been overwritten.
  e->damaged = n;
}

void H265D_ERC_cal_dc(H265D_ERC* e, const uint8_t* const planes[3], const int32_t stride[3],
                      int32_t width, int32_t height) {
  const int32_t C = 1 << e->log2_ctb;
  for (int32_t cy = 0; cy < e->ctb_rows; ++cy) {
    for (int32_t cx = 0; cx < e->ctb_cols; ++cx) {
      // Damaged CTBs hold no meaningful samples. Their grid entries are left for
      // H265D_ERC_guess_dc.
      if (Damaged(e->map[cy * e->ctb_cols + cx])) continue;
      const int32_t x0 = cx * C, y0 = cy * C;
      const int32_t xe = std::min(x0 + C, width), ye = std::min(y0 + C, height);
      for (int32_t y = y0; y + 8 <= ye; y += 8)
        for (int32_t x = x0; x + 8 <= xe; x += 8)
          e->dc[0][(y >> 3) * e->grid_w[0] + (x >> 3)] =
              BlockDc(planes[0] + y * stride[0] + x, stride[0]);
      // An 8x8 chroma block stands for 16x16 luma samples, so a CTB with fewer than 16 lines has
      // no whole one.
      if (ye - y0 <= 15) continue;
      for (int32_t y = y0; y + 16 <= ye; y += 16)
        for (int32_t x = x0; x + 16 <= xe; x += 16)
          for (int k = 1; k < 3; ++k)
            e->dc[k][(y >> 4) * e->grid_w[k] + (x >> 4)] =
                BlockDc(planes[k] + (y >> 1) * stride[k] + (x >> 1), stride[k]);
    }
  }
}

// Four sweeps record the nearest intact DC and its distance in each direction, then damaged blocks
// get the mean weighted by inverse distance. Results are written only after the sweeps, so a guess
// never becomes the source of another guess.
void H265D_ERC_guess_dc(H265D_ERC* e, int32_t plane) {
  const int32_t W = e->grid_w[plane], H = e->grid_h[plane];
  uint16_t* dc = e->dc[plane];
  auto intact = [&](int32_t bx, int32_t by) { return !Damaged(e->map[CtbOf(e, plane, bx, by)]); };
  // Directions: 0 right, 1 left, 2 below, 3 above.
  for (int32_t by = 0; by < H; ++by) {
    int32_t last = -1;
    for (int32_t bx = 0; bx < W; ++bx) {
      if (intact(bx, by)) last = bx;
      const int32_t i = by * W + bx;
      // An intact block finds itself at distance 0. If the sweep has met none yet, the mid-grey
      // 1024 (sample 128) stands in at distance 9999.
      e->nb[4 * i + 1] = last < 0 ? kErcNoDc : dc[by * W + last];
      e->dist[4 * i + 1] = last < 0 ? kErcNoDistance : bx - last;
    }
    last = -1;
    for (int32_t bx = W - 1; bx >= 0; --bx) {
      if (intact(bx, by)) last = bx;
      const int32_t i = by * W + bx;
      e->nb[4 * i + 0] = last < 0 ? kErcNoDc : dc[by * W + last];
      e->dist[4 * i + 0] = last < 0 ? kErcNoDistance : last - bx;
    }
  }
  for (int32_t bx = 0; bx < W; ++bx) {
    int32_t last = -1;
    for (int32_t by = 0; by < H; ++by) {
      if (intact(bx, by)) last = by;
      const int32_t i = by * W + bx;
      e->nb[4 * i + 3] = last < 0 ? kErcNoDc : dc[last * W + bx];
      e->dist[4 * i + 3] = last < 0 ? kErcNoDistance : by - last;
    }
    last = -1;
    for (int32_t by = H - 1; by >= 0; --by) {
      if (intact(bx, by)) last = by;
      const int32_t i = by * W + bx;
      e->nb[4 * i + 2] = last < 0 ? kErcNoDc : dc[last * W + bx];
      e->dist[4 * i + 2] = last < 0 ? kErcNoDistance : last - by;
    }
  }
  for (int32_t by = 0; by < H; ++by) {
    for (int32_t bx = 0; bx < W; ++bx) {
      if (e->map[CtbOf(e, plane, bx, by)] != kErcIntra) continue;
      const int32_t i = by * W + bx;
      int64_t sum = 0, weights = 0;
      for (int k = 0; k < 4; ++k) {
        // The weight is 2^28 over the distance. DC 800 at distance 1 and 400 at distance 3 with
        // nothing above or below give about 700, as the two far placeholders weigh only 26846
        // each. Sums reach about 2^41, hence 64 bits.
        const int64_t wk = 0x10000000 / std::max(1, e->dist[4 * i + k]);
        sum += wk * e->nb[4 * i + k];
        weights += wk;
      }
      dc[i] = static_cast<uint16_t>((sum + weights / 2) / weights);
    }
  }
}

void H265D_ERC_luma_dc_filter(H265D_ERC* e) {
  const int32_t R = e->grid_h[0], C = e->grid_w[0];
  if (R <= 2 || C <= 2) return;
  uint16_t* g = e->dc[0];
  auto f = [](int32_t v, int32_t a, int32_t b) {
    // Computes (8v - a - b) / 6, as 10923 / 65536 is about one sixth. Flat areas keep their value
    // and differences grow: 800 between 700 and 600 becomes 5100 / 6 = 850.
    return static_cast<uint16_t>(((8 * v - a - b) * 10923 + 32768) >> 16);
  };
  for (int32_t y = 1; y < R - 1; ++y) {
    // Filtering is in place, so the unfiltered left value is carried along. Reading it back from
    // the grid would make the filter recursive.
    int32_t left = static_cast<int16_t>(g[y * C]);
    for (int32_t x = 1; x < C - 1; ++x) {
      const int32_t v = static_cast<int16_t>(g[y * C + x]);
      g[y * C + x] = f(v, left, static_cast<int16_t>(g[y * C + x + 1]));
      left = v;
    }
  }
  // The vertical pass works on the output of the horizontal one. The outermost rows and columns
  // keep their values in both passes.
  for (int32_t x = 1; x < C - 1; ++x) {
    int32_t up = static_cast<int16_t>(g[x]);
    for (int32_t y = 1; y < R - 1; ++y) {
      const int32_t v = static_cast<int16_t>(g[y * C + x]);
      g[y * C + x] = f(v, up, static_cast<int16_t>(g[(y + 1) * C + x]));
      up = v;
    }
  }
}

void H265D_ERC_put_dc(const H265D_ERC* e, uint8_t* const planes[3], const int32_t stride[3],
                      int32_t ctb_index, int32_t w, int32_t h) {
  if (h <= 7) return;
  const int32_t C = 1 << e->log2_ctb;
  const int32_t x0 = (ctb_index % e->ctb_cols) * C, y0 = (ctb_index / e->ctb_cols) * C;
  // Each grid block becomes a flat 8x8 area, cut to w and h so that nothing is written past the
  // CTB's part of the picture.
  for (int32_t y = 0; y < h; y += 8)
    for (int32_t x = 0; x < w; x += 8)
      Fill(planes[0] + (y0 + y) * stride[0] + x0 + x, stride[0], std::min(8, w - x),
           std::min(8, h - y),
           DcSample(e->dc[0][((y0 + y) >> 3) * e->grid_w[0] + ((x0 + x) >> 3)]));
  if (h <= 15) return;
  const int32_t cx0 = x0 >> 1, cy0 = y0 >> 1, cw = w >> 1, ch = h >> 1;
  for (int k = 1; k < 3; ++k)
    for (int32_t y = 0; y < ch; y += 8)
      for (int32_t x = 0; x < cw; x += 8)
        Fill(planes[k] + (cy0 + y) * stride[k] + cx0 + x, stride[k], std::min(8, cw - x),
             std::min(8, ch - y),
             DcSample(e->dc[k][((cy0 + y) >> 3) * e->grid_w[k] + ((cx0 + x) >> 3)]));
}

int32_t H265D_ERC_ErrorConcealment(H265D_FRAME_CTX* f) {
  H265D_ERC* e = f->erc;
  if (e == nullptr || e->map == nullptr) return H265D_ERR_DAMAGED;
  f->out.damaged_ctus = static_cast<uint32_t>(e->damaged);
  H265D_PIC* cur = f->img->cur;
  if (cur == nullptr) return H265D_ERR_STREAM;
  const H265D_SPS* sps = f->ctu->sps;
  const int32_t C = 1 << sps->log2_ctb;
  const int32_t n = e->ctb_cols * e->ctb_rows;
  // The slice at CTB 0 decides for the whole picture. If that one was lost, the current slice
  // state is used.
  const int32_t type = e->first_slice_type >= 0 ? e->first_slice_type : f->sh->slice_type;
  auto area = [&](int32_t rs, int32_t* w, int32_t* h) {
    *w = std::min(C, sps->pic_width - (rs % e->ctb_cols) * C);
    *h = std::min(C, sps->pic_height - (rs / e->ctb_cols) * C);
  };
  // Without a picture in list 0 (the slice's lists could not be built)
  // there is nothing to copy or predict from: the damage is filled as in an
  // intra picture rather than the picture being lost.
  const bool no_reference = cur->lists[0].count < 1 || cur->lists[0].pic[0] == nullptr;
  if (type == kSliceI || no_reference) {
    // Every damaged CTB of an intra picture is filled from its neighbours.
    for (int32_t rs = 0; rs < n; ++rs)
      if (e->map[rs] == kErcInter) e->map[rs] = kErcIntra;
    DcGrids(f);
    for (int32_t rs = 0; rs < n; ++rs) {
      if (e->map[rs] != kErcIntra) continue;
      int32_t w, h;
      area(rs, &w, &h);
      H265D_ERC_put_dc(e, cur->planes, cur->stride, rs, w, h);
    }
    return H265D_OK;
  }
  bool grids = false;
  for (int32_t rs = 0; rs < n; ++rs) {
    const uint8_t v = e->map[rs];
    if (!Damaged(v)) continue;
    // Marked before the repair but still as damaged, so neither the DC averages nor the vector
    // search takes this CTB for decoded content.
    e->map[rs] = kErcIntra;
    int32_t w, h;
    area(rs, &w, &h);
    if (v == kErcIntra) {
      // The grids cost a pass over the whole picture, so they are built once, at the first CTB
      // that needs them.
      if (!grids) DcGrids(f);
      grids = true;
      H265D_ERC_put_dc(e, cur->planes, cur->stride, rs, w, h);
      continue;
    }
    // Describes a plain copy: list 0 with a zero vector. InterPredict replaces it with the motion
    // it used.
    H265D_MVF m{};
    m.pred = 1;
    m.ref_idx[1] = -1;
    m.ref_id[0] = m.ref_id[1] = 0xFF;
    const int32_t r =
        f->conceal_level >= 2 ? InterPredict(f, rs, w, h, &m) : InterCopy(f, rs, w, h);
    // Any failure, a timed-out reference included, ends concealment and leaves the remaining CTBs
    // as they are.
    if (r != H265D_OK) return H265D_ERR_STREAM;
    // Later pictures find the motion used here among their temporal
    // candidates, as they would have found the lost motion.
    f->ctu->ctb_x = rs % e->ctb_cols;
    // InterCopy does not touch the context's position, so it is set here for both ways of repair.
    f->ctu->ctb_y = rs / e->ctb_cols;
    f->ctu->x_ctb = f->ctu->ctb_x * C;
    f->ctu->y_ctb = f->ctu->ctb_y * C;
    H265D_INTER_StoreMotion(f->ctu, f->ctu->x_ctb, f->ctu->y_ctb, w, h, m);
  }
  return H265D_OK;
}
