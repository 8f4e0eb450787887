// Where the motion-compensation kernels read their reference samples: the
// plane itself where every sample a kernel loads lies inside it, otherwise
// an edge-emulated copy. One rule for every kernel set.
#ifndef QV_CODECS_H264DEC_MC_SOURCE_H_
#define QV_CODECS_H264DEC_MC_SOURCE_H_

#include <cstddef>
#include <cstdint>

#include "inter.h"

// Luma: a block of up to 16 x 16 at (xi, yi) plus the six-tap margins of a
// fractional vector component. Sets b->edge when the block is copied (the
// chroma block of the same vector is then copied too); the copy has the
// room for the kernels' 16-byte loads.
inline const uint8_t* McLumaSource(H264D_INTER_CTX* c, H264D_MC_BLOCK* b, int32_t xi, int32_t yi,
                                   ptrdiff_t* out_stride) {
  const int32_t mx = (b->mvx & 7) ? 3 : 0, my = (b->mvy & 7) ? 3 : 0;
  const int32_t pw = b->plane_w, ph = b->plane_h;
  const ptrdiff_t ss = b->src_stride[0];
  if (xi >= mx && yi >= my && xi + 16 <= pw - mx && yi + 16 <= ph - my) {
    *out_stride = ss;
    return b->ref[0] + static_cast<ptrdiff_t>(yi) * ss + xi;
  }
  c->k.emulated_edge(kEdgeLumaStride, ss, kEdgeLumaStride, kEdgeLumaStride, xi - 2, yi - 2, pw, ph,
                     b->ref[0], c->edge_luma);
  b->edge = 1;
  *out_stride = kEdgeLumaStride;
  return c->edge_luma + 2 * kEdgeLumaStride + 2;
}

struct McChromaSrc {
  const uint8_t* cb;
  const uint8_t* cr;
  ptrdiff_t stride;
};

// Chroma, both planes: a kernel loading `reach` samples of each of `rows`
// rows from (xi, yi). The luma block's flag decides; the bounds test only
// guards what a damaged stream could bring. The 9 x 9 edge blocks have the
// room for any kernel's loads.
inline McChromaSrc McChromaSource(int32_t reach, int32_t rows, H264D_INTER_CTX* c,
                                  const H264D_MC_BLOCK* b, int32_t xi, int32_t yi) {
  const int32_t pw = b->plane_w >> 1, ph = b->plane_h >> 1;
  const ptrdiff_t ss = b->src_stride[1];
  if (b->edge == 0 && xi >= 0 && yi >= 0 && xi + reach <= pw && yi + rows <= ph) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(yi) * ss + xi;
    return {b->ref[1] + at, b->ref[2] + at, ss};
  }
  c->k.emulated_edge(kEdgeChromaStride, ss, 9, 9, xi, yi, pw, ph, b->ref[1], c->edge_cb);
  c->k.emulated_edge(kEdgeChromaStride, ss, 9, 9, xi, yi, pw, ph, b->ref[2], c->edge_cr);
  return {c->edge_cb, c->edge_cr, kEdgeChromaStride};
}

#endif  // QV_CODECS_H264DEC_MC_SOURCE_H_
