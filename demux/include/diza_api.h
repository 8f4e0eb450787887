// The demux handle: one entry point for every container the library reads.
// Create a handle for a system format (diza_codes.h), push container bytes
// in blocks of any size and take out one frame at a time: the frame bytes
// (decrypted when a key is set), codec, frame type, time stamps, frame
// numbers, picture size, frame rate, absolute time, audio parameters or the
// header of a private-data frame.
//
// The input loop:
//   in = {data, length, 0}; r = DIZA_InputData(h, &in);
//   r == 0: a frame is ready: DIZA_OutputData(h, &frame), then present the
//           last in.remain bytes of the block again (ahead of new data);
//   r == DIZA_E_NEED_DATA: keep the last in.remain bytes and present them
//           again with more data;
//   other: the error of one frame or unit (it is dropped; the handle stays
//           usable): present the last in.remain bytes again.
// At the end, flush: in = {NULL, 0xFFFFFFFF, 0} until the call returns
// non-zero. Frame data belong to the handle and stay valid until the next
// input or output call. One thread at a time drives a handle.
#ifndef QV_DEMUX_DIZA_API_H_
#define QV_DEMUX_DIZA_API_H_

#include <stdint.h>

#include "diza_codes.h"

#define DIZA_VERSION 0x6C253100u

// Results.
#define DIZA_OK 0
#define DIZA_E_OUTPUT_TYPE ((int32_t)0x80000000)          // output bits that cannot go together
#define DIZA_E_ARGUMENT ((int32_t)0x80000001)             // null pointer, bad length or mode
#define DIZA_E_NEED_DATA ((int32_t)0x80000002)            // block used up without a complete frame
#define DIZA_E_MEMORY ((int32_t)0x80000003)               // out of memory
#define DIZA_E_UNSUPPORTED_CONTENT ((int32_t)0x80000004)  // a container unit the demuxer refuses
#define DIZA_E_UNSUPPORTED ((int32_t)0x80000005)    // system format, codec, key type, operation
#define DIZA_E_DATA ((int32_t)0x80000006)           // damaged data, probe failure, table full
#define DIZA_E_NO_FRAME ((int32_t)0x80000007)       // no handle, or no frame ready
#define DIZA_E_STREAM_HEADER ((int32_t)0x80000009)  // legacy stream without a header or codec
#define DIZA_E_GROUP ((int32_t)0x8000000A)          // fragment groups out of order
#define DIZA_E_CORE ((int32_t)0x8000000B)           // the container core could not be set up
#define DIZA_E_NO_KEY ((int32_t)0x8000000D)         // an encrypted frame and no key

// Output-type bits.
#define DIZA_OUT_ENCAPSULATED 0x01     // frame data are the container bytes of the frame
#define DIZA_OUT_KEEP_ALL 0x02         // keep frames across errors; pass unknown data on
#define DIZA_OUT_NO_KEY_WAIT 0x04      // every stream counts as started
#define DIZA_OUT_KEEP_ENCRYPTED 0x08   // no decryption
#define DIZA_OUT_TRUST_CONTAINER 0x10  // container's description instead of probing
#define DIZA_OUT_PRIVATE_AS_IS 0x40    // private frames as they arrive
#define DIZA_OUT_PREFER_CONTAINER 0x80

// Reports of the error callback.
#define DIZA_REPORT_FRAME_RATE 0x01FF0003
#define DIZA_REPORT_PICTURE_SIZE 0x01FF0004
#define DIZA_REPORT_PROBE 0x01FF0005
#define DIZA_REPORT_PROBE_ENCRYPTED 0x01FF0006

#define DIZA_MAX_STREAMS 16
#define DIZA_FLUSH_LENGTH 0xFFFFFFFFu

typedef struct _DIZA_SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;  // not maintained
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} _DIZA_SYSTEMTIME;

typedef struct _DIZA_STREAM_ENTRY_ {
  uint32_t codec;
  uint32_t payload_type;
} DIZA_STREAM_ENTRY;

typedef struct _DIZA_PARAM_ {
  uint32_t output_type;
  uint32_t system_format;
  uint32_t video_codec;  // known to the caller (low 16 bits)
  uint32_t audio_codec;
  union {
    const char* file_path;  // MP4 and AVI: file mode
    uint64_t count;  // RTP: entries (low) and second-video word (high); RTMP: chunk size; legacy:
                     // 1 = every block is a whole frame
  };
  DIZA_STREAM_ENTRY streams[16];
  uint32_t session_data_length;
  const uint8_t* session_data;
  uint32_t one_packet_per_block;  // RTP
} DIZA_PARAM;

typedef struct _DIZA_INPUT_DATA_ {
  const uint8_t* data;
  uint32_t length;
  uint32_t remain;  // out: bytes at the end of the block not consumed
} _DIZA_INPUT_DATA_;

typedef enum _DIZA_KEY_TYPE_ {
  DIZA_KEY_NONE = 0,
  DIZA_KEY_AES128 = 1,
  DIZA_KEY_AES256 = 2,
} _DIZA_KEY_TYPE_;

// 0 and 2 go to the demuxer; 1 also forgets the handle's time bookkeeping.
typedef uint32_t _DIZA_RESERT_MODE_;
typedef uint32_t _DIZA_ERROR_LEVEL_;

typedef struct _DIZA_SEEK_INFO_ {
  uint32_t mode;  // 0 none, 1 to a frame number, 2 to a time
  uint32_t time_ms;
  uint32_t frame_number;
  uint32_t reserved;
  uint64_t position;  // returned by file demuxers
} _DIZA_SEEK_INFO_;

typedef struct _DIZA_ANA_ERROR_INFO_ {
  uint32_t code;
  uint32_t reserved0;
  uint64_t reserved1;
  uint32_t expected;
  uint32_t found;
} _DIZA_ANA_ERROR_INFO_;

typedef void (*DIZA_ERROR_CALLBACK)(_DIZA_ANA_ERROR_INFO_* info, void* user);

typedef struct _DIZA_VIDEO_SECTION_ {
  uint32_t frame_type;
  uint32_t stream_id;
  uint32_t relative_frame_number;  // from the stream's first key frame
  uint32_t frame_number;
  uint32_t relative_time_stamp;     // ms from the stream's first key frame
  uint32_t time_stamp;              // ms
  int32_t interpolated_time_stamp;  // -1 when not used
  uint16_t width;
  uint16_t height;
  uint32_t flags;
  float frame_rate;
  uint32_t frame_time;  // ms
  uint32_t sub_kind;
  uint32_t packaging_type;
  uint32_t sei;
  uint32_t first_slice_offset;
  uint32_t second_flags;
  uint16_t clip[4];
  uint32_t crop_present;
  uint16_t crop[4];  // left, right, top, bottom
  uint32_t svc_frame_type;
  uint32_t trailing_bytes;
} DIZA_VIDEO_SECTION;

typedef struct _DIZA_AUDIO_SECTION_ {
  uint16_t channels;
  uint16_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t frame_time;  // always 40
  uint32_t relative_time_stamp;
  uint32_t time_stamp;
  uint16_t flags[2];
  uint32_t legacy_value;
  uint32_t stream_id;
} DIZA_AUDIO_SECTION;

typedef struct _DIZA_PRIVATE_SECTION_ {
  uint32_t private_type;
  uint32_t sub_type;
  uint32_t info;
  uint32_t relative_time_stamp;  // from the handle's first video key frame
  uint32_t time_stamp;
  uint32_t reserved0;
  uint8_t* payload;
  uint32_t payload_length;
  uint32_t reserved1;
} DIZA_PRIVATE_SECTION;

typedef struct _DIZA_FRMAE_INFO {
  uint8_t* data;
  uint32_t length;
  uint32_t media_type;  // codec code, 0xBDBF private, 0xEDED passed through
  uint32_t container_time;
  uint32_t described;
  uint32_t encryption_kind;  // 0 clear, 1 (types 1, 17), 2 (2, 18), 4 (3, 19)
  uint32_t block_header;
  uint32_t reserved;
  uint32_t end_of_file;
  _DIZA_SYSTEMTIME absolute_time;
  DIZA_VIDEO_SECTION video;
  DIZA_AUDIO_SECTION audio;
  DIZA_PRIVATE_SECTION priv;
} _DIZA_FRMAE_INFO;

// What FastCheck finds in a block without disturbing a running demux.
typedef struct _DIZA_OUTPUT_INFO_ {
  const uint8_t* packet;
  uint32_t packet_length;
  uint32_t codec;
  uint32_t frame_boundary;
  uint32_t encryption_kind;
  uint32_t block_header;
  _DIZA_SYSTEMTIME absolute_time;
  uint32_t reserved0;
  uint32_t frame_type;
  uint32_t stream_id;
  uint32_t reserved1;
  uint32_t frame_number;
  uint32_t reserved2;
  uint32_t time_stamp;
  uint32_t reserved3;
  uint16_t width;
  uint16_t height;
  uint32_t flags;
  float frame_rate;
  uint32_t frame_time;
  uint32_t reserved4;
  uint32_t packaging_type;
  uint32_t reserved5[10];
  uint16_t channels;
  uint16_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t reserved6[2];
  uint32_t audio_time_stamp;
  uint32_t reserved7[2];
  uint32_t audio_stream_id;
  uint32_t private_type;
  uint32_t private_word;
  uint32_t reserved8[2];
  uint32_t private_time_stamp;
  uint32_t reserved9;
} _DIZA_OUTPUT_INFO_;

// The keys of the two encrypted private-frame kinds: the 12 letters that
// open the watermark-information key and the 16-character point-of-sale
// text key. They must equal those of the encoders; handles take a copy when
// they are created. Never logged.
typedef struct _DIZA_PRIVATE_KEYS_ {
  uint8_t watermark_text[12];
  uint8_t pos_key[16];
} DIZA_PRIVATE_KEYS;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t DIZA_GetVersion(void);
int32_t DIZA_CreateHandle(DIZA_PARAM* param, void** handle);
int32_t DIZA_InputData(void* handle, _DIZA_INPUT_DATA_* input);
int32_t DIZA_OutputData(void* handle, _DIZA_FRMAE_INFO* frame);
// key_bits: 128 for type 1, 256 for type 2; type 0 turns decryption off
// (still with a non-null key). A refused call keeps the key set before.
int32_t DIZA_SetDecrptKey(void* handle, const uint8_t* key, uint32_t key_bits,
                          _DIZA_KEY_TYPE_ type);
int32_t DIZA_Reset(void* handle, _DIZA_RESERT_MODE_ mode);
int32_t DIZA_DestoryHandle(void* handle);
int32_t DIZA_SetOutputType(void* handle, uint32_t output_type);
int32_t DIZA_SetErrorInfoCB(void* handle, DIZA_ERROR_CALLBACK callback, _DIZA_ERROR_LEVEL_ level,
                            void* user);
int32_t DIZA_Seek(void* handle, _DIZA_SEEK_INFO_* seek);
int32_t DIZA_SetGlobalTime(void* handle, _DIZA_SYSTEMTIME* time);
int32_t DIZA_SetGlobalTimebyLocalTime(void* handle);
int32_t DIZA_FastCheck(void* handle, _DIZA_INPUT_DATA_* input, _DIZA_OUTPUT_INFO_* output);
int32_t DIZA_EnableCapacity(void* handle, uint32_t capability, uint32_t parameter);

// The private-frame keys of handles created from now on (process-wide).
void DIZA_GetPrivateFrameKeys(DIZA_PRIVATE_KEYS* keys);
int32_t DIZA_SetPrivateFrameKeys(const DIZA_PRIVATE_KEYS* keys);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_DIZA_API_H_
