// Picture scaling for the post-processing module: the plane resizer RSZ_*
// (separable bilinear filter through per-output tap tables, vertical pass then
// horizontal pass, in a work buffer the caller allocates from
// RSZ_BufferSize_8u) and the frame downsampler VEKDS_DownSmpOneFrame (a planar
// 4:2:0 frame shrunk with its aspect ratio kept, black bars around it).
#ifndef QV_FC_RESIZE_VEK_RESIZE_H_
#define QV_FC_RESIZE_VEK_RESIZE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RSZ_Size {
  int32_t width;
  int32_t height;
} RSZ_Size;

// Filter types of the tap-table builder.
#define RSZ_FILTER_BOX 1
#define RSZ_FILTER_TRIANGLE 2
#define RSZ_FILTER_CUBIC 4
#define RSZ_FILTER_LANCZOS2 8
#define RSZ_FILTER_LANCZOS3 16

// One direction's tap tables: for output position i and tap column k,
// index[i * stride + k] and weight[i * stride + k].
typedef struct RSZ_Tables {
  int32_t* index;
  float* weight;
  int32_t stride;  // entries per output position
} RSZ_Tables;

// 0 and the work-buffer size; -1 for a null out pointer or a dimension <= 0.
int RSZ_BufferSize_8u(RSZ_Size source, RSZ_Size target, int* size);
// 0 after resizing; -1 for a null pointer, a dimension <= 0 or a stride
// smaller than its width. The work buffer holds RSZ_BufferSize_8u bytes.
int RSZ_Process_8u(const uint8_t* source, int source_stride, RSZ_Size source_size, uint8_t* target,
                   int target_stride, RSZ_Size target_size, uint8_t* work);

// Builds the compact tap tables of one direction in `tables` (room for
// `length` x its stride entries, with `full` the same size as scratch and
// `used` room for the stride) and returns the taps per output position.
int RSZ_MapTable(int source_length, int target_length, int filter, RSZ_Tables* tables,
                 RSZ_Tables* full, int32_t* used);
// Taps per output position before unused columns are dropped.
int RSZ_TapCount(int source_length, int target_length, int filter);

float RSZ_Box(float x);
float RSZ_Triangle(float x);
float RSZ_Cubic(float x);
float RSZ_Lanczos2(float x);
float RSZ_Lanczos3(float x);

typedef struct VEKDS_PARAM {
  const uint8_t* source;
  int32_t source_width;
  int32_t source_height;
  uint8_t* target;
  int32_t target_width;
  int32_t target_height;
} VEKDS_PARAM;

// 0 after writing the target frame; 1 for a missing pointer, a target larger
// than the source in either dimension, or a dimension not a multiple of 4.
int VEKDS_DownSmpOneFrame(const VEKDS_PARAM* param);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_FC_RESIZE_VEK_RESIZE_H_
