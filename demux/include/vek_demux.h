// Parser core of the legacy group/block format: reads the stream header (a
// 40-byte legacy file header or media header), then group headers and
// block headers, keeps one description per kind of media (video, audio,
// private) and reports one block payload per call. Damaged headers make it
// give up the group and search for the next group marker. It lives in 380
// bytes of caller memory; nothing is allocated.
#ifndef QV_DEMUX_VEK_DEMUX_H_
#define QV_DEMUX_VEK_DEMUX_H_

#include <stdint.h>

#define VEK_DEMUX_MEM_SIZE 380
#define VEK_DEMUX_MAX_BLOCKS 6
#define VEK_PRIVATE_BLOCK_LIMIT 4096

// Results.
#define VEK_DEMUX_OK 0
#define VEK_DEMUX_E_STATE ((int32_t)0x80000000)
#define VEK_DEMUX_E_ARGUMENT ((int32_t)0x80000001)  // also an unknown magic
#define VEK_DEMUX_E_HEADER ((int32_t)0x80000002)    // a refused stream header

// Block kinds.
#define VEK_KIND_VIDEO 0
#define VEK_KIND_AUDIO 1
#define VEK_KIND_PRIVATE 2

// Descriptions, 15 words each; the output points at the third word.
typedef struct _VEK_VIDEO_DESC_ {
  uint32_t codec;
  uint32_t timestamp;
  uint32_t frame_number;
  uint32_t width;
  uint32_t height;
  uint32_t interlaced;
  uint32_t sub_kind;  // group block count - 1
  uint32_t reserved;
  float frame_rate;
  uint32_t flags;       // bit 0: a 704-wide D1 picture of format version 0x20040309
  uint32_t frame_kind;  // 1 I, 2 P, 3 B: filled by the demuxer
  uint32_t spare[4];
} VEK_VIDEO_DESC;

typedef struct _VEK_AUDIO_DESC_ {
  uint32_t codec;
  uint32_t timestamp;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t reserved;
  uint32_t frame_number;
  uint32_t spare[7];
} VEK_AUDIO_DESC;

typedef struct _VEK_PRIVATE_DESC_ {
  uint32_t codec;      // 0xBDBF
  uint32_t timestamp;  // the group time base as it stands
  uint32_t spare[13];
} VEK_PRIVATE_DESC;

typedef struct _VEK_FRAME_EXTRA_ {
  uint32_t encryption;  // the last video block's flags >> 8
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
} VEK_FRAME_EXTRA;

typedef struct _VEK_DEMUX_OUTPUT_ {
  uint32_t kind;
  uint32_t codec;
  uint32_t group_type;
  uint32_t timestamp;
  const uint8_t* payload;  // into the caller's input
  uint32_t payload_length;
  VEK_FRAME_EXTRA* extra;
  const uint32_t* description;  // the kind's description from its third word on
} VEK_DEMUX_OUTPUT;

typedef void (*VEK_DEMUX_CALLBACK)(VEK_DEMUX_OUTPUT* output, void* user);

typedef struct _VEK_DEMUX_PARAM_ {
  const uint8_t* header;  // the 40-byte stream header
  VEK_DEMUX_CALLBACK callback;
  void* user;
  void* memory;
  uint32_t memory_size;  // set by VEKDemux_GetMemSize
} VEK_DEMUX_PARAM;

typedef struct _VEK_DEMUX_PROCESS_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remaining;        // out
  uint32_t header_offset;    // out: where this call's first header began
  VEK_DEMUX_OUTPUT* output;  // out, without a callback
} VEK_DEMUX_PROCESS;

#ifdef __cplusplus
extern "C" {
#endif

int32_t VEKDemux_GetMemSize(VEK_DEMUX_PARAM* param);
int32_t VEKDemux_Create(VEK_DEMUX_PARAM* param, void** handle);
int32_t VEKDemux_Process(VEK_DEMUX_PROCESS* process, void* handle);
// 1 when the block must be passed with its block header (private, or legacy
// H.264 without a start code); a legacy H.264 payload that opens with
// 00 00 00 01 switches the stream to 0x100.
int32_t vek_need_block_header(const uint8_t* payload, uint32_t length, void* handle);
// Index of the first 01 00 00 00 below count - 3, or 0xFFFFFFFF.
uint32_t vek_search_start_code(const uint8_t* bytes, uint32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_VEK_DEMUX_H_
