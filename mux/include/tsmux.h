// The TS packer: turns the units of a frame into PES packets cut into
// 188-byte transport stream packets, with a PAT and a PMT (carrying the
// private descriptors written by TSDSC_*) in front of key frames. One
// program (number 1, PMT PID 0x20) with video on PID 0x21, audio on 0x22
// and private data on 0x23. It lives in TSMUX_CONTEXT_SIZE bytes of caller
// memory and allocates nothing. Returns TSMUX_OK (1) or an error code.
#ifndef QV_MUX_TSMUX_H_
#define QV_MUX_TSMUX_H_

#include <stdint.h>

#define TSMUX_CONTEXT_SIZE 220u
#define TSMUX_PACKET_SIZE 188u
#define TSMUX_PSI_SIZE (2u * TSMUX_PACKET_SIZE)
// An output buffer that is to take PAT and PMT holds at least this much.
#define TSMUX_PSI_MIN_OUTPUT 564u

#define TSMUX_OK 1u
#define TSMUX_E_NULL 0x80000000u
#define TSMUX_E_ARGUMENT 0x80000001u  // memory below the context size; output too small for PSI
#define TSMUX_E_STREAM 0x80000002u    // no stream flag
#define TSMUX_E_KIND 0x80000003u      // unknown frame kind
#define TSMUX_E_SPACE 0xFFFFFFFFu     // the packets do not fit in the output buffer

#define TSMUX_PROGRAM_NUMBER 1u
#define TSMUX_PMT_PID 0x20u
#define TSMUX_VIDEO_PID 0x21u
#define TSMUX_AUDIO_PID 0x22u
#define TSMUX_PRIVATE_PID 0x23u

// Stream flags.
#define TSMUX_STREAM_VIDEO 1u
#define TSMUX_STREAM_AUDIO 2u
#define TSMUX_STREAM_PRIVATE 4u

// Descriptor flags.
#define TSMUX_DSC_BASIC 1u
#define TSMUX_DSC_DEVICE 2u
#define TSMUX_DSC_VIDEO 4u
#define TSMUX_DSC_AUDIO 8u

// Frame kinds: 0 to 3 video (3 I, 1 P, 0 B), 4 audio, 5 private data.
#define TSMUX_FRAME_B 0u
#define TSMUX_FRAME_P 1u
#define TSMUX_FRAME_I 3u
#define TSMUX_FRAME_AUDIO 4u
#define TSMUX_FRAME_PRIVATE 5u

// The values of the video descriptor.
typedef struct _TSMUX_VIDEO_INFO_ {
  uint32_t encoder_version;  // 16 bits
  uint32_t year;             // of the encoder's date
  uint32_t month;
  uint32_t day;
  uint32_t width;
  uint32_t height;
  uint32_t attr_present;    // 1 bit
  uint32_t reorder_depth;   // 2 bits
  uint32_t attr_bit;        // 1 bit
  uint32_t lean_coding;     // 1 bit
  uint32_t coding_kind;     // 3 bits, 2 from the muxer
  uint32_t marker;          // the bit after the frame duration, 1 from the muxer
  uint32_t frame_duration;  // 90 kHz ticks, 23 bits
  uint32_t rate_mode;       // 2 bits
} TSMUX_VIDEO_INFO;

typedef struct _TSMUX_AUDIO_INFO_ {
  uint32_t attribute;  // 16 bits
  uint32_t channels_minus1;
  uint32_t sample_rate;
  uint32_t bit_rate;
} TSMUX_AUDIO_INFO;

// What the packer announces; the caller keeps it between calls.
typedef struct _TSMUX_STREAM_INFO_ {
  uint32_t stream_flags;
  uint32_t max_pes_size;
  uint32_t video_stream_type;
  uint32_t audio_stream_type;
  uint32_t private_stream_type;
  uint32_t descriptor_flags;
  uint32_t basic_tail_bits;  // low three bits of the basic descriptor's byte 11
  uint8_t device_id[16];
  TSMUX_VIDEO_INFO video;
  uint32_t clip_switch;  // non-zero adds the video clip descriptor
  uint32_t clip[4];      // x, y, width, height
  TSMUX_AUDIO_INFO audio;
} TSMUX_STREAM_INFO;

typedef struct _TSMUX_PARAM_ {
  void* memory;  // 4-byte aligned
  uint32_t memory_size;
  const TSMUX_STREAM_INFO* stream_info;
  uint32_t large_pes;  // video PES lengths 0, a new PMT version every PMT
} TSMUX_PARAM;

// One unit (or what is left of it) to pack.
typedef struct _TSMUX_PROCESS_PARAM_ {
  uint32_t frame_kind;
  uint32_t frame_number;
  uint32_t key_frame;
  uint32_t pcr;         // 45 kHz units; written doubled (90 kHz)
  uint32_t pts;         // 45 kHz units
  uint32_t scrambling;  // 2 bits
  uint32_t company_mark;
  uint32_t stream_layout;
  uint32_t year, month, day, hour, minute, second, millisecond;
  const uint8_t* unit;
  uint32_t unit_length;
  uint8_t* output;
  uint32_t output_size;
  uint32_t written;    // set by the packer
  uint32_t one_pes;    // stop after one PES packet
  uint32_t consumed;   // set by the packer: bytes of the unit packed
  uint32_t write_psi;  // PAT and PMT in front of a key frame's PES
} TSMUX_PROCESS_PARAM;

#ifdef __cplusplus
extern "C" {
#endif

uint32_t TSMUX_GetMemSize(TSMUX_PARAM* param);
uint32_t TSMUX_Create(TSMUX_PARAM* param, void** handle);
uint32_t TSMUX_ResetStreamInfo(void* handle, const TSMUX_STREAM_INFO* info);
// A new PSI version, then TSMUX_ResetStreamInfo.
uint32_t TSMUX_SetStreamInfo(void* handle, const TSMUX_STREAM_INFO* info);
// A unit is new when the stream has nothing of an earlier one left or the
// length given is not what was left of it.
uint32_t TSMUX_Process(void* handle, TSMUX_PROCESS_PARAM* param);
// CRC-32 of MPEG-2 sections (no reflection, no final inversion).
uint32_t TSMUX_mpeg2_crc(const uint8_t* data, uint32_t length);

// Descriptor writers; each returns the bytes written (tag and length included).
uint32_t TSDSC_fill_basic_descriptor(uint8_t* out, const TSMUX_PROCESS_PARAM* time,
                                     uint32_t tail_bits);
uint32_t TSDSC_fill_device_descriptor(uint8_t* out, const uint8_t device_id[16]);
uint32_t TSDSC_fill_video_descriptor(uint8_t* out, const TSMUX_VIDEO_INFO* video);
uint32_t TSDSC_fill_audio_descriptor(uint8_t* out, const TSMUX_AUDIO_INFO* audio);
uint32_t TSDSC_fill_video_clip_descriptor(uint8_t* out, const uint32_t clip[4]);
uint32_t TSDSC_fill_stream_descriptor(uint8_t* out, uint32_t a, uint32_t b, uint32_t value);
uint32_t TSDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t a,
                                          uint32_t b);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_MUX_TSMUX_H_
