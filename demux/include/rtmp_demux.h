// RTMP demux engine: turns an RTMP chunk stream (the message layer after the
// handshake) into media payloads: H.264 and H.265 NAL units behind 4-byte
// start codes, AAC frames behind ADTS headers, and private data blocks. The
// caller's memory holds the instance and two 819,200-byte buffers; nothing
// is allocated afterwards. Set Chunk Size and Abort messages are applied as
// RTMP defines them; other messages than audio, video, aggregate and private
// data are consumed and refused with 0x80000003.
#ifndef QV_DEMUX_RTMP_DEMUX_H_
#define QV_DEMUX_RTMP_DEMUX_H_

#include <stdint.h>

#define RTMP_DEMUX_INSTANCE_SIZE 656
#define RTMP_DEMUX_BUFFER_SIZE 819200
#define RTMP_DEMUX_MEM_SIZE 0x190290  // 1,639,056
#define RTMP_DEMUX_MAX_CHUNK_STREAMS 20

// Results.
#define RTMP_DEMUX_OK 0
#define RTMP_DEMUX_E_ARGUMENT 0x80000000
#define RTMP_DEMUX_E_BUFFER 0x80000002     // a message or output larger than its buffer
#define RTMP_DEMUX_E_STRUCTURE 0x80000003  // refused message (consumed)
#define RTMP_DEMUX_E_NEED_DATA 0x80000004  // nothing of the unfinished message consumed

// Data types and video frame types of the output.
#define RTMP_DATA_VIDEO 1
#define RTMP_DATA_AUDIO 2
#define RTMP_DATA_PRIVATE 4
#define RTMP_FRAME_KEY 1
#define RTMP_FRAME_OTHER 2
#define RTMP_FRAME_NAL_01 3
#define RTMP_FRAME_PARAMETER_SETS 5

typedef struct _RTMPDEMUX_OUTPUT_ {
  uint32_t data_type;
  uint32_t length;
  uint32_t time_delta;  // against the previous output of the same data type
  uint32_t timestamp;   // milliseconds
  uint8_t* data;        // the engine's output buffer
  uint32_t video_frame_type;
  uint32_t video_codec_id;  // 7 AVC, 8 HEVC
  uint32_t reserved;
  uint32_t audio_sample_rate;
  uint32_t audio_channels;
  uint32_t audio_sound_format;  // 10 AAC
  uint16_t private_type;
  uint32_t private_length;
} RTMPDEMUX_OUTPUT;

typedef void (*RTMP_DEMUX_CALLBACK)(RTMPDEMUX_OUTPUT* output, void* user);

typedef struct _RTMP_DEMUX_PARAM_ {
  RTMP_DEMUX_CALLBACK callback;
  void* user;
  void* memory;
  uint32_t memory_size;  // set by RTMPDemux_GetMemSize
  uint32_t chunk_size;   // 0 means 4096
} RTMP_DEMUX_PARAM;

typedef struct _RTMP_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out: bytes not consumed (an unfinished message)
  RTMPDEMUX_OUTPUT* output;  // out, without a callback
} RTMP_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t RTMPDemux_GetMemSize(RTMP_DEMUX_PARAM* param);
int32_t RTMPDemux_Create(RTMP_DEMUX_PARAM* param, void** handle);
int32_t RTMPDemux_Process(RTMP_DEMUX_PROCESS* process, void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_RTMP_DEMUX_H_
