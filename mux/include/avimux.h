// The AVI packer: turns frames into RIFF AVI chunks in the caller's output
// buffer, keeps the `idx1` index, and rebuilds the fixed 8,204-byte header
// (RIFF, `hdrl`, one 2,048-byte `strl` per stream, JUNK to 8,192 bytes, the
// `movi` list head) so that a writer can put the first header down as a
// placeholder and overwrite it at the end. It lives in caller memory of
// AVIMUX_GetMemSize bytes and allocates nothing. Returns 0 or an error code.
#ifndef QV_MUX_AVIMUX_H_
#define QV_MUX_AVIMUX_H_

#include <stdint.h>

#define AVIMUX_MEM_SIZE 3154168u
#define AVIMUX_HEADER_SIZE 8204u
#define AVIMUX_INDEX_SIZE (3u * 1024 * 1024)

#define AVIMUX_OK 0u
#define AVIMUX_E_ARGUMENT 0x80000001u     // null argument, memory or data
#define AVIMUX_E_STREAM 0x80000002u       // a stream without codec tag, an unknown frame kind
#define AVIMUX_E_SPACE 0x80000003u        // output, header or index buffer full
#define AVIMUX_E_NOT_STARTED 0x80000005u  // no I frame yet

// Stream flags.
#define AVIMUX_STREAM_VIDEO 1u
#define AVIMUX_STREAM_AUDIO 2u
#define AVIMUX_STREAM_PRIVATE 4u

// Frame kinds.
#define AVIMUX_FRAME_B 0u
#define AVIMUX_FRAME_P 1u
#define AVIMUX_FRAME_I 3u
#define AVIMUX_FRAME_AUDIO 4u
#define AVIMUX_FRAME_PRIVATE 5u

// Stream types are MPEG-2 stream types: video 0x1B H.264, 0x24 H.265, 0x10
// MPEG-4 part 2, 0xB1 MJPEG; audio 0x0F AAC, 0x90 A-law, 0x91 µ-law, 0x03
// MPEG audio; private data 0xBD.
typedef struct _AVIMUX_STREAM_INFO_ {
  uint32_t stream_flags;
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t private_stream_type;
  uint32_t video_codec_type;  // picks the video codec tag
  uint32_t width;
  uint32_t height;
  uint32_t frame_duration;    // 90 kHz ticks
  uint32_t audio_codec_type;  // picks the audio format tag
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t bits_per_sample;
  uint32_t reserved[22];
} AVIMUX_STREAM_INFO;

typedef struct _AVIMUX_PARAM_ {
  uint32_t memory_size;  // set by AVIMUX_GetMemSize
  void* memory;          // 8-byte aligned
  AVIMUX_STREAM_INFO stream_info;
} AVIMUX_PARAM;

typedef struct _AVIMUX_PROCESS_PARAM_ {
  uint32_t frame_kind;
  const uint8_t* data;
  uint32_t length;
  uint8_t* output;
  uint32_t written;  // set by the packer
  uint32_t output_size;
} AVIMUX_PROCESS_PARAM;

// An index or header inside the packer's memory.
typedef struct _AVIMUX_OUTPUT_ {
  uint8_t* data;
  uint32_t size;
  uint32_t length;
} AVIMUX_OUTPUT;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t AVIMUX_GetMemSize(AVIMUX_PARAM* param, const AVIMUX_STREAM_INFO* info);
uint32_t AVIMUX_Create(AVIMUX_PARAM* param, void** handle);
// Frames before the first I frame are refused. The first accepted frame's
// output starts with the 8,204-byte header. A refused frame writes and
// counts nothing.
uint32_t AVIMUX_Process(void* handle, AVIMUX_PROCESS_PARAM* param);
// The index so far ("idx1" and its entries).
uint32_t AVIMUX_BuildIndex(void* handle, AVIMUX_OUTPUT* out);
// The header with the final counts and stream lists; works once.
uint32_t AVIMUX_UpdateHeader(void* handle, AVIMUX_OUTPUT* out);
uint32_t AVIMUX_Detroy(void* handle);
// A logging hook nothing calls.
void avimux_log(const char* format, ...);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_AVIMUX_H_
