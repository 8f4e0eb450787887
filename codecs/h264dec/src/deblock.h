// In-loop deblocking filter (clause 8.7): boundary strengths per macroblock
// while it is decoded, then the edge filters over each finished macroblock
// row, each macroblock with its own slice's settings.
#ifndef QV_CODECS_H264DEC_DEBLOCK_H_
#define QV_CODECS_H264DEC_DEBLOCK_H_

#include <cstddef>
#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

// One edge of 16 (luma) or 8 (chroma) lines: bs[4] strengths (a chroma line
// pair shares one), the alpha/beta table indices qPav + offset, the first
// sample after the edge.
using H264D_LpfFn = void (*)(const uint8_t* bs, ptrdiff_t stride, int32_t index_a,
                             int32_t index_b, uint8_t* q0);

// Motion part of a macroblock's strengths: bs[i] (vertical edges 0-3, then
// horizontal 0-3, four segments each) becomes 1 where the blocks on the two
// sides use other reference pictures or vectors at least a sample apart
// (vertically `limit_y` quarters), 0 elsewhere and on edges whose bit (0-3
// vertical, 4-7 horizontal) is clear in `edges`.
using H264D_BsMotionFn = void (*)(const H264D_MB_CTX* mb, int32_t lists, int32_t limit_y,
                                  uint32_t edges, uint8_t* bs);

struct H264D_LPF_KERNELS {
  H264D_LpfFn filter_ver_luma;
  H264D_LpfFn filter_hor_luma;
  H264D_LpfFn filter_ver_chroma;
  H264D_LpfFn filter_hor_chroma;
  H264D_BsMotionFn bs_motion;
};

// Per macroblock column of the row being decoded.
struct H264D_LPF_MB {
  uint8_t bs[32];  // vertical edges 0-3 (4 bytes each), then horizontal 0-3
  int8_t enabled;
  int8_t offset_a;  // FilterOffsetA
  int8_t offset_b;
  int8_t reserved;
};

using H264D_BsTestFn = void (*)(const H264D_MB_CTX* mb, int32_t q, int32_t step, int32_t lists,
                                int32_t limit_y, uint8_t* out);

struct H264D_LPF_CTX {
  H264D_LPF_MB* row;  // width_mb entries
  int32_t width_mb;
  int32_t fast_tests;
  H264D_LPF_KERNELS k;
};

int32_t H264D_LPF_GetMemSize(int32_t width_mb, uint64_t* status, uint64_t* work);
int32_t H264D_LPF_Layout(MemCarver* status, MemCarver* work, int32_t width_mb,
                         H264D_LPF_CTX** handle);
void H264D_LPF_InitFunc(int32_t cpu_features, H264D_LPF_CTX* ctx);
void H264D_LPF_InstallPlain(H264D_LPF_KERNELS* k);
void H264D_LPF_InstallSse41(H264D_LPF_KERNELS* k);

// Filter tables (Tables 8-16 and 8-17) indexed by qPav + offset + 12, so
// offsets -12..12 need no clipping; tc0[i][0] = -1 marks bS 0.
struct H264D_LPF_TABLES {
  uint8_t alpha[76];
  uint8_t beta[76];
  int8_t tc0[76][4];
};
extern const H264D_LPF_TABLES kLpfTables;

// Slice start: the motion tests for the slice.
void H264D_LPF_InitGetBsFunc(H264D_LPF_CTX* ctx, const H264D_SLICE_CTX* slice);
// Strengths of the current macroblock (after its reconstruction).
void H264D_LPF_CalcBsIntra(H264D_LPF_CTX* ctx, const H264D_MB_CTX* mb);
void H264D_LPF_CalcBsInter(H264D_LPF_CTX* ctx, H264D_MB_CTX* mb);
// Filters a finished macroblock row; planes at the row's first sample,
// strides of the picture (field strides in field pictures).
void H264D_LPF_Process(H264D_LPF_CTX* ctx, const H264D_IMG_CTX* img, uint8_t* const planes[3],
                       const ptrdiff_t strides[2], int32_t row);

// The plain strength motion kernel (the vector ones are checked against it).
void H264D_LPF_BsMotionPlain(const H264D_MB_CTX* mb, int32_t lists, int32_t limit_y, uint32_t edges,
                             uint8_t* bs);

// Exposed for tests: the motion test of one edge segment pair.
int32_t H264D_LPF_MotionDiffers(const H264D_MB_CTX* mb, int32_t p, int32_t q, int32_t lists,
                                int32_t limit_y);

#endif  // QV_CODECS_H264DEC_DEBLOCK_H_
