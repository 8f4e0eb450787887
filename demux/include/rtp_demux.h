// RTP payload demux engine: takes RTP packets apart into media payloads with
// the flags a frame assembler needs (start and end of a NAL unit, marker, the
// rebuilt NAL header of a fragment, time stamp, codec, loss), and reads the
// private information carried in padding, header extensions and private data
// packets. It lives in caller memory: RTPDemux_GetMemSize, RTPDemux_Create,
// then RTPDemux_Process; nothing is allocated and there is no destroy call.
//
// Payloads point into the caller's packet, or into the engine's block for
// rebuilt JPEG headers. The first fragment of an SVAC fragmentation unit is
// rewritten in place (its FU header becomes the unit's header), so packets
// are passed as writable memory.
#ifndef QV_DEMUX_RTP_DEMUX_H_
#define QV_DEMUX_RTP_DEMUX_H_

#include <stdint.h>

#include "private_descriptors.h"

#define RTP_DEMUX_MAX_TRACKS 20
#define RTP_DEMUX_MEM_SIZE 18384
#define RTP_DEMUX_JPEG_BUFFER 65536

// Codec tags: four ASCII characters, most significant first.
#define RTP_DEMUX_TAG(a, b, c, d) \
  ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))
#define RTP_CODEC_H264 RTP_DEMUX_TAG('H', '2', '6', '4')
#define RTP_CODEC_H265 RTP_DEMUX_TAG('H', '2', '6', '5')
#define RTP_CODEC_SVAC RTP_DEMUX_TAG('S', 'V', 'A', 'C')
#define RTP_CODEC_JPEG RTP_DEMUX_TAG('J', 'P', 'E', 'G')
#define RTP_CODEC_MP2V RTP_DEMUX_TAG('M', 'P', '2', 'V')
#define RTP_CODEC_MP4V RTP_DEMUX_TAG('M', 'P', '4', 'V')
#define RTP_CODEC_PCMU RTP_DEMUX_TAG('P', 'C', 'M', 'U')
#define RTP_CODEC_PCMA RTP_DEMUX_TAG('P', 'C', 'M', 'A')
#define RTP_CODEC_RPCM RTP_DEMUX_TAG('R', 'P', 'C', 'M')
#define RTP_CODEC_OPUS RTP_DEMUX_TAG('O', 'P', 'U', 'S')
#define RTP_CODEC_G726 RTP_DEMUX_TAG('G', '7', '2', '6')
#define RTP_CODEC_G722 RTP_DEMUX_TAG('G', '7', '2', '2')
#define RTP_CODEC_MPA RTP_DEMUX_TAG('M', 'P', 'A', ' ')
#define RTP_CODEC_AAC 0x41414300u      // RFC 3640 with AU headers
#define RTP_CODEC_AAC_RAW 0x41414301u  // no AU headers
#define RTP_CODEC_DVI4 RTP_DEMUX_TAG('D', 'V', 'I', '4')
#define RTP_CODEC_PRIVATE 0xBDBFu
#define RTP_PRIVATE_PAYLOAD_TYPE 112

// Packetization kinds.
#define RTP_KIND_SINGLE 0
#define RTP_KIND_FU 1  // FU-A, or an H.265 FU
#define RTP_KIND_FU_B 2
#define RTP_KIND_STAP 3  // also H.265 aggregation packets
#define RTP_KIND_MTAP16 4
#define RTP_KIND_MTAP24 5

// Error flags of a call.
#define RTP_DEMUX_ERR_SEQUENCE 0x01
#define RTP_DEMUX_ERR_MALFORMED 0x02
#define RTP_DEMUX_ERR_LENGTH 0x04

// Results.
#define RTP_DEMUX_OK 0
#define RTP_DEMUX_DAMAGED 1  // a packet failed, or the last one followed a gap
#define RTP_DEMUX_E_HANDLE 0x80000000
#define RTP_DEMUX_E_PARAM 0x80000001
#define RTP_DEMUX_E_PACKET 0x80000002
#define RTP_DEMUX_E_TOO_BIG 0x80000004

typedef struct _RTP_DEMUX_OUTPUT_ {
  uint8_t* payload;
  uint32_t payload_length;
  uint32_t kind;
  uint32_t codec;
  uint32_t timestamp;
  uint32_t start;
  uint32_t end;
  uint32_t marker;
  uint32_t encrypt_type;
  uint32_t ssrc;
  uint32_t lost;
  DSC_SYSTEM_INFO* system_info;  // set once our own descriptors were read
  DSC_STREAM_INFO* stream_info;
  VEK_DEMUX_MFI_INFO* mfi_info;
  uint8_t* nal_header;  // the rebuilt header of a fragment's first packet
  uint32_t nal_header_length;
} RTP_DEMUX_OUTPUT;

typedef void (*RTP_DEMUX_CALLBACK)(RTP_DEMUX_OUTPUT* output, void* user);

typedef struct _RTP_DEMUX_TRACK_ {
  uint32_t codec;
  uint32_t payload_type;
} RTP_DEMUX_TRACK;

typedef struct _RTP_DEMUX_PARAM_ {
  RTP_DEMUX_CALLBACK callback;  // null: one packet per call, read output
  void* user;
  void* memory;
  uint32_t memory_size;  // set by RTPDemux_GetMemSize
  RTP_DEMUX_TRACK tracks[RTP_DEMUX_MAX_TRACKS];
  uint32_t track_count;
  // Non-zero: each call passes one packet. Zero: the data is a run of
  // records, each a 4-byte host-order length and a packet of that length.
  uint32_t packet_mode;
} RTP_DEMUX_PARAM;

typedef struct _RTP_DEMUX_PROCESS_ {
  uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out
  uint32_t error_flags;      // out
  RTP_DEMUX_OUTPUT* output;  // out, without a callback
} RTP_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

// 18384 bytes, or 83920 with a JPEG track.
int32_t RTPDemux_GetMemSize(RTP_DEMUX_PARAM* param);
int32_t RTPDemux_Create(RTP_DEMUX_PARAM* param, void** handle);
int32_t RTPDemux_Process(RTP_DEMUX_PROCESS* process, void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_RTP_DEMUX_H_
