// The MP4 box writer: turns timestamped video, audio, private-data and
// subtitle frames into ISO base media file bytes and builds the file's index.
// It never touches a file: per frame it fills the caller's output buffer with
// what belongs at the current end of the file, and on request an index
// buffer with the ftyp/moov block; the caller places both.
//
// Modes: 0 plain (ftyp, an "mdat" per frame, moov appended at the end),
// 1 index first (ftyp, moov, one "mdat" in front of all media data;
// optionally inside a reserved area at the start of the file), 2 fragmented
// and 3 segmented (an initialisation segment, then per fragment its index
// handed to a callback and its media data).
//
// The context lives in the caller's memory block (MP4MUX_GetMemSize); the
// sample tables and fragment entries come from the system allocator. Every
// function returns 0 or one of the MP4MUX_E_* codes. A writer is used by one
// thread at a time.
#ifndef QV_MUX_MP4MUX_H_
#define QV_MUX_MP4MUX_H_

#include <stdint.h>

#define MP4MUX_OK 0u
#define MP4MUX_E_ARGUMENT 0x80000001u     // null argument, no track, a missing stream type
#define MP4MUX_E_UNSUPPORTED 0x80000002u  // frame type, stream type, track kind of the mode
#define MP4MUX_E_MEMORY 0x80000003u       // no memory, or an output/index/segment buffer too small
#define MP4MUX_E_STREAM 0x80000005u       // no start code, an empty NAL unit, a short key frame
#define MP4MUX_E_PREINDEX_FULL 0x80000006u  // the reserved area can no longer hold the index
#define MP4MUX_E_PREINDEX 0x80000007u       // reserved size out of range, or the index overflows it
#define MP4MUX_E_INTERNAL 0x80000100u       // a missing track or entry, a parameter set too long

#define MP4MUX_MODE_PLAIN 0u
#define MP4MUX_MODE_INDEX_FIRST 1u
#define MP4MUX_MODE_FRAGMENTED 2u
#define MP4MUX_MODE_SEGMENTED 3u

// Track flags.
#define MP4MUX_TRACK_VIDEO 1u
#define MP4MUX_TRACK_AUDIO 2u
#define MP4MUX_TRACK_PRIVATE 4u   // handler "hint"
#define MP4MUX_TRACK_SUBTITLE 8u  // handler "text"

// Frame types of MP4MUX_PROCESS_PARAM.
#define MP4MUX_FRAME_B 0u
#define MP4MUX_FRAME_P 1u
#define MP4MUX_FRAME_I 3u
#define MP4MUX_FRAME_AUDIO 4u
#define MP4MUX_FRAME_PRIVATE 5u
#define MP4MUX_FRAME_SUBTITLE 6u

#define MP4MUX_PREINDEX_MIN 2048u
#define MP4MUX_PREINDEX_MAX 0x1000000u

// The media description: 36 words, copied whole at creation. The writer
// reads the stream types, the picture size and the audio words; the others
// belong to the caller.
typedef struct _MP4MUX_MEDIA_INFO_ {
  uint32_t track_flags;               // 0
  uint32_t video_stream_type;         // 1: 0x10 MPEG-4 part 2, 0x1B H.264, 0x24 H.265
  uint32_t audio_stream_type;         // 2: 0x03, 0x04 MPEG audio, 0x0F AAC, 0x90 A-law, 0x91 u-law
  uint32_t private_stream_type;       // 3: any non-zero value
  uint32_t subtitle_stream_type;      // 4: any non-zero value
  uint32_t encoder_version;           // 5
  uint32_t encoder_date[3];           // 6..8: year, month, day
  uint32_t video_attr_present;        // 9
  uint32_t reorder_depth;             // 10
  uint32_t caller_words[2];           // 11, 12
  uint32_t video_sample_duration;     // 13: 90 kHz ticks
  uint32_t clip_width;                // 14
  uint32_t clip_height;               // 15
  uint32_t audio_bit_rate;            // 16
  uint32_t reserved_a[10];            // 17..26
  uint32_t width;                     // 27: pixels
  uint32_t height;                    // 28
  uint32_t reserved_b[3];             // 29..31
  uint32_t audio_channels_minus_one;  // 32
  uint32_t audio_sample_rate;         // 33: Hz
  uint32_t reserved_c[2];             // 34, 35
} MP4MUX_MEDIA_INFO;

typedef struct _MP4MUX_PARAM_ {
  uint32_t mode;
  uint32_t memory_size;  // written by MP4MUX_GetMemSize
  void* memory;          // caller-owned, 8-byte aligned; becomes the handle
  MP4MUX_MEDIA_INFO media;
  uint32_t preindex_size;  // mode 1: bytes reserved for the index at the start; 0 none
  uint8_t user_word[4];    // written three times into the reserved area's "udta"
} MP4MUX_PARAM;

typedef struct _DASH_INDEX_BUF_ DASH_INDEX_BUF;
// Takes a fragment index; 0 accepts it, anything else fails the call that
// produced it.
typedef uint32_t (*MP4MUX_DASH_CALLBACK)(DASH_INDEX_BUF* buffer, void* user);

// A fragment's index ("styp", "sidx", "moof", the "mdat" header), handed to
// the callback and emptied afterwards. When it does not fit, the call fails
// with MP4MUX_E_MEMORY and `length` says how many bytes it needs.
struct _DASH_INDEX_BUF_ {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;
  uint32_t flush;  // with rule 0: the frame closes the fragment instead of being written
  void* user;
  MP4MUX_DASH_CALLBACK callback;
};

typedef struct _MP4MUX_PROCESS_PARAM_ {
  uint32_t frame_type;         // MP4MUX_FRAME_*
  uint32_t key_frame;          // a sync sample; an MPEG-4 frame with its configuration headers
  uint32_t time_stamp;         // ms, decode order
  int32_t composition_offset;  // ms
  uint32_t composition_flag;   // the offset is signed (ctts version 1)
  uint32_t frame_duration;     // ms: the delta of a track's first stts entry
  uint32_t frame_number;       // not read
  const uint8_t* data;
  uint32_t length;
  uint8_t* output;
  uint32_t output_length;  // set by the writer
  uint32_t output_capacity;
  DASH_INDEX_BUF* segment;        // modes 2 and 3
  uint32_t first_media_position;  // mode 0, result
  uint32_t media_span;            // mode 0, result
} MP4MUX_PROCESS_PARAM;

typedef struct _MP4_INDEX_BUF_ {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;             // result
  uint32_t end_of_stream;      // the final index of the file
  int32_t padding_length;      // result, reserved area only
  int32_t mdat_header_length;  // result, reserved area only: 8 or 16
} MP4_INDEX_BUF;

// Fragment parameters.
typedef struct _MP4MUX_FMP4_PARA_ {
  uint32_t segment_index;  // "styp" and "sidx" before every fragment
  uint32_t fragment_rule;  // 0 at video key frames, 1 at every video frame, 2 on request
} MP4MUX_FMP4_PARA;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t MP4MUX_GetMemSize(MP4MUX_PARAM* param);
uint32_t MP4MUX_Create(MP4MUX_PARAM* param, void** handle);
uint32_t MP4MUX_SetFMP4Para(void* handle, const uint32_t* para);
uint32_t MP4MUX_Process(void* handle, MP4MUX_PROCESS_PARAM* param);
uint32_t MP4MUX_BuildIndex(void* handle, MP4_INDEX_BUF* index);
uint32_t MP4MUX_BuildSegmentIndex(void* handle, DASH_INDEX_BUF* segment);
uint32_t MP4MUX_Detroy(void* handle);

// The writer's failures go through this hook (printf-style); it emits
// nothing unless a test or a debugging build replaces it.
void mp4mux_log(const char* format, ...);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_MP4MUX_H_
