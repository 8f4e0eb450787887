// The FLV packer: turns the NAL units of H.264 and H.265 frames, raw AAC
// frames and private units into FLV tags (each behind the 4-byte size of the
// tag before it) in the caller's output buffer, and builds the file head: the
// FLV header and the onMetaData script tag. It lives in caller memory of
// FLVMUX_GetMemSize bytes and allocates nothing. Functions return
// FLVMUX_OK (1) or an error code.
#ifndef QV_MUX_FLVMUX_H_
#define QV_MUX_FLVMUX_H_

#include <stdint.h>

#define FLVMUX_MEM_SIZE 1508u
#define FLVMUX_HEAD_SIZE 296u  // last tag size, FLV header, 0, onMetaData tag
#define FLVMUX_SCRIPT_TAG_SIZE 279u

#define FLVMUX_OK 1u
#define FLVMUX_E_ARGUMENT 0x80000000u  // null argument, buffer or data; a unit that fills the space
#define FLVMUX_E_SPACE 0x80000001u     // output too small, a parameter set too long or too short
#define FLVMUX_E_KIND 0x80000003u      // unknown frame kind

// Frame kinds.
#define FLVMUX_FRAME_B 0u
#define FLVMUX_FRAME_P 1u
#define FLVMUX_FRAME_I 3u
#define FLVMUX_FRAME_AUDIO 4u
#define FLVMUX_FRAME_PRIVATE 5u

// Stream flags.
#define FLVMUX_STREAM_VIDEO 1u
#define FLVMUX_STREAM_AUDIO 2u

// The stream description (204 bytes). Stream types are MPEG-2 stream types:
// video 0x1B H.264, 0x24 H.265; audio 0x0F AAC.
typedef struct _FLVMUX_STREAM_INFO_ {
  uint32_t stream_flags;
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t width;
  uint32_t height;
  uint32_t frame_duration;  // 90 kHz ticks
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t bits_per_sample;
  uint32_t reserved[41];
} FLVMUX_STREAM_INFO;

typedef struct _FLVMUX_PARAM_ {
  uint32_t memory_size;  // set by FLVMUX_GetMemSize
  void* memory;          // 8-byte aligned
  FLVMUX_STREAM_INFO stream_info;
} FLVMUX_PARAM;

typedef struct _FLVMUX_PROCESS_PARAM_ {
  uint32_t frame_kind;
  uint32_t key_frame;
  uint32_t header_mode;      // non-zero: the file head instead of a unit
  uint32_t time_stamp;       // ms; video: the decode time
  int32_t composition_time;  // video: presentation minus decode time, ms
  uint8_t* data;             // one unit (a NAL unit with its start code)
  uint32_t length;
  uint8_t* output;   // appended to
  uint32_t written;  // bytes written by this call: whole tags, to be kept even when it fails
  uint32_t space;    // bytes left at `output`
} FLVMUX_PROCESS_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t FLVMUX_GetMemSize(uint32_t* size, const FLVMUX_STREAM_INFO* info);
uint32_t FLVMUX_Create(FLVMUX_PARAM* param, void** handle);
uint32_t FLVMUX_SetStreamInfo(void* handle, const FLVMUX_STREAM_INFO* info);
uint32_t FLVMUX_Process(void* handle, FLVMUX_PROCESS_PARAM* param);
// The first 00 00 00 01 or 00 00 01 that starts before the last 4 bytes, or -1.
int32_t search_avc_start_code(const uint8_t* data, uint32_t length);
// The AAC sampling-frequency index of a rate; 8 for a rate not in the table.
uint32_t get_sample_index(uint32_t sample_rate);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_FLVMUX_H_
