// MP4 (ISO base media) parser core. File mode (stream type 0) opens a file,
// holds its `moov` box and reads one sample per call straight from the file
// into the caller's buffer, the track whose next sample ends earliest first;
// it seeks by video sample number or to the key frame nearest a time. Stream
// mode (stream type 1) takes the bytes of an MP4 file or a fragmented MP4
// stream as they arrive and hands out the samples in file order.
//
// Frames come out ready to decode: H.264/H.265 with start codes and the
// parameter sets in front of key frames, MPEG-4 part 2 with its
// configuration in front of key frames, AAC behind a 7-byte ADTS header.
//
// The caller allocates the memory ISODemux_GetMemSize reports (8-byte
// aligned); nothing is allocated afterwards.
#ifndef QV_DEMUX_ISO_DEMUX_H_
#define QV_DEMUX_ISO_DEMUX_H_

#include <stdint.h>

// Results.
#define ISO_DEMUX_OK 0u
#define ISO_DEMUX_NEED_DATA 2u               // stream mode: the input was used up
#define ISO_DEMUX_E_ARGUMENT 0x80000001u     // null argument, short box, bad number
#define ISO_DEMUX_E_FILE 0x80000002u         // the file could not be opened or read
#define ISO_DEMUX_E_UNSUPPORTED 0x80000003u  // stream type, track, sample entry
#define ISO_DEMUX_E_BUFFER 0x80000004u       // the frame does not fit the output buffer
#define ISO_DEMUX_E_END 0x80000006u          // no track has a sample left
#define ISO_DEMUX_E_MALFORMED 0x80000007u    // moov missing, box, table or sample damaged
#define ISO_DEMUX_E_NO_CHUNK 0x80000008u     // stream seek ran out of chunks

// Codec codes: four letters read from the most significant byte.
#define ISO_CODEC_H264 0x48323634u
#define ISO_CODEC_H265 0x48323635u
#define ISO_CODEC_MP4V 0x4D503456u
#define ISO_CODEC_AAC 0x41414300u
#define ISO_CODEC_MP3 0x4D503300u
#define ISO_CODEC_G711A 0x37313141u
#define ISO_CODEC_G711U 0x37313155u
#define ISO_CODEC_PRIVATE 0x70727674u
#define ISO_CODEC_TEXT 0x74657874u
#define ISO_CODEC_UNKNOWN 0x554E44E6u

#define ISO_STREAM_FILE 0u
#define ISO_STREAM_PUSH 1u

typedef struct _ISO_DEMUX_PARAM_ {
  void* reserved_pointer;
  uint64_t reserved_value;
  uint32_t stream_type;   // ISO_STREAM_FILE or ISO_STREAM_PUSH
  const char* file_path;  // file mode, at most 4095 characters
  uint64_t moov_size;     // out (file mode)
  void* memory;           // the caller's block for ISODemux_Create
  uint32_t memory_size;   // out
} _ISO_DEMUX_PARAM_;

typedef struct _ISO_DEMUX_OUTPUT_ {
  uint32_t codec;
  uint32_t reserved0;   // 0xFFFFFFFF
  uint32_t time_stamp;  // ms: the end of the sample's span (composition time with `ctts`)
  uint32_t reserved1;   // 0xFFFFFFFF
  uint8_t* data;
  uint32_t length;
  uint32_t ones[3];
  uint32_t zero;
  uint32_t composition;  // any track has `ctts`
  uint64_t file_offset;  // stream mode and seeks
  uint32_t audio_codec;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t audio_reserved;
  uint32_t audio_duration;  // ms
  uint32_t video_codec;
  float frame_rate;
  uint16_t width;
  uint16_t height;
  uint32_t video_duration;  // ms
  uint32_t stereoscopic;
} _ISO_DEMUX_OUTPUT_;

typedef struct _ISO_DEMUX_PROCESS_ {
  uint8_t* buffer;     // file mode: output; stream mode: input
  uint32_t size;       // capacity (file mode) or input bytes (stream mode)
  uint32_t remaining;  // out (stream mode): trailing input bytes to give again
  uint32_t seek_frame;
  uint32_t seek_mode;          // 0 none, 1 by video sample number, 2 by time
  uint32_t seek_time;          // ms
  _ISO_DEMUX_OUTPUT_* output;  // out: null when the call produced nothing
  uint32_t random_access;      // out (stream mode): the media data of a listed file are reached
} _ISO_DEMUX_PROCESS_;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t ISODemux_GetMemSize(_ISO_DEMUX_PARAM_* param);
uint32_t ISODemux_Create(_ISO_DEMUX_PARAM_* param, void** handle);
// Stream mode answers ISO_DEMUX_NEED_DATA while a frame is incomplete; the
// `remaining` input bytes must be given again ahead of the next ones. Once
// no sample is left (ISO_DEMUX_E_END) every block is taken whole.
uint32_t ISODemux_Process(_ISO_DEMUX_PROCESS_* process, void* handle);
uint32_t ISODemux_Destroy(void* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_ISO_DEMUX_H_
