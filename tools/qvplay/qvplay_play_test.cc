// qvplay playing as a player does (--stats, --png, --every), run as a black box on a program
// stream made at test time (x264 and AAC through tools/psmux, behind a media header), judged by
// ffmpeg: every decoded picture framemd5-equal to ffmpeg's decode, every PNG (read by ffmpeg)
// close to ffmpeg's picture of its time stamp, the played sound within one step of ffmpeg's
// fixed-point AAC decode, one per-second line per second played, and the summary's counts.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::PngFiles;
using qv_testing::PngRgb;
using qv_testing::Psnr;
using qv_testing::RunShell;

constexpr int kW = 320, kH = 240, kPictures = 100;  // 4 s at 25 fps

// The 40-byte media header of a program stream with H.264 and AAC at 44.1 kHz.
std::string Header() {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;                    // PS
  h[10] = 0x00, h[11] = 0x01;  // H.264
  h[12] = 0x01, h[13] = 0x20;  // AAC
  h[14] = 2, h[15] = 16;
  const uint32_t rate = 44100;
  memcpy(&h[16], &rate, 4);
  return h;
}

// The stamp and MD5 of each video line of a framemd5 file.
std::vector<std::pair<long, std::string>> VideoLines(const std::string& path) {
  std::vector<std::pair<long, std::string>> out;
  std::istringstream in(qv_testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '0') continue;
    out.emplace_back(atol(line.c_str() + line.find(',') + 1), line.substr(line.rfind(',') + 2));
  }
  return out;
}

std::vector<int16_t> S16(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Without runs of `min_run` or more zero samples: the output's leading silence and what it
// played when it ran short (a loaded machine). The tone never holds such a run.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& s, size_t min_run) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == 0) ++j;
    if (j - i < min_run)
      out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(j));
    if (j < s.size()) out.push_back(s[j++]);
    i = j;
  }
  return out;
}

// Walks what was played against ffmpeg's decode `want` (both without their silence), each sample
// within one step of ffmpeg's. A port fed as a stream lets go of whole frames of sound when it
// runs late (a loaded machine): at a sample that differs, `want` may go on a whole number of
// frames (`frame` samples each) further, where the next 32 samples agree. Returns how far the
// walk went in `want` (its size when it was played to its end); `let_go` counts frames skipped,
// `worst` is the largest difference of a sample taken as equal.
size_t WalkPlayed(const std::vector<int16_t>& played, const std::vector<int16_t>& want,
                  size_t frame, size_t* let_go, int* worst, size_t* stopped_at) {
  size_t i = 0, j = 0;
  *let_go = 0, *worst = 0;
  auto agree = [&](size_t a, size_t b, size_t n) {
    if (a + n > played.size() || b + n > want.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      if (abs(played[a + k] - want[b + k]) > 1) return false;
    }
    return true;
  };
  while (i < played.size() && j < want.size()) {
    const int d = abs(played[i] - want[j]);
    if (d <= 1) {
      *worst = std::max(*worst, d);
      ++i, ++j;
      continue;
    }
    size_t n = 1;
    while (j + n * frame < want.size() && !agree(i, j + n * frame, 32)) ++n;
    if (j + n * frame >= want.size()) break;
    j += n * frame, *let_go += n;
  }
  *stopped_at = i;
  return j;
}

uint64_t Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? ~0ull
                                 : strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

class QvplayPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    es_ = dir_.File("clip.264"), aac_ = dir_.File("clip.aac"), in_ = dir_.File("clip.mhps");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                 "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kPictures) +
                 " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 -f h264 '" + es_ +
                 "'")
            .status,
        0);
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i "
                       "\"aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)':s=44100:d=4\" "
                       "-c:a aac -b:a 96k -aac_pns 0 -f adts '" +
                       aac_ + "'")
                  .status,
              0);
    const std::string ps = dir_.File("clip.ps");
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --audio '" + aac_ +
                       "' --quiet -o '" + ps + "'")
                  .status,
              0);
    ASSERT_TRUE(qv_testing::WriteFile(in_, Header() + qv_testing::ReadFile(ps)));
  }
  qv_testing::CommandResult Play(const std::string& input, const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + input + "' " + args + " 2>&1");
  }
  qv_testing::ScratchDir dir_;
  std::string es_, aac_, in_;
};

TEST_F(QvplayPlay, AProgramStreamPlaysAsFfmpegDecodesIt) {
  const std::string md5 = dir_.File("out.framemd5"), wav = dir_.File("out.wav");
  const std::string pngs = dir_.File("png");
  const auto begin = std::chrono::steady_clock::now();
  const auto r = Play(in_, "--framemd5 '" + md5 + "' --png '" + pngs + "' --every 10 --wav '" +
                               wav + "' --anr 0 --stats");
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(r.status, 0) << r.out;

  // Every decoded picture, as ffmpeg decodes the stream.
  const std::string ref_md5 = dir_.File("ref.framemd5");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ + "' -pix_fmt yuv420p -f framemd5 '" +
                     ref_md5 + "'")
                .status,
            0);
  const auto ref = VideoLines(ref_md5), got = VideoLines(md5);
  ASSERT_EQ(ref.size(), static_cast<size_t>(kPictures));
  ASSERT_EQ(got.size(), ref.size()) << r.out;
  std::map<long, size_t> index_of_stamp;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, ref[i].second) << "picture " << i;
    index_of_stamp[got[i].first] = i;
  }

  // The summary: every decoded picture shown or dropped, no error; the last line.
  const size_t at = r.out.rfind("qvplay: video decoded=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string summary = r.out.substr(at);
  unsigned long long v[9] = {};
  int end = 0;
  ASSERT_EQ(sscanf(summary.c_str(),
                   "qvplay: video decoded=%llu shown=%llu dropped=%llu audio played_ms=%llu "
                   "underruns=%llu dropped_ms=%llu av_max_ms=%llu snapshots=%llu errors=%llu%n",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[8], &v[5], &v[6], &v[7], &end),
            9)
      << summary;
  EXPECT_EQ(summary.substr(static_cast<size_t>(end)), "\n");
  EXPECT_EQ(v[6], 0u);
  EXPECT_EQ(v[7], 0u);
  const uint64_t shown = Field(summary, "shown"), dropped = Field(summary, "dropped");
  EXPECT_EQ(Field(summary, "decoded"), static_cast<uint64_t>(kPictures));
  EXPECT_EQ(shown + dropped, static_cast<uint64_t>(kPictures));
  EXPECT_GT(shown, 0u);

  // A PNG of every 10th picture shown, each close to ffmpeg's picture of its stamp.
  const std::string ref_rgb =
      RunShell("ffmpeg -nostdin -v error -i '" + es_ + "' -pix_fmt rgb24 -f rawvideo -").out;
  const size_t frame = static_cast<size_t>(kW) * kH * 3;
  ASSERT_EQ(ref_rgb.size(), frame * kPictures);
  const auto files = PngFiles(pngs);
  EXPECT_EQ(files.size(), (shown + 9) / 10) << r.out;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    long n = -1, stamp = -1;
    ASSERT_EQ(sscanf(f.c_str(), "pic%ld_%ldms.png", &n, &stamp), 2);
    EXPECT_EQ(n % 10, 0);
    ASSERT_TRUE(index_of_stamp.count(stamp));
    const std::string png = PngRgb(pngs + "/" + f);
    ASSERT_EQ(png.size(), frame);
    const double psnr = Psnr(png, ref_rgb.substr(index_of_stamp[stamp] * frame, frame));
    EXPECT_GE(psnr, 30) << "picture " << index_of_stamp[stamp];
  }

  // The sound the output played: ffmpeg's fixed-point decode within one step, past the leading
  // silence.
  const std::string ref_s16 = dir_.File("ref.s16"), got_s16 = dir_.File("got.s16");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -c:a aac_fixed -i '" + aac_ + "' -f s16le '" +
                     ref_s16 + "'")
                .status,
            0);
  ASSERT_EQ(
      RunShell("ffmpeg -nostdin -v error -y -i '" + wav + "' -f s16le '" + got_s16 + "'").status,
      0);
  const auto want = WithoutSilence(S16(qv_testing::ReadFile(ref_s16)), 16);
  const auto played = WithoutSilence(S16(qv_testing::ReadFile(got_s16)), 16);
  ASSERT_GT(want.size(), 44100u * 2 * 3);
  size_t let_go = 0, stopped = 0;
  int worst = 0;
  // Frames of 1024 samples a channel, two channels.
  EXPECT_EQ(WalkPlayed(played, want, 2048, &let_go, &worst, &stopped), want.size())
      << "played sample " << stopped << " of " << played.size() << " is not ffmpeg's";
  EXPECT_LE(worst, 1);
  printf("sound: %zu samples played as ffmpeg's, %zu frames let go\n", played.size(), let_go);

  // One line a second while it played: t=1, 2, ... without a gap, for at least the clip's 4 s
  // and no more lines than seconds passed.
  std::istringstream lines(r.out);
  long expect_t = 1;
  unsigned long long last_decoded = 0, last_shown = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("t=", 0) != 0) continue;
    long t = 0;
    unsigned long long kbps, decoded, shown_now, dropped_now, audio_ms;
    double fps;
    long long av;
    int vq, aq, n = 0;
    ASSERT_EQ(
        sscanf(line.c_str(),
               "t=%ld in_kbps=%llu decoded=%llu shown=%llu dropped=%llu fps=%lf "
               "audio_ms=%llu av_ms=%lld vq=%d aq=%d%n",
               &t, &kbps, &decoded, &shown_now, &dropped_now, &fps, &audio_ms, &av, &vq, &aq, &n),
        10)
        << line;
    EXPECT_EQ(static_cast<size_t>(n), line.size()) << line;
    EXPECT_EQ(t, expect_t) << r.out;
    ++expect_t;
    EXPECT_GE(decoded, last_decoded);
    last_decoded = decoded;
    // No view: the rate is that of the pictures shown in the second (lines about 1 s apart).
    EXPECT_NEAR(fps, static_cast<double>(shown_now - last_shown), 2.0) << line;
    if (shown_now > last_shown + 2) {
      EXPECT_GT(fps, 0) << line;
    }
    last_shown = shown_now;
  }
  EXPECT_GE(expect_t - 1, 4) << r.out;
  EXPECT_LE(static_cast<double>(expect_t - 1), wall + 1) << r.out;
}

// "-i -" reads standard input to its end, then plays it as the file it would be.
TEST_F(QvplayPlay, StandardInputPlaysAsTheFileWould) {
  const std::string md5 = dir_.File("stdin.framemd5"), ref_md5 = dir_.File("ref.framemd5");
  const auto r =
      RunShell("cat '" + in_ + "' | " + QVPLAY_PATH + " -i - --framemd5 '" + md5 + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ + "' -pix_fmt yuv420p -f framemd5 '" +
                     ref_md5 + "'")
                .status,
            0);
  const auto got = VideoLines(md5), ref = VideoLines(ref_md5);
  ASSERT_EQ(got.size(), ref.size()) << r.out;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, ref[i].second) << i;
  const auto empty = RunShell(std::string(QVPLAY_PATH) + " -i - --stats < /dev/null 2>&1");
  EXPECT_EQ(empty.status, 2) << empty.out;
}

// Plays a file through PlayQ7_OpenFile: every picture must be ffmpeg's decode of it (with
// `ffmpeg_input_flags`), in order.
void ExpectFfmpegsPicturesOf(const std::string& file, size_t pictures,
                             const std::string& ffmpeg_input_flags = "") {
  SCOPED_TRACE(file);
  const std::string md5 = file + ".framemd5", ref_md5 = file + ".ref.framemd5";
  const auto r =
      RunShell(std::string(QVPLAY_PATH) + " -i '" + file + "' --framemd5 '" + md5 + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y " + ffmpeg_input_flags + " -i '" + file +
                     "' -pix_fmt yuv420p -f framemd5 '" + ref_md5 + "'")
                .status,
            0);
  const auto got = VideoLines(md5), ref = VideoLines(ref_md5);
  ASSERT_EQ(ref.size(), pictures);
  ASSERT_EQ(got.size(), ref.size()) << r.out;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, ref[i].second) << i;
}

// A TS file through PlayQ7_OpenFile plays from its first picture: its tables come before the
// first key frame's packets (the first group of pictures was lost when reading began there).
TEST_F(QvplayPlay, ATsFilePlaysFromItsFirstPicture) {
  const std::string ts = dir_.File("p.ts");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                     "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 '" +
                     ts + "'")
                .status,
            0);
  ExpectFfmpegsPicturesOf(ts, 50);
}

// B pictures come out in ffmpeg's order and stamps. The decode manager skips deblocking in B
// pictures no other picture refers to (a speed trade: their errors reach no other picture), so
// the judge is ffmpeg skipping the same filter.
TEST_F(QvplayPlay, AnMp4WithBPicturesAndItsTsCopyEqualFfmpegs) {
  const std::string mp4 = dir_.File("bf.mp4"), ts = dir_.File("bf.ts");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                     "-frames:v 50 -pix_fmt yuv420p -c:v libx264 -bf 2 -x264-params keyint=25 '" +
                     mp4 + "' && ffmpeg -nostdin -v error -y -i '" + mp4 + "' -c copy '" + ts + "'")
                .status,
            0);
  for (const std::string& f : {mp4, ts}) ExpectFfmpegsPicturesOf(f, 50, "-skip_loop_filter noref");
}

TEST_F(QvplayPlay, RefusedInputExitsOneAndUsageErrorsTwo) {
  const std::string junk = dir_.File("junk.bin");
  ASSERT_TRUE(qv_testing::WriteFile(junk, std::string(4096, '\x5a')));
  const auto refused = Play(junk, "--stats");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("the player did not open"), std::string::npos) << refused.out;
  for (const char* bad : {"--every 0", "--every x", "--every", "--png ''"}) {
    const auto r = Play(in_, bad);
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
  const auto missing = Play(dir_.File("none.mhps"), "--stats");
  EXPECT_EQ(missing.status, 2) << missing.out;
}

}  // namespace
