// Where the motion-compensation kernels read their reference samples: the
// plane itself where every sample a kernel loads lies inside it, otherwise
// an edge-emulated copy. One rule for every kernel set.
#ifndef QV_CODECS_H264DEC_MC_SOURCE_H_
#define QV_CODECS_H264DEC_MC_SOURCE_H_

#include <cstddef>
#include <cstdint>

#include "inter.h"

// Luma: a block of up to 16 x 16 at (xi, yi) plus the six-tap margins of a
// fractional vector component. Sets *edge when the block is copied (the
// chroma block of the same vector is then copied too); the copy has the
// room for the kernels' 16-byte loads.
inline const uint8_t* McLumaSource(int32_t ph, int32_t pw, ptrdiff_t ss, int32_t xi, int32_t yi,
                                   int32_t mvx, int32_t mvy, H264D_INTER_CTX* c, int32_t* edge,
                                   const uint8_t* ref, ptrdiff_t* out_stride) {
  const int32_t mx = (mvx & 7) ? 3 : 0, my = (mvy & 7) ? 3 : 0;
  if (xi >= mx && yi >= my && xi + 16 <= pw - mx && yi + 16 <= ph - my) {
    *out_stride = ss;
    return ref + static_cast<ptrdiff_t>(yi) * ss + xi;
  }
  c->k.emulated_edge(kEdgeLumaStride, ss, kEdgeLumaStride, kEdgeLumaStride, xi - 2, yi - 2, pw, ph,
                     ref, c->edge_luma);
  *edge = 1;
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
inline McChromaSrc McChromaSource(int32_t reach, int32_t rows, int32_t ph, int32_t pw, ptrdiff_t ss,
                                  int32_t xi, int32_t yi, H264D_INTER_CTX* c, const int32_t* edge,
                                  const uint8_t* ref_cb, const uint8_t* ref_cr) {
  if (*edge == 0 && xi >= 0 && yi >= 0 && xi + reach <= pw && yi + rows <= ph) {
    const ptrdiff_t at = static_cast<ptrdiff_t>(yi) * ss + xi;
    return {ref_cb + at, ref_cr + at, ss};
  }
  c->k.emulated_edge(kEdgeChromaStride, ss, 9, 9, xi, yi, pw, ph, ref_cb, c->edge_cb);
  c->k.emulated_edge(kEdgeChromaStride, ss, 9, 9, xi, yi, pw, ph, ref_cr, c->edge_cr);
  return {c->edge_cb, c->edge_cr, kEdgeChromaStride};
}

#endif  // QV_CODECS_H264DEC_MC_SOURCE_H_
