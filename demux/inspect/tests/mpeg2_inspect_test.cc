// Program and transport stream inspection: maps, stream types, our private
// descriptors, origin marks and resynchronisation.
#include "mpeg2_inspect.h"

#include <gtest/gtest.h>

#include "inspect_builders.h"
#include "media_inspect.h"
#include "mpeg2_builder.h"
#include "private_descriptors.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::MapEntry;
using qv::demux::testing::PackHeader;
using qv::demux::testing::Pat;
using qv::demux::testing::Pes;
using qv::demux::testing::Pmt;
using qv::demux::testing::PmtEntry;
using qv::demux::testing::ProgramStreamMap;
using qv::demux::testing::TsPacket;

// Gives all 16 bytes, tag and length included, so a test can damage byte 1 (the length) by itself.
// Time and maker mark are fixed, which leaves the version as the one thing that differs between
// callers.
Bytes BasicDescriptor(uint32_t version) {
  uint8_t d[16];
  const PSDSC_TIME t = {2024, 5, 6, 7, 8, 9, 10};
  PSDSC_fill_basic_descriptor(d, &t, 0, PSDSC_COMPANY_MARK, 0, version);
  return Bytes(d, d + 16);
}

// The interval counts 90 kHz ticks, so 3600 stands for 25 frames per second.
Bytes VideoDescriptor(uint32_t width, uint32_t height, uint32_t interval, uint32_t attr_c) {
  PSMUX_VIDEO_INFO v{};
  v.width = width;
  v.height = height;
  v.frame_interval = interval;
  v.attr_c = attr_c;
  uint8_t d[16];
  PSDSC_fill_video_descriptor(d, &v);
  return Bytes(d, d + 16);
}

// The channel count is stored less one, so callers must pass at least 1: a 0 would wrap round.
Bytes AudioDescriptor(uint32_t channels, uint32_t rate, uint32_t bit_rate) {
  PSMUX_AUDIO_INFO a{};
  a.channels_minus1 = channels - 1;
  a.sample_rate = rate;
  a.bit_rate = bit_rate;
  uint8_t d[12];
  PSDSC_fill_audio_descriptor(d, &a);
  return Bytes(d, d + 12);
}

// Builds six 188-byte packets, 1128 bytes in all: the PAT that names pmt_pid, the PMT, then
// padding. The PAT comes first because the walker learns from it which PID carries the map.
Bytes Ts(uint32_t pmt_pid, const std::vector<PmtEntry>& entries, const Bytes& program = {}) {
  Bytes ts = Cat({TsPacket(0, true, Pat({{1, pmt_pid}})),
                  TsPacket(pmt_pid, true, Pmt(1, 0x101, entries, program))});
  // PID 0x1FFF is the null PID. These packets add length and sync bytes without adding any table.
  for (int i = 0; i < 4; ++i) Append(&ts, TsPacket(0x1FFF, false, Bytes(184, 0xFF)));
  return ts;
}

struct Inspected {
  int result;
  MULTIMEDIA_INFO info;
  MULTIMEDIA_INFO_V10 ext;
};

// Goes through the entry point that tells program from transport streams by itself. The result is
// 0 for a recognised block and 1 for one that is not. Both structures start zeroed, so a codec of
// 0 in a test means that the parser set none.
Inspected Block(const Bytes& b) {
  Inspected r{};
  r.result = ParseStreamAsMPEG2System(b.data(), static_cast<uint32_t>(b.size()), &r.info, &r.ext);
  return r;
}

// The mark follows from the PMT's PID: 0x62 and 0xFF both give 3, while 0x100 gives 0. So the rule
// covers more than the one PID in the test's name.
TEST(Mpeg2Inspect, PmtOnPid62WithoutDescriptorsIsMarked3) {
  for (uint32_t pid : {0x62u, 0xFFu, 0x100u}) {
    SCOPED_TRACE(pid);
    const Inspected r = Block(Ts(pid, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}}));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.system_format, INSPECT_SYSTEM_TS);
    EXPECT_EQ(r.ext.origin_mark, pid == 0x100 ? 0u : 3u);
    EXPECT_EQ(r.info.video_codec, 0x100);
    EXPECT_EQ(r.info.audio_codec, 0x2001);
    // No descriptor supplies a frame interval here, so 25 is the fallback rate.
    EXPECT_EQ(r.ext.video[0].frame_rate, 25u);
  }
}

// Uses PID 0x62 again, which alone would give mark 3. The basic descriptor in the program's area
// turns it into 1, so the descriptor outranks the PID.
TEST(Mpeg2Inspect, OurDescriptorsGiveSizeRateAudioAndTheOwnMark) {
  const Bytes program = Cat({BasicDescriptor(0x0102)});
  const Inspected r = Block(Ts(0x62,
                               {{0x1B, 0x101, VideoDescriptor(1280, 720, 3600, 0)},
                                {0x90, 0x102, AudioDescriptor(2, 8000, 64000)}},
                               program));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.ext.origin_mark, 1u);
  EXPECT_EQ(r.ext.video[0].width, 1280u);
  EXPECT_EQ(r.ext.video[0].height, 720u);
  EXPECT_EQ(r.ext.video[0].frame_rate, 25u);  // 90000 / 3600
  EXPECT_EQ(r.info.audio_codec, 0x7111);
  EXPECT_EQ(r.info.audio_channels, 2);
  // The audio descriptor built above is given no sample width; the 16 does not come from a value
  // set here.
  EXPECT_EQ(r.info.bits_per_sample, 16);
  EXPECT_EQ(r.info.sample_rate, 8000u);
  EXPECT_EQ(r.info.bit_rate, 64000u);
  EXPECT_EQ(r.ext.audio[0].sample_rate, 8000u);
  EXPECT_EQ(r.info.video_extra, 0x110);
}

// 0x110 marks H.264 unless the video descriptor says plain H.264 (always so
// below version 2; from version 2 by byte 10 bit 4).
TEST(Mpeg2Inspect, TheH264MarkFollowsTheVideoDescriptor) {
  struct Case {
    const char* name;
    bool descriptors;
    uint32_t version;
    uint32_t attr_c;
    uint16_t extra;
  } cases[] = {{"no descriptors", false, 0, 0, 0x110},
               {"version 2, bit clear", true, 0x0102, 0, 0x110},
               {"version 2, bit set", true, 0x0102, 1, 0},
               {"version 1", true, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The basic descriptor goes into the program's area and the video descriptor into the
    // stream's. The second counts only after the first, so a case has both or neither.
    const Bytes program = c.descriptors ? BasicDescriptor(c.version) : Bytes{};
    const Bytes video = c.descriptors ? VideoDescriptor(352, 288, 3600, c.attr_c) : Bytes{};
    const Inspected r = Block(Ts(0x100, {{0x1B, 0x101, video}}, program));
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.video_extra, c.extra);
  }
  // Not for other codecs.
  EXPECT_EQ(Block(Ts(0x100, {{0x24, 0x101, {}}})).info.video_extra, 0);
}

// Calls the two parsers directly, with the same stream type in each container. The transport
// stream still returns 0, because its PMT is complete; it merely reports no audio stream.
TEST(Mpeg2Inspect, StreamType98IsAudioOnlyInAProgramStream) {
  const Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x98, 0xC0, {}}})});
  Inspected r{};
  ASSERT_EQ(ParseProgramStream(ps.data(), static_cast<uint32_t>(ps.size()), &r.info, &r.ext), 0);
  EXPECT_EQ(r.info.audio_codec, 0x7262);
  // A fresh result, so that the codec found in the program stream cannot show up in the transport
  // stream's checks.
  Inspected ts{};
  const Bytes stream = Ts(0x100, {{0x98, 0x101, {}}});
  ASSERT_EQ(
      ParseTransportStream(stream.data(), static_cast<uint32_t>(stream.size()), &ts.info, &ts.ext),
      0);
  EXPECT_EQ(ts.info.audio_codec, 0);
  EXPECT_EQ(ts.ext.audio_stream_count, 0u);
}

// Recognition rests on a complete PAT and PMT, not on finding a codec that is known.
TEST(Mpeg2Inspect, APmtOfUnknownStreamTypesIsRecognisedWithoutCodecs) {
  const Inspected r = Block(Ts(0x100, {{0x06, 0x101, {}}, {0x86, 0x102, {}}}));
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.system_format, INSPECT_SYSTEM_TS);
  EXPECT_EQ(r.info.video_codec, 0);
  EXPECT_EQ(r.info.audio_codec, 0);
}

// The two maps disagree about stream 0xE0: type 0x02 in the first, 0x10 in the second. The
// expected codec 3 belongs to the second, the one that follows the pack header.
TEST(Mpeg2Inspect, AMapBeforeThePackHeaderIsSkipped) {
  const Bytes ps = Cat({ProgramStreamMap({{0x02, 0xE0, {}}}), PackHeader(0),
                        ProgramStreamMap({{0x10, 0xE0, {}}, {0x0F, 0xC0, {}}})});
  const Inspected r = Block(ps);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.system_format, INSPECT_SYSTEM_PS);
  EXPECT_EQ(r.info.video_codec, 3);
  EXPECT_EQ(r.info.audio_codec, 0x2001);
  EXPECT_EQ(r.ext.origin_mark, 0u);
}

// Video and audio are settled separately. Type 0x24 replaces 0x1B and gives 5, 0x91 replaces 0x90
// and gives 0x7110, and the unknown type 0x06 between them clears neither.
TEST(Mpeg2Inspect, TheLastMatchingStreamOfAMapWins) {
  const Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}},
                                                         {0x24, 0xE1, {}},
                                                         {0x06, 0xBD, {}},
                                                         {0x90, 0xC0, {}},
                                                         {0x91, 0xC1, {}}})});
  const Inspected r = Block(ps);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.video_codec, 5);
  EXPECT_EQ(r.info.audio_codec, 0x7110);
}

TEST(Mpeg2Inspect, ProgramStreamsResynchroniseOnTheNextStartCode) {
  Bytes ps = {0x12, 0x34, 0x00, 0x00, 0x01, 0xE5, 0x00};  // junk, not a known start code
  // A PES packet ahead of the first pack header: the walk has to get past it as well as the junk
  // before it reaches the map.
  Append(&ps, Pes(0xE0, 9000, -1, Bytes(100, 0x44)));
  Append(&ps, PackHeader(0));
  Append(&ps, ProgramStreamMap({{0x80, 0xE0, {}}}));
  const Inspected r = Block(ps);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.video_codec, 6);
  // A map cut short is not recognised.
  const Bytes cut(ps.begin(), ps.end() - 6);
  // The map is the last structure in the stream, so dropping six bytes leaves its declared length
  // reaching past the block. The answer is the plain "not recognised", not an error code.
  EXPECT_EQ(Block(cut).result, 1);
}

// The PAT's packet starts at offset 50, so the grid expects the next sync byte at 238. The seven
// extra bytes move it to 245, and the walker has to search forward for it.
TEST(Mpeg2Inspect, TransportStreamsResynchroniseOnTheNextSyncByte) {
  // Seven bytes slipped in after the PAT put the next packet off the grid.
  const Bytes ts = Cat({Bytes(50, 0x00), TsPacket(0, true, Pat({{1, 0x100}})), Bytes(7, 0x00),
                        TsPacket(0x100, true, Pmt(1, 0x101, {{0x01, 0x101, {}}}))});
  const Inspected r = Block(ts);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.info.video_codec, 2);
}

TEST(Mpeg2Inspect, SectionsSplitAcrossSectionNumbersDoNotComplete) {
  // Byte 0 of this payload is the pointer field, so the section's own bytes 6 and 7 sit at indexes
  // 7 and 8.
  Bytes pmt = Pmt(1, 0x101, {{0x1B, 0x101, {}}});
  pmt[7] = 0;  // section number 0 ...
  pmt[8] = 1;  // ... of last section 1 (the CRC is not checked)
  const Bytes ts = Cat({TsPacket(0, true, Pat({{1, 0x100}})), TsPacket(0x100, true, pmt)});
  EXPECT_EQ(Block(ts).result, 1);
}

// One es is carried through all the steps. The damaged descriptor must leave maker_flag at 0, or
// the lone video descriptor further down would be taken.
TEST(Mpeg2Inspect, DescriptorsOfTheWrongLengthEndTheArea) {
  ES_STREAM_INFO es{};
  Bytes area = BasicDescriptor(2);
  area[1] = 13;  // the basic descriptor's body is 14 bytes
  EXPECT_EQ(parse_descriptor_area(area.data(), static_cast<uint32_t>(area.size()), &es), -2);
  EXPECT_EQ(es.maker_flag, 0u);
  const Bytes other = {0x0A, 4, 'e', 'n', 'g', 0};
  // The return value is the number of bytes consumed: tag, length and a 4-byte body make 6. With 5
  // bytes at hand the body is cut short, hence -1.
  EXPECT_EQ(parse_descriptor(other.data(), 6, &es), 6);
  EXPECT_EQ(parse_descriptor(other.data(), 5, &es), -1);
  // Video and audio descriptors count only after a maker's basic descriptor.
  const Bytes video = VideoDescriptor(640, 480, 3000, 0);
  // The descriptor is stepped over in full although its contents are ignored, so a walk can go on
  // to what follows.
  EXPECT_EQ(parse_descriptor(video.data(), 16, &es), 16);
  EXPECT_EQ(es.width, 0u);
  const Bytes ours = Cat({BasicDescriptor(2), video});
  EXPECT_EQ(parse_descriptor_area(ours.data(), static_cast<uint32_t>(ours.size()), &es), 0);
  EXPECT_EQ(es.width, 640u);
  EXPECT_EQ(es.frame_interval, 3000u);
}

// In these steps -1 means too few bytes and -2 a structure that is invalid.
TEST(Mpeg2Inspect, WalkerStepsReportShortAndInvalidStructures) {
  PS_DEMUX_INFO ps{};
  const Bytes pack = PackHeader(0);
  // An MPEG-2 pack header takes 14 bytes, so 13 is one short.
  EXPECT_EQ(ParsePackHeader(pack.data(), 13, &ps), -1);
  Bytes mpeg1 = pack;
  // Four spare bytes keep the length from being the reason for the refusal; the changed marker
  // bits in byte 4 are.
  mpeg1.resize(pack.size() + 4, 0);
  mpeg1[4] = 0x21;  // MPEG-1 pack
  EXPECT_EQ(ParsePackHeader(mpeg1.data(), static_cast<uint32_t>(mpeg1.size()), &ps), -2);
  EXPECT_EQ(ParsePESPacket(pack.data(), 3, &ps), -1);
  const Bytes not_start = {1, 0, 0, 0xBA};
  EXPECT_EQ(ParsePESPacket(not_start.data(), 4, &ps), -2);
  const Bytes long_map = {0, 0, 1, 0xBC, 0x03, 0xFC};  // 1020 bytes
  // Only six bytes are passed, yet the result is -2 and not -1: an excessive length is refused
  // without waiting for the data.
  EXPECT_EQ(ParseMap(long_map.data(), 6, &ps), -2);
  EXPECT_EQ(SearchValidPesStartCode(nullptr, 4), -2);
  const Bytes codes = {0, 0, 1, 0xB3, 0, 0, 0, 1, 0xC0};
  // The start code at 0 has id 0xB3, which the search does not accept. Offset 4 begins with three
  // zeros, so the next full code, with id 0xC0, is at 5.
  EXPECT_EQ(SearchValidPesStartCode(codes.data(), 9), 5);
  TS_DEMUX_INFO ts{};
  // The low 12 bits of 0xB3FF are 0x3FF, a length of 1023.
  const Bytes pat = {0x00, 0xB3, 0xFF};  // section longer than 1021 bytes
  EXPECT_EQ(ParsePAT(pat.data(), 3, &ts), -2);
  EXPECT_EQ(ParsePAT(pat.data(), 2, &ts), -1);
}

TEST(Mpeg2Inspect, TheFileProbeNeedsItsBufferAndAKilobyte) {
  const Bytes ts = Ts(0x100, {{0x1B, 0x101, {}}});
  TempFile file(ts);
  std::vector<uint8_t> work(0x100000);
  MULTIMEDIA_INFO info{};
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  ASSERT_NE(f, nullptr);
  // The buffer really holds 0x100000 bytes; the size passed is one byte less, and that is enough
  // for a refusal. The same open file is then probed again with the full size.
  EXPECT_EQ(ParseFileAsMPEG2System(f, &info, work.data(), 0xFFFFF, nullptr), -2);
  EXPECT_EQ(ParseFileAsMPEG2System(f, &info, work.data(), 0x100000, nullptr), 0);
  ZQ_CloseFile(f);
  // The first 1000 bytes still hold the PAT and PMT packets whole (376 bytes), so it is the file's
  // size, below 1024, that makes the probe fail.
  TempFile tiny(Bytes(ts.begin(), ts.begin() + 1000));
  f = ZQ_OpenFile(tiny.path(), ZQ_IO_READ);
  EXPECT_EQ(ParseFileAsMPEG2System(f, &info, work.data(), 0x100000, nullptr),
            static_cast<int>(0x80000002));
  ZQ_CloseFile(f);
}

}  // namespace
}  // namespace qv::inspect::testing
