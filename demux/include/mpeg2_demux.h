// MPEG-2 program and transport stream demux engine: hands out the payload of
// each PES packet (PS) or TS packet with its stream's time stamps, the stream
// information of the program map and of our private descriptors, the private
// flags our muxer puts in PES headers, and multi-frame information. It does
// not assemble frames. It lives in caller memory (MPEG2Demux_GetMemSize,
// MPEG2Demux_Create, MPEG2Demux_Process); nothing is allocated and there is
// no destroy call. Time stamps are 32-bit counts of 45 kHz (the 33-bit
// values halved).
#ifndef QV_DEMUX_MPEG2_DEMUX_H_
#define QV_DEMUX_MPEG2_DEMUX_H_

#include <stdint.h>

#include "private_descriptors.h"

#define MPEG2_SYSTEM_PS 0x5053u  // "PS"
#define MPEG2_SYSTEM_TS 0x5453u  // "TS"
#define MPEG2_DEMUX_STATE_SIZE 832
#define MPEG2_DEMUX_STREAM_SIZE 76
#define MPEG2_DEMUX_MAX_STREAMS 64
#define MPEG2_DEMUX_NO_TIME 0xFFFFFFFFu

// Results.
#define MPEG2_DEMUX_OK 0
#define MPEG2_DEMUX_RESYNCED 1  // bytes were skipped to find the next unit
#define MPEG2_DEMUX_E_HANDLE 0x80000000
#define MPEG2_DEMUX_E_PARAM 0x80000001

// Error flags of a call.
#define MPEG2_DEMUX_ERR_PACK 0x01
#define MPEG2_DEMUX_ERR_MAP 0x02
#define MPEG2_DEMUX_ERR_PES 0x04
#define MPEG2_DEMUX_ERR_PAT 0x08
#define MPEG2_DEMUX_ERR_PMT 0x10
#define MPEG2_DEMUX_ERR_RESERVED_PID 0x20
#define MPEG2_DEMUX_ERR_SYNC 0x40

typedef struct _MPEG2_DEMUX_PRIVATE_INFO_ {
  uint32_t flag_a;  // first PES of a frame
  uint32_t flag_b;  // last PES of a frame
  uint32_t flag_c;
  uint32_t encryption;
  DSC_SYSTEM_INFO system;
  // The stream's information; for video (0xE0-0xEF) word 0 is the pack
  // header's private value and word 8 the last unit kind.
  DSC_STREAM_INFO stream;
  VEK_DEMUX_MFI_INFO mfi;
} MPEG2_DEMUX_PRIVATE_INFO;

typedef struct _MPEG2_DEMUX_PROGRAM_INFO_ {
  uint8_t valid;  // a program stream map or PMT was read
  uint8_t video_stream_type;
  uint8_t audio_stream_type;
  uint8_t audio_channels;
  uint32_t audio_sample_rate;
  uint32_t audio_bit_rate;
  uint32_t audio_bits_per_sample;
  uint16_t video_count;
  uint16_t audio_count;
} MPEG2_DEMUX_PROGRAM_INFO;

typedef struct _MPEG2_DEMUX_OUTPUT_ {
  uint32_t stream_index;
  uint32_t stream_type;
  uint32_t stream_id;  // PES stream id (PS) or PID (TS)
  uint32_t spare;
  uint32_t pts;
  uint32_t dts;
  uint8_t* payload;
  uint32_t payload_length;
  uint32_t scrambling;
  MPEG2_DEMUX_PRIVATE_INFO* private_info;  // null unless our own descriptors were read
  MPEG2_DEMUX_PROGRAM_INFO* program_info;
} MPEG2_DEMUX_OUTPUT;

typedef void (*MPEG2_DEMUX_CALLBACK)(MPEG2_DEMUX_OUTPUT* output, void* user);

typedef struct _MPEG2_DEMUX_PARAM_ {
  MPEG2_DEMUX_CALLBACK callback;  // null: one unit per call, read output
  void* user;
  uint32_t system_type;  // MPEG2_SYSTEM_PS or MPEG2_SYSTEM_TS
  // Non-zero: until a map names the streams, video (0xE0-0xEF, and 0xBD) and
  // audio (0xC0-0xDF) stream ids flow with these types.
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t max_streams;  // 1 to 64
  void* memory;
  uint32_t memory_size;  // set by MPEG2Demux_GetMemSize: 832 + 76 per stream
} MPEG2_DEMUX_PARAM;

typedef struct _MPEG2_DEMUX_PROCESS_ {
  uint8_t* data;
  uint32_t length;
  uint32_t remaining;          // out: bytes to pass again (data + length - remaining onwards)
  uint32_t unit_offset;        // out: offset of the unit's first byte, 0xFFFFFFFF when none
  MPEG2_DEMUX_OUTPUT* output;  // out, without a callback; null when the unit had no payload
  uint32_t error_flags;        // out
} MPEG2_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t MPEG2Demux_GetMemSize(MPEG2_DEMUX_PARAM* param);
int32_t MPEG2Demux_Create(MPEG2_DEMUX_PARAM* param, void** handle);
// 0, or 1 when corrupt data had to be skipped; 0x80000000 for a null handle.
int32_t MPEG2Demux_Process(MPEG2_DEMUX_PROCESS* process, void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_MPEG2_DEMUX_H_
