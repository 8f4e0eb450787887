// Media inspection: recognises the container of a file or a memory block and
// reports the media inside before anything opens it. Four entry points try
// one probe per container in a fixed order and stop at the first that
// recognises the data. Nothing is kept between calls and nothing is
// allocated; files are read through the osal file services.
//
//   MULTIMEDIA_INFO info;
//   std::vector<uint8_t> work(0x200000);
//   if (File_Inspect(path, &info, work.data(), work.size()) == 0) ...
#ifndef QV_DEMUX_INSPECT_MEDIA_INSPECT_H_
#define QV_DEMUX_INSPECT_MEDIA_INSPECT_H_

#include <stdint.h>

// Results of the entry points.
#define INSPECT_OK 0
#define INSPECT_NOT_RECOGNISED 1
#define INSPECT_E_PARAM 0x80000001
#define INSPECT_E_OPEN 0x80000002

// System format codes written by inspection. Where a container has a shared
// code the same number is used; 8, 9, 11 and 12 are inspection's own.
#define INSPECT_SYSTEM_LEGACY 1
#define INSPECT_SYSTEM_PS 2
#define INSPECT_SYSTEM_TS 3
#define INSPECT_SYSTEM_RTP 4
#define INSPECT_SYSTEM_MP4 5  // memory block, or a file whose mdat comes first
#define INSPECT_SYSTEM_AVI 7
#define INSPECT_SYSTEM_JPEG 8
#define INSPECT_SYSTEM_MP3 9
#define INSPECT_SYSTEM_ASF 11
#define INSPECT_SYSTEM_MP4_MOOV_FIRST 12
#define INSPECT_SYSTEM_DHAV 0x8001

// Smallest work buffer with which the legacy, MPEG-2 and AVI file probes run.
#define INSPECT_FILE_BUFFER_MIN 0x100000u

// The summary result: the fields of the 40-byte media header from the system
// format to the bit rate, with a video-extra word between the codecs (MP4
// block: duration in seconds; AVI: frame rate; PS/TS H.264: 0x110).
typedef struct _MULTIMEDIA_INFO_ {
  uint8_t reserved0;
  uint8_t reserved1;
  uint16_t system_format;
  uint16_t video_codec;
  uint16_t video_extra;
  uint16_t audio_codec;
  uint8_t audio_channels;
  uint8_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t reserved2;
} MULTIMEDIA_INFO;

typedef struct _VIDEO_INFO_V10_ {
  uint32_t codec;
  uint32_t duration;  // ms, MP4 and AVI files
  uint32_t frame_count;
  uint32_t width;
  uint32_t height;
  uint32_t frame_rate;  // whole frames per second
  uint32_t reserved;
} VIDEO_INFO_V10;

typedef struct _AUDIO_INFO_V10_ {
  uint16_t codec;
  uint8_t channels;
  uint8_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
  uint32_t duration;  // MP4 files: ms; MP3 files: whole seconds
  uint64_t reserved;
} AUDIO_INFO_V10;

typedef struct _PRIVATE_INFO_V10_ {
  uint16_t type;
  uint16_t reserved;
} PRIVATE_INFO_V10;

#define INSPECT_MAX_STREAMS 8

// Origin marks of the extended record.
#define INSPECT_ORIGIN_OTHER 0
#define INSPECT_ORIGIN_OWN 1        // legacy format, or PS/TS with our descriptors
#define INSPECT_ORIGIN_TS_PMT_62 3  // TS whose program map PID is 0x62 or 0xFF

// The extended result.
typedef struct _MULTIMEDIA_INFO_V10_ {
  uint8_t reserved0;
  uint8_t reserved1;
  uint16_t system_format;
  uint32_t origin_mark;
  uint32_t video_stream_count;
  uint32_t audio_stream_count;
  uint32_t private_stream_count;
  VIDEO_INFO_V10 video[INSPECT_MAX_STREAMS];
  AUDIO_INFO_V10 audio[INSPECT_MAX_STREAMS];
  PRIVATE_INFO_V10 private_streams[INSPECT_MAX_STREAMS];
  uint64_t reserved2;
  uint64_t reserved3;
} MULTIMEDIA_INFO_V10;

#ifdef __cplusplus
static_assert(sizeof(MULTIMEDIA_INFO) == 24, "the summary record is 24 bytes");
static_assert(sizeof(AUDIO_INFO_V10) == 24, "audio entries are 8-aligned");
static_assert(sizeof(MULTIMEDIA_INFO_V10) == 488, "the extended record is 488 bytes");
extern "C" {
#endif

// Entry points: 0 recognised, 1 not, 0x80000001 bad argument, 0x80000002 the
// file cannot be opened. A work buffer may begin with "IIII" and the file's
// size as a little-endian 64-bit number when the file services cannot tell
// it.
int File_Inspect(const char* path, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size);
int File_Inspect_v10(const char* path, MULTIMEDIA_INFO_V10* info, uint8_t* buffer, uint32_t size);
int Stream_Inspect(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info);
int Stream_Inspect_v10(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO_V10* info);

// The common bodies; the extended record may be null.
int File_Inspect_base(const char* path, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                      MULTIMEDIA_INFO_V10* ext);
int Stream_Inspect_base(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                        MULTIMEDIA_INFO_V10* ext);

// fopen for callers that want a stdio stream of the same path; inspection
// itself reads through the osal file services.
void* Inspect_fopen(const char* path, const char* mode);

// Probes. A memory probe takes (data, size, summary, extended or null); a file
// probe takes an open file positioned at 0, the summary record, the work
// buffer and its size, and the extended record or null. 0 means recognised;
// anything else means not this container. A probe writes only what it found.
int ParseStreamAsVEKSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext);
int ParseFileAsVEKSystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                         MULTIMEDIA_INFO_V10* ext);
int ParseStreamAsMPEG2System(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                             MULTIMEDIA_INFO_V10* ext);
int ParseFileAsMPEG2System(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                           MULTIMEDIA_INFO_V10* ext);
int ParseTransportStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                         MULTIMEDIA_INFO_V10* ext);
int ParseProgramStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                       MULTIMEDIA_INFO_V10* ext);
int ParseStreamAsAVISystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext);
int ParseFileAsAVISystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                         MULTIMEDIA_INFO_V10* ext);
int ParseStreamAsDHAVSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                            MULTIMEDIA_INFO_V10* ext);
int ParseFileAsDHAVSystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                          MULTIMEDIA_INFO_V10* ext);
int ParseStreamAsMP4System(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext);
int ParseFileAsMPEG4(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                     MULTIMEDIA_INFO_V10* ext);
int ParseStreamAsAsfSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           MULTIMEDIA_INFO_V10* ext);
int ParseFileAsAsfSystem(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size,
                         MULTIMEDIA_INFO_V10* ext);
int ParseFileAsJpeg(void* file, MULTIMEDIA_INFO_V10* ext, uint8_t* buffer, uint32_t size);
int ParseFileMp3(void* file, MULTIMEDIA_INFO_V10* ext, uint8_t* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif  // QV_DEMUX_INSPECT_MEDIA_INSPECT_H_
