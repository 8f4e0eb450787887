// ASF demux engine: reads the header object once, then walks data packets
// one payload per call and hands each payload out with its stream's media
// description; joining the payloads of a media object is the caller's. The
// caller passes its unconsumed input each time (it advances by length minus
// remaining). The 192-byte instance lives in caller memory.
#ifndef QV_DEMUX_ASF_DEMUX_H_
#define QV_DEMUX_ASF_DEMUX_H_

#include <stdint.h>

#define ASF_DEMUX_INSTANCE_SIZE 192

// Results.
#define ASF_DEMUX_OK 0
#define ASF_DEMUX_NEED_DATA 2
#define ASF_DEMUX_E_PARAM 0x80000002
#define ASF_DEMUX_E_OBJECT 0x80000003     // an object of size 0 in the header
#define ASF_DEMUX_E_STRUCTURE 0x80000004  // unsupported or broken structure
#define ASF_DEMUX_END 0x80000007          // the index object: the data are over

// Payload kinds.
#define ASF_KIND_OTHER 0
#define ASF_KIND_VIDEO_KEY 1
#define ASF_KIND_VIDEO 2
#define ASF_KIND_AUDIO 4

typedef struct _ASF_AUDIO_DESCRIPTION_ {
  uint32_t channels;
  uint32_t bits_per_sample;  // the format's wBitsPerSample
  uint32_t sample_rate;
  uint32_t bit_rate;     // bits per second
  uint32_t stream_type;  // the PS/TS stream type of the codec
  uint32_t codec;
} ASF_AUDIO_DESCRIPTION;

typedef struct _ASF_VIDEO_DESCRIPTION_ {
  uint16_t width;
  uint16_t height;
  uint32_t codec;
} ASF_VIDEO_DESCRIPTION;

typedef struct _ASF_DEMUX_OUTPUT_ {
  uint32_t kind;
  uint32_t presentation_time;  // of the media object, milliseconds
  const uint8_t* payload;      // into the caller's input
  uint32_t payload_length;
  uint32_t object_size;  // of the media object the payload belongs to
  uint32_t preroll;
  ASF_AUDIO_DESCRIPTION audio;
  ASF_VIDEO_DESCRIPTION video;
  uint32_t object_offset;  // of the payload within its media object
} ASF_DEMUX_OUTPUT;

typedef void (*ASF_DEMUX_CALLBACK)(ASF_DEMUX_OUTPUT* output, void* user);

typedef struct _ASF_DEMUX_PARAM_ {
  ASF_DEMUX_CALLBACK callback;
  void* user;
  void* memory;
  uint32_t memory_size;  // set by ASFDemux_GetMemSize
  uint32_t mode;         // 1: streaming (192 bytes); 0 gives size 0 and is not usable
} ASF_DEMUX_PARAM;

typedef struct _ASF_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out
  uint32_t header_done;      // out: the header length once it was read
  ASF_DEMUX_OUTPUT* output;  // out, without a callback
} ASF_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t ASFDemux_GetMemSize(ASF_DEMUX_PARAM* param);
int32_t ASFDemux_Create(ASF_DEMUX_PARAM* param, void** handle);
int32_t ASFDemux_Process(ASF_DEMUX_PROCESS* process, void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_ASF_DEMUX_H_
