// The PS and TS demuxers behind the demux handle, on small streams written
// from their layouts; every stream goes through the shared harness at every
// block schedule.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "diza_builders.h"
#include "diza_harness.h"
#include "diza_mpeg2_demux.h"
#include "mpeg2_builder.h"
#include "private_descriptors.h"
#include "stream_builder.h"

namespace {

using namespace qv::demux::testing;

Bytes IdrFrame() { return Cat({H264SpsNal(H264Sps{}), H264PpsNal(), H264SliceNal(5, 0, 7)}); }
Bytes PFrame() { return H264SliceNal(1, 0, 5, 4, -1, 4, 12); }
Bytes AdtsFrame(uint8_t fill) {
  Bytes f = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};  // 44.1 kHz stereo, 16 bytes
  f.resize(16, fill);
  return f;
}

// A PES cut into TS packets of one PID with running continuity counters.
void PutPes(Bytes* ts, uint32_t pid, const Bytes& pes, uint8_t* counter) {
  for (size_t at = 0; at < pes.size(); at += 184) {
    const size_t n = std::min<size_t>(184, pes.size() - at);
    Append(ts, TsPacket(pid, at == 0, Bytes(pes.begin() + at, pes.begin() + at + n), (*counter)++));
  }
}

struct Reports {
  std::vector<uint32_t> codes;
  static void Keep(_DIZA_ANA_ERROR_INFO_* info, void* user) {
    static_cast<Reports*>(user)->codes.push_back(info->code);
  }
};

Bytes TsProgram(bool audio) {
  Bytes ts = TsPacket(0, true, Pat({{1, 0x1000}}));
  std::vector<PmtEntry> entries = {{0x1B, 0x100, {}}};
  if (audio) entries.push_back({0x0F, 0x101, {}});
  Append(&ts, TsPacket(0x1000, true, Pmt(1, 0x100, entries)));
  return ts;
}

// Program-stream video in fragment groups: the MFI bytes (kind 1, a group
// start and end flag, index and count) lead the PES header's private bytes,
// read once the map's basic descriptor names our system type.
Bytes MfiPes(int64_t pts, const Bytes& payload, bool start, bool end, uint8_t index,
             uint8_t count) {
  const uint8_t flags = static_cast<uint8_t>(0x50 | (start ? 8 : 0) | (end ? 4 : 0));
  return Pes(0xE0, pts, -1, payload,
             {0xFF, flags, static_cast<uint8_t>(index << 4 | count), 0xFF, 0xFF, 0xFF});
}

Bytes DescribedProgram() {
  Bytes basic(16);
  const PSDSC_TIME t = {2024, 5, 6, 7, 8, 9, 10};
  PSDSC_fill_basic_descriptor(basic.data(), &t, 0, PSDSC_COMPANY_MARK, 0x84, 0x0102);
  return Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}, basic)});
}

Bytes GroupHeader(uint8_t index, uint8_t count, size_t length) {
  Bytes h = {1, 0, index, count};
  PutBe(&h, length, 4);
  h.resize(12, 0);
  return h;
}

TEST(DizaPs, FragmentGroupsGetBlockHeaders) {
  const Bytes sps_pps = Cat({H264SpsNal(H264Sps{}), H264PpsNal()});
  const Bytes idr = H264SliceNal(5, 0, 7);
  const Bytes p1 = PFrame(), p2 = H264SliceNal(1, 4, 5, 4, -1, 4, 12);
  Bytes ps = DescribedProgram();
  // One group over two packets, then two groups of one packet each.
  Append(&ps, MfiPes(9000, sps_pps, true, false, 0, 1));
  Append(&ps, MfiPes(9000, idr, false, true, 0, 1));
  Append(&ps, MfiPes(12600, p1, true, true, 0, 2));
  Append(&ps, MfiPes(12600, p2, true, true, 1, 2));
  Append(&ps, Pes(0xE0, 16200, -1, PFrame()));
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0]->data, Cat({GroupHeader(0, 1, sps_pps.size() + idr.size()), sps_pps, idr}));
  EXPECT_EQ(video[0]->block_header, 1u);
  EXPECT_EQ(video[0]->video.frame_type, DIZA_FRAME_I);
  EXPECT_EQ(video[1]->data,
            Cat({GroupHeader(0, 2, p1.size()), p1, GroupHeader(1, 2, p2.size()), p2}));
  EXPECT_EQ(video[1]->block_header, 2u);
  EXPECT_EQ(video[2]->data, PFrame());  // no MFI bytes: no block header
  EXPECT_EQ(video[2]->block_header, 0u);
}

TEST(DizaPs, AGroupEndWithoutItsStartDropsTheFrame) {
  Bytes ps = DescribedProgram();
  Append(&ps, MfiPes(9000, IdrFrame(), true, true, 0, 1));
  Append(&ps, MfiPes(12600, PFrame(), false, true, 0, 1));  // no group is open
  Append(&ps, MfiPes(12600, PFrame(), true, true, 0, 1));   // the rest of that frame
  Append(&ps, MfiPes(16200, PFrame(), true, false, 0, 1));
  Append(&ps, MfiPes(16200, PFrame(), true, true, 0, 1));  // a second start in the open group
  Append(&ps, MfiPes(19800, PFrame(), true, true, 0, 1));
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS), ps);
  EXPECT_EQ(run.errors, (std::vector<int32_t>{DIZA_E_GROUP, DIZA_E_GROUP}));
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0]->container_time, 9000u / 2);  // the halved PTS
  EXPECT_EQ(video[1]->container_time, 19800u / 2);
  EXPECT_EQ(video[1]->data, Cat({GroupHeader(0, 1, PFrame().size()), PFrame()}));
}

TEST(DizaTs, VideoAndAudioFramesAlternateAsTheirPtsChange) {
  Bytes ts = TsProgram(true);
  uint8_t vc = 0, ac = 0;
  PutPes(&ts, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
  PutPes(&ts, 0x101, Pes(0xC0, 9000, -1, Cat({AdtsFrame(1), AdtsFrame(2)})), &ac);
  PutPes(&ts, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
  PutPes(&ts, 0x101, Pes(0xC0, 10800, -1, AdtsFrame(3)), &ac);
  PutPes(&ts, 0x100, Pes(0xE0, 16200, -1, PFrame()), &vc);
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_TS), ts);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0]->data, IdrFrame());
  EXPECT_EQ(video[0]->video.time_stamp, 100u);
  EXPECT_EQ(video[0]->video.stream_id, 0x100u);
  EXPECT_EQ(video[1]->video.time_stamp, 140u);
  EXPECT_EQ(video[2]->video.time_stamp, 180u);  // with the flush
  const auto audio = run.Of(DIZA_CODEC_AAC);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0]->data, Cat({AdtsFrame(1), AdtsFrame(2)}));
  EXPECT_EQ(audio[1]->data, AdtsFrame(3));
  EXPECT_EQ(audio[1]->audio.time_stamp, 120u);
}

TEST(DizaTs, AFrameWhoseTimeNeverChangesIsDroppedPastItsBound) {
  // Every PES repeats one time stamp, so nothing ends the frame: past 64 MiB
  // it is dropped as damaged and the next frame comes out whole.
  Bytes ts = TsProgram(false);
  uint8_t vc = 0;
  const Bytes chunk(60000, 0x5A);
  PutPes(&ts, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
  for (int i = 0; i < 1130; ++i) PutPes(&ts, 0x100, Pes(0xE0, 9000, -1, chunk), &vc);
  PutPes(&ts, 0x100, Pes(0xE0, 12600, -1, IdrFrame()), &vc);
  const DemuxRun run = RunHandle(Param(DIZA_SYSTEM_TS), ts, {0, 0});
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].data, IdrFrame());
  EXPECT_EQ(run.frames[0].video.time_stamp, 140u);
  EXPECT_NE(std::find(run.errors.begin(), run.errors.end(), DIZA_E_DATA), run.errors.end());
}

TEST(DizaTs, NullPacketsAreReportedAndDropNothing) {
  // A constant-rate stream stuffs with null packets inside a frame.
  Bytes ts = TsProgram(false);
  uint8_t vc = 0;
  const Bytes big = Cat({IdrFrame(), Bytes(400, 0x5A)});
  const Bytes pes = Pes(0xE0, 9000, -1, big);
  for (size_t at = 0, k = 0; at < pes.size(); at += 184, ++k) {
    const size_t n = std::min<size_t>(184, pes.size() - at);
    Append(&ts, TsPacket(0x100, at == 0, Bytes(pes.begin() + at, pes.begin() + at + n), vc++));
    Append(&ts, TsPacket(0x1FFF, false, Bytes(184, 0xFF)));
  }
  PutPes(&ts, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
  Reports reports;
  DemuxRun run = RunHandle(Param(DIZA_SYSTEM_TS), ts, {0, 0},
                           [&](void* h) { DIZA_SetErrorInfoCB(h, &Reports::Keep, 0, &reports); });
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].data, big);
  ASSERT_FALSE(reports.codes.empty());
  for (uint32_t c : reports.codes) EXPECT_EQ(c, 0x01030100u);
  EXPECT_EQ(RunEverySchedule(Param(DIZA_SYSTEM_TS), ts).frames.size(), 2u);
}

TEST(DizaTs, MediaHeaderInTheSecondBlockAndSeventeenVideoPids) {
  Bytes ts = TsProgram(false);
  uint8_t vc = 0;
  PutPes(&ts, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
  DIZA_PARAM p = Param(DIZA_SYSTEM_TS);
  void* h = nullptr;
  ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
  _DIZA_INPUT_DATA_ in{ts.data(), static_cast<uint32_t>(ts.size()), 0};
  EXPECT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);
  Bytes second = Cat({MediaHeader(DIZA_SYSTEM_TS, 0x100, 0)});
  PutPes(&second, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
  in = {second.data(), static_cast<uint32_t>(second.size()), 0};
  ASSERT_EQ(DIZA_InputData(h, &in), 0);  // the header skipped, the first frame out
  _DIZA_FRMAE_INFO f{};
  ASSERT_EQ(DIZA_OutputData(h, &f), 0);
  EXPECT_EQ(Bytes(f.data, f.data + f.length), IdrFrame());
  DIZA_DestoryHandle(h);
}

TEST(DizaMpeg2, PrivateBlockChains) {
  auto block = [](uint16_t type, const Bytes& payload) {
    Bytes b;
    PutBe(&b, type, 2);
    PutBe(&b, payload.size() / 4, 2);
    Append(&b, payload);
    return b;
  };
  const Bytes key = {1, 2, 3, 4};
  const Bytes first = block(7, Cat({key, {9, 9, 9, 9}, Bytes(8, 0x11)}));
  const Bytes same = block(7, Cat({key, {8, 8, 8, 8}, Bytes(8, 0x22)}));
  const Bytes other = block(7, Cat({{5, 6, 7, 8}, Bytes(4, 0x33)}));
  struct Case {
    const char* name;
    Bytes chain;
    uint32_t key_match;
    int64_t length;  // -1: no chain
    Bytes joined;
  } cases[] = {
      {"one block", first, 12, 20, first},
      {"PS: the same key loses 12", Cat({first, same}), 12, 28, Cat({first, Bytes(8, 0x22)})},
      {"PS: another key loses 4", Cat({first, other}), 12, 28,
       Cat({first, {5, 6, 7, 8}, Bytes(4, 0x33)})},
      {"TS: the same key loses 4", Cat({first, same}), 4, 36,
       Cat({first, key, {8, 8, 8, 8}, Bytes(8, 0x22)})},
      {"TS: another key loses 12", Cat({first, other}), 4, 20, first},
      {"types differ", Cat({first, block(8, Bytes(8, 0))}), 12, -1, {}},
      {"first block under 8 bytes", block(7, key), 12, -1, {}},
      {"block past the data", Bytes(first.begin(), first.end() - 4), 12, -1, {}},
      // A later block shorter than what its join removes.
      {"PS: 8-byte block keyed", Cat({first, block(7, key)}), 12, -1, {}},
      {"TS: 8-byte block not keyed", Cat({first, block(7, {5, 6, 7, 8})}), 4, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.chain;
    uint32_t type = 0;
    const int64_t n = DIZAMpeg2Demux::JoinPrivateChain(
        data.data(), static_cast<uint32_t>(data.size()), c.key_match, &type);
    EXPECT_EQ(n, c.length);
    if (n >= 0) {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + n), c.joined);
      EXPECT_EQ(type, 7u);
    }
  }
  Bytes many;
  for (int i = 0; i < 65; ++i)
    Append(&many, i == 0 ? first : block(7, Cat({{5, 6, 7, 8}, Bytes(8, 1)})));
  EXPECT_EQ(DIZAMpeg2Demux::JoinPrivateChain(many.data(), static_cast<uint32_t>(many.size()), 12,
                                             nullptr),
            -1);
}

// ---- program streams ----

Bytes PsVideoAudio() {
  Bytes ps = PackHeader(0);
  Append(&ps, ProgramStreamMap({{0x1B, 0xE0, {}}, {0x0F, 0xC0, {}}}));
  const Bytes idr = IdrFrame();
  const size_t half = idr.size() / 2;
  // A video frame in two PES packets with an audio packet between them.
  Append(&ps, Pes(0xE0, 9000, -1, Bytes(idr.begin(), idr.begin() + half)));
  Append(&ps, Pes(0xC0, 9000, -1, AdtsFrame(1)));
  Append(&ps, Pes(0xE0, -1, -1, Bytes(idr.begin() + half, idr.end())));
  Append(&ps, PackHeader(3600));
  Append(&ps, Pes(0xE0, 12600, -1, PFrame()));
  Append(&ps, Pes(0xC0, 10800, -1, AdtsFrame(2)));
  Append(&ps, Pes(0xE0, 16200, -1, PFrame()));
  return ps;
}

TEST(DizaPs, FramesAcrossInterleavedPacketsAndTheFlush) {
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS), PsVideoAudio());
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0]->data, IdrFrame());
  EXPECT_EQ(video[0]->video.stream_id, 0xE0u);
  EXPECT_EQ(video[2]->video.time_stamp, 180u);
  const auto audio = run.Of(DIZA_CODEC_AAC);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1]->data, AdtsFrame(2));
}

TEST(DizaPs, HeaderOnTheFirstBlockOnlyAndRefusedOutputTypes) {
  const Bytes stream =
      Cat({MediaHeader(DIZA_SYSTEM_PS, 0x100, 0x2001, 2, 16, 44100), PsVideoAudio()});
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS), stream);
  EXPECT_EQ(run.Of(DIZA_CODEC_H264).size(), 3u);
  // Pictures cut across packets have no container bytes of their own.
  const DemuxRun refused = RunHandle(
      Param(DIZA_SYSTEM_PS, DIZA_OUT_ENCAPSULATED | DIZA_OUT_TRUST_CONTAINER), stream, {0, 0});
  EXPECT_EQ(refused.create_result, 0);
  EXPECT_EQ(refused.errors, std::vector<int32_t>{DIZA_E_OUTPUT_TYPE});
  EXPECT_TRUE(refused.frames.empty());
}

// An H.264 stream whose packets cut its pictures anywhere: each packet's
// time stamp is that of the first picture beginning in it.
struct CutStream {
  std::vector<Bytes> pictures;
  std::vector<std::pair<int64_t, Bytes>> packets;  // PTS (-1: none), payload
};

CutStream PicturesAcrossPackets(const Bytes& damaged = {}) {
  CutStream c;
  const Bytes i = IdrFrame();
  const Bytes p2 = Cat({H264SliceNal(1, 0, 5), H264SliceNal(1, 4, 5)});  // two slices
  const Bytes p3 = H264SliceNal(1, 0, 5, 4, -1, 4, 20);
  const size_t half = i.size() / 2;
  c.pictures = {i, PFrame(), p2, p3, IdrFrame()};
  c.packets = {
      {9000, Bytes(i.begin(), i.begin() + half)},
      {-1, Bytes(i.begin() + half, i.end() - 4)},
      {12600, Cat({Bytes(i.end() - 4, i.end()), PFrame()})},
      // P3 begins where P2 did: the packet's stamp went to P2.
      {16200, Cat({p2, Bytes(p3.begin(), p3.begin() + 6)})},
      {-1, Bytes(p3.begin() + 6, p3.end())},
      {23400, Cat({damaged, IdrFrame()})},
      {27000, PFrame()},
  };
  c.pictures.push_back(PFrame());
  return c;
}

Bytes AsProgramStream(const CutStream& c) {
  Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}})});
  for (const auto& [pts, payload] : c.packets) Append(&ps, Pes(0xE0, pts, -1, payload));
  return ps;
}

Bytes AsTransportStream(const CutStream& c) {
  Bytes ts = TsProgram(false);
  uint8_t counter = 0;
  for (const auto& [pts, payload] : c.packets)
    PutPes(&ts, 0x100, Pes(0xE0, pts, -1, payload), &counter);
  return ts;
}

TEST(DizaMpeg2, CodecParseModeCutsPicturesNotPackets) {
  const CutStream c = PicturesAcrossPackets();
  const size_t parameter_sets = Cat({H264SpsNal(H264Sps{}), H264PpsNal()}).size();
  for (const bool ts : {false, true}) {
    SCOPED_TRACE(ts ? "TS" : "PS");
    const Bytes stream = ts ? AsTransportStream(c) : AsProgramStream(c);
    DemuxRun run = RunEverySchedule(
        Param(ts ? DIZA_SYSTEM_TS : DIZA_SYSTEM_PS, DIZA_OUT_TRUST_CONTAINER), stream);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    const auto video = run.Of(DIZA_CODEC_H264);
    ASSERT_EQ(video.size(), c.pictures.size());
    const uint32_t types[] = {DIZA_FRAME_I, DIZA_FRAME_P, DIZA_FRAME_P,
                              DIZA_FRAME_P, DIZA_FRAME_I, DIZA_FRAME_P};
    const uint32_t times[] = {9000 / 90,  12600 / 90, 16200 / 90,
                              16200 / 90, 23400 / 90, 27000 / 90};
    for (size_t k = 0; k < video.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(video[k]->data, c.pictures[k]);
      EXPECT_EQ(video[k]->video.frame_type, types[k]);
      EXPECT_EQ(video[k]->video.time_stamp, times[k]);
      // The parameter sets' picture size, kept for the pictures after them.
      EXPECT_EQ(video[k]->video.width, 64u);
      EXPECT_EQ(video[k]->video.height, 48u);
      EXPECT_EQ(video[k]->video.first_slice_offset, types[k] == DIZA_FRAME_I ? parameter_sets : 0u);
    }
    // Without output bit 4 the same packets make frames by time stamp.
    const DemuxRun by_time = RunHandle(Param(ts ? DIZA_SYSTEM_TS : DIZA_SYSTEM_PS), stream, {0, 0});
    ASSERT_FALSE(by_time.frames.empty());
    EXPECT_NE(by_time.frames[0].data, c.pictures[0]);
  }
}

TEST(DizaMpeg2, CodecParseModeFollowsAStreamThatChangesCodec) {
  // A new map moves 0xE0 from H.264 to H.265: the pictures after it are cut
  // as H.265, not by the H.264 parser the stream had.
  const Bytes h265_sets = Cat({H265VpsNal(), H265SpsNal(416, 240), H265PpsNal(false)});
  const Bytes h265[] = {Cat({h265_sets, H265SliceNal(19, true, 2)}), H265SliceNal(1, true, 1),
                        H265SliceNal(1, true, 1), Cat({h265_sets, H265SliceNal(19, true, 2)})};
  Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}})});
  Append(&ps, Pes(0xE0, 9000, -1, IdrFrame()));
  Append(&ps, Pes(0xE0, 12600, -1, PFrame()));
  Append(&ps, Cat({PackHeader(0), ProgramStreamMap({{0x24, 0xE0, {}}})}));
  int64_t pts = 16200;
  for (const Bytes& picture : h265) {
    Append(&ps, Pes(0xE0, pts, -1, picture));
    pts += 3600;
  }
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_TRUST_CONTAINER), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto avc = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(avc.size(), 2u);
  EXPECT_EQ(avc[0]->data, IdrFrame());
  EXPECT_EQ(avc[1]->data, PFrame());
  const auto hevc = run.Of(DIZA_CODEC_H265);
  ASSERT_EQ(hevc.size(), 4u);
  for (size_t k = 0; k < hevc.size(); ++k) {
    EXPECT_EQ(hevc[k]->data, h265[k]) << k;
    EXPECT_EQ(hevc[k]->video.time_stamp, (16200 + 3600 * k) / 90) << k;
  }
}

TEST(DizaMpeg2, CodecParseModeStampsOfPacketsWithoutTheirOwn) {
  // Pictures beginning in packets that repeat the stamp before them (no PTS
  // of their own) keep the stamp they have, even when the packet before
  // brought a new one no picture began in.
  const Bytes i = IdrFrame();
  const Bytes p3 = H264SliceNal(1, 0, 5, 4, -1, 4, 20);
  const size_t half = i.size() / 2;
  Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}})});
  Append(&ps, Pes(0xE0, 9000, -1, Bytes(i.begin(), i.begin() + half)));
  Append(&ps, Pes(0xE0, 12600, -1, Bytes(i.begin() + half, i.end())));
  Append(&ps, Pes(0xE0, -1, -1, Cat({PFrame(), Bytes(p3.begin(), p3.begin() + 5)})));
  Append(&ps, Pes(0xE0, -1, -1, Cat({Bytes(p3.begin() + 5, p3.end()), PFrame()})));
  Append(&ps, Pes(0xE0, 19800, -1, PFrame()));
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_TRUST_CONTAINER), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 5u);
  const uint32_t times[] = {100, 100, 100, 100, 220};
  for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k]->video.time_stamp, times[k]) << k;
}

TEST(DizaMpeg2, CodecParseModeFindsTheFirstFieldsSlice) {
  // Field pairs: the parser's picture ends with the second field's slice,
  // the offset still names the first field's.
  H264Sps interlaced;
  interlaced.frame_mbs_only = false;
  const Bytes sets = Cat({H264SpsNal(interlaced), H264PpsNal()});
  const Bytes pictures[] = {
      Cat({sets, H264SliceNal(5, 0, 7, 4, 1), H264SliceNal(1, 0, 5, 4, 1)}),
      Cat({H264SliceNal(1, 0, 5, 4, 1), H264SliceNal(1, 0, 5, 3, 1)}),
      Cat({sets, H264SliceNal(5, 0, 7, 4, 1), H264SliceNal(1, 0, 5, 4, 1)})};
  Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}})});
  int64_t pts = 9000;
  for (const Bytes& picture : pictures) {
    Append(&ps, Pes(0xE0, pts, -1, picture));
    pts += 3600;
  }
  DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_TRUST_CONTAINER), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  const auto video = run.Of(DIZA_CODEC_H264);
  ASSERT_EQ(video.size(), 3u);
  const uint32_t expected[] = {static_cast<uint32_t>(sets.size()), 0,
                               static_cast<uint32_t>(sets.size())};
  for (size_t k = 0; k < video.size(); ++k) {
    EXPECT_EQ(video[k]->data, pictures[k]) << k;
    EXPECT_EQ(video[k]->video.first_slice_offset, expected[k]) << k;
  }
}

TEST(DizaMpeg2, CodecParseModeStepsOverAPictureTheParserRefuses) {
  // A slice of an unknown slice type in front of the last key picture: it
  // is reported and stepped over, the key picture comes out whole.
  const CutStream c = PicturesAcrossPackets(H264SliceNal(1, 0, 10));
  for (const bool ts : {false, true}) {
    SCOPED_TRACE(ts ? "TS" : "PS");
    DemuxRun run =
        RunEverySchedule(Param(ts ? DIZA_SYSTEM_TS : DIZA_SYSTEM_PS, DIZA_OUT_TRUST_CONTAINER),
                         ts ? AsTransportStream(c) : AsProgramStream(c));
    EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
    const auto video = run.Of(DIZA_CODEC_H264);
    ASSERT_EQ(video.size(), c.pictures.size());
    for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k]->data, c.pictures[k]) << k;
    EXPECT_EQ(video[4]->video.frame_type, DIZA_FRAME_I);
    EXPECT_EQ(video[4]->video.time_stamp, 23400u / 90);
    EXPECT_EQ(run.flush_result, DIZA_E_NO_FRAME);
  }
}

}  // namespace

namespace {

using namespace qv::demux::testing;

TEST(DizaTs, EncapsulatedFramesCarryTheirOwnPackets) {
  const Bytes program = TsProgram(true);
  uint8_t vc = 0, ac = 0;
  Bytes v1, a1, v2, a2, v3;
  PutPes(&v1, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
  PutPes(&a1, 0x101, Pes(0xC0, 9000, -1, Cat({AdtsFrame(1), AdtsFrame(2)})), &ac);
  PutPes(&v2, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
  PutPes(&a2, 0x101, Pes(0xC0, 10800, -1, AdtsFrame(3)), &ac);
  PutPes(&v3, 0x100, Pes(0xE0, 16200, -1, PFrame()), &vc);
  const Bytes null = TsPacket(0x1FFF, false, Bytes(184, 0xFF));
  const Bytes ts = Cat({program, v1, a1, v2, null, a2, v3});
  const DemuxRun plain = RunEverySchedule(Param(DIZA_SYSTEM_TS), ts);
  const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_TS, DIZA_OUT_ENCAPSULATED), ts);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  // The tables and the null packet go with the packet that follows them.
  const std::vector<Bytes> expected = {Cat({program, v1}), a1, v2, Cat({null, a2}), v3};
  ASSERT_EQ(run.frames.size(), expected.size());
  ASSERT_EQ(plain.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(run.frames[i].data, expected[i]) << i;
    // The frames are described as they are without container bytes.
    DemuxedFrame described = plain.frames[i];
    described.data = run.frames[i].data;
    EXPECT_EQ(run.frames[i], described) << i;
  }
}

TEST(DizaPs, EncapsulatedFramesKeepWhatTheyReadWithOutputBitOne) {
  // Bytes that are no packet (pack headers, the map) go with the packet
  // that follows them; junk in front of a packet only with output bit 1.
  const Bytes clean = PsVideoAudio();
  Bytes junked = clean;
  const Bytes junk = {0x12, 0x34, 0x56, 0x78, 0x9A};
  junked.insert(junked.end() - Pes(0xE0, 16200, -1, PFrame()).size(), junk.begin(), junk.end());
  const std::pair<uint32_t, const Bytes*> cases[] = {
      {DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL, &junked}, {DIZA_OUT_ENCAPSULATED, &clean}};
  for (const auto& [bits, ps] : cases) {
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, bits), *ps);
    EXPECT_EQ(run.Of(DIZA_CODEC_H264).size(), 3u);
    size_t total = 0;
    for (const DemuxedFrame& f : run.frames) total += f.data.size();
    EXPECT_EQ(total, ps->size()) << bits;  // every byte read is in exactly one frame
  }
}

}  // namespace

namespace {

using namespace qv::demux::testing;

struct CodeSet {
  std::set<uint32_t> codes;
  std::vector<uint64_t> values;
  static void Keep(_DIZA_ANA_ERROR_INFO_* info, void* user) {
    auto* self = static_cast<CodeSet*>(user);
    self->codes.insert(info->code);
    self->values.push_back(info->reserved1);
  }
  HandleSetup Setup() {
    return [this](void* h) { DIZA_SetErrorInfoCB(h, &CodeSet::Keep, 0, this); };
  }
};

std::vector<uint32_t> TimeStamps(const DemuxRun& run) {
  std::vector<uint32_t> t;
  for (const DemuxedFrame& f : run.frames) t.push_back(f.video.time_stamp);
  return t;
}

// Damage inside a key frame: it is reported with the flag's own code and
// the frame is dropped; the next frame carries the discontinuity, so the
// handle waits for a key frame again and the P frame after it stays out.
// Output bit 1 keeps every frame.
TEST(DizaMpeg2, CoreFlagsAreReportedAndDropTheVideoFrameInProgress) {
  const Bytes key = Cat({IdrFrame(), Bytes(400, 0x5A)});
  const size_t half = key.size() / 2;
  const Bytes junk_ts = Cat({{0x48}, Bytes(187, 0)});
  struct Case {
    const char* name;
    uint32_t system;
    Bytes damage;
    uint32_t code;
  } cases[] = {
      {"PS pack header", DIZA_SYSTEM_PS, Cat({{0, 0, 1, 0xBA}, Bytes(10, 0)}), 0x01020100},
      {"PS map", DIZA_SYSTEM_PS, {0, 0, 1, 0xBC, 0, 4, 0xE0, 0xFF, 0, 0}, 0x01020200},
      {"PS PES header", DIZA_SYSTEM_PS, {0, 0, 1, 0xE0, 0, 3, 0, 0, 0}, 0x01020300},
      {"PS lost sync", DIZA_SYSTEM_PS, {0x12, 0x34, 0x56, 0x78}, 0x01FF0001},
      {"TS PES header", DIZA_SYSTEM_TS, TsPacket(0x100, true, {0, 0, 1, 0xE0, 0, 3, 0, 0, 0}, 9),
       0x01030400},
      {"TS PAT", DIZA_SYSTEM_TS, TsPacket(0, true, {0, 5, 0xB0, 0x0D}), 0x01030200},
      {"TS PMT", DIZA_SYSTEM_TS, TsPacket(0x1000, true, {0, 7, 0xB0, 0x0D}), 0x01030300},
      {"TS lost sync", DIZA_SYSTEM_TS, junk_ts, 0x01FF0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s;
    if (c.system == DIZA_SYSTEM_PS) {
      s = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}), Pes(0xE0, 9000, -1, IdrFrame()),
               Pes(0xE0, 12600, -1, Bytes(key.begin(), key.begin() + half)), c.damage,
               Pes(0xE0, -1, -1, Bytes(key.begin() + half, key.end())),
               Pes(0xE0, 16200, -1, PFrame()), Pes(0xE0, 19800, -1, IdrFrame())});
    } else {
      s = TsProgram(false);
      uint8_t vc = 0;
      PutPes(&s, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
      Bytes a;
      PutPes(&a, 0x100, Pes(0xE0, 12600, -1, key), &vc);
      Append(&s, Bytes(a.begin(), a.begin() + 188));
      Append(&s, c.damage);
      Append(&s, Bytes(a.begin() + 188, a.end()));
      PutPes(&s, 0x100, Pes(0xE0, 16200, -1, PFrame()), &vc);
      PutPes(&s, 0x100, Pes(0xE0, 19800, -1, IdrFrame()), &vc);
    }
    CodeSet reports;
    const DemuxRun dropped = RunEverySchedule(Param(c.system), s, reports.Setup());
    // The bytes of a damaged unit are skipped as lost sync, in as many steps
    // as the blocks they arrive in.
    EXPECT_TRUE(reports.codes.count(c.code));
    reports.codes.erase(0x01FF0001);
    reports.codes.erase(c.code);
    EXPECT_TRUE(reports.codes.empty());
    EXPECT_EQ(TimeStamps(dropped), (std::vector<uint32_t>{100, 220}));
    const DemuxRun kept = RunEverySchedule(Param(c.system, DIZA_OUT_KEEP_ALL), s);
    EXPECT_EQ(TimeStamps(kept), (std::vector<uint32_t>{100, 140, 180, 220}));
    if (kept.frames.size() == 4) {
      EXPECT_EQ(kept.frames[1].data, key);
    }
  }
}

// The media header follows the stream: a codec that differs from the map's
// is replaced once, with one report carrying the header's first 8 bytes;
// audio frames without an audio description take the header's parameters.
TEST(DizaMpeg2, MediaHeaderFollowsTheStreamWithOneReport) {
  struct Case {
    const char* name;
    uint32_t system;
    uint16_t audio;  // the header's audio codec
    size_t reports;
  } cases[] = {
      {"PS, header agrees", DIZA_SYSTEM_PS, DIZA_CODEC_AAC, 0},
      {"PS, audio codec differs", DIZA_SYSTEM_PS, DIZA_CODEC_MPA, 1},
      {"TS, audio codec differs", DIZA_SYSTEM_TS, DIZA_CODEC_MPA, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = MediaHeader(c.system, DIZA_CODEC_H264, c.audio, 2, 16, 44100, 64000);
    Bytes s = header;
    if (c.system == DIZA_SYSTEM_PS) {
      Append(&s, PsVideoAudio());
    } else {
      Append(&s, TsProgram(true));
      uint8_t vc = 0, ac = 0;
      PutPes(&s, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
      PutPes(&s, 0x101, Pes(0xC0, 9000, -1, AdtsFrame(1)), &ac);
      PutPes(&s, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
    }
    CodeSet reports;
    const DemuxRun run = RunEverySchedule(Param(c.system), s, reports.Setup());
    uint64_t first8 = 0;
    memcpy(&first8, header.data(), 8);
    // One report per run at every block schedule.
    EXPECT_EQ(reports.values, std::vector<uint64_t>(c.reports * Schedules().size(), first8));
    if (c.reports > 0) {
      EXPECT_EQ(reports.codes, std::set<uint32_t>{0x01FF0002});
    }
    const auto audio = run.Of(DIZA_CODEC_AAC);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0]->audio.channels, 2u);
    EXPECT_EQ(audio[0]->audio.bits_per_sample, 16u);
    EXPECT_EQ(audio[0]->audio.sample_rate, 44100u);
    EXPECT_EQ(audio[0]->audio.bit_rate, 64000u);
  }
}

// Reset 2 forgets the frame in progress, 0 and 1 keep it, others are
// refused; the stream goes on either way.
TEST(DizaMpeg2, ResetModes) {
  struct Case {
    uint32_t mode;
    int32_t result;
    std::vector<uint32_t> time_stamps;
  } cases[] = {
      {0, 0, {100, 140, 180}},
      {1, 0, {100, 140, 180}},
      {2, 0, {140, 180}},
      {3, DIZA_E_ARGUMENT, {100, 140, 180}},
  };
  for (const uint32_t system : {DIZA_SYSTEM_PS, DIZA_SYSTEM_TS}) {
    Bytes before, after;
    if (system == DIZA_SYSTEM_PS) {
      before = Cat(
          {PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}), Pes(0xE0, 9000, -1, IdrFrame())});
      after = Cat({Pes(0xE0, 12600, -1, IdrFrame()), Pes(0xE0, 16200, -1, PFrame())});
    } else {
      before = TsProgram(false);
      uint8_t vc = 0;
      PutPes(&before, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
      PutPes(&after, 0x100, Pes(0xE0, 12600, -1, IdrFrame()), &vc);
      PutPes(&after, 0x100, Pes(0xE0, 16200, -1, PFrame()), &vc);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "system " << system << " mode " << c.mode);
      DIZA_PARAM p = Param(system);
      void* h = nullptr;
      ASSERT_EQ(DIZA_CreateHandle(&p, &h), 0);
      std::vector<uint32_t> stamps;
      auto output = [&]() {
        _DIZA_FRMAE_INFO f{};
        if (DIZA_OutputData(h, &f) == 0) stamps.push_back(f.video.time_stamp);
      };
      auto feed = [&](const Bytes& b) {
        _DIZA_INPUT_DATA_ in{b.data(), static_cast<uint32_t>(b.size()), 0};
        while (DIZA_InputData(h, &in) == 0) {
          output();
          in = {b.data() + b.size() - in.remain, in.remain, 0};
        }
        in = {nullptr, DIZA_FLUSH_LENGTH, 0};
        while (DIZA_InputData(h, &in) == 0) output();
      };
      auto feed_no_flush = [&](const Bytes& b) {
        _DIZA_INPUT_DATA_ in{b.data(), static_cast<uint32_t>(b.size()), 0};
        EXPECT_EQ(DIZA_InputData(h, &in), DIZA_E_NEED_DATA);
      };
      feed_no_flush(before);
      EXPECT_EQ(DIZA_Reset(h, c.mode), c.result);
      feed(after);
      EXPECT_EQ(stamps, c.time_stamps);
      DIZA_DestoryHandle(h);
    }
  }
}

}  // namespace

namespace {

using namespace qv::demux::testing;

// A program stream whose map carries our basic descriptor (and a video
// descriptor announcing `sub_kind`), so that every packet is described.
Bytes DescribedMap(std::vector<MapEntry> entries, uint32_t sub_kind = 0) {
  Bytes basic(16);
  const PSDSC_TIME t = {2024, 5, 6, 7, 8, 9, 10};
  PSDSC_fill_basic_descriptor(basic.data(), &t, 0, PSDSC_COMPANY_MARK, 0x82, 0x0102);
  PSMUX_VIDEO_INFO v{};
  v.width = 352;
  v.height = 288;
  v.attr_b = sub_kind;
  v.frame_interval = 3600;
  Bytes video(16);
  PSDSC_fill_video_descriptor(video.data(), &v);
  for (MapEntry& e : entries) {
    if ((e.id & 0xF0) == 0xE0) e.descriptors = video;
  }
  return Cat({PackHeader(0), ProgramStreamMap(entries, basic)});
}

// The end-of-frame mark of our PES headers (the last header byte with bit 0
// clear: the frame's last packet) ends a frame at once, where the codec
// lets it: never inside H.264 access units.
TEST(DizaPs, EndOfFrameMarksEndFramesWhereTheCodecAllows) {
  const Bytes vol = Mpeg4Vol(25, 1);
  struct Case {
    const char* name;
    uint8_t type, id;
    Bytes first, second;  // two packets of one time stamp
    uint8_t mark;         // the first packet's last header byte
    size_t frames;
  } cases[] = {
      {"AAC, last-packet mark", 0x0F, 0xC0, AdtsFrame(1), AdtsFrame(2), 0xFE, 2},
      // The first-packet mark ends nothing: frames of several packets carry it.
      {"AAC, first-packet mark", 0x0F, 0xC0, AdtsFrame(1), AdtsFrame(2), 0xFD, 1},
      {"AAC, no mark", 0x0F, 0xC0, AdtsFrame(1), AdtsFrame(2), 0xFF, 1},
      {"MPEG-4, last-packet mark", 0x10, 0xE0, Cat({vol, Mpeg4Vop(0)}), Mpeg4Vop(0), 0xFE, 2},
      {"MPEG-4, first-packet mark", 0x10, 0xE0, Cat({vol, Mpeg4Vop(0)}), Mpeg4Vop(0), 0xFD, 1},
      {"H.264, last-packet mark", 0x1B, 0xE0, IdrFrame(), PFrame(), 0xFE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ps =
        Cat({DescribedMap({{c.type, c.id, {}}}), Pes(c.id, 9000, -1, c.first, {c.mark}),
             Pes(c.id, 9000, -1, c.second, {0xFF})});
    // Audio alone: no key frame to wait for.
    const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT), ps);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    ASSERT_EQ(run.frames.size(), c.frames);
    if (c.frames == 2) {
      EXPECT_EQ(run.frames[0].data, c.first);
      EXPECT_EQ(run.frames[1].data, c.second);
    } else {
      EXPECT_EQ(run.frames[0].data, Cat({c.first, c.second}));
    }
  }
}

// Legacy H.264 (stream type 0xB0): each frame opens with a 20-byte block
// header (type, flags with the interlace bit, length). A P block whose
// description announces B blocks comes out with them as one frame at its
// own time; with the alternative mode every block is a frame.
Bytes LegacyBlock(uint16_t type, uint32_t flags, const Bytes& payload) {
  Bytes b;
  PutLe(&b, type, 2);
  PutLe(&b, 0, 6);
  PutLe(&b, flags, 4);
  PutLe(&b, 0, 4);
  PutLe(&b, payload.size(), 4);
  Append(&b, payload);
  return b;
}

TEST(DizaPs, LegacyH264BlocksAndTheirGroups) {
  const Bytes i1 = LegacyBlock(0x1003, 0x20, Bytes(40, 1)),
              p = LegacyBlock(0x1004, 0, Bytes(30, 2)), b1 = LegacyBlock(0x1005, 0, Bytes(20, 3)),
              b2 = LegacyBlock(0x1005, 0, Bytes(20, 4)), i2 = LegacyBlock(0x1003, 0, Bytes(40, 5));
  struct Case {
    const char* name;
    uint32_t sub_kind;  // B blocks the description announces
    uint64_t alternative;
    std::vector<Bytes> data;
    std::vector<uint32_t> types, stamps;
  } cases[] = {
      {"grouped",
       2,
       0,
       {i1, Cat({p, b1, b2}), i2},
       {DIZA_FRAME_I, DIZA_FRAME_P_SUB2, DIZA_FRAME_I},
       {100, 140, 300}},
      {"every block a frame",
       2,
       1,
       {i1, p, b1, b2, i2},
       {DIZA_FRAME_I, DIZA_FRAME_P_SUB2, DIZA_FRAME_B, DIZA_FRAME_B, DIZA_FRAME_I},
       {100, 140, 180, 220, 300}},
      // B blocks where none were announced could never complete a group.
      {"none announced",
       0,
       0,
       {i1, p, b1, b2, i2},
       {DIZA_FRAME_I, DIZA_FRAME_P, DIZA_FRAME_B, DIZA_FRAME_B, DIZA_FRAME_I},
       {100, 140, 180, 220, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ps =
        Cat({DescribedMap({{0xB0, 0xE0, {}}}, c.sub_kind), Pes(0xE0, 9000, -1, i1),
             Pes(0xE0, 12600, -1, p), Pes(0xE0, 16200, -1, b1), Pes(0xE0, 19800, -1, b2),
             Pes(0xE0, 23400, -1, Bytes(10, 6)), Pes(0xE0, 27000, -1, i2)});
    DIZA_PARAM param = Param(DIZA_SYSTEM_PS);
    param.count = c.alternative;
    const DemuxRun run = RunEverySchedule(param, ps);
    // A block shorter than its header is damage.
    EXPECT_EQ(run.errors, std::vector<int32_t>{DIZA_E_DATA});
    ASSERT_EQ(run.frames.size(), c.data.size());
    for (size_t i = 0; i < c.data.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(run.frames[i].data, c.data[i]);
      EXPECT_EQ(run.frames[i].video.frame_type, c.types[i]);
      EXPECT_EQ(run.frames[i].video.time_stamp, c.stamps[i]);
    }
    // The first key frame's block header says interlaced: video flag bit 5.
    EXPECT_EQ(run.frames[0].video.flags & 0x20, 0x20u);
    EXPECT_EQ(run.frames.back().video.flags & 0x20, 0u);
  }
}

// Encrypted frames cannot be probed: kept encrypted, they are typed by the
// frame kind of their descriptions (a map in front: key frame).
TEST(DizaPs, EncryptedFramesAreTypedByTheirDescription) {
  auto scrambled = [](Bytes pes) {
    pes[6] |= 0x10;
    return pes;
  };
  const Bytes map = DescribedMap({{0x1B, 0xE0, {}}});
  const Bytes ps = Cat({map, scrambled(Pes(0xE0, 9000, -1, Bytes(50, 1), {0xFF})), PackHeader(3600),
                        scrambled(Pes(0xE0, 12600, -1, Bytes(50, 2), {0xFF})), map,
                        scrambled(Pes(0xE0, 16200, -1, Bytes(50, 3), {0xFF}))});
  const DemuxRun run = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_KEEP_ENCRYPTED), ps);
  EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
  EXPECT_EQ(EncryptedFrameTypes(run),
            (std::vector<uint32_t>{DIZA_FRAME_I, DIZA_FRAME_P, DIZA_FRAME_I}));

  // A frame typed by its last description, not its first: the P frame's
  // second packet comes behind a repeated map, which announces a key unit.
  const Bytes ps2 = Cat({map, scrambled(Pes(0xE0, 9000, -1, Bytes(50, 1), {0xFF})),
                         PackHeader(3600), scrambled(Pes(0xE0, 12600, -1, Bytes(50, 2), {0xFF})),
                         map, scrambled(Pes(0xE0, 12600, -1, Bytes(50, 3), {0xFF})),
                         PackHeader(7200), scrambled(Pes(0xE0, 16200, -1, Bytes(50, 4), {0xFF}))});
  const DemuxRun last = RunEverySchedule(Param(DIZA_SYSTEM_PS, DIZA_OUT_KEEP_ENCRYPTED), ps2);
  EXPECT_TRUE(last.errors.empty()) << ::testing::PrintToString(last.errors);
  EXPECT_EQ(EncryptedFrameTypes(last),
            (std::vector<uint32_t>{DIZA_FRAME_I, DIZA_FRAME_I, DIZA_FRAME_P}));
  ASSERT_EQ(last.frames.size(), 3u);
  EXPECT_EQ(last.frames[1].data, Cat({Bytes(50, 2), Bytes(50, 3)}));
}

}  // namespace

namespace {

using namespace qv::demux::testing;

// With output bits 0 and 1, a run of bytes the core cannot read comes out
// as a pass-through frame of its own, in its place among the frames; the
// frames keep exactly their own bytes.
TEST(DizaMpeg2, UnreadableBytesArePassedThroughWithOutputBitsZeroAndOne) {
  Bytes junk(230);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(0x10 + i % 0x30);
  const Bytes ps_clean = PsVideoAudio();
  const size_t ps_at = ps_clean.size() - Pes(0xE0, 16200, -1, PFrame()).size();
  Bytes ts_clean = TsProgram(true);
  uint8_t vc = 0, ac = 0;
  PutPes(&ts_clean, 0x100, Pes(0xE0, 9000, -1, IdrFrame()), &vc);
  PutPes(&ts_clean, 0x101, Pes(0xC0, 9000, -1, AdtsFrame(1)), &ac);
  const size_t ts_at = ts_clean.size();
  PutPes(&ts_clean, 0x100, Pes(0xE0, 12600, -1, PFrame()), &vc);
  PutPes(&ts_clean, 0x100, Pes(0xE0, 16200, -1, PFrame()), &vc);
  struct Case {
    const char* name;
    uint32_t system;
    const Bytes* clean;
    size_t at;
  } cases[] = {{"PS", DIZA_SYSTEM_PS, &ps_clean, ps_at}, {"TS", DIZA_SYSTEM_TS, &ts_clean, ts_at}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s = *c.clean;
    s.insert(s.begin() + c.at, junk.begin(), junk.end());
    const DIZA_PARAM keep = Param(c.system, DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL);
    const DemuxRun plain = RunEverySchedule(keep, *c.clean);
    const DemuxRun run = RunEverySchedule(keep, s);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    const auto passed = run.Of(DIZA_CODEC_PASS_THROUGH);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0]->data, junk);
    // Every other frame as without the run.
    std::vector<DemuxedFrame> others;
    for (const DemuxedFrame& f : run.frames) {
      if (f.media_type != DIZA_CODEC_PASS_THROUGH) others.push_back(f);
    }
    EXPECT_EQ(others, plain.frames);
    // Without output bit 1 the run is in no frame, at every block schedule.
    const DemuxRun dropped = RunEverySchedule(Param(c.system, DIZA_OUT_ENCAPSULATED), s);
    EXPECT_TRUE(dropped.Of(DIZA_CODEC_PASS_THROUGH).empty());
    size_t total = 0;
    for (const DemuxedFrame& f : dropped.frames) total += f.data.size();
    EXPECT_EQ(total, c.clean->size());
  }
}

}  // namespace

namespace {

using namespace qv::demux::testing;

// The probe describes the first packet of each block it is given, with the
// absolute time of the described key frame moved on by the time stamps;
// the demux run after it gives the frames it gives without it.
// A run of unreadable bytes with no unit behind it is not held whole: it
// comes out in pieces once 4 MiB have gathered (a piece is at most that
// and one block), and the pieces make up the run.
TEST(DizaMpeg2, ALongUnreadableRunComesOutInPieces) {
  Bytes junk(5u << 20);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(0x10 + i % 0xE0);
  const Bytes ps = Cat({junk, PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}),
                        Pes(0xE0, 9000, -1, IdrFrame()), Pes(0xE0, 12600, -1, PFrame())});
  for (const Schedule& s : {Schedule{4, 65536}, Schedule{0, 0}}) {
    SCOPED_TRACE(s.max_block);
    const DemuxRun run =
        RunHandle(Param(DIZA_SYSTEM_PS, DIZA_OUT_ENCAPSULATED | DIZA_OUT_KEEP_ALL), ps, s);
    const auto pieces = run.Of(DIZA_CODEC_PASS_THROUGH);
    Bytes joined;
    for (const DemuxedFrame* p : pieces) {
      if (s.max_block != 0) {
        EXPECT_LE(p->data.size(), (4u << 20) + 65536);
      }
      Append(&joined, p->data);
    }
    EXPECT_EQ(joined, junk);
    EXPECT_GE(pieces.size(), s.max_block != 0 ? 2u : 1u);
    // The pictures behind the run come out after it.
    ASSERT_EQ(run.Of(DIZA_CODEC_H264).size(), 2u);
    EXPECT_EQ(run.frames.back().media_type, DIZA_CODEC_H264);
  }
}

TEST(DizaPs, FastCheckDescribesThePacketsAndLeavesTheFramesAlone) {
  const Bytes map = DescribedMap({{0x1B, 0xE0, {}}, {0x0F, 0xC0, {}}});
  const Bytes i = Pes(0xE0, 9000, -1, IdrFrame(), {0xFF});
  const Bytes a = Pes(0xC0, 9000, -1, AdtsFrame(1), {0xFE});
  const Bytes pack = PackHeader(3600);
  const Bytes p = Pes(0xE0, 12600, -1, PFrame(), {0xFF});
  const Bytes stream = Cat({map, i, a, pack, p});
  struct Expected {
    size_t offset;  // of the packet
    const Bytes* packet;
    uint32_t codec, frame_type, time_stamp, second, millisecond;
  } expected[] = {
      {map.size(), &i, DIZA_CODEC_H264, DIZA_FRAME_I, 100, 9, 10},
      {map.size() + i.size(), &a, DIZA_CODEC_AAC, 0, 100, 0, 0},
      {map.size() + i.size() + a.size() + pack.size(), &p, DIZA_CODEC_H264, DIZA_FRAME_P, 140, 9,
       50},
  };
  auto probe_all = [&](void* h) {
    size_t at = 0;
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.offset);
      _DIZA_INPUT_DATA_ in{stream.data() + at, static_cast<uint32_t>(stream.size() - at), 0};
      _DIZA_OUTPUT_INFO_ info{};
      ASSERT_EQ(DIZA_FastCheck(h, &in, &info), 0);
      EXPECT_EQ(info.packet, stream.data() + e.offset);
      EXPECT_EQ(info.packet_length, e.packet->size());
      EXPECT_EQ(in.remain, stream.size() - e.offset - e.packet->size());
      EXPECT_EQ(info.codec, e.codec);
      EXPECT_EQ(info.frame_boundary, 1u);
      EXPECT_EQ(info.packaging_type, 0x82u);
      if (e.codec == DIZA_CODEC_H264) {
        EXPECT_EQ(info.frame_type, e.frame_type);
        EXPECT_EQ(info.time_stamp, e.time_stamp);
        EXPECT_EQ(info.stream_id, 0xE0u);
        EXPECT_EQ(info.width, 352);  // the video descriptor's
        EXPECT_EQ(info.height, 288);
        EXPECT_FLOAT_EQ(info.frame_rate, 25.0f);
        const _DIZA_SYSTEMTIME& t = info.absolute_time;
        EXPECT_EQ(std::vector<int>(
                      {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}),
                  std::vector<int>({2024, 5, 6, 7, 8, static_cast<int>(e.second),
                                    static_cast<int>(e.millisecond)}));
      } else {
        EXPECT_EQ(info.audio_time_stamp, e.time_stamp);
        EXPECT_EQ(info.audio_stream_id, 0xC0u);
      }
      at = stream.size() - in.remain;
    }
    // Nothing but a pack header: no packet.
    _DIZA_INPUT_DATA_ in{pack.data(), static_cast<uint32_t>(pack.size()), 0};
    _DIZA_OUTPUT_INFO_ info{};
    EXPECT_EQ(DIZA_FastCheck(h, &in, &info), DIZA_E_NEED_DATA);
  };
  // The audio frame ends at its mark, before the first picture: the handle
  // keeps it only without waiting for a key frame.
  const DIZA_PARAM param = Param(DIZA_SYSTEM_PS, DIZA_OUT_NO_KEY_WAIT);
  const DemuxRun plain = RunHandle(param, stream, {0, 0});
  const DemuxRun probed = RunHandle(param, stream, {0, 0}, probe_all);
  ASSERT_EQ(plain.frames.size(), 3u);
  EXPECT_EQ(probed.frames, plain.frames);
  EXPECT_EQ(probed.errors, plain.errors);

  // Transport streams have no probe.
  void* h = nullptr;
  DIZA_PARAM ts = Param(DIZA_SYSTEM_TS);
  ASSERT_EQ(DIZA_CreateHandle(&ts, &h), 0);
  _DIZA_INPUT_DATA_ in{stream.data(), static_cast<uint32_t>(stream.size()), 0};
  _DIZA_OUTPUT_INFO_ info{};
  EXPECT_EQ(DIZA_FastCheck(h, &in, &info), DIZA_E_UNSUPPORTED);
  EXPECT_EQ(DIZA_DestoryHandle(h), 0);
}

}  // namespace
