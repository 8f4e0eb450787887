// Sample adaptive offset, CTB by CTB in place behind deblocking: each CTB
// component is filtered from a copy with a ring of deblocked neighbours
// (taken from the picture, or from the lines a neighbour saved before SAO
// changed it), then samples that must keep their value are copied back.
#include <algorithm>
#include <cstring>

#include "loop_filter.h"

namespace {

// Filters one CTB of each colour component from deblocked input, picking a band or an edge kernel
// out of the table that H265D_SAO_InitKernels fills. H265D_SAO_Process needs the CTB and its ring
// of neighbours deblocked first. As it overwrites the picture, deblocked border rows and columns
// go to sao_lines and sao_cols, and sao_done tells later CTBs to read them there. When
// sao_borders_saved is set, the borders must already have been stored, which H265D_SAO_SaveBorders
// does, and Process then leaves them as they are.
inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Room for a 64-sample CTB row plus one ring sample on each side.
constexpr int kCopyStride = 66;
// Neighbour offsets (dx, dy) of the two samples each edge class compares.
constexpr int kEdgeNb[4][2][2] = {
    {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};

// The top five bits of a sample choose one of 32 bands, and four consecutive bands get an offset.
// The position wraps: with band_position 30, bands 30, 31, 0 and 1 are changed, so sample 245 (245
// >> 3 = 30) gets offsets[0]. Each result depends on its own sample alone, so dst may equal src.
void BandC(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, const int8_t offsets[4],
           int band_position, int w, int h) {
  int8_t table[32] = {};
  for (int k = 0; k < 4; ++k) table[(band_position + k) & 31] = offsets[k];
  for (int y = 0; y < h; ++y, dst += ds, src += ss)
    for (int x = 0; x < w; ++x) dst[x] = Clip8(src[x] + table[src[x] >> 3]);
}

// Adds the signs of the two differences to 2, giving an index from 0 to 4. A sample of 10 between
// two 12s gives 0 and takes offsets[0]; one equal to both neighbours gives 2 and stays unchanged.
// src must hold a valid ring and must not be dst, or filtered samples would feed later
// comparisons.
template <int Class>
void EdgeC(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, const int8_t offsets[4],
           int w, int h) {
  const int8_t off[5] = {offsets[0], offsets[1], 0, offsets[2], offsets[3]};
  const ptrdiff_t a = kEdgeNb[Class][0][1] * ss + kEdgeNb[Class][0][0];
  const ptrdiff_t b = kEdgeNb[Class][1][1] * ss + kEdgeNb[Class][1][0];
  for (int y = 0; y < h; ++y, dst += ds, src += ss)
    for (int x = 0; x < w; ++x) {
      const int p = src[x];
      const int e = 2 + (p > src[x + a]) - (p < src[x + a]) + (p > src[x + b]) - (p < src[x + b]);
      dst[x] = Clip8(p + off[e]);
    }
}

// A CTB's first and last rows and columns as deblocked, for the SAO of its
// neighbours once its own has changed them.
void SaveBorder(uint8_t* lines, uint8_t* cols, const uint8_t* dst, ptrdiff_t ps, int pw, int ph,
                int cx, int cy, int x0, int y0, int w, int h) {
  std::memcpy(lines + (2 * cy) * pw + x0, dst, w);
  std::memcpy(lines + (2 * cy + 1) * pw + x0, dst + (h - 1) * ps, w);
  for (int j = 0; j < h; ++j) {
    cols[(2 * cx) * ph + y0 + j] = dst[j * ps];
    cols[(2 * cx + 1) * ph + y0 + j] = dst[j * ps + w - 1];
  }
}

}  // namespace

void H265D_SAO_InitKernels(H265D_LF_KERNELS* k) {
  k->sao_band = BandC;
  k->sao_edge[0] = EdgeC<0>;
  k->sao_edge[1] = EdgeC<1>;
  k->sao_edge[2] = EdgeC<2>;
  k->sao_edge[3] = EdgeC<3>;
}

// Stores the borders of a CTB without filtering it. Components without SAO are skipped because
// their deblocked samples stay in the picture, where H265D_SAO_Process looks for them.
void H265D_SAO_SaveBorders(H265D_CTU_CTX* c, int x, int y) {
  const H265D_SPS* sps = c->sps;
  H265D_IMG* img = c->img;
  const int log2 = sps->log2_ctb, C = 1 << log2;
  const int cx = x >> log2, cy = y >> log2;
  const H265D_CTB_INFO& info = img->ctb[cy * sps->ctb_width + cx];
  const H265D_PIC* pic = img->cur;
  for (int ci = 0; ci < 3; ++ci) {
    if (info.sao_type[ci] == 0) continue;
    const int s = ci ? 1 : 0;
    const int pw = sps->pic_width >> s, ph = sps->pic_height >> s;
    const int x0 = x >> s, y0 = y >> s;
    const int w = std::min(C >> s, pw - x0), h = std::min(C >> s, ph - y0);
    const ptrdiff_t ps = pic->stride[ci];
    SaveBorder(img->sao_lines[ci], img->sao_cols[ci], pic->planes[ci] + y0 * ps + x0, ps, pw, ph,
               cx, cy, x0, y0, w, h);
  }
}

void H265D_SAO_Process(H265D_CTU_CTX* c, int x, int y) {
  const H265D_SPS* sps = c->sps;
  const H265D_PPS* pps = c->pps;
  H265D_IMG* img = c->img;
  const int log2 = sps->log2_ctb, C = 1 << log2;
  const int W = sps->ctb_width, H = sps->ctb_height;
  const int cx = x >> log2, cy = y >> log2, rs = cy * W + cx;
  // Makes a repeated call harmless: offsets applied twice would corrupt the CTB.
  if (img->sao_done[rs]) return;
  const H265D_CTB_INFO& info = img->ctb[rs];
  if (!info.sao_type[0] && !info.sao_type[1] && !info.sao_type[2]) {
    img->sao_done[rs] = 1;
    return;
  }
  // The eight neighbours: inside the picture, and usable across the slice
  // and tile boundaries the flags allow.
  bool exists[3][3], usable[3][3];
  const int ts = pps->ctb_addr_rs_to_ts[rs];
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int nx = cx + dx, ny = cy + dy;
      const bool in = nx >= 0 && ny >= 0 && nx < W && ny < H;
      exists[dy + 1][dx + 1] = in;
      bool ok = in;
      if (in && (dx || dy)) {
        const int nrs = ny * W + nx;
        const H265D_CTB_INFO& n = img->ctb[nrs];
        const int nts = pps->ctb_addr_rs_to_ts[nrs];
        // Between two slices, the flag of the CTB later in tile-scan order decides, whichever of
        // the two is being filtered.
        if (n.slice_addr_rs != info.slice_addr_rs && !(nts > ts ? n : info).lf_across_slices)
          ok = false;
        if (pps->tiles_enabled_flag && !pps->loop_filter_across_tiles_enabled_flag &&
            pps->tile_id[nts] != pps->tile_id[ts])
          ok = false;
      }
      usable[dy + 1][dx + 1] = ok;
    }
  bool all_usable = true;
  for (auto& row : usable)
    for (bool u : row) all_usable &= u;
  // Lossless and PCM blocks may have to keep their values, so an unfiltered copy is needed even
  // for band offsets.
  const bool keep = pps->transquant_bypass_enabled_flag ||
                    (sps->pcm_enabled_flag && sps->pcm_loop_filter_disabled_flag);
  H265D_PIC* pic = img->cur;
  const H265D_LF_KERNELS* k = c->lf;
  const bool saved = img->sao_borders_saved != 0;
  for (int ci = 0; ci < 3; ++ci) {
    const int type = info.sao_type[ci];
    if (type == 0) continue;
    const int s = ci ? 1 : 0;
    const int pw = sps->pic_width >> s, ph = sps->pic_height >> s;
    const int x0 = x >> s, y0 = y >> s;
    const int w = std::min(C >> s, pw - x0), h = std::min(C >> s, ph - y0);
    const ptrdiff_t ps = pic->stride[ci];
    uint8_t* plane = pic->planes[ci];
    uint8_t* dst = plane + y0 * ps + x0;
    uint8_t* lines = img->sao_lines[ci];
    uint8_t* cols = img->sao_cols[ci];
    // The deblocked borders, for neighbours filtered after this CTB.
    if (!saved) SaveBorder(lines, cols, dst, ps, pw, ph, cx, cy, x0, y0, w, h);
    int8_t off[4];
    for (int i = 0; i < 4; ++i) off[i] = info.sao_offset[ci][i];
    if (type == 1 && !keep) {
      // Band offsets look at the sample alone: in place.
      k->sao_band(dst, ps, dst, ps, off, info.sao_band_or_class[ci], w, h);
      continue;
    }
    // Starts one row and one column into the buffer, leaving space for the ring at index -1.
    uint8_t* copy = c->sao_copy + kCopyStride + 1;
    for (int j = 0; j < h; ++j) std::memcpy(copy + j * kCopyStride, dst + j * ps, w);
    if (type == 1) {
      k->sao_band(dst, ps, copy, kCopyStride, off, info.sao_band_or_class[ci], w, h);
    } else {
      // Edge offsets for the two peak categories are applied as negative values, so they pull
      // peaks down.
      off[2] = static_cast<int8_t>(-off[2]);
      off[3] = static_cast<int8_t>(-off[3]);
      // The ring: a neighbour already filtered has saved its deblocked
      // samples; any other still has them in the picture.
      auto done = [&](int dx, int dy) {
        if (!exists[dy + 1][dx + 1]) return false;
        const int nrs = (cy + dy) * W + cx + dx;
        // The type test matters: a neighbour without SAO in this component counts as done but
        // never stored its borders.
        return (saved || img->sao_done[nrs]) && img->ctb[nrs].sao_type[ci] != 0;
      };
      auto ring_row = [&](int dy, int row_y, int line) {
        uint8_t* out = copy + (dy < 0 ? -1 : h) * kCopyStride;
        for (int dx = -1; dx <= 1; ++dx) {
          if (!exists[dy + 1][dx + 1]) continue;
          // Corners supply one sample each, the middle neighbour a full row of w.
          const int from = dx < 0 ? -1 : dx == 0 ? 0 : w;
          const int n = dx == 0 ? w : 1;
          const uint8_t* src =
              done(dx, dy) ? lines + line * pw + x0 + from : plane + row_y * ps + x0 + from;
          std::memcpy(out + from, src, n);
        }
      };
      if (cy > 0) ring_row(-1, y0 - 1, 2 * cy - 1);
      if (cy + 1 < H) ring_row(1, y0 + h, 2 * cy + 2);
      for (int dx = -1; dx <= 1; dx += 2) {
        if (!exists[1][dx + 1]) continue;
        const int col = dx < 0 ? -1 : w;
        uint8_t* out = copy + col;
        if (done(dx, 0)) {
          const uint8_t* src = cols + (2 * (cx + dx) + (dx < 0 ? 1 : 0)) * ph + y0;
          for (int j = 0; j < h; ++j) out[j * kCopyStride] = src[j];
        } else {
          for (int j = 0; j < h; ++j) out[j * kCopyStride] = plane[(y0 + j) * ps + x0 + col];
        }
      }
      const int cls = info.sao_band_or_class[ci] & 3;
      k->sao_edge[cls](dst, ps, copy, kCopyStride, off, w, h);
      if (!all_usable) {
        // Border samples whose class neighbour lies outside the picture or
        // across a boundary the filter may not cross keep their value.
        auto restore = [&](int i, int j) {
          // Maps each class neighbour to a cell of the 3x3 usable grid; one unusable cell is
          // enough to undo the sample.
          for (int n = 0; n < 2; ++n) {
            const int nx = i + kEdgeNb[cls][n][0], ny = j + kEdgeNb[cls][n][1];
            const int rx = nx < 0 ? 0 : nx >= w ? 2 : 1, ry = ny < 0 ? 0 : ny >= h ? 2 : 1;
            if (!usable[ry][rx]) {
              dst[j * ps + i] = copy[j * kCopyStride + i];
              return;
            }
          }
        };
        // Only the outermost samples can have a neighbour beyond the CTB, so the interior needs no
        // check.
        for (int i = 0; i < w; ++i) {
          restore(i, 0);
          restore(i, h - 1);
        }
        for (int j = 1; j < h - 1; ++j) {
          restore(0, j);
          restore(w - 1, j);
        }
      }
    }
    if (keep) {
      // The map has one entry per 8x8 luma block, which covers 4x4 samples in chroma.
      const uint8_t* nf = img->nofilter_map;
      const int b = 8 >> s;
      for (int j = 0; j < h; j += b)
        for (int i = 0; i < w; i += b) {
          if (!nf[((y + (j << s)) >> 3) * img->w8 + ((x + (i << s)) >> 3)]) continue;
          for (int r = 0; r < b; ++r)
            std::memcpy(dst + (j + r) * ps + i, copy + (j + r) * kCopyStride + i, b);
        }
    }
  }
  // Set only after the last component, since from here on neighbours read the saved borders
  // instead of the picture.
  img->sao_done[rs] = 1;
}
