// Fixture builders of the demux-handle tests: FLV tags, DHAV frames and the
// legacy group/block format written from their layouts, and access units
// cut out of an Annex-B stream.
#ifndef QV_DEMUX_TESTS_DIZA_BUILDERS_H_
#define QV_DEMUX_TESTS_DIZA_BUILDERS_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace qv::demux::testing {

using Bytes = std::vector<uint8_t>;

// Writes small media files byte by byte for tests and cuts H.264 or H.265 byte streams into units
// and access units to fill them. The builders append to a byte vector through the Put helpers: FLV
// and AMF fields go in with the high byte first, DHAV and the legacy format with the low byte
// first. Lengths are worked out from the parts passed in, so inner parts such as units, properties
// or extensions must be complete before the outer one is built.
inline void PutBe(Bytes* b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Bytes of v above the n written are dropped without notice: 0x11234 with n = 2 becomes 34 12.
inline void PutLe(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutStr(Bytes* b, const char* s) { b->insert(b->end(), s, s + strlen(s)); }

// One NAL unit of an Annex-B stream, without its start code.
struct Unit {
  size_t start;  // of the start code
  // Index of the first byte behind the start code.
  size_t header;
  // One past the last byte: where the next start code begins, or the end of the stream for the
  // last unit.
  size_t end;
};

// Each unit is first given the end of the stream as its end, and the next start code found pulls
// that back.
inline std::vector<Unit> SplitUnits(const Bytes& s) {
  std::vector<Unit> units;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero in front belongs to a four-byte start code. With 00 00 00 01 at offset 10 the match
      // is at 11, so start is 10 and header 14.
      const size_t start = i > 0 && s[i - 1] == 0 ? i - 1 : i;
      if (!units.empty()) units.back().end = start;
      units.push_back(Unit{start, i + 3, s.size()});
      i += 2;
    }
  }
  return units;
}

inline Bytes UnitBytes(const Bytes& s, const Unit& u) {
  return Bytes(s.begin() + u.header, s.begin() + u.end);
}

// Access units (with their start codes) of an H.264 or H.265 byte stream:
// a new one opens at an access-unit delimiter, a parameter set or SEI after
// a picture, or at the first slice of a new picture.
inline std::vector<Bytes> AccessUnits(const Bytes& s, bool hevc) {
  std::vector<Bytes> aus;
  bool has_picture = false;
  size_t au_start = 0;
  const std::vector<Unit> units = SplitUnits(s);
  for (size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    const uint8_t h = s[u.header];
    bool vcl, first = false, opener;
    if (hevc) {
      const uint32_t type = (h >> 1) & 0x3F;
      vcl = type < 32;
      // H.265 has a two-byte unit header; the top bit of the byte behind it marks the first slice
      // segment of a picture.
      if (vcl && u.header + 2 < u.end) first = (s[u.header + 2] & 0x80) != 0;
      opener = type == 35 || type == 32 || type == 33 || type == 34 || type == 39;
    } else {
      const uint32_t type = h & 0x1F;
      vcl = type == 1 || type == 5;
      // The slice header opens with an Exp-Golomb number, the first macroblock. A leading 1 bit
      // encodes zero, so the slice starts a picture.
      if (vcl && u.header + 1 < u.end) first = (s[u.header + 1] & 0x80) != 0;
      opener = type == 9 || type == 7 || type == 8 || type == 6;
    }
    // Requiring a picture first keeps a run such as SPS, PPS, SEI and slice together; otherwise
    // each of them would open an access unit.
    if (has_picture && (opener || (vcl && first))) {
      aus.emplace_back(s.begin() + au_start, s.begin() + u.start);
      au_start = u.start;
      has_picture = false;
    }
    if (vcl) has_picture = true;
  }
  // What is left becomes the last access unit; an empty stream gives none.
  if (au_start < s.size()) aus.emplace_back(s.begin() + au_start, s.end());
  return aus;
}

// H.265 types 16 to 21 are the random access pictures; in H.264 only type 5, the IDR slice,
// counts.
inline bool IsKeyAccessUnit(const Bytes& au, bool hevc) {
  const Bytes copy = au;
  for (const Unit& u : SplitUnits(copy)) {
    const uint8_t h = copy[u.header];
    if (hevc ? (((h >> 1) & 0x3F) >= 16 && ((h >> 1) & 0x3F) <= 21) : (h & 0x1F) == 5) return true;
  }
  return false;
}

// FLV: the header, then tags behind their previous-tag sizes.
class FlvWriter {
 public:
  explicit FlvWriter(bool video = true, bool audio = true) {
    out_ = {'F', 'L', 'V', 1, static_cast<uint8_t>((video ? 1 : 0) | (audio ? 4 : 0)), 0, 0, 0, 9};
    PutBe(&out_, 0, 4);
  }
  // The timestamp is stored as its low 24 bits and then its top byte, so 0x01020304 is written 02
  // 03 04 01. The size behind the tag covers the 11 header bytes as well as the body.
  void Tag(uint8_t type, uint32_t ts, const Bytes& body) {
    out_.push_back(type);
    PutBe(&out_, body.size(), 3);
    PutBe(&out_, ts & 0xFFFFFF, 3);
    out_.push_back(static_cast<uint8_t>(ts >> 24));
    PutBe(&out_, 0, 3);
    out_.insert(out_.end(), body.begin(), body.end());
    PutBe(&out_, 11 + body.size(), 4);
  }
  // The sequence header: five configuration bytes, then each parameter set
  // behind a count byte and a 16-bit length.
  void Sequence(uint8_t codec_id, const std::vector<Bytes>& sets, uint32_t ts = 0) {
    Bytes b = {static_cast<uint8_t>(0x10 | codec_id), 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF};
    for (size_t i = 0; i < sets.size(); ++i) {
      // 0xE1 is a count of one with the reserved upper bits set, as the SPS count requires; the
      // PPS count is a plain 1. The SPS therefore has to come first in sets.
      b.push_back(i == 0 ? 0xE1 : 1);
      PutBe(&b, sets[i].size(), 2);
      b.insert(b.end(), sets[i].begin(), sets[i].end());
    }
    Tag(9, ts, b);
  }
  // Each unit gets a four-byte length, the size that the closing 0xFF of the five bytes in
  // Sequence announces. Units must come without start codes.
  void Picture(uint8_t codec_id, bool key, uint32_t ts, const std::vector<Bytes>& units) {
    Bytes b = {static_cast<uint8_t>((key ? 0x10 : 0x20) | codec_id), 1, 0, 0, 0};
    for (const Bytes& u : units) {
      PutBe(&b, u.size(), 4);
      b.insert(b.end(), u.begin(), u.end());
    }
    Tag(9, ts, b);
  }
  void AacConfig(uint8_t b0, uint8_t b1, uint32_t ts = 0) { Tag(8, ts, {0xAF, 0, b0, b1}); }
  void AacFrame(uint32_t ts, const Bytes& raw) {
    Bytes b = {0xAF, 1};
    b.insert(b.end(), raw.begin(), raw.end());
    Tag(8, ts, b);
  }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

// AMF0 pieces of onMetaData.
inline void AmfKey(Bytes* b, const std::string& key) {
  PutBe(b, key.size(), 2);
  b->insert(b->end(), key.begin(), key.end());
}
inline void AmfNumber(Bytes* b, const std::string& key, double v) {
  AmfKey(b, key);
  b->push_back(0);
  uint64_t bits;
  // Copying the bits through memcpy avoids reading a double through an integer pointer.
  memcpy(&bits, &v, 8);
  PutBe(b, bits, 8);
}
inline void AmfString(Bytes* b, const std::string& key, const std::string& v) {
  AmfKey(b, key);
  b->push_back(2);
  PutBe(b, v.size(), 2);
  b->insert(b->end(), v.begin(), v.end());
}
inline Bytes OnMetaData(const Bytes& properties) {
  Bytes b = {2, 0, 10};
  PutStr(&b, "onMetaData");
  b.push_back(8);
  // The count stays 0 whatever the properties hold; the list ends at the 0, 0, 9 marker.
  PutBe(&b, 0, 4);
  b.insert(b.end(), properties.begin(), properties.end());
  b.insert(b.end(), {0, 0, 9});
  return b;
}

// Six bits hold the years from 2000, so 2063 is the last that fits. Nothing is masked, and a value
// out of range spills into its neighbour. The time 01:02:03 alone gives 4096 + 128 + 3 = 4227.
inline uint32_t PackTime(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  return (y - 2000) << 26 | mo << 22 | d << 17 | h << 12 | mi << 6 | s;
}

// A DHAV frame: 24-byte header, extension tags, payload, "dhav" and the
// total length.
inline Bytes DhavFrame(uint8_t type, uint32_t sequence, uint32_t packed_time, uint16_t ts,
                       const Bytes& extension, const Bytes& payload) {
  // Counts the header and the 8 closing bytes too: 4 extension and 100 payload bytes give 136.
  const uint32_t total = static_cast<uint32_t>(24 + extension.size() + payload.size() + 8);
  Bytes b;
  PutStr(&b, "DHAV");
  b.insert(b.end(), {type, 0, 0, 0});
  PutLe(&b, sequence, 4);
  PutLe(&b, total, 4);
  PutLe(&b, packed_time, 4);
  PutLe(&b, ts, 2);
  b.push_back(static_cast<uint8_t>(extension.size()));
  uint8_t sum = 0;
  // The checksum sums the 23 bytes written so far and becomes the 24th, so every header field must
  // be in place before it.
  for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
  b.push_back(sum);
  b.insert(b.end(), extension.begin(), extension.end());
  b.insert(b.end(), payload.begin(), payload.end());
  PutStr(&b, "dhav");
  PutLe(&b, total, 4);
  return b;
}

// The 40-byte media header.
inline Bytes MediaHeader(uint16_t system_format, uint16_t video, uint16_t audio,
                         uint8_t channels = 0, uint8_t bits = 0, uint32_t rate = 0,
                         uint32_t bit_rate = 0) {
  Bytes b;
  PutStr(&b, "IMQZ");
  PutLe(&b, 0x0101, 2);
  PutLe(&b, 0, 2);
  PutLe(&b, system_format, 2);
  PutLe(&b, video, 2);
  PutLe(&b, audio, 2);
  b.push_back(channels);
  b.push_back(bits);
  PutLe(&b, rate, 4);
  PutLe(&b, bit_rate, 4);
  // The fields take 24 bytes; zeros fill the other 16.
  b.resize(40, 0);
  return b;
}

// Legacy file header ("4HQZ", "4MXV", ...).
inline Bytes LegacyFileHeader(const char* magic, uint32_t version, uint16_t standard,
                              uint32_t resolution, uint32_t audio_codec, uint16_t channels,
                              uint16_t bits, uint32_t rate) {
  Bytes b;
  PutStr(&b, magic);
  PutLe(&b, 0, 4);
  PutLe(&b, version, 4);
  // A four-character magic and two words make 12 bytes, so six zeros follow.
  b.resize(18, 0);
  PutLe(&b, standard, 2);
  PutLe(&b, channels + 0x1000u, 2);
  PutLe(&b, bits, 2);
  PutLe(&b, rate, 4);
  PutLe(&b, resolution, 4);
  PutLe(&b, audio_codec, 4);
  PutLe(&b, 0, 4);
  return b;
}

inline Bytes GroupHeader(uint32_t first_frame, uint32_t time_base, uint32_t group_class,
                         uint32_t blocks, uint32_t resolution, uint32_t group_type,
                         uint32_t frame_rate, uint32_t packed_time) {
  Bytes b;
  // Twelve words, 48 bytes. First frame, block count and frame rate carry an offset of 0x1000, so
  // frame 5 is stored as 0x1005.
  for (uint32_t w : {1u, first_frame + 0x1000, time_base, group_class, blocks + 0x1000, resolution,
                     group_type, frame_rate + 0x1000, 0u, 0u, 0u, packed_time}) {
    PutLe(&b, w, 4);
  }
  return b;
}

// The payload follows a 20-byte header, whose last word is its length.
inline Bytes Block(uint16_t type, uint32_t flags, const Bytes& payload) {
  Bytes b;
  PutLe(&b, type, 2);
  b.resize(8, 0);
  PutLe(&b, flags, 4);
  PutLe(&b, 0, 4);
  PutLe(&b, payload.size(), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_DIZA_BUILDERS_H_
