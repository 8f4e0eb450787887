// Error concealment of frame pictures: a status byte per macroblock records
// which slices arrived intact; after the access unit the lost macroblocks are
// filled spatially (weighted DC of the surroundings) when the picture looks
// intra, else by motion-compensated copies from the first list-0 reference,
// optionally followed by smoothing of the block edges that touch lost areas.
#ifndef QV_CODECS_H264DEC_ERC_H_
#define QV_CODECS_H264DEC_ERC_H_

#include <cstdint>

#include "h264d_types.h"
#include "mem_carver.h"

// Status byte bits.
constexpr uint8_t kErcLost = 0x01;
constexpr uint8_t kErcSliceStart = 0x02;

// Concealment flag bits (modes 1-4 give 1, 5, 13, 14).
constexpr int32_t kErcZeroMotionOnly = 0x1;
constexpr int32_t kErcEdgeFilter = 0x4;

struct H264D_ERC_CTX {
  uint8_t* fixed;  // per macroblock: 0 to conceal, 1 unchanged, 2 changed, 3 frozen
  int16_t* dc_y;   // per 8x8 luma block, 2W x 2H
  int16_t* dc_cb;  // per macroblock
  int16_t* dc_cr;
  int16_t* cand;  // four directional candidate values per block
  int32_t* dist;  // their distances
  int32_t width_mb, height_mb;
};

int32_t H264D_ERC_GetMemSize(int32_t width_mb, int32_t height_mb, uint64_t* status, uint64_t* work);
int32_t H264D_ERC_Create(int32_t width_mb, int32_t height_mb, void* status_memory,
                         void* work_memory, H264D_ERC_CTX** handle);
int32_t H264D_ERC_Layout(MemCarver* status, MemCarver* work, int32_t width_mb, int32_t height_mb,
                         H264D_ERC_CTX** handle);

// Picture start: every macroblock lost and a slice start of its own.
void H264D_ERC_InitMbStatus(int32_t n, int32_t* lost, uint8_t* status);
// After a slice: first..last decoded; `error` marks `last` as the macroblock
// that failed.
void H264D_ERC_SetMbStatus(int32_t n, int32_t last, int32_t first, int32_t error,
                           int32_t* pic_damaged, int32_t* lost, uint8_t* status);
// After the last NAL unit of a frame picture; 1 or an error of motion
// compensation (then the remaining lost macroblocks keep the buffer's samples).
int32_t H264D_ERC_ErrorConcealment(int32_t flags, int32_t* lost, H264D_MB_CTX* mb,
                                   H264D_SLICE_CTX* slice, H264D_IMG_CTX* img, H264D_ERC_CTX* erc,
                                   uint8_t* status);

// Exposed for tests: the propagation of losses inside damaged slices.
void H264D_ERC_update_mb_status(int32_t n, uint8_t* status);

#endif  // QV_CODECS_H264DEC_ERC_H_
