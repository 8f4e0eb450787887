// The RTMP muxer through the handle: units RTMP does not carry removed (a
// trailing one kept), B frames refused, the time of aggregated output, the
// chunk stream id checked, and the last aggregate handed out at the end.
#include <gtest/gtest.h>

#include <vector>

#include "mux_test_util.h"
#include "rtmp_chunks.h"

namespace {

using namespace qv::mux::testing;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

class Rtmp : public ::testing::Test {
 protected:
  Rtmp() : h_(IMUX_CreateHandle()) {}
  ~Rtmp() override { IMUX_DestroyHandle(h_); }

  MX_INPUT_PARAM Param(uint32_t frame_type, uint32_t time) {
    MX_INPUT_PARAM p = Desc(IMUX_TARGET_RTMP, frame_type);
    p.pack_size = 128;
    p.audio_codec = 0x2001;
    p.channels = 2;
    p.sample_rate = 44100;
    p.rtmp_chunk_stream_id = 5;
    p.rtmp_message_stream_id = 1;
    p.rtmp_aggregate = aggregate_;
    p.time_stamp = time;
    return p;
  }
  uint32_t Put(uint32_t frame_type, const Bytes& frame, uint32_t time, Output* out = nullptr) {
    MX_INPUT_PARAM p = Param(frame_type, time);
    const uint32_t r = Feed(h_, &p, frame);
    Output o = Take(h_);
    stream_.insert(stream_.end(), o.bytes.begin(), o.bytes.end());
    if (out != nullptr) *out = o;
    return r;
  }
  std::vector<RtmpMessage> Messages() {
    RtmpReader r(128);
    EXPECT_EQ(r.Read(stream_), "");
    return r.messages;
  }

  void* h_;
  uint32_t aggregate_ = 0;
  Bytes stream_;
};

TEST_F(Rtmp, DelimitersGoATrailingOneStays) {
  const Bytes idr = Nal(0x65, 20);
  ASSERT_EQ(Put(IMUX_FRAME_I, Cat({Nal(0x09, 1), kSps, kPps, idr}), 0), IMUX_OK);
  const Bytes slice = Nal(0x41, 12);
  const Bytes aud = Nal(0x09, 1);
  ASSERT_EQ(Put(IMUX_FRAME_P, Cat({aud, slice, aud}), 40), IMUX_OK);
  const auto m = Messages();
  ASSERT_EQ(m.size(), 3u);
  // The I frame: the slice alone behind the sequence header.
  EXPECT_EQ(m[1].body, Cat({{0x17, 1, 0, 0, 0, 0, 0, 0, 21}, Bytes(idr.begin() + 4, idr.end())}));
  // The P frame: the leading delimiter gone, the last unit kept.
  EXPECT_EQ(m[2].body, Cat({{0x27, 1, 0, 0, 0, 0, 0, 0, 13},
                            Bytes(slice.begin() + 4, slice.end()),
                            {0, 0, 0, 2},
                            Bytes(aud.begin() + 4, aud.end())}));
}

// The units are told apart at 3-byte start codes as well: filler and a
// delimiter behind them go, SEI and both slices stay; a key frame's trailing
// delimiter goes with its parameter sets.
TEST_F(Rtmp, UnitsBehindShortStartCodesAreFilteredToo) {
  const Bytes idr = Nal(0x65, 20);
  ASSERT_EQ(Put(IMUX_FRAME_I, Cat({kSps, kPps, idr, Nal(0x09, 1, 3)}), 0), IMUX_OK);
  const Bytes a = Nal(0x41, 12), sei = Nal(0x06, 3, 3), filler = Nal(0x0C, 6, 3),
              aud = Nal(0x09, 1, 3), b = Nal(0x41, 8, 3);
  ASSERT_EQ(Put(IMUX_FRAME_P, Cat({a, filler, sei, aud, b}), 40), IMUX_OK);
  const auto m = Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].body, Cat({{0x17, 1, 0, 0, 0, 0, 0, 0, 21}, Bytes(idr.begin() + 4, idr.end())}));
  EXPECT_EQ(m[2].body, Cat({{0x27, 1, 0, 0, 0, 0, 0, 0, 13},
                            Bytes(a.begin() + 4, a.end()),
                            {0, 0, 0, 4},
                            Bytes(sei.begin() + 3, sei.end()),
                            {0, 0, 0, 9},
                            Bytes(b.begin() + 3, b.end())}));
}

TEST_F(Rtmp, RefusalsAndArguments) {
  struct Case {
    const char* name;
    uint32_t frame_type;
    uint32_t chunk_stream_id;
    uint32_t expected;
  };
  const Case cases[] = {
      {"B frame", IMUX_FRAME_B, 5, IMUX_E_UNSUPPORTED},
      {"private frame", IMUX_FRAME_PRIVATE, 5, IMUX_E_UNSUPPORTED},
      {"chunk stream 8", IMUX_FRAME_I, 8, IMUX_E_ARGUMENT},
      {"chunk stream 3", IMUX_FRAME_I, 3, IMUX_E_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* h = IMUX_CreateHandle();
    MX_INPUT_PARAM p = Param(IMUX_FRAME_I, 0);
    p.rtmp_chunk_stream_id = c.chunk_stream_id;
    if (c.frame_type != IMUX_FRAME_I) {
      ASSERT_EQ(Feed(h, &p, Cat({kSps, kPps, Nal(0x65, 20)})), IMUX_OK);
      p.frame_type = c.frame_type;
    }
    EXPECT_EQ(Feed(h, &p, Nal(0x41, 20)), c.expected);
    IMUX_DestroyHandle(h);
  }
  // A frame left shorter than a start code, and a packer refusal.
  ASSERT_EQ(Put(IMUX_FRAME_I, Cat({kSps, kPps, Nal(0x65, 20)}), 0), IMUX_OK);
  EXPECT_EQ(Put(IMUX_FRAME_P, Bytes{0, 0, 0}, 40), IMUX_E_DATA);
  EXPECT_EQ(Put(IMUX_FRAME_P, Nal(0x06, 4), 40), IMUX_E_PACKER);
  EXPECT_EQ(Put(IMUX_FRAME_AUDIO, Bytes{0xFF, 0xF1}, 40), IMUX_E_PACKER);
}

TEST_F(Rtmp, AggregatedOutputCarriesTheKeyFramesTime) {
  aggregate_ = 3;
  const Bytes key = Cat({kSps, kPps, Nal(0x65, 20)});
  std::vector<uint32_t> times, lengths;
  for (uint32_t i = 0; i < 7; ++i) {
    Output o;
    ASSERT_EQ(Put(i % 4 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P, i % 4 == 0 ? key : Nal(0x41, 30),
                  1000 + 40 * i, &o),
              IMUX_OK);
    ASSERT_EQ(o.status, IMUX_OK);
    times.push_back(o.param.time_stamp);
    lengths.push_back(static_cast<uint32_t>(o.bytes.size()));
    EXPECT_EQ(o.param.key_frame, i % 4 == 0 ? 1u : 0u);
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{1000, 1000, 1000, 1000, 1160, 1160, 1160}));
  EXPECT_GT(lengths[0], 0u);  // the sequence headers
  EXPECT_EQ(lengths[1], 0u);
  EXPECT_EQ(lengths[2], 0u);
  EXPECT_GT(lengths[3], 0u);  // the first aggregate, full
  // The end hands out the open aggregate.
  EXPECT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  const Output last = Take(h_);
  ASSERT_GT(last.bytes.size(), 0u);
  stream_.insert(stream_.end(), last.bytes.begin(), last.bytes.end());
  size_t aggregates = 0, tags = 0;
  for (const RtmpMessage& m : Messages()) {
    if (m.type != 22) continue;
    ++aggregates;
    std::vector<FlvTag> t;
    EXPECT_EQ(ReadTags(m.body, &t), "");
    tags += t.size();
  }
  EXPECT_EQ(aggregates, 3u);
  EXPECT_EQ(tags, 7u);
}

// The end comes before anyone took what the last frame left ready (the
// first aggregate): both it and the open aggregate go out, in order.
TEST_F(Rtmp, StreamEndKeepsWhatTheLastFrameLeftReady) {
  aggregate_ = 3;
  const Bytes key = Cat({kSps, kPps, Nal(0x65, 20)});
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Put(i == 0 ? IMUX_FRAME_I : IMUX_FRAME_P, i == 0 ? key : Nal(0x41, 30), 40 * i),
              IMUX_OK);
  }
  MX_INPUT_PARAM p = Param(IMUX_FRAME_P, 120);
  ASSERT_EQ(Feed(h_, &p, Nal(0x41, 30)), IMUX_OK);
  EXPECT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  const Output last = Take(h_);
  stream_.insert(stream_.end(), last.bytes.begin(), last.bytes.end());
  std::vector<uint32_t> times;
  for (const RtmpMessage& m : Messages()) {
    if (m.type != 22) continue;
    std::vector<FlvTag> t;
    EXPECT_EQ(ReadTags(m.body, &t), "");
    for (const FlvTag& tag : t) times.push_back(tag.time);
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{0, 40, 80, 120}));
}

// A refused frame after one nobody took: the packer has moved the open
// aggregate over that frame's bytes, so the end hands out the aggregate
// alone, whole.
TEST_F(Rtmp, StreamEndAfterARefusedFrameHandsOutWholeMessages) {
  aggregate_ = 3;
  MX_INPUT_PARAM p = Param(IMUX_FRAME_I, 0);
  ASSERT_EQ(Feed(h_, &p, Cat({kSps, kPps, Nal(0x65, 20)})), IMUX_OK);
  p = Param(IMUX_FRAME_P, 40);
  ASSERT_EQ(Feed(h_, &p, Nal(0x06, 4)), IMUX_E_PACKER);
  EXPECT_EQ(IMUX_SetStreamEnd(h_), IMUX_OK);
  const Output last = Take(h_);
  stream_.insert(stream_.end(), last.bytes.begin(), last.bytes.end());
  const auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 22u);
  std::vector<FlvTag> t;
  EXPECT_EQ(ReadTags(m[0].body, &t), "");
  EXPECT_EQ(t.size(), 1u);
}

TEST_F(Rtmp, OutputBeforeAnyFrameAndUnsupportedCalls) {
  MX_OUTPUT_PARAM op{};
  MX_DATA_INFO d{};
  EXPECT_EQ(IMUX_OutputData(h_, &op, &d), IMUX_E_STATE);
  ASSERT_EQ(Put(IMUX_FRAME_I, Cat({kSps, kPps, Nal(0x65, 20)}), 0), IMUX_OK);
  EXPECT_EQ(IMUX_OutputIndex(h_, &d), IMUX_E_UNSUPPORTED);
  EXPECT_EQ(IMUX_UpdateFileHeader(h_, &d), IMUX_E_UNSUPPORTED);
}

}  // namespace
