// The mux library's C API: a handle keeps up to eight muxers, one per
// stream id, each chosen by the target type of its stream's first frame.
// The caller feeds one frame at a time with its stream description and takes
// back what the muxer produced; at the end it collects the index and the
// updated file header. Every function returns 0 or one of the IMUX_E_*
// codes; no exception crosses this interface. A handle is used by one
// thread at a time.
#ifndef QV_MUX_IMUX_API_H_
#define QV_MUX_IMUX_API_H_

#include <stdint.h>

#define IMUX_OK 0u
#define IMUX_E_ARGUMENT 0x80000001u     // null pointer, zero length, value out of range
#define IMUX_E_NO_OUTPUT 0x80000002u    // nothing left for the current frame (packet muxers)
#define IMUX_E_MEMORY 0x80000003u       // out of memory, or no free muxer slot
#define IMUX_E_OVERFLOW 0x80000004u     // a 2 MiB frame or group buffer would overflow
#define IMUX_E_UNSUPPORTED 0x80000005u  // target type, codec, frame type or operation
#define IMUX_E_DATA 0x80000006u         // malformed frame data
#define IMUX_E_STATE 0x80000007u        // null handle, muxer not initialised, no output
#define IMUX_E_PACKER 0x80000009u       // a packer or box writer failed
#define IMUX_E_BOX_BUFFER 0x8000000Au   // the MP4 box writer's output buffer was too small

// Target types (`target_type`).
#define IMUX_TARGET_LEGACY 1  // the legacy private group/block format
#define IMUX_TARGET_PS 2
#define IMUX_TARGET_TS 3
#define IMUX_TARGET_RTP 4
#define IMUX_TARGET_MP4 5
#define IMUX_TARGET_ASF 6
#define IMUX_TARGET_AVI 7
#define IMUX_TARGET_PS_2 8  // PS whose media header still says 2
#define IMUX_TARGET_TS_ANY_SIZE 9
#define IMUX_TARGET_FLV 10
#define IMUX_TARGET_MP4_INDEX_FIRST 11
#define IMUX_TARGET_FMP4 12
#define IMUX_TARGET_RTMP 13
#define IMUX_TARGET_MP4_RESERVED 14
#define IMUX_TARGET_MAX 14

// Frame types (`frame_type`).
#define IMUX_FRAME_I 0x1001
#define IMUX_FRAME_P 0x1003
#define IMUX_FRAME_B 0x1008
#define IMUX_FRAME_AUDIO 0x1006
#define IMUX_FRAME_AUDIO_2 0x1007
#define IMUX_FRAME_PRIVATE 0x2001

// Output data types (`data_type`).
#define IMUX_DATA_VIDEO 1
#define IMUX_DATA_AUDIO 2
#define IMUX_DATA_PRIVATE 3
#define IMUX_DATA_HEADER 4  // the 40-byte media header or another file header
#define IMUX_DATA_CODEC_PARAMS 7

// Capability codes of IMUX_EnableCapacity that muxers act on.
#define IMUX_CAPA_MP4_INDEX 5
#define IMUX_CAPA_MP4_PRIVATE 7
#define IMUX_CAPA_PS_NO_SPLIT 8

// The per-frame description; read by the library, which writes only the
// two normalisations of its validation: a video codec of 1 becomes 0x100
// (every target but 1) and an audio codec the target cannot carry becomes 0.
typedef struct _MX_INPUT_PARAM_ {
  uint32_t pack_size;     // packet size (RTP, PS, TS, ASF), RTMP chunk size, reserved MP4 index
  uint32_t stream_index;  // among the streams of its kind
  uint32_t stream_id;     // key of the muxer inside the handle
  uint32_t target_type;
  uint32_t video_codec;    // 0 = no video
  uint32_t audio_codec;    // 0 = no audio
  uint32_t private_codec;  // 0xBDBF when private data frames are muxed
  uint32_t pack_option;
  uint32_t encrypt_type;  // 0 none, 1 AES-128 in 3 rounds, 2 AES-128, 3 AES-192, 4 AES-256
  uint32_t frame_type;
  uint32_t time_stamp;   // presentation time, ms
  float frame_interval;  // ms per video frame
  uint32_t frame_number;
  uint32_t stream_layout;  // 130: a source with two video streams
  uint16_t abs_time[8];    // year, month, day of week, day, hour, minute, second, ms
  uint16_t width;
  uint16_t height;
  uint16_t clip_width;
  uint16_t clip_height;
  float frame_rate;  // frames per second; 0.0625..480 is in range
  uint16_t video_attr_present;
  uint16_t reorder_depth;
  uint32_t video_attr_bit;
  uint32_t lean_coding;
  uint32_t video_rate_mode;
  uint32_t coding_variant;  // 0, 1 or 2
  uint8_t channels;
  uint8_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t private_type;
  uint32_t private_sub_type;
  uint32_t rtmp_aggregate;
  uint32_t rtmp_chunk_stream_id;
  uint32_t rtmp_message_stream_id;
  uint32_t mfi_count;  // units of a multi-unit video frame; 0 = plain frame
  uint32_t split_without_type_check;
} MX_INPUT_PARAM;

// Describes one output buffer.
typedef struct _MX_OUTPUT_PARAM_ {
  uint32_t reserved;  // set to 0 by the legacy-format muxer
  uint32_t data_type;
  uint32_t key_frame;
  uint32_t time_stamp;   // ms, of the frame the buffer belongs to
  uint32_t frame_start;  // first packet of a frame (PS, TS, RTP)
  uint32_t frame_end;    // last packet of a frame (PS, TS, RTP)
} MX_OUTPUT_PARAM;

// Bytes in or out. Output points into a buffer of the muxer that stays
// valid until the next call on the same handle.
typedef struct _MX_DATA_INFO_ {
  uint8_t* data;
  uint32_t length;
} MX_DATA_INFO;

// Fragment parameters of fragmented MP4: segment-index flag and
// fragmentation rule.
typedef struct _MX_FMP4_PACK_PARA_ {
  uint32_t segment_index;
  uint32_t fragment_rule;
} MX_FMP4_PACK_PARA;

// Details a muxer reports through the handle's callback: the MP4 muxer
// hands each fragment index of fragmented MP4 (target 12) over as `data`
// and `length` with type 13, sub-type 5 and kind 4; the bytes are valid
// during the call only.
typedef struct _MX_DETAIL_DATA_INFO_ {
  uint8_t* data;
  uint32_t length;
  uint32_t type;      // 13
  uint32_t sub_type;  // 5
  uint32_t kind;      // 4: a fragment index
  uint32_t reserved[4];
} MX_DETAIL_DATA_INFO;
typedef void (*MX_DETAIL_CALLBACK)(MX_DETAIL_DATA_INFO* info, void* user);

#define IMUX_DETAIL_FRAGMENT_INDEX 4

#ifdef __cplusplus
extern "C" {
#endif

// A new handle with every slot free; null when memory runs out.
void* IMUX_CreateHandle(void);
uint32_t IMUX_InputData(void* handle, MX_INPUT_PARAM* param, MX_DATA_INFO* in);
uint32_t IMUX_OutputData(void* handle, MX_OUTPUT_PARAM* out_param, MX_DATA_INFO* out);
// Ends the stream of every muxer of the handle; their answers are not looked
// at. Fragmented MP4 closes its open fragment here (its index goes to the
// detail callback).
uint32_t IMUX_SetStreamEnd(void* handle);
uint32_t IMUX_OutputIndex(void* handle, MX_DATA_INFO* out);
uint32_t IMUX_UpdateFileHeader(void* handle, MX_DATA_INFO* out);
void IMUX_DestroyHandle(void* handle);
// Keys of 16, 24 or 32 bytes; the key is wiped when replaced and at destroy.
uint32_t IMUX_SetEncryptKey(void* handle, uint8_t* key, int32_t length);
// The code reaches the muxers created afterwards; existing ones do not see it.
uint32_t IMUX_EnableCapacity(void* handle, int32_t code, void* ignored);
// The detail callback and the fragment parameters (segment-index flag,
// fragmentation rule: 0 a fragment at each video key frame, 1 at every video
// frame, 2 on request) reach the muxers created afterwards.
uint32_t IMUX_RegisterDetailCallBack(void* handle, MX_DETAIL_CALLBACK callback, void* user);
uint32_t IMUX_SetFMP4Para(void* handle, const uint32_t para[2]);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_IMUX_API_H_
