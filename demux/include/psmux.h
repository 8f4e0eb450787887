// PS mux engine: packs one frame per call into an MPEG-2 program stream
// (pack header with system header, program stream map with our private
// descriptors, PES packets whose sizes are multiples of 4 bytes) in the
// caller's output buffer. Its 304-byte state lives in caller memory. The
// functions return 1 for success.
#ifndef QV_DEMUX_PSMUX_H_
#define QV_DEMUX_PSMUX_H_

#include <stdint.h>

#include "private_descriptors.h"

#define PSMUX_STATE_SIZE 304
#define PSMUX_MAX_PACKET 65496
#define PSMUX_MAX_STREAMS 16

#define PSMUX_OK 1
#define PSMUX_E_ARGUMENT 0x80000000
#define PSMUX_E_OUTPUT 0x80000001  // output buffer too small: nothing written
#define PSMUX_E_FRAME 0x80000003   // bad frame type or stream index, short private frame

// Frame types.
#define PSMUX_FRAME_B 0
#define PSMUX_FRAME_P 1
#define PSMUX_FRAME_VIDEO 2
#define PSMUX_FRAME_I 3
#define PSMUX_FRAME_AUDIO 4
#define PSMUX_FRAME_PRIVATE 5

// Stream flags and descriptor flags.
#define PSMUX_STREAM_VIDEO 0x01
#define PSMUX_STREAM_AUDIO 0x02
#define PSMUX_STREAM_PRIVATE 0x04
#define PSMUX_DSC_BASIC 0x01
#define PSMUX_DSC_DEVICE 0x02
#define PSMUX_DSC_VIDEO 0x04
#define PSMUX_DSC_AUDIO 0x08
#define PSMUX_DSC_VIDEO_CLIP 0x10
#define PSMUX_DSC_TIMING_HRD 0x20
#define PSMUX_DSC_ENCRYPT 0x40

typedef struct _PSMUX_STREAM_INFO_ {
  uint32_t stream_flags;
  uint32_t mux_rate;         // bytes per second
  uint32_t max_packet_size;  // at most 65496 (larger values are written back as 65496)
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t private_stream_type;
  uint32_t descriptor_flags;
  uint32_t forced_pack_header;
  uint32_t private_signalling;  // private value in pack headers, flags byte in PES headers
  uint32_t unused0[2];
  uint32_t encrypt_flag;  // 3 bits, into the basic descriptor
  uint32_t unused1;
  uint8_t device_id[16];
  PSMUX_VIDEO_INFO video;
  PSMUX_AUDIO_INFO audio;
  uint32_t version2;
  uint32_t video_count;
  uint32_t audio_count;
} PSMUX_STREAM_INFO;

typedef struct _PSMUX_PARAM_ {
  uint32_t memory_size;  // set by PSMUX_GetMemSize
  void* memory;
  PSMUX_STREAM_INFO stream_info;
} PSMUX_PARAM;

typedef struct _PSMUX_PROCESS_PARAM_ {
  uint32_t frame_type;
  uint32_t frame_start;  // headers may be written; the first PES carries the PTS
  uint32_t end_mark_c;
  uint32_t with_map;          // pack header with system header, and a program stream map
  uint32_t with_pack_header;  // a pack header; the first PES gets flag A
  uint32_t end_mark;          // the last PES gets flag B
  uint32_t scr;               // 45 kHz
  uint32_t pts;               // 45 kHz
  uint32_t private_value;
  const uint8_t* frame;
  uint32_t frame_length;
  uint8_t* output;
  uint32_t written;  // in/out
  uint32_t output_size;
  uint32_t e1, e2, e3, e4;  // encryption bytes; e2 also the PES scrambling control
  uint32_t company_mark;
  uint32_t system_type;
  uint32_t year, month, day, hour, minute, second, millisecond;
  uint32_t private_nibble;
  uint32_t private_low_nibble;
  uint32_t private_first;
  uint32_t stream_index;
  uint32_t single_pes;  // stop after one PES packet
  uint32_t consumed;    // out, with single_pes: frame bytes packed
} PSMUX_PROCESS_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

int32_t PSMUX_GetMemSize(uint32_t* size);
int32_t PSMUX_Create(PSMUX_PARAM* param, void** handle);
// Again at key frames to refresh size and rate.
int32_t PSMUX_ResetStreamInfo(void* handle, PSMUX_STREAM_INFO* stream_info);
int32_t PSMUX_Process(void* handle, PSMUX_PROCESS_PARAM* frame);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_PSMUX_H_
