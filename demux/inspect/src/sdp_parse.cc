// Session descriptions: media lines, rtpmap, fmtp (H.264 parameter sets,
// MPEG-4 configuration) and range, into a record of two tracks.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "rtp_inspect.h"
#include "sdp_text.h"
#include "vek_bit_vector.h"

namespace qv::inspect {
namespace {

// Reads a session description line by line and fills the caller's record. sdp_parse cuts out a
// line and hands media lines to MediaLine, which claims a track, and attributes to Attribute,
// which passes them on by prefix. RtpMap and Fmtp find their track by payload type, so a media
// line has to come before its attributes, and the rtpmap before the fmtp, whose handling depends
// on the codec. DecodeBase64 and DecodeHex turn the fmtp text into the bytes of parameter_data.
constexpr size_t kLineBytes = 16 * 1024;
constexpr size_t kKeyBytes = 256;
constexpr size_t kItemBytes = 1024;
const char kBlank[] = " \t\r\n";

bool IsBlank(char c) { return c != '\0' && strchr(kBlank, c) != nullptr; }

// Skips blanks, then copies up to a separator or the end into `out` (at most
// size - 1 characters; the rest is passed over).
void GetToken(char* out, size_t size, const char* separators, const char** p) {
  const char* s = *p;
  while (IsBlank(*s)) ++s;
  size_t n = 0;
  while (*s != '\0' && strchr(separators, *s) == nullptr) {
    // One place is kept for the terminator. Characters that do not fit are still stepped over, so
    // the pointer ends on the separator, which the caller has to pass itself.
    if (n + 1 < size) out[n++] = *s;
    ++s;
  }
  if (size > 0) out[n] = '\0';
  *p = s;
}

// A token without digits gives 0, which is also a payload type.
uint32_t ParseNumber(const char* token) {
  return static_cast<uint32_t>(strtoul(token, nullptr, 10));
}

RTP_TRACK_INFO* TrackByPayloadType(RTP_SESSION_INFO* session, uint32_t pt) {
  // The bound of 2 holds the index inside the array whatever track_count says. If both tracks
  // share a payload type, the first one gets the attributes.
  for (uint32_t i = 0; i < session->track_count && i < 2; ++i) {
    if (session->tracks[i].payload_type == pt) return &session->tracks[i];
  }
  return nullptr;
}

void MediaLine(const char* p, RTP_SESSION_INFO* session) {
  char token[64];
  GetToken(token, sizeof(token), kBlank, &p);
  const bool video = strcmp(token, "video") == 0;
  if (!video && strcmp(token, "audio") != 0) return;
  // The record has room for two tracks; a further media line is ignored and the earlier ones stay
  // as they are.
  if (session->track_count >= 2) return;
  RTP_TRACK_INFO* track = &session->tracks[session->track_count++];
  track->media_kind = video ? 1 : 0;
  GetToken(token, sizeof(token), kBlank, &p);  // port
  GetToken(token, sizeof(token), kBlank, &p);  // protocol
  GetToken(token, sizeof(token), kBlank, &p);
  // The first format of the line is the one that counts: "video 5004 RTP/AVP 96 97" gives 96. The
  // fixed types below get codec and clock rate at once, the others wait for their rtpmap.
  track->payload_type = ParseNumber(token);
  switch (track->payload_type) {
    case 0:
      track->codec = 0x7110;
      track->clock_rate = 8000;
      break;
    case 8:
      track->codec = 0x7111;
      track->clock_rate = 8000;
      break;
    case 14:
      track->codec = 0x2000;
      track->clock_rate = 90000;
      break;
    case 26:
      track->codec = 4;
      track->clock_rate = 90000;
      break;
    default:
      break;
  }
}

void RtpMap(const char* p, RTP_SESSION_INFO* session) {
  char token[64];
  GetToken(token, sizeof(token), kBlank, &p);
  RTP_TRACK_INFO* track = TrackByPayloadType(session, ParseNumber(token));
  if (track == nullptr) return;
  GetToken(token, sizeof(token), "/ \t\r\n", &p);
  // Below 96 the codec set by the media line stands and the name is passed over. Names are
  // compared with case, and an unknown one leaves the codec unchanged.
  if (track->payload_type >= 96) {
    static const struct {
      const char* name;
      uint32_t codec;
    } kNames[] = {{"H264", 0x100},           {"MP4V-ES", 3},    {"H265", 5},
                  {"mpeg4-generic", 0x2001}, {"G7221", 0x7221}, {"G726-16", 0x7262}};
    for (const auto& entry : kNames) {
      if (strcmp(token, entry.name) == 0) track->codec = entry.codec;
    }
  }
  // For "96 H264/90000" the name token stopped at the slash, and the clock rate follows it. A
  // channel count after a second slash is not read.
  if (*p == '/') {
    ++p;
    GetToken(token, sizeof(token), "/ \t\r\n", &p);
    track->clock_rate = ParseNumber(token);
  }
}

// Appends one parameter set; false when it does not fit (the rest of the line
// is dropped).
bool AppendParameterSet(const char* item, RTP_TRACK_INFO* track) {
  uint8_t nal[kItemBytes];
  // An item has at most 1023 characters, which decode to at most 767 bytes, so nal cannot run out
  // of room.
  const size_t n = DecodeBase64(item, nal, sizeof(nal));
  if (track->parameter_length + n + 4 > SDP_PARAMETER_BYTES) return false;
  uint8_t* at = track->parameter_data + track->parameter_length;
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  memcpy(at, kStartCode, 4);
  memcpy(at + 4, nal, n);
  track->parameter_length += static_cast<uint32_t>(n + 4);
  // An empty item has no first byte to take a type from.
  if (n == 0) return true;
  // The low five bits are the H.264 unit type: 0x67 is 7, a sequence set, and 0x68 is 8, a picture
  // set. The lengths include the start code and describe the last set of each type.
  switch (nal[0] & 0x1F) {
    case 8:
      track->pps_length = static_cast<uint32_t>(n + 4);
      break;
    case 7: {
      track->sps_length = static_cast<uint32_t>(n + 4);
      // The set just decoded, wherever it stands in the list.
      VIDEO_INFO_V10 video{};
      uint32_t num_units_in_tick;
      uint32_t time_scale;
      // Takes the bare unit without its start code. The zeroed record gives a size of 0 by 0 when
      // the analysis ends before it reaches the dimensions.
      vek_analyze_seq_parameter_set_data(nal, static_cast<uint32_t>(n), num_units_in_tick,
                                         time_scale, &video, 264);
      track->width = video.width;
      track->height = video.height;
      break;
    }
    default:
      break;
  }
  return true;
}

void FmtpParameter(const char* key, const char* value, RTP_TRACK_INFO* track, bool* stop) {
  // The codec must already be known here, which is why an fmtp line ahead of its rtpmap has no
  // effect for a dynamic payload type.
  if (track->codec == 0x100 && strcmp(key, "sprop-parameter-sets") == 0) {
    const char* p = value;
    char item[kItemBytes];
    while (*p != '\0') {
      GetToken(item, sizeof(item), ",", &p);
      if (!AppendParameterSet(item, track)) {
        *stop = true;
        return;
      }
      if (*p == ',') ++p;
    }
  } else if (track->codec == 3 && strcmp(key, "config") == 0) {
    uint8_t bytes[SDP_PARAMETER_BYTES];
    size_t n = 0;
    if (!DecodeHex(value, bytes, sizeof(bytes), &n)) {
      *stop = true;
      return;
    }
    // The configuration replaces what parameter_data held, unlike the H.264 sets, which are
    // appended.
    memcpy(track->parameter_data, bytes, n);
    track->parameter_length = static_cast<uint32_t>(n);
  }
}

void Fmtp(const char* p, RTP_SESSION_INFO* session) {
  char token[64];
  GetToken(token, sizeof(token), kBlank, &p);
  RTP_TRACK_INFO* track = TrackByPayloadType(session, ParseNumber(token));
  if (track == nullptr) return;
  // As large as the line buffer, so a value is not cut short.
  std::unique_ptr<char[]> value(new (std::nothrow) char[kLineBytes]);
  if (!value) return;
  char key[kKeyBytes];
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '/') ++p;
    if (*p == '\0') return;
    GetToken(key, sizeof(key), "=", &p);
    if (*p == '=') ++p;
    if (*p == '/') ++p;
    // The key ended at the first equals sign and the value runs to the semicolon, so base64
    // padding stays part of the value: "sprop-parameter-sets=Z0I=,aM4=" keeps both items whole.
    GetToken(value.get(), kLineBytes, ";", &p);
    if (*p == ';') ++p;
    bool stop = false;
    FmtpParameter(key, value.get(), track, &stop);
    if (stop) return;
  }
}

// The record has no place for the times; they are read for their syntax.
void Range(const char* p) {
  while (IsBlank(*p)) ++p;
  if (!av_stristart(p, "npt=", &p)) return;
  char token[64];
  int64_t start;
  int64_t end;
  // "npt=0-30" is split into "0" and "30"; without a dash there is no end to read.
  GetToken(token, sizeof(token), "-", &p);
  vek_av_parse_time(&start, token, 1);
  if (*p == '-') {
    ++p;
    GetToken(token, sizeof(token), kBlank, &p);
    vek_av_parse_time(&end, token, 1);
  }
}

void Attribute(const char* p, RTP_SESSION_INFO* session) {
  // The number is the length of the prefix and has to change with it. Attributes with other names
  // are dropped.
  if (strncmp(p, "rtpmap:", 7) == 0) {
    RtpMap(p + 7, session);
  } else if (strncmp(p, "fmtp:", 5) == 0) {
    Fmtp(p + 5, session);
  } else if (strncmp(p, "range:", 6) == 0) {
    Range(p + 6);
  }
}

}  // namespace

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes until "=", the end or any character outside the alphabet.
size_t DecodeBase64(const char* text, uint8_t* out, size_t room) {
  size_t n = 0;
  uint32_t bits = 0;
  int count = 0;
  for (; *text != '\0'; ++text) {
    const int v = Base64Value(*text);
    if (v < 0) break;
    // Six bits come in, and eight go out once they are there: "Z0I=" is 25, 52, 8 and gives 0x67
    // 0x42, with two bits left over and dropped. Older bits shifted out at the top have been
    // written already.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (n == room) break;
      out[n++] = static_cast<uint8_t>(bits >> count);
    }
  }
  return n;
}

// Hexadecimal pairs, blanks skipped, up to the first other character; an odd
// last digit is dropped. False when the bytes would pass `room`.
bool DecodeHex(const char* text, uint8_t* out, size_t room, size_t* length) {
  size_t n = 0;
  int high = -1;
  for (; *text != '\0'; ++text) {
    if (vek_av_isspace(static_cast<unsigned char>(*text))) continue;
    const int v = HexValue(*text);
    if (v < 0) break;
    if (high < 0) {
      high = v;
      continue;
    }
    // Tested when a pair is complete, so exactly `room` bytes still succeed. On failure *length is
    // not written.
    if (n == room) return false;
    out[n++] = static_cast<uint8_t>((high << 4) | v);
    high = -1;
  }
  *length = n;
  return true;
}

}  // namespace qv::inspect

extern "C" void sdp_parse(const char* text, uint32_t length, RTP_SESSION_INFO* session) {
  using namespace qv::inspect;
  // The record is not cleared here: track_count is read as it stands, so the caller has to
  // initialise it first.
  if (text == nullptr || session == nullptr) return;
  std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBytes]);
  if (!line) return;
  uint32_t at = 0;
  while (at < length) {
    while (at < length && IsBlank(text[at])) ++at;
    if (at >= length || text[at] == '\0') return;
    const char type = text[at++];
    if (at < length && text[at] == '=') ++at;
    size_t n = 0;
    // The text needs no terminator, as length bounds it, but a zero byte ends it early. The copy
    // is terminated, which the line readers rely on to find its end.
    while (at < length && text[at] != '\0' && text[at] != '\r' && text[at] != '\n') {
      if (n + 1 < kLineBytes) line[n++] = text[at];
      ++at;
    }
    line[n] = '\0';
    if (type == 'm') MediaLine(line.get(), session);
    if (type == 'a') Attribute(line.get(), session);
  }
}
