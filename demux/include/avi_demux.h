// AVI parser core: reads an AVI (RIFF) file by path and returns its media
// chunks one per call in the order of the `idx1` index, each with its codec
// code, time stamp and per-kind frame number; AAC chunks get a 7-byte ADTS
// header. Seeks go to a video frame by number or by time.
//
// The caller allocates the instance memory and the frame buffer whose sizes
// AVIDEMUX_GetMemSize reports; the core itself only takes a 512 KiB scratch
// block while it reads the header.
#ifndef QV_DEMUX_AVI_DEMUX_H_
#define QV_DEMUX_AVI_DEMUX_H_

#include <stdint.h>

#define AVIDEMUX_OK 0u
#define AVIDEMUX_E_ARGUMENT 0x80000001u     // null argument, no memory, unknown seek mode
#define AVIDEMUX_E_SCRATCH 0x80000002u      // the scratch block could not be had
#define AVIDEMUX_E_NO_INDEX 0x80000003u     // nothing behind `movi`
#define AVIDEMUX_E_FILE 0x80000004u         // open, size, seek, read; not found; unknown entry
#define AVIDEMUX_E_RANGE 0x80000006u        // a chunk or entry beyond what is held or fits
#define AVIDEMUX_E_SEEK 0x80000007u         // the seek target is not in the index
#define AVIDEMUX_E_UNSUPPORTED 0x80000008u  // streams, stream type, handler, audio format

// Codec codes of the frames.
#define AVIDEMUX_CODEC_PRIVATE 0xBDBDu
#define AVIDEMUX_CODEC_MP3 0x3001u

typedef void (*AVIDEMUX_DATA_HOOK)(const uint8_t* data, uint32_t length, uint32_t media_type);

typedef struct _AVIDEMUX_PARAM_ {
  char file_path[256];
  void* scratch;  // only during the calls
  void* instance_memory;
  uint32_t instance_size;  // set by AVIDEMUX_GetMemSize
  uint8_t* frame_buffer;
  uint32_t frame_buffer_size;  // set by AVIDEMUX_GetMemSize
  uint32_t frame_length;       // of the frame returned
  uint32_t media_type;
  uint32_t time_stamp;  // ms
  uint32_t seek_mode;   // 0 none, 1 by video frame number, 2 by time
  uint32_t seek_frame;
  uint32_t seek_time;  // ms
  uint32_t end_flag;   // the frame returned used the last index entry
  AVIDEMUX_DATA_HOOK data_hook;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;  // the stream's dwRate
  uint32_t audio_bit_rate;
  uint32_t audio_frame_number;
  uint32_t frame_rate;  // frames per second
  uint32_t width;
  uint32_t height;
  uint32_t video_frame_number;
  uint32_t private_type;
  uint32_t private_frame_number;
} _AVIDEMUX_PARAM_;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t AVIDEMUX_GetMemSize(_AVIDEMUX_PARAM_* param);
uint32_t AVIDEMUX_Create(_AVIDEMUX_PARAM_* param, void** handle);
// A chunk that cannot be read (too large for the frame buffer, beyond the
// file, of an unknown kind) is refused once and passed over.
uint32_t AVIDEMUX_Process(_AVIDEMUX_PARAM_* param, void* handle);
uint32_t AVIDEMUX_Detroy(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_AVI_DEMUX_H_
