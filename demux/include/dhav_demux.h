// DHAV parser core: finds the next frame in the caller's bytes (24-byte
// header "DHAV", extension tags, payload, 8-byte trailer), checks its
// header, decodes the extension tags and reports the payload with the
// frame's description. Frames of type 0xF1 are stepped over. It lives in 136
// bytes of caller memory; nothing is allocated.
#ifndef QV_DEMUX_DHAV_DEMUX_H_
#define QV_DEMUX_DHAV_DEMUX_H_

#include <stdint.h>

#define DHAV_DEMUX_VERSION 0x684A1012u
#define DHAV_DEMUX_MEM_SIZE 136
#define DHAV_HEADER_SIZE 24
#define DHAV_TRAILER_SIZE 8
// A header that claims a larger frame is taken as damaged, so that a
// hostile length cannot hold the stream back for ever.
#define DHAV_MAX_FRAME_LENGTH (16u << 20)

// Results.
#define DHAV_DEMUX_OK 0
#define DHAV_DEMUX_NEED_DATA 1
#define DHAV_DEMUX_E_HANDLE ((int32_t)0x80000001)
#define DHAV_DEMUX_E_ARGUMENT ((int32_t)0x80000002)  // also a date field of 0
#define DHAV_DEMUX_E_LENGTH ((int32_t)0x80000004)    // inconsistent lengths
#define DHAV_DEMUX_E_HEADER ((int32_t)0x80000006)    // bad magic or a length below 24

// Frame types.
#define DHAV_FRAME_VIDEO_I 0xFD
#define DHAV_FRAME_VIDEO_P 0xFC
#define DHAV_FRAME_AUDIO 0xF0
#define DHAV_FRAME_SKIPPED 0xF1

typedef struct _DHAV_DEMUX_OUTPUT_ {
  uint32_t frame_type;
  uint32_t byte5;
  uint32_t sequence;
  uint32_t byte7;
  uint32_t byte6;
  uint32_t timestamp;  // 16 bits
  uint32_t extension_length;
  uint32_t byte23;
  const uint8_t* payload;  // into the caller's input
  uint32_t payload_length;
  uint32_t audio_codec;
  uint32_t audio_channels;
  uint32_t bits_per_sample;  // 0
  uint32_t sample_rate;
  uint32_t bit_rate;  // 0
  uint32_t video_codec;
  uint32_t frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  uint32_t millisecond;  // 0
} DHAV_DEMUX_OUTPUT;

typedef void (*DHAV_DEMUX_CALLBACK)(DHAV_DEMUX_OUTPUT* output, void* user);

typedef struct _DHAV_DEMUX_PARAM_ {
  DHAV_DEMUX_CALLBACK callback;  // null: one frame per call
  void* user;
  void* memory;
  uint32_t memory_size;  // set by DHAVDemux_GetMemSize
} DHAV_DEMUX_PARAM;

typedef struct _DHAV_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;         // out: bytes not consumed
  DHAV_DEMUX_OUTPUT* output;  // out, without a callback
} DHAV_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t DHAVDemux_GetVersion(void);
int32_t DHAVDemux_GetMemSize(DHAV_DEMUX_PARAM* param);
int32_t DHAVDemux_Create(DHAV_DEMUX_PARAM* param, void** handle);
// Garbage in front of a frame is consumed (all but the last four bytes when
// no magic is found); a damaged frame header is reported once and left by
// resynchronising from the byte after its magic.
int32_t DHAVDemux_Process(void* handle, DHAV_DEMUX_PROCESS* process);
int32_t DHAVDemux_Destroy(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_DHAV_DEMUX_H_
