// Motion compensation of 16x16 macroblocks: three luma interpolation
// filters, eighth-sample chroma, the rounded bi-prediction average, and the
// reconstruction of P skip, B without residual and coded inter macroblocks.
#include <cstring>

#include "legacy_decoder.h"

namespace h264legacy {
namespace {

inline int Tap6(const uint8_t* p, ptrdiff_t step) {
  return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

inline uint8_t Avg(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

// Bicubic taps over the samples at -1, 0, +1, +2 by fraction, and shifts.
constexpr int kCubic[4][4] = {{0, 1, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};
constexpr int kCubicShift[4] = {0, 6, 4, 6};

inline int Cubic(const uint8_t* p, ptrdiff_t step, int f) {
  const int* t = kCubic[f];
  return t[0] * p[-step] + t[1] * p[0] + t[2] * p[step] + t[3] * p[2 * step];
}

ptrdiff_t LumaStride(const Decoder* d) { return d->W + 2 * kLumaPad; }
ptrdiff_t ChromaStride(const Decoder* d) { return d->W / 2 + 2 * kChromaPad; }

// Luma of one direction from `slot` into dst (stride dst_stride).
void PredictLuma(Decoder* d, const uint8_t* slot, int vx, int vy, uint8_t* dst,
                 ptrdiff_t dst_stride) {
  const ptrdiff_t ls = LumaStride(d);
  if (d->k.luma_interp == d->k.luma_2tap) {
    // The two-tap filter has half-sample precision and writes nothing for a
    // quarter position, which would leave the block as it was: whatever the
    // caller's plane or the scratch held. Odd components go to the half
    // sample toward zero, as the direct vectors of such pictures do.
    vx = EvenTowardZero(vx);
    vy = EvenTowardZero(vy);
  }
  d->k.luma_interp(dst, slot + d->pix_y * ls + d->pix_x, vx, vy, ls, dst_stride);
}

void PredictChroma(Decoder* d, const uint8_t* plane, int vx, int vy, uint8_t* dst,
                   ptrdiff_t dst_stride) {
  d->k.chroma_interp(d->pix_x / 2, d->pix_y / 2, ChromaStride(d), dst_stride, dst, vx, vy, plane);
}

struct Motion {
  int fx, fy;  // forward (slot 0) or P (slot 1)
  int bx, by;  // backward (slot 1)
};

// Both directions of a B macroblock averaged into the picture.
void BiPredict(Decoder* d, const Motion& m) {
  const RefSet* s = d->set;
  alignas(16) uint8_t f[256], b[256], fc[64], bc[64];
  const int W = d->W;
  const ptrdiff_t luma = static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x;
  const ptrdiff_t chroma = static_cast<ptrdiff_t>(d->pix_y / 2) * (W / 2) + d->pix_x / 2;
  PredictLuma(d, s->slot[0][0], m.fx, m.fy, f, 16);
  PredictLuma(d, s->slot[1][0], m.bx, m.by, b, 16);
  d->k.luma_average(d->cur[0] + luma, W, f, b);
  for (int p = 1; p < 3; ++p) {
    PredictChroma(d, s->slot[0][p], m.fx, m.fy, fc, 8);
    PredictChroma(d, s->slot[1][p], m.bx, m.by, bc, 8);
    d->k.chroma_average(d->cur[p] + chroma, W / 2, fc, bc);
  }
}

// One direction straight into the picture; chroma with the P offset.
void UniPredict(Decoder* d, int slot, int vx, int vy, int chroma_dy) {
  const RefSet* s = d->set;
  const int W = d->W;
  PredictLuma(d, s->slot[slot][0], vx, vy,
              d->cur[0] + static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x, W);
  const ptrdiff_t chroma = static_cast<ptrdiff_t>(d->pix_y / 2) * (W / 2) + d->pix_x / 2;
  for (int p = 1; p < 3; ++p) {
    PredictChroma(d, s->slot[slot][p], vx, vy + chroma_dy, d->cur[p] + chroma, W / 2);
  }
}

void Vector(const Decoder* d, const int16_t* mv, int* vx, int* vy) {
  const int idx = d->mb_row * d->mb_cols + d->mb_col;
  *vx = mv[2 * idx];
  *vy = mv[2 * idx + 1];
  // Direct vectors are not clamped where they are made; every vector is
  // held inside the reference border here.
  ClampVector(d, vx, vy);
}

void Predict(Decoder* d, const MbRecord& rec) {
  if (d->pic_type == kPicP) {
    int vx, vy;
    Vector(d, d->set->colocated, &vx, &vy);
    UniPredict(d, 1, vx, vy, d->chroma_offset);
    return;
  }
  const bool direct = rec.type == kMbSkipOrDirect && d->syntax == kCompact;
  Motion m{};
  Vector(d, direct ? d->direct_fwd : d->b_fwd, &m.fx, &m.fy);
  Vector(d, direct ? d->direct_bwd : d->b_bwd, &m.bx, &m.by);
  if (d->direction == 0) {
    UniPredict(d, 0, m.fx, m.fy, 0);
  } else if (d->direction == 1) {
    UniPredict(d, 1, m.bx, m.by, 0);
  } else {
    BiPredict(d, m);
  }
}

}  // namespace

void H264_luma_prediction_2tap_C(uint8_t* dst, const uint8_t* ref, int vx, int vy, ptrdiff_t rs,
                                 ptrdiff_t ds) {
  if (vx & 1) return;  // quarter positions write no prediction
  const uint8_t* p = ref + (vy >> 2) * rs + (vx >> 2);
  switch (2 * (vy & 3) + ((vx >> 1) & 1)) {
    case 0:
      for (int y = 0; y < 16; ++y) std::memcpy(dst + y * ds, p + y * rs, 16);
      break;
    case 1:
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) dst[y * ds + x] = Avg(p[y * rs + x], p[y * rs + x + 1]);
      }
      break;
    case 4:
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) dst[y * ds + x] = Avg(p[y * rs + x], p[(y + 1) * rs + x]);
      }
      break;
    case 5:
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const uint8_t* q = p + y * rs + x;
          dst[y * ds + x] = Avg(Avg(q[0], q[1]), Avg(q[rs], q[rs + 1]));
        }
      }
      break;
    default:
      break;  // vertical quarter positions write no prediction
  }
}

void H264_luma_prediction_6tap_C(uint8_t* dst, const uint8_t* ref, int vx, int vy, ptrdiff_t rs,
                                 ptrdiff_t ds) {
  const uint8_t* p = ref + (vy >> 2) * rs + (vx >> 2);
  // The standard's samples of a position: G integer, b horizontal half, h
  // vertical half, j centre, each from the sample at (x + dx, y + dy); a
  // quarter position is the rounded average of its two.
  enum { G, b, h, j, kNone };
  struct Source {
    uint8_t plane, dx, dy;
  };
  static constexpr Source kPositions[16][2] = {
      {{G, 0, 0}, {kNone, 0, 0}}, {{G, 0, 0}, {b, 0, 0}},     {{b, 0, 0}, {kNone, 0, 0}},
      {{G, 1, 0}, {b, 0, 0}},     {{G, 0, 0}, {h, 0, 0}},     {{b, 0, 0}, {h, 0, 0}},
      {{b, 0, 0}, {j, 0, 0}},     {{b, 0, 0}, {h, 1, 0}},     {{h, 0, 0}, {kNone, 0, 0}},
      {{h, 0, 0}, {j, 0, 0}},     {{j, 0, 0}, {kNone, 0, 0}}, {{j, 0, 0}, {h, 1, 0}},
      {{G, 0, 1}, {h, 0, 0}},     {{h, 0, 0}, {b, 0, 1}},     {{j, 0, 0}, {b, 0, 1}},
      {{h, 1, 0}, {b, 0, 1}}};
  const Source* pos = kPositions[4 * (vy & 3) + (vx & 3)];
  bool need[4] = {};
  for (int k = 0; k < 2; ++k) {
    if (pos[k].plane != kNone) need[pos[k].plane] = true;
  }
  // Sources reach one sample right (G, h) or down (G, b): planes of 17.
  uint8_t planes[4][17][17];
  if (need[G]) {
    for (int y = 0; y < 17; ++y) std::memcpy(planes[G][y], p + y * rs, 17);
  }
  if (need[j]) {
    // Horizontal sums of rows -2..18, kept unrounded for the centre and
    // rounded for b.
    int16_t sums[21][16];
    for (int r = 0; r < 21; ++r) {
      for (int x = 0; x < 16; ++x) sums[r][x] = static_cast<int16_t>(Tap6(p + (r - 2) * rs + x, 1));
    }
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int v = sums[y][x] - 5 * sums[y + 1][x] + 20 * sums[y + 2][x] + 20 * sums[y + 3][x] -
                      5 * sums[y + 4][x] + sums[y + 5][x];
        planes[j][y][x] = Clip255((v + 512) >> 10);
      }
    }
    if (need[b]) {
      for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 16; ++x) planes[b][y][x] = Clip255((sums[y + 2][x] + 16) >> 5);
      }
    }
  } else if (need[b]) {
    for (int y = 0; y < 17; ++y) {
      for (int x = 0; x < 16; ++x) planes[b][y][x] = Clip255((Tap6(p + y * rs + x, 1) + 16) >> 5);
    }
  }
  if (need[h]) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 17; ++x) planes[h][y][x] = Clip255((Tap6(p + y * rs + x, rs) + 16) >> 5);
    }
  }
  const Source s0 = pos[0], s1 = pos[1];
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int a = planes[s0.plane][y + s0.dy][x + s0.dx];
      dst[y * ds + x] = s1.plane == kNone ? static_cast<uint8_t>(a)
                                          : Avg(a, planes[s1.plane][y + s1.dy][x + s1.dx]);
    }
  }
}

void H264_luma_prediction_bicubic_C(uint8_t* dst, const uint8_t* ref, int vx, int vy, ptrdiff_t rs,
                                    ptrdiff_t ds) {
  const uint8_t* p = ref + (vy >> 2) * rs + (vx >> 2);
  const int fx = vx & 3, fy = vy & 3;
  const int sx = kCubicShift[fx], sy = kCubicShift[fy];
  if (fx == 0 && fy == 0) {
    for (int y = 0; y < 16; ++y) std::memcpy(dst + y * ds, p + y * rs, 16);
  } else if (fx == 0 || fy == 0) {
    // One direction: vertical rounds half up, horizontal half down.
    const bool vertical = fx == 0;
    const ptrdiff_t step = vertical ? rs : 1;
    const int f = vertical ? fy : fx, shift = vertical ? sy : sx;
    const int round = (1 << (shift - 1)) - (vertical ? 0 : 1);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        dst[y * ds + x] = Clip255((Cubic(p + y * rs + x, step, f) + round) >> shift);
      }
    }
  } else {
    // Vertical pass over columns -1..17, then the horizontal pass.
    const int shift = sx + sy - 7;
    const int round = 1 << (sx + sy - 8);
    for (int y = 0; y < 16; ++y) {
      int t[19];
      for (int x = 0; x < 19; ++x) t[x] = (Cubic(p + y * rs + x - 1, rs, fy) + round) >> shift;
      for (int x = 0; x < 16; ++x) {
        const int* k = kCubic[fx];
        const int sum = k[0] * t[x] + k[1] * t[x + 1] + k[2] * t[x + 2] + k[3] * t[x + 3];
        dst[y * ds + x] = Clip255((sum + 63) >> 7);
      }
    }
  }
}

void H264_chroma_prediction_C(int cx, int cy, ptrdiff_t plane_stride, ptrdiff_t dst_stride,
                              uint8_t* dst, int vx, int vy, const uint8_t* plane) {
  const int x0 = (8 * cx + vx) >> 3, y0 = cy + (vy >> 3);
  const int fx = vx & 7, fy = vy & 7;
  const int wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
  const uint8_t* p = plane + static_cast<ptrdiff_t>(y0) * plane_stride + x0;
  for (int y = 0; y < 8; ++y) {
    const uint8_t* r = p + y * plane_stride;
    for (int x = 0; x < 8; ++x) {
      dst[y * dst_stride + x] =
          static_cast<uint8_t>((wa * r[x] + wb * r[x + 1] + wc * r[x + plane_stride] +
                                wd * r[x + plane_stride + 1] + 32) >>
                               6);
    }
  }
}

void H264_luma_mb_average_C(uint8_t* dst, ptrdiff_t ds, const uint8_t* a, const uint8_t* b) {
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) dst[y * ds + x] = Avg(a[16 * y + x], b[16 * y + x]);
  }
}

void H264_chroma_mb_average_C(uint8_t* dst, ptrdiff_t ds, const uint8_t* a, const uint8_t* b) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * ds + x] = Avg(a[8 * y + x], b[8 * y + x]);
  }
}

void H264_JM20_recon_one_CopyMB(Decoder* d) {
  const RefSet* s = d->set;
  const int W = d->W;
  const ptrdiff_t ls = LumaStride(d), cs = ChromaStride(d);
  const uint8_t* src = s->slot[1][0] + d->pix_y * ls + d->pix_x;
  uint8_t* dst = d->cur[0] + static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x;
  for (int y = 0; y < 16; ++y) std::memcpy(dst + y * W, src + y * ls, 16);
  for (int p = 1; p < 3; ++p) {
    const uint8_t* c = s->slot[1][p] + (d->pix_y / 2) * cs + d->pix_x / 2;
    uint8_t* o = d->cur[p] + static_cast<ptrdiff_t>(d->pix_y / 2) * (W / 2) + d->pix_x / 2;
    for (int y = 0; y < 8; ++y) std::memcpy(o + y * (W / 2), c + y * cs, 8);
  }
}

void H264_recon_one_BSkipMB(Decoder* d) {
  const bool compact = d->syntax == kCompact;
  Motion m{};
  Vector(d, compact ? d->direct_fwd : d->b_fwd, &m.fx, &m.fy);
  Vector(d, compact ? d->direct_bwd : d->b_bwd, &m.bx, &m.by);
  BiPredict(d, m);
}

void H264_recon_one_macroblock(Decoder* d, int16_t* coef) {
  const MbRecord& rec = d->mb[d->mb_row * d->mb_cols + d->mb_col];
  if (rec.type == kMbIntra4x4 || rec.type == kMbIntra16x16) {
    H264_recon_intra_macroblock(d, coef);
    return;
  }
  Predict(d, rec);
  const int W = d->W;
  uint8_t* luma = d->cur[0] + static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x;
  for (int k8 = 0; k8 < 4; ++k8) {
    if (!(d->cbp & (1 << k8))) continue;
    uint8_t* dst = luma + 8 * (k8 >> 1) * W + 8 * (k8 & 1);
    if (d->flags & H264_FLAG_8X8) {
      d->k.luma_idct8x8(dst, nullptr, coef + 64 * k8, d->dq_luma, W);
    } else {
      const int first = (k8 >> 1) * 8 + (k8 & 1) * 2;
      d->k.luma_idct_inter8x8(dst, nullptr, coef + 16 * first, d->dq_luma, W);
    }
  }
  if (d->cbp > 15) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(d->pix_y / 2) * (W / 2) + d->pix_x / 2;
    for (int p = 0; p < 2; ++p) {
      d->k.chroma_idct(d->cur[1 + p] + at, nullptr, coef + 256 + 64 * p, d->dq_chroma, W / 2);
    }
  }
}

}  // namespace h264legacy
