// Legacy H.264 decoder (codec code 1): decodes the video blocks of the legacy
// private format. A block holds one anchor picture (I or P) and, behind it,
// up to two B pictures that come before the anchor in display order; each
// coded picture opens with a 20-byte frame header. The decoder lives in one
// caller block (size query, create in place, nothing allocated afterwards)
// and runs on its caller's thread. Functions return 1 for success or one of
// the 0x8000000N codes below.
#ifndef QV_CODECS_H264LEGACY_H264_LEGACY_DECODER_H_
#define QV_CODECS_H264LEGACY_H264_LEGACY_DECODER_H_

#include <stdint.h>

#define H264_OK 1
#define H264_E_ARGUMENT ((int32_t)0x80000001)    // null handle, parameter, field flag or info
#define H264_E_MEMORY ((int32_t)0x80000002)      // buffer too small or null, bad output plane
#define H264_E_RANGE ((int32_t)0x80000003)       // width not a multiple of 16, field height
#define H264_E_PICTURE ((int32_t)0x80000005)     // a picture of the block failed
#define H264_E_BLOCK_TYPE ((int32_t)0x80000006)  // unrecognised block type

#define H264_VERSION 0x0C442591

// Block types (H264_BLOCK_INFO.block_type).
#define H264_BLOCK_I 0x1001      // one I picture
#define H264_BLOCK_P 0x1003      // one P picture
#define H264_BLOCK_ONE_B 0x1004  // anchor, then one B picture
#define H264_BLOCK_TWO_B 0x1005  // anchor, then two B pictures

// Frame types of the frame header.
#define H264_FRAME_I 0x1003
#define H264_FRAME_P 0x1004
#define H264_FRAME_B 0x1005
#define H264_FRAME_HEADER_SIZE 20

// Bits of the frame header's flags word.
#define H264_FLAG_SIX_TAP 0x01      // quarter-sample six-tap luma interpolation
#define H264_FLAG_BICUBIC 0x02      // quarter-sample four-tap luma interpolation (wins)
#define H264_FLAG_STD_DEQUANT 0x04  // standard dequantisation tables
#define H264_FLAG_8X8 0x08          // 8x8 transform and 8x8 intra prediction
#define H264_FLAG_STD_SYNTAX 0x10   // I picture: standard slice headers up to the next I
#define H264_FLAG_FIELD 0x20        // field coded
#define H264_FLAG_REFRESH 0x40      // reference refresh handling
#define H264_FLAG_ONE_FIELD 0x80    // only the first field is coded

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _H264_DECODER_PARAM_ {
  void* buffer;         // the caller's memory block (create only)
  int32_t buffer_size;  // out of H264_GetDecoderMemSize; in to H264_CreateDecoder
  int32_t width;        // a multiple of 16
  int32_t height;
  int32_t* field_flag;  // non-zero: each picture is two fields
} H264_DECODER_PARAM;

// A 4:2:0 picture in caller planes, 16-byte aligned, rows packed (stride =
// row width). In field mode a plane holds the first field's rows, then the
// second field's.
typedef struct _H264_PICTURE_ {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
} H264_PICTURE;

typedef struct _H264_BLOCK_INFO_ {
  int32_t block_type;     // in
  int32_t picture_count;  // out: pictures written
  int32_t field_coded;    // out: the decoder's field mode
} H264_BLOCK_INFO;

typedef struct _H264_DECODE_PARAM_ {
  H264_PICTURE pictures[3];  // output slots in display order
  int32_t out_width;         // out
  int32_t out_height;        // out
  const uint8_t* block;      // starts with the first frame header
  int32_t block_size;
  H264_BLOCK_INFO* block_info;
} H264_DECODE_PARAM;

int32_t H264_GetDecoderMemSize(H264_DECODER_PARAM* param);
int32_t H264_CreateDecoder(H264_DECODER_PARAM* param, void** handle);

int32_t H264_SetBDeblock(void* handle, int32_t on);
int32_t H264_SetDeflash(void* handle, int32_t on);
int32_t H264_SetBDecodeNum(void* handle, int32_t count);
int32_t H264_SetInterlace(void* handle, int32_t option);
int32_t H264_SetDetectWatermark(void* handle, int32_t on);

int32_t H264_Decode(void* handle, H264_DECODE_PARAM* param);
int32_t H264_DecodeEx(void* handle, H264_DECODE_PARAM* param);

// The watermark payload of the last decoded block: its length (payload
// pointed at), or 0.
int32_t H264_GetWatermark(void* handle, uint8_t** payload);

// The newest reference picture with its borders and the last reference
// frame number, for a caller that restores a decoder's state.
int32_t H264_GetRefImageSize(void* handle, int32_t* size);
int32_t H264_SaveRefImage(void* handle, uint8_t* dst);
int32_t H264_UpdateRefImage(void* handle, const uint8_t* src);

int32_t H264_GetVersion(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_H264LEGACY_H264_LEGACY_DECODER_H_
