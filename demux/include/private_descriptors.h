// The private stream descriptors that our muxers put in PS program stream
// maps, TS program map tables and RTP private data, with the records readers
// decode them into. Writers return the bytes written and never check room:
// callers reserve it. Readers never fail on content.
#ifndef QV_DEMUX_PRIVATE_DESCRIPTORS_H_
#define QV_DEMUX_PRIVATE_DESCRIPTORS_H_

#include <stdint.h>

// "ZQ", first character in the high byte.
#define PSDSC_COMPANY_MARK 0x5A51u

#define PSDSC_TAG_BASIC 0x40
#define PSDSC_TAG_DEVICE 0x41
#define PSDSC_TAG_VIDEO 0x42
#define PSDSC_TAG_AUDIO 0x43
#define PSDSC_TAG_VIDEO_CLIP 0x44
#define PSDSC_TAG_STREAM 0x45
#define PSDSC_TAG_TIMING_HRD 0x2A
#define PSDSC_TAG_ENCRYPT 0x80

// What readers learn about the program.
typedef struct _DSC_SYSTEM_INFO_ {
  int32_t version;
  int32_t company_mark;
  int32_t encrypt_type;  // 0, 1, 2, 3, 0x11, 0x12, 0x13
  int32_t video_flags;   // bits 0-4 from the video descriptor
  int32_t system_type;
  int32_t time_zone;       // signed minutes
  int32_t system_type_84;  // 1, 0, or -1 for versions up to 0x0101
  int32_t valid_flags;     // bit 0: our own descriptors were read
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t millisecond;
} DSC_SYSTEM_INFO;

// What readers learn about one stream: thirteen words, laid out for a video
// or an audio stream. The engines keep a private data type in word 0 and the
// key class of a unit in word 8.
typedef struct _DSC_STREAM_INFO_ {
  union {
    struct {
      int32_t marker;  // -1 once a video descriptor was read
      uint32_t width;
      uint32_t height;
      uint32_t attr_a;
      uint32_t attr_b;
      uint32_t attr_f;
      float frame_rate;
      uint32_t flags;  // bit 2: clip present
      uint32_t key_class;
      uint32_t clip_x;
      uint32_t clip_y;
      uint32_t clip_width;
      uint32_t clip_height;
    } video;
    struct {
      uint32_t channels;
      uint32_t bits_per_sample;
      uint32_t sample_rate;
      uint32_t bit_rate;
      uint32_t ext;  // ext_flag in the low 16 bits, ext_mode in the high 16
      uint32_t unused[8];
    } audio;
    uint32_t words[13];
  };
} DSC_STREAM_INFO;

// Multi-frame information of one packet (PES private bytes or RTP padding).
typedef struct _VEK_DEMUX_MFI_INFO_ {
  uint32_t present;
  uint32_t kind;  // 2 bits
  uint32_t flag_a;
  uint32_t flag_b;
  uint32_t mode;  // 2 bits
  uint32_t index;
  uint32_t count;
} VEK_DEMUX_MFI_INFO;

// Absolute time of the frame that carries a map.
typedef struct _PSDSC_TIME_ {
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  uint32_t millisecond;
} PSDSC_TIME;

// The video part of a muxer's stream description: the source of the video,
// clip and timing descriptors.
typedef struct _PSMUX_VIDEO_INFO_ {
  uint32_t unused0;
  uint32_t unused1;
  uint32_t producer_code;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t width;
  uint32_t height;
  uint32_t attr_a;
  uint32_t attr_b;
  uint32_t attr_c;
  uint32_t attr_d;
  uint32_t attr_e;
  uint32_t attr_k;
  uint32_t frame_interval;  // 90 kHz ticks
  uint32_t attr_f;
  uint32_t attr_g;
  uint32_t attr_h;
  uint32_t attr_i;
  uint32_t clip_forced;
  uint32_t clip_x;
  uint32_t clip_y;
  uint32_t clip_width;
  uint32_t clip_height;
  uint32_t attr_j;
  uint32_t unused2;
} PSMUX_VIDEO_INFO;

typedef struct _PSMUX_AUDIO_INFO_ {
  uint32_t unused0;
  uint32_t attribute;
  uint32_t channels_minus1;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t unused1[3];
} PSMUX_AUDIO_INFO;

#ifdef __cplusplus
extern "C" {
#endif

// Writers: each returns 2 + its length byte (16, 20, 16, 12, 12, 12, 12, 8).
uint32_t PSDSC_fill_basic_descriptor(uint8_t* out, const PSDSC_TIME* time, uint32_t encrypt_flag,
                                     uint32_t company_mark, uint32_t system_type, uint32_t version);
uint32_t PSDSC_fill_device_descriptor(uint8_t* out, const uint8_t device_id[16]);
uint32_t PSDSC_fill_video_descriptor(uint8_t* out, const PSMUX_VIDEO_INFO* video_info);
uint32_t PSDSC_fill_audio_descriptor(uint8_t* out, const PSMUX_AUDIO_INFO* audio_info);
uint32_t PSDSC_fill_video_clip_descriptor(uint8_t* out, const PSMUX_VIDEO_INFO* video_info);
// num_units_in_tick = 90000 / (2 x frame_rate); a frame rate of 0 counts as 25.
uint32_t PSDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t width,
                                          uint32_t height);
uint32_t PSDSC_fill_encrypt_descriptor(uint8_t* out, uint32_t e1, uint32_t e2, uint32_t e3,
                                       uint32_t e4);
uint32_t PSDSC_fill_stream_descriptor(uint8_t* out, uint32_t a, uint32_t b, uint32_t c);

// Readers of the PS/TS engine. An area walk returns the bytes consumed; it
// ends at a descriptor that runs past the area or that needs a record the
// caller did not give. A single reader is given the bytes left in the area
// and returns the bytes its descriptor occupies, or -1.
uint32_t mpeg2_parse_descriptor_area(const uint8_t* area, uint32_t length, DSC_SYSTEM_INFO* system,
                                     DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_basic_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                         DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_device_descriptor(const uint8_t* d, uint32_t length,
                                          DSC_SYSTEM_INFO* system, DSC_STREAM_INFO* video,
                                          DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_video_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                         DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_audio_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                         DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_video_clip_descriptor(const uint8_t* d, uint32_t length,
                                              DSC_SYSTEM_INFO* system, DSC_STREAM_INFO* video,
                                              DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_encrypt_descriptor(const uint8_t* d, uint32_t length,
                                           DSC_SYSTEM_INFO* system, DSC_STREAM_INFO* video,
                                           DSC_STREAM_INFO* audio);
int32_t mpeg2_parse_vek_stream_descriptor(const uint8_t* d, uint32_t length,
                                          DSC_SYSTEM_INFO* system, DSC_STREAM_INFO* video,
                                          DSC_STREAM_INFO* audio);

// Their twins in the RTP engine: the company mark comes from the device
// descriptor, and a short basic descriptor still leaves its version.
uint32_t rtp_parse_descriptor_area(const uint8_t* area, uint32_t length, DSC_SYSTEM_INFO* system,
                                   DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_basic_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                       DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_device_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                        DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_video_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                       DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_audio_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                       DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_video_clip_descriptor(const uint8_t* d, uint32_t length,
                                            DSC_SYSTEM_INFO* system, DSC_STREAM_INFO* video,
                                            DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_encrypt_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                         DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);
int32_t rtp_parse_vek_stream_descriptor(const uint8_t* d, uint32_t length, DSC_SYSTEM_INFO* system,
                                        DSC_STREAM_INFO* video, DSC_STREAM_INFO* audio);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_PRIVATE_DESCRIPTORS_H_
