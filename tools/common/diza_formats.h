// What the demux tools share: the system formats by the names diza_dump
// and swd_decode take, and the format told from a stream's first bytes.
#ifndef QV_TOOLS_COMMON_DIZA_FORMATS_H_
#define QV_TOOLS_COMMON_DIZA_FORMATS_H_

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "diza_api.h"

namespace qv::tools {

inline constexpr uint32_t kUnknownFormat = 0xFFFFFFFF;

inline uint32_t FormatCode(const std::string& name) {
  static const std::map<std::string, uint32_t> kFormats = {
      {"raw", DIZA_SYSTEM_RAW},   {"legacy", DIZA_SYSTEM_VEK}, {"flv", DIZA_SYSTEM_FLV},
      {"dhav", DIZA_SYSTEM_DHAV}, {"ps", DIZA_SYSTEM_PS},      {"ts", DIZA_SYSTEM_TS},
      {"rtp", DIZA_SYSTEM_RTP},   {"rtmp", DIZA_SYSTEM_RTMP},  {"jt1078", DIZA_SYSTEM_RTPJT},
      {"asf", DIZA_SYSTEM_ASF},   {"mp4", DIZA_SYSTEM_MP4},    {"avi", DIZA_SYSTEM_AVI}};
  const auto it = kFormats.find(name);
  return it == kFormats.end() ? kUnknownFormat : it->second;
}

// Whether the unit whose payload starts at `from` holds at least the four
// bytes every SVAC sequence header has (an MPEG-4 object start holds none)
// and the unit after it is an SVAC picture parameter set or security
// header, without flags.
inline bool IsSvacParamSet(const uint8_t* p, size_t n, size_t from) {
  for (size_t i = from; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    return i >= from + 4 && (p[i + 3] == 0x20 || p[i + 3] == 0x24);
  }
  return false;
}

// The codec of a bare elementary stream from the headers of its first
// units. Bytes up to 0x2F begin MPEG-4 objects and layers but also H.264
// units whose reference flag is clear (an SEI 0x06 or a delimiter 0x09
// before the parameter sets): such units decide nothing, and the first unit
// that does (a sequence header, an object layer, an H.265 or H.264 parameter
// set, an IDR slice) names the codec. An SVAC sequence header (0x1C, an
// MPEG-4 object number otherwise) followed by its picture parameter set or
// security header (0x20, 0x24) names SVAC. Without one the first unit's
// reading stands.
inline uint32_t GuessCodec(const uint8_t* p, size_t n) {
  auto h264_sps = [&](size_t at) {
    // A reference-flagged SPS with a known profile after it.
    if (at + 1 >= n || (p[at] & 0x9F) != 0x07 || (p[at] & 0x60) == 0) return false;
    for (uint8_t profile :
         {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
      if (p[at + 1] == profile) return true;
    }
    return false;
  };
  uint32_t first = 0;
  int units = 0;
  for (size_t i = 0; i + 4 < n && units < 16; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t h = p[i + 3];
    uint32_t guess = 0;
    bool decisive = true;
    const uint32_t hevc_type = (h >> 1) & 0x3F;
    const uint32_t avc_type = h & 0x1F;
    // An SVAC sequence header, bit 6 clear as writers leave it or set as
    // recorders mark it (0x5C: a type neither H.264 nor H.265 streams use).
    if ((h & 0xBF) == 0x1C && IsSvacParamSet(p, n, i + 4)) {
      guess = DIZA_CODEC_SVAC;
    } else if (h == 0xB3) {
      guess = DIZA_CODEC_MPEG2;
    } else if (h == 0xB0 || h == 0xB5) {
      guess = DIZA_CODEC_MPEG4;
    } else if (h264_sps(i + 3)) {
      guess = DIZA_CODEC_H264;
    } else if (h <= 0x2F) {
      guess = DIZA_CODEC_MPEG4;
      decisive = h >= 0x20;  // an object layer; below, an object or an H.264 unit
    } else if ((h & 0x81) == 0 && p[i + 4] == 0x01 && hevc_type >= 32 && hevc_type <= 40) {
      guess = DIZA_CODEC_H265;
      decisive = hevc_type <= 34;
    } else if ((h & 0x80) == 0 && (avc_type == 1 || avc_type == 5 || avc_type == 6 ||
                                   avc_type == 7 || avc_type == 8 || avc_type == 9)) {
      guess = DIZA_CODEC_H264;
      decisive = avc_type == 5 || avc_type == 7 || avc_type == 8;
    }
    if (units++ == 0) first = guess;
    if (decisive && guess != 0) return guess;
    if (guess == 0 && units == 1) return 0;
    i += 3;
  }
  return first;
}

// The system format from the first bytes; 0xFFFFFFFF when unknown.
inline uint32_t Detect(const std::vector<uint8_t>& head, uint32_t* vcodec, std::string* why) {
  const uint8_t* p = head.data();
  const size_t n = head.size();
  auto magic = [&](const char* m) { return n >= 4 && memcmp(p, m, 4) == 0; };
  if (magic("IMQZ")) {
    if (n < 40) {
      *why = "a media header shorter than 40 bytes";
      return 0xFFFFFFFF;
    }
    const uint32_t format = p[8] | p[9] << 8;
    if (format == DIZA_SYSTEM_RAW && *vcodec == 0) *vcodec = p[10] | p[11] << 8;
    return format;
  }
  if (magic("4HQZ") || magic("4MQZ") || magic("2MXV") || magic("4MXV")) return DIZA_SYSTEM_VEK;
  if (n >= 4 && p[0] == 'F' && p[1] == 'L' && p[2] == 'V' && p[3] == 1) return DIZA_SYSTEM_FLV;
  if (magic("DHAV")) return DIZA_SYSTEM_DHAV;
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) return DIZA_SYSTEM_PS;
  if (n >= 1 && p[0] == 0x47 && (n < 189 || p[188] == 0x47)) return DIZA_SYSTEM_TS;
  static const uint8_t kAsfHeader[4] = {0x30, 0x26, 0xB2, 0x75};
  if (n >= 4 && memcmp(p, kAsfHeader, 4) == 0) return DIZA_SYSTEM_ASF;
  if (n >= 12 && magic("RIFF") && memcmp(p + 8, "AVI ", 4) == 0) return DIZA_SYSTEM_AVI;
  if (n >= 8) {
    for (const char* box : {"ftyp", "moov", "moof", "mdat", "free", "styp"}) {
      if (memcmp(p + 4, box, 4) == 0) return DIZA_SYSTEM_MP4;
    }
  }
  const uint32_t codec = GuessCodec(p, n);
  if (codec != 0) {
    if (*vcodec == 0) *vcodec = codec;
    return DIZA_SYSTEM_RAW;
  }
  *why = "no known header or start code in the first bytes";
  return 0xFFFFFFFF;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_DIZA_FORMATS_H_
