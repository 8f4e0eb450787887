// media_codec judged by ffmpeg: decoded pictures by framemd5, decoded and
// resampled audio and scaled pictures beside ffmpeg's own.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

const std::string kTool = MEDIA_CODEC_PATH;

qv_testing::CommandResult Tool(const std::string& args) {
  return qv_testing::RunShell(kTool + " " + args + " 2>&1");
}

std::string Md5Column(const std::string& framemd5) {
  std::string out;
  size_t at = 0;
  while (at < framemd5.size()) {
    size_t end = framemd5.find('\n', at);
    if (end == std::string::npos) end = framemd5.size();
    const std::string line = framemd5.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    out += line.substr(line.rfind(',') + 1) + "\n";
  }
  return out;
}

TEST(MediaCodecTool, UsageAndRefusals) {
  EXPECT_EQ(Tool("--help").status, 0);
  EXPECT_EQ(Tool("").status, 2);
  EXPECT_EQ(Tool("nosuch -i a -o b").status, 2);
  EXPECT_EQ(Tool("scale -i /nonexistent -o /dev/null -s 64x48 --to 32x24").status, 2);
  EXPECT_EQ(Tool("scale -i /dev/null -o /dev/null -s 63x48 --to 32x24").status, 2);
  EXPECT_EQ(Tool("resample -i /dev/null -o /dev/null --from 11025 --to 48000 --channels 1").status,
            2);
  EXPECT_EQ(Tool("adecode -i /dev/null -o /dev/null --codec opus").status, 2);
}

// Bare H.264 with B pictures (stamps from the order counts): the pictures
// are ffmpeg's, in display order.
TEST(MediaCodecTool, VdecodeMatchesFfmpeg) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  struct Case {
    const char* encoder;
    const char* file;
  } cases[] = {{"-c:v libx264 -bf 3 -g 10", "s.264"}};
  for (const Case& c : cases) {
    const std::string es = dir.File(c.file), yuv = dir.File("out.yuv");
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                                   "-frames:v 20 " +
                                   std::string(c.encoder) + " '" + es + "'")
                  .status,
              0);
    const auto run = Tool("vdecode -i '" + es + "' -o '" + yuv + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    const auto ours = qv_testing::RunShell(
        "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i '" + yuv + "' -f framemd5 -");
    const auto ref = qv_testing::RunShell("ffmpeg -v error -skip_loop_filter noref -i '" + es +
                                          "' -pix_fmt yuv420p -f framemd5 -");
    EXPECT_EQ(Md5Column(ours.out), Md5Column(ref.out)) << c.file << "\n" << run.out;
    EXPECT_EQ(std::count(ours.out.begin(), ours.out.end(), '\n') > 0, true);
  }
}

std::vector<int16_t> Samples(const std::string& b) {
  std::vector<int16_t> s(b.size() / 2);
  memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

TEST(MediaCodecTool, AdecodeScaleAndResample) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  // A-law: exactly ffmpeg's decode.
  const std::string alaw = dir.File("s.alaw");
  ASSERT_EQ(
      qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i sine=sample_rate=8000 -t 0.5 -f alaw '" +
                           alaw + "'")
          .status,
      0);
  auto run = Tool("adecode --codec alaw -i '" + alaw + "' -o '" + dir.File("a.pcm") + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(
      qv_testing::ReadFile(dir.File("a.pcm")),
      qv_testing::RunShell("ffmpeg -v error -f alaw -ar 8000 -i '" + alaw + "' -f s16le -").out);

  // Scale 320x240 to 160x120 (the downsampler) and 200x150 (the resizer).
  const std::string yuv = dir.File("in.yuv");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 3 "
                                 "-pix_fmt yuv420p -f rawvideo '" +
                                 yuv + "'")
                .status,
            0);
  for (const char* to : {"160x120", "200x150"}) {
    const std::string out = dir.File("out.yuv");
    run = Tool("scale -s 320x240 --to " + std::string(to) + " -i '" + yuv + "' -o '" + out + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string psnr =
        qv_testing::RunShell("ffmpeg -v info -f rawvideo -pix_fmt yuv420p -s " + std::string(to) +
                             " -i '" + out + "' -f rawvideo -pix_fmt yuv420p -s 320x240 -i '" +
                             yuv + "' -lavfi '[1]scale=" + std::string(to) +
                             ":flags=bilinear[r];[0][r]psnr' -f null - 2>&1")
            .out;
    const size_t at = psnr.find("average:");
    ASSERT_NE(at, std::string::npos) << psnr;
    EXPECT_GT(atof(psnr.c_str() + at + 8), 25.0) << to << ": " << psnr.substr(at, 40);
  }

  // Stereo 44.1 kHz to 48 kHz: both channels keep their tones.
  const std::string pcm = dir.File("s.pcm"), res = dir.File("r.pcm");
  ASSERT_EQ(
      qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i 'sine=frequency=1000:sample_rate=44100' "
                           "-f lavfi -i 'sine=frequency=3000:sample_rate=44100' -filter_complex "
                           "amerge -t 1 -f s16le '" +
                           pcm + "'")
          .status,
      0);
  run = Tool("resample --from 44100 --to 48000 --channels 2 -i '" + pcm + "' -o '" + res + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  const auto out = Samples(qv_testing::ReadFile(res));
  EXPECT_EQ(out.size(), 2u * 48000);
  QV_REQUIRE_PROGRAM("sox");
  for (int c : {1, 2}) {
    const auto stat = qv_testing::RunShell("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + res +
                                           "' -n remix " + std::to_string(c) + " stat 2>&1");
    const size_t at = stat.out.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat.out;
    EXPECT_NEAR(strtol(stat.out.c_str() + at + 18, nullptr, 10), c == 1 ? 1000 : 3000, 30);
  }
}

}  // namespace
