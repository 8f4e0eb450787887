// FLV parser core: reads the FLV header and one tag per call from the
// caller's bytes, keeps the stream description from the onMetaData script
// tag and the codec configuration tags, and reports each H.264 or H.265
// picture (after its first 4-byte length), each raw AAC frame, and the
// parameter sets of a sequence header. It lives in 1144 bytes of caller
// memory; nothing is allocated.
#ifndef QV_DEMUX_FLV_DEMUX_H_
#define QV_DEMUX_FLV_DEMUX_H_

#include <stdint.h>

#define FLV_DEMUX_MEM_SIZE 1144
#define FLV_DEMUX_PARAM_BUFFER 1024

// Results.
#define FLV_DEMUX_OK 0
#define FLV_DEMUX_E_OVERRUN ((int32_t)0x80000000)  // the parser claimed more than given
#define FLV_DEMUX_E_ARGUMENT ((int32_t)0x80000002)
#define FLV_DEMUX_E_NEED_DATA ((int32_t)0x80000003)    // nothing consumed
#define FLV_DEMUX_E_UNSUPPORTED ((int32_t)0x80000004)  // a refused tag, consumed
#define FLV_DEMUX_E_NOT_FLV ((int32_t)0x80000006)

// Frame types of the output.
#define FLV_FRAME_KEY 1
#define FLV_FRAME_INTER 2
#define FLV_FRAME_AAC 3
#define FLV_FRAME_PARAM_SETS 9  // each set behind its 2-byte big-endian length

typedef struct _FLV_STREAM_INFO_ {
  uint32_t width;
  uint32_t height;
  float frame_rate;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t reserved;
} FLV_STREAM_INFO;

typedef struct _FLV_DEMUX_OUTPUT_ {
  uint32_t codec;       // 0x100, 5 or 0x2001
  uint32_t frame_type;  // FLV_FRAME_*
  uint32_t timestamp;   // ms, from the tag
  FLV_STREAM_INFO* info;
  // Into the caller's tag; a picture's payload starts behind the first
  // NAL unit's 4-byte length, which precedes it.
  const uint8_t* payload;
  uint32_t payload_length;
} FLV_DEMUX_OUTPUT;

typedef struct _FLV_DEMUX_PARAM_ {
  void* memory;
  uint32_t memory_size;  // set by FLVDemux_GetMemSize
} FLV_DEMUX_PARAM;

typedef struct _FLV_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out: bytes not consumed
  FLV_DEMUX_OUTPUT* output;  // out: null when the tag reported nothing
} FLV_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t FLVDemux_GetMemSize(FLV_DEMUX_PARAM* param);
int32_t FLVDemux_Create(FLV_DEMUX_PARAM* param, void** handle);
// A tag the core refuses (another codec or frame type, a damaged
// configuration, an unknown AMF value) is consumed and reported once with
// 0x80000004; only 0x80000003 and 0x80000006 leave the bytes unconsumed.
int32_t FLVDemux_Process(FLV_DEMUX_PROCESS* process, void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_FLV_DEMUX_H_
