// AVI (blocks and files), ASF, JPEG and MP3 inspection.
#include "file_probes.h"

#include <gtest/gtest.h>
#include <string.h>

#include "avi_inspect.h"
#include "inspect_builders.h"
#include "media_inspect.h"

namespace qv::inspect::testing {
namespace {

// The status has its top bit set, so the cast gives the negative int that the probes return.
constexpr int kShort = static_cast<int>(0x80000002);

// The frame rate is rate over scale, 25 frames a second by default. The bitmap size is fixed at
// 320x240, so tests that pass another size to Avi differ from it only in the main header.
AviStream H264Video(uint32_t scale = 1, uint32_t rate = 25) {
  return {"vids", Fourcc("H264"), scale, rate, BitmapInfo(320, 240, "H264")};
}
AviStream PcmAudio() { return {"auds", 0, 1, 8000, WaveFormat(1, 1, 8000, 16, 16000)}; }

// Runs a file probe on the bytes written to a file.
template <typename Probe>
int OnFile(const Bytes& bytes, Probe probe, uint32_t buffer_size = 0x100000) {
  TempFile file(bytes);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  // -100 matches no result the tests expect, so a file that fails to open cannot pass for a probe
  // status.
  if (f == nullptr) return -100;
  std::vector<uint8_t> work(buffer_size);
  const int result = probe(f, work.data(), buffer_size);
  ZQ_CloseFile(f);
  return result;
}

// Checks that both records, the summary and the extended one, are filled from one pass over a
// block in memory.
TEST(AviInspect, VideoAndAudioFromTheStreamHeaders) {
  const Bytes avi = Avi(250, 320, 240, {H264Video(1, 25), PcmAudio()});
  MULTIMEDIA_INFO info{};
  MULTIMEDIA_INFO_V10 ext{};
  ASSERT_EQ(ParseStreamAsAVISystem(avi.data(), static_cast<uint32_t>(avi.size()), &info, &ext), 0);
  EXPECT_EQ(info.system_format, INSPECT_SYSTEM_AVI);
  EXPECT_EQ(info.video_codec, 0x100);
  EXPECT_EQ(info.video_extra, 25);
  EXPECT_EQ(info.audio_codec, 0x7001);
  EXPECT_EQ(info.audio_channels, 1);
  EXPECT_EQ(info.bits_per_sample, 16);
  EXPECT_EQ(info.sample_rate, 8000u);
  // Bits per second: 8000 samples of 16 bits on one channel, or the 16000 bytes per second of the
  // wave format times 8.
  EXPECT_EQ(info.bit_rate, 128000u);
  EXPECT_EQ(ext.video[0].width, 320u);
  EXPECT_EQ(ext.video[0].height, 240u);
  EXPECT_EQ(ext.video[0].frame_count, 250u);
  // Milliseconds: 250 frames at 25 a second last 10 s.
  EXPECT_EQ(ext.video[0].duration, 10000u);
  EXPECT_EQ(ext.audio[0].bit_rate, 128000u);
}

TEST(AviInspect, FrameRatesAreWholeFramesPerSecond) {
  // 30000/1001 is 29.97 and truncates to 29; the duration uses that whole number, 30 * 1000 / 29 =
  // 1034 ms. A scale of 0 cannot be divided by and falls back to 25 frames a second, so 30 frames
  // last 1200 ms.
  struct Case {
    uint32_t scale;
    uint32_t rate;
    uint32_t fps;
    uint32_t duration;  // 30 frames
  } cases[] = {{1001, 30000, 29, 1034},
               {0, 7, 25, 1200},
               {1, 50, 50, 600},
               // A rate below the scale truncates to 0: no duration.
               {1000, 999, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Bytes avi = Avi(30, 64, 48, {H264Video(c.scale, c.rate)});
    MULTIMEDIA_INFO info{};
    MULTIMEDIA_INFO_V10 ext{};
    ASSERT_EQ(ParseStreamAsAVISystem(avi.data(), static_cast<uint32_t>(avi.size()), &info, &ext),
              0);
    EXPECT_EQ(ext.video[0].frame_rate, c.fps);
    EXPECT_EQ(ext.video[0].duration, c.duration);
  }
}

TEST(AviInspect, HandlersAndFormatTagsMapToCodecs) {
  struct Video {
    const char* handler;
    uint32_t codec;
  } videos[] = {{"H264", 0x100}, {"x264", 0x100}, {"avc1", 0x100}, {"hevc", 5}, {"XVID", 3},
                {"FMP4", 3},     {"MJPG", 4},     {"IYUV", 0x801}, {"VP80", 0}};
  for (const Video& v : videos) {
    // A handler outside the table, such as VP80, gives 0 rather than an error.
    EXPECT_EQ(GetCodecByFCCHandler(Fourcc(v.handler), false), v.codec) << v.handler;
  }
  struct Audio {
    uint16_t tag;
    uint16_t codec;
    bool parameters;
  } audios[] = {{1, 0x7001, true},    {6, 0x7111, true},    {7, 0x7110, true}, {0x50, 0x2000, true},
                {0x55, 0x2000, true}, {0xFF, 0x2001, true}, {0x11, 0, false},  {0x161, 0, false}};
  for (const Audio& a : audios) {
    SCOPED_TRACE(a.tag);
    // Audio is the only stream here, so an unmapped tag leaves the file without a codec and the
    // probe fails. The case after the loop adds a video stream to show the same kind of tag being
    // tolerated.
    const Bytes avi = Avi(10, 64, 48, {{"auds", 0, 1, 8000, WaveFormat(a.tag, 2, 8000, 4, 4000)}});
    MULTIMEDIA_INFO info{};
    const int result =
        ParseStreamAsAVISystem(avi.data(), static_cast<uint32_t>(avi.size()), &info, nullptr);
    if (a.codec == 0) {
      EXPECT_EQ(result, -2);  // no codec at all
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(info.audio_codec, a.codec);
    EXPECT_EQ(info.audio_channels, a.parameters ? 2 : 0);
    EXPECT_EQ(info.sample_rate, a.parameters ? 8000u : 0u);
  }
  // With a video stream beside it, an unknown format tag leaves no audio
  // parameters.
  const Bytes avi =
      Avi(10, 64, 48, {H264Video(), {"auds", 0, 1, 8000, WaveFormat(0x11, 1, 8000, 4, 4055)}});
  MULTIMEDIA_INFO info{};
  ASSERT_EQ(ParseStreamAsAVISystem(avi.data(), static_cast<uint32_t>(avi.size()), &info, nullptr),
            0);
  EXPECT_EQ(info.audio_codec, 0);
  EXPECT_EQ(info.audio_channels, 0);
  EXPECT_EQ(info.sample_rate, 0u);
}

TEST(AviInspect, ATextStreamBreaksTheBlockButNotTheFile) {
  // The text stream sits between video and audio on purpose: the block probe fails on it, while
  // file inspection succeeds with what came before it.
  const Bytes avi = Avi(100, 320, 240, {H264Video(), {"txts", 0, 1, 1, Bytes(8, 0)}, PcmAudio()});
  MULTIMEDIA_INFO info{};
  EXPECT_LT(ParseStreamAsAVISystem(avi.data(), static_cast<uint32_t>(avi.size()), &info, nullptr),
            0);
  const FileResult r = InspectAsFile(avi);
  ASSERT_EQ(r.summary_result, 0);
  EXPECT_EQ(r.summary.system_format, INSPECT_SYSTEM_AVI);
  EXPECT_EQ(r.summary.video_codec, 0x100);
  EXPECT_EQ(r.summary.audio_codec, 0);  // behind the text stream
}

TEST(AviInspect, HeaderAndListErrors) {
  const Bytes avi = Avi(10, 64, 48, {H264Video()});
  // One byte short of the 12 that hold RIFF, the size and the form type.
  EXPECT_EQ(ParseAVIHeader(avi.data(), 11), -1);
  // The result is the offset just behind the header, where the first list starts. With five bytes
  // of filler in front it becomes 17, so the header is searched for and need not be at offset 0.
  EXPECT_EQ(ParseAVIHeader(avi.data(), static_cast<uint32_t>(avi.size())), 12);
  const Bytes prefixed = Cat({Bytes(5, 0x20), avi});
  EXPECT_EQ(ParseAVIHeader(prefixed.data(), static_cast<uint32_t>(prefixed.size())), 17);
  Bytes wave = avi;
  // Offset 8 holds the form type. A RIFF file of another form gives -2, whereas data with no RIFF
  // at all give 1.
  memcpy(wave.data() + 8, "WAVE", 4);
  EXPECT_EQ(ParseAVIHeader(wave.data(), static_cast<uint32_t>(wave.size())), -2);
  const Bytes none(64, 0);
  EXPECT_EQ(ParseAVIHeader(none.data(), 64), 1);
  tagAVIMEDIAINFO gathered{};
  // 60 bytes end before the header list does, which reports -1 for missing data, not -2 for bad
  // data.
  EXPECT_EQ(ParseInfoChunk(avi.data() + 12, 60, &gathered), -1);
  Bytes bad_avih = avi;
  // Counted from the list at 12: its own 12 bytes, then the four of the avih tag, then the size.
  // The usual size is 56, and a smaller one is refused.
  bad_avih[12 + 16] = 52;  // avih size
  EXPECT_EQ(
      ParseInfoChunk(bad_avih.data() + 12, static_cast<uint32_t>(bad_avih.size() - 12), &gathered),
      -2);
  // A block cut inside the stream list is not AVI to the block probe.
  MULTIMEDIA_INFO info{};
  EXPECT_NE(ParseStreamAsAVISystem(avi.data(), 120, &info, nullptr), 0);
}

TEST(AviInspect, TheFileProbeNeedsItsBufferAndAKilobyte) {
  const Bytes avi = Avi(10, 64, 48, {H264Video()});
  auto probe = [](void* f, uint8_t* work, uint32_t size) {
    MULTIMEDIA_INFO info{};
    return ParseFileAsAVISystem(f, &info, work, size, nullptr);
  };
  EXPECT_EQ(OnFile(avi, probe), 0);
  // One byte below the 1 MiB the probe demands. The buffer size is refused even though the file
  // itself is small.
  EXPECT_EQ(OnFile(avi, probe, 0xFFFFF), -2);
  // The built file must be at least 1000 bytes long, or this iterator would run past its end.
  EXPECT_EQ(OnFile(Bytes(avi.begin(), avi.begin() + 1000), probe), kShort);
}

// --- ASF ---

Bytes AsfFile(const std::vector<Bytes>& objects) {
  Bytes asf = AsfHeader(objects);
  asf.resize(asf.size() + 256, 0);  // the data object would follow
  return asf;
}

int AsfProbe(const Bytes& bytes, MULTIMEDIA_INFO_V10* ext) {
  TempFile file(bytes);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  // The probe works from the file alone: the summary record and the work buffer are null. ext is
  // not cleared here, and the tests pass it uninitialised, so each field they check must be
  // written by the probe, zeros included.
  const int result = ParseFileAsAsfSystem(f, nullptr, nullptr, 0, ext);
  ZQ_CloseFile(f);
  return result;
}

TEST(AsfInspect, StreamPropertiesGiveCodecsAndSizes) {
  const Bytes asf = AsfFile({AsfObject(kAsfFileProperties, Bytes(80, 0)),
                             AsfStream(kAsfVideoMedia, AsfVideoSpecific(640, 360, "H264"), 1),
                             AsfStream(kAsfAudioMedia, WaveFormat(7, 1, 8000, 8, 8000), 2)});
  MULTIMEDIA_INFO_V10 ext;
  ASSERT_EQ(AsfProbe(asf, &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_ASF);
  EXPECT_EQ(ext.video_stream_count, 1u);
  EXPECT_EQ(ext.video[0].codec, 0x100u);
  EXPECT_EQ(ext.video[0].width, 640u);
  EXPECT_EQ(ext.video[0].height, 360u);
  // The test supplies no frame rate, and the file properties are all zero, yet 25 is expected.
  EXPECT_EQ(ext.video[0].frame_rate, 25u);
  EXPECT_EQ(ext.audio_stream_count, 1u);
  EXPECT_EQ(ext.audio[0].codec, 0x7110);
  EXPECT_EQ(ext.audio[0].channels, 1);
  EXPECT_EQ(ext.audio[0].bits_per_sample, 8);
  EXPECT_EQ(ext.audio[0].sample_rate, 8000u);
  // The 8000 bytes per second of the wave format times 8.
  EXPECT_EQ(ext.audio[0].bit_rate, 64000u);
  // Without the extended record there is nowhere to put the result, and the same valid file gives
  // 1.
  EXPECT_EQ(AsfProbe(asf, nullptr), 1);
}

TEST(AsfInspect, AnUnknownCompressionKeepsTheSize) {
  const Bytes asf = AsfFile({AsfStream(kAsfVideoMedia, AsfVideoSpecific(176, 144, "VP80"), 1)});
  MULTIMEDIA_INFO_V10 ext;
  ASSERT_EQ(AsfProbe(asf, &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_ASF);
  // The stream still counts although its codec is 0, so callers must not take a nonzero count as
  // proof of a known codec.
  EXPECT_EQ(ext.video_stream_count, 1u);
  EXPECT_EQ(ext.video[0].codec, 0u);
  EXPECT_EQ(ext.video[0].width, 176u);
  EXPECT_EQ(ext.video[0].height, 144u);
}

TEST(AsfInspect, CodecTables) {
  // This table differs from the one the AVI probe uses: tag 1 is 0x7001 there and 0 here, while
  // 0x11 is 0 there and 0x1000 here. Merging the two would break one of the tests.
  for (const auto& [tag, codec] : std::vector<std::pair<uint32_t, uint32_t>>{
           {6, 0x7111}, {7, 0x7110}, {0x11, 0x1000}, {0x55, 0x2000}, {0x65, 0x7221}, {1, 0}}) {
    EXPECT_EQ(FormatTagToCodecType(tag), codec) << tag;
  }
  for (const auto& [code, codec] : std::vector<std::pair<const char*, uint32_t>>{{"WMV1", 0x200},
                                                                                 {"WMV3", 0x200},
                                                                                 {"M4S2", 3},
                                                                                 {"MP4S", 3},
                                                                                 {"MP4V", 3},
                                                                                 {"H264", 0x100},
                                                                                 {"MJPG", 4}}) {
    MULTIMEDIA_INFO_V10 ext;
    ASSERT_EQ(
        AsfProbe(AsfFile({AsfStream(kAsfVideoMedia, AsfVideoSpecific(64, 48, code), 1)}), &ext), 0);
    EXPECT_EQ(ext.video[0].codec, codec) << code;
  }
}

// Sizes written in the file decide nothing that is allocated: extra data of
// any stated length is skipped.
TEST(AsfInspect, HugeStatedLengthsAreSkippedNotAllocated) {
  Bytes wave = WaveFormat(6, 1, 8000, 8, 8000);
  // Offset 16 is the little-endian extra-data size that ends the 18-byte wave format.
  wave[16] = 0xFF;  // 65535 bytes of extra data, not there
  wave[17] = 0xFF;
  const Bytes audio = AsfStream(kAsfAudioMedia, wave, 2);
  const Bytes video = AsfStream(kAsfVideoMedia, AsfVideoSpecific(64, 48, "H264"), 1, 0xFFFFFFF0);
  MULTIMEDIA_INFO_V10 ext;
  // The video object comes first, so finding the audio codec shows that the walk reached the next
  // object in spite of the huge length stated inside the first.
  ASSERT_EQ(AsfProbe(AsfFile({video, audio}), &ext), 0);
  EXPECT_EQ(ext.audio[0].codec, 0x7111);
  EXPECT_EQ(ext.video[0].codec, 0x100u);
}

TEST(AsfInspect, MalformedHeaders) {
  MULTIMEDIA_INFO_V10 ext;
  // 0x30 is also the first byte of the ASF header GUID, so a match on that byte alone must not be
  // enough.
  EXPECT_EQ(AsfProbe(Bytes(100, 0x30), &ext), kShort);  // not the header object
  Bytes small = AsfHeader({});
  // The low byte of the 64-bit object size, behind the 16-byte GUID. The fixed part of the header
  // object takes 30 bytes: GUID 16, size 8, object count 4 and two reserved bytes.
  small[16] = 29;  // object size below 30
  EXPECT_EQ(AsfProbe(small, &ext), 1);
  const Bytes asf = AsfFile({AsfStream(kAsfVideoMedia, AsfVideoSpecific(64, 48, "H264"), 1)});
  EXPECT_EQ(AsfProbe(Bytes(asf.begin(), asf.begin() + 60), &ext), kShort);  // ends early
  // An object larger than what remains of the header ends the walk.
  const Bytes big = AsfFile({AsfObject(kAsfFileProperties, Bytes(80, 0), 1 << 20)});
  // Success with no stream found: the header object itself was valid, and the oversized object
  // only stops the walk.
  EXPECT_EQ(AsfProbe(big, &ext), 0);
}

// --- JPEG ---

int JpegProbe(const Bytes& bytes, MULTIMEDIA_INFO_V10* ext, uint32_t buffer = 4096) {
  TempFile file(bytes);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  std::vector<uint8_t> work(buffer);
  const int result = ParseFileAsJpeg(f, ext, work.data(), buffer);
  ZQ_CloseFile(f);
  return result;
}

TEST(JpegInspect, BaselineFramesGiveTheSize) {
  MULTIMEDIA_INFO_V10 ext;
  // 0xC0 is the baseline frame marker, the one kind the probe accepts in these tests.
  ASSERT_EQ(JpegProbe(JpegStart(0xC0, 640, 480), &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_JPEG);
  EXPECT_EQ(ext.video_stream_count, 1u);
  // The codec stays 0 for a JPEG file; system_format is what identifies it.
  EXPECT_EQ(ext.video[0].codec, 0u);
  EXPECT_EQ(ext.video[0].width, 640u);
  EXPECT_EQ(ext.video[0].height, 480u);
}

TEST(JpegInspect, OtherFramesAreNotRecognised) {
  MULTIMEDIA_INFO_V10 ext;
  const Bytes baseline = JpegStart(0xC0, 64, 48);
  // 0xC2 marks a progressive frame. In the no SOI case a complete baseline stream follows two
  // stray bytes, so the start marker must be at offset 0 and is not searched for.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"progressive", JpegStart(0xC2, 64, 48)},
               {"12-bit", JpegStart(0xC0, 64, 48, 12)},
               {"component ids 0 1 2", JpegStart(0xC0, 64, 48, 8, 2)},
               {"no SOI", Cat({{0x00, 0xD8}, baseline})},
               {"cut inside the frame header", Bytes(baseline.begin(), baseline.begin() + 30)},
               {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JpegProbe(c.bytes, &ext), kShort);
  }
  TempFile file(baseline);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  uint8_t work[16];
  // A null record and an empty buffer are parameter errors, kept apart from the kShort that an
  // unrecognised file gives.
  EXPECT_EQ(ParseFileAsJpeg(f, nullptr, work, 16), static_cast<int>(0x80000001));
  EXPECT_EQ(ParseFileAsJpeg(f, &ext, work, 0), static_cast<int>(0x80000001));
  // The buffer bounds what is read: a frame header past it is not seen.
  EXPECT_EQ(ParseFileAsJpeg(f, &ext, work, 16), kShort);
  ZQ_CloseFile(f);
}

// --- MPEG audio ---

// Frames of the given header, each `count` times, behind an ID3v2 tag.
Bytes Mp3File(const Bytes& header, uint32_t frame_length, int count, bool tag = true) {
  Bytes f = tag ? Id3v2(100) : Bytes{};
  for (int i = 0; i < count; ++i) {
    Append(&f, header);
    // frame_length includes the 4-byte header just appended, so it must be at least 4. The zero
    // body cannot be mistaken for another frame sync.
    f.resize(f.size() + frame_length - 4, 0x00);
  }
  return f;
}

int Mp3Probe(const Bytes& bytes, MULTIMEDIA_INFO_V10* ext, uint32_t buffer = 0x10000) {
  TempFile file(bytes);
  void* f = ZQ_OpenFile(file.path(), ZQ_IO_READ);
  std::vector<uint8_t> work(buffer);
  // Cleared on each call, so one ext can serve several probes in a test without values left from
  // the one before.
  memset(ext, 0, sizeof(*ext));
  const int result = ParseFileMp3(f, ext, work.data(), buffer);
  ZQ_CloseFile(f);
  return result;
}

TEST(Mp3Inspect, FrameLengthsFollowTheLayerTables) {
  struct Case {
    const char* name;
    uint32_t layer;
    uint32_t bitrate_index;
    uint32_t rate_index;
    uint32_t padding;
    uint32_t length;
    uint32_t kbps;
  } cases[] = {{"layer III 128k 44.1", 3, 9, 0, 0, 417, 128},
               {"layer III 128k 44.1 padded", 3, 9, 0, 1, 418, 128},
               {"layer III 320k 48", 3, 14, 1, 0, 960, 320},
               {"layer II 384k 48", 2, 14, 1, 0, 1152, 384},
               {"layer II 64k 32", 2, 4, 2, 0, 288, 64},
               {"layer I 448k 44.1", 1, 14, 0, 0, 484, 448},
               {"layer I 32k 48 padded", 1, 1, 1, 1, 36, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MULTIMEDIA_INFO_V10 ext{};
    const Bytes h = Mp3Header(c.layer, c.bitrate_index, c.rate_index, c.padding);
    EXPECT_EQ(GetMp3FrameSize(h.data(), &ext), c.length);
    // In kbit/s here, unlike the AVI and ASF probes, which report bits per second.
    EXPECT_EQ(ext.audio[0].bit_rate, c.kbps);
    EXPECT_EQ(ext.audio[0].codec, 0x2000);
  }
  MULTIMEDIA_INFO_V10 ext{};
  // A length of 0 means the header alone cannot tell where the next frame starts.
  EXPECT_EQ(GetMp3FrameSize(Mp3Header(3, 0, 0, 0).data(), &ext), 0u);  // free format
  EXPECT_EQ(GetMp3FrameSize(Mp3Header(3, 9, 3, 0).data(), &ext), 0u);  // reserved rate
}

TEST(Mp3Inspect, TheDurationComesFromTheFramesWalked) {
  MULTIMEDIA_INFO_V10 ext;
  // 128 kbit/s at 44.1 kHz: 1152 samples per 417-byte frame; 115 frames are
  // 3.004 s.
  ASSERT_EQ(Mp3Probe(Mp3File(Mp3Header(3, 9, 0, 0, 3), 417, 115), &ext), 0);
  EXPECT_EQ(ext.system_format, INSPECT_SYSTEM_MP3);
  EXPECT_EQ(ext.audio_stream_count, 1u);
  // Whole seconds, truncated, where the AVI probe gives milliseconds.
  EXPECT_EQ(ext.audio[0].duration, 3u);
  // The last argument of Mp3Header, 3, is the single-channel mode.
  EXPECT_EQ(ext.audio[0].channels, 1);
  EXPECT_EQ(ext.audio[0].bits_per_sample, 16);
  EXPECT_EQ(ext.audio[0].sample_rate, 44100u);
  EXPECT_EQ(ext.audio[0].bit_rate, 128u);
  // Layer II frames behind the tag keep their sync.
  ASSERT_EQ(Mp3Probe(Mp3File(Mp3Header(2, 14, 1, 0), 1152, 90), &ext), 0);
  // 90 frames of 1152 samples at 48 kHz last 2.16 s.
  EXPECT_EQ(ext.audio[0].duration, 2u);
  EXPECT_EQ(ext.audio[0].bit_rate, 384u);
  // The same with a window of a few bytes.
  ASSERT_EQ(Mp3Probe(Mp3File(Mp3Header(3, 9, 0, 0), 417, 115), &ext, 3), 0);
  EXPECT_EQ(ext.audio[0].duration, 3u);
}

TEST(Mp3Inspect, UntaggedShortOrMpeg2FilesAreNotRecognised) {
  MULTIMEDIA_INFO_V10 ext;
  // The same frames pass in the test above; only the missing ID3v2 tag makes the difference.
  EXPECT_EQ(Mp3Probe(Mp3File(Mp3Header(3, 9, 0, 0), 417, 115, false), &ext), 1);
  // The stream count is set even though the probe refused the file, so the result must be checked
  // before ext is used.
  EXPECT_EQ(ext.audio_stream_count, 1u);
  Bytes mpeg2 = Mp3Header(3, 9, 0, 0);
  mpeg2[1] &= ~0x08;  // version bits 10
  EXPECT_EQ(Mp3Probe(Mp3File(mpeg2, 209, 300), &ext), 1);
  // 30 * 1152 / 44100 is 0.78 s, which truncates to a duration of 0.
  EXPECT_EQ(Mp3Probe(Mp3File(Mp3Header(3, 9, 0, 0), 417, 30), &ext), 1);  // under a second
  // Shorter than the 10-byte ID3v2 header, so this is too little data rather than another format.
  EXPECT_EQ(Mp3Probe(Bytes{'I', 'D', '3'}, &ext), kShort);
  // A sample rate of 0 gives a duration of 0 instead of a division by zero.
  EXPECT_EQ(GetMp3Duration(100, 1152, 0), 0u);
}

}  // namespace
}  // namespace qv::inspect::testing
