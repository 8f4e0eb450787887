/*
 * Runs the ASF demuxer over streams assembled in memory and compares the payloads and result codes
 * with what was written into them. The engine gives the demuxer its work memory, hands it the
 * stream in steps and keeps unconsumed bytes for the next call. It stores a copy of each output on
 * the way, which the tests examine once feeding has stopped. Small steps split fields across
 * calls, large ones deliver the stream at once.
 */
#include "asf_demux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "asf_builder.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

// A copy of one output. The payload bytes are copied too, since the input buffer of a call is gone
// in the next round.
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
    // Ties the reported size to the array `memory_`; if one changes, the other must follow.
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
    // The bound ends the loop should the demuxer neither consume nor ask for data.
    for (int guard = 0; guard < 100000; ++guard) {
      ASF_DEMUX_PROCESS proc{};
      std::vector<uint8_t> buf(pending);  // exact size, so overreads show
      // An empty vector may have a null data(). One spare byte gives a real pointer, while the
      // length below still says 0.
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
      // With 10 bytes pending and 4 remaining, 6 are erased and the 4 stay in front of the next
      // piece.
      const size_t consumed = pending.size() - proc.remaining;
      pending.erase(pending.begin(), pending.begin() + consumed);
      // New bytes come when asked for, or when a successful call consumed nothing. After another
      // result the call is repeated with what is left.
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
  // Mode 0 is accepted but needs no memory; mode 1, which the engine uses, needs 192 bytes.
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
  // Together with `key` this makes up the 90-byte object: 60 + 30. The audio payload is placed
  // between the two.
  const Bytes tail(30, 0x22);
  const Bytes audio(40, 0x33);
  const Bytes stream =
      Cat({AsfHeader(true),
           AsfPacket({{0x81, 90, 500, key}, {0x02, 40, 520, audio}, {0x81, 90, 500, tail}}),
           AsfPacket({{0x01, 70, 540, Bytes(70, 0x44)}}),
           AsfPacket({{0x05, 10, 0, Bytes(10, 0x55)}}), AsfIndex()});
  Engine e;
  // Ten bytes are fewer than the 13 in front of a packet's first payload, so even the packet
  // header arrives in parts.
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
  // 8000 bytes per second times 8.
  EXPECT_EQ(e.out()[1].audio.bit_rate, 64000u);
  EXPECT_EQ(e.out()[1].audio.channels, 1u);
  EXPECT_EQ(e.out()[2].data, tail);
  EXPECT_EQ(e.out()[3].kind, static_cast<uint32_t>(ASF_KIND_VIDEO));
  EXPECT_EQ(e.out()[3].data, Bytes(70, 0x44));
  // Stream number 5 is not declared in the header.
  EXPECT_EQ(e.out()[4].kind, static_cast<uint32_t>(ASF_KIND_OTHER));
}

TEST(AsfDemux, AudioOnlyStaysInTheHeader) {
  // The stream is 514 bytes long, so the step of 1000 below delivers it in one piece.
  const Bytes stream = Cat({AsfHeader(false), AsfPacket({{0x02, 40, 0, Bytes(40, 1)}})});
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
      {"compressed payload", AsfPacket({{0x81, 10, 0, Bytes(10, 1), 1}}), int32_t(0x80000004)},
      {"short replicated data", AsfPacket({{0x81, 10, 0, Bytes(10, 1), 5}}), int32_t(0x80000004)},
      {"object size 0", AsfPacket({{0x81, 0, 0, Bytes(10, 1)}}), int32_t(0x80000002)},
      {"replicated data past the packet",
       [] {
         Bytes p = AsfPacket({{0x81, 10, 0, Bytes(10, 1)}});
         // 13 bytes of packet header, then stream, object number and a 4-byte offset take 13 to
         // 18.
         p[19] = 250;  // replicated data length
         return p;
       }(),
       int32_t(0x80000004)},
      {"payload length past the packet",
       [] {
         Bytes p = AsfPacket({{0x81, 10, 0, Bytes(10, 1)}, {0x81, 10, 0, Bytes(10, 2)}});
         // Several payloads add a count byte, so the first starts at 14. Its 7 leading bytes and 8
         // replicated ones put the length at 29.
         p[29] = 250;  // the first payload's length
         return p;
       }(),
       int32_t(0x80000004)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    const std::vector<int32_t> results = e.Feed(
        Cat({AsfHeader(true), c.packet, AsfPacket({{0x81, 5, 9, Bytes(5, 7)}}), AsfIndex()}), 4096);
    // The refusal may come in any call, so the whole list is searched.
    EXPECT_NE(std::find(results.begin(), results.end(), c.code), results.end());
    // Nothing of the broken packet came out; the next one did.
    ASSERT_EQ(e.out().size(), 1u);
    // The 5 bytes of the second packet show that reading resumed at the packet boundary.
    EXPECT_EQ(e.out()[0].data, Bytes(5, 7));
    EXPECT_EQ(results.back(), static_cast<int32_t>(ASF_DEMUX_END));
  }
}

}  // namespace
