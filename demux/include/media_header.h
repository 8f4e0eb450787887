// The headers of the media stack's own streams, as records and readers: the
// 40-byte media header "IMQZ" that opens every stream the stack produces,
// and the legacy group/block format's 40-byte file header, 48-byte group
// header and 20-byte block header. All multi-byte fields are little-endian
// on the wire; the readers decode them whatever the host's byte order and
// never read past the length they are given.
#ifndef QV_DEMUX_MEDIA_HEADER_H_
#define QV_DEMUX_MEDIA_HEADER_H_

#include <stdint.h>

#define VEK_MEDIA_HEADER_SIZE 40
#define VEK_FILE_HEADER_SIZE 40
#define VEK_GROUP_HEADER_SIZE 48
#define VEK_BLOCK_HEADER_SIZE 20

// Magics as the four bytes appear in the stream.
#define VEK_MAGIC_MEDIA "IMQZ"
#define VEK_MAGIC_H264 "4HQZ"
#define VEK_MAGIC_4MQZ "4MQZ"
#define VEK_MAGIC_MPEG2 "2MXV"
#define VEK_MAGIC_MPEG4 "4MXV"

// Versions of the media header: 0x0102 allows the coding flags of byte 24,
// 0x0103 also the coding variants.
#define VEK_MEDIA_VERSION_1 0x0101
#define VEK_MEDIA_VERSION_LEAN 0x0102
#define VEK_MEDIA_VERSION_VARIANT 0x0103

// Legacy file-header values.
#define VEK_FILE_VERSION_HEADER_SIZE 0x20020302  // the picture format stands in the file header
#define VEK_FILE_VERSION_D1_FLAG 0x20040309      // 704-wide D1 pictures carry a flag
#define VEK_STANDARD_PAL 0x1001
#define VEK_STANDARD_NTSC 0x1002

// Group classes and types.
#define VEK_GROUP_CLASS_VIDEO 0x1000
#define VEK_GROUP_CLASS_OTHER 0x1001
#define VEK_GROUP_KEY 0x1001  // group type of a key-frame group (also 0x1002)

// Block types.
#define VEK_BLOCK_AUDIO_1 0x1001
#define VEK_BLOCK_AUDIO_2 0x1002
#define VEK_BLOCK_VIDEO_WHOLE 0x1003  // a whole video frame
#define VEK_BLOCK_VIDEO_FIRST 0x1004  // the first block of a video frame
#define VEK_BLOCK_VIDEO_MORE 0x1005   // a further block of a video frame
#define VEK_BLOCK_INTERLACED 0x20     // in the block flags; bits 8-31 the encryption type

typedef struct _VEK_MEDIAINFO_ {
  uint32_t media_fourcc;  // "IMQZ" read as a little-endian word
  uint16_t media_version;
  uint16_t device_id;
  uint16_t system_format;
  uint16_t video_format;
  uint16_t audio_format;
  uint8_t audio_channels;
  uint8_t audio_bits_per_sample;
  uint32_t audio_samplesrate;
  uint32_t audio_bitrate;
  uint32_t flags;  // byte 24 coding flags (bit 0 lean coding), byte 25 layout flags
  uint8_t reserved[12];
} VEK_MEDIAINFO;

typedef struct _VEKORA_MEDIA_FILE_HEADER_ {
  uint8_t magic[4];
  uint32_t reserved0;
  uint32_t format_version;
  uint8_t reserved1[6];
  uint16_t video_standard;
  uint16_t audio_channels;  // channels + 0x1000
  uint16_t audio_bits_per_sample;
  uint32_t audio_sample_rate;
  uint32_t resolution;  // picture-format code
  uint32_t audio_codec;
  uint32_t reserved2;
} VEKORA_MEDIA_FILE_HEADER;

typedef struct _GROUP_HEADER_ {
  uint32_t marker;       // 1
  uint32_t first_frame;  // first frame number + 0x1000
  uint32_t time_base;    // 1/64 s
  uint32_t group_class;
  uint32_t block_count;  // blocks + 0x1000
  uint32_t resolution;   // picture-format code, or width | height << 16
  uint32_t group_type;
  uint32_t frame_rate;  // frames per second + 0x1000
  uint32_t reserved[3];
  uint32_t packed_time;
} GROUP_HEADER;

typedef struct _BLOCK_HEADER_ {
  uint16_t block_type;
  uint16_t reserved0;
  uint32_t reserved1;
  uint32_t flags;
  uint32_t reserved2;
  uint32_t payload_length;
} BLOCK_HEADER;

// The date and time packed into 32 bits by the legacy group header and the
// DHAV frame header.
typedef struct _VEK_PACKED_TIME_ {
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
} VEK_PACKED_TIME;

#ifdef __cplusplus
extern "C" {
#endif

// 1 when data holds at least 40 bytes that begin with "IMQZ" (the header's
// codec fields are not looked at).
int VEKIsMediaHeader(const uint8_t* data, uint32_t length);
// Decodes a media header; 0 when there is none (VEKIsMediaHeader).
int VEKReadMediaHeader(const uint8_t* data, uint32_t length, VEK_MEDIAINFO* header);
// 1 when the first min(length, 4) bytes could begin a media header: a
// block that short must wait for more bytes before it can be told apart.
int VEKMayBeginMediaHeader(const uint8_t* data, uint32_t length);

// Decodes a 40-byte legacy file header whatever its magic; 0 when fewer
// than 40 bytes are given.
int VEKReadFileHeader(const uint8_t* data, uint32_t length, VEKORA_MEDIA_FILE_HEADER* header);
// 0 when fewer than 48 (20) bytes are given.
int VEKReadGroupHeader(const uint8_t* data, uint32_t length, GROUP_HEADER* header);
int VEKReadBlockHeader(const uint8_t* data, uint32_t length, BLOCK_HEADER* header);

// year = (v >> 26) + 2000, month = (v >> 22) & 15, day = (v >> 17) & 31,
// hour = (v >> 12) & 31, minute = (v >> 6) & 63, second = v & 63.
void VEKUnpackTime(uint32_t packed, VEK_PACKED_TIME* time);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QV_DEMUX_MEDIA_HEADER_H_
