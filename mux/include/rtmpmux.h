// The RTMP packer: turns H.264 access units and MP3, AAC (ADTS) or G.711
// audio frames into an RTMP chunk stream: video and audio messages carrying
// FLV tag bodies, the AVC and AAC sequence headers, and with aggregation on,
// aggregate messages whose bodies are runs of whole FLV tags. The handshake
// and the connect sequence are the caller's. It lives in caller memory of
// RTMPMUX_MEM_SIZE bytes and allocates nothing. Functions return 0 or an
// RTMPMUX_E_* code.
#ifndef QV_MUX_RTMPMUX_H_
#define QV_MUX_RTMPMUX_H_

#include <stdint.h>

#define RTMPMUX_MEM_SIZE 688u

#define RTMPMUX_OK 0u
#define RTMPMUX_E_ARGUMENT 0x80000001u  // null argument or memory, chunk size out of range
#define RTMPMUX_E_MEMORY 0x80000002u    // memory smaller than RTMPMUX_MEM_SIZE
#define RTMPMUX_E_CODEC 0x80000003u     // unsupported codec or frame kind, bad ADTS values
#define RTMPMUX_E_DATA 0x80000004u      // no start code, no slice, no SPS or PPS, too short
#define RTMPMUX_E_HEADER 0x80000005u    // SPS/PPS over 256 bytes, sequence header over a chunk
#define RTMPMUX_E_SPACE 0x80000006u     // the output buffer cannot take the message
#define RTMPMUX_E_ADTS 0xFFFFFFFFu      // an ADTS frame with CRC but no payload

// Frame kinds.
#define RTMPMUX_FRAME_KEY 0u
#define RTMPMUX_FRAME_VIDEO 1u
#define RTMPMUX_FRAME_AUDIO 2u

// Result flags.
#define RTMPMUX_FLAG_VIDEO 0x01u
#define RTMPMUX_FLAG_AAC 0x02u
#define RTMPMUX_FLAG_AVC_HEADER 0x04u
#define RTMPMUX_FLAG_AAC_HEADER 0x08u
#define RTMPMUX_FLAG_AGGREGATE 0x10u

typedef struct _RTMPMUX_PARAM_ {
  void* memory;
  uint32_t memory_size;             // set by rtmpmux_get_memsize
  uint32_t rtmp_message_stream_id;  // written into fmt-0 headers and FLV tags
  uint32_t rtmp_chunk_stream_id;    // 2..63 (a one-byte basic header)
  uint32_t pack_size;               // the chunk size, 128..65536
  uint32_t rtmp_aggregate;          // video frames per aggregate message; 0: none
  uint32_t video_codec;             // 0 or 0x100 (H.264)
  uint32_t audio_codec;             // 0, 0x2000 MP3, 0x2001 AAC, 0x7110 G.711 u-law, 0x7111 A-law
  uint32_t sample_rate;
  uint32_t bits_per_sample;
  uint32_t channels;
} RTMPMUX_PARAM;

typedef struct _RTMPMUX_PROCESS_PARAM_ {
  uint32_t frame_type;  // RTMPMUX_FRAME_*
  uint8_t* data;        // video: an access unit behind 00 00 00 01; audio: one frame
  uint32_t length;
  uint32_t time_stamp;        // ms
  uint32_t composition_time;  // video: the 24-bit composition time offset
  uint32_t end_of_sequence;   // video: non-zero appends an AVC end-of-sequence message
  uint8_t* output;            // the same buffer at every call: an open aggregate stays in it
  uint32_t written;           // out: bytes ready at `output`
  uint32_t output_size;
  uint32_t flags;  // out: RTMPMUX_FLAG_*
} RTMPMUX_PROCESS_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

// `input` (the mux library's frame description) is not read.
uint32_t rtmpmux_get_memsize(RTMPMUX_PARAM* param, void* input);
uint32_t rtmpmux_create(void** handle, RTMPMUX_PARAM* param);
uint32_t rtmpmux_process(void* handle, RTMPMUX_PROCESS_PARAM* param);
// Rebases the time stamps at the record's `time_stamp`: the next message
// header is a fmt-0 one with its time stamp. An open aggregate closes at the
// next message, so that it holds no time of the new base.
uint32_t rtmpmux_Reset(void* handle, RTMPMUX_PROCESS_PARAM* param);
// From now on only NAL units of type 1, 5, 6, 7 and 8 and the last unit of
// each frame go into the video tags (the RTMP muxer's rule: delimiters,
// filler and the like are dropped); without it every unit but a key
// frame's parameter sets and delimiters goes in.
uint32_t rtmpmux_keep_carried_units(void* handle);
// Closes an open aggregate message so that its bytes are ready (the end of
// a stream); `data` is not read.
uint32_t rtmpmux_flush(void* handle, RTMPMUX_PROCESS_PARAM* param);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_RTMPMUX_H_
