// Sample kernels of the SVAC decoder: intra prediction, quarter-sample
// luma and eighth-sample chroma interpolation, the inverse transforms, the
// deblocking edge filters, the inter-layer upsampling and margin padding.
// Chroma is interleaved Cb/Cr throughout; luma and chroma share one stride.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_RECON_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_RECON_H_

#include <stddef.h>
#include <stdint.h>

namespace svac {

inline uint8_t Clip255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Luma predictor indices: 0 vertical, 1 horizontal, 2 DC, 3 down-left,
// 4 down-right, 5 DC from the left only, 6 DC from above only, 7 constant.
// top[0] and left[0] are the corner; top[1..2n+1] above and above-right,
// left[1..2n+1] left and below-left (unavailable samples replicated).
void IntraLuma(int mode, int n, const uint8_t* top, const uint8_t* left, uint8_t* dst,
               ptrdiff_t stride);

// Chroma predictor indices: 0 DC, 1 horizontal, 2 vertical, 3 plane, 4 DC
// from the left only, 5 DC from above only, 6 constant. One component: the
// edges are that component's samples (top/left[0] corner, 1..9 used); the
// destination is the component's first byte in the interleaved plane.
void IntraChroma(int mode, const uint8_t* top, const uint8_t* left, uint8_t* dst, ptrdiff_t stride);

// Luma interpolation of an n x n block (n 8 or 16) at quarter-sample
// fraction (fx, fy); src is the integer-sample position. With `average`
// the result is averaged into dst with rounding up.
void LumaMc(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int n, int fx, int fy,
            bool average);

// Interleaved chroma prediction of an n x n block (n 4 or 8 pairs) with
// eighth-sample fraction (dx, dy).
void ChromaMc(uint8_t* dst, const uint8_t* src, ptrdiff_t stride, int n, int dx, int dy,
              bool average);

// Inverse transforms: 8x8 added to luma, 4x4 added to luma, 8x8 chroma into
// 16-bit residuals; each clears its coefficient block.
void Idct8Add(uint8_t* dst, ptrdiff_t stride, int32_t* coef);
void Idct4Add(uint8_t* dst, ptrdiff_t stride, int32_t* coef);
void Idct8Residual(int16_t* out, int32_t* coef);

// Deblocking thresholds of one index set.
struct EdgeThresholds {
  int alpha, beta, index;
};
EdgeThresholds Thresholds(int qp, int alpha_offset, int beta_offset, int depth8);
int ClipTable(int i);  // the 56-entry clipping table, index clamped

// Filters one 8-sample segment of an edge. `p` points at q0 of the first
// line; `step` moves across the edge (1 for a vertical edge, stride for a
// horizontal one), `along` moves along it. Chroma segments are 4 samples of
// interleaved pairs with `step` 2 (vertical) or stride.
void FilterLuma(uint8_t* p, ptrdiff_t step, ptrdiff_t along, int strength, const EdgeThresholds& t,
                int depth8);
void FilterChroma(uint8_t* p, ptrdiff_t step, ptrdiff_t along, int strength,
                  const EdgeThresholds& t, int depth8);

// 2x upsampling of an 8x8 luma block of the base picture at `src` into the
// 16x16 block at dst (or 4x4 chroma pairs into 8x8: `chroma`, pair step 2).
void Upsample(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
              bool chroma);

// Margins of a plane region of w x h samples (luma) or w pairs x h lines
// (chroma): horizontal replication by `side` bytes and `lines` lines above
// and below.
void PadPlane(uint8_t* origin, ptrdiff_t stride, int w_bytes, int h, int side, int lines, int unit);

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_RECON_H_
