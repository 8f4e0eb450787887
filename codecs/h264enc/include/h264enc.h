// Software H.264 encoder: Baseline (CAVLC) or Main (CABAC, field pictures,
// skipped pictures) streams, one slice per picture, I and P pictures with one
// 16x16 partition, frame-level rate control. Everything lives in one block
// of the caller's memory: size it, allocate it, create the encoder in it,
// encode one picture per call, free the block when done.
#ifndef QV_CODECS_H264ENC_H264ENC_H_
#define QV_CODECS_H264ENC_H264ENC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define H264ENC_OK 1
#define H264ENC_OVERFLOW 0  // the coded picture did not fit the output buffer
#define H264ENC_ERR_PARAM ((int32_t)0x80000000)
#define H264ENC_ERR_MEMORY ((int32_t)0x80000001)

#define H264ENC_VERSION 0x10412385

// Frame types of H264ENC_Encode.
#define H264ENC_FRAME_I 0x1001
#define H264ENC_FRAME_P 0x1003
#define H264ENC_FRAME_P_SKIP1 0x1004  // P after one left-out picture
#define H264ENC_FRAME_P_SKIP2 0x1005  // P after two left-out pictures

// The caller zeroes it.
typedef struct _H264ENC_CONFIG_ {
  uint32_t rc_mode;  // 0 keeps a quality floor and >= 8 s of buffer; 1 codes I one step coarser
  uint32_t quality_floor;      // smallest quantiser index of mode 0, 1..50
  uint32_t bit_rate;           // bits per second, not 0
  uint32_t rate_window;        // rate-control buffer in seconds (1..60)
  float frame_rate;            // frames per second, > 1.0
  uint32_t gop_length;         // pictures from one I picture to the next
  uint32_t skip_count;         // 0..2 pictures left out before each P picture
  uint32_t field_coding;       // not 0: every frame is coded as two field pictures
  uint32_t bottom_field_drop;  // stored, no effect
  uint32_t search_range_x;     // stored, no effect
  uint32_t search_range_y;     // stored, no effect
  uint32_t stream_format;      // 1: 20-byte packet header per NAL unit; else Annex B
  uint32_t me_option;          // 0..6 effort of mode decision and motion search
  uint32_t extraction_mode;    // not 0: temporal layers (skip count 0 only)
  uint32_t cabac;              // not 0: CABAC (Main), else CAVLC (Baseline)
} _H264ENC_CONFIG_;

// The caller zeroes it.
typedef struct _H264ENC_PARAM_ {
  uint32_t width;
  uint32_t height;
  void* memory;          // the caller's block (H264ENC_Create)
  uint32_t memory_size;  // out of H264ENC_GetMemSize, into H264ENC_Create
  _H264ENC_CONFIG_* config;
} _H264ENC_PARAM_;

// Planes with the padded width as stride (chroma half of it) holding the
// padded height. The encoder writes its reconstruction into U and V (and into
// Y of I pictures): the caller must not rely on the picture afterwards.
typedef struct _H264ENC_PICTURE_ {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
} _H264ENC_PICTURE_;

// The caller zeroes it.
typedef struct _H264ENC_FRAME_INFO_ {
  uint32_t picture_count;     // skip + 1
  uint32_t total_bytes;       // sum of the NAL unit sizes
  uint32_t nal_count[3];      // NAL units per picture entry (only entry 0 codes)
  uint32_t nal_length[3][8];  // each NAL unit's size, start code or header included
  uint32_t frame_type;        // input: H264ENC_FRAME_*
} _H264ENC_FRAME_INFO_;

typedef struct _H264ENC_PROCESS_PARAM_ {
  _H264ENC_PICTURE_* pictures;  // skip + 1 records; the last one is coded
  uint8_t* output;
  uint32_t output_size;
  uint32_t output_length;  // out: bytes of NAL units produced
  _H264ENC_FRAME_INFO_* frame_info;
} _H264ENC_PROCESS_PARAM_;

int32_t H264ENC_GetMemSize(_H264ENC_PARAM_* param);
int32_t H264ENC_Create(_H264ENC_PARAM_* param, void** handle);
int32_t H264ENC_SetParam(void* handle, _H264ENC_PARAM_* param);
int32_t H264ENC_SetMEOption(void* handle, uint32_t option);
int32_t H264ENC_SetEncodeOption(void* handle, _H264ENC_PARAM_* param);
int32_t H264ENC_Encode(void* handle, _H264ENC_PROCESS_PARAM_* process);
int32_t H264ENC_GetVersion(void);

// Copies the reconstruction of the last coded frame (padded size, the
// picture's strides) into the caller's planes: what a decoder shows for it.
int32_t H264ENC_GetRecon(void* handle, _H264ENC_PICTURE_* out);

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_H264ENC_H264ENC_H_
