// Macroblock layer: parsing and reconstruction of one macroblock, driven by
// the slice data loop.
#ifndef QV_CODECS_H264DEC_MACROBLOCK_H_
#define QV_CODECS_H264DEC_MACROBLOCK_H_

#include <cstddef>
#include <cstdint>

#include "h264d_types.h"

// Sample addresses of the current macroblock and the (field-doubled) strides.
struct H264D_MB_PLANES {
  uint8_t* plane[3];
  ptrdiff_t stride[3];
};

int32_t H264D_parse_i_mb(H264D_MB_CTX* mb, H264D_IMG_CTX* img, int32_t mb_type);
void H264D_process_i_mb(H264D_MB_CTX* mb, const H264D_MB_PLANES& planes);
// Motion syntax, coded-block pattern, transform size, QP and residual of a
// P or B macroblock (types[0] set, neighbour information loaded).
int32_t H264D_parse_inter_mb(H264D_MB_CTX* mb, bool is_b);
// Motion compensation, residual, strengths and the bottom rows of an inter
// (or skipped) macroblock; 1 or the error of motion compensation.
int32_t H264D_process_mb(H264D_MB_CTX* mb, const H264D_MB_PLANES& planes, bool skipped);

// Updates QP and the chroma QPs after an mb_qp_delta.
void H264D_ApplyQpDelta(H264D_MB_CTX* mb, int32_t delta);
// QP and chroma QPs from a slice QP.
void H264D_SetQp(H264D_MB_CTX* mb, int32_t qp);

#endif  // QV_CODECS_H264DEC_MACROBLOCK_H_
