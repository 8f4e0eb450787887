// Dequantisation tables per picture, intra prediction (4x4, 8x8, 16x16 and
// chroma) and the inverse transforms that intra and inter macroblocks share.
// Every transform adds onto the prediction in place and zeroes the
// coefficients it used.
#include <cstring>

#include "legacy_decoder.h"
#include "legacy_tables.h"

namespace h264legacy {
namespace {

// Values kept to 16 bits, wrapping as the 8x8 and chroma paths define it.
inline int W16(int v) { return static_cast<int16_t>(v); }

// The 4x4 inverse transform of r (column-major, already scaled) added to dst.
void Transform4x4Add(uint8_t* dst, ptrdiff_t stride, const int* r) {
  // Both passes keep the column-major layout, with column x at t[4 * x]. A lone r[0] of 64 spreads
  // to 64 in every output and so adds exactly 1 to each sample.
  int t[16];
  for (int y = 0; y < 4; ++y) {  // horizontal
    const int d0 = r[y], d1 = r[4 + y], d2 = r[8 + y], d3 = r[12 + y];
    const int e = d0 + d2, f = d0 - d2, g = (d1 >> 1) - d3, h = d1 + (d3 >> 1);
    t[y] = e + h;
    t[4 + y] = f + g;
    t[8 + y] = f - g;
    t[12 + y] = e - h;
  }
  for (int x = 0; x < 4; ++x) {  // vertical
    const int* c = t + 4 * x;
    const int e = c[0] + c[2], f = c[0] - c[2], g = (c[1] >> 1) - c[3], h = c[1] + (c[3] >> 1);
    const int out[4] = {e + h, f + g, f - g, e - h};
    for (int y = 0; y < 4; ++y) {
      // The prediction is scaled by 64 to share one rounding with the residual. With 50 predicted
      // and an output of 100, (100 + 3200 + 32) >> 6 = 52; a zero residual leaves the sample
      // unchanged.
      uint8_t* p = dst + y * stride + x;
      *p = Clip255((out[y] + 64 * *p + 32) >> 6);
    }
  }
}

// One 8-point pass of the 8x8 inverse transform, every value in 16 bits.
inline void Idct8(const int* d, int* f) {
  // Even inputs form b0, b2, b4 and b6, odd inputs the other four, and each output pair f[i], f[7
  // - i] is their sum and difference. Dropping a W16 would change the result for coefficients that
  // overflow.
  const int a0 = W16(d[0] + d[4]), a4 = W16(d[0] - d[4]);
  const int a2 = W16((d[2] >> 1) - d[6]), a6 = W16(d[2] + (d[6] >> 1));
  const int b0 = W16(a0 + a6), b2 = W16(a4 + a2), b4 = W16(a4 - a2), b6 = W16(a0 - a6);
  const int a1 = W16(-d[3] + d[5] - d[7] - (d[7] >> 1));
  const int a3 = W16(d[1] + d[7] - d[3] - (d[3] >> 1));
  const int a5 = W16(-d[1] + d[7] + d[5] + (d[5] >> 1));
  const int a7 = W16(d[3] + d[5] + d[1] + (d[1] >> 1));
  const int b1 = W16(a1 + (a7 >> 2)), b7 = W16(a7 - (a1 >> 2));
  const int b3 = W16(a3 + (a5 >> 2)), b5 = W16((a3 >> 2) - a5);
  f[0] = W16(b0 + b7);
  f[1] = W16(b2 + b5);
  f[2] = W16(b4 + b3);
  f[3] = W16(b6 + b1);
  f[4] = W16(b6 - b1);
  f[5] = W16(b4 - b3);
  f[6] = W16(b2 - b5);
  f[7] = W16(b0 - b7);
}

// Row class of the 8x8 table: rows 0 and 4, odd rows, rows 2 and 6.
inline int RowClass8x8(int v) { return (v & 1) ? 1 : ((v & 3) == 0 ? 0 : 2); }

// Reads the row just above dst, so the caller must first know that it exists. SumLeft has the same
// condition for the column at dst - 1.
int SumAbove(const uint8_t* dst, ptrdiff_t stride, int n) {
  int s = 0;
  for (int x = 0; x < n; ++x) s += dst[x - stride];
  return s;
}

int SumLeft(const uint8_t* dst, ptrdiff_t stride, int n) {
  int s = 0;
  for (int y = 0; y < n; ++y) s += dst[y * stride - 1];
  return s;
}

void Fill(uint8_t* dst, ptrdiff_t stride, int n, int value) {
  for (int y = 0; y < n; ++y) std::memset(dst + y * stride, value, n);
}

// DC of an n x n block: both sides, one side, or 128.
int DcValue(const uint8_t* dst, ptrdiff_t stride, int n, int shift, int avail) {
  // Bit 0 of avail means the row above exists, bit 1 the column to the left; all predictors here
  // share this coding. n must equal 1 << shift, since the shift does the division. For n = 4 with
  // sums 400 and 440, the result is (840 + 4) >> 3 = 105.
  const bool up = avail & 1, left = avail & 2;
  if (up && left) return (SumAbove(dst, stride, n) + SumLeft(dst, stride, n) + n) >> (shift + 1);
  if (up) return (SumAbove(dst, stride, n) + n / 2) >> shift;
  if (left) return (SumLeft(dst, stride, n) + n / 2) >> shift;
  return 128;
}

void Vertical(uint8_t* dst, ptrdiff_t stride, int n) {
  for (int y = 0; y < n; ++y) std::memcpy(dst + y * stride, dst - stride, n);
}

// Each row repeats the sample to its left, which lies outside the block and is not overwritten.
void Horizontal(uint8_t* dst, ptrdiff_t stride, int n) {
  for (int y = 0; y < n; ++y) std::memset(dst + y * stride, dst[y * stride - 1], n);
}

// Plane prediction of a w x h block (luma 16x16: scale 5, chroma 8x8: 17).
void Plane(uint8_t* dst, ptrdiff_t stride, int n, int scale, int round, int shift) {
  // Needs the row above, the left column and the corner top[-1], so callers test both avail bits
  // first.
  const uint8_t* top = dst - stride;
  const int half = n / 2;
  int hsum = 0, vsum = 0;
  for (int i = 0; i < half; ++i) {
    // Differences are taken symmetrically around sample half - 1 and weighted by distance; the
    // outermost one uses the corner.
    const int above_left = i == half - 1 ? top[-1] : top[half - 2 - i];
    hsum += (i + 1) * (top[half + i] - above_left);
    const int left_above = i == half - 1 ? top[-1] : dst[(half - 2 - i) * stride - 1];
    vsum += (i + 1) * (dst[(half + i) * stride - 1] - left_above);
  }
  const int a = 16 * (top[n - 1] + dst[(n - 1) * stride - 1]);
  // The slopes are in 1/32 of a level per sample. For n = 16 and a top row rising by 1 per sample,
  // hsum is 408 and b = (5 * 408 + 32) >> 6 = 32, one level per column. A flat border gives zero
  // slopes and reproduces its value.
  const int b = (scale * hsum + round) >> shift;
  const int c = (scale * vsum + round) >> shift;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      dst[y * stride + x] = Clip255((a + b * (x - half + 1) + c * (y - half + 1) + 16) >> 5);
    }
  }
}

// Sums come from the border of the whole 8x8 block, not from neighbouring quadrants, so the
// quadrants can be filled in any order.
void ChromaDcQuadrant(uint8_t* plane, ptrdiff_t stride, int qx, int qy, int avail) {
  uint8_t* dst = plane + 4 * qy * stride + 4 * qx;
  const bool up = avail & 1, left = avail & 2;
  const int top = up ? SumAbove(plane + 4 * qx, stride, 4) : 0;
  const int side = left ? SumLeft(plane + 4 * qy * stride, stride, 4) : 0;
  int v = 128;
  const bool diagonal = qx == qy;
  if (diagonal && up && left) {
    v = (top + side + 4) >> 3;
  } else if (qx == 1 && qy == 0 && up) {
    v = (top + 2) >> 2;
  } else if (qx == 0 && qy == 1 && left) {
    v = (side + 2) >> 2;
  } else if (left) {
    v = (side + 2) >> 2;
  } else if (up) {
    v = (top + 2) >> 2;
  }
  Fill(dst, stride, 4, v);
}

}  // namespace

// Selects the tables for d->qp and returns 0 when it is out of range. The transforms use dq_luma
// and dq_chroma, so both are valid for this picture only after a return of 1.
int init_dequant_coeff(Decoder* d) {
  const int qp = d->qp;
  if (!(d->flags & H264_FLAG_STD_DEQUANT)) {
    // The compact table is indexed from qp + 8, which admits qp 0 to 39. Chroma maps qp through
    // its own scale before the same offset.
    const int q = qp + 8;
    if (qp < 0 || q > 47) return 0;
    d->dq_luma = H264_DEQUANT_COMPACT4x4.q[q];
    d->dq_chroma = H264_DEQUANT_COMPACT4x4.q[H264_QP_SCALE_CR_JM20[qp] + 8];
    return 1;
  }
  // Compact syntax shifts qp by 12 into the standard range, so qp 39 becomes 51, the highest index
  // accepted.
  const int q = qp + (d->syntax == kCompact ? 12 : 0);
  if (q < 0 || q > 51) return 0;
  if (d->flags & H264_FLAG_8X8) {
    if (q < 12) return 0;
    d->dq_luma = H264_DEQUANT_STD8x8.q[q];
  } else {
    d->dq_luma = H264_DEQUANT_STD4x4.q[q];
  }
  // The chroma index comes from the shifted q, not from qp, and uses the 4x4 table even when luma
  // is 8x8.
  const int c = H264_QP_SCALE_CR_JM90[q];
  if (c < 6) return 0;
  d->dq_chroma = H264_DEQUANT_STD4x4.q[c];
  return 1;
}

void H264_luma_idct_C(uint8_t* dst, uint8_t*, int16_t* coef, const int16_t* table,
                      ptrdiff_t stride) {
  int r[16];
  // Index i is 4 * column + row. The table holds eight factors: columns 0 and 2 use the first
  // four, columns 1 and 3 the last four. Coefficient 13, column 3 and row 1, uses entry 5.
  // Products stay in int here, without the 16-bit wrap of the chroma path.
  for (int i = 0; i < 16; ++i) r[i] = coef[i] * table[((i >> 2) & 1) * 4 + (i & 3)];
  std::memset(coef, 0, 16 * sizeof(int16_t));
  Transform4x4Add(dst, stride, r);
}

// Blocks lie in raster order across the macroblock, 16 coefficients each, so the lower pair starts
// four blocks, or 64 coefficients, further on. Blocks with no coefficients run too and leave the
// prediction as it is.
void H264_luma_idct_inter8x8_C(uint8_t* dst, uint8_t*, int16_t* coef, const int16_t* table,
                               ptrdiff_t stride) {
  H264_luma_idct_C(dst, nullptr, coef, table, stride);
  H264_luma_idct_C(dst + 4, nullptr, coef + 16, table, stride);
  H264_luma_idct_C(dst + 4 * stride, nullptr, coef + 64, table, stride);
  H264_luma_idct_C(dst + 4 * stride + 4, nullptr, coef + 80, table, stride);
}

void H264_luma_idct8x8_C(uint8_t* dst, uint8_t*, int16_t* coef, const int16_t* table,
                         ptrdiff_t stride) {
  // c[8u + v]: u the column (horizontal frequency), v the row.
  int s[64];
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) s[8 * u + v] = W16(coef[8 * u + v] * table[8 * RowClass8x8(v) + u]);
  }
  std::memset(coef, 0, 64 * sizeof(int16_t));
  int t[64];
  // The horizontal pass must come first: the shifts inside Idct8 drop bits, so swapping the passes
  // can change the rounding.
  for (int v = 0; v < 8; ++v) {  // horizontal: each row
    int in[8], out[8];
    for (int u = 0; u < 8; ++u) in[u] = s[8 * u + v];
    Idct8(in, out);
    for (int x = 0; x < 8; ++x) t[8 * x + v] = out[x];
  }
  for (int x = 0; x < 8; ++x) {  // vertical: each column
    int out[8];
    Idct8(t + 8 * x, out);
    for (int y = 0; y < 8; ++y) {
      uint8_t* p = dst + y * stride + x;
      *p = Clip255((out[y] + 64 * *p + 32) >> 6);
    }
  }
}

void H264_chroma_idct_C(uint8_t* dst, uint8_t*, int16_t* coef, const int16_t* table,
                        ptrdiff_t stride) {
  for (int b = 0; b < 4; ++b) {
    // DC values are scaled along with the rest, before they are combined below, and each product
    // wraps to 16 bits.
    for (int i = 0; i < 16; ++i) {
      int16_t& c = coef[16 * b + i];
      c = static_cast<int16_t>(c * table[((i >> 2) & 1) * 4 + (i & 3)]);
    }
  }
  // The DCs are copied out first because each result depends on all four. Division by 2 truncates
  // toward zero: a sum of -5 gives -2, where a shift would give -3.
  const int c0 = coef[0], c1 = coef[16], c2 = coef[32], c3 = coef[48];
  coef[0] = static_cast<int16_t>((c0 + c1 + c2 + c3) / 2);
  coef[16] = static_cast<int16_t>((c0 - c1 + c2 - c3) / 2);
  coef[32] = static_cast<int16_t>((c0 + c1 - c2 - c3) / 2);
  coef[48] = static_cast<int16_t>((c0 - c1 - c2 + c3) / 2);
  for (int b = 0; b < 4; ++b) {
    int r[16];
    for (int i = 0; i < 16; ++i) r[i] = coef[16 * b + i];
    Transform4x4Add(dst + 4 * (b >> 1) * stride + 4 * (b & 1), stride, r);
  }
  std::memset(coef, 0, 64 * sizeof(int16_t));
}

// Mode numbers differ from the 16x16 and chroma ones: 2 is vertical and 4 horizontal here, while
// those use 2 and 1. If the needed side is missing, dst keeps its samples.
void H264_JM20_Intra4x4Prediction(uint8_t* dst, uint8_t*, int mode, ptrdiff_t stride, int avail) {
  switch (mode) {
    case 0:
      Fill(dst, stride, 4, DcValue(dst, stride, 4, 2, avail));
      break;
    case 2:
      if (avail & 1) Vertical(dst, stride, 4);
      break;
    case 4:
      if (avail & 2) Horizontal(dst, stride, 4);
      break;
    default:
      break;  // the diagonal modes have no predictor
  }
}

void H264_JM20_Intra8x8Prediction(uint8_t* dst, uint8_t* scratch, int mode, ptrdiff_t stride,
                                  int avail) {
  switch (mode) {
    case 0:
      std::memset(scratch, DcValue(dst, stride, 8, 3, avail), 64);
      break;
    case 2:
      // With no row above, scratch is not written, and the copy at the end puts the previous
      // block's prediction into the picture. The scratch block must therefore persist between
      // calls.
      if (avail & 1) {
        for (int y = 0; y < 8; ++y) std::memcpy(scratch + 8 * y, dst - stride, 8);
      }
      break;
    case 4:
      if (avail & 2) {
        for (int y = 0; y < 8; ++y) std::memset(scratch + 8 * y, dst[y * stride - 1], 8);
      }
      break;
    default:
      break;  // the scratch block keeps the previous prediction
  }
  for (int y = 0; y < 8; ++y) std::memcpy(dst + y * stride, scratch + 8 * y, 8);
}

void H264_Intra16x16Prediction(uint8_t* dst, int mode, ptrdiff_t stride, int avail) {
  switch (mode) {
    case 0:
      Fill(dst, stride, 16, DcValue(dst, stride, 16, 4, avail));
      break;
    case 1:
      if (avail & 2) Horizontal(dst, stride, 16);
      break;
    case 2:
      if (avail & 1) Vertical(dst, stride, 16);
      break;
    case 3:
      if ((avail & 3) == 3) Plane(dst, stride, 16, 5, 32, 6);
      break;
    default:
      break;
  }
}

void H264_chroma_intra_prediction(uint8_t* dst, uint8_t*, ptrdiff_t stride, int mode, int avail) {
  switch (mode) {
    case 0:
      for (int q = 0; q < 4; ++q) ChromaDcQuadrant(dst, stride, q & 1, q >> 1, avail);
      break;
    case 1:
      if (avail & 2) Horizontal(dst, stride, 8);
      break;
    case 2:
      if (avail & 1) Vertical(dst, stride, 8);
      break;
    case 3:
      if ((avail & 3) == 3) Plane(dst, stride, 8, 17, 16, 5);
      break;
    default:
      break;
  }
}

// Rebuilds one intra macroblock, luma first and then both chroma planes. Availability depends only
// on the position in the picture.
void H264_recon_intra_macroblock(Decoder* d, int16_t* coef) {
  const int W = d->W;
  const int mb_up = d->mb_row > 0, mb_left = d->mb_col > 0;
  const MbRecord& rec = d->mb[d->mb_row * d->mb_cols + d->mb_col];
  uint8_t* luma = d->cur[0] + static_cast<ptrdiff_t>(d->pix_y) * W + d->pix_x;
  if (rec.type == kMbIntra4x4 && (d->flags & H264_FLAG_8X8)) {
    const int stride = W / 8;
    // Each block gets its residual before the next is predicted, because later blocks read these
    // finished samples. Splitting this into two loops would break the prediction.
    for (int k8 = 0; k8 < 4; ++k8) {
      const int r = k8 >> 1, c = k8 & 1;
      uint8_t* dst = luma + 8 * r * W + 8 * c;
      const int mode = d->intra_modes[(2 * d->mb_row + r) * stride + 2 * d->mb_col + c];
      const int avail = (r > 0 || mb_up) | ((c > 0 || mb_left) << 1);
      d->k.intra8x8(dst, d->scratch8x8, mode, W, avail);
      if (d->cbp & (1 << k8)) d->k.luma_idct8x8(dst, nullptr, coef + 64 * k8, d->dq_luma, W);
    }
  } else if (rec.type == kMbIntra4x4) {
    const int stride = W / 4;
    for (int blk = 0; blk < 16; ++blk) {
      const int r = blk >> 2, c = blk & 3;
      uint8_t* dst = luma + 4 * r * W + 4 * c;
      // Modes are stored per 4x4 block for the whole picture, W / 4 to a row. Block 6 is row 1,
      // column 2 of its macroblock.
      const int mode = d->intra_modes[(4 * d->mb_row + r) * stride + 4 * d->mb_col + c];
      const int avail = (r > 0 || mb_up) | ((c > 0 || mb_left) << 1);
      d->k.intra4x4(dst, nullptr, mode, W, avail);
      // The residual is gated per block by the record's mask, whereas the 8x8 path uses the cbp
      // bit of the quadrant.
      if (rec.mask & (1u << blk)) d->k.luma_idct(dst, nullptr, coef + 16 * blk, d->dq_luma, W);
    }
  } else {
    // Predicted once for the whole macroblock, so the order of the transforms below does not
    // matter. They run for all sixteen blocks without looking at cbp.
    H264_Intra16x16Prediction(luma, d->i16_mode, W, mb_up | (mb_left << 1));
    // Intra 16x16 levels enter the transform unscaled.
    for (int blk = 0; blk < 16; ++blk) {
      uint8_t* dst = luma + 4 * (blk >> 2) * W + 4 * (blk & 3);
      d->k.luma_idct(dst, nullptr, coef + 16 * blk, H264_DEQUANT_ONES, W);
    }
  }
  const int cw = W / 2;
  const ptrdiff_t at = static_cast<ptrdiff_t>(d->pix_y / 2) * cw + d->pix_x / 2;
  for (int p = 0; p < 2; ++p) {
    uint8_t* dst = d->cur[1 + p] + at;
    H264_chroma_intra_prediction(dst, nullptr, cw, d->chroma_mode, mb_up | (mb_left << 1));
    // Bits above the four luma ones signal chroma residual. Its coefficients follow the 256 luma
    // ones, 64 per plane, so the planes start at 256 and 320.
    if (d->cbp > 15) d->k.chroma_idct(dst, nullptr, coef + 256 + 64 * p, d->dq_chroma, cw);
  }
}

}  // namespace h264legacy
