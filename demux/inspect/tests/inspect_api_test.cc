// The entry points: arguments, probe orders for blocks and files, and how
// the extended record is filled from the summary one.
#include <gtest/gtest.h>
#include <string.h>

#include "inspect_builders.h"
#include "media_inspect.h"
#include "mpeg2_builder.h"
#include "private_descriptors.h"

namespace qv::inspect::testing {
namespace {

using qv::demux::testing::MapEntry;
using qv::demux::testing::PackHeader;
using qv::demux::testing::Pat;
using qv::demux::testing::Pmt;
using qv::demux::testing::ProgramStreamMap;
using qv::demux::testing::TsPacket;

// Held as int so that EXPECT_EQ compares these codes with the entry points' results, which
// FileResult also stores as int, without mixing types.
constexpr int kParam = static_cast<int>(INSPECT_E_PARAM);
constexpr int kOpen = static_cast<int>(INSPECT_E_OPEN);

// A transport stream with H.264 and AAC, padded with null packets.
Bytes SimpleTs(uint32_t pmt_pid = 0x100, size_t packets = 8) {
  // The PAT sends program 1 to pmt_pid and the PMT lists stream type 0x1B on 0x101 and 0x0F on
  // 0x102. Null packets then fill up to `packets` * 188 bytes, so the default 8 gives 1504; a
  // count below 2 adds nothing, as both tables are written regardless.
  Bytes ts = Cat({TsPacket(0, true, Pat({{1, pmt_pid}})),
                  TsPacket(pmt_pid, true, Pmt(1, 0x101, {{0x1B, 0x101, {}}, {0x0F, 0x102, {}}}))});
  while (ts.size() < packets * 188) Append(&ts, TsPacket(0x1FFF, false, Bytes(184, 0xFF)));
  return ts;
}

// An MP4 block: ftyp, moov with a video and an audio track, mdat.
Bytes SimpleMp4() {
  // Both tracks last four seconds, each in its own timescale: 4000 / 1000 and 192000 / 48000.
  const Bytes moov =
      Box("moov", Cat({Trak(1000, 4000, VideoSampleEntry("avc1", 320, 240), 100),
                       Trak(48000, 192000, AudioSampleEntry("mp4a", 2, 16, 48000), 188)}));
  // moov comes before mdat on purpose: the small-buffer test expects the moov-first format value
  // for this block when it is read as a file.
  return Cat({Ftyp(), moov, Box("mdat", Bytes(64, 0))});
}

// Three frames of 200, 100 and 120 bytes. The first carries both video and audio items, so one
// frame is enough to describe both streams; the 0xFC frame has no items at all.
Bytes SimpleDhav() {
  return Cat({DhavFrame(0xFD, Cat({DhavVideoItems(), DhavAudioItems()}), 200),
              DhavFrame(0xFC, {}, 100), DhavFrame(0xFD, DhavVideoItems(), 120)});
}

// Each call spoils one argument and keeps the others usable, so a refusal can be traced to that
// argument.
TEST(InspectApi, BadArgumentsAreRefusedBeforeAnyProbe) {
  const Bytes ts = SimpleTs();
  MULTIMEDIA_INFO info;
  EXPECT_EQ(Stream_Inspect(nullptr, 100, &info), kParam);
  EXPECT_EQ(Stream_Inspect(ts.data(), 0, &info), kParam);
  EXPECT_EQ(Stream_Inspect(ts.data(), 100, nullptr), kParam);
  MULTIMEDIA_INFO_V10 ext;
  // A null extended record answers 1 here, not the parameter error that Stream_Inspect gives for
  // its null record. A null block is still a parameter error.
  EXPECT_EQ(Stream_Inspect_v10(ts.data(), static_cast<uint32_t>(ts.size()), nullptr), 1);
  EXPECT_EQ(Stream_Inspect_v10(nullptr, 10, &ext), kParam);

  TempFile file(ts);
  // One megabyte is the size from which the buffered probes run, so these refusals do not come
  // from a buffer that is too small.
  std::vector<uint8_t> work(0x100000);
  EXPECT_EQ(File_Inspect(nullptr, &info, work.data(), 0x100000), kParam);
  EXPECT_EQ(File_Inspect(file.path(), nullptr, work.data(), 0x100000), kParam);
  EXPECT_EQ(File_Inspect(file.path(), &info, nullptr, 0x100000), kParam);
  EXPECT_EQ(File_Inspect(file.path(), &info, work.data(), 0), kParam);
}

TEST(InspectApi, AFileThatCannotBeOpenedLeavesClearedRecords) {
  MULTIMEDIA_INFO info;
  // The 0xAB fill makes sure that the zeros found below were written by the call and were not
  // there before.
  memset(&info, 0xAB, sizeof(info));
  MULTIMEDIA_INFO_V10 ext;
  memset(&ext, 0xAB, sizeof(ext));
  std::vector<uint8_t> work(0x100000);
  EXPECT_EQ(File_Inspect("/nonexistent/inspect.ts", &info, work.data(), 0x100000), kOpen);
  EXPECT_EQ(File_Inspect_v10("/nonexistent/inspect.ts", &ext, work.data(), 0x100000), kOpen);
  const MULTIMEDIA_INFO zero{};
  EXPECT_EQ(memcmp(&info, &zero, sizeof(info)), 0);
  const MULTIMEDIA_INFO_V10 zero_ext{};
  EXPECT_EQ(memcmp(&ext, &zero_ext, sizeof(ext)), 0);
}

TEST(InspectApi, FileInspectV10WithANullRecordOnlyAnswers) {
  const Bytes ts = SimpleTs();
  TempFile file(ts);
  std::vector<uint8_t> work(0x100000);
  // With no record to fill, the call still opens and probes the file: 0 for a recognised one, the
  // open error for a missing one. File_Inspect refuses a null record instead.
  EXPECT_EQ(File_Inspect_v10(file.path(), nullptr, work.data(), 0x100000), 0);
  EXPECT_EQ(File_Inspect_v10("/nonexistent/inspect.ts", nullptr, work.data(), 0x100000), kOpen);
}

TEST(InspectApi, AMediaHeaderAloneIsRecognisedAsItDescribesItself) {
  const Bytes header = MediaHeader({.system_format = 3,
                                    .video_codec = 0x100,
                                    .audio_codec = 0x7111,
                                    .channels = 1,
                                    .bits = 16,
                                    .sample_rate = 8000,
                                    .bit_rate = 64000});
  MULTIMEDIA_INFO info;
  // Only the 40 header bytes are passed, with no media behind them, so every value checked below
  // must come from the header's own fields.
  ASSERT_EQ(Stream_Inspect(header.data(), 40, &info), 0);
  EXPECT_EQ(info.system_format, 3);
  EXPECT_EQ(info.video_codec, 0x100);
  EXPECT_EQ(info.audio_codec, 0x7111);
  EXPECT_EQ(info.audio_channels, 1);
  EXPECT_EQ(info.bits_per_sample, 16);
  EXPECT_EQ(info.sample_rate, 8000u);
  EXPECT_EQ(info.bit_rate, 64000u);
}

TEST(InspectApi, ATransportStreamFileReportsFormat3InBothRecords) {
  const FileResult r = InspectAsFile(SimpleTs());
  ASSERT_EQ(r.summary_result, 0);
  EXPECT_EQ(r.summary.system_format, INSPECT_SYSTEM_TS);
  ASSERT_EQ(r.extended_result, 0);
  EXPECT_EQ(r.extended.system_format, INSPECT_SYSTEM_TS);
  EXPECT_EQ(r.extended.video_stream_count, 1u);
  EXPECT_EQ(r.extended.audio_stream_count, 1u);
  // These are the library's codec values, not the PMT's stream types: 0x1B became 0x100 and 0x0F
  // became 0x2001.
  EXPECT_EQ(r.extended.video[0].codec, 0x100u);
  EXPECT_EQ(r.extended.audio[0].codec, 0x2001);
}

TEST(InspectApi, StreamInspectV10OfAnMp4BlockHasCodecsButNoSizes) {
  const Bytes mp4 = SimpleMp4();
  MULTIMEDIA_INFO_V10 ext;
  ASSERT_EQ(Stream_Inspect_v10(mp4.data(), static_cast<uint32_t>(mp4.size()), &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_MP4);
  EXPECT_EQ(ext.video_stream_count, 1u);
  EXPECT_EQ(ext.audio_stream_count, 1u);
  EXPECT_EQ(ext.video[0].codec, 0x100u);
  // The sample entry says 320x240 and the track lasts four seconds, yet the block call leaves size
  // and duration at zero. Channels and sample rate do get through.
  EXPECT_EQ(ext.video[0].width, 0u);
  EXPECT_EQ(ext.video[0].height, 0u);
  EXPECT_EQ(ext.video[0].duration, 0u);
  EXPECT_EQ(ext.audio[0].codec, 0x2001);
  EXPECT_EQ(ext.audio[0].channels, 2);
  EXPECT_EQ(ext.audio[0].sample_rate, 48000u);
  EXPECT_EQ(ext.audio[0].duration, 0u);
}

TEST(InspectApi, StreamInspectV10ReportsOneStreamOfEachKindWhateverWasFound) {
  // A PS map with video only.
  const Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x1B, 0xE0, {}}}), PackHeader(100)});
  MULTIMEDIA_INFO_V10 ext;
  ASSERT_EQ(Stream_Inspect_v10(ps.data(), static_cast<uint32_t>(ps.size()), &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_PS);
  EXPECT_EQ(ext.video_stream_count, 1u);
  // The count is 1 although the map lists no audio, so for block results a codec of 0, not the
  // count, tells that a stream is absent.
  EXPECT_EQ(ext.audio_stream_count, 1u);
  EXPECT_EQ(ext.audio[0].codec, 0);
  EXPECT_EQ(ext.video[0].frame_rate, 25u);  // written by the probe, kept
}

TEST(InspectApi, FileOnlyProbesFillTheExtendedRecordAlone) {
  const Bytes jpeg = JpegStart(0xC0, 64, 48);
  Bytes mp3 = Id3v2(20);
  const Bytes frame_header = Mp3Header(3, 9, 0, 0);  // 128 kbit/s, 44100 Hz: 417 bytes
  for (int i = 0; i < 120; ++i) {
    Append(&mp3, frame_header);
    // Four header bytes and 413 zeros make the 417-byte frame: 144 * 128000 / 44100, rounded down.
    // A different filler length would put the next header where the frame length does not point.
    mp3.resize(mp3.size() + 413, 0);
  }
  Bytes asf = AsfHeader({AsfStream(kAsfVideoMedia, AsfVideoSpecific(320, 240, "H264"), 1)});
  // These zeros lie after the header object and are not counted in its size field.
  asf.resize(asf.size() + 1024, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t format;
  } cases[] = {{"asf", asf, INSPECT_SYSTEM_ASF},
               {"jpeg", jpeg, INSPECT_SYSTEM_JPEG},
               {"mp3", mp3, INSPECT_SYSTEM_MP3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult r = InspectAsFile(c.bytes);
    // The summary call answers 1 and keeps format 0 for the same bytes that the extended call
    // recognises, so the two results must be checked separately.
    EXPECT_EQ(r.summary_result, 1);
    EXPECT_EQ(r.summary.system_format, 0);
    ASSERT_EQ(r.extended_result, 0);
    EXPECT_EQ(r.extended.system_format, c.format);
  }
}

TEST(InspectApi, BuffersBelowOneMegabyteSkipTheBufferedProbes) {
  const uint32_t small = 64 * 1024;
  // The transport stream needs the MPEG-2 probe.
  Bytes ts = SimpleTs(0x100, 16);
  // The file is 16 * 188 = 3008 bytes and fits either buffer, so the buffer size alone changes the
  // answer from 1 to 0.
  EXPECT_EQ(InspectAsFile(ts, small).summary_result, 1);
  EXPECT_EQ(InspectAsFile(ts, 0x100000).summary_result, 0);
  // DHAV and MP4 read through the buffer at any size.
  const FileResult dhav = InspectAsFile(SimpleDhav(), small);
  ASSERT_EQ(dhav.summary_result, 0);
  EXPECT_EQ(dhav.summary.system_format, INSPECT_SYSTEM_DHAV);
  const FileResult mp4 = InspectAsFile(SimpleMp4(), small);
  ASSERT_EQ(mp4.summary_result, 0);
  EXPECT_EQ(mp4.summary.system_format, INSPECT_SYSTEM_MP4_MOOV_FIRST);
}

// A transport stream whose payload holds a pack header and a program stream
// map: blocks try TS first, files PS first.
TEST(InspectApi, BothProbeOrdersOnOneAmbiguousBlock) {
  // The inner map uses other stream types than the outer PMT, so the reported codec shows which
  // probe answered: 0x100 for the transport stream, 3 with audio 0x7111 for the program stream.
  const Bytes ps = Cat({PackHeader(0), ProgramStreamMap({{0x10, 0xE0, {}}, {0x90, 0xC0, {}}})});
  // Three packets make 564 bytes; padding in steps of 188 stops at 1128, the first size not below
  // 1100.
  Bytes ts =
      Cat({TsPacket(0, true, Pat({{1, 0x100}})),
           TsPacket(0x100, true, Pmt(1, 0x101, {{0x1B, 0x101, {}}})), TsPacket(0x101, true, ps)});
  while (ts.size() < 1100) Append(&ts, TsPacket(0x1FFF, false, Bytes(184, 0xFF)));

  MULTIMEDIA_INFO block;
  ASSERT_EQ(Stream_Inspect(ts.data(), static_cast<uint32_t>(ts.size()), &block), 0);
  EXPECT_EQ(block.system_format, INSPECT_SYSTEM_TS);
  EXPECT_EQ(block.video_codec, 0x100);

  const FileResult file = InspectAsFile(ts);
  ASSERT_EQ(file.summary_result, 0);
  EXPECT_EQ(file.summary.system_format, INSPECT_SYSTEM_PS);
  EXPECT_EQ(file.summary.video_codec, 3);
  EXPECT_EQ(file.summary.audio_codec, 0x7111);
}

TEST(InspectApi, LegacyFilesCarryTheOwnOriginMark) {
  Bytes legacy = LegacyFileHeader({.magic = "4MXV", .standard = 0x1002, .size = 0x1003});
  // Eight pairs of a video and an audio group follow the header. The video groups carry 704x480
  // themselves, the size expected in the extended record.
  for (int i = 0; i < 8; ++i) {
    Append(&legacy, LegacyGroup(0x1000, {{0x1003, H264Payload(200)}}, 704, 480));
    Append(&legacy, LegacyGroup(0x1001, {{0x1001, Bytes(320, 0xD5)}}));
  }
  const FileResult r = InspectAsFile(legacy);
  ASSERT_EQ(r.summary_result, 0);
  EXPECT_EQ(r.summary.system_format, INSPECT_SYSTEM_LEGACY);
  EXPECT_EQ(r.summary.video_codec, 0x100);  // the blocks' codec replaces the header's
  ASSERT_EQ(r.extended_result, 0);
  EXPECT_EQ(r.extended.origin_mark, static_cast<uint32_t>(INSPECT_ORIGIN_OWN));
  EXPECT_EQ(r.extended.video[0].width, 704u);
  EXPECT_EQ(r.extended.video[0].height, 480u);
  EXPECT_EQ(r.extended.audio[0].codec, 0x7111);
}

TEST(InspectApi, UnrecognisedDataGivesOne) {
  Bytes noise(4096);
  // 7 is odd, so each byte value occurs once in every 256 bytes. A transport sync byte 0x47
  // therefore never recurs at a distance of 188.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7 + 3);
  MULTIMEDIA_INFO info;
  EXPECT_EQ(Stream_Inspect(noise.data(), static_cast<uint32_t>(noise.size()), &info), 1);
  const FileResult r = InspectAsFile(noise);
  EXPECT_EQ(r.summary_result, 1);
  EXPECT_EQ(r.extended_result, 1);
}

TEST(InspectApi, InspectFopenOpensWithTheStandardLibrary) {
  TempFile file(Bytes{1, 2, 3});
  void* f = Inspect_fopen(file.path(), "rb");
  ASSERT_NE(f, nullptr);
  // The handle comes back as void*, and the caller owns it; closing it with fclose relies on it
  // being a standard FILE.
  fclose(static_cast<FILE*>(f));
  EXPECT_EQ(Inspect_fopen("/nonexistent/x", "rb"), nullptr);
}

}  // namespace
}  // namespace qv::inspect::testing
