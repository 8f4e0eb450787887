// Plain motion-compensation kernels: six-tap luma interpolation (clause
// 8.4.2.2.1), bilinear chroma (8.4.2.2.2), the rounded average of
// bi-prediction, weighted prediction (8.4.2.3) and edge emulation.
#include <cstring>

#include "inter.h"
#include "mc_source.h"

namespace {

// Clamps a filter sum into 0..255 before narrowing. The six-tap filter can overshoot on both sides
// of a sharp edge, and a plain cast would wrap -3 to 253.
inline uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The half-sample filter, giving the point midway between g and h. The weights add up to 32, so a
// one-pass result is scaled back by 5 bits. From 8-bit samples the sum stays within -2550..10710.
inline int Tap6(int e, int f, int g, int h, int i, int j) { return e - 5 * f + 20 * g + 20 * h - 5 * i + j; }

// Half samples b (along rows) into d.
template <int W, int H>
void HPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  // Reads two columns left and three right of the block, so the source needs those margins. Adding
  // 16 rounds the division by 32: a flat area of 100 gives (3200 + 16) >> 5 = 100.
  for (int y = 0; y < H; ++y, s += ss, d += ds)
    for (int x = 0; x < W; ++x)
      d[x] = Clip255((Tap6(s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], s[x + 3]) + 16) >> 5);
}

// Half samples h (along columns).
template <int W, int H>
void VPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  // Same filter with the row stride as the step, so two rows above and three below the block are
  // read.
  for (int y = 0; y < H; ++y, s += ss, d += ds)
    for (int x = 0; x < W; ++x)
      d[x] = Clip255((Tap6(s[x - 2 * ss], s[x - ss], s[x], s[x + ss], s[x + 2 * ss], s[x + 3 * ss]) +
                      16) >> 5);
}

// Centre half samples j, through the unrounded horizontal sums.
template <int W, int H>
void CPel(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  // Holds one horizontal sum per sample for H + 5 rows, the extra five feeding the vertical
  // filter. The sums fit in 16 bits because Tap6 on 8-bit input stays within -2550..10710.
  int16_t t[(H + 5) * W];
  // Starts two rows up, so row y of t belongs to source row y - 2.
  const uint8_t* r = s - 2 * ss;
  for (int y = 0; y < H + 5; ++y, r += ss)
    for (int x = 0; x < W; ++x)
      t[y * W + x] = static_cast<int16_t>(Tap6(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2], r[x + 3]));
  // Output row y filters rows y to y + 5 of t, which centres it between source rows y and y + 1.
  for (int y = 0; y < H; ++y, d += ds) {
    const int16_t* c = t + y * W;
    for (int x = 0; x < W; ++x) {
      const int v = Tap6(c[x], c[x + W], c[x + 2 * W], c[x + 3 * W], c[x + 4 * W], c[x + 5 * W]);
      // Two passes scale by 32 * 32 = 1024, so rounding happens once, here. Rounding or clipping
      // after the first pass would change the result: a flat 100 becomes 3200, then 102400, and
      // (102400 + 512) >> 10 is 100 again.
      d[x] = Clip255((v + 512) >> 10);
    }
  }
}

template <int W, int H>
void Copy(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds) {
  for (int y = 0; y < H; ++y) std::memcpy(d + y * ds, s + y * ss, W);
}

// d = (d + o + 1) >> 1.
template <int W, int H>
void Avg(uint8_t* d, ptrdiff_t ds, const uint8_t* o, ptrdiff_t os) {
  // Works in place: d supplies one input and receives the result. Halves round up, so 100 and 101
  // give 101.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) d[y * ds + x] = static_cast<uint8_t>((d[y * ds + x] + o[y * os + x] + 1) >> 1);
}

// The prediction of one position (4 yF + xF) from the integer sample at s.
template <int W, int H>
void LumaPredict(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int pos, uint8_t* tmp) {
  // Even fractions in both directions are integer or half samples and need one pass. The others
  // average the two nearest such samples, the first built in d and the second, unless it is the
  // reference itself, in tmp as packed rows of W. A fraction of 3 takes its neighbour from the
  // next column (s + 1) or the next row (s + ss). For example xF = 3, yF = 1 is position 7: the
  // horizontal half sample of this row averaged with the vertical one a column to the right.
  switch (pos) {
    case 0:
      Copy<W, H>(s, ss, d, ds);
      break;
    case 1:
      HPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s, ss);
      break;
    case 2:
      HPel<W, H>(s, ss, d, ds);
      break;
    case 3:
      HPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s + 1, ss);
      break;
    case 4:
      VPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s, ss);
      break;
    case 5:
      HPel<W, H>(s, ss, d, ds);
      VPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 6:
      HPel<W, H>(s, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 7:
      HPel<W, H>(s, ss, d, ds);
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 8:
      VPel<W, H>(s, ss, d, ds);
      break;
    case 9:
      VPel<W, H>(s, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 10:
      CPel<W, H>(s, ss, d, ds);
      break;
    case 11:
      CPel<W, H>(s, ss, d, ds);
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 12:
      VPel<W, H>(s, ss, d, ds);
      Avg<W, H>(d, ds, s + ss, ss);
      break;
    case 13:
      HPel<W, H>(s + ss, ss, d, ds);
      VPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    case 14:
      HPel<W, H>(s + ss, ss, d, ds);
      CPel<W, H>(s, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
    default:
      HPel<W, H>(s + ss, ss, d, ds);
      VPel<W, H>(s + 1, ss, tmp, W);
      Avg<W, H>(d, ds, tmp, W);
      break;
  }
}

// Copies a bw x bh block at (sx, sy) out of a pw x ph plane, repeating the nearest border sample
// wherever the block leaves it. Vectors may point far outside, so the block may miss the plane
// entirely.
void EmulatedEdge(ptrdiff_t ds, ptrdiff_t ss, int32_t bw, int32_t bh, int32_t sx, int32_t sy,
                  int32_t pw, int32_t ph, const uint8_t* plane, uint8_t* dst) {
  // Columns [left, right) of the block lie inside the plane.
  const int32_t left = sx < 0 ? (-sx < bw ? -sx : bw) : 0;
  // With pw = 64, sx = 50 and bw = 21, right is 14: columns 0 to 13 are copied and 14 to 20 repeat
  // row[63]. With sx = -2, left is 2 and those two columns repeat row[0].
  const int32_t right = sx + bw > pw ? (pw - sx > 0 ? pw - sx : 0) : bw;
  for (int32_t j = 0; j < bh; ++j) {
    // Computed in 64 bits so that a large sy plus j can't overflow, then clamped: rows above the
    // plane read row 0 and rows below read row ph - 1.
    int64_t y = static_cast<int64_t>(sy) + j;
    y = y < 0 ? 0 : (y >= ph ? ph - 1 : y);
    const uint8_t* row = plane + y * ss;
    uint8_t* d = dst + j * ds;
    if (left < right) {
      std::memset(d, row[0], left);
      std::memcpy(d + left, row + sx + left, right - left);
      std::memset(d + right, row[pw - 1], bw - right);
    } else {
      // The whole block lies left or right of the plane.
      std::memset(d, sx < 0 ? row[0] : row[pw - 1], bw);
    }
  }
}

template <int W, int H, bool kAvg>
void LumaMc(H264D_INTER_CTX* c, H264D_MC_BLOCK* b) {
  // Luma vectors are in quarter samples. The arithmetic shift rounds down, which pairs with the &
  // 3 below for negative vectors: -3 gives whole part -1 and fraction 1, that is -4 + 1.
  const int32_t xi = b->x + (b->mvx >> 2), yi = b->y + (b->mvy >> 2);
  ptrdiff_t stride;
  // May set b->edge, which McChromaSource reads, so the luma kernel of a block has to run before
  // its chroma kernel.
  const uint8_t* src = McLumaSource(c, b, xi, yi, &stride);
  const int pos = 4 * (b->mvy & 3) + (b->mvx & 3);
  if (!kAvg) {
    LumaPredict<W, H>(src, stride, b->dst[0], b->dst_stride[0], pos, c->qpel_tmp);
  } else if (pos == 0) {
    // A whole-sample vector: its prediction is the reference itself.
    Avg<W, H>(b->dst[0], b->dst_stride[0], src, stride);
  } else {
    // The destination already holds the first prediction and LumaPredict overwrites its output, so
    // the second one is built in bi_luma and averaged in afterwards.
    LumaPredict<W, H>(src, stride, c->bi_luma, W, pos, c->qpel_tmp);
    Avg<W, H>(b->dst[0], b->dst_stride[0], c->bi_luma, W);
  }
}

template <int W, int H>
void ChromaPredict(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int xf, int yf) {
  // Bilinear weights in eighths that always add up to 64, so the result can't exceed 255 and needs
  // no clip. With xf = 2 and yf = 4 they are 24, 8, 24 and 8. The extra column and row are loaded
  // even when their weights are zero.
  const int a = (8 - xf) * (8 - yf), b = xf * (8 - yf), c = (8 - xf) * yf, e = xf * yf;
  for (int y = 0; y < H; ++y, s += ss, d += ds)
    for (int x = 0; x < W; ++x)
      d[x] = static_cast<uint8_t>((a * s[x] + b * s[x + 1] + c * s[x + ss] + e * s[x + ss + 1] + 32) >> 6);
}

template <int W, int H, bool kAvg>
void ChromaMc(H264D_INTER_CTX* c, const H264D_MC_BLOCK* b) {
  // Chroma has half the luma resolution each way, so a quarter-sample luma vector counts eighths
  // here: 3 bits of fraction instead of 2. The vertical part comes from chroma_mvy, not mvy.
  const int32_t xi = (b->x >> 1) + (b->mvx >> 3), yi = (b->y >> 1) + (b->chroma_mvy >> 3);
  const int xf = b->mvx & 7, yf = b->chroma_mvy & 7;
  // One column and one row more than the block, for the right and lower neighbours of the bilinear
  // filter.
  const McChromaSrc src = McChromaSource(W + 1, H + 1, c, b, xi, yi);
  const ptrdiff_t ds = b->dst_stride[1];
  if (!kAvg) {
    ChromaPredict<W, H>(src.cb, src.stride, b->dst[1], ds, xf, yf);
    ChromaPredict<W, H>(src.cr, src.stride, b->dst[2], ds, xf, yf);
  } else {
    ChromaPredict<W, H>(src.cb, src.stride, c->bi_cb, W, xf, yf);
    ChromaPredict<W, H>(src.cr, src.stride, c->bi_cr, W, xf, yf);
    Avg<W, H>(b->dst[1], ds, c->bi_cb, W);
    Avg<W, H>(b->dst[2], ds, c->bi_cr, W);
  }
}

// Weighted prediction, 32-bit arithmetic throughout.
template <int W, int H>
void LumaWeight(ptrdiff_t stride, int32_t w, int32_t log_wd, int32_t o, uint8_t* b) {
  // With log_wd = 0 nothing is shifted out, so there is nothing to round, and a shift by -1 would
  // be undefined.
  const int32_t round = log_wd > 0 ? 1 << (log_wd - 1) : 0;
  // The offset is scaled up and added before the shift, which equals adding it afterwards. With w
  // = 40, log_wd = 5, o = 2 and a sample of 100: (64 + 16 + 4000) >> 5 = 127, the same as 125 + 2.
  const int32_t base = (o << log_wd) + round;
  for (int y = 0; y < H; ++y, b += stride)
    for (int x = 0; x < W; ++x) b[x] = Clip255((base + b[x] * w) >> log_wd);
}

template <int W, int H>
void LumaBiWeight(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift, int32_t o,
                  const uint8_t* p0, uint8_t* b) {
  // Here b is both the second prediction and the output, and p0 has a fixed stride of 16 whatever
  // W is. The shift must be at least 1. Weights 32 and 32 with shift 6 reduce to the plain
  // average: 100 and 110 give 6752 >> 6 = 105.
  const int32_t base = (o << shift) + (1 << (shift - 1));
  for (int y = 0; y < H; ++y, b += stride, p0 += 16)
    for (int x = 0; x < W; ++x) b[x] = Clip255((base + p0[x] * w0 + b[x] * w1) >> shift);
}

template <int W, int H>
void ChromaWeight(ptrdiff_t stride, const int32_t w[2], int32_t log_wd, const int32_t o[2],
                  uint8_t* cb, uint8_t* cr) {
  // The arithmetic is that of luma; index 0 of w and o serves Cb, index 1 Cr, and log_wd is common
  // to both.
  LumaWeight<W, H>(stride, w[0], log_wd, o[0], cb);
  LumaWeight<W, H>(stride, w[1], log_wd, o[1], cr);
}

template <int W, int H>
void ChromaBiWeightPlane(ptrdiff_t stride, int32_t w0, int32_t w1, int32_t shift, int32_t o,
                         const uint8_t* p0, uint8_t* b) {
  // Differs from LumaBiWeight only in the fixed stride of p0, which is 8 for chroma.
  const int32_t base = (o << shift) + (1 << (shift - 1));
  for (int y = 0; y < H; ++y, b += stride, p0 += 8)
    for (int x = 0; x < W; ++x) b[x] = Clip255((base + p0[x] * w0 + b[x] * w1) >> shift);
}

template <int W, int H>
void ChromaBiWeight(ptrdiff_t stride, const int32_t w0[2], const int32_t w1[2], int32_t shift,
                    const int32_t o[2], const uint8_t* p0_cb, const uint8_t* p0_cr, uint8_t* cb,
                    uint8_t* cr) {
  ChromaBiWeightPlane<W, H>(stride, w0[0], w1[0], shift, o[0], p0_cb, cb);
  ChromaBiWeightPlane<W, H>(stride, w0[1], w1[1], shift, o[1], p0_cr, cr);
}

}  // namespace

// Fills the kernel table. Entries are indexed by the luma block shape, so the chroma kernels are
// instantiated at half its width and height: kMc4x4 maps to 2 x 2.
void H264D_INTER_InstallPlain(H264D_INTER_KERNELS* k) {
  k->luma_put[kMc16x16] = LumaMc<16, 16, false>;
  k->luma_put[kMc16x8] = LumaMc<16, 8, false>;
  k->luma_put[kMc8x16] = LumaMc<8, 16, false>;
  k->luma_put[kMc8x8] = LumaMc<8, 8, false>;
  k->luma_put[kMc4x4] = LumaMc<4, 4, false>;
  k->luma_avg[kMc16x16] = LumaMc<16, 16, true>;
  k->luma_avg[kMc16x8] = LumaMc<16, 8, true>;
  k->luma_avg[kMc8x16] = LumaMc<8, 16, true>;
  k->luma_avg[kMc8x8] = LumaMc<8, 8, true>;
  k->luma_avg[kMc4x4] = LumaMc<4, 4, true>;
  k->chroma_put[kMc16x16] = ChromaMc<8, 8, false>;
  k->chroma_put[kMc16x8] = ChromaMc<8, 4, false>;
  k->chroma_put[kMc8x16] = ChromaMc<4, 8, false>;
  k->chroma_put[kMc8x8] = ChromaMc<4, 4, false>;
  k->chroma_put[kMc4x4] = ChromaMc<2, 2, false>;
  k->chroma_avg[kMc16x16] = ChromaMc<8, 8, true>;
  k->chroma_avg[kMc16x8] = ChromaMc<8, 4, true>;
  k->chroma_avg[kMc8x16] = ChromaMc<4, 8, true>;
  k->chroma_avg[kMc8x8] = ChromaMc<4, 4, true>;
  k->chroma_avg[kMc4x4] = ChromaMc<2, 2, true>;
  k->luma_weight[kMc16x16] = LumaWeight<16, 16>;
  k->luma_weight[kMc16x8] = LumaWeight<16, 8>;
  k->luma_weight[kMc8x16] = LumaWeight<8, 16>;
  k->luma_weight[kMc8x8] = LumaWeight<8, 8>;
  k->luma_weight[kMc4x4] = LumaWeight<4, 4>;
  k->luma_biweight[kMc16x16] = LumaBiWeight<16, 16>;
  k->luma_biweight[kMc16x8] = LumaBiWeight<16, 8>;
  k->luma_biweight[kMc8x16] = LumaBiWeight<8, 16>;
  k->luma_biweight[kMc8x8] = LumaBiWeight<8, 8>;
  k->luma_biweight[kMc4x4] = LumaBiWeight<4, 4>;
  k->chroma_weight[kMc16x16] = ChromaWeight<8, 8>;
  k->chroma_weight[kMc16x8] = ChromaWeight<8, 4>;
  k->chroma_weight[kMc8x16] = ChromaWeight<4, 8>;
  k->chroma_weight[kMc8x8] = ChromaWeight<4, 4>;
  k->chroma_weight[kMc4x4] = ChromaWeight<2, 2>;
  k->chroma_biweight[kMc16x16] = ChromaBiWeight<8, 8>;
  k->chroma_biweight[kMc16x8] = ChromaBiWeight<8, 4>;
  k->chroma_biweight[kMc8x16] = ChromaBiWeight<4, 8>;
  k->chroma_biweight[kMc8x8] = ChromaBiWeight<4, 4>;
  k->chroma_biweight[kMc4x4] = ChromaBiWeight<2, 2>;
  // The luma and chroma kernels reach this through the table when a block leaves the plane, so it
  // has to be set before they run.
  k->emulated_edge = EmulatedEdge;
}
