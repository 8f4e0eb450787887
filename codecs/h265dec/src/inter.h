// Inter prediction: the motion of prediction units (merge and AMVP with
// their spatial and temporal candidates), the motion fields kept for later
// pictures, and motion compensation with weighted prediction.
#ifndef QV_CODECS_H265DEC_INTER_H_
#define QV_CODECS_H265DEC_INTER_H_

#include <cstddef>
#include <cstdint>

#include "decoder.h"

// The parsed inter syntax of one prediction unit.
struct H265D_PU_SYNTAX {
  int merge_flag, merge_idx;
  int inter_pred_idc;  // 0 list 0, 1 list 1, 2 both
  int ref_idx[2];
  int mvd[2][2];
  int mvp_flag[2];
};

// Sample kernels of motion compensation. Predictions of 14 bits go to
// buffers with a row stride of 64; src points at the integer sample
// position with the filter's margin readable around it, and kMcReadPad more
// bytes readable past the right margin of every row (vector loads). Kind:
// bit 0 a horizontal fraction, bit 1 a vertical one.
constexpr int kMcReadPad = 16;

// Interpolation taps: luma by quarter-sample fraction, chroma by eighth.
inline constexpr int8_t kH265LumaTaps[4][8] = {{0, 0, 0, 64, 0, 0, 0, 0},
                                               {-1, 4, -10, 58, 17, -5, 1, 0},
                                               {-1, 4, -11, 40, 40, -11, 4, -1},
                                               {0, 1, -5, 17, 58, -10, 4, -1}};
inline constexpr int8_t kH265ChromaTaps[8][4] = {
    {0, 64, 0, 0},    {-2, 58, 10, -2}, {-4, 54, 16, -2}, {-6, 46, 28, -4},
    {-4, 36, 36, -4}, {-4, 28, 46, -6}, {-2, 16, 54, -4}, {-2, 10, 58, -2}};
struct H265D_INTER_KERNELS {
  void (*luma16[4])(int16_t* dst, const uint8_t* src, ptrdiff_t src_stride, int w, int h, int fx,
                    int fy);
  void (*chroma16[4])(int16_t* dst, const uint8_t* src, ptrdiff_t src_stride, int w, int h, int fx,
                      int fy);
  // Uni-prediction without weights straight into the picture.
  void (*luma8[4])(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                   int w, int h, int fx, int fy);
  void (*chroma8[4])(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                     int w, int h, int fx, int fy);
  void (*avg)(uint8_t* dst, ptrdiff_t dst_stride, const int16_t* p0, const int16_t* p1, int w,
              int h);
  // log2wd is the weight denominator's log2 plus 6; o0 and o1 are 8-bit offsets.
  void (*weight)(uint8_t* dst, ptrdiff_t dst_stride, const int16_t* p, int w, int h, int log2wd,
                 int w0, int o0);
  void (*weight_bi)(uint8_t* dst, ptrdiff_t dst_stride, const int16_t* p0, const int16_t* p1, int w,
                    int h, int log2wd, int w0, int w1, int o0, int o1);
};

void H265D_INTER_InitFunc(int32_t cpu, H265D_INTER_KERNELS* k);
#if defined(QV_H265D_X86)
void H265D_INTER_InitAvx2(H265D_INTER_KERNELS* k);
#endif

// The block of bw x bh samples at (x0, y0) of a w x h plane, rows and
// columns outside it replaced by the nearest picture sample, into dst.
void H265D_INTER_emulated_mc_edge(uint8_t* dst, const uint8_t* src, ptrdiff_t dst_stride,
                                  ptrdiff_t src_stride, int bw, int bh, int x0, int y0, int w,
                                  int h);

// Slice start of a P or B slice: lists' slots, NoBackwardPredFlag and the
// collocated picture; 1 or 0x80000004.
int32_t H265D_INTER_SliceInit(H265D_FRAME_CTX* f);

// Derives the motion of the prediction unit (xPb, yPb, w, h) of the coding
// unit (xCb, yCb, nCbS) from its syntax, records it in the picture's motion
// field and the CTU's list for compensation; 1 or 0x80000004.
int32_t H265D_INTER_DerivePu(H265D_CTU_CTX* c, int xCb, int yCb, int nCbS, int xPb, int yPb, int w,
                             int h, int part_idx, const H265D_PU_SYNTAX& s);
// Motion of a w x h area in the motion fields (a concealed CTB's).
void H265D_INTER_StoreMotion(H265D_CTU_CTX* c, int x, int y, int w, int h, const H265D_MVF& m);
// An intra coding unit's area in the motion fields.
void H265D_INTER_MarkIntra(H265D_CTU_CTX* c, int x, int y, int size);
// The CTU's availability of 4x4 units for candidates, from its neighbours.
void H265D_INTER_InitCtu(H265D_CTU_CTX* c);

// Predicts every inter prediction unit of the CTU into the picture; 1 or
// 0x80000001 (a list entry without a picture).
int32_t H265D_INTER_Process(H265D_CTU_CTX* c);

#endif  // QV_CODECS_H265DEC_INTER_H_
