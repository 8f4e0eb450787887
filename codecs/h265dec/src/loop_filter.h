// The in-loop filters: boundary strengths, the deblocking filter and sample
// adaptive offset, run CTU by CTU behind reconstruction in the picture.
#ifndef QV_CODECS_H265DEC_LOOP_FILTER_H_
#define QV_CODECS_H265DEC_LOOP_FILTER_H_

#include <cstddef>
#include <cstdint>

#include "decoder.h"

struct H265D_LF_KERNELS {
  // Four lines across a vertical edge ([0]) or a horizontal one ([1]) at
  // pix (the first sample of the Q side); no_p / no_q keep that side.
  void (*luma[2])(uint8_t* pix, ptrdiff_t stride, int beta, int tc, int no_p, int no_q);
  void (*chroma[2])(uint8_t* pix, ptrdiff_t stride, int tc, int no_p, int no_q);
  // SAO of a block from src (the deblocked copy, neighbours readable around
  // it) into dst; band offsets may run in place (src == dst). Edge offsets
  // are those of edge classes 0, 1, 3 and 4.
  void (*sao_band)(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                   const int8_t offsets[4], int band_position, int w, int h);
  void (*sao_edge[4])(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                      const int8_t offsets[4], int w, int h);
};

void H265D_LPF_InitFunc(int32_t cpu, H265D_LF_KERNELS* k);
#if defined(QV_H265D_X86)
void H265D_LPF_InitAvx2(H265D_LF_KERNELS* k);
#endif

// Boundary strengths of the CTU just parsed (its transform and prediction
// units, the motion fields and the slice's filter flags).
void H265D_DBK_CalcBs(H265D_CTU_CTX* c);
// Boundary strengths of the edges between tiles of a picture whose tiles were
// decoded side by side, once all are decoded.
void H265D_DBK_CalcTileEdgeBs(H265D_CTU_CTX* c);
// Deblocks the CTU whose top-left luma sample is (x, y).
void H265D_DBK_Process(H265D_CTU_CTX* c, int x, int y);
// Only its vertical edges (kDbkVertical) or only its horizontal ones, 8
// columns behind (kDbkHorizontal): once every vertical edge of the picture
// is filtered, the horizontal edges of the CTUs do not depend on each other.
enum : int { kDbkVertical = 1, kDbkHorizontal = 2 };
void H265D_DBK_ProcessEdges(H265D_CTU_CTX* c, int x, int y, int dirs);
// SAO of the CTB at (x, y); a CTB already filtered is left alone.
void H265D_SAO_Process(H265D_CTU_CTX* c, int x, int y);
// Saves the CTB's deblocked borders as its SAO would: once every CTB's are
// saved (the picture's sao_borders_saved set), the SAO of any CTB reads
// nothing another one's SAO writes.
void H265D_SAO_SaveBorders(H265D_CTU_CTX* c, int x, int y);

// The loop-filter schedule after the CTU at (x, y) is reconstructed: the
// CTUs whose neighbours are now all reconstructed are deblocked, and SAO
// follows deblocking by a CTU row and column.
void H265D_LF_Process(H265D_CTU_CTX* c, int x, int y);
// Deblocks the CTU at (x, y) and runs the SAO this makes possible.
void H265D_LF_ProcessCTU(H265D_CTU_CTX* c, int x, int y);
// Picture start: nothing filtered yet.
void H265D_LF_StartPicture(H265D_CTU_CTX* c);
// After the picture's last CTU: whatever the schedule has not reached (the
// whole picture when the CTUs were not decoded in raster order).
void H265D_LF_FinishPicture(H265D_CTU_CTX* c);
// The same for a picture with concealed CTBs: every CTU the schedule
// skipped around them.
void H265D_LF_FinishPictureWhole(H265D_CTU_CTX* c);

#endif  // QV_CODECS_H265DEC_LOOP_FILTER_H_
