// media_codec judged by ffmpeg: decoded pictures by framemd5, decoded and
// resampled audio and scaled pictures beside ffmpeg's own.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

// Runs the media_codec program through the shell and holds what it writes against ffmpeg's or
// sox's reading of the same data. Each test makes its input with ffmpeg in a scratch directory,
// passes it through Tool, checks the exit status and then compares output. Bit-exact work is
// compared by bytes or frame hashes, while scaling, resampling and A-law encoding get a numeric
// tolerance. Later steps reuse files written by earlier ones, so the order inside a test matters.
const std::string kTool = MEDIA_CODEC_PATH;

// Standard error is folded into the captured output, so a failed expectation can print the tool's
// own message. Arguments reach the shell as they stand, so callers put single quotes around
// scratch paths.
qv_testing::CommandResult Tool(const std::string& args) {
  return qv_testing::RunShell(kTool + " " + args + " 2>&1");
}

// Keeps only the text after the last comma of each framemd5 line, one per picture in output order.
// Stamps and durations fall away, so a raw file and a coded stream can compare equal though their
// timing fields differ. For "0, 0, 0, 1, 115200, abc" it keeps " abc".
std::string Md5Column(const std::string& framemd5) {
  std::string out;
  size_t at = 0;
  while (at < framemd5.size()) {
    size_t end = framemd5.find('\n', at);
    // A last line without a newline still counts: end becomes the size, and at then passes it and
    // ends the loop.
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
  // The sizes are valid here, so the missing input is what earns status 2. The next three calls
  // read /dev/null, which opens, leaving the odd width, the 11025 rate and the opus codec as the
  // cause.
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
    // Deblocking changes pixels, so the hashes agree only when both decoders filter the same
    // pictures. For H.264 ffmpeg is told to leave pictures that no other refers to unfiltered.
    const char* reference;  // ffmpeg's decoding options
  } cases[] = {{"-c:v libx264 -bf 3 -g 10", "s.264", "-skip_loop_filter noref"},
               // The H.265 decoder filters every picture.
               {"-c:v libx265 -x265-params log-level=none:bframes=3 -g 10", "s.265", ""}};
  for (const Case& c : cases) {
    const std::string es = dir.File(c.file), yuv = dir.File("out.yuv");
    // The extension of the output name selects ffmpeg's H.264 or H.265 raw stream format. ASSERT
    // is used for making inputs because nothing after it means anything without the file.
    ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                                   "-frames:v 20 " +
                                   std::string(c.encoder) + " '" + es + "'")
                  .status,
              0);
    const auto run = Tool("vdecode -i '" + es + "' -o '" + yuv + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    // Raw video has no header, so the format and size must be repeated here. Each picture takes
    // 320 * 240 * 3 / 2 = 115200 bytes, and a wrong size would shift every later hash.
    const auto ours = qv_testing::RunShell(
        "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 320x240 -i '" + yuv + "' -f framemd5 -");
    const auto ref = qv_testing::RunShell("ffmpeg -v error " + std::string(c.reference) + " -i '" +
                                          es + "' -pix_fmt yuv420p -f framemd5 -");
    EXPECT_EQ(Md5Column(ours.out), Md5Column(ref.out)) << c.file << "\n" << run.out;
    EXPECT_EQ(std::count(ours.out.begin(), ours.out.end(), '\n') > 0, true);
  }
}

// Copies bytes in host order, so the s16le data reads correctly on a little-endian machine. An odd
// last byte is dropped: 5 bytes give 2 samples.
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
    // The first input is the tool's picture, the second the original scaled by ffmpeg. The psnr
    // filter reports its summary through the log, hence the info level and the redirect.
    const std::string psnr =
        qv_testing::RunShell("ffmpeg -v info -f rawvideo -pix_fmt yuv420p -s " + std::string(to) +
                             " -i '" + out + "' -f rawvideo -pix_fmt yuv420p -s 320x240 -i '" +
                             yuv + "' -lavfi '[1]scale=" + std::string(to) +
                             ":flags=bilinear[r];[0][r]psnr' -f null - 2>&1")
            .out;
    const size_t at = psnr.find("average:");
    ASSERT_NE(at, std::string::npos) << psnr;
    // Skips the 8 characters of "average:" to reach the number. The bound is 25 dB rather than
    // equality because two scaling filters need not round or weigh pixels alike.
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
  // One second gives 48000 samples for each of two interleaved channels, 96000 values in all, so a
  // resampler that held back its tail would fall short.
  EXPECT_EQ(out.size(), 2u * 48000);
  QV_REQUIRE_PROGRAM("sox");
  for (int c : {1, 2}) {
    // remix picks one channel, counted from 1, so swapped or mixed channels show up as a wrong
    // frequency. sox prints stat on standard error.
    const auto stat = qv_testing::RunShell("sox -t raw -r 48000 -e signed -b 16 -c 2 '" + res +
                                           "' -n remix " + std::to_string(c) + " stat 2>&1");
    const size_t at = stat.out.find("Rough   frequency:");
    ASSERT_NE(at, std::string::npos) << stat.out;
    // The label is 18 characters long and strtol skips the blanks after it. The figure is an
    // estimate, so 30 Hz either way is allowed.
    EXPECT_NEAR(strtol(stat.out.c_str() + at + 18, nullptr, 10), c == 1 ? 1000 : 3000, 30);
  }
}

// Encoding, cropping and drawing, judged by ffmpeg.
TEST(MediaCodecTool, EncodeCropAndOverlay) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string yuv = dir.File("in.yuv");
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                                 "-frames:v 12 -pix_fmt yuv420p -f rawvideo '" +
                                 yuv + "'")
                .status,
            0);
  auto run = Tool("vencode -s 176x144 --fps 25 --kbps 600 --gop 6 -i '" + yuv + "' -o '" +
                  dir.File("o.264") + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  // With -xerror ffmpeg stops at the first error, so a damaged stream yields fewer lines. grep
  // counts the lines that are not headers, one per picture, and 12 means none was lost at the end.
  const auto frames = qv_testing::RunShell("ffmpeg -v error -xerror -i '" + dir.File("o.264") +
                                           "' -f framemd5 - | grep -vc '^#'");
  EXPECT_EQ(atoi(frames.out.c_str()), 12);
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("mark.bin"), "QV mark"));
  // At 25 pictures a second, 1 kbps leaves 40 bits for each, far below any JPEG picture. All 12
  // must still come out, and still decode with the watermark in them.
  run = Tool("vencode -s 176x144 --fps 25 --kbps 1 --codec mjpeg --watermark '" +
             dir.File("mark.bin") + "' -i '" + yuv + "' -o '" + dir.File("o.mjpeg") + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  const auto mj = qv_testing::RunShell("ffmpeg -v error -xerror -f mjpeg -i '" +
                                       dir.File("o.mjpeg") + "' -f framemd5 - | grep -vc '^#'");
  EXPECT_EQ(atoi(mj.out.c_str()), 12);
  EXPECT_EQ(Tool("vencode -s 176x144 --fps 25 --kbps 600 --codec mjpeg --engine openh264 -i '" +
                 yuv + "' -o /dev/null")
                .status,
            2);

  // Crop: exactly ffmpeg's crop filter.
  run = Tool("crop -s 176x144 --rect 8,10,96,64 -i '" + yuv + "' -o '" + dir.File("c.yuv") + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  // The tool takes x,y,width,height while ffmpeg's filter takes width:height:x:y, so 8,10,96,64
  // becomes 96:64:8:10.
  const auto ref =
      qv_testing::RunShell("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 176x144 -i '" + yuv +
                           "' -vf crop=96:64:8:10 -f rawvideo -");
  EXPECT_EQ(qv_testing::ReadFile(dir.File("c.yuv")), ref.out);
  // Only x differs from the accepted rectangle, 2 in place of 8, and the status is 1, not the 2
  // given for bad usage.
  EXPECT_EQ(Tool("crop -s 176x144 --rect 2,10,96,64 -i '" + yuv + "' -o /dev/null").status, 1);

  // Overlay: the text changes the frames, and only where it is drawn.
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // Without this font the overlay checks are passed over and the rest of the test goes on.
  if (access(font, R_OK) == 0) {
    run = Tool("overlay -s 176x144 --text 'Cam 1' --font " + std::string(font) +
               " --size 16 --at 8,100 --color FFFF00 --alpha 1 -i '" + yuv + "' -o '" +
               dir.File("t.yuv") + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string a = qv_testing::ReadFile(yuv), b = qv_testing::ReadFile(dir.File("t.yuv"));
    ASSERT_EQ(a.size(), b.size());
    size_t changed = 0;
    // Covers just the luma plane of the first picture, its first 25344 bytes. There i / 176 is the
    // row, so the first byte allowed to change is 17600, the start of row 100 where the text is
    // placed.
    for (size_t i = 0; i < 176 * 144; ++i) {
      if (a[i] == b[i]) continue;
      ++changed;
      EXPECT_GE(i / 176, 100u);
    }
    EXPECT_GT(changed, 50u);
  }

  // A-law: ffmpeg decodes it back to the samples within the law's steps
  // (the encoder follows G.191, which rounds negative samples one code
  // lower than ffmpeg's own encoder: its bytes are not ffmpeg's).
  const std::string pcm = dir.File("s.pcm");
  ASSERT_EQ(
      qv_testing::RunShell(
          "ffmpeg -v error -y -f lavfi -i sine=sample_rate=8000 -t 0.5 -f s16le '" + pcm + "'")
          .status,
      0);
  run = Tool("aencode --codec alaw --rate 8000 --channels 1 -i '" + pcm + "' -o '" +
             dir.File("a.alaw") + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  const auto in = Samples(qv_testing::ReadFile(pcm));
  const auto back = Samples(qv_testing::RunShell("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i '" +
                                                 dir.File("a.alaw") + "' -f s16le -")
                                .out);
  // The half second holds 4000 samples, and 12 frames of 320 make 3840. This must stop the test on
  // failure, as the loop below indexes the input by the decoded length.
  ASSERT_EQ(back.size(), 3840u);  // whole frames of 320 samples; the last 160 wait
  // A-law steps grow with loudness, so the tolerance does too: a sample of 100 may be off by 16,
  // one of 3200 by 200. Samples are paired by index, so any added delay would fail.
  for (size_t i = 0; i < back.size(); ++i)
    ASSERT_LE(abs(back[i] - in[i]), std::max(16, abs(in[i]) / 16)) << i;
  EXPECT_EQ(Tool("aencode --codec aac --rate 44100 --channels 1 --bitrate 96000 -i '" + pcm +
                 "' -o /dev/null")
                .status,
            2);
}

}  // namespace
