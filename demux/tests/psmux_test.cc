#include "psmux.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "diza_harness.h"
#include "mpeg2_builder.h"
#include "mpeg2_demux.h"
#include "pack_number.h"
#include "psmux_builder.h"

namespace {

using namespace qv::demux::testing;

PSMUX_STREAM_INFO VideoAudio(uint32_t max_packet = 5120) {
  PSMUX_STREAM_INFO s{};
  s.stream_flags = PSMUX_STREAM_VIDEO | PSMUX_STREAM_AUDIO;
  s.mux_rate = 500000;
  s.max_packet_size = max_packet;
  s.video_stream_type = 0x1B;
  s.audio_stream_type = 0x0F;
  s.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO | PSMUX_DSC_AUDIO;
  s.private_signalling = 1;
  for (int i = 0; i < 16; ++i) s.device_id[i] = static_cast<uint8_t>(i);
  s.video.width = 1280;
  s.video.height = 720;
  s.video.frame_interval = 3600;
  s.audio.sample_rate = 44100;
  s.audio.channels_minus1 = 1;
  s.video_count = 1;
  s.audio_count = 1;
  return s;
}

// Start offsets and lengths of the units of a program stream.
struct Unit {
  size_t at, size;
  uint8_t id;
};
std::vector<Unit> Units(const Bytes& ps) {
  std::vector<Unit> units;
  size_t i = 0;
  while (i + 4 <= ps.size()) {
    const uint8_t id = ps[i + 3];
    size_t size = 0;
    if (id == 0xBA) {
      size = 14 + (ps[i + 13] & 7);
    } else {
      size = 6 + ((ps[i + 4] << 8) | ps[i + 5]);
    }
    units.push_back({i, size, id});
    i += size;
  }
  return units;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 7);
  return b;
}

TEST(Psmux, LargePFrameSplitsIntoFullPackets) {
  Mux mux(VideoAudio(5120));
  Bytes out;
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_P), Pattern(12000), &out), 1);
  const std::vector<Unit> units = Units(out);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].id, 0xBA);
  EXPECT_EQ(units[0].size, 20u);
  EXPECT_EQ(units[1].size, 5108u);
  EXPECT_EQ(units[2].size, 5108u);
  size_t payload = 0;
  for (size_t k = 1; k < units.size(); ++k) {
    const uint8_t* p = out.data() + units[k].at;
    EXPECT_EQ(units[k].size % 4, 0u) << k;
    EXPECT_EQ(p[3], 0xE0);
    EXPECT_EQ(p[6] & 0x08, 0x08);  // PES_priority
    const uint32_t header = p[8];
    payload += units[k].size - 9 - header;
    // The flags byte ends the header: 0xFD on the first PES, bit 0 cleared on the last.
    const uint8_t flags = p[8 + header];
    EXPECT_EQ(flags, k == 1 ? 0xFD : (k == 3 ? 0xFE : 0xFF)) << k;
    EXPECT_EQ((p[7] & 0x80) != 0, k == 1);  // the PTS on the first PES only
  }
  EXPECT_EQ(payload, 12000u);
  EXPECT_EQ(out.data()[16], 0xA1);  // the private value in the pack stuffing
}

TEST(Psmux, BFramesGetNoPackHeaderAndNoPriority) {
  Mux mux(VideoAudio());
  Bytes out;
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_B), Pattern(100), &out), 1);
  ASSERT_EQ(out[3], 0xE0);
  EXPECT_EQ(out[6] & 0x08, 0);
}

TEST(Psmux, KeyFrameWithMapAndDescriptors) {
  PSMUX_STREAM_INFO info = VideoAudio();
  info.stream_flags = PSMUX_STREAM_VIDEO;
  info.descriptor_flags = PSMUX_DSC_BASIC | PSMUX_DSC_DEVICE | PSMUX_DSC_VIDEO;
  Mux mux(info);
  Bytes out;
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_I, true), Pattern(100), &out), 1);
  ASSERT_GT(out.size(), 44u);
  EXPECT_EQ(out[3], 0xBA);
  EXPECT_EQ(out[23], 0xBB);
  const uint8_t* map = out.data() + 44;
  ASSERT_EQ(map[3], 0xBC);
  EXPECT_EQ((map[8] << 8) | map[9], 36);
  const size_t es_map = 10 + 36;
  EXPECT_EQ((map[es_map] << 8) | map[es_map + 1], 4 + 16);
  EXPECT_EQ((map[es_map + 4] << 8) | map[es_map + 5], 16);
  // The CRC over the whole map, its own bytes included, leaves no residue.
  const size_t map_size = 6 + ((map[4] << 8) | map[5]);
  EXPECT_EQ(Mpeg2Crc(map, map_size), 0u);
  // A second map counts its version on.
  const size_t first = out.size();
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_I, true), Pattern(100), &out), 1);
  EXPECT_EQ(out[first + 44 + 6], 0xE1);
}

TEST(Psmux, StreamInfoRules) {
  PSMUX_STREAM_INFO info = VideoAudio(100000);
  Mux big(info);
  EXPECT_EQ(big.info().max_packet_size, 65496u);
  Mux mux(VideoAudio());
  PSMUX_PROCESS_PARAM f = FrameParam(PSMUX_FRAME_P);
  f.stream_index = 1;
  Bytes out;
  EXPECT_EQ(mux.Frame(f, Pattern(10), &out), static_cast<int32_t>(0x80000003));
  EXPECT_EQ(mux.Frame(FrameParam(6), Pattern(10), &out), static_cast<int32_t>(0x80000003));
  EXPECT_TRUE(out.empty());
  // More than 16 streams of a kind: no handle.
  PSMUX_PARAM p{};
  alignas(8) uint8_t memory[304];
  p.memory = memory;
  p.stream_info = VideoAudio();
  p.stream_info.video_count = 17;
  void* h = nullptr;
  EXPECT_EQ(PSMUX_Create(&p, &h), 0);
  EXPECT_EQ(PSMUX_GetMemSize(nullptr), static_cast<int32_t>(0x80000000));
}

TEST(Psmux, OutputOneByteShortWritesNothing) {
  Mux mux(VideoAudio());
  Bytes full;
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_I, true), Pattern(9000), &full), 1);
  Mux again(VideoAudio());
  Bytes out = {0x55, 0x66};
  const int32_t r =
      again.Frame(FrameParam(PSMUX_FRAME_I, true), Pattern(9000), &out, full.size() - 1);
  EXPECT_EQ(r, static_cast<int32_t>(0x80000001));
  EXPECT_EQ(out, (Bytes{0x55, 0x66}));
  EXPECT_EQ(again.last().written, 2u);
}

TEST(Psmux, VersionTwoStuffing) {
  PSMUX_STREAM_INFO info = VideoAudio();
  info.version2 = 1;
  Mux mux(info);
  PSMUX_PROCESS_PARAM f = FrameParam(PSMUX_FRAME_I);
  f.private_first = 1;
  f.private_nibble = 0xA;
  f.private_low_nibble = 0x5;
  f.end_mark_c = 1;
  Bytes out;
  ASSERT_EQ(mux.Frame(f, Pattern(50), &out), 1);
  const std::vector<Unit> units = Units(out);
  ASSERT_EQ(units.size(), 2u);
  const uint8_t* p = out.data() + units[1].at;
  const uint32_t header = p[8];
  EXPECT_GE(header, 5u + 6u);
  EXPECT_EQ(units[1].size % 4, 0u);
  EXPECT_EQ(p[9 + 5], 0x40 | 8 | 4);  // I frame code, first, end mark C on the last PES
  EXPECT_EQ(p[9 + 6], 0xA5);
  EXPECT_EQ(p[8 + header], 0xFD & ~1 & ~4);
  EXPECT_EQ(mux.last().private_first, 0u);
}

// Frames of the three private types under the header rules: the first packet's length field
// counts its own words and a copy of the header leads every later packet. Bytes 7 and 8 take the
// packet count and 0 where they belong to the info header; a picture frame (type 13) has none,
// so there they are the picture's and stay as given.
TEST(Psmux, PrivateFramesUnderTheHeaderRules) {
  const struct {
    uint8_t type[2];
    bool counted;  // bytes 7 and 8 hold the packet count and 0
  } cases[] = {{{0x00, 0x0D}, false}, {{0x08, 0x04}, true}, {{0x01, 0x01}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.type[0]) << " " << int(c.type[1]));
    PSMUX_STREAM_INFO info = VideoAudio(200);
    info.stream_flags |= PSMUX_STREAM_PRIVATE;
    Mux mux(info);
    Bytes frame = Pattern(400);
    const Bytes header = {c.type[0], c.type[1], 0x00, 0x63, 1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(header.begin(), header.end(), frame.begin());
    const Bytes before = frame;
    Bytes out;
    ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_PRIVATE), frame, &out), 1);
    EXPECT_EQ(frame, before);  // the caller's frame is left alone
    const std::vector<Unit> units = Units(out);
    ASSERT_GE(units.size(), 3u);
    size_t total = 0;
    for (size_t k = 0; k < units.size(); ++k) {
      const uint8_t* p = out.data() + units[k].at;
      ASSERT_EQ(p[3], 0xBD);
      EXPECT_LE(units[k].size, 188u);
      const uint8_t* body = p + 9 + p[8];
      const size_t payload = units[k].size - 9 - p[8];
      if (k == 0) {
        EXPECT_EQ((body[2] << 8) | body[3], (payload - 4) / 4);
        EXPECT_EQ(body[7], c.counted ? 400 / 188 + 1 : 4);
        EXPECT_EQ(body[8], c.counted ? 0 : 5);
        EXPECT_TRUE(std::equal(body + 9, body + payload, frame.begin() + 9));
        total += payload;
      } else {
        // A copy of the header leads every following packet.
        EXPECT_EQ(body[0], c.type[0]);
        EXPECT_EQ(body[1], c.type[1]);
        EXPECT_EQ((body[2] << 8) | body[3], (payload - 12 + 8) / 4);
        EXPECT_TRUE(std::equal(body + 4, body + 12, frame.begin() + 4));
        total += payload - 12;
      }
    }
    EXPECT_EQ(total, 400u);
  }
  // Under 12 bytes there is no header to read.
  PSMUX_STREAM_INFO info = VideoAudio(200);
  info.stream_flags |= PSMUX_STREAM_PRIVATE;
  Mux mux(info);
  Bytes small;
  EXPECT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_PRIVATE), Bytes(11, 1), &small),
            static_cast<int32_t>(0x80000003));
}

// A picture frame (type 13: the type and length words, then the picture's 8-byte placement and
// the picture) packed and read back by the demux handle keeps its placement, in one packet and
// across several.
TEST(Psmux, APictureFrameKeepsItsPlacementThroughTheDemux) {
  for (size_t length : {96u, 1500u}) {
    SCOPED_TRACE(length);
    PSMUX_STREAM_INFO info = VideoAudio(512);
    info.stream_flags |= PSMUX_STREAM_PRIVATE;
    info.private_stream_type = 0xBD;
    Mux mux(info);
    Bytes picture = Pattern(length);
    picture[0] = 0x00, picture[1] = 0x0D;
    picture[2] = static_cast<uint8_t>((length - 4) / 4 >> 8);
    picture[3] = static_cast<uint8_t>((length - 4) / 4 & 0xFF);
    // Placement: value, kind, left 10 %, top 20 %, width 30 %, height 40 %, opacity 100 %.
    const Bytes placement = {0x01, 0x02, 0x83, 10, 20, 30, 40, 100};
    std::copy(placement.begin(), placement.end(), picture.begin() + 4);
    Bytes out;
    PSMUX_PROCESS_PARAM key = FrameParam(PSMUX_FRAME_I, true);
    ASSERT_EQ(mux.Frame(key, Pattern(300), &out), 1);
    PSMUX_PROCESS_PARAM priv = FrameParam(PSMUX_FRAME_PRIVATE);
    priv.pts = 45000;
    ASSERT_EQ(mux.Frame(priv, picture, &out), 1);
    PSMUX_PROCESS_PARAM p = FrameParam(PSMUX_FRAME_P);
    p.pts = 46800;
    ASSERT_EQ(mux.Frame(p, Pattern(200), &out), 1);
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT), out);
    const auto pictures = run.Of(DIZA_CODEC_PRIVATE);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->priv.private_type, 0x000Du);
    // The handle hands the frame on from its fifth byte: the placement first.
    ASSERT_GE(pictures[0]->data.size(), placement.size());
    EXPECT_EQ(Bytes(pictures[0]->data.begin(), pictures[0]->data.begin() + 8), placement);
    EXPECT_EQ(pictures[0]->data, Bytes(picture.begin() + 4, picture.end()));
  }
}

TEST(Psmux, DemuxGivesTheFramesBack) {
  Mux mux(VideoAudio(1024));
  Bytes out;
  const Bytes key = Pattern(3000);
  const Bytes audio = Pattern(300);
  const Bytes p = Pattern(1500);
  ASSERT_EQ(mux.Frame(FrameParam(PSMUX_FRAME_I, true), key, &out), 1);
  PSMUX_PROCESS_PARAM a = FrameParam(PSMUX_FRAME_AUDIO);
  a.pts = 46000;
  ASSERT_EQ(mux.Frame(a, audio, &out), 1);
  PSMUX_PROCESS_PARAM pf = FrameParam(PSMUX_FRAME_P);
  pf.pts = 46800;
  ASSERT_EQ(mux.Frame(pf, p, &out), 1);

  MPEG2_DEMUX_PARAM param{};
  param.system_type = MPEG2_SYSTEM_PS;
  param.max_streams = 8;
  struct Sink {
    std::vector<std::pair<uint32_t, Bytes>> frames;  // stream id, bytes
    std::vector<uint32_t> pts;
    uint32_t first_marks = 0;
    uint32_t last_marks = 0;
  } sink;
  param.callback = [](MPEG2_DEMUX_OUTPUT* o, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const bool first = o->private_info && o->private_info->flag_a;
    if (first || s->frames.empty() || s->frames.back().first != o->stream_id) {
      s->frames.push_back({o->stream_id, {}});
      s->pts.push_back(o->pts);
    }
    s->frames.back().second.insert(s->frames.back().second.end(), o->payload,
                                   o->payload + o->payload_length);
    s->first_marks += first;
    s->last_marks += o->private_info && o->private_info->flag_b;
  };
  param.user = &sink;
  ASSERT_EQ(MPEG2Demux_GetMemSize(&param), 0);
  std::vector<uint64_t> memory((param.memory_size + 7) / 8);
  param.memory = memory.data();
  void* h = nullptr;
  ASSERT_EQ(MPEG2Demux_Create(&param, &h), 0);
  MPEG2_DEMUX_PROCESS proc{};
  proc.data = out.data();
  proc.length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(MPEG2Demux_Process(&proc, h), 0);
  EXPECT_EQ(proc.error_flags, 0u);
  EXPECT_EQ(proc.remaining, 0u);
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].first, 0xE0u);
  EXPECT_EQ(sink.frames[0].second, key);
  EXPECT_EQ(sink.frames[1].first, 0xC0u);
  EXPECT_EQ(sink.frames[1].second, audio);
  EXPECT_EQ(sink.frames[2].second, p);
  EXPECT_EQ(sink.pts, (std::vector<uint32_t>{45000, 46000, 46800}));
  EXPECT_EQ(sink.first_marks, 3u);
  EXPECT_EQ(sink.last_marks, 3u);
}

// Pack stuffing never holds a start code: a number whose bytes hold
// 00 00 01 gets a seventh stuffing byte, 0xFF, between the zeros and the one.
TEST(Psmux, PackNumbersNeverHoldAStartCode) {
  const struct {
    uint32_t number;
    Bytes stuffing;  // from byte 16 on
  } cases[] = {
      {0xA1B2C3D4, {0xA1, 0xB2, 0xC3, 0xD4}},
      {0, {0, 0, 0, 0}},
      {0xFF, {0, 0, 0, 0xFF}},
      {0x1BC, {0, 0, 0xFF, 1, 0xBC}},  // a map that swallowed the next start code
      {0x1BE, {0, 0, 0xFF, 1, 0xBE}},  // padding
      {0x1E0, {0, 0, 0xFF, 1, 0xE0}},
      {0x100, {0, 0, 0xFF, 1, 0}},
      {0x1FF, {0, 0, 0xFF, 1, 0xFF}},
      {0x200, {0, 0, 2, 0}},
      {1, {0, 0, 0, 0xFF, 1}},
      {0x12000001, {0x12, 0, 0, 0xFF, 1}},
      {0x10001, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    for (const bool map : {false, true}) {
      PSMUX_STREAM_INFO info = VideoAudio();
      Mux mux(info);
      PSMUX_PROCESS_PARAM f = FrameParam(PSMUX_FRAME_I, map);
      f.private_value = c.number;
      Bytes out;
      ASSERT_EQ(mux.Frame(f, Pattern(100), &out), 1);
      const size_t pack = 16 + c.stuffing.size();
      const std::vector<Unit> units = Units(out);
      ASSERT_GE(units.size(), 2u);
      EXPECT_EQ(units[0].size, pack);
      EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + pack), c.stuffing);
      EXPECT_EQ(units[1].id, map ? 0xBB : 0xE0);
      EXPECT_EQ(units[1].at, pack);
      for (size_t i = 13; i + 3 <= pack + 2; ++i) {
        EXPECT_FALSE(out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1) << i;
      }
      uint32_t read = 0;
      ASSERT_TRUE(qv::demux::PackFrameNumber(out.data(), static_cast<uint32_t>(pack), &read));
      EXPECT_EQ(read, c.number);
    }
  }
}

// No number's bytes hold a start code, nor make one with the next unit's (what a reader that
// scans for start codes makes of them is judged by ffmpeg in the oracle tests).
TEST(Psmux, NoPackNumberHoldsAStartCode) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = 0; n < 0x20000; ++n) numbers.push_back(n);
  for (uint32_t high = 0; high < 0x100; ++high) {
    for (uint32_t low : {0u, 1u, 0x100u, 0x1BDu, 0x10001u, 0xFFFFFFu}) {
      numbers.push_back(high << 24 | low);
    }
  }
  for (const uint32_t n : numbers) {
    uint8_t pack[24] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0, 0xFF, 0xFF};
    const uint32_t count = qv::demux::PackNumberBytes(n, pack + 16);
    ASSERT_TRUE(count == 4 || count == 5);
    // The next unit's start code follows.
    pack[16 + count] = 0;
    pack[17 + count] = 0;
    pack[18 + count] = 1;
    for (uint32_t i = 14; i < 16 + count; ++i) {
      ASSERT_FALSE(pack[i] == 0 && pack[i + 1] == 0 && pack[i + 2] == 1) << n << " at " << i;
    }
  }
}

}  // namespace
