// MP4 inspection of memory blocks and files.
#include "mp4_inspect.h"

#include <gtest/gtest.h>
#include <string.h>

#include "inspect_builders.h"
#include "media_inspect.h"

namespace qv::inspect::testing {
namespace {

constexpr int kShort = static_cast<int>(0x80000002);

Bytes VideoTrak(uint32_t timescale, uint32_t duration, int64_t samples, const char* type = "avc1") {
  return Trak(timescale, duration, VideoSampleEntry(type, 640, 360), samples);
}
Bytes AudioTrak(const char* type = "mp4a") {
  return Trak(44100, 441000, AudioSampleEntry(type, 2, 16, 44100), 431);
}
Bytes Mdat() { return Box("mdat", Bytes(256, 0x22)); }

struct Probed {
  int result;
  MULTIMEDIA_INFO info;
  MULTIMEDIA_INFO_V10 ext;
};

Probed FileProbe(const Bytes& bytes, bool extended = true) {
  TempFile file(bytes);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  Probed p{};
  uint8_t work[64] = {};
  p.result = ParseFileAsMPEG4(f, &p.info, work, sizeof(work), extended ? &p.ext : nullptr);
  ZQ_CloseFile(f);
  return p;
}

Probed BlockProbe(const Bytes& bytes) {
  Probed p{};
  p.result =
      ParseStreamAsMP4System(bytes.data(), static_cast<uint32_t>(bytes.size()), &p.info, &p.ext);
  return p;
}

TEST(Mp4Inspect, TheOrderOfMoovAndMdatDecidesTheFormat) {
  const Bytes moov = Box("moov", Cat({VideoTrak(1000, 10000, 250), AudioTrak()}));
  const Probed first = FileProbe(Cat({Ftyp(), moov, Mdat()}));
  ASSERT_EQ(first.result, 0);
  EXPECT_EQ(first.info.system_format, INSPECT_SYSTEM_MP4_MOOV_FIRST);
  EXPECT_EQ(first.ext.system_format, INSPECT_SYSTEM_MP4_MOOV_FIRST);
  const Probed last = FileProbe(Cat({Ftyp(), Mdat(), moov}));
  ASSERT_EQ(last.result, 0);
  EXPECT_EQ(last.info.system_format, INSPECT_SYSTEM_MP4);
  EXPECT_EQ(last.ext.system_format, INSPECT_SYSTEM_MP4);
}

TEST(Mp4Inspect, TracksGiveSizeRateDurationAndAudioFormat) {
  const Bytes mp4 =
      Cat({Ftyp(), Box("moov", Cat({AudioTrak(), VideoTrak(90000, 900000, 250)})), Mdat()});
  const Probed p = FileProbe(mp4);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.info.audio_codec, 0x2001);
  EXPECT_EQ(p.info.audio_channels, 2);
  EXPECT_EQ(p.info.bits_per_sample, 16);
  EXPECT_EQ(p.info.sample_rate, 44100u);
  EXPECT_EQ(p.ext.video_stream_count, 1u);
  EXPECT_EQ(p.ext.video[0].width, 640u);
  EXPECT_EQ(p.ext.video[0].height, 360u);
  EXPECT_EQ(p.ext.video[0].frame_count, 250u);
  EXPECT_EQ(p.ext.video[0].duration, 10000u);
  EXPECT_EQ(p.ext.video[0].frame_rate, 25u);
  EXPECT_EQ(p.ext.audio_stream_count, 1u);
  EXPECT_EQ(p.ext.audio[0].duration, 10000u);  // each track's mdhd lands in its own entry
  EXPECT_EQ(p.ext.audio[0].bit_rate, 0u);
}

// The mdhd duration in milliseconds keeps the fraction of a second: 2.5 s
// of 75 frames is 2500 ms at 30 frames per second.
TEST(Mp4Inspect, DurationsKeepFractionsOfASecond) {
  const Probed p = FileProbe(Cat({Ftyp(), Box("moov", VideoTrak(1000, 2500, 75)), Mdat()}));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.ext.video[0].duration, 2500u);
  EXPECT_EQ(p.ext.video[0].frame_rate, 30u);
  // A 32-bit duration of a small timescale does not wrap.
  const Probed long_track =
      FileProbe(Cat({Ftyp(), Box("moov", VideoTrak(1, 4000000, 100000000)), Mdat()}));
  ASSERT_EQ(long_track.result, 0);
  EXPECT_EQ(long_track.ext.video[0].duration, 4000000000u);
}

TEST(Mp4Inspect, AVideoEntryWithoutSampleCountIsCleared) {
  // (A later track's stsz would give the video entry its count.)
  const Probed p =
      FileProbe(Cat({Ftyp(), Box("moov", Cat({AudioTrak(), VideoTrak(1000, 4000, -1)})), Mdat()}));
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.ext.video_stream_count, 1u);
  EXPECT_EQ(p.ext.video[0].codec, 0u);
  EXPECT_EQ(p.ext.video[0].width, 0u);
  EXPECT_EQ(p.info.video_codec, 0);
  EXPECT_EQ(p.ext.audio[0].codec, 0x2001);
  // More frames than milliseconds: cleared too.
  const Probed fast = FileProbe(Cat({Ftyp(), Box("moov", VideoTrak(1000, 100, 101)), Mdat()}));
  EXPECT_EQ(fast.ext.video[0].width, 0u);
}

TEST(Mp4Inspect, SampleEntriesMapToCodecs) {
  struct Case {
    const char* type;
    bool video;
    uint16_t codec;
  } cases[] = {{"avc1", true, 0x100},   {"hvc1", true, 5},       {"jpeg", true, 4},
               {"mp4v", true, 3},       {"mp4a", false, 0x2001}, {"alaw", false, 0x7111},
               {"ulaw", false, 0x7110}, {"samr", false, 0x3000}, {"hev1", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Bytes trak = c.video ? VideoTrak(1000, 1000, 25, c.type) : AudioTrak(c.type);
    const Bytes mp4 = Cat({Ftyp(), Box("moov", trak), Mdat()});
    const Probed file = FileProbe(mp4);
    const Probed block = BlockProbe(mp4);
    ASSERT_EQ(file.result, 0);
    ASSERT_EQ(block.result, 0);
    EXPECT_EQ(c.video ? file.info.video_codec : file.info.audio_codec, c.codec);
    EXPECT_EQ(c.video ? block.info.video_codec : block.info.audio_codec, c.codec);
    if (strcmp(c.type, "samr") == 0) {
      for (const MULTIMEDIA_INFO& info : {file.info, block.info}) {
        EXPECT_EQ(info.audio_channels, 1);
        EXPECT_EQ(info.bits_per_sample, 16);
        EXPECT_EQ(info.sample_rate, 8000u);
      }
    }
  }
}

TEST(Mp4Inspect, ALeadingMediaHeaderIsSkipped) {
  const Bytes mp4 = Cat({MediaHeader({.system_format = 5}), Ftyp(),
                         Box("moov", VideoTrak(1000, 10000, 250)), Mdat()});
  const Probed p = FileProbe(mp4);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.ext.video[0].frame_rate, 25u);
}

TEST(Mp4Inspect, TwoSampleEntriesAreNotSupported) {
  const Bytes stbl =
      Box("stbl", Stsd({VideoSampleEntry("avc1", 64, 48), VideoSampleEntry("avc1", 64, 48)}));
  const Bytes trak = Box("trak", Box("mdia", Cat({Mdhd(1000, 1000), Box("minf", stbl)})));
  EXPECT_EQ(FileProbe(Cat({Ftyp(), Box("moov", trak), Mdat()})).result, kShort);
}

// A tkhd or trex box too short for the fields read from it is skipped, not
// read into what follows it (here the end of the file).
TEST(Mp4Inspect, ShortTkhdAndTrexBoxesAreSkipped) {
  const struct {
    const char* name;
    Bytes box;
  } cases[] = {{"tkhd", Box("trak", Box("tkhd", Bytes(4, 0)))},
               {"trex", Box("mvex", Box("trex", Bytes(20, 0)))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probed p =
        FileProbe(Cat({Ftyp(), Mdat(), Box("moov", Cat({VideoTrak(1000, 10000, 250), c.box}))}));
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.ext.video_stream_count, 1u);
    EXPECT_EQ(p.ext.video[0].width, 640u);
    EXPECT_EQ(p.ext.video[0].frame_count, 250u);
  }
}

// A short mdhd or stsz box is skipped as if it were not there, rather than
// reading the next box's bytes as a timescale, duration or sample count. The
// box after it is sized so that such a read would give plausible values.
TEST(Mp4Inspect, ShortMdhdAndStszBoxesAreSkipped) {
  const Bytes next = Box("free", Bytes(242, 0x11));  // 250 bytes in all
  const Bytes audio_stbl = Box("minf", Box("stbl", Stsd({AudioSampleEntry("mp4a", 2, 16, 44100)})));
  auto audio = [&](const Bytes& before) {
    return Box("trak", Box("mdia", Cat({before, next, audio_stbl})));
  };
  auto stbl = [&](const Bytes& before) {
    return Box("trak", Box("mdia", Box("minf", Box("stbl", Cat({before, next})))));
  };
  const Bytes short_mdhd = Box("mdhd", Bytes(8, 0));
  const Bytes short_stsz = Box("stsz", Bytes(8, 0));
  // In the stsz case the video track has no sample count of its own: a
  // later stsz would give it one.
  const struct {
    const char* name;
    Bytes with_short, without;
  } cases[] = {{"mdhd", Cat({VideoTrak(1000, 10000, 250), audio(short_mdhd)}),
                Cat({VideoTrak(1000, 10000, 250), audio({})})},
               {"stsz", Cat({VideoTrak(1000, 10000, -1), stbl(short_stsz)}),
                Cat({VideoTrak(1000, 10000, -1), stbl({})})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probed p = FileProbe(Cat({Ftyp(), Mdat(), Box("moov", c.with_short)}));
    const Probed q = FileProbe(Cat({Ftyp(), Mdat(), Box("moov", c.without)}));
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(q.result, 0);
    EXPECT_EQ(p.ext.video[0].frame_count, q.ext.video[0].frame_count);
    EXPECT_EQ(p.ext.video[0].width, q.ext.video[0].width);
    EXPECT_EQ(p.ext.video[0].duration, q.ext.video[0].duration);
    EXPECT_EQ(p.ext.audio_stream_count, q.ext.audio_stream_count);
    EXPECT_EQ(p.ext.audio[0].duration, q.ext.audio[0].duration);
  }
}

TEST(Mp4Inspect, BrokenFilesAreNotRecognised) {
  const Bytes good = Cat({Ftyp(), Box("moov", VideoTrak(1000, 10000, 250)), Mdat()});
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"no moov", Cat({Ftyp(), Mdat()})},
      {"cut inside moov", Bytes(good.begin(), good.begin() + 120)},
      {"box size 0", Cat({Ftyp(), Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}, good})},
      {"box size 4", Cat({Ftyp(), Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, good})},
      {"large size 8",
       Cat({Ftyp(), Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 8}, good})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileProbe(c.bytes).result, kShort);
  }
  // A large size is skipped over.
  const Bytes large =
      Cat({Ftyp(), Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4},
           Box("moov", VideoTrak(1000, 10000, 250))});
  EXPECT_EQ(FileProbe(large).result, 0);
  // A moov without tracks succeeds with empty media fields.
  const Probed bare = FileProbe(Cat({Ftyp(), Box("moov", Bytes{}), Mdat()}));
  ASSERT_EQ(bare.result, 0);
  EXPECT_EQ(bare.ext.video_stream_count, 0u);
}

TEST(Mp4Inspect, BlocksOnlyLookForBoxCodes) {
  const Bytes mp4 =
      Cat({Ftyp(), Box("moov", Cat({VideoTrak(1000, 7900, 200), AudioTrak()})), Mdat()});
  const Probed p = BlockProbe(mp4);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.system_format, INSPECT_SYSTEM_MP4);
  EXPECT_EQ(p.info.video_codec, 0x100);
  EXPECT_EQ(p.info.video_extra, 7);  // whole seconds of the first mdhd
  EXPECT_EQ(p.info.audio_codec, 0x2001);
  EXPECT_EQ(p.info.audio_channels, 2);
  EXPECT_EQ(p.info.sample_rate, 44100u);
  EXPECT_EQ(p.ext.video[0].width, 640u);
  EXPECT_EQ(p.ext.video[0].height, 360u);
  EXPECT_EQ(p.ext.video[0].duration, 7u);
  EXPECT_EQ(p.ext.audio[0].channels, 2);

  Bytes codes;
  Text(&codes, "....ftyp....moov....");
  const Probed bare = BlockProbe(codes);
  ASSERT_EQ(bare.result, 0);
  EXPECT_EQ(bare.info.system_format, INSPECT_SYSTEM_MP4);
  EXPECT_EQ(bare.info.video_codec, 0);
  Bytes no_moov;
  Text(&no_moov, "....ftyp....mdat....");
  EXPECT_EQ(BlockProbe(no_moov).result, 1);
  EXPECT_EQ(BlockProbe(Bytes{'f', 't', 'y', 'p'}).result, 1);
}

// A box code too near the end of the block to hold the fields read behind it
// counts as absent: nothing is read past the block.
TEST(Mp4Inspect, BlocksEndingInsideASampleDescriptionOrMdhd) {
  Bytes head;
  Text(&head, "ftypmoov");
  // "stsd" with 30 bytes behind it (its first sample entry's size at +44).
  Bytes stsd = head;
  Text(&stsd, "stsd");
  stsd.resize(stsd.size() + 26, 0);
  memcpy(stsd.data() + 8 + 16, "avc1", 4);
  const Probed p = BlockProbe(stsd);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.info.video_codec, 0);
  // An mdhd cut after its timescale leaves the duration word untouched.
  Bytes mdhd = head;
  const size_t stsd_at = mdhd.size();
  Text(&mdhd, "stsd");
  mdhd.resize(mdhd.size() + 60, 0);
  memcpy(mdhd.data() + stsd_at + 16, "avc1", 4);
  Text(&mdhd, "mdhd");
  mdhd.resize(mdhd.size() + 16, 0);
  mdhd[mdhd.size() - 1] = 1;  // timescale 1
  const Probed q = BlockProbe(mdhd);
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(q.info.video_codec, 0x100);
  EXPECT_EQ(q.info.video_extra, 0);
  EXPECT_EQ(SearchSTSDBox(stsd.data() + 8, 19), -1);
  EXPECT_EQ(SearchSTSDBox(stsd.data() + 8, 20), 0);
}

}  // namespace
}  // namespace qv::inspect::testing
