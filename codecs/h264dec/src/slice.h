// Slice driver: one access unit into one picture (NAL units, parameter sets,
// slice headers, picture order count, the macroblock loop, output and
// reference marking).
#ifndef QV_CODECS_H264DEC_SLICE_H_
#define QV_CODECS_H264DEC_SLICE_H_

#include <cstdint>

#include "h264d_types.h"
#include "slice_header.h"

int32_t H264D_process_nalus(H264D_FRAME_CTX* f, H264D_PROCESS_IN* in, H264D_PROCESS_OUT* out);
int32_t H264D_process_slice_nalu(H264D_FRAME_CTX* f, H264D_BITSTREAM* bs,
                                 const H264D_NAL_HEADER& nal);
void H264D_decode_poc(H264D_SLICE_CTX* s, const H264D_SLICE_HEADER& h, H264D_PICTURE* pic);

#endif  // QV_CODECS_H264DEC_SLICE_H_
