// Small containers for the inspection tests, written from the formats'
// definitions: the 40-byte media header and the legacy groups and blocks,
// DHAV frames, MP4 boxes, AVI lists, the ASF header object, MPEG audio frame
// headers and JPEG frame headers. Files go to a scratch folder.
#ifndef QV_DEMUX_INSPECT_TESTS_INSPECT_BUILDERS_H_
#define QV_DEMUX_INSPECT_TESTS_INSPECT_BUILDERS_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "media_inspect.h"
#include "mpeg2_builder.h"
#include "stream_builder.h"
#include "zq_osal.h"

namespace qv::inspect::testing {

using qv::demux::testing::Append;
using qv::demux::testing::Bytes;
using qv::demux::testing::Cat;

// Takes 32 bits but keeps the low 16, so callers can pass wider values without a cast. 0x1234 is
// appended as 34 12.
inline void Le16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
inline void Le32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Le64(Bytes* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Be16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
inline void Be32(Bytes* b, uint32_t v) {
  // Counts down so that the high byte goes first, as MP4 boxes need; Le32 writes the same value in
  // reverse order.
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends the characters without a terminator or padding, so a four-character code must be given
// as exactly four characters.
inline void Text(Bytes* b, const char* s) { b->insert(b->end(), s, s + strlen(s)); }

// The 40-byte media header.
struct MediaHeaderFields {
  uint16_t system_format = 0;
  uint16_t video_codec = 0;
  uint16_t audio_codec = 0;
  uint8_t channels = 0;
  uint8_t bits = 0;
  uint32_t sample_rate = 0;
  uint32_t bit_rate = 0;
};

// The fields fill 24 bytes: system format at offset 8, video codec at 10, audio codec at 12,
// channels and bits at 14 and 15, sample rate at 16 and bit rate at 20. The resize adds zeros up
// to 40.
inline Bytes MediaHeader(const MediaHeaderFields& f) {
  Bytes h;
  Text(&h, "IMQZ");
  Le16(&h, 0x0101);
  Le16(&h, 0);
  Le16(&h, f.system_format);
  Le16(&h, f.video_codec);
  Le16(&h, f.audio_codec);
  h.push_back(f.channels);
  h.push_back(f.bits);
  Le32(&h, f.sample_rate);
  Le32(&h, f.bit_rate);
  h.resize(40, 0);
  return h;
}

// The 40-byte legacy file header; `magic` as it is stored ("4HQZ" ...).
struct LegacyFileHeaderFields {
  const char* magic = "4HQZ";
  uint32_t version = 0;
  uint16_t standard = 0x1001;
  uint16_t channels = 1;
  uint16_t bits = 16;
  uint32_t sample_rate = 8000;
  // As width | height << 16, 352x288 is stored as 0x01200160.
  uint32_t size = 0x1001;  // a size code, or width | height << 16
  uint32_t audio_format = 0x7111;
};

// The order of the writes sets the offsets: version at 8, standard at 18, channels at 20, bits at
// 22, sample rate at 24, size at 28, audio format at 32. Adding or dropping one shifts all that
// follow.
inline Bytes LegacyFileHeader(const LegacyFileHeaderFields& f) {
  Bytes h;
  Text(&h, f.magic);
  Le32(&h, 0);
  Le32(&h, f.version);
  Le32(&h, 0);
  Le16(&h, 0);
  Le16(&h, f.standard);
  Le16(&h, f.channels);
  Le16(&h, f.bits);
  Le32(&h, f.sample_rate);
  Le32(&h, f.size);
  Le32(&h, f.audio_format);
  h.resize(40, 0);
  return h;
}

// LegacyGroup writes the 20-byte block header from these two, taking the length from the payload.
struct LegacyBlock {
  uint16_t type;
  Bytes payload;
};

// A group header (video 0x1000 or audio 0x1001) and its blocks.
inline Bytes LegacyGroup(uint32_t type, const std::vector<LegacyBlock>& blocks,
                         uint16_t width = 352, uint16_t height = 288, uint32_t kind = 0x1001,
                         uint32_t frame_rate = 25) {
  Bytes g;
  Le32(&g, 1);
  Le32(&g, 0);
  Le32(&g, 0);
  Le32(&g, type);
  // Block count and frame rate are stored with 0x1000 added: two blocks give 0x1002, 25 fps gives
  // 0x1019.
  Le32(&g, 0x1000 + static_cast<uint32_t>(blocks.size()));
  Le16(&g, width);
  Le16(&g, height);
  Le32(&g, kind);
  Le32(&g, 0x1000 + frame_rate);
  // The fields end at byte 32; zeros complete the 48-byte group header before the first block.
  g.resize(48, 0);
  for (const LegacyBlock& b : blocks) {
    Le16(&g, b.type);
    // Type, 14 zero bytes and the payload length make a 20-byte block header, with the length at
    // offset 16. Payloads follow without alignment.
    g.resize(g.size() + 14, 0);
    Le32(&g, static_cast<uint32_t>(b.payload.size()));
    Append(&g, b.payload);
  }
  return g;
}

// A start code and an IDR slice byte, then filler without zeros, so no second start code can
// appear. `n` counts the first five bytes too, and a smaller value cuts them.
inline Bytes H264Payload(size_t n = 64) {
  Bytes p = {0, 0, 0, 1, 0x65};
  p.resize(n, 0x5A);
  return p;
}

// A DHAV frame: kind, extension items, then payload up to `length` (the
// length field may be set apart from the bytes written).
inline Bytes DhavFrame(uint8_t kind, const Bytes& items, uint32_t length,
                       uint32_t written = UINT32_MAX) {
  Bytes f;
  Text(&f, "DHAV");
  f.push_back(kind);
  // Pads to offset 12 for the length field; the later resize pads to 24, where the items begin.
  f.resize(12, 0);
  Le32(&f, length);
  f.resize(24, 0);
  Append(&f, items);
  // UINT32_MAX means "as many bytes as `length` says". With length 200 and written 100 the field
  // still says 200 but only 100 bytes exist, which imitates a truncated frame.
  const uint32_t total = written == UINT32_MAX ? length : written;
  if (f.size() < total) f.resize(total, 0x11);
  // A total smaller than 24 plus the items cuts into the items, or even into the header.
  if (f.size() > total) f.resize(total);
  return f;
}

// H.264 720x576 at 25 fps, G.711 A-law mono 8 kHz.
inline Bytes DhavVideoItems() { return {0x82, 0, 0, 0, 0xD0, 0x02, 0x40, 0x02, 0x81, 0, 2, 25}; }
inline Bytes DhavAudioItems() { return {0x83, 1, 14, 0}; }

// MP4 boxes.
inline Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  // The size counts its own eight header bytes, so a 64-byte body is stored as 72.
  Be32(&b, static_cast<uint32_t>(body.size() + 8));
  Text(&b, type);
  Append(&b, body);
  return b;
}

inline Bytes FullBox(const char* type, const Bytes& body) {
  // The four zeros are version 0 and empty flags; they are part of the body, so the stored size is
  // the body plus 12.
  return Box(type, Cat({{0, 0, 0, 0}, body}));
}

inline Bytes Ftyp() {
  Bytes b;
  Text(&b, "isom");
  Be32(&b, 0x200);
  Text(&b, "isomavc1");
  return Box("ftyp", b);
}

// Version 0 of the box, so both times and the duration are 32-bit. The length in seconds is
// duration / timescale.
inline Bytes Mdhd(uint32_t timescale, uint32_t duration) {
  Bytes b;
  Be32(&b, 0);
  Be32(&b, 0);
  Be32(&b, timescale);
  Be32(&b, duration);
  Be32(&b, 0x55C40000);
  return FullBox("mdhd", b);
}

// The fixed part is 78 bytes with width and height at offset 24 of the body. No codec
// configuration box follows it.
inline Bytes VideoSampleEntry(const char* type, uint16_t width, uint16_t height) {
  Bytes b(6, 0);
  Be16(&b, 1);  // data reference index
  b.resize(b.size() + 16, 0);
  Be16(&b, width);
  Be16(&b, height);
  Be32(&b, 0x00480000);
  Be32(&b, 0x00480000);
  Be32(&b, 0);
  Be16(&b, 1);
  b.resize(b.size() + 32, 0);
  Be16(&b, 24);
  Be16(&b, 0xFFFF);
  return Box(type, b);
}

inline Bytes AudioSampleEntry(const char* type, uint16_t channels, uint16_t bits, uint16_t rate) {
  Bytes b(6, 0);
  Be16(&b, 1);
  b.resize(b.size() + 8, 0);
  Be16(&b, channels);
  Be16(&b, bits);
  Be32(&b, 0);
  // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000. The cast comes first because the
  // shift would otherwise be done in int, where this value does not fit.
  Be32(&b, static_cast<uint32_t>(rate) << 16);
  return Box(type, b);
}

inline Bytes Stsd(const std::vector<Bytes>& entries) {
  Bytes b;
  Be32(&b, static_cast<uint32_t>(entries.size()));
  for (const Bytes& e : entries) Append(&b, e);
  return FullBox("stsd", b);
}

inline Bytes Stsz(uint32_t count) {
  Bytes b;
  // A non-zero common sample size means that no table of sizes follows, so `count` can be large
  // without making the box grow.
  Be32(&b, 100);
  Be32(&b, count);
  return FullBox("stsz", b);
}

// A track: mdhd, then minf/stbl with stsd (and stsz when `samples` >= 0).
inline Bytes Trak(uint32_t timescale, uint32_t duration, const Bytes& sample_entry,
                  int64_t samples) {
  Bytes stbl = Stsd({sample_entry});
  // A negative count leaves the stsz box out altogether, while 0 writes one that lists no samples.
  if (samples >= 0) Append(&stbl, Stsz(static_cast<uint32_t>(samples)));
  // There is no tkhd or hdlr box, so the sample entry is what tells a video track from an audio
  // one.
  return Box("trak", Box("mdia", Cat({Mdhd(timescale, duration), Box("minf", Box("stbl", stbl))})));
}

// AVI: the hdrl list with avih and one strl per stream.
struct AviStream {
  const char* type;  // "vids", "auds", "txts"
  uint32_t handler;  // four-character code of a video handler
  uint32_t scale;
  // In AVI, rate / scale gives the frames or samples per second: 25 / 1 is 25 fps.
  uint32_t rate;
  Bytes format;  // strf body
};

// The first character goes into the low byte, so Le32 writes the code back in reading order;
// "H264" is 0x34363248. The string needs at least four ASCII characters.
inline uint32_t Fourcc(const char* s) {
  return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
         (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
}

inline Bytes Chunk(const char* code, const Bytes& body) {
  Bytes c;
  Text(&c, code);
  Le32(&c, static_cast<uint32_t>(body.size()));
  Append(&c, body);
  // Chunks start on even offsets. A 5-byte body keeps 5 in its size field but takes 14 bytes: 8 of
  // header, 5 of body and the pad.
  if (c.size() & 1) c.push_back(0);
  return c;
}

inline Bytes List(const char* type, const Bytes& body) {
  Bytes b;
  // The list type belongs to the body, so the LIST size is the content plus 4.
  Text(&b, type);
  Append(&b, body);
  return Chunk("LIST", b);
}

inline Bytes BitmapInfo(uint32_t width, uint32_t height, const char* compression) {
  Bytes b;
  Le32(&b, 40);
  Le32(&b, width);
  Le32(&b, height);
  Le16(&b, 1);
  Le16(&b, 24);
  Le32(&b, Fourcc(compression));
  b.resize(40, 0);
  return b;
}

inline Bytes WaveFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                        uint32_t bytes_per_second) {
  Bytes b;
  Le16(&b, tag);
  Le16(&b, channels);
  Le32(&b, rate);
  Le32(&b, bytes_per_second);
  // The block alignment is derived: two channels of 16 bits give 4. The integer division gives 0
  // for one channel of 4 bits.
  Le16(&b, static_cast<uint16_t>(channels * bits / 8));
  Le16(&b, bits);
  Le16(&b, 0);
  return b;
}

inline Bytes Avi(uint32_t total_frames, uint32_t width, uint32_t height,
                 const std::vector<AviStream>& streams, size_t movi_bytes = 2048) {
  Bytes avih;
  // Frame time in microseconds, fixed at 25 fps whatever scale and rate the streams give.
  Le32(&avih, 40000);
  Le32(&avih, 0);
  Le32(&avih, 0);
  Le32(&avih, 0x10);
  Le32(&avih, total_frames);
  Le32(&avih, 0);
  Le32(&avih, static_cast<uint32_t>(streams.size()));
  Le32(&avih, 0);
  Le32(&avih, width);
  Le32(&avih, height);
  avih.resize(56, 0);
  Bytes hdrl = Chunk("avih", avih);
  for (const AviStream& s : streams) {
    Bytes strh;
    Text(&strh, s.type);
    Le32(&strh, s.handler);
    Le32(&strh, 0);
    Le32(&strh, 0);
    Le32(&strh, 0);
    Le32(&strh, s.scale);
    Le32(&strh, s.rate);
    strh.resize(56, 0);
    // strh goes before strf, since the format is read according to the stream type in the header.
    Append(&hdrl, List("strl", Cat({Chunk("strh", strh), Chunk("strf", s.format)})));
  }
  Bytes form;
  Text(&form, "AVI ");
  Append(&form, List("hdrl", hdrl));
  Append(&form, List("movi", Bytes(movi_bytes, 0)));
  // RIFF has the same layout as other chunks, so its size covers everything after the first eight
  // bytes.
  return Chunk("RIFF", form);
}

// ASF: the header object with file properties and stream properties.
inline const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline const uint8_t kAsfFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline const uint8_t kAsfStreamProperties[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                                 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline const uint8_t kAsfAudioMedia[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                           0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
inline const uint8_t kAsfVideoMedia[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                           0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

inline Bytes AsfObject(const uint8_t guid[16], const Bytes& body, uint64_t size = 0) {
  Bytes o(guid, guid + 16);
  // The size counts the 16-byte identifier and the 8-byte size field. A non-zero `size` replaces
  // it to declare a length that differs from the bytes written; 0 means "derive it", so a declared
  // zero cannot be asked for.
  Le64(&o, size != 0 ? size : body.size() + 24);
  Append(&o, body);
  return o;
}

inline Bytes AsfStream(const uint8_t type[16], const Bytes& specific, uint32_t number,
                       uint32_t specific_length = UINT32_MAX) {
  Bytes b(type, type + 16);
  b.resize(b.size() + 16 + 8, 0);  // error correction type, time offset
  // The length stands at offset 40 of the body and the type-specific data at 54. UINT32_MAX
  // selects the true length; another value makes the field disagree with the data.
  Le32(&b,
       specific_length == UINT32_MAX ? static_cast<uint32_t>(specific.size()) : specific_length);
  Le32(&b, 0);
  Le16(&b, number);
  Le32(&b, 0);
  Append(&b, specific);
  return AsfObject(kAsfStreamProperties, b);
}

inline Bytes AsfVideoSpecific(uint32_t width, uint32_t height, const char* compression) {
  Bytes b;
  Le32(&b, width);
  Le32(&b, height);
  b.push_back(2);
  // Must match the 40 bytes that BitmapInfo returns.
  Le16(&b, 40);
  Append(&b, BitmapInfo(width, height, compression));
  return b;
}

inline Bytes AsfHeader(const std::vector<Bytes>& objects) {
  Bytes body;
  // The object count comes from the vector, while the enclosing size covers the nested bytes
  // actually written, even when a nested object declares another size.
  Le32(&body, static_cast<uint32_t>(objects.size()));
  body.push_back(1);
  body.push_back(2);
  for (const Bytes& o : objects) Append(&body, o);
  return AsfObject(kAsfHeader, body);
}

// An MPEG-1 audio frame header (layer 1 to 3) and a frame of its length.
inline Bytes Mp3Header(uint32_t layer, uint32_t bitrate_index, uint32_t rate_index,
                       uint32_t padding, uint32_t mode = 0) {
  // Layers are coded in reverse, so layer 3 is stored as 1 and the second byte is 0xFB; its low
  // bit set means no CRC. Layer 3 with bit rate index 9 gives FF FB 90 00.
  return {0xFF, static_cast<uint8_t>(0xF8 | ((4 - layer) << 1) | 1),
          static_cast<uint8_t>((bitrate_index << 4) | (rate_index << 2) | (padding << 1)),
          static_cast<uint8_t>(mode << 6)};
}

inline Bytes Id3v2(uint32_t body) {
  Bytes t = {'I', 'D', '3', 4, 0, 0};
  // The size is written seven bits to a byte, so that no size byte has its top bit set: 200
  // becomes 0, 0, 1, 72. It leaves out the ten header bytes.
  t.push_back(static_cast<uint8_t>((body >> 21) & 0x7F));
  t.push_back(static_cast<uint8_t>((body >> 14) & 0x7F));
  t.push_back(static_cast<uint8_t>((body >> 7) & 0x7F));
  t.push_back(static_cast<uint8_t>(body & 0x7F));
  t.resize(10 + body, 0);
  return t;
}

// A JPEG start with a frame header of the given marker (0xC0 baseline, 0xC2
// progressive) and component identifiers 1, 2, 3.
inline Bytes JpegStart(uint8_t sof, uint16_t width, uint16_t height, uint8_t precision = 8,
                       uint8_t third_id = 3) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16};
  Text(&j, "JFIF");
  // The segment length 16 is made of its own two bytes, the four letters and these ten zeros.
  j.resize(j.size() + 10, 0);
  j.insert(j.end(), {0xFF, sof, 0, 17, precision});
  // A frame header stores height before width, the reverse of the parameter order.
  Be16(&j, height);
  Be16(&j, width);
  j.insert(j.end(), {3, 1, 0x22, 0, 2, 0x11, 1, third_id, 0x11, 1});
  j.insert(j.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0});
  // The filler holds no 0xFF, so the next marker after the scan header is the end of the image.
  j.resize(j.size() + 64, 0x55);
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

// A scratch file with the given bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // A writable array is needed, because mkstemp replaces the X characters with the name it has
    // chosen.
    char pattern[] = "/tmp/inspect_test.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      // Set only once the file exists. If creation fails the path stays empty and the destructor
      // removes nothing.
      path_ = pattern;
      FILE* f = fdopen(fd, "wb");
      if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
      // Flushes the data and closes the descriptor too, so the bytes are in the file before anyone
      // opens it by path.
      fclose(f);
    }
  }
  ~TempFile() {
    if (!path_.empty()) remove(path_.c_str());
  }
  // A copy would hold the same path and remove the file while the other object still uses it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The pointer belongs to the object and must not outlive it.
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// File_Inspect and File_Inspect_v10 of a block written to a file.
struct FileResult {
  int summary_result;
  MULTIMEDIA_INFO summary;
  int extended_result;
  MULTIMEDIA_INFO_V10 extended;
};

// The default 2 MiB buffer is above the size at which the buffered probes start; tests pass a
// smaller one to switch them off.
inline FileResult InspectAsFile(const Bytes& bytes, uint32_t buffer_size = 0x200000) {
  TempFile file(bytes);
  std::vector<uint8_t> work(buffer_size);
  FileResult r{};
  r.summary_result = File_Inspect(file.path(), &r.summary, work.data(), buffer_size);
  // Both calls use the same work buffer in turn, so the second one starts with whatever the first
  // left in it. The file is removed on return; the two records remain.
  r.extended_result = File_Inspect_v10(file.path(), &r.extended, work.data(), buffer_size);
  return r;
}

}  // namespace qv::inspect::testing

#endif  // QV_DEMUX_INSPECT_TESTS_INSPECT_BUILDERS_H_
