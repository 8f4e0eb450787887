// The MPEG-2 program and transport stream walkers of media inspection: small
// and tolerant, they stop at the first complete map.
#ifndef QV_DEMUX_INSPECT_SRC_MPEG2_INSPECT_H_
#define QV_DEMUX_INSPECT_SRC_MPEG2_INSPECT_H_

#include <stdint.h>

#include "media_inspect.h"

namespace qv::inspect {

// What our private descriptors told.
struct ES_STREAM_INFO {
  uint32_t maker_flag;
  uint32_t descriptor_version;
  uint32_t width;
  uint32_t height;
  uint32_t video_attr_a;
  uint32_t video_attr_b;
  uint32_t video_attr_d;
  uint32_t video_attr_e;
  uint32_t video_attr_k;
  uint32_t frame_interval;  // 90 kHz
  uint32_t video_attr_f;
  uint32_t video_attr_g;
  uint32_t clip_present;
  uint32_t clip_x;
  uint32_t clip_y;
  uint32_t clip_width;
  uint32_t clip_height;
  uint32_t plain_h264;
  uint32_t audio_attribute;
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t bit_rate;
};

struct STREAM_INFO {
  uint32_t video_type;
  uint32_t audio_type;
  ES_STREAM_INFO es;
};

struct TS_DEMUX_INFO {
  uint32_t pat_found;
  uint32_t program_number;
  uint32_t pmt_pid;
  uint32_t pmt_found;
  STREAM_INFO stream;
};

struct PS_DEMUX_INFO {
  uint32_t pack_seen;
  uint32_t map_found;
  uint32_t system_header_seen;
  STREAM_INFO stream;
};

// Walker steps: bytes consumed, -1 when the data end inside the structure,
// -2 when it is invalid.
int ParsePAT(const uint8_t* section, uint32_t size, TS_DEMUX_INFO* ts);
int ParsePMT(const uint8_t* section, uint32_t size, TS_DEMUX_INFO* ts);
int ParseTransportPacket(const uint8_t* packet, TS_DEMUX_INFO* ts);
int ParsePESPacket(const uint8_t* data, uint32_t size, PS_DEMUX_INFO* ps);
int ParsePackHeader(const uint8_t* data, uint32_t size, PS_DEMUX_INFO* ps);
int ParseMap(const uint8_t* data, uint32_t size, PS_DEMUX_INFO* ps);
int ParseSystemHeader(const uint8_t* data, uint32_t size, PS_DEMUX_INFO* ps);
int SkipPES(const uint8_t* data, uint32_t size);

// Offset of the first 0x47 followed by PID 0, or -1.
int FastSearchPAT(const uint8_t* data, uint32_t size);
// Offset of the first 00 00 01 with a stream id the walker knows; -1 none,
// -2 null data.
int SearchValidPesStartCode(const uint8_t* data, uint32_t size);
int SearchValidTSStartCode(const uint8_t* data, uint32_t size);
bool IsValidStartCode(uint8_t stream_id);

// Descriptors: the total length of one, -1 when it runs past the data, -2
// for a private tag of the wrong length (which ends the area).
int parse_descriptor(const uint8_t* bytes, uint32_t size, ES_STREAM_INFO* es);
int parse_descriptor_area(const uint8_t* bytes, uint32_t size, ES_STREAM_INFO* es);

// Writes the records from what a walker found: 0, or 0x80000002 when neither
// a video nor an audio stream type was seen.
int TranslateMPEG2SystemInfoToVEKMediaInfo(const STREAM_INFO* stream, MULTIMEDIA_INFO* info,
                                           MULTIMEDIA_INFO_V10* ext, uint16_t system_format);

// The file probe on the first bytes of the file: program stream first.
int ProbeMpeg2Head(const uint8_t* head, uint32_t got, MULTIMEDIA_INFO* info,
                   MULTIMEDIA_INFO_V10* ext);

}  // namespace qv::inspect

#endif  // QV_DEMUX_INSPECT_SRC_MPEG2_INSPECT_H_
