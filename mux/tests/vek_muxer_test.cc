// The legacy private-format muxer: group and block layout, sizes, the
// refused and overflowing frames, and what the landed legacy demuxer reads
// back.
#include <gtest/gtest.h>

#include <cmath>

#include "media_header.h"
#include "mux_test_util.h"
#include "vek_demux.h"

namespace {

using namespace qv::mux::testing;

class Legacy : public ::testing::Test {
 protected:
  Legacy() : h_(IMUX_CreateHandle()) {}
  ~Legacy() override { IMUX_DestroyHandle(h_); }
  // Feeds one frame and takes the result at once. A failed feed's code replaces the status from
  // Take, so a refusal isn't hidden by what Take reports. The parameters are passed by value, so
  // setting the frame type here doesn't reach the caller's copy.
  Output Mux(uint32_t frame_type, const Bytes& frame, MX_INPUT_PARAM p = Desc(1)) {
    p.frame_type = frame_type;
    const uint32_t r = Feed(h_, &p, frame);
    Output o = Take(h_);
    if (r != IMUX_OK) o.status = r;
    return o;
  }
  void* h_;
};

TEST_F(Legacy, SizesOfGroupsAndBlocks) {
  const Bytes idr = Nal(0x65, 300);
  Output o = Mux(IMUX_FRAME_I, idr);
  ASSERT_EQ(o.status, IMUX_OK);
  // Media header 40, group header 48, block header 20, then the frame. Nal adds 5 bytes to the
  // length it is given, so the frame is 305 bytes and the total 413.
  EXPECT_EQ(o.bytes.size(), 40 + 48 + 20 + idr.size());
  EXPECT_EQ(o.param.data_type, 1u);
  EXPECT_EQ(o.param.key_frame, 1u);
  VEK_MEDIAINFO m;
  ASSERT_EQ(VEKReadMediaHeader(o.bytes.data(), 40, &m), 1);
  EXPECT_EQ(m.system_format, 1);
  EXPECT_EQ(m.video_format, 0x100);
  // A B frame opens no group: just a block header and the frame, 20 + 55 = 75 bytes.
  EXPECT_EQ(Mux(IMUX_FRAME_B, Nal(0x01, 50)).bytes.size(), 20 + 55u);
  MX_INPUT_PARAM a = Desc(1);
  a.audio_codec = 0x7111;
  o = Mux(IMUX_FRAME_AUDIO, Bytes(160, 0xD5), a);
  // Audio opens a group of its own, but the media header is already out: 48 + 20 + 160 = 228
  // bytes.
  EXPECT_EQ(o.bytes.size(), 48 + 20 + 160u);
  EXPECT_EQ(o.param.data_type, 2u);
  EXPECT_EQ(o.param.key_frame, 0u);
  EXPECT_EQ(Le32At(o.bytes, 24), 0x1006u);
  // The block header follows the 48-byte group header and begins with its 16-bit block type.
  EXPECT_EQ(Le16At(o.bytes, 48), 0x1001u);
  // Codec 1 is kept for target 1 and reaches the header unchanged.
  void* h = IMUX_CreateHandle();
  MX_INPUT_PARAM legacy = Desc(1);
  legacy.video_codec = 1;
  ASSERT_EQ(Feed(h, &legacy, Nal(0x65, 30)), IMUX_OK);
  ASSERT_EQ(VEKReadMediaHeader(Take(h).bytes.data(), 40, &m), 1);
  EXPECT_EQ(m.video_format, 1);
  IMUX_DestroyHandle(h);
}

TEST_F(Legacy, GroupAndBlockHeaderFields) {
  MX_INPUT_PARAM p = Desc(1);
  p.frame_number = 77;
  p.time_stamp = 123456;
  p.width = 1920;
  p.height = 1080;
  p.video_attr_present = 1;
  // The first two entries and the fourth to seventh come back from the packed time. The last, 987,
  // is stored apart as a 16-bit value at offset 34. The third is checked nowhere.
  const uint16_t when[8] = {2031, 7, 2, 19, 13, 45, 59, 987};
  memcpy(p.abs_time, when, sizeof(when));
  const Bytes frame = Nal(0x41, 100);
  Output o = Mux(IMUX_FRAME_I, Nal(0x65, 10), p);  // media header out of the way
  o = Mux(IMUX_FRAME_P, frame, p);
  ASSERT_EQ(o.bytes.size(), 48 + 20 + frame.size());
  GROUP_HEADER g;
  ASSERT_EQ(VEKReadGroupHeader(o.bytes.data(), 48, &g), 1);
  EXPECT_EQ(g.marker, 1u);
  EXPECT_EQ(g.first_frame, 77u + 0x1000);
  // Integer arithmetic drops the fraction: 123456 * 64 / 1000 is 7901, and adding 0x1000 gives
  // 11997.
  EXPECT_EQ(g.time_base, 123456u * 64 / 1000 + 0x1000);
  EXPECT_EQ(g.group_class, 0x1000u);
  EXPECT_EQ(g.block_count, 0x1001u);
  // Width sits in the low 16 bits and height in the high 16, here 0x04380780.
  EXPECT_EQ(g.resolution, 1920u | 1080u << 16);
  EXPECT_EQ(g.group_type, 0x1003u);
  EXPECT_EQ(g.frame_rate, 0x1019u);
  EXPECT_EQ(Le16At(o.bytes, 34), 987u);
  VEK_PACKED_TIME t;
  VEKUnpackTime(g.packed_time, &t);
  EXPECT_EQ(t.year, 2031u);
  EXPECT_EQ(t.month, 7u);
  EXPECT_EQ(t.day, 19u);
  EXPECT_EQ(t.hour, 13u);
  EXPECT_EQ(t.minute, 45u);
  EXPECT_EQ(t.second, 59u);
  BLOCK_HEADER b;
  ASSERT_EQ(VEKReadBlockHeader(o.bytes.data() + 48, 20, &b), 1);
  EXPECT_EQ(b.block_type, 0x1004);
  EXPECT_EQ(b.reserved0, 7);
  EXPECT_EQ(b.flags, 0x35u);
  EXPECT_EQ(o.bytes[48 + 12], 0x0F);
  EXPECT_EQ(o.bytes[48 + 13], 2);
  EXPECT_EQ(b.payload_length, frame.size());
  EXPECT_EQ(Bytes(o.bytes.begin() + 68, o.bytes.end()), frame);
}

TEST_F(Legacy, FrameRateCodes) {
  // The code is 0x1000 plus the whole part of the rate, so 29.97 gives 29 (0x1D). The fractions
  // below 1 tried here become 1, while 0, 1000 and NaN fall back to 25 (0x19).
  const std::pair<float, uint32_t> cases[] = {{25.0f, 0x1019},   {0.5f, 0x1001},   {0.0f, 0x1019},
                                              {1000.0f, 0x1019}, {30.0f, 0x101E},  {480.0f, 0x11E0},
                                              {0.0625f, 0x1001}, {29.97f, 0x101D}, {NAN, 0x1019}};
  for (const auto& [rate, code] : cases) {
    MX_INPUT_PARAM p = Desc(1);
    p.frame_rate = rate;
    const Output o = Mux(IMUX_FRAME_P, Nal(0x41, 20), p);
    ASSERT_GE(o.bytes.size(), 48u);
    // Counted back from the end, because the first pass also carries the media header. Payload 25,
    // block 20 and group 48 make 93 bytes, so the group starts at 40 in the first pass and at 0 in
    // the later ones.
    const size_t at = o.bytes.size() - 25 - 20 - 48;
    EXPECT_EQ(Le32At(o.bytes, at + 28), code) << rate;
  }
}

TEST_F(Legacy, AFrameLedByABlockHeaderGetsNoSecond) {
  Mux(IMUX_FRAME_I, Nal(0x65, 10));
  Bytes led(20, 0);
  led[0] = 0x03;
  led[1] = 0x10;  // block type 0x1003
  const Bytes body = Nal(0x65, 40);
  // The payload length starts at byte 16, low byte first. The body is 45 bytes, so one byte holds
  // it.
  led[16] = static_cast<uint8_t>(body.size());
  led.insert(led.end(), body.begin(), body.end());
  EXPECT_EQ(Mux(IMUX_FRAME_I, led).bytes.size(), 48 + led.size());
  // An audio block type over its 1024-byte limit is not a block header.
  Bytes big(20 + 2000, 0x11);
  big[0] = 0x01;
  big[1] = 0x10;
  big[16] = 0xD0;
  big[17] = 0x07;  // 2000
  // The frame's leading bytes count as plain payload, so a block header is added: 48 + 20 + 2020 =
  // 2088 bytes.
  EXPECT_EQ(Mux(IMUX_FRAME_P, big).bytes.size(), 48 + 20 + big.size());
  // B frames likewise.
  EXPECT_EQ(Mux(IMUX_FRAME_B, led).bytes.size(), led.size());
}

TEST_F(Legacy, RefusedFrameTypes) {
  for (uint32_t type : {0x1002u, 0x1004u, 0x2001u, 0x0u}) {
    MX_INPUT_PARAM p = Desc(1, type);
    EXPECT_EQ(Feed(h_, &p, Nal(0x65, 20)), IMUX_E_UNSUPPORTED) << type;
  }
  // The media header still waits for the first frame that is taken.
  EXPECT_EQ(Mux(IMUX_FRAME_I, Nal(0x65, 20)).bytes.size(), 40 + 48 + 20 + 25u);
  MX_INPUT_PARAM p = Desc(1);
  p.video_codec = 5;
  void* h = IMUX_CreateHandle();
  // Codec 5 is refused on a fresh handle, and the same handle must then accept a valid codec.
  EXPECT_EQ(Feed(h, &p, Nal(0x40, 20)), IMUX_E_UNSUPPORTED);
  p.video_codec = 0x100;
  EXPECT_EQ(Feed(h, &p, Nal(0x65, 20)), IMUX_OK);  // initialisation retried
  IMUX_DestroyHandle(h);
}

TEST_F(Legacy, AnOverflowingFrameLeavesTheGroupAsItWas) {
  MX_INPUT_PARAM p = Desc(1);
  const Bytes big(700000, 0x5A);
  ASSERT_EQ(Feed(h_, &p, big), IMUX_OK);
  p.frame_type = IMUX_FRAME_P;
  ASSERT_EQ(Feed(h_, &p, big), IMUX_OK);
  // A time stamp unlike the accepted frames' shows whether a refused frame touched the pending
  // output. The 0 expected below proves it didn't.
  p.time_stamp = 999;
  EXPECT_EQ(Feed(h_, &p, big), IMUX_E_OVERFLOW);
  EXPECT_EQ(Feed(h_, &p, Bytes(2 * 1024 * 1024, 1)), IMUX_E_OVERFLOW);
  const Output o = Take(h_);
  ASSERT_EQ(o.status, IMUX_OK);
  // Two accepted frames make 40 + 2 * 700068 = 1400176 bytes. A third would have brought the total
  // to 2100244.
  EXPECT_EQ(o.bytes.size(), 40 + 2 * (48 + 20 + big.size()));
  EXPECT_EQ(o.param.time_stamp, 0u);
  EXPECT_EQ(o.param.key_frame, 0u);
  // The pending output was handed over by the Take above, so a second one finds nothing.
  EXPECT_EQ(Take(h_).status, IMUX_E_STATE);
  // The next frame muxes.
  EXPECT_EQ(Feed(h_, &p, big), IMUX_OK);
  EXPECT_EQ(Take(h_).bytes.size(), 48 + 20 + big.size());
}

TEST_F(Legacy, ReadBackByTheLegacyDemuxer) {
  Bytes stream;
  std::vector<Bytes> video, audio;
  MX_INPUT_PARAM p = Desc(1);
  p.audio_codec = 0x7111;
  p.channels = 1;
  p.bits_per_sample = 8;
  p.sample_rate = 8000;
  for (int i = 0; i < 12; ++i) {
    p.frame_type = i % 4 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P;
    p.frame_number = i;
    p.time_stamp = i * 40;
    const Bytes v =
        i % 4 == 0 ? Cat({Nal(0x67, 8), Nal(0x68, 3), Nal(0x65, 200 + i)}) : Nal(0x41, 50 + i);
    ASSERT_EQ(Feed(h_, &p, v), IMUX_OK);
    Output o = Take(h_);
    stream.insert(stream.end(), o.bytes.begin(), o.bytes.end());
    video.push_back(v);
    MX_INPUT_PARAM a = p;
    a.frame_type = IMUX_FRAME_AUDIO;
    const Bytes s(160, static_cast<uint8_t>(0xD5 + i));
    ASSERT_EQ(Feed(h_, &a, s), IMUX_OK);
    o = Take(h_);
    stream.insert(stream.end(), o.bytes.begin(), o.bytes.end());
    audio.push_back(s);
  }
  // The landed parser core of the format, block by block.
  VEK_DEMUX_PARAM dp{};
  ASSERT_EQ(VEKDemux_GetMemSize(&dp), 0);
  // Rounded up to whole 64-bit words, which also gives the parser memory aligned to 8 bytes.
  std::vector<uint64_t> memory((dp.memory_size + 7) / 8);
  dp.memory = memory.data();
  dp.header = stream.data();
  void* core = nullptr;
  ASSERT_EQ(VEKDemux_Create(&dp, &core), 0);
  std::vector<Bytes> v_back, a_back;
  std::vector<uint32_t> types;
  // The media header was handed over through dp.header, so parsing starts at the first group.
  size_t at = 40;
  while (at < stream.size()) {
    VEK_DEMUX_PROCESS io{stream.data() + at, static_cast<uint32_t>(stream.size() - at), 0, 0,
                         nullptr};
    ASSERT_EQ(VEKDemux_Process(&io, core), 0);
    if (io.output == nullptr) break;
    const VEK_DEMUX_OUTPUT& o = *io.output;
    const Bytes payload(o.payload, o.payload + o.payload_length);
    if (o.kind == VEK_KIND_VIDEO) {
      EXPECT_EQ(o.codec, 0x100u);
      v_back.push_back(payload);
      types.push_back(o.group_type);
    } else {
      EXPECT_EQ(o.codec, 0x7111u);
      a_back.push_back(payload);
    }
    // The parser reports how many bytes are left, so the next position is counted from the end of
    // the stream.
    at = stream.size() - io.remaining;
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_EQ(v_back, video);
  EXPECT_EQ(a_back, audio);
  ASSERT_EQ(types.size(), 12u);
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i], i % 4 == 0 ? IMUX_FRAME_I : IMUX_FRAME_P) << i;
  }
}

}  // namespace
