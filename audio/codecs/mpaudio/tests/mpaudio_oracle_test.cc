// Streams made by lame, twolame and ffmpeg decode like mpg123 decodes them;
// ffprobe agrees with the header reader.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_codec_testing.h"
#include "mpaudio_decoder.h"
#include "mpaudio_test_util.h"

namespace qv::acodec::mpaudio_test {
namespace {

using testing::Distance;
using testing::PcmDistance;
using testing::ReadBytes;
using testing::ReadPcm;
using testing::RunCommand;
using testing::TempDir;
using testing::WritePcm;

// One encoder run. The rate and channel count shape both the generated signal and the expected
// header fields, so they must agree with the options spelled out in the command.
struct Fixture {
  const char* name;
  int rate;
  int channels;
  // Shell command reading $IN (raw s16le) and writing $OUT.
  const char* encode;
};

// MpAudioStreams picks entries 2 and 6 by position, so new rows belong at the end. The -t option
// keeps lame from writing its tag frame, which would add a frame that holds no music. The bit
// rates are constant, so the first header speaks for the whole stream.
const Fixture kFixtures[] = {
    {"mpeg1_l3_joint", 44100, 2, "lame -r -s 44.1 --signed --little-endian -m j -b 128 -t"},
    {"mpeg1_l3_mono", 32000, 1, "lame -r -s 32 --signed --little-endian -m m -b 64 -t"},
    {"mpeg2_l3_mono", 22050, 1, "lame -r -s 22.05 --signed --little-endian -m m -b 48 -t"},
    {"mpeg2_l3_joint", 24000, 2, "lame -r -s 24 --signed --little-endian -m j -b 64 -t"},
    {"mpeg25_l3_mono", 11025, 1, "lame -r -s 11.025 --signed --little-endian -m m -b 24 -t"},
    {"mpeg25_l3_joint", 8000, 2, "lame -r -s 8 --signed --little-endian -m j -b 32 -t"},
    {"mpeg1_l2_twolame", 48000, 2, "twolame -r -s 48000 -N 2 -b 192"},
    {"mpeg2_l2_twolame", 24000, 1, "twolame -r -s 24000 -N 1 -b 64"},
    {"mpeg1_l2_ffmpeg", 44100, 2, "ffmpeg -v error -f s16le -ar 44100 -ac 2 -i"},
};

// Writes 0.6 s of the test signal, runs the encoder on it and returns the path of the encoded
// file, or an empty string when the command fails. The command's stderr is dropped, so a failure
// shows only as that empty path.
std::string Encode(const Fixture& f, const TempDir& dir) {
  const std::string in = dir.File(std::string(f.name) + ".raw");
  const std::string out = dir.File(std::string(f.name) + ".mpa");
  WritePcm(in, MakeMusic(f.rate, f.channels, 0.6));
  std::string cmd = std::string(f.encode) + " '" + in + "' ";
  // lame and twolame take the output path right after the input; ffmpeg needs its codec and
  // container options in between.
  if (std::string(f.encode).rfind("ffmpeg", 0) == 0) cmd += "-c:a mp2 -b:a 128k -f mp2 -y ";
  if (RunCommand(cmd + "'" + out + "' 2>/dev/null") != 0) return {};
  return out;
}

// Each fixture is checked twice: its first four bytes against ffprobe, then all its PCM against
// mpg123.
TEST(MpAudioOracle, DecodesLikeMpg123AndAgreesWithFfprobe) {
  QV_REQUIRE_PROGRAM("lame");
  QV_REQUIRE_PROGRAM("twolame");
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_REQUIRE_PROGRAM("mpg123");
  TempDir dir;
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string file = Encode(f, dir);
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> stream = ReadBytes(file);
    ASSERT_GT(stream.size(), 4u);

    // Header reader against ffprobe.
    MPAUDDEC_STREAM_INFO info;
    // Four bytes are the least the reader accepts, and all it looks at.
    ASSERT_EQ(MPAUDDEC_GetParam(&info, stream.data(), 4), 1);
    const std::string probe = dir.File("probe.txt");
    ASSERT_EQ(RunCommand("(ffprobe -v error -show_entries stream=sample_rate,channels,bit_rate "
                         "-of default=nw=1 '" +
                         file + "' > '" + probe + "')"),
              0);
    const std::vector<uint8_t> text = ReadBytes(probe);
    const std::string p(text.begin(), text.end());
    // ffprobe prints key=value lines, so a text search is enough. It reports bits per second while
    // the header reader gives kbit/s, hence the factor 1000 below.
    EXPECT_NE(p.find("sample_rate=" + std::to_string(info.sample_rate)), std::string::npos) << p;
    EXPECT_NE(p.find("channels=" + std::to_string(info.channels)), std::string::npos) << p;
    EXPECT_NE(p.find("bit_rate=" + std::to_string(info.bitrate_kbps * 1000)), std::string::npos)
        << p;
    EXPECT_EQ(info.sample_rate, static_cast<uint32_t>(f.rate));
    EXPECT_EQ(info.channels, static_cast<uint32_t>(f.channels));

    // Sample by sample against mpg123.
    const std::string ref = dir.File("ref.raw");
    // Without --no-gapless mpg123 may trim encoder delay and padding, which this decoder leaves
    // in, and the two outputs would no longer line up.
    ASSERT_EQ(RunCommand("(mpg123 -q --no-gapless -s '" + file + "' > '" + ref + "')"), 0);
    const std::vector<int16_t> expected = ReadPcm(ref);
    // A new instance per fixture, because the reservoir and overlap of one stream must not leak
    // into the next.
    Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    int frames = 0;
    int32_t last = 0;
    const std::vector<int16_t> got = decoder.DecodeAll(stream, &frames, &last);
    // DecodeAll stops at the first result other than 1. The last frame has nothing behind it and
    // decodes only through the zero-padded copy, so losing it would show here as one frame too
    // few.
    EXPECT_EQ(static_cast<int>(FrameOffsets(stream).size()), frames);
    ASSERT_EQ(got.size(), expected.size());
    // Both round the same fixed-point samples and dither them alike: at most
    // 1 LSB apart, and as often one way as the other (a lost rounding step
    // or an offset moves the mean by 0.5 or 1).
    const PcmDistance d = Distance(expected, got);
    EXPECT_LE(d.max_diff, 1);
    EXPECT_LT(std::fabs(d.mean_diff), 0.05);
    std::printf("%-18s %d frames, max |ours - mpg123| = %d LSB, mean %+.4f\n", f.name, frames,
                d.max_diff, d.mean_diff);
  }
}

// Fixtures with known frame boundaries for the call-level behaviour.
class MpAudioStreams : public ::testing::Test {
 protected:
  // Encodes once for the whole suite. The directory has to exist first because Encode writes into
  // it; the streams are then held in memory and the tests only read them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    l2_stereo_ = ReadBytes(Encode(kFixtures[6], *dir_));
    l3_mono_lsf_ = ReadBytes(Encode(kFixtures[2], *dir_));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    // This runs before each test but after SetUpTestSuite, which has by then already tried both
    // encoders.
    QV_REQUIRE_PROGRAM("twolame");
    QV_REQUIRE_PROGRAM("lame");
  }
  static TempDir* dir_;
  static std::vector<uint8_t> l2_stereo_;
  static std::vector<uint8_t> l3_mono_lsf_;
};
TempDir* MpAudioStreams::dir_;
std::vector<uint8_t> MpAudioStreams::l2_stereo_;
std::vector<uint8_t> MpAudioStreams::l3_mono_lsf_;

TEST_F(MpAudioStreams, FrameSizesAndStreamFields) {
  Decoder d;
  std::vector<int16_t> pcm;
  _AUDIODEC_PROCESS_PARAM_ proc;
  const auto l2 = FrameOffsets(l2_stereo_);
  ASSERT_GE(l2.size(), 3u);
  ASSERT_EQ(d.Decode(l2_stereo_.data(), l2_stereo_.size(), &pcm, &proc), AUDIOCODEC_S_OK);
  // A layer II frame carries 1152 samples per channel: 1152 x 2 channels x 2 bytes = 4608.
  EXPECT_EQ(proc.out_data_size, 4608u);
  EXPECT_EQ(proc.proc_data_size, l2[1]);
  EXPECT_EQ(proc.channels, 2u);
  EXPECT_EQ(proc.sample_rate, 48000u);

  // The second stream gets its own instance, since calls on one handle must carry frames of one
  // stream.
  Decoder m;
  ASSERT_EQ(m.Decode(l3_mono_lsf_.data(), l3_mono_lsf_.size(), &pcm, &proc), AUDIOCODEC_S_OK);
  // Layer III at the lower sampling rates has 576 samples per frame: 576 x 1 channel x 2 bytes =
  // 1152.
  EXPECT_EQ(proc.out_data_size, 1152u);
  EXPECT_EQ(proc.channels, 1u);
  EXPECT_EQ(proc.sample_rate, 22050u);
}

// Feeding exactly one frame per call leaves no guard bytes behind it, so each call first runs out
// of input and then succeeds from the padded copy. Layer II keeps no bit reservoir, so this covers
// the padding and the offsets, not KeepReservoir.
TEST_F(MpAudioStreams, AFrameEndingAtTheInputsEndDecodes) {
  const auto offsets = FrameOffsets(l2_stereo_);
  ASSERT_GE(offsets.size(), 3u);
  Decoder whole, pieces;
  std::vector<int16_t> a, b;
  _AUDIODEC_PROCESS_PARAM_ proc;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const size_t len = offsets[i + 1] - offsets[i];
    ASSERT_EQ(pieces.Decode(l2_stereo_.data() + offsets[i], len, &b, &proc), AUDIOCODEC_S_OK);
    // The zero guard bytes must not be counted as consumed input.
    EXPECT_EQ(proc.proc_data_size, len);
  }
  // The loop above leaves out the last frame, so the one-piece input is cut before it as well.
  // Decode appends to b, which makes the two results comparable.
  const std::vector<uint8_t> cut(l2_stereo_.begin(), l2_stereo_.begin() + offsets.back());
  a = whole.DecodeAll(cut);
  EXPECT_EQ(a, b);
}

TEST_F(MpAudioStreams, ATruncatedFrameReportsItsStart) {
  const auto offsets = FrameOffsets(l3_mono_lsf_);
  ASSERT_GE(offsets.size(), 4u);
  // Frames 0 and 1 stay whole and frame 2 loses its last 10 bytes. Padding supplies only the
  // guard, not missing frame data, so the second attempt runs short too and the call asks for
  // more.
  const size_t cut_at = offsets[3] - 10;
  const std::vector<uint8_t> cut(l3_mono_lsf_.begin(), l3_mono_lsf_.begin() + cut_at);
  Decoder d;
  std::vector<int16_t> pcm;
  _AUDIODEC_PROCESS_PARAM_ proc;
  size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(d.Decode(cut.data() + pos, cut.size() - pos, &pcm, &proc), AUDIOCODEC_S_OK);
    pos += proc.proc_data_size;
  }
  EXPECT_EQ(pos, offsets[2]);
  EXPECT_EQ(d.Decode(cut.data() + pos, cut.size() - pos, &pcm, &proc), AUDIOCODEC_S_NEED_MORE_DATA);
  // The offset is relative to this call's input, which begins at the unfinished frame, so the
  // caller keeps everything from there and appends to it.
  EXPECT_EQ(proc.proc_data_size, 0u);
}

TEST_F(MpAudioStreams, GarbageBeforeAFrameIsSkipped) {
  const auto offsets = FrameOffsets(l2_stereo_);
  // 0x55 can't be taken for a sync word, which begins with 0xFF. The search skips 37 bytes, then
  // the frame at the very end needs the padded copy, so the reported offset must add the copy's
  // start (37) to the position within it.
  std::vector<uint8_t> input(37, 0x55);
  input.insert(input.end(), l2_stereo_.begin(), l2_stereo_.begin() + offsets[1]);
  Decoder d;
  std::vector<int16_t> pcm;
  _AUDIODEC_PROCESS_PARAM_ proc;
  ASSERT_EQ(d.Decode(input.data(), input.size(), &pcm, &proc), AUDIOCODEC_S_OK);
  EXPECT_EQ(proc.proc_data_size, input.size());
  EXPECT_EQ(proc.out_data_size, 4608u);
}

TEST(MpAudioSilence, EveryCallRestartsTheDither) {
  QV_REQUIRE_PROGRAM("twolame");
  // Digital silence decodes to exact zeros, so the output is the dither alone.
  TempDir dir;
  const std::string raw = dir.File("silence.raw");
  const std::string mp2 = dir.File("silence.mp2");
  // Four stereo frames of 1152 samples per channel, of which three are decoded below.
  WritePcm(raw, std::vector<int16_t>(1152 * 2 * 4, 0));
  ASSERT_EQ(RunCommand("twolame -r -s 48000 -N 2 -b 192 '" + raw + "' '" + mp2 + "' 2>/dev/null"),
            0);
  const std::vector<uint8_t> stream = ReadBytes(mp2);
  // The dither of a zero sample, from its definition: a linear congruential
  // generator (x 1664525 + 1013904223) restarted at 0xA8B9FF7E, whose low 13
  // bits' difference plus 4096 is shifted right by 13.
  std::vector<int16_t> expected;
  uint32_t g = 0xA8B9FF7Eu;
  // One draw per output sample in interleaved order, left before right.
  for (int i = 0; i < 1152 * 2; ++i) {
    const uint32_t next = g * 1664525u + 1013904223u;
    // The difference lies within -8191 and 8191, so after adding 4096 and shifting, silence can
    // only give -1, 0 or 1.
    const int32_t v = static_cast<int32_t>(next & 0x1FFF) - static_cast<int32_t>(g & 0x1FFF) + 4096;
    expected.push_back(static_cast<int16_t>(v >> 13));
    g = next;
  }
  // The same sequence worked out by hand for its first samples.
  const std::vector<int16_t> first = {-1, 1, 0, 0, -1, 0, 0, 0, 0, -1, 1, -1};
  // The low 13 bits run 8062, 197, 7008. The first sample is 197 - 8062 + 4096 = -3769, which
  // shifts to -1; the second is 7008 - 197 + 4096 = 10907, which shifts to 1.
  ASSERT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));

  Decoder d;
  size_t pos = 0;
  for (int frame = 0; frame < 3; ++frame) {
    // Decode appends, so each frame needs an empty vector to be compared alone.
    std::vector<int16_t> pcm;
    _AUDIODEC_PROCESS_PARAM_ proc;
    ASSERT_EQ(d.Decode(stream.data() + pos, stream.size() - pos, &pcm, &proc), AUDIOCODEC_S_OK);
    // A generator that ran on between calls would match for frame 0 only.
    EXPECT_EQ(pcm, expected) << frame;
    pos += proc.proc_data_size;
  }
}

}  // namespace
}  // namespace qv::acodec::mpaudio_test
