// Error concealment: a status byte per CTB of the picture (the caller's block
// status map), the CTBs that broken or missing slices left undecoded, and
// their repair once the access unit is through: block averages interpolated
// from intact neighbours for intra damage, the co-located area of the first
// list 0 picture for inter damage.
#ifndef QV_CODECS_H265DEC_ERC_H_
#define QV_CODECS_H265DEC_ERC_H_

#include <cstdint>

#include "decoder.h"

class H265D_MemCarver;

// Block status map values.
enum : uint8_t {
  kErcDecoded = 0,
  kErcIntra = 1,       // damaged in an I slice; every concealed CTB afterwards
  kErcSliceStart = 2,  // decoded, first CTB of a slice segment
  kErcInter = 5,       // damaged in a P or B slice
};

// The DC value of a direction without an intact block.
constexpr uint16_t kErcNoDc = 1024;
constexpr int32_t kErcNoDistance = 9999;

struct H265D_ERC {
  int32_t damaged;           // CTBs marked damaged in the current picture
  uint8_t* map;              // the caller's, one byte per CTB in raster order
  uint8_t flagged;           // the picture has damage to conceal
  int32_t first_slice_type;  // type of the slice starting at CTB 0, -1 none
  int32_t ctb_cols, ctb_rows, log2_ctb;
  // DC grids (8 x the mean of an 8x8 block) of the CTB-aligned picture:
  // [0] luma, [1] Cb, [2] Cr; blocks per row and rows of each.
  uint16_t* dc[3];
  int32_t grid_w[3], grid_h[3];
  // Per block of the largest grid: the nearest intact DC and the distance to
  // it in blocks, right, left, below, above.
  uint16_t* nb;
  int32_t* dist;
};

// Places (or measures) the concealment tables of a frame context.
H265D_ERC* H265D_ERC_Layout(H265D_MemCarver* m, int32_t width, int32_t height, int32_t log2_ctb);

// Start of an access unit: nothing damaged, the map zeroed. No record: nothing.
void H265D_ERC_InitCtuStatus(H265D_ERC* e, uint8_t* map);
// Marks the CTBs with tile-scan addresses [first, end) damaged for the slice
// type (2 intra, else inter) and makes their picture records inert (no
// neighbour takes them as part of its slice; no filtering of their own).
void H265D_ERC_SetCtbStatus(H265D_ERC* e, int32_t first, int32_t end, int32_t slice_type,
                            H265D_CTU_CTX* c);
// Marks every CTB of the picture damaged as inter (a picture that failed).
void H265D_ERC_MarkAll(H265D_ERC* e);
// Conceals the flagged current picture of the frame context; 1, or
// 0x80000004 when inter damage has no reference picture or the wait for one
// fails.
int32_t H265D_ERC_ErrorConcealment(H265D_FRAME_CTX* f);

// The steps, for tests.
void H265D_ERC_cal_dc(H265D_ERC* e, const uint8_t* const planes[3], const int32_t stride[3],
                      int32_t width, int32_t height);
void H265D_ERC_guess_dc(H265D_ERC* e, int32_t plane);
void H265D_ERC_luma_dc_filter(H265D_ERC* e);
void H265D_ERC_put_dc(const H265D_ERC* e, uint8_t* const planes[3], const int32_t stride[3],
                      int32_t ctb_index, int32_t w, int32_t h);

#endif  // QV_CODECS_H265DEC_ERC_H_
