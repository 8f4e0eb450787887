// Intra prediction: mode parsing with the most-probable-mode rule and the
// availability rewrites, the prediction kernels for 4x4, 8x8, 16x16 and
// chroma blocks, and I_PCM sample copies.
#ifndef QV_CODECS_H264DEC_INTRA_H_
#define QV_CODECS_H264DEC_INTRA_H_

#include <cstddef>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

// Kernel flags: which neighbour samples exist.
enum : int {
  kPredTopRight = 1,
  kPredTopLeft = 2,
  kPredLeft = 4,
  kPredTop = 8,
};

// `top` points at the row above the block (top[-1] top-left, top[w..] the
// top-right samples); left samples are read from the picture at dst[-1].
using H264D_Pred4x4Fn = void (*)(uint8_t* dst, ptrdiff_t stride, const uint8_t* top, int flags);
using H264D_Pred8x8Fn = void (*)(uint8_t* dst, ptrdiff_t stride, const uint8_t* top, int flags);
using H264D_Pred16x16Fn = void (*)(uint8_t* dst, ptrdiff_t stride, const uint8_t* top, int flags);
using H264D_PredChromaFn = void (*)(uint8_t* cb, uint8_t* cr, ptrdiff_t stride,
                                    const uint8_t* top_cb, const uint8_t* top_cr, int flags);

struct H264D_INTRA_KERNELS {
  H264D_Pred16x16Fn pred16x16[4];
  H264D_Pred8x8Fn pred8x8[12];
  H264D_Pred4x4Fn pred4x4[12];
  H264D_PredChromaFn pred_chroma[4];
};

constexpr int kModeCache0 = 9;  // block (0, 0) of mode_cache

struct H264D_INTRA_CTX {
  uint32_t avail_left;
  uint32_t avail_top;
  uint32_t avail_topright;
  uint32_t avail_topleft;
  int8_t mode_cache[40];
  uint8_t* chroma_mode_row;  // width_mb + 1 entries, column x uses entry x + 1
  uint8_t* intra_mode_row;   // 8 bytes per column
  int32_t mode16x16;
  int32_t mb_avail;  // A/B/C/D availability for intra prediction
  H264D_INTRA_KERNELS k;
};

int32_t H264D_INTRA_GetMemSize(int32_t width_mb, uint64_t* size, uint64_t* second_size);
int32_t H264D_INTRA_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                           H264D_INTRA_CTX** handle);
void H264D_INTRA_InitFunc(int32_t cpu_features, H264D_INTRA_CTX* ctx);

struct H264D_ECD_CTX;
int32_t H264D_INTRA_ParsePredMode(H264D_INTRA_CTX* ctx, H264D_ECD_CTX* ecd, H264D_MB_CTX* mb,
                                  int32_t mode16x16, int32_t constrained_intra_pred,
                                  int32_t transform_8x8_mode);

void H264D_INTRA_Process16x16(H264D_INTRA_CTX* ctx, ptrdiff_t stride, const uint8_t* top,
                              uint8_t* dst);
void H264D_INTRA_Process8x8(H264D_INTRA_CTX* ctx, int32_t k, ptrdiff_t stride, const uint8_t* top,
                            uint8_t* dst);
void H264D_INTRA_Process4x4(H264D_INTRA_CTX* ctx, int32_t blk, ptrdiff_t stride,
                            const uint8_t* top, uint8_t* dst);
void H264D_INTRA_ProcessChroma(H264D_INTRA_CTX* ctx, const uint8_t* top_cb,
                               const uint8_t* top_cr, uint8_t* dst_cb, uint8_t* dst_cr,
                               ptrdiff_t stride_c, int32_t mb_x);
void H264D_INTRA_ProcessIpcm(const ptrdiff_t strides[3], const uint8_t* samples,
                             uint8_t* const planes[3]);

// Plain kernels, and the x86 vector kernels replacing some of them.
void H264D_INTRA_InstallPlain(H264D_INTRA_KERNELS* k);
void H264D_INTRA_InstallSse41(H264D_INTRA_KERNELS* k);

#endif  // QV_CODECS_H264DEC_INTRA_H_
