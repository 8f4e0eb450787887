// The macroblock layer of the SVAC decoder: the per-slice and per-
// macroblock state carved from the caller's block, and the slice-data
// decoding after the slice header.
#ifndef QV_CODECS_SVACDEC_SRC_SVAC_MB_H_
#define QV_CODECS_SVACDEC_SRC_SVAC_MB_H_

#include <stdint.h>

#include "svac_aec.h"
#include "svac_internal.h"

namespace svac {

// What later macroblocks, the deblocking filter and the arithmetic-coding
// contexts read of one macroblock.
struct MbInfo {
  int16_t mv[4][2];   // per 8x8 block, quarter samples
  int16_t mvd[4][2];  // the differences read, for arithmetic contexts
  int16_t dist[4];    // distance to the block's reference
  int8_t ref[4];      // -2 intra
  int8_t modes[16];   // luma intra modes in 4x4 units, raster
  uint8_t sub_cbp[4];
  int32_t slice;  // the slice that decoded it (0: none in this picture)
  uint8_t type;   // 1 intra, 2..6 P types, 0 not decoded (background copy)
  uint8_t cbp;
  uint8_t avail;  // neighbour bits: 1 A, 2 B, 4 C, 8 D
  uint8_t intra4;
  int8_t qp, chroma_qp, chroma_mode;
  uint8_t skip;
};

struct Reference {
  uint8_t* luma;
  uint8_t* chroma;
  int32_t dist;   // distance from the current picture
  int32_t scale;  // 512 / dist, 0 for a distance of 0
};

struct Work {
  // The current layer (frame or field).
  int32_t width, height;  // rounded width; frame or field height
  int32_t mbw, mbh;       // of the frame or field
  int32_t stride;
  uint8_t* luma;
  uint8_t* chroma;
  uint8_t* base_luma;  // the base layer of the access unit, same field
  uint8_t* base_chroma;
  int32_t base_stride;
  const int32_t* map;  // region map of the layer and structure, or null
  int32_t mono, depth8, chroma_depth8;

  // Slice.
  int32_t slice_id;
  int32_t enh, field, second, arithmetic, p_loop, single_ref, fixed_qp, qp;
  int32_t alpha_offset, beta_offset, ref_bits, nref;
  int32_t region, region_index, first_mb, loop_filter_off, background_off;
  int32_t last_mb;  // out: the slice's highest macroblock decoded, -1 none
  Reference refs[4];

  // Macroblock.
  int32_t mbx, mby, addr;
  uint8_t avail;
  MbInfo* cur;
  int32_t coef[64];
  int16_t chroma_res[2][64];
  int32_t last_dqp;
  bool failed;  // an unbounded arithmetic element ran away

  AecEngine aec;
  AecContext ctx[kAecContexts];

  MbInfo* info;    // one per macroblock of the largest layer
  int32_t* order;  // as many: the slice's coded macroblocks, in decoding order
};

// Decodes the slice data after the parsed slice header. Returns the slice
// result of svac_slice.h.
int DecodeSliceData(Context* c, Work* w);

// Pads a picture region's margins (horizontal and vertical).
void PadPicture(uint8_t* luma, uint8_t* chroma, int32_t stride, int32_t width, int32_t height);

}  // namespace svac

#endif  // QV_CODECS_SVACDEC_SRC_SVAC_MB_H_
