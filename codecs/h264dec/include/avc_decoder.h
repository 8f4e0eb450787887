// Public interface of the main H.264 decoder (codec code 0x100): size and
// create an instance in caller memory, hand it access units, receive pictures
// through the post-decode callback. All functions return 1 for success or one
// of the 0x8000000N codes of zqah264d.h.
#ifndef QV_CODECS_H264DEC_AVC_DECODER_H_
#define QV_CODECS_H264DEC_AVC_DECODER_H_

#include <stdint.h>

#include "vek_video_decoder.h"
#include "zqah264d.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AVC_DECODER_PARAM {
  int32_t reserved0[3];
  int32_t width;   // coded width, >= 64, multiple of 16
  int32_t height;  // coded frame height, >= 64, multiple of 16
  int32_t reserved1;
  int32_t* ability;  // {maximum reference frames 0..16, output-in-place 0/1}
  int64_t reserved2[2];
  void** blocks;         // {status block, work block}, read by AVC_CreateDecoder
  uint32_t* sizes;       // written by AVC_GetDecoderMemSize
  int32_t conceal_mode;  // 0 off, 1..4
  int32_t reserved3;
  int32_t thread_count;  // 1..8
  int32_t reserved4;
} AVC_DECODER_PARAM;

typedef _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU AVC_DECODE_FRAME_PARAM;

typedef struct AVC_SPS_PARAMS {
  int32_t field_coded;  // written only when a slice NAL unit is met
  int32_t profile_idc;
  int32_t level_idc;
  int32_t frame_num_bits;
  int32_t max_num_ref_frames;
  int32_t crop_left;  // luma samples
  int32_t crop_right;
  int32_t crop_top;
  int32_t crop_bottom;
  int32_t video_full_range_flag;
} AVC_SPS_PARAMS;

typedef struct AVC_SPS_INFO {
  int32_t width;
  int32_t height;
  AVC_SPS_PARAMS* params;
} AVC_SPS_INFO;

typedef H264D_POST_DECODE_CB AVC_POST_DECODE_CALLBACK;

int32_t AVC_GetDecoderMemSize(AVC_DECODER_PARAM* param);
int32_t AVC_CreateDecoder(AVC_DECODER_PARAM* param, void** handle);
int32_t AVC_SetDecoderBDeblock(void* handle, int32_t value);
int32_t AVC_SetDecWatermark(void* handle, int32_t value);
int32_t AVC_SetDecoderSvcFlag(void* handle, int32_t value);
int32_t AVC_SetPostDecodeCallBack(void* handle, AVC_POST_DECODE_CALLBACK callback, void* user);
int32_t AVC_DecodeParamSet(void* handle, uint8_t* buffer, int32_t length);
int32_t AVC_DecodeOneFrame(void* handle, AVC_DECODE_FRAME_PARAM* record);
int32_t AVC_GetFrameType(const uint8_t* buffer, int32_t length, int32_t* type);
int32_t AVC_InterpretSPS(const uint8_t* buffer, int32_t length, AVC_SPS_INFO* info);
int32_t AVC_GetDecoderWatermark(void* handle, void* unused, uint8_t** out);
int32_t AVC_GetVersion(void);
int32_t AVC_WaitAllThreadsDone(void* handle);
int32_t AVC_WaitThreadsAndDestroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_H264DEC_AVC_DECODER_H_
