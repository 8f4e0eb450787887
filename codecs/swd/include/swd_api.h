// Software decode manager: one handle per video stream picks the decoder for
// the stream's codec code, owns the pool of output pictures, feeds one
// compressed frame per call and hands out at most one decoded picture per
// call, in display order once B pictures appear. Codes 7 and 8 decode on the
// platform's hardware decoder, synchronously, into the same pool pictures.
//
// The calling order:
//   SWD_CreateHandle; SWD_CheckSpecData on the first I-frame; SWD_InitDecoder;
//   SWD_DecodeFrame per frame, SWD_ReturnYUVBuf for every picture handed out;
//   SWD_DecodeFrame with a null frame to drain (and a picture length of -1 in
//   the output record for the reordered pictures still held back);
//   SWD_Reset or SWD_ReturnAllData on seeks and stops; SWD_DestroyHandle.
//
// Pictures of the software codecs are planar 4:2:0 in three contiguous planes
// Y, V, U (strides equal to the plane widths: for a picture length L the V
// plane begins at 2L/3 and the U plane at 5L/6); codes 7 and 8 give NV12.
// Decode errors go to the error callback, not to SWD_DecodeFrame's result,
// and the decoder is re-created at the next I-frame.
//
// Every call except SWD_CreateHandle and SWD_GetVersion returns
// SWD_E_HANDLE for a pointer that is not a live handle. Returning a picture
// takes only the pool's lock, so a display thread can return pictures while
// a decode call waits. No C++ exception leaves these functions.
#ifndef QV_CODECS_SWD_SWD_API_H_
#define QV_CODECS_SWD_SWD_API_H_

#include <stdint.h>

// Results.
#define SWD_OK 0
#define SWD_NEED_BUFFER 4    // no free picture: call again with the same frame
#define SWD_TAKE_PICTURES 6  // no free picture while decoded ones wait: take them first
#define SWD_E_PARAM ((int32_t)0x80000001)        // null record, bad thread count or size
#define SWD_E_CREATE ((int32_t)0x80000002)       // allocation or creation failure, unknown codec
#define SWD_E_STATE ((int32_t)0x80000003)        // no decoder or pool; B reordering off
#define SWD_E_HANDLE ((int32_t)0x80000004)       // not a handle
#define SWD_E_UNSUPPORTED ((int32_t)0x80000005)  // operation not offered by this codec
#define SWD_E_STREAM ((int32_t)0x80000006)       // the codec library refused the stream
#define SWD_E_NO_PICTURE ((int32_t)0x80000007)   // no reordered picture left

#define SWD_VERSION 0x10000002u

// Codec codes.
#define SWD_CODEC_LEGACY_H264 1
#define SWD_CODEC_MPEG2 2
#define SWD_CODEC_MPEG4 3
#define SWD_CODEC_MJPEG 4
#define SWD_CODEC_H265 5
#define SWD_CODEC_SVAC 6
#define SWD_CODEC_HW_H264 7  // the platform decoder, NV12 pictures
#define SWD_CODEC_HW_H265 8
#define SWD_CODEC_H264 256

// Frame types.
#define SWD_FRAME_I 0x1001
#define SWD_FRAME_P 0x1003
#define SWD_FRAME_B 0x1008
#define SWD_FRAME_LEGACY_ONE_B 0x1004  // legacy H.264: a B picture and its anchor
#define SWD_FRAME_LEGACY_TWO_B 0x1005  // legacy H.264: two B pictures and their anchor

// Error-callback codes besides the SWD_E_* ones: a failed frame or picture
// (the decoder is re-created at the next I-frame), and a picture decoded with
// concealed errors (it is handed out).
#define SWD_ERROR_FAILED 2
#define SWD_ERROR_LIBRARY_FAILED 3
#define SWD_ERROR_CONCEALED 5

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagSWDDecodeErrorInfor {
  int32_t error_code;
  uint8_t* data;  // the input frame concerned, or null
  uint32_t data_length;
} tagSWDDecodeErrorInfor;

// Called on the thread that found the error: the decoding thread, or a
// decoder worker for codes 5 and 256 with several threads.
typedef void (*SWD_ERROR_CALLBACK)(tagSWDDecodeErrorInfor* info, void* user);

typedef struct tagSWDInitParam {
  uint32_t thread_count;  // 1..9; 9 is written back as 1 once the decoder exists
  uint32_t width;         // in: picture size; out: the handle's video size
  uint32_t height;
  uint32_t interlace;                 // legacy H.264: field-coded pictures
  uint32_t conceal_mode;              // 0 off, 1..4
  uint32_t picture_count;             // lower bound of the pool size
  uint32_t extra_bytes;               // added to every picture buffer
  SWD_ERROR_CALLBACK error_callback;  // may be null
  void* user;                         // second argument of the error callback
  uint32_t ref_count;                 // out: the probed reference count (>= 1)
  uint32_t hevc_sample_shift;         // out, code 5
  uint32_t hevc_log2_ctb_size;        // out, code 5
  uint32_t hevc_tiles;                // out, code 5
  uint32_t ext_sps;                   // code 256: passed to the H.264 decoder
} tagSWDInitParam;

typedef struct tagSWDDecodeParam {
  int32_t frame_type;  // SWD_FRAME_*
  int32_t b_decode;    // legacy H.264: B pictures of a frame packet to decode (0..2)
  uint8_t* data;       // the compressed frame; may be rewritten in place
  uint32_t length;
  void* frame_info1;  // the caller's per-frame record, copied into the picture
  void* frame_info2;  // legacy H.264 packets only
  void* frame_info3;
  uint32_t frame_info1_length;
  uint32_t frame_info2_length;
  uint32_t frame_info3_length;
  uint32_t stream_flags;  // bit 0 or 2: an H.265 probe assumes at least 2 references
  int32_t wait_time;      // 0 at once; n > 0 wait n ms once; -1 until a picture or idle
  uint32_t frame_number;
  int32_t time_stamp;       // orders pictures once B pictures are present
  uint32_t has_param_sets;  // the next fields carry parameter sets
  uint8_t* param_sets;      // given to a re-created decoder
  uint32_t param_sets_length;
} tagSWDDecodeParam;

typedef struct tagSWDVideoInfor {
  uint32_t width;
  uint32_t height;
  uint32_t interlaced;
  uint32_t ref_count;  // the largest seen
  uint32_t crop_bottom;
  uint32_t crop_left;
  uint32_t crop_right;
  uint32_t crop_top;
  uint32_t hevc_sample_shift;   // H.265 only (Motion JPEG: its sampling code)
  uint32_t hevc_value;          // H.265 only (Motion JPEG: its progressive flag)
  uint32_t hevc_log2_ctb_size;  // H.265 only (Motion JPEG: its component count)
  uint32_t hevc_tiles;          // H.265 only
} tagSWDVideoInfor;

typedef struct tagVDecodeOutInfor {
  uint8_t* picture;        // the pool buffer, or null
  int32_t picture_length;  // in: -1 asks for the reordered pictures still held back
  uint8_t* watermark;
  uint32_t watermark_length;
  void* frame_info;  // the copy of frame_info1 that came in with the frame
  tagSWDVideoInfor* video_info;
  uint8_t* block_map;  // concealment output (H.264, H.265), else null
  uint32_t block_map_length;
  int32_t damaged_blocks;
} tagVDecodeOutInfor;

int32_t SWD_CreateHandle(void** handle, int32_t codec, int32_t port);
int32_t SWD_DestroyHandle(void* handle);
int32_t SWD_CheckSpecData(void* handle, tagSWDDecodeParam* frame, tagSWDVideoInfor* info);
int32_t SWD_InitDecoder(void* handle, tagSWDInitParam* param, int32_t low_memory);
int32_t SWD_DecodeFrame(void* handle, tagSWDDecodeParam* frame, tagVDecodeOutInfor* out);
int32_t SWD_ReturnYUVBuf(void* handle, uint8_t* picture);
int32_t SWD_Reset(void* handle);
int32_t SWD_ReturnAllData(void* handle);
int32_t SWD_JudgeDecEnd(void* handle, int32_t* ended);
int32_t SWD_OpenDebugInfor(void* handle, int32_t flag);
int32_t SWD_ChangeMaxYUVCount(void* handle, uint32_t count, int32_t thread_count);
int32_t SWD_OperateDecodeThreads(void* handle);
uint32_t SWD_GetVersion(void);
int32_t SWD_SetSVCFlag(void* handle, int32_t flag);
int32_t SWD_SetCheckMultiSliceFlag(void* handle, int32_t flag);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_CODECS_SWD_SWD_API_H_
