// JT/T 1078 RTP demux engine: splits a run of JT/T 1078 media packets (the
// 2016 layout, or the 2019 one with its longer terminal number), each behind
// a 4-byte little-endian length, into payloads with payload type, time stamp,
// marker and a loss flag kept per payload type. Frame assembly is the
// caller's. The instance (20 bytes per payload type + 132) lives in caller
// memory.
#ifndef QV_DEMUX_RTP_JT_DEMUX_H_
#define QV_DEMUX_RTP_JT_DEMUX_H_

#include <stdint.h>

#define RTPJT_DEMUX_MAX_TYPES 20
#define RTPJT_DEMUX_VERSION 0x657E1101u

// Results.
#define RTPJT_DEMUX_OK 0
#define RTPJT_DEMUX_DAMAGED 1  // a packet was lost, cut or refused during the call
#define RTPJT_DEMUX_E_HANDLE 0x80000000
#define RTPJT_DEMUX_E_PARAM 0x80000001
#define RTPJT_DEMUX_E_PACKET 0x80000003

typedef struct _RTPJT_DEMUX_OUTPUT_ {
  uint32_t payload_type;
  uint32_t reserved0;
  uint32_t timestamp_high;  // the packet's 64-bit time stamp in milliseconds
  uint32_t timestamp_low;
  const uint8_t* payload;  // into the caller's input
  uint32_t payload_length;
  uint32_t reserved1[2];
  uint32_t marker;  // the last packet of a frame
  uint32_t loss;    // a packet of this payload type was lost before this one
} RTPJT_DEMUX_OUTPUT;

typedef void (*RTPJT_DEMUX_CALLBACK)(RTPJT_DEMUX_OUTPUT* output, void* user);

typedef struct _RTPJT_DEMUX_PARAM_ {
  uint32_t payload_types[RTPJT_DEMUX_MAX_TYPES];
  uint32_t payload_type_count;
  uint32_t variant_2019;  // 1: the 2019 header layout
  RTPJT_DEMUX_CALLBACK callback;
  void* user;
  void* memory;
  uint32_t memory_size;  // set by RTPJTDemux_GetMemSize
} RTPJT_DEMUX_PARAM;

typedef struct _RTPJT_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;          // out
  RTPJT_DEMUX_OUTPUT* output;  // out, without a callback
} RTPJT_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t RTPJTDemux_GetMemSize(RTPJT_DEMUX_PARAM* param);
int32_t RTPJTDemux_Create(RTPJT_DEMUX_PARAM* param, void** handle);
int32_t RTPJTDemux_Process(RTPJT_DEMUX_PROCESS* process, void* handle);
uint32_t RTPJTDemux_GetSDKVerision(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_RTP_JT_DEMUX_H_
