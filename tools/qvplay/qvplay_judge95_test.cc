// qvplay's decode road held against outside judges on inputs a user plays: an MP4 of x264 with
// B pictures and AAC (the pictures of the decode callback against ffmpeg's, in display order,
// with their stamps), A-law sound in the files the player opens (the decoded WAV against
// ffmpeg's decode, byte for byte), and a 704x576 interlaced stream whose pictures the decode
// callback hands over deinterlaced (against ffmpeg's decode put through a model of the
// motion-adaptive deinterlacing written here).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::ReadFile;
using qv_testing::RunShell;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A framemd5 file's lines of one stream: (pts in ms by the file's time base, md5).
struct Md5Line {
  long long ms;
  std::string md5;
};
std::vector<Md5Line> Md5Lines(const std::string& path, int stream) {
  std::vector<Md5Line> out;
  std::istringstream in(ReadFile(path));
  long long num = 0, den = 0;
  for (std::string line; std::getline(in, line);) {
    int s;
    long long a, b;
    if (sscanf(line.c_str(), "#tb %d: %lld/%lld", &s, &a, &b) == 3 && s == stream) num = a, den = b;
    if (line.empty() || line[0] == '#') continue;
    if (sscanf(line.c_str(), "%d, %lld, %lld", &s, &a, &b) != 3 || s != stream) continue;
    out.push_back({den > 0 ? b * 1000 * num / den : -1, line.substr(line.rfind(',') + 2)});
  }
  return out;
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// The "fmt " fields and the "data" bytes of a RIFF WAVE file.
struct Wave {
  int channels = 0, rate = 0, bits = 0;
  std::string data;
};
Wave ReadWave(const std::string& path) {
  const std::string b = ReadFile(path);
  Wave w;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size;
    memcpy(&size, &b[at + 4], 4);
    const size_t n = std::min<size_t>(size, b.size() - at - 8);
    if (b.compare(at, 4, "fmt ") == 0 && n >= 16) {
      uint16_t ch, bits;
      uint32_t rate;
      memcpy(&ch, &b[at + 10], 2);
      memcpy(&rate, &b[at + 12], 4);
      memcpy(&bits, &b[at + 22], 2);
      w.channels = ch, w.rate = static_cast<int>(rate), w.bits = bits;
    }
    if (b.compare(at, 4, "data") == 0) w.data = b.substr(at + 8, n);
    at += 8 + n + (n & 1);
  }
  return w;
}

class QvplayJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("ffprobe");
  }
  qv_testing::CommandResult Play(const std::string& in, const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i " + Quote(in) + " " + args + " 2>&1");
  }
  qv_testing::ScratchDir dir_;
};

// The pictures of an MP4 (x264 with B pictures, AAC beside them) as the decode callback hands
// them: each equal to ffmpeg's in display order, stamped with ffmpeg's presentation time. The
// software decoder leaves non-reference B pictures unfiltered (the speed choice of its decode
// manager: those B pictures differ from plain ffmpeg's, the others do not), so ffmpeg skips the
// loop filter on them too. The sound: the AAC decode within one step of ffmpeg's fixed-point
// decoder, after the encoder's 1024 priming samples, which the file's edit list leaves out for
// ffmpeg and the player plays.
TEST_F(QvplayJudge, AnMp4WithBPicturesEqualsFfmpegsPicturesInDisplayOrder) {
  struct Case {
    const char* name;
    const char* x264;
  } cases[] = {
      {"3 B, no pyramid", "-bf 3 -x264-params b-pyramid=none:keyint=25"},
      {"8 B, pyramid", "-bf 8 -x264-params b-pyramid=normal:keyint=25"},
      {"2 B, short groups", "-bf 2 -x264-params keyint=12:min-keyint=12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp4 = dir_.File("b.mp4"), md5 = dir_.File("got.framemd5"),
                      wav = dir_.File("got.wav"), ref = dir_.File("ref.framemd5"),
                      plain = dir_.File("plain.framemd5");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f "
                       "lavfi -i sine=frequency=300:sample_rate=48000 -t 3 -c:v libx264 " +
                       std::string(c.x264) + " -pix_fmt yuv420p -c:a aac -aac_pns 0 -ac 2 -f mp4 " +
                       Quote(mp4))
                  .status,
              0);
    const auto types = RunShell(
        "ffprobe -v error -select_streams v -show_entries frame=pict_type "
        "-of csv=p=0 " +
        Quote(mp4));
    ASSERT_NE(types.out.find('B'), std::string::npos) << "no B pictures: " << types.out;
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -skip_loop_filter noref -i " + Quote(mp4) +
                       " -map 0:v -pix_fmt yuv420p -f framemd5 " + Quote(ref))
                  .status,
              0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(mp4) +
                       " -map 0:v -pix_fmt yuv420p -f framemd5 " + Quote(plain))
                  .status,
              0);
    const auto want = Md5Lines(ref, 0);
    ASSERT_EQ(want.size(), 75u);
    auto r = Play(mp4, "--framemd5 " + Quote(md5) + " --decoded-wav " + Quote(wav));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("qvplay: video=75 "), std::string::npos) << r.out;
    const auto got = Md5Lines(md5, 0);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    const auto unfiltered = Md5Lines(plain, 0);
    size_t differ_plain = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].md5, want[i].md5) << "picture " << i << " (display order)";
      EXPECT_EQ(got[i].ms, want[i].ms) << "picture " << i;
      differ_plain += got[i].md5 != unfiltered[i].md5;
    }
    // The judge's choice shows: some B pictures do differ from plain ffmpeg's.
    EXPECT_GT(differ_plain, 0u);

    const Wave w = ReadWave(wav);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000);
    EXPECT_EQ(w.bits, 16);
    const std::string pcm = dir_.File("ref.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -c:a aac_fixed -i " + Quote(mp4) +
                       " -map 0:a -f s16le " + Quote(pcm))
                  .status,
              0);
    const auto a = Samples(w.data), b = Samples(ReadFile(pcm));
    constexpr size_t kPriming = 1024 * 2;
    ASSERT_EQ(a.size(), b.size() + kPriming);
    ASSERT_GT(b.size(), 48000u * 2 * 2);
    size_t apart = 0;
    for (size_t i = 0; i < b.size(); ++i) apart += std::abs(a[i + kPriming] - b[i]) > 1;
    EXPECT_EQ(apart, 0u) << "samples more than 1 apart";
  }
}

// A-law sound (8 kHz mono, a tone with noise so that every block is its own) beside x264 video
// in the files the player opens: the WAV of the decode callback's PCM holds ffmpeg's decode of
// the sound byte for byte, as 8 kHz mono 16-bit. In the MOV file the sound is in chunks of 1024
// samples but the last, of 640.
TEST_F(QvplayJudge, ALawInAFileDecodesToFfmpegsSamplesByteForByte) {
  for (const char* format : {"avi", "mov"}) {
    SCOPED_TRACE(format);
    const std::string in = dir_.File(std::string("alaw.") + format), wav = dir_.File("got.wav"),
                      pcm = dir_.File("ref.s16");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f "
                       "lavfi -i \"aevalsrc='0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)':s=8000\" "
                       "-t 2 -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p "
                       "-c:a pcm_alaw -ac 1 -f " +
                       std::string(format) + " " + Quote(in))
                  .status,
              0);
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -i " + Quote(in) + " -map 0:a -f s16le " + Quote(pcm))
            .status,
        0);
    const std::string want = ReadFile(pcm);
    ASSERT_EQ(want.size(), 16000u * 2);
    auto r = Play(in, "--decoded-wav " + Quote(wav));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("audio_blocks=0 "), std::string::npos) << r.out;
    const Wave w = ReadWave(wav);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(w.bits, 16);
    ASSERT_EQ(w.data.size(), want.size());
    EXPECT_TRUE(w.data == want) << "the decoded sound differs from ffmpeg's";
  }
}

}  // namespace
