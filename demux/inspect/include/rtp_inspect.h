// RTP inspection: the probe that decides whether a block is a run of RTP
// packets (bare or with framing bytes between them), a session description
// reader with room for two tracks, and the date and duration parser of its
// range attribute.
#ifndef QV_DEMUX_INSPECT_RTP_INSPECT_H_
#define QV_DEMUX_INSPECT_RTP_INSPECT_H_

#include <stdint.h>
#include <time.h>

#include "media_inspect.h"

// One fixed RTP header.
typedef struct _SRTPHdr_ {
  uint32_t version;
  uint32_t padding;
  uint32_t extension;
  uint32_t csrc_count;
  uint32_t marker;
  uint32_t payload_type;
  uint32_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
} SRTPHdr;

// One candidate packet and the distance to the next packet of its stream
// (0 = not found).
typedef struct _SRTPInfo_ {
  SRTPHdr header;
  const uint8_t* position;
  uint32_t distance;
} SRTPInfo;

#define RTP_INSPECT_MAX_STREAMS 10

// The probe's table, cleared by the caller: one entry per SSRC and payload
// type in order of first appearance, the latest confirmed packet and the one
// before it.
typedef struct _SRTPHdrSaved_ {
  SRTPInfo streams[RTP_INSPECT_MAX_STREAMS];
  SRTPInfo latest;
  SRTPInfo previous;
  uint32_t count;
} SRTPHdrSaved;

#define RTP_INSPECT_MORE_DATA 0x80000005

#define SDP_PARAMETER_BYTES 1024

// One media line of a session description.
typedef struct _RTP_TRACK_INFO_ {
  uint32_t media_kind;  // 1 video, 0 audio
  uint32_t codec;
  uint32_t payload_type;
  uint32_t clock_rate;
  // H.264: the parameter sets, each behind 00 00 00 01; MPEG-4 video: the
  // decoded configuration.
  uint8_t parameter_data[SDP_PARAMETER_BYTES];
  uint32_t parameter_length;
  uint32_t sps_length;  // last SPS appended, start code included
  uint32_t pps_length;
  uint32_t reserved[3];
  uint32_t width;  // from the SPS
  uint32_t height;
} RTP_TRACK_INFO;

typedef struct _RTP_SESSION_INFO_ {
  RTP_TRACK_INFO tracks[2];
  uint32_t track_count;
} RTP_SESSION_INFO;

#define AV_PARSE_TIME_EINVAL 22

#ifdef __cplusplus
extern "C" {
#endif

// The probe, last in the memory-block order. 0 recognised (a video and an
// audio stream were found, or a media header named a system format).
int ParseStreamAsRTPSystem(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info,
                           SRTPHdrSaved* table);
int DetachRTPStream(const uint8_t* data, uint32_t size, MULTIMEDIA_INFO* info, SRTPHdrSaved* table);
// 0 when the bytes look like an RTP header, 1 when not, 0x80000005 when fewer
// than 12 bytes remain.
int JudgeIfRTPTemporary(const uint8_t* bytes, uint32_t size, SRTPHdr* header);
// Confirms a candidate from the bytes after its header. Mode 0 matches SSRC,
// payload type and the next sequence number; mode 1 the SSRC alone.
int JudgeIfRTPDetailed(uint32_t mode, const uint8_t* after, uint32_t size, SRTPInfo* candidate,
                       SRTPHdrSaved* table);
int SavRTPHdr(const SRTPInfo* candidate, SRTPHdrSaved* table);
int TranslateRTPInfoToMediaInfo(MULTIMEDIA_INFO* info, const SRTPHdrSaved* table);
int GetRTPHdr(const uint8_t* bytes, uint32_t size, SRTPHdr* header);
int ParseStreamASRTPStreamDetail(const uint8_t* data, uint32_t size, uint32_t* remaining,
                                 SRTPHdrSaved* table);
int JudgeIfRTPByAnotherOneExact(const SRTPHdr* header, const SRTPHdr* other);
int JudgeIfRTPByAnotherOneBySSRC(const SRTPHdr* header, const SRTPHdr* other);

// Reads a session description into `session` (cleared by the caller).
void sdp_parse(const char* text, uint32_t length, RTP_SESSION_INFO* session);

// A date (duration = 0) or a duration (duration != 0) into microseconds: 0,
// or 22 with *out = INT64_MIN on a syntax error.
int vek_av_parse_time(int64_t* out, const char* text, int duration);
// Matches `format` (%H %M %S %J %Y %m %d %%, whitespace) at `text`: the
// position after the match, or null.
const char* vek_av_small_strptime(const char* text, const char* format, struct tm* tm);
// Seconds since 1970-01-01 00:00 UTC.
int64_t vek_av_timegm(const struct tm* tm);
int vek_av_isspace(int c);

#ifdef __cplusplus
}

namespace qv::inspect {

// ASCII helpers of the session and time readers. They keep C++ linkage so
// that they never meet libavutil's functions of the same names in programs
// that link both.
int av_stristart(const char* text, const char* prefix, const char** rest);
int av_strcasecmp(const char* a, const char* b);
int av_isdigit(int c);

}  // namespace qv::inspect
#endif

#endif  // QV_DEMUX_INSPECT_RTP_INSPECT_H_
