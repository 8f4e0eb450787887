// The RTP demuxer behind the demux handle: a media header and RTP packets
// written from their layouts, through the shared harness at every block
// schedule.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "diza_builders.h"
#include "diza_harness.h"
#include "private_descriptors.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

Bytes NoStart(const Bytes& nal) { return Bytes(nal.begin() + 4, nal.end()); }
Bytes Sps() { return NoStart(H264SpsNal(H264Sps{})); }
Bytes Pps() { return NoStart(H264PpsNal()); }
Bytes Idr() { return NoStart(H264SliceNal(5, 0, 7)); }
Bytes PSlice() { return NoStart(H264SliceNal(1, 0, 5, 4, -1, 4, 12)); }
Bytes Sc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) Append(&out, Cat({{0, 0, 0, 1}, u}));
  return out;
}

// The media header (as a record of its own) and the packets as records.
Bytes Capture(const std::vector<Bytes>& packets, uint16_t video = 0x100, uint16_t audio = 0x2001) {
  Bytes out = {40, 0, 0, 0};
  Append(&out, MediaHeader(DIZA_SYSTEM_RTP, video, audio, 2, 16, 44100));
  for (const Bytes& p : packets) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    Append(&out, p);
  }
  return out;
}

Bytes Video(uint32_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  RtpFields f;
  f.payload_type = 96;
  f.seq = seq;
  f.timestamp = ts;
  f.marker = marker;
  return RtpPacket(f, payload);
}

Bytes Stap(const std::vector<Bytes>& units) {
  Bytes p = {24};
  for (const Bytes& u : units) {
    PutBe(&p, u.size(), 2);
    Append(&p, u);
  }
  return p;
}

// RFC 3640 with one AU header (13-bit size, 3-bit index).
Bytes Aac(uint32_t seq, uint32_t ts, bool marker, const Bytes& au, uint32_t size) {
  RtpFields f;
  f.payload_type = 104;
  f.seq = seq;
  f.timestamp = ts;
  f.marker = marker;
  f.ssrc = 0x55;
  Bytes p = {0, 16, static_cast<uint8_t>(size >> 5), static_cast<uint8_t>(size << 3)};
  Append(&p, au);
  return RtpPacket(f, p);
}

TEST(DizaRtp, ParameterSetsAndSliceInThreePacketsMakeOneFrame) {
  const Bytes stream = Capture({Video(1, 3600, false, Sps()), Video(2, 3600, false, Pps()),
                                Video(3, 3600, true, Idr()), Video(4, 7200, true, PSlice())});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->data, Sc({Sps(), Pps(), Idr()}));
  EXPECT_EQ(video[0]->video.time_stamp, 40u);
  EXPECT_EQ(video[0]->video.frame_type, DIZA_FRAME_I);
  EXPECT_EQ(video[1]->data, Sc({PSlice()}));
  EXPECT_EQ(video[1]->video.stream_id, 0x11223344u);
}

// A video packet whose padding ends in multi-frame information (kind 1, the
// group start and end flags, index and count).
Bytes Grouped(uint32_t seq, uint32_t ts, bool marker, const Bytes& payload, bool start, bool end,
              uint8_t index, uint8_t count) {
  RtpFields f;
  f.seq = seq;
  f.timestamp = ts;
  f.marker = marker;
  f.padding = 4;
  f.padding_bytes = {0xFF, static_cast<uint8_t>(0x50 | (start ? 8 : 0) | (end ? 4 : 0)),
                     static_cast<uint8_t>(index << 4 | count)};
  return RtpPacket(f, payload);
}

Bytes GroupHeader(uint8_t index, uint8_t count, size_t length) {
  Bytes h = {1, 0, index, count};
  PutBe(&h, length, 4);
  h.resize(12, 0);
  return h;
}

TEST(DizaRtp, FragmentGroupsGetBlockHeaders) {
  const Bytes p2 = NoStart(H264SliceNal(1, 4, 5, 4, -1, 4, 12));
  const Bytes stream = Capture({
      Grouped(1, 3600, false, Stap({Sps(), Pps()}), true, false, 0, 1),
      Grouped(2, 3600, true, Idr(), false, true, 0, 1),
      Grouped(3, 7200, false, PSlice(), true, true, 0, 2),
      Grouped(4, 7200, true, p2, true, true, 1, 2),
      Grouped(5, 10800, false, PSlice(), false, true, 0, 1),  // no group is open
      Grouped(6, 10800, true, PSlice(), true, true, 0, 1),    // dropped up to its marker
      Grouped(7, 14400, true, PSlice(), true, true, 0, 1),
  });
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_GROUP});
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  const Bytes idr = Sc({Sps(), Pps(), Idr()});
  EXPECT_EQ(video[0]->data, Cat({GroupHeader(0, 1, idr.size()), idr}));
  EXPECT_EQ(video[0]->block_header, 1u);
  EXPECT_EQ(video[0]->video.frame_type, DIZA_FRAME_I);
  EXPECT_EQ(video[1]->data, Cat({GroupHeader(0, 2, PSlice().size() + 4), Sc({PSlice()}),
                                 GroupHeader(1, 2, p2.size() + 4), Sc({p2})}));
  EXPECT_EQ(video[1]->block_header, 2u);
  EXPECT_EQ(video[2]->video.time_stamp, 14400u / 90);
  EXPECT_EQ(video[2]->data, Cat({GroupHeader(0, 1, PSlice().size() + 4), Sc({PSlice()})}));
}

TEST(DizaRtp, ParameterSetsAloneWaitForThePicture) {
  const Bytes stream = Capture({Video(1, 3600, true, Stap({Sps(), Pps()})),
                                Video(2, 7200, true, Idr()), Video(3, 10800, true, PSlice())});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->data, Sc({Sps(), Pps(), Idr()}));
  EXPECT_EQ(video[0]->video.time_stamp, 80u);
}

TEST(DizaRtp, AacBehindOneAdtsHeaderPerFrame) {
  const Bytes au(200, 0x5A);
  const Bytes first(au.begin(), au.begin() + 120), second(au.begin() + 120, au.end());
  const Bytes stream = Capture({Video(1, 0, true, Cat({Stap({Sps(), Pps()}), {}})),
                                Video(2, 0, true, Idr()), Aac(1, 44100, true, au, 200),
                                // One frame over two packets (each with its own AU header, as the
                                // core reads them): one ADTS header in front.
                                Aac(2, 45124, false, first, 120), Aac(3, 45124, true, second, 80)});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto audio = run.Of(DIZA_CODEC_AAC);
  ASSERT_EQ(audio.size(), 2u);
  for (const DemuxedFrame* f : audio) {
    ASSERT_EQ(f->data.size(), 207u);
    EXPECT_EQ(((f->data[3] & 3u) << 11) | (f->data[4] << 3) | (f->data[5] >> 5), 207u);
    EXPECT_EQ(Bytes(f->data.begin() + 7, f->data.end()), au);
  }
  EXPECT_EQ(audio[0]->audio.time_stamp, 44100u / 44);  // the clock in whole kHz
  EXPECT_EQ(audio[0]->audio.sample_rate, 44100u);
}

TEST(DizaRtp, ALostPacketDropsItsFrameAndMarksTheNext) {
  const Bytes idr = Idr();
  const Bytes fu_a = {28, static_cast<uint8_t>(0x80 | 5)};  // FU-A start, type 5
  const size_t half = (idr.size() - 1) / 2;
  Bytes start = fu_a;
  start.insert(start.end(), idr.begin() + 1, idr.begin() + 1 + half);
  Bytes end = {28, 0x40 | 5};
  end.insert(end.end(), idr.begin() + 1 + half, idr.end());
  const Bytes stream =
      Capture({Video(1, 0, true, Stap({Sps(), Pps()})), Video(2, 0, true, idr),
               Video(3, 3600, false, start),
               // sequence 4 lost
               Video(5, 3600, true, end), Video(6, 7200, true, Stap({Sps(), Pps()})),
               Video(7, 7200, true, idr), Video(8, 10800, true, PSlice())});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0]->video.time_stamp, 0u);
  EXPECT_EQ(video[1]->video.time_stamp, 80u);  // the damaged frame at 40 never came
  EXPECT_EQ(video[1]->data, Sc({Sps(), Pps(), Idr()}));
  EXPECT_EQ(video[2]->video.time_stamp, 120u);
}

TEST(DizaRtp, AggregationUnitsMustLieInThePacket) {
  Bytes stap = Stap({Sps(), Pps()});
  stap[1] = 0x7F;  // the first unit claims more than the packet holds
  const Bytes stream = Capture({Video(1, 0, true, stap), Video(2, 3600, true, Stap({Sps(), Pps()})),
                                Video(3, 3600, true, Idr())});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
  EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].data, Sc({Sps(), Pps(), Idr()}));
}

TEST(DizaRtp, HeaderBareInFrontOfTheRecords) {
  // The format conversion writes its RTP files with the header unprefixed:
  // they read as the recorder's, where the header is a record of its own.
  const Bytes recorded = Capture({Video(1, 0, true, Stap({Sps(), Pps()})), Video(2, 0, true, Idr()),
                                  Video(3, 3600, true, Idr())});
  const Bytes converted(recorded.begin() + 4, recorded.end());
  const DemuxRun a = RunEverySchedule(Param(DIZA_SYSTEM_RTP), recorded);
  const DemuxRun b = RunEverySchedule(Param(DIZA_SYSTEM_RTP), converted);
  ASSERT_EQ(a.frames.size(), 2u);
  EXPECT_EQ(b.frames, a.frames);
  EXPECT_EQ(b.errors, a.errors);
}

TEST(DizaRtp, HeaderAndStreamTable) {
  // No media header: refused.
  EXPECT_EQ(RunHandle(Param(DIZA_SYSTEM_RTP), Bytes(60, 0x80), {0, 0}).errors,
            std::vector<int32_t>{DIZA_E_STREAM_HEADER});
  // At most 16 entries in the caller's table.
  DIZA_PARAM p = Param(DIZA_SYSTEM_RTP);
  p.count = 17;
  void* h = nullptr;
  EXPECT_EQ(DIZA_CreateHandle(&p, &h), DIZA_E_ARGUMENT);
  // A caller's table: H.264 on payload type 100.
  p.count = 1;
  p.streams[0] = {DIZA_CODEC_H264, 100};
  RtpFields f;
  f.payload_type = 100;
  f.marker = true;
  const Bytes stream = Capture({RtpPacket(f, Stap({Sps(), Pps()})),
                                [&] {
                                  RtpFields g = f;
                                  g.seq = 1;
                                  return RtpPacket(g, Idr());
                                }()},
                               0, 0x7111);
  DemuxRun run = RunEverySchedule(p, stream);
  ASSERT_EQ(run.frames.size(), 1u);
}

}  // namespace

namespace {

using namespace qv::demux::testing;

Bytes Record(const Bytes& packet) {
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(packet.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  Append(&out, packet);
  return out;
}

TEST(DizaRtp, EncapsulatedOutputHandsOutThePacketsOfEachFrame) {
  const Bytes sets = Video(1, 3600, false, Stap({Sps(), Pps()}));
  const Bytes idr = Video(2, 3600, true, Idr());
  const Bytes aac = Aac(1, 44100, true, Bytes(200, 0x5A), 200);
  const Bytes p1 = Video(3, 7200, false, PSlice());  // ended by the next time stamp
  Bytes malformed = Video(4, 9000, true, PSlice());
  malformed[0] = 0x40;  // RTP version 1
  const Bytes p2 = Video(4, 10800, true, PSlice());
  const Bytes stream = Capture({sets, idr, aac, p1, malformed, p2});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP, DIZA_OUT_ENCAPSULATED), stream);
  ASSERT_EQ(run.frames.size(), 4u);
  EXPECT_EQ(run.frames[0].data, Cat({Record(sets), Record(idr)}));
  EXPECT_EQ(run.frames[0].video.frame_type, DIZA_FRAME_I);
  EXPECT_EQ(run.frames[1].media_type, DIZA_CODEC_AAC);
  EXPECT_EQ(run.frames[1].data, Record(aac));
  // The packet that opened the next frame is not in this one's bytes, and
  // the malformed packet is in none.
  EXPECT_EQ(run.frames[2].data, Record(p1));
  EXPECT_EQ(run.frames[2].video.frame_type, DIZA_FRAME_P);
  EXPECT_EQ(run.frames[3].data, Record(p2));
  EXPECT_EQ(run.frames[3].video.time_stamp, 10800u / 90);

  // Encapsulated output and frames by time stamp only cannot go together.
  const DemuxRun refused = RunHandle(
      Param(DIZA_SYSTEM_RTP, DIZA_OUT_ENCAPSULATED | DIZA_OUT_TRUST_CONTAINER), stream, {0, 0});
  EXPECT_EQ(refused.errors, std::vector<int32_t>{DIZA_E_OUTPUT_TYPE});
  EXPECT_TRUE(refused.frames.empty());
}

TEST(DizaRtp, EncapsulatedBytesThatNoFrameTakesAreBounded) {
  // 70 MB of packets of a payload type that no stream has, then a key frame:
  // the container bytes are let go past 64 MiB instead of growing with them.
  std::vector<Bytes> packets;
  RtpFields f;
  f.payload_type = 50;
  for (uint32_t i = 0; i < 4400; ++i) {
    f.seq = i;
    packets.push_back(RtpPacket(f, Bytes(16000, 0x33)));
  }
  const Bytes idr = Video(1, 3600, true, Stap({Sps(), Pps(), Idr()}));
  packets.push_back(idr);
  const DemuxRun run =
      RunHandle(Param(DIZA_SYSTEM_RTP, DIZA_OUT_ENCAPSULATED), Capture(packets), {0, 0});
  ASSERT_EQ(run.frames.size(), 1u);
  const Bytes& data = run.frames[0].data;
  EXPECT_LE(data.size(), (64u << 20) + 16100);
  const Bytes tail = Record(idr);
  ASSERT_GE(data.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.end() - tail.size()));
}

TEST(DizaRtp, FastCheckDescribesOnePacketAndLeavesTheDemuxAlone) {
  const Bytes sets = Video(1, 3600, false, Stap({Sps(), Pps()}));
  const Bytes idr = Video(2, 3600, true, Idr());
  const Bytes aac = Aac(1, 44100, true, Bytes(200, 0x5A), 200);
  const Bytes p1 = Video(3, 7200, true, PSlice());
  const Bytes stream = Capture({sets, idr, aac, p1});
  struct Expected {
    size_t length;
    uint32_t codec, boundary, frame_type, time_stamp;
  };
  const std::vector<Expected> expected = {
      {sets.size(), DIZA_CODEC_H264, 0, DIZA_FRAME_I, 40},
      {idr.size(), DIZA_CODEC_H264, 1, DIZA_FRAME_I, 40},  // the frame's first packet decides
      {aac.size(), DIZA_CODEC_AAC, 1, 0, 0},
      {p1.size(), DIZA_CODEC_H264, 1, DIZA_FRAME_P, 80},
  };
  auto probe_all = [&](void* h) {
    size_t at = 0;
    for (const Expected& e : expected) {
      _DIZA_INPUT_DATA_ in{stream.data() + at, static_cast<uint32_t>(stream.size() - at), 0};
      _DIZA_OUTPUT_INFO_ info{};
      ASSERT_EQ(DIZA_FastCheck(h, &in, &info), 0);
      const size_t skipped = at == 0 ? 44 : 0;  // the media header's record
      EXPECT_EQ(info.packet, stream.data() + at + skipped + 4);
      EXPECT_EQ(info.packet_length, e.length);
      EXPECT_EQ(in.remain, stream.size() - at - skipped - 4 - e.length);
      EXPECT_EQ(info.codec, e.codec);
      EXPECT_EQ(info.frame_boundary, e.boundary);
      if (e.codec == DIZA_CODEC_H264) {
        EXPECT_EQ(info.frame_type, e.frame_type);
        EXPECT_EQ(info.time_stamp, e.time_stamp);
        // The size of the parameter sets (a P frame alone has none).
        EXPECT_EQ(info.width, e.frame_type == DIZA_FRAME_I ? 64 : 0);
        EXPECT_EQ(info.height, e.frame_type == DIZA_FRAME_I ? 48 : 0);
        EXPECT_EQ(info.stream_id, 0x11223344u);
      } else {
        EXPECT_EQ(info.sample_rate, 44100u);  // from the media header
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.audio_time_stamp, 44100u / 44);
      }
      at = stream.size() - in.remain;
    }
  };
  const DemuxRun plain = RunHandle(Param(DIZA_SYSTEM_RTP), stream, {0, 0});
  const DemuxRun probed = RunHandle(Param(DIZA_SYSTEM_RTP), stream, {0, 0}, probe_all);
  ASSERT_EQ(plain.frames.size(), 3u);
  EXPECT_EQ(probed.frames, plain.frames);
  EXPECT_EQ(probed.errors, plain.errors);

  // The first probe needs the media header; a block under 12 bytes waits.
  void* h = nullptr;
  DIZA_PARAM p = Param(DIZA_SYSTEM_RTP);
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  _DIZA_INPUT_DATA_ in{stream.data() + 44, static_cast<uint32_t>(stream.size() - 44), 0};
  _DIZA_OUTPUT_INFO_ info{};
  EXPECT_EQ(DIZA_FastCheck(h, &in, &info), DIZA_E_STREAM_HEADER);
  in = {stream.data(), 44 + 8, 0};
  EXPECT_EQ(DIZA_FastCheck(h, &in, &info), DIZA_E_NEED_DATA);
  EXPECT_EQ(in.remain, 8u);
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
}

}  // namespace

namespace {

using namespace qv::demux::testing;

struct Reported {
  std::vector<uint32_t> codes;
  std::vector<uint64_t> values;
  static void Keep(_DIZA_ANA_ERROR_INFO_* info, void* user) {
    auto* self = static_cast<Reported*>(user);
    self->codes.push_back(info->code);
    self->values.push_back(info->reserved1);
  }
  HandleSetup Setup() {
    return [this](void* h) { DIZA_SetErrorInfoCB(h, &Reported::Keep, 0, this); };
  }
};

// Damage the RTP core finds in a packet is reported with its own code; the
// key frames around it come out.
TEST(DizaRtp, CoreFlagsAreReported) {
  Bytes version_one = Video(3, 3600, true, PSlice());
  version_one[0] = 0x40;
  RtpFields priv;
  priv.payload_type = 112;  // the private stream of the header's table
  priv.seq = 3;
  priv.extension = true;
  priv.profile = 0x0004;
  priv.extension_data = Bytes(8, 1);
  Bytes long_extension = RtpPacket(priv, {});
  long_extension[15] = 9;  // 36 bytes announced, 8 there
  struct Case {
    const char* name;
    Bytes damage;
    uint32_t next_seq;
    uint32_t code;
  } cases[] = {
      {"a lost packet", Video(3, 3600, true, PSlice()), 4, 0x01040101},
      // Packets the core refuses are not counted.
      {"not RTP version 2", version_one, 2, 0x01040100},
      {"an extension past the packet", long_extension, 2, 0x01FF0007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged packet stands between two key frames; in the first case
    // it comes with sequence number 3 after 1.
    const Bytes stream = Capture({Video(1, 0, true, Stap({Sps(), Pps(), Idr()})), c.damage,
                                  Video(c.next_seq, 7200, true, Stap({Sps(), Pps(), Idr()}))});
    Reported reports;
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream, reports.Setup());
    EXPECT_EQ(reports.codes, std::vector<uint32_t>(Schedules().size(), c.code));
    const auto video = run.Of(DIZA_CODEC_H264);
    ASSERT_GE(video.size(), 2u);
    EXPECT_EQ(video.front()->video.time_stamp, 0u);
    EXPECT_EQ(video.back()->video.time_stamp, 80u);
  }
}

// The first audio packet's codec replaces the media header's when they
// differ, with one report carrying the header's first 8 bytes.
TEST(DizaRtp, TheFirstAudioPacketUpdatesTheMediaHeader) {
  for (const uint16_t header_audio : {DIZA_CODEC_AAC, DIZA_CODEC_G711U}) {
    SCOPED_TRACE(header_audio);
    DIZA_PARAM p = Param(DIZA_SYSTEM_RTP);
    p.count = 2;
    p.streams[0] = {DIZA_CODEC_H264, 96};
    p.streams[1] = {DIZA_CODEC_G711U, 0};
    std::vector<Bytes> packets = {Video(1, 0, true, Stap({Sps(), Pps(), Idr()}))};
    for (uint32_t i = 0; i < 3; ++i) {
      RtpFields f;
      f.payload_type = 0;
      f.seq = i;
      f.timestamp = 160 * i;
      f.ssrc = 0x77;
      packets.push_back(RtpPacket(f, Bytes(160, static_cast<uint8_t>(i))));
    }
    const Bytes stream = Capture(packets, DIZA_CODEC_H264, header_audio);
    Reported reports;
    const DemuxRun run = RunEverySchedule(p, stream, reports.Setup());
    uint64_t first8 = 0;
    memcpy(&first8, stream.data() + 4, 8);
    const size_t expected = header_audio == DIZA_CODEC_G711U ? 0 : Schedules().size();
    EXPECT_EQ(reports.codes, std::vector<uint32_t>(expected, 0x01FF0002));
    EXPECT_EQ(reports.values, std::vector<uint64_t>(expected, first8));
    EXPECT_EQ(run.Of(DIZA_CODEC_G711U).size(), 3u);
  }
}

// A video packet that carries our basic descriptor (date and time) in its
// header extension: a private item of type 1 behind an empty item.
Bytes BasicDescriptor() {
  Bytes basic(16);
  const PSDSC_TIME t = {2024, 5, 6, 7, 8, 9, 10};
  PSDSC_fill_basic_descriptor(basic.data(), &t, 0, PSDSC_COMPANY_MARK, 0x82, 0x0102);
  return basic;
}

// A video packet whose header extension carries `descriptor` as a private
// item of type 1 behind an empty item.
Bytes DescribedPacket(uint32_t seq, uint32_t ts, bool marker, const Bytes& descriptor,
                      const Bytes& payload) {
  RtpFields f;
  f.seq = seq;
  f.timestamp = ts;
  f.marker = marker;
  f.extension = true;
  f.profile = 0x1000;
  f.extension_data = Cat({{0, 0, 0xFF, static_cast<uint8_t>(4 + descriptor.size()), 0, 1, 0,
                           static_cast<uint8_t>(descriptor.size() / 4)},
                          descriptor});
  return RtpPacket(f, payload);
}

Bytes DescribedVideo(uint32_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  return DescribedPacket(seq, ts, marker, BasicDescriptor(), payload);
}

// Encrypted frames cannot be probed: each takes the kind of the packet that
// began its last NAL unit (a fragment's first packet, which the core types
// by the fragment's unit type), not the kind of the packet that ended it
// (the core calls every later packet of a described fragment a key unit).
TEST(DizaRtp, EncryptedFramesTakeTheKindOfTheirLastNalStart) {
  Bytes basic = BasicDescriptor();
  // The encryption descriptor: one key, encryption type 1.
  Append(&basic, {PSDSC_TAG_ENCRYPT, 6, 0, 0, 0x01, 0x10, 0xFF, 0xFF});
  // Every packet says it is encrypted. The core gives a described
  // fragment's later packets the key class: only the first one's counts.
  auto fragment = [&](uint32_t seq, uint32_t ts, uint8_t unit_type, bool start, bool end) {
    Bytes payload = {0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | unit_type)};
    payload.resize(40, static_cast<uint8_t>(seq));
    return DescribedPacket(seq, ts, end, basic, payload);
  };
  const Bytes stream =
      Capture({fragment(1, 0, 5, true, false), fragment(2, 0, 5, false, true),
               fragment(3, 3600, 1, true, false), fragment(4, 3600, 1, false, false),
               fragment(5, 3600, 1, false, true), fragment(6, 7200, 5, true, false),
               fragment(7, 7200, 5, false, true)});
  const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP, DIZA_OUT_KEEP_ENCRYPTED), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(EncryptedFrameTypes(run),
            (std::vector<uint32_t>{DIZA_FRAME_I, DIZA_FRAME_P, DIZA_FRAME_I}));
}

// A media header of version 2 or later whose coding flags say lean coding
// has P frames of described streams typed by their layer (a NAL header of
// 0x41: the lowest layer above the base).
TEST(DizaRtp, LeanCodingFromTheMediaHeaderTypesPFramesByLayer) {
  struct Case {
    const char* name;
    uint16_t version;
    uint8_t coding_flags;
    uint32_t p_type;
  } cases[] = {
      {"version 2, lean", 0x0102, 1, DIZA_FRAME_LEAN_P_LOW},
      {"version 2, not lean", 0x0102, 0, DIZA_FRAME_P},
      {"version 1, lean flag", 0x0101, 1, DIZA_FRAME_P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Capture({DescribedVideo(1, 0, true, Stap({Sps(), Pps(), Idr()})),
                            DescribedVideo(2, 3600, true, PSlice())});
    stream[4 + 4] = static_cast<uint8_t>(c.version);
    stream[4 + 5] = static_cast<uint8_t>(c.version >> 8);
    stream[4 + 24] = c.coding_flags;
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP), stream);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(run.frames[0].video.frame_type, DIZA_FRAME_I);
    EXPECT_EQ(run.frames[0].described, 1u);
    EXPECT_EQ(run.frames[1].video.frame_type, c.p_type);
  }
}

// The probe keeps an absolute time: the description's at a key frame,
// advanced by the time stamps after it.
TEST(DizaRtp, FastCheckKeepsTheAbsoluteTimeOfDescribedKeyFrames) {
  const Bytes idr = DescribedVideo(1, 0, true, Stap({Sps(), Pps(), Idr()}));
  const Bytes p = DescribedVideo(2, 3600, true, PSlice());
  const Bytes stream = Capture({idr, p});
  void* h = nullptr;
  DIZA_PARAM param = Param(DIZA_SYSTEM_RTP);
  ASSERT_EQ(DIZA_CreateHandle(&param, &h), 0);
  std::vector<_DIZA_SYSTEMTIME> times;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    _DIZA_INPUT_DATA_ in{stream.data() + at, static_cast<uint32_t>(stream.size() - at), 0};
    _DIZA_OUTPUT_INFO_ info{};
    ASSERT_EQ(DIZA_FastCheck(h, &in, &info), 0);
    times.push_back(info.absolute_time);
    at = stream.size() - in.remain;
  }
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
  const _DIZA_SYSTEMTIME& key = times[0];
  EXPECT_EQ(std::vector<int>({key.wYear, key.wMonth, key.wDay, key.wHour, key.wMinute, key.wSecond,
                              key.wMilliseconds}),
            std::vector<int>({2024, 5, 6, 7, 8, 9, 10}));
  const _DIZA_SYSTEMTIME& later = times[1];
  EXPECT_EQ(std::vector<int>({later.wSecond, later.wMilliseconds}), std::vector<int>({9, 50}));
}

// A private frame over two packets of the private stream: each packet's
// header extension is a private block; later packets repeat the frame's
// 12-byte header, which the frame takes only once.
Bytes PrivatePacket(uint32_t seq, uint32_t ts, bool marker, const Bytes& block_data) {
  RtpFields f;
  f.payload_type = 112;
  f.seq = seq;
  f.timestamp = ts;
  f.marker = marker;
  f.ssrc = 0x99;
  f.extension = true;
  f.profile = 0x0004;
  f.extension_data = block_data;
  return RtpPacket(f, {});
}

TEST(DizaRtp, PrivateFramesAndTheirProbe) {
  const Bytes head = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes first = Cat({head, Bytes(16, 0x11)}), second = Cat({head, Bytes(8, 0x22)});
  const Bytes p1 = PrivatePacket(1, 9000, false, first), p2 = PrivatePacket(2, 9000, true, second);
  const Bytes stream = Capture({Video(1, 0, true, Stap({Sps(), Pps(), Idr()})), p1, p2});
  const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_RTP, DIZA_OUT_PRIVATE_AS_IS), stream);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto priv = run.Of(DIZA_CODEC_PRIVATE);
  ASSERT_EQ(priv.size(), 1u);
  // The first block whole (type 4, 6 words), then the second's data behind
  // the repeated header.
  EXPECT_EQ(priv[0]->data, Cat({{0, 4, 0, 6}, first, Bytes(8, 0x22)}));
  EXPECT_EQ(priv[0]->priv.private_type, 4u);
  EXPECT_EQ(priv[0]->priv.time_stamp, 100u);

  // The probe of a private packet: its type and time stamp.
  void* h = nullptr;
  DIZA_PARAM p = Param(DIZA_SYSTEM_RTP);
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  const Bytes probe = Capture({p1});
  _DIZA_INPUT_DATA_ in{probe.data(), static_cast<uint32_t>(probe.size()), 0};
  _DIZA_OUTPUT_INFO_ info{};
  ASSERT_EQ(DIZA_FastCheck(h, &in, &info), 0);
  EXPECT_EQ(info.codec, DIZA_CODEC_PRIVATE);
  EXPECT_EQ(info.packet_length, p1.size());
  EXPECT_EQ(info.private_type, 4u);
  EXPECT_EQ(info.private_time_stamp, 100u);
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
}

}  // namespace
