// Row store: per-column records of the previous macroblock row (QPs, counts,
// coded-block pattern, slice number, unfiltered bottom rows), the neighbour
// availability of the current slice, and the per-macroblock moves between the
// row store and the macroblock context.
#ifndef QV_CODECS_H264DEC_IMG_H_
#define QV_CODECS_H264DEC_IMG_H_

#include <cstdint>
#include <cstring>

#include "h264d_types.h"
#include "mem_carver.h"

// Neighbour availability bits.
enum : uint8_t { kAvailA = 1, kAvailB = 2, kAvailC = 4, kAvailD = 8 };

constexpr int kIntraRowPad = 32;

// A macroblock reads back the motion of its left neighbour and of the row
// above (above-left to above-right), at most width + 1 addresses back: a
// ring of width + 2 macroblocks, rounded up to a power of two for the mask,
// holds all of it. The motion of the picture being decoded, read back only
// by its next macroblocks, is kept there instead of a megabyte of 1080p
// vectors that only go cold (H264D_DPB_PlaceMotion says which pictures use
// it: non-reference frames, and references whose 8x8 corners are kept apart
// for later pictures).
inline int32_t H264D_IMG_MotionRingMbs(int32_t width_mb) {
  int32_t n = 1;
  while (n < width_mb + 2) n <<= 1;
  return n;
}

int32_t H264D_IMG_GetMemSize(int32_t width_mb, int32_t height_mb, uint64_t* status_size,
                             uint64_t* work_size);
int32_t H264D_IMG_Layout(MemCarver* status, MemCarver* work, int32_t width_mb, int32_t height_mb,
                         H264D_IMG_CTX** handle);

// Slice start: the availability of every macroblock follows from the slice's
// first macroblock (slices come in raster order).
void H264D_IMG_InitMbAvailTable(H264D_IMG_CTX* img, int32_t first_mb_x, int32_t first_mb_y,
                                int32_t width_mb);

// Availability of (x, y) inside the picture and the current slice.
inline uint8_t H264D_IMG_MbAvail(const H264D_IMG_CTX* img, int32_t x, int32_t y,
                                 int32_t slice_first_addr) {
  const int32_t w = img->width_mb;
  const int32_t addr = y * w + x;
  uint8_t a = 0;
  if (x > 0 && addr - 1 >= slice_first_addr) a |= kAvailA;
  if (y > 0) {
    if (addr - w >= slice_first_addr) a |= kAvailB;
    if (x + 1 < w && addr - w + 1 >= slice_first_addr) a |= kAvailC;
    if (x > 0 && addr - w - 1 >= slice_first_addr) a |= kAvailD;
  }
  return a;
}

// Type words of the neighbours (types[1..4]) and the raw left/top words.
inline void H264D_IMG_GetNeigberMbType(H264D_MB_CTX* mb, const uint16_t* mb_types, uint8_t avail,
                                       int32_t stride_mbs) {
  const int32_t addr = mb->mb_addr;
  mb->type_left_raw = mb->types[0];
  mb->types[1] = (avail & kAvailA) ? mb->types[0] : 0;
  mb->type_top_raw = mb->mb_y > 0 ? mb_types[addr - stride_mbs] : 0;
  mb->types[2] = (avail & kAvailB) ? mb_types[addr - stride_mbs] : 0;
  mb->types[3] = (avail & kAvailC) ? mb_types[addr - stride_mbs + 1] : 0;
  mb->types[4] = (avail & kAvailD) ? mb_types[addr - stride_mbs - 1] : 0;
}

void H264D_IMG_GetMbInfo(H264D_IMG_CTX* img, H264D_MB_CTX* mb, bool cavlc);
void H264D_IMG_SetMbInfo(H264D_IMG_CTX* img, H264D_MB_CTX* mb, uint16_t* mb_types);
// Deblocking crosses slice edges: the counts, coded-block pattern and motion
// of left and upper neighbours in other slices, which prediction left out.
void H264D_IMG_GetMbInfoBs(H264D_IMG_CTX* img, H264D_MB_CTX* mb);

// Unfiltered bottom rows of a macroblock, kept for the next row's prediction.
inline uint8_t* H264D_IMG_IntraRowY(H264D_IMG_CTX* img, int32_t parity) {
  return img->intra_row_y + parity * (img->width_mb * 16 + kIntraRowPad);
}
inline uint8_t* H264D_IMG_IntraRowC(uint8_t* base, const H264D_IMG_CTX* img, int32_t parity) {
  return base + parity * (img->width_mb * 8 + kIntraRowPad);
}

#endif  // QV_CODECS_H264DEC_IMG_H_
