/*
 * Feeds hand-built RTMP chunk streams to the demuxer and compares its outputs and result codes
 * with values worked out by hand. The builder helpers turn message bodies into chunks, Engine
 * passes those bytes to RTMPDemux_Process, and what the demuxer delivers is copied into a list of
 * Out records that the tests read. Engine sizes and creates the demuxer in its constructor, so a
 * test only has to choose between Call, for one step, and Drain, for a whole stream. Both keep
 * state in the same handle, so the order of calls within a test matters.
 */
#include "rtmp_demux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "rtmp_builder.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

// A copy of one output that outlives the call. Keep fills it by position, and nine neighbouring
// fields share one type, so a changed order here would still compile and mix up values.
struct Out {
  uint32_t type, length, delta, timestamp, frame_type, codec, rate, channels, format;
  uint16_t private_type;
  uint32_t private_length;
  Bytes data;
};

// Owns the work memory, the handle and the collected outputs. In callback mode the demuxer holds a
// pointer to this object, so an Engine must stay where it was constructed.
class Engine {
 public:
  explicit Engine(uint32_t chunk_size = 128, bool callback = false) {
    RTMP_DEMUX_PARAM p{};
    p.chunk_size = chunk_size;
    if (callback) {
      p.callback = [](RTMPDEMUX_OUTPUT* o, void* user) { static_cast<Engine*>(user)->Keep(*o); };
      p.user = this;
    }
    EXPECT_EQ(RTMPDemux_GetMemSize(&p), 0);
    EXPECT_EQ(p.memory_size, 1639056u);
    // The size is rounded up to whole 64-bit words, which also gives the block 8-byte alignment.
    // It is known only after RTMPDemux_GetMemSize has filled p, and RTMPDemux_Create then takes
    // the same p.
    memory_.reset(new uint64_t[(p.memory_size + 7) / 8]);
    p.memory = memory_.get();
    EXPECT_EQ(RTMPDemux_Create(&p, &handle_), 0);
  }

  // One call on `data`; returns the result and the remaining count.
  int32_t Call(const Bytes& data, uint32_t* remaining = nullptr) {
    Bytes copy = data;  // exact size
    // Gives an empty input a valid data pointer. The length below comes from the argument and not
    // from the copy, so the demuxer still sees zero bytes.
    if (copy.empty()) copy.push_back(0);
    RTMP_DEMUX_PROCESS proc{};
    proc.data = copy.data();
    proc.length = static_cast<uint32_t>(data.size());
    const int32_t r = RTMPDemux_Process(&proc, handle_);
    if (remaining) *remaining = proc.remaining;
    // Without a callback the output arrives through this pointer. It is copied before the input
    // buffer goes out of scope at the return.
    if (proc.output != nullptr) Keep(*proc.output);
    return r;
  }

  // Calls until everything is consumed; returns every result.
  std::vector<int32_t> Drain(const Bytes& data) {
    std::vector<int32_t> results;
    Bytes rest = data;
    // The bound ends the loop even if the demuxer keeps returning 0 without consuming anything.
    for (int guard = 0; guard < 10000; ++guard) {
      if (rest.empty()) {
        // A pending aggregate is delivered without new input.
        const size_t before = out_.size();
        const int32_t r = Call({});
        // A call that delivers nothing ends the drain and its result is dropped, so the last entry
        // of results belongs to a call that had input or produced output.
        if (out_.size() == before) break;
        results.push_back(r);
        continue;
      }
      uint32_t remaining = 0;
      results.push_back(Call(rest, &remaining));
      // An error that consumed nothing would repeat forever. An error that did consume bytes lets
      // the loop go on to the next message.
      if (remaining == rest.size() && results.back() != 0) break;
      // Keeps the last `remaining` bytes: with 100 bytes given and 30 remaining, the first 70 go.
      rest.erase(rest.begin(), rest.end() - remaining);
    }
    return results;
  }

  const std::vector<Out>& out() const { return out_; }

 private:
  void Keep(const RTMPDEMUX_OUTPUT& o) {
    out_.push_back({o.data_type, o.length, o.time_delta, o.timestamp, o.video_frame_type,
                    o.video_codec_id, o.audio_sample_rate, o.audio_channels, o.audio_sound_format,
                    o.private_type, o.private_length, Bytes(o.data, o.data + o.length)});
  }

  std::unique_ptr<uint64_t[]> memory_;
  void* handle_ = nullptr;
  std::vector<Out> out_;
};

TEST(RtmpDemux, MemoryAndArguments) {
  RTMP_DEMUX_PARAM p{};
  EXPECT_EQ(RTMPDemux_GetMemSize(nullptr), static_cast<int32_t>(0x80000000));
  void* h = nullptr;
  EXPECT_EQ(RTMPDemux_Create(&p, &h), static_cast<int32_t>(0x80000000));
  std::vector<uint64_t> small(100);
  p.memory = small.data();
  // Smaller than the 800 bytes really there, so the refusal must come from the stated size.
  p.memory_size = 600;
  EXPECT_EQ(RTMPDemux_Create(&p, &h), static_cast<int32_t>(0x80000002));
  RTMP_DEMUX_PROCESS proc{};
  EXPECT_EQ(RTMPDemux_Process(&proc, small.data()), static_cast<int32_t>(0x80000000));
}

TEST(RtmpDemux, LargeMessageInTwoChunks) {
  // The body is 5 bytes of video tag header, 4 of NAL length and 4986 of NAL, 4995 in all. With
  // chunks of 4096 bytes that makes one of 4096 and one of 899.
  const Bytes nal(4986, 0x41);
  const Bytes body = RtmpH264Nals({nal}, false);
  ASSERT_EQ(body.size(), 4995u);
  // The second time does not fit the 24-bit header field, so both chunk headers grow by the four
  // bytes of the extended time stamp.
  for (uint32_t time : {1000u, 0x1000000u}) {
    SCOPED_TRACE(time);
    const Bytes message = RtmpChunks(0, 6, time, 9, body, 4096);
    // One continuation header: one byte, or five with the extended time stamp.
    EXPECT_EQ(message.size(), (time < 0xFFFFFF ? 12u + 1u : 16u + 5u) + body.size());
    Engine e(4096);
    uint32_t remaining = 0;
    // One byte short: the call must consume nothing, so that the caller can offer the same bytes
    // again with more behind them.
    Bytes part(message.begin(), message.end() - 1);
    EXPECT_EQ(e.Call(part, &remaining), static_cast<int32_t>(0x80000004));
    EXPECT_EQ(remaining, part.size());
    EXPECT_TRUE(e.out().empty());
    EXPECT_EQ(e.Call(message, &remaining), 0);
    EXPECT_EQ(remaining, 0u);
    ASSERT_EQ(e.out().size(), 1u);
    EXPECT_EQ(e.out()[0].timestamp, time);
    EXPECT_EQ(e.out()[0].data, Cat({{0, 0, 0, 1}, nal}));
    EXPECT_EQ(e.out()[0].frame_type, static_cast<uint32_t>(RTMP_FRAME_OTHER));
  }
}

TEST(RtmpDemux, TimeStampsOfTheHeaderFormats) {
  Engine e;
  // Header formats 2 and 3 carry no message length, so all four messages share one body and the
  // length from the earlier header stays right.
  const Bytes p = RtmpH264Nals({{0x41, 1, 2}}, false);
  Bytes stream = RtmpChunks(0, 6, 1000, 9, p, 128);
  Append(&stream, RtmpChunks(1, 6, 40, 9, p, 128));  // delta 40
  Append(&stream, RtmpChunks(3, 6, 0, 9, p, 128));   // format 3 after format 1: the delta again
  Append(&stream, RtmpChunks(2, 6, 33, 9, p, 128));  // delta 33
  e.Drain(stream);
  ASSERT_EQ(e.out().size(), 4u);
  EXPECT_EQ(e.out()[0].timestamp, 1000u);
  EXPECT_EQ(e.out()[1].timestamp, 1040u);
  EXPECT_EQ(e.out()[1].delta, 40u);
  EXPECT_EQ(e.out()[2].timestamp, 1080u);
  EXPECT_EQ(e.out()[3].timestamp, 1113u);
  EXPECT_EQ(e.out()[3].delta, 33u);
}

TEST(RtmpDemux, AacBehindAdtsHeaders) {
  Engine e;
  // The configuration 0x12 0x10 reads as object type 2, frequency index 4 (44100 Hz) and 2
  // channels. It only sets up the ADTS header of later frames and yields no output itself.
  Bytes stream = RtmpChunks(0, 4, 0, 8, {0xAF, 0, 0x12, 0x10}, 128);
  const Bytes raw(100, 0x5A);
  Append(&stream, RtmpChunks(1, 4, 23, 8, Cat({{0xAF, 1}, raw}), 128));
  e.Drain(stream);
  ASSERT_EQ(e.out().size(), 1u);
  const Out& o = e.out()[0];
  EXPECT_EQ(o.type, static_cast<uint32_t>(RTMP_DATA_AUDIO));
  EXPECT_EQ(o.rate, 44100u);
  EXPECT_EQ(o.channels, 2u);
  EXPECT_EQ(o.format, 10u);
  ASSERT_EQ(o.data.size(), 107u);
  EXPECT_EQ(Bytes(o.data.begin(), o.data.begin() + 4), (Bytes{0xFF, 0xF9, 0x50, 0x80}));
  // The 13-bit ADTS frame length counts the 7 header bytes too. For 107 the three parts are 0, 13
  // and 3: 13 * 8 + 3.
  const uint32_t length = ((o.data[3] & 3) << 11) | (o.data[4] << 3) | (o.data[5] >> 5);
  EXPECT_EQ(length, 107u);
  EXPECT_EQ(Bytes(o.data.begin() + 7, o.data.end()), raw);
}

TEST(RtmpDemux, ConfigurationRecordsAndFrameTypes) {
  Engine e;
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E};
  const Bytes pps = {0x68, 0xCE, 0x3C};
  // An AVC decoder configuration record behind the 5-byte tag header. The low five bits of 0xE1
  // give one SPS, and 0, 4 is its length.
  Bytes avcc = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4};
  Append(&avcc, sps);
  Append(&avcc, {1, 0, 3});
  Append(&avcc, pps);
  Bytes stream = RtmpChunks(0, 6, 0, 9, avcc, 128);
  // The SEI unit in front must not hide the IDR slice that makes this a key frame.
  Append(&stream, RtmpChunks(1, 6, 0, 9, RtmpH264Nals({{0x06, 5}, {0x65, 0x88}}, true), 128));
  Append(&stream, RtmpChunks(1, 6, 40, 9, RtmpH264Nals({{0x01, 0x9A}}, false), 128));
  e.Drain(stream);
  ASSERT_EQ(e.out().size(), 3u);
  EXPECT_EQ(e.out()[0].frame_type, static_cast<uint32_t>(RTMP_FRAME_PARAMETER_SETS));
  EXPECT_EQ(e.out()[0].data, Cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
  EXPECT_EQ(e.out()[0].codec, 7u);
  EXPECT_EQ(e.out()[1].frame_type, static_cast<uint32_t>(RTMP_FRAME_KEY));
  EXPECT_EQ(e.out()[2].frame_type, static_cast<uint32_t>(RTMP_FRAME_NAL_01));
  // H.265: a VPS among the NAL units is refused, the message consumed.
  Engine h;
  // 0x40 is NAL type 32, a VPS, once shifted right by one. The H.264 builder serves here because
  // the length-prefixed layout is the same, and only the codec nibble of the first byte has to
  // change to 8.
  Bytes hevc = RtmpH264Nals({{0x40, 0x01, 0x0C}}, true);
  hevc[0] = 0x18;
  uint32_t remaining = 0;
  const Bytes message = RtmpChunks(0, 6, 0, 9, hevc, 128);
  EXPECT_EQ(h.Call(message, &remaining), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(h.out().empty());
  // 0x26 is NAL type 19, an IDR picture.
  Bytes irap = RtmpH264Nals({{0x26, 0x01, 0xAF}}, true);
  irap[0] = 0x18;
  EXPECT_EQ(h.Call(RtmpChunks(0, 6, 0, 9, irap, 128)), 0);
  ASSERT_EQ(h.out().size(), 1u);
  EXPECT_EQ(h.out()[0].codec, 8u);
  EXPECT_EQ(h.out()[0].frame_type, static_cast<uint32_t>(RTMP_FRAME_KEY));
}

TEST(RtmpDemux, DeclaredLengthsMustFitTheMessage) {
  const struct {
    const char* name;
    Bytes body;
    int32_t code;
  } cases[] = {
      {"NAL length past the message",
       [] {
         Bytes b = RtmpH264Nals({{0x65, 1, 2}}, true);
         // Byte 8 is the low byte of the 4-byte NAL length, so the unit claims 40 bytes where 3
         // follow.
         b[8] = 40;
         return b;
       }(),
       int32_t(0x80000004)},
      {"SPS length past the record",
       {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 60, 0x67},
       int32_t(0x80000004)},
      {"two SPS",
       {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE2, 0, 1, 0x67},
       int32_t(0x80000003)},
      {"five bytes", {0x17, 1, 0, 0, 0}, int32_t(0x80000004)},
      {"another codec", {0x12, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}, int32_t(0x80000003)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    // The second message has a format 1 header, which leans on the first one's chunk stream state.
    // It decodes only if refusing the first body leaves that state intact.
    const Bytes stream = Cat({RtmpChunks(0, 6, 0, 9, c.body, 128),
                              RtmpChunks(1, 6, 40, 9, RtmpH264Nals({{0x41, 7}}, false), 128)});
    const std::vector<int32_t> results = e.Drain(stream);
    EXPECT_EQ(results.front(), c.code);
    // Nothing half delivered; the next message comes out.
    ASSERT_EQ(e.out().size(), 1u);
    EXPECT_EQ(e.out()[0].data, (Bytes{0, 0, 0, 1, 0x41, 7}));
  }
}

TEST(RtmpDemux, CommandsAreConsumedAndChunkSizeApplies) {
  Engine e(128);
  // 150 bytes split into 128 and 22, so the refusal has to cover both chunks.
  const Bytes command(150, 0x02);  // an AMF0 command across two chunks
  const Bytes big = RtmpH264Nals({Bytes(300, 0x41)}, false);
  Bytes stream = RtmpChunks(0, 3, 0, 20, command, 128);
  // Set Chunk Size to 4096: the next message comes in one chunk.
  Append(&stream, RtmpChunks(0, 2, 0, 1, {0, 0, 0x10, 0}, 128));
  // The body is 309 bytes. Were the size still 128, payload bytes would be read as a chunk header
  // after the first 128.
  Append(&stream, RtmpChunks(0, 6, 0, 9, big, 4096));
  const std::vector<int32_t> results = e.Drain(stream);
  EXPECT_EQ(results.front(), static_cast<int32_t>(0x80000003));
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.out()[0].data.size(), 304u);
  // A 21st chunk stream is refused.
  Engine many;
  Bytes streams;
  // Ids 2 to 22 are 21 streams, and the first 20 deliver one message each.
  for (uint32_t id = 2; id < 23; ++id) Append(&streams, RtmpChunks(0, id, 0, 8, {0xAF, 1, 5}, 128));
  const std::vector<int32_t> r = many.Drain(streams);
  EXPECT_NE(std::find(r.begin(), r.end(), static_cast<int32_t>(0x80000003)), r.end());
  EXPECT_EQ(many.out().size(), 20u);
}

Bytes FlvTag(uint32_t type, uint32_t time, const Bytes& body) {
  // The FLV time stamp stores its low 24 bits first and the top 8 after them: 0x01020304 becomes
  // 02 03 04 01. The last three zeros are the stream id.
  Bytes t = {static_cast<uint8_t>(type),
             static_cast<uint8_t>(body.size() >> 16),
             static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size()),
             static_cast<uint8_t>(time >> 16),
             static_cast<uint8_t>(time >> 8),
             static_cast<uint8_t>(time),
             static_cast<uint8_t>(time >> 24),
             0,
             0,
             0};
  Append(&t, body);
  // The trailing size counts the 11 header bytes as well, so a 4-byte body gives 15.
  const uint32_t back = static_cast<uint32_t>(body.size() + 11);
  for (int i = 3; i >= 0; --i) t.push_back(static_cast<uint8_t>(back >> (8 * i)));
  return t;
}

TEST(RtmpDemux, AggregateOneTagPerCall) {
  const Bytes aggregate =
      Cat({FlvTag(9, 100, RtmpH264Nals({{0x65, 1}}, true)), FlvTag(8, 110, {0xAF, 1, 9, 9}),
           FlvTag(9, 140, RtmpH264Nals({{0x41, 2}}, false))});
  Engine e;
  uint32_t remaining = 0;
  const Bytes message = RtmpChunks(0, 5, 100, 22, aggregate, 128);
  EXPECT_EQ(e.Call(message, &remaining), 0);
  // The whole message is consumed with the first tag; the other two wait inside the engine.
  EXPECT_EQ(remaining, 0u);
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.Call({}, &remaining), 0);  // the next tag, with no new input
  EXPECT_EQ(e.Call({}, &remaining), 0);
  ASSERT_EQ(e.out().size(), 3u);
  EXPECT_EQ(e.out()[0].timestamp, 100u);
  EXPECT_EQ(e.out()[1].type, static_cast<uint32_t>(RTMP_DATA_AUDIO));
  EXPECT_EQ(e.out()[1].timestamp, 110u);
  EXPECT_EQ(e.out()[2].timestamp, 140u);
  // 140 - 100, the distance from the first video tag, and not the 30 from the audio tag in
  // between.
  EXPECT_EQ(e.out()[2].delta, 40u);
  // With a callback all tags come out in one call.
  Engine cb(128, true);
  EXPECT_EQ(cb.Call(message), 0);
  EXPECT_EQ(cb.out().size(), 3u);
  // A tag whose size runs past the aggregate.
  Bytes bad = aggregate;
  // Low byte of the first tag's body size: 200 instead of 11, in an aggregate of 71 bytes. As the
  // first tag is the bad one, the callback sees nothing.
  bad[3] = 200;
  Engine b(128, true);
  EXPECT_EQ(b.Call(RtmpChunks(0, 5, 100, 22, bad, 128)), static_cast<int32_t>(0x80000004));
  EXPECT_TRUE(b.out().empty());
}

TEST(RtmpDemux, PrivateBlocks) {
  Engine e;
  // Type 0x000D, then a length of 2 in units of four bytes, then those 8 bytes. The data handed
  // out includes the 4-byte header, while private_length does not.
  const Bytes block = {0x00, 0x0D, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes stream = RtmpChunks(0, 7, 5, 0xBD, block, 128);
  Bytes bad = block;
  // Claims 12 bytes where 8 follow.
  bad[3] = 3;
  Append(&stream, RtmpChunks(0, 7, 6, 0xBD, bad, 128));
  const std::vector<int32_t> results = e.Drain(stream);
  ASSERT_EQ(e.out().size(), 1u);
  EXPECT_EQ(e.out()[0].type, static_cast<uint32_t>(RTMP_DATA_PRIVATE));
  EXPECT_EQ(e.out()[0].private_type, 0x000D);
  EXPECT_EQ(e.out()[0].private_length, 8u);
  EXPECT_EQ(e.out()[0].data, block);
  EXPECT_EQ(results.back(), static_cast<int32_t>(0x80000003));
}

}  // namespace
