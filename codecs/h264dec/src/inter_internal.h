// Helpers shared by the motion-vector, direct-prediction and motion-
// compensation parts of the inter module.
#ifndef QV_CODECS_H264DEC_INTER_INTERNAL_H_
#define QV_CODECS_H264DEC_INTER_INTERNAL_H_

#include <cstdint>

#include "h264d_types.h"

// The type word predicts (some partition) from list l.
inline bool UsesList(uint32_t t, int l) { return (t & (l == 0 ? 0x3000u : 0xC000u)) != 0; }
// Bit of partition p (0, 1) using list l.
inline uint32_t PartListBit(int p, int l) { return 0x1000u << (p + 2 * l); }

// Cache fill (before) and save (after) of a P or B macroblock's motion;
// `coded` is false for skipped and direct macroblocks.
void H264D_INTER_FillCaches(H264D_MB_CTX* mb, bool coded);
void H264D_INTER_SaveCaches(H264D_MB_CTX* mb, bool skip_or_direct);

// Direct prediction of a whole macroblock (B_Skip, B_Direct_16x16): sets the
// references and vectors of both lists and the partition field.
int32_t H264D_INTER_PredictDirect16x16(H264D_MB_CTX* mb);
// The direct 8x8 blocks of a B_8x8 macroblock; *small becomes true when a
// block was predicted per 4x4 block.
int32_t H264D_INTER_PredictDirect8x8(H264D_MB_CTX* mb, bool* small);

#endif  // QV_CODECS_H264DEC_INTER_INTERNAL_H_
