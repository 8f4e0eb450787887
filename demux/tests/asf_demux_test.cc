#include "asf_demux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

// ASF pieces written from the format's description (all little-endian).
void Le(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

const Bytes kHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Bytes kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Bytes kVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                           0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const Bytes kAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                           0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const Bytes kDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Bytes kSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                            0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
const Bytes kOtherObject = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                            0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

constexpr uint32_t kPacketSize = 200;

Bytes Object(const Bytes& guid, const Bytes& body) {
  Bytes o = guid;
  Le(&o, 24 + body.size(), 8);
  Append(&o, body);
  return o;
}

Bytes FileProperties() {
  Bytes body(80 - 24, 0);
  Le(&body, 3000, 8);         // preroll at offset 80
  Le(&body, 2, 4);            // flags
  Le(&body, kPacketSize, 4);  // minimum packet size at 92
  Le(&body, kPacketSize, 4);
  Le(&body, 1000000, 4);
  return Object(kFileProperties, body);
}

Bytes VideoStream(uint32_t number) {
  Bytes body = kVideoMedia;
  body.resize(body.size() + 16, 0);  // error correction type
  Le(&body, 0, 8);                   // time offset
  Le(&body, 11 + 40, 4);             // type-specific data length
  Le(&body, 0, 4);
  Le(&body, number, 2);  // flags at 72
  Le(&body, 0, 4);
  Le(&body, 320, 4);  // width at 78
  Le(&body, 240, 4);  // height at 82
  body.push_back(2);
  Le(&body, 40, 2);  // format data size at 87
  Le(&body, 40, 4);  // BITMAPINFOHEADER
  Le(&body, 320, 4);
  Le(&body, 240, 4);
  Le(&body, 1, 2);
  Le(&body, 24, 2);
  Append(&body, {'H', '2', '6', '4'});
  body.resize(body.size() + 20, 0);
  return Object(kStreamProperties, body);
}

Bytes AudioStream(uint32_t number) {
  Bytes body = kAudioMedia;
  body.resize(body.size() + 16, 0);
  Le(&body, 0, 8);
  Le(&body, 18, 4);
  Le(&body, 0, 4);
  Le(&body, number, 2);
  Le(&body, 0, 4);
  Le(&body, 6, 2);     // A-law
  Le(&body, 1, 2);     // channels
  Le(&body, 8000, 4);  // sample rate
  Le(&body, 8000, 4);  // bytes per second
  Le(&body, 1, 2);
  Le(&body, 8, 2);  // bits per sample
  Le(&body, 0, 2);
  return Object(kStreamProperties, body);
}

Bytes Header(bool video) {
  Bytes objects = FileProperties();
  if (video) Append(&objects, VideoStream(1));
  Append(&objects, AudioStream(2));
  Append(&objects, Object(kOtherObject, Bytes(10, 0)));
  Bytes h = kHeader;
  Le(&h, 30 + objects.size(), 8);
  Le(&h, 3, 4);
  h.push_back(1);
  h.push_back(2);
  Append(&h, objects);
  Bytes data = kDataObject;
  Le(&data, 50 + 3 * kPacketSize, 8);
  data.resize(data.size() + 16, 0);
  Le(&data, 3, 8);
  data.push_back(1);
  data.push_back(1);
  Append(&h, data);
  return h;
}

struct Payload {
  uint8_t stream;  // bit 7: key frame
  uint32_t object_size;
  uint32_t time;
  Bytes data;
  uint32_t replicated = 8;
};

// One packet with several payloads (byte lengths) and padding to the size.
Bytes Packet(const std::vector<Payload>& payloads) {
  Bytes p = {0x82, 0, 0};  // error correction data
  const bool multiple = payloads.size() > 1;
  p.push_back(static_cast<uint8_t>(0x10 | (multiple ? 1 : 0)));  // padding length: 2 bytes
  p.push_back(0x5D);  // replicated 1 byte, offset 4, object number 1, stream number 1
  const size_t padding_at = p.size();
  Le(&p, 0, 2);
  Le(&p, 1000, 4);                                                          // send time
  Le(&p, 40, 2);                                                            // duration
  if (multiple) p.push_back(static_cast<uint8_t>(0x80 | payloads.size()));  // 2-byte lengths
  for (const Payload& pl : payloads) {
    p.push_back(pl.stream);
    p.push_back(1);
    Le(&p, 0, 4);
    p.push_back(static_cast<uint8_t>(pl.replicated));
    if (pl.replicated >= 8) {
      Le(&p, pl.object_size, 4);
      Le(&p, pl.time, 4);
      p.resize(p.size() + pl.replicated - 8, 0);
    } else {
      p.resize(p.size() + pl.replicated, 0);
    }
    if (multiple) Le(&p, pl.data.size(), 2);
    Append(&p, pl.data);
  }
  const size_t padding = kPacketSize - p.size();
  p[padding_at] = static_cast<uint8_t>(padding);
  p.resize(kPacketSize, 0);
  return p;
}

Bytes Index() {
  Bytes body(40, 0);
  return Object(kSimpleIndex, body);
}

struct Out {
  uint32_t kind, time, object_size, preroll;
  Bytes data;
  ASF_AUDIO_DESCRIPTION audio;
  ASF_VIDEO_DESCRIPTION video;
};

class Engine {
 public:
  Engine() {
    ASF_DEMUX_PARAM p{};
    p.mode = 1;
    EXPECT_EQ(ASFDemux_GetMemSize(&p), 0);
    EXPECT_EQ(p.memory_size, 192u);
    p.memory = memory_;
    EXPECT_EQ(ASFDemux_Create(&p, &handle_), 0);
  }
  // Feeds `data` in pieces of `step` bytes appended to what is unconsumed;
  // returns the results of every call.
  std::vector<int32_t> Feed(const Bytes& data, size_t step) {
    std::vector<int32_t> results;
    Bytes pending;
    size_t fed = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      ASF_DEMUX_PROCESS proc{};
      std::vector<uint8_t> buf(pending);  // exact size, so overreads show
      if (buf.empty()) buf.push_back(0);
      proc.data = buf.data();
      proc.length = static_cast<uint32_t>(pending.size());
      const int32_t r = ASFDemux_Process(&proc, handle_);
      results.push_back(r);
      if (proc.output != nullptr) {
        const ASF_DEMUX_OUTPUT& o = *proc.output;
        out_.push_back({o.kind, o.presentation_time, o.object_size, o.preroll,
                        Bytes(o.payload, o.payload + o.payload_length), o.audio, o.video});
      }
      header_done_ = header_done_ || proc.header_done;
      if (r == static_cast<int32_t>(ASF_DEMUX_END)) break;
      const size_t consumed = pending.size() - proc.remaining;
      pending.erase(pending.begin(), pending.begin() + consumed);
      if (r == ASF_DEMUX_NEED_DATA || (consumed == 0 && r == 0)) {
        if (fed == data.size()) break;
        const size_t n = std::min(step, data.size() - fed);
        pending.insert(pending.end(), data.begin() + fed, data.begin() + fed + n);
        fed += n;
      }
    }
    return results;
  }
  const std::vector<Out>& out() const { return out_; }
  bool header_done() const { return header_done_; }

 private:
  alignas(8) uint8_t memory_[192];
  void* handle_ = nullptr;
  std::vector<Out> out_;
  bool header_done_ = false;
};

TEST(AsfDemux, MemorySizeAndModes) {
  ASF_DEMUX_PARAM p{};
  EXPECT_EQ(ASFDemux_GetMemSize(&p), 0);
  EXPECT_EQ(p.memory_size, 0u);
  p.mode = 2;
  EXPECT_EQ(ASFDemux_GetMemSize(&p), static_cast<int32_t>(0x80000004));
  EXPECT_EQ(ASFDemux_GetMemSize(nullptr), static_cast<int32_t>(0x80000002));
  void* h = nullptr;
  EXPECT_EQ(ASFDemux_Create(&p, &h), static_cast<int32_t>(0x80000002));  // no memory
  ASF_DEMUX_PROCESS proc{};
  EXPECT_EQ(ASFDemux_Process(&proc, nullptr), static_cast<int32_t>(0x80000002));
}

TEST(AsfDemux, TenBytesAtATimeToTheEnd) {
  const Bytes key(60, 0x11);
  const Bytes tail(30, 0x22);
  const Bytes audio(40, 0x33);
  const Bytes stream = Cat(
      {Header(true), Packet({{0x81, 90, 500, key}, {0x02, 40, 520, audio}, {0x81, 90, 500, tail}}),
       Packet({{0x01, 70, 540, Bytes(70, 0x44)}}), Packet({{0x05, 10, 0, Bytes(10, 0x55)}}),
       Index()});
  Engine e;
  const std::vector<int32_t> results = e.Feed(stream, 10);
  EXPECT_EQ(results.front(), ASF_DEMUX_NEED_DATA);
  EXPECT_EQ(results.back(), static_cast<int32_t>(ASF_DEMUX_END));
  EXPECT_TRUE(e.header_done());
  ASSERT_EQ(e.out().size(), 5u);
  // Three payloads of one packet, then the next packet behind its padding.
  EXPECT_EQ(e.out()[0].kind, static_cast<uint32_t>(ASF_KIND_VIDEO_KEY));
  EXPECT_EQ(e.out()[0].data, key);
  EXPECT_EQ(e.out()[0].object_size, 90u);
  EXPECT_EQ(e.out()[0].time, 500u);
  EXPECT_EQ(e.out()[0].preroll, 3000u);
  EXPECT_EQ(e.out()[0].video.width, 320);
  EXPECT_EQ(e.out()[0].video.height, 240);
  EXPECT_EQ(e.out()[0].video.codec, 0x100u);
  EXPECT_EQ(e.out()[1].kind, static_cast<uint32_t>(ASF_KIND_AUDIO));
  EXPECT_EQ(e.out()[1].data, audio);
  EXPECT_EQ(e.out()[1].audio.codec, 0x7111u);
  EXPECT_EQ(e.out()[1].audio.stream_type, 0x90u);
  EXPECT_EQ(e.out()[1].audio.sample_rate, 8000u);
  EXPECT_EQ(e.out()[1].audio.bit_rate, 64000u);
  EXPECT_EQ(e.out()[1].audio.channels, 1u);
  EXPECT_EQ(e.out()[2].data, tail);
  EXPECT_EQ(e.out()[3].kind, static_cast<uint32_t>(ASF_KIND_VIDEO));
  EXPECT_EQ(e.out()[3].data, Bytes(70, 0x44));
  EXPECT_EQ(e.out()[4].kind, static_cast<uint32_t>(ASF_KIND_OTHER));
}

TEST(AsfDemux, AudioOnlyStaysInTheHeader) {
  const Bytes stream = Cat({Header(false), Packet({{0x02, 40, 0, Bytes(40, 1)}})});
  Engine e;
  e.Feed(stream, 1000);
  EXPECT_FALSE(e.header_done());
  EXPECT_TRUE(e.out().empty());
}

TEST(AsfDemux, BrokenPayloadsAndTheNextPacket) {
  const struct {
    const char* name;
    Bytes packet;
    int32_t code;
  } cases[] = {
      {"compressed payload", Packet({{0x81, 10, 0, Bytes(10, 1), 1}}), int32_t(0x80000004)},
      {"short replicated data", Packet({{0x81, 10, 0, Bytes(10, 1), 5}}), int32_t(0x80000004)},
      {"object size 0", Packet({{0x81, 0, 0, Bytes(10, 1)}}), int32_t(0x80000002)},
      {"replicated data past the packet",
       [] {
         Bytes p = Packet({{0x81, 10, 0, Bytes(10, 1)}});
         p[19] = 250;  // replicated data length
         return p;
       }(),
       int32_t(0x80000004)},
      {"payload length past the packet",
       [] {
         Bytes p = Packet({{0x81, 10, 0, Bytes(10, 1)}, {0x81, 10, 0, Bytes(10, 2)}});
         p[29] = 250;  // the first payload's length
         return p;
       }(),
       int32_t(0x80000004)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    const std::vector<int32_t> results =
        e.Feed(Cat({Header(true), c.packet, Packet({{0x81, 5, 9, Bytes(5, 7)}}), Index()}), 4096);
    EXPECT_NE(std::find(results.begin(), results.end(), c.code), results.end());
    // Nothing of the broken packet came out; the next one did.
    ASSERT_EQ(e.out().size(), 1u);
    EXPECT_EQ(e.out()[0].data, Bytes(5, 7));
    EXPECT_EQ(results.back(), static_cast<int32_t>(ASF_DEMUX_END));
  }
}

}  // namespace
