// Residual module: parses a macroblock's residual through the entropy
// interface into its coefficient record, dequantises (flat or with scaling
// matrices) and adds the inverse transforms onto the prediction in place.
#ifndef QV_CODECS_H264DEC_RESIDUAL_H_
#define QV_CODECS_H264DEC_RESIDUAL_H_

#include <cstddef>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

// Transform kernels. Coefficients are column-major (index 4u + v, 8u + v);
// every kernel adds its residual onto dst, clips to 0..255 and zeroes the
// coefficients it consumed.
struct H264D_QT_KERNELS {
  // Already dequantised 4x4 / 8x8 block.
  void (*idct4x4_add)(uint8_t* dst, ptrdiff_t stride, int16_t* coef);
  void (*idct8x8_add)(uint8_t* dst, ptrdiff_t stride, int16_t* coef);
  // Flat dequantisation (row of 8 / 32 factors) then the transform.
  void (*dq_idct4x4_add)(uint8_t* dst, ptrdiff_t stride, int16_t* coef, const int16_t* dq);
  void (*dq_idct8x8_add)(uint8_t* dst, ptrdiff_t stride, int16_t* coef, const int16_t* dq);
  // Flat dequantisation of the AC levels (1..15) with an already dequantised
  // DC (Intra16x16 and chroma blocks).
  void (*dq_idct4x4_add_dc)(uint8_t* dst, ptrdiff_t stride, int16_t* coef, const int16_t* dq,
                            int32_t dc);
  // A block whose only value is the dequantised DC d: adds (d + 32) >> 6.
  void (*dc4x4_add)(uint8_t* dst, ptrdiff_t stride, int32_t dc);
  void (*dc8x8_add)(uint8_t* dst, ptrdiff_t stride, int32_t dc);
};

struct H264D_QT_CTX {
  alignas(64) int16_t coef_luma[256];
  alignas(64) int16_t coef_chroma[128];
  alignas(16) int16_t dc_luma[16];
  int16_t dc_cb[4];
  int16_t dc_cr[4];
  H264D_QT_KERNELS k;
};

int32_t H264D_QT_GetMemSize(uint64_t* size, uint64_t* second_size);
int32_t H264D_QT_Layout(MemCarver* status, H264D_QT_CTX** handle);
void H264D_QT_InitFunc(int32_t cpu_features, H264D_QT_CTX* qt);

struct H264D_ECD_CTX;
// The macroblock's whole residual (type and cbp set): 1 or the entropy
// decoder's error.
int32_t H264D_QT_ParseResidual(H264D_QT_CTX* qt, H264D_MB_CTX* mb);

// Processing after the prediction; `scaled` selects the scaling-matrix path.
void H264D_QT_ProcessIntra16x16(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                ptrdiff_t stride, bool scaled);
void H264D_QT_ProcessIntra8x8(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst, int32_t k,
                              ptrdiff_t stride, bool scaled);
void H264D_QT_ProcessIntra4x4(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst, int32_t blk,
                              ptrdiff_t stride, bool scaled);
void H264D_QT_ProcessInterIdct8x8(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                  ptrdiff_t stride, bool scaled);
void H264D_QT_ProcessInterIdct4x4(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst,
                                  ptrdiff_t stride, bool scaled);
void H264D_QT_ProcessChroma(H264D_QT_CTX* qt, H264D_MB_CTX* mb, uint8_t* dst_cb, uint8_t* dst_cr,
                            ptrdiff_t stride_c, bool scaled);
// Drops the levels of a macroblock that failed between parse and process.
void H264D_QT_Clear(H264D_QT_CTX* qt);

void H264D_QT_InstallPlain(H264D_QT_KERNELS* k);
void H264D_QT_InstallSse41(H264D_QT_KERNELS* k);

#endif  // QV_CODECS_H264DEC_RESIDUAL_H_
