// Helpers of the legacy-format and DHAV probes.
#ifndef QV_DEMUX_INSPECT_SRC_VEK_INSPECT_H_
#define QV_DEMUX_INSPECT_SRC_VEK_INSPECT_H_

#include <stdint.h>

#include "media_inspect.h"

namespace qv::inspect {

constexpr uint32_t kLegacyHeader = 40;
constexpr uint32_t kGroupHeader = 48;
constexpr uint32_t kBlockHeader = 20;

// Legacy file header magics, compared as little-endian 32-bit values (stored
// as "4HQZ", "4MQZ", "4MXV", "2MXV").
constexpr uint32_t kMagicZQH4 = 0x5A514834;
constexpr uint32_t kMagicZQM4 = 0x5A514D34;
constexpr uint32_t kMagicVXM4 = 0x56584D34;
constexpr uint32_t kMagicVXM2 = 0x56584D32;
constexpr uint32_t kHeaderVersionFixedSize = 0x20020302;

int parse_file_header(const uint8_t* header, MULTIMEDIA_INFO* info, MULTIMEDIA_INFO_V10* ext);
void parse_media_info(const uint8_t* header, MULTIMEDIA_INFO* info);
// 0, or 0x80000001 for a size outside the ranges (checked only when there is
// an extended record to write it to).
int get_video_resolution(const uint8_t* file_header, MULTIMEDIA_INFO* info,
                         const uint8_t* group_header, MULTIMEDIA_INFO_V10* ext);
bool is_valid_group_header(const uint8_t* group, MULTIMEDIA_INFO_V10* ext);
bool is_valid_block_header(const uint8_t* block, const uint8_t* group);
bool is_valid_resolution(uint32_t size);
// Bytes left after the group, -1 when the data end inside it, -2 when it is
// invalid.
int64_t parse_group(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                    MULTIMEDIA_INFO_V10* ext);
int parse_stream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext);
void parse_video_format(const uint8_t* payload, MULTIMEDIA_INFO* info);
void parse_audio_format(uint32_t length, MULTIMEDIA_INFO* info);
// Offset of the bytes 01 00 00 00, or -1.
int64_t search_start_code(const uint8_t* data, uint32_t size);

// The legacy file probe on the first bytes of the file (at most 1 MiB of
// them are looked at).
int ProbeVekHead(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                 MULTIMEDIA_INFO_V10* ext);

struct DHAV_FRAME_INFO {
  uint32_t frame_length;
  uint32_t found;
  uint32_t video_codec;
  uint32_t frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t audio_codec;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t sample_rate;
  uint32_t bit_rate;
};

// Offset of the first "DHAV", -2 when none.
int64_t SearchDHAVHeader(const uint8_t* data, uint32_t size);
// One frame header with `size` bytes available: 1 for a frame to skip, 0 for
// the second key or audio frame (the walk ends), -2 below 16 bytes,
// 0x80000004 for an unknown frame kind.
int ParseDHAVHeader(const uint8_t* data, uint32_t size, DHAV_FRAME_INFO* frame);
// The DHAV file walk when the buffer already holds the first `got` bytes of
// the file and the file is positioned behind them.
int WalkDhavFile(void* file, MULTIMEDIA_INFO* info, uint8_t* buffer, uint32_t size, uint32_t got);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_VEK_INSPECT_H_
