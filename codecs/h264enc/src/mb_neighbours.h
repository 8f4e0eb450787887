// Coefficient counts of the neighbouring 4x4 blocks, shared by both entropy
// coders (CAVLC nC, CABAC coded_block_flag).
#ifndef QV_CODECS_H264ENC_MB_NEIGHBOURS_H_
#define QV_CODECS_H264ENC_MB_NEIGHBOURS_H_

#include "enc_context.h"

namespace h264enc {

// nC of a luma block (raster index in the macroblock) and of a chroma AC block.
int LumaNc(const Context* c, int raster);
int ChromaNc(const Context* c, int comp, int blk);
// Stores the current macroblock's 24 counts into the current count row.
void StoreCounts(Context* c);

}  // namespace h264enc

#endif  // QV_CODECS_H264ENC_MB_NEIGHBOURS_H_
