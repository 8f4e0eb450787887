/*
 * Turns a 40-byte media header, SDP text or an RTMP metadata record into _MEDIA_INFO_, and checks
 * such a result for plausible formats, counts and video codecs. The binary records are read at
 * fixed offsets through little-endian helpers. SDP takes two steps: ME_ParseSDP cuts the text into
 * lines and fills a session of up to three tracks, then SDPInspect copies that session out.
 * Attribute lines find their track by payload type, so an rtpmap or fmtp line has an effect only
 * after the media line it belongs to. These conversions keep nothing in the object between calls.
 */
#include "me_inspect.h"

#include <string.h>

#include <memory>
#include <string>

#include "rtp_inspect.h"
#include "sdp_text.h"
#include "vudevu_log.h"
#include "vudevu_result.h"

namespace VudevU {

namespace {

// Reads byte by byte, so the position need not be aligned and the host's byte order does not
// matter.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, because shifting it as an int could reach the sign
  // bit. Bytes 40 1F 00 00 give 0x1F40, which is 8000.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
double LeDouble(const unsigned char* p) {
  uint64_t bits = Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
  double value;
  // Copies the bit pattern; reading the integer through a double pointer would break the aliasing
  // rules.
  memcpy(&value, &bits, sizeof(value));
  return value;
}

uint32_t StoredAudioCodec(uint32_t codec) { return codec == 0x7260 ? 0x7262 : codec; }

// Doubles from a caller's record become integers only inside their range.
uint32_t Truncated(double value) {
  // The negated test also catches NaN, which fails every comparison. 25.9 gives 25, while -1.0 and
  // 4294967296.0 give 0; casting those directly would be undefined.
  if (!(value >= 0.0) || value >= 4294967296.0) return 0;
  return static_cast<uint32_t>(value);
}

// A cursor over the SDP text that never passes its end.
class SdpCursor {
 public:
  // Holds pointers only, so the text must outlive the cursor.
  SdpCursor(const char* text, size_t length) : p_(text), end_(text + length) {}

  // A NUL ends the text early, even before the given length. The strchr loops below rely on this
  // test coming first, since strchr also finds the terminator of its own list.
  bool AtEnd() const { return p_ >= end_ || *p_ == '\0'; }
  char Peek() const { return AtEnd() ? '\0' : *p_; }
  // Compares with the bytes left before adding, so the pointer never goes beyond the end.
  void Skip(size_t n) { p_ = n > static_cast<size_t>(end_ - p_) ? end_ : p_ + n; }
  void SkipBlanks() {
    while (!AtEnd() && strchr(" \t\r\n", *p_)) ++p_;
  }
  // Moves only on a full match, which lets ParseAttribute try one prefix after another from the
  // same place.
  bool Consume(const char* prefix) {
    size_t n = strlen(prefix);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, prefix, n) != 0) return false;
    p_ += n;
    return true;
  }
  // Skips blanks, then takes up to a delimiter, keeping at most max - 1.
  std::string Word(const char* delimiters = " \t\r\n", size_t max = 256) {
    SkipBlanks();
    std::string word;
    while (!AtEnd() && !strchr(delimiters, *p_)) {
      // Characters over the limit are still passed over, so the next read starts at the delimiter.
      // With max 4, "12345" gives "123".
      if (word.size() + 1 < max) word.push_back(*p_);
      ++p_;
    }
    return word;
  }
  // The rest of the line, without its end.
  std::string Line(size_t max) {
    std::string line;
    // Stops before the line end, which the next SkipBlanks in ME_ParseSDP takes away.
    while (!AtEnd() && *p_ != '\r' && *p_ != '\n') {
      if (line.size() + 1 < max) line.push_back(*p_);
      ++p_;
    }
    return line;
  }

 private:
  const char* p_;
  const char* end_;
};

// Reads digits up to the first other character: "96 x" gives 96, and an empty text gives 0. Digits
// past max_digits are ignored.
uint32_t ParseUnsigned(const std::string& text, int base, size_t max_digits = 10) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (++digits > max_digits) break;
    // Wraps at 32 bits, so "4294967297" becomes 1. The 64-bit product cannot overflow because the
    // value is cut back after each digit.
    value = (value * base + digit) & 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

// The first track wins if two share a payload type. A null result makes the caller drop the
// attribute.
_ME_RTP_TRACKINFO_* TrackByPayload(_ME_RTP_SESSIONINFO_* session, uint32_t payload) {
  for (uint32_t i = 0; i < session->nTrackNum && i < 3; ++i) {
    if (session->stTrackInfo[i].nPayloadType == payload) return &session->stTrackInfo[i];
  }
  return nullptr;
}

// Reads name/rate/channels: "G7221/16000" on an audio track gives codec 0x7221, rate 16000 and 1
// channel.
void ApplyRtpmap(SdpCursor& value, _ME_RTP_TRACKINFO_* track) {
  if (value.Peek() == '/') value.Skip(1);
  std::string name = value.Word("/ \t\r\n", 256);
  struct Name {
    const char* text;
    uint32_t codec;
  };
  // The comparison is exact in case, so mpeg4-generic is listed in both spellings.
  static const Name kNames[] = {{"H264", 0x100},
                                {"H265", 5},
                                {"MP4V-ES", 3},
                                {"SVAC", 6},
                                {"G726-16", 0x7262},
                                {"G7221", 0x7221},
                                {"mpeg4-generic", 0x2001},
                                {"MPEG4-GENERIC", 0x2001}};
  for (const Name& n : kNames) {
    // An unlisted name leaves the codec that the payload type gave.
    if (name == n.text) track->nCodec = n.codec;
  }
  if (value.Peek() == '/') value.Skip(1);
  track->nClockRate = ParseUnsigned(value.Word("/ \t\r\n", 32), 10);
  if (track->nKind == 2) {
    if (value.Peek() == '/') value.Skip(1);
    std::string channels = value.Word("/ \t\r\n", 32);
    track->nChannels = channels.empty() ? 1 : ParseUnsigned(channels, 10);
  }
}

void ApplyFmtp(const std::string& value, _ME_RTP_TRACKINFO_* track) {
  // The codec must already be known, so the rtpmap line has to come before the fmtp line.
  if (track->nCodec != 3) return;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    // The last pair needs no closing semicolon.
    if (semi == std::string::npos) semi = value.size();
    std::string pair = value.substr(pos, semi - pos);
    pos = semi + 1;
    size_t eq = pair.find('=');
    std::string attribute = pair.substr(0, eq);
    while (!attribute.empty() && strchr(" \t", attribute.front())) attribute.erase(0, 1);
    if (attribute.size() > 255) attribute.resize(255);
    std::string text = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (attribute == "config") {
      std::vector<uint8_t> bytes;
      // -1 means that no half byte is waiting. For "01B0" the digits pair up as 0x01 and 0xB0; a
      // single digit left at the end is dropped.
      int nibble = -1;
      for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int d = isxdigit(static_cast<unsigned char>(c))
                    ? (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10))
                    : -1;
        if (d < 0) break;
        if (nibble < 0) {
          nibble = d;
        } else {
          bytes.push_back(static_cast<uint8_t>(nibble << 4 | d));
          nibble = -1;
        }
      }
      // A value too long for the track's buffer is left out whole, not cut.
      if (bytes.size() <= sizeof(track->byConfig)) {
        memcpy(track->byConfig, bytes.data(), bytes.size());
        track->nConfigLen = static_cast<uint32_t>(bytes.size());
      }
    } else if (attribute == "sprop-parameter-sets") {
      size_t start = 0;
      while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string element = text.substr(start, std::min<size_t>(comma - start, 1023));
        start = comma + 1;
        uint8_t decoded_bytes[1024];
        const size_t decoded_length =
            qv::inspect::DecodeBase64(element.c_str(), decoded_bytes, sizeof(decoded_bytes));
        std::vector<uint8_t> decoded(decoded_bytes, decoded_bytes + decoded_length);
        // Counts the 4-byte start code along with the element and stops before byConfig would
        // overflow; elements already stored stay.
        if (track->nConfigLen + 4 + decoded.size() > sizeof(track->byConfig)) break;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        memcpy(track->byConfig + track->nConfigLen, kStart, 4);
        memcpy(track->byConfig + track->nConfigLen + 4, decoded.data(), decoded.size());
        // Elements are appended, each behind its start code: two that decode to 10 and 4 bytes add
        // 14 + 8 = 22 bytes.
        track->nConfigLen += 4 + static_cast<uint32_t>(decoded.size());
        if (comma == text.size()) break;
      }
    }
  }
}

void ParseAttribute(SdpCursor& line, _ME_RTP_SESSIONINFO_* session) {
  if (line.Consume("rtpmap:")) {
    uint32_t payload = ParseUnsigned(line.Word(" \t\r\n", 32), 10);
    if (_ME_RTP_TRACKINFO_* track = TrackByPayload(session, payload)) ApplyRtpmap(line, track);
  } else if (line.Consume("fmtp:")) {
    uint32_t payload = ParseUnsigned(line.Word(" \t\r\n", 32), 10);
    line.SkipBlanks();
    if (_ME_RTP_TRACKINFO_* track = TrackByPayload(session, payload)) {
      ApplyFmtp(line.Line(16384), track);
    }
  } else if (line.Consume("ssrc:")) {
    uint32_t ssrc = ParseUnsigned(line.Word(" \t\r\n", 32), 16, 8);
    for (uint32_t i = 0; i < session->nTrackNum && i < 3; ++i) {
      _ME_RTP_TRACKINFO_& track = session->stTrackInfo[i];
      // The value goes to the first audio track without one, so several ssrc lines fill the audio
      // tracks in order.
      if (track.nKind == 2 && track.nSSRC == 0) {
        track.nSSRC = ssrc;
        break;
      }
    }
  } else if (line.Consume("v_ssrc:string")) {
    for (int entry = 0; entry < 2; ++entry) {
      uint32_t number = ParseUnsigned(line.Word(" \t\r\n", 4), 16);
      // Only 1 and 2 are accepted, which keeps the index number - 1 inside the track array.
      if (number != 1 && number != 2) break;
      // Steps over three characters between the track number and its eight hex digits, without
      // checking them.
      line.Skip(3);
      std::string hex;
      for (int i = 0; i < 8 && !line.AtEnd(); ++i) {
        hex.push_back(line.Peek());
        line.Skip(1);
      }
      uint32_t value = ParseUnsigned(hex, 16, 8);
      _ME_RTP_TRACKINFO_& track = session->stTrackInfo[number - 1];
      // The digits list the bytes in reverse order: "01020304" becomes 0x04030201.
      track.nSSRC = __builtin_bswap32(value);
      track.nKind = 1;
      line.Skip(1);
    }
    session->nTrackNum = 2;
  } else if (line.Consume("camera_mark:int")) {
    uint32_t mark = ParseUnsigned(line.Word(" \t\r\n", 32), 10);
    // Written to all three slots, even ones no media line has opened, so SDPInspect needs to look
    // only at the first.
    for (_ME_RTP_TRACKINFO_& track : session->stTrackInfo) track.nCameraMark = mark;
  }
}

}  // namespace

void ME_ParseSDP(const char* text, uint32_t length, _ME_RTP_SESSIONINFO_* session) {
  // Cleared before the null test, so the caller gets an empty session for a null text.
  memset(session, 0, sizeof(*session));
  if (!text) return;
  SdpCursor cursor(text, length);
  while (true) {
    cursor.SkipBlanks();
    if (cursor.AtEnd()) break;
    char type = cursor.Peek();
    cursor.Skip(1);
    if (cursor.Peek() == '=') cursor.Skip(1);
    // Each line is copied out, so parsing an attribute cannot run on into the next line. The copy
    // must live as long as the `line` cursor over it.
    std::string value = cursor.Line(16384);
    SdpCursor line(value.data(), value.size());
    if (type == 'm') {
      std::string media = line.Word(" \t\r\n", 32);
      uint32_t kind = media == "audio" ? 2 : media == "video" ? 1 : 0;
      // Media other than audio and video, and tracks after the third, are passed over.
      if (kind == 0 || session->nTrackNum >= 3) continue;
      _ME_RTP_TRACKINFO_& track = session->stTrackInfo[session->nTrackNum++];
      track.nKind = kind;
      // Read only to move on to the payload type.
      line.Word(" \t\r\n", 32);  // port
      line.Word(" \t\r\n", 64);  // protocol
      track.nPayloadType = ParseUnsigned(line.Word(" \t\r\n", 32), 10);
      // These payload types carry a fixed codec and clock rate and need no rtpmap line, though a
      // later one can still replace both. Other numbers leave 0 until an rtpmap names the codec.
      switch (track.nPayloadType) {
        case 0:
          track.nCodec = 0x7110, track.nClockRate = 8000;
          break;
        case 8:
          track.nCodec = 0x7111, track.nClockRate = 8000;
          break;
        case 11:
          track.nCodec = 0x7001, track.nClockRate = 8000;
          break;
        case 14:
          track.nCodec = 0x2000, track.nClockRate = 90000;
          break;
        case 26:
          track.nCodec = 4, track.nClockRate = 90000;
          break;
        default:
          break;
      }
    } else if (type == 'a') {
      ParseAttribute(line, session);
    }
  }
}

int CMEInspect::MediaHeaderToMediaInfo(const unsigned char* data, uint32_t length,
                                       _MEDIA_INFO_* info) {
  if (!data || !info || length != 40) return MX_E_PARAMETER;
  // Built apart from the caller's record, which stays untouched when the header is refused.
  _MEDIA_INFO_ out{};
  if (memcmp(data, "IMQZ", 4) == 0) {
    uint16_t version = Le16(data + 4);
    out.enSysFormat = Le16(data + 8);
    uint16_t video = Le16(data + 10);
    uint16_t audio = Le16(data + 12);
    uint8_t encryption = data[24];
    if (video) {
      _ME_VIDEO_INFO_& v = out.stVideoInfo[0];
      v.enCodec = video;
      v.nTrackID = 1;
      // Flag bytes count only from the version that has them: 0x0102 for bits 2 and 3, 0x0103 for
      // bits 4 and 5. With 0x85 in byte 24, version 0x0103 sets bits 2 and 5 (0x24), version
      // 0x0102 only bit 2 (0x04).
      bool lean = version >= 0x0102, variant = version >= 0x0103;
      if (lean && (encryption == 0x81 || encryption == 0x83 || encryption == 0x85))
        v.nFlags |= 1u << 2;
      if (variant && (encryption == 0x84 || encryption == 0x85)) v.nFlags |= 1u << 5;
      if (variant && (encryption == 0x82 || encryption == 0x83)) v.nFlags |= 1u << 4;
      if (lean && data[25] == 0x81) v.nFlags |= 1u << 3;
      out.nVideoNum = 1;
    }
    if (audio) {
      _ME_AUDIO_INFO_& a = out.stAudioInfo[0];
      a.enCodec = StoredAudioCodec(audio);
      // Audio is track 2 behind a video track and track 1 without one.
      a.nTrackID = out.nVideoNum + 1;
      a.nChannels = data[14];
      a.nBitsPerSample = data[15];
      a.nSampleRate = Le32(data + 16);
      a.nBitRate = Le32(data + 20);
      out.nAudioNum = 1;
    }
    *info = out;
    return MX_OK;
  }
  struct Legacy {
    const char* magic;
    uint32_t codec;
  };
  // In these older headers the first four bytes alone name the video codec, and the system format
  // is fixed at 1.
  static const Legacy kLegacy[] = {{"4HQZ", 1}, {"4MQZ", 3}, {"4MXV", 3}, {"2MXV", 2}};
  for (const Legacy& legacy : kLegacy) {
    if (memcmp(data, legacy.magic, 4) != 0) continue;
    out.enSysFormat = 1;
    out.nVideoNum = 1;
    out.stVideoInfo[0].enCodec = legacy.codec;
    out.stVideoInfo[0].nTrackID = 1;
    uint32_t audio = Le32(data + 32);
    uint32_t codec;
    switch (audio) {
      case 0x1011:
      case 0x1012:
      case 0x1013:
      case 0x7221:
        codec = 0x7221;
        break;
      case 0x1014:
        codec = 0x2000;
        break;
      case 0x7110:
      case 0x7111:
        codec = audio;
        break;
      default:
        // An audio code outside the list, 0 included, refuses the whole header.
        return MX_E_PARAMETER;
    }
    _ME_AUDIO_INFO_& a = out.stAudioInfo[0];
    a.enCodec = codec;
    a.nTrackID = 2;
    // The channel field is stored with 0x1000 added: 0x1001 means one channel.
    a.nChannels = static_cast<uint16_t>(Le16(data + 20) - 0x1000);
    a.nBitsPerSample = Le16(data + 22);
    a.nSampleRate = Le32(data + 24);
    out.nAudioNum = 1;
    *info = out;
    return MX_OK;
  }
  return MX_E_PARAMETER;
}

int CMEInspect::SDPInspect(const char* text, uint32_t length, _MEDIA_INFO_* info) {
  if (!text || length == 0 || !info) return MX_E_PARAMETER;
  memset(info, 0, sizeof(*info));
  auto session = std::make_unique<_ME_RTP_SESSIONINFO_>();
  ME_ParseSDP(text, length, session.get());
  info->enSysFormat = 4;
  for (uint32_t i = 0; i < session->nTrackNum && i < 3; ++i) {
    const _ME_RTP_TRACKINFO_& track = session->stTrackInfo[i];
    if (track.nKind == 2 && info->nAudioNum < 8) {
      _ME_AUDIO_INFO_& a = info->stAudioInfo[info->nAudioNum++];
      a.enCodec = track.nCodec;
      a.nChannels = static_cast<uint16_t>(track.nChannels);
      // The parsed session holds no sample size, so 16 is reported for each audio track.
      a.nBitsPerSample = 16;
      a.nSampleRate = track.nClockRate;
      a.nSSRC = track.nSSRC;
    } else if (track.nKind == 1 && info->nVideoNum < 8) {
      _ME_VIDEO_INFO_& v = info->stVideoInfo[info->nVideoNum++];
      v.enCodec = track.nCodec;
      v.nSSRC = track.nSSRC;
    } else {
      continue;
    }
    VU_LOG(MXLOG_INFO,
           "stSessionInfo.stTrackInfo[%d] SDPInspect VCodec%x ACodec[%x] sChannels[%d] "
           "nSample[%d] nBitsPerSample[%d]",
           i, track.nKind == 1 ? track.nCodec : 0, track.nKind == 2 ? track.nCodec : 0,
           track.nChannels, track.nClockRate, track.nKind == 2 ? 16 : 0);
  }
  // Numbered only after the loop, when the video count is known: an SDP that lists audio before
  // video still gets video 1 and audio 2.
  for (uint32_t i = 0; i < info->nVideoNum; ++i) info->stVideoInfo[i].nTrackID = i + 1;
  for (uint32_t i = 0; i < info->nAudioNum; ++i) {
    info->stAudioInfo[i].nTrackID = info->nVideoNum + i + 1;
  }
  if (session->stTrackInfo[0].nCameraMark != 0) info->stVideoInfo[0].nFlags |= 1u << 3;
  info->nPrivtNum = 0;
  return MX_OK;
}

int CMEInspect::RTMPInspect(const unsigned char* data, uint32_t length, _MEDIA_INFO_* info) {
  // A longer record is accepted and its tail ignored; the fields read below end at byte 56.
  if (!data || !info || length < kRtmpRecordSize) return MX_E_PARAMETER;
  memset(info, 0, sizeof(*info));
  info->enSysFormat = 13;
  info->nChunkSize = Le32(data);
  // One video track is reported whatever the record says. If its codec is 0, IsValidMediaInfo
  // refuses the result.
  info->nVideoNum = 1;
  _ME_VIDEO_INFO_& v = info->stVideoInfo[0];
  v.enCodec = Le32(data + 8);
  v.nTrackID = 1;
  // The fraction is dropped, so 29.97 is reported as 29.
  v.fFrameRate = static_cast<float>(Truncated(LeDouble(data + 16)));
  v.nWidth = static_cast<uint16_t>(Truncated(LeDouble(data + 40)));
  v.nHeight = static_cast<uint16_t>(Truncated(LeDouble(data + 48)));
  // A zero audio codec means the source has no audio track.
  if (uint32_t audio = Le32(data + 4)) {
    info->nAudioNum = 1;
    _ME_AUDIO_INFO_& a = info->stAudioInfo[0];
    a.enCodec = StoredAudioCodec(audio);
    a.nTrackID = 2;
    a.nSampleRate = Truncated(LeDouble(data + 24));
    a.nChannels = static_cast<uint16_t>(Truncated(LeDouble(data + 32)));
  }
  return MX_OK;
}

int CMEInspect::IsValidMediaInfo(const _MEDIA_INFO_* info) {
  if (!info) return 0;
  uint32_t sys = info->enSysFormat;
  if (!((sys >= 1 && sys <= 7) || sys == 13 || sys == 0x104 || sys == 0x8001)) return 0;
  // Must come before the loop, which uses nVideoNum as its bound on the array.
  if (info->nVideoNum > 8 || info->nAudioNum > 8 || info->nPrivtNum > 8) return 0;
  for (uint32_t i = 0; i < info->nVideoNum; ++i) {
    uint32_t codec = info->stVideoInfo[i].enCodec;
    // Only video codecs are checked; an unknown audio codec does not make the information invalid.
    if (!((codec >= 1 && codec <= 6) || codec == 0x100)) return 0;
  }
  return 1;
}

}  // namespace VudevU
