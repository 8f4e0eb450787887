// Public interface of the H.265 decoder (codec code 5): probe a stream's
// parameter sets, size and create a decoder in caller memory, hand it access
// units, receive every picture through the post-decode callback. Functions
// return 1 for success or one of the codes of zqah265d.h.
#ifndef QV_CODECS_H265DEC_HEVC_DECODER_H_
#define QV_CODECS_H265DEC_HEVC_DECODER_H_

#include <stdint.h>

#include "vek_video_decoder.h"
#include "zqah265d.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HEVCDEC_VERSION 0x08A02866

typedef struct HEVC_DECODER_ABILITY {
  int32_t max_ref_frames;
  int32_t reserved;
  int32_t log2_ctb_size;    // must equal the stream's CtbLog2SizeY
  int32_t external_pic;     // 1: decode into the planes of every decode call
  int32_t tiles_per_frame;  // tile threads wanted per frame, not 0
} HEVC_DECODER_ABILITY;

typedef struct HEVC_DECODER_PARAM {
  int32_t width;   // pic_width_in_luma_samples
  int32_t height;  // pic_height_in_luma_samples
  HEVC_DECODER_ABILITY* ability;
  void** blocks;         // {status block, work block}, read by HEVCDEC_CreateDecoder
  uint32_t* sizes;       // written by HEVCDEC_GetDecoderMemSize (each + 128 for alignment)
  int32_t conceal_mode;  // 0 off, 1..4
  int32_t thread_count;  // total decoding threads
  int64_t reserved[4];
} HEVC_DECODER_PARAM;

// Detail record of the probes: ten words.
typedef struct HEVC_STREAM_DETAIL {
  int32_t reserved;
  int32_t tile_word;       // written 0 by HEVCDEC_InterpretPPS
  int32_t max_ref_frames;  // max_dec_pic_buffering of the highest sub-layer, at least 1
  int32_t high_bit_depth;  // 0 after a successful probe
  int32_t log2_ctb_size;
  int32_t crop_left;  // conformance window in luma samples
  int32_t crop_right;
  int32_t crop_top;
  int32_t crop_bottom;
  int32_t tile_columns;
} HEVC_STREAM_DETAIL;

typedef struct HEVC_STREAM_INFO {
  int32_t width;
  int32_t height;
  HEVC_STREAM_DETAIL* detail;
} HEVC_STREAM_INFO;

typedef _VEK_VIDEO_DECODER_PROCESS_PARAM_STRU HEVC_DECODE_FRAME_PARAM;

int32_t HEVCDEC_GetDecoderMemSize(HEVC_DECODER_PARAM* param);
int32_t HEVCDEC_CreateDecoder(HEVC_DECODER_PARAM* param, void** handle);
int32_t HEVCDEC_SetPostDecodeCallBack(void* handle, HEVCDEC_POST_DECODE_CALLBACK callback,
                                      void* user);
int32_t HEVCDEC_DecodeParamSet(void* handle, uint8_t* data, int32_t length);
int32_t HEVCDEC_DecodeOneFrame(void* handle, HEVC_DECODE_FRAME_PARAM* record);
int32_t HEVCDEC_WaitAllThreadsDone(void* handle);
int32_t HEVCDEC_WaitThreadsAndDestroy(void* handle);
int32_t HEVCDEC_InterpretSPS(const uint8_t* data, int32_t length, HEVC_STREAM_INFO* info);
int32_t HEVCDEC_InterpretPPS(const uint8_t* data, int32_t length, HEVC_STREAM_INFO* info);
// Slice type of the first slice segment in the data: 0 B, 1 P, 2 I.
int32_t HEVCDEC_GetFrameType(void* handle, const uint8_t* data, int32_t length, int32_t* type);
int32_t HEVCDEC_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif  // QV_CODECS_H265DEC_HEVC_DECODER_H_
