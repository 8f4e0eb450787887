// Watermark extraction from the 4x4 prediction modes of I pictures.
#ifndef QV_CODECS_H264DEC_WATERMARK_H_
#define QV_CODECS_H264DEC_WATERMARK_H_

#include <cstdint>

#include "h264d_types.h"

// One I_NxN macroblock of an I slice: modes at block (0, 0) of the mode
// cache (8 entries a row), after edge substitution. Collects while the
// slice's watermark flags have bit 0 set; sets bit 1 (and clears bit 0) once
// the block is complete or its first six bytes show no magic.
void H264D_WM_GetIntraPred(const int8_t* modes, int32_t mb_x, int32_t mb_y, H264D_SLICE_CTX* slice);

// The 32 code bits of a macroblock's modes (block b in bits 2b, 2b + 1) and
// the byte they carry; exposed for the embedder of the tests.
uint32_t H264D_WM_Code(const int8_t* modes);
uint8_t H264D_WM_Byte(uint32_t code);
// Bytes 0-3 are "ZWMI" or "VUZA".
bool H264D_WM_IsMagic(const uint8_t* bytes);

#endif  // QV_CODECS_H264DEC_WATERMARK_H_
