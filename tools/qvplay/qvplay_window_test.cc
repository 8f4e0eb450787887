// qvplay's settings of the video display in a view, judged by ffmpeg on an x264 stream made at
// test time: --keep-last leaves the last shown picture in the view as a still image whose
// pixels are the integer YUV rule on ffmpeg's decode of that picture.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

// Builds the 40-byte header put before the program stream. Bytes not set here stay zero, and the
// video code is stored low byte first: 0x100 puts 0 in byte 10 and 1 in byte 11.
std::string Header(uint16_t video) {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;  // PS
  h[10] = static_cast<char>(video & 0xFF), h[11] = static_cast<char>(video >> 8);
  return h;
}

// R, G, B of the rule for an I420 frame.
std::string RuleRgb(const uint8_t* f, int w, int h) {
  std::string out(size_t(3) * w * h, '\0');
  // I420 keeps a full Y plane, then U and V at half width and half height, so each chroma plane is
  // w * h / 4 bytes and w and h must be even.
  const uint8_t* u = f + w * h;
  const uint8_t* v = u + w * h / 4;
  auto c = [](int x) { return static_cast<char>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int y = f[i * w + j], U = u[(i / 2) * (w / 2) + j / 2] - 128,
                V = v[(i / 2) * (w / 2) + j / 2] - 128;
      char* p = &out[3 * (size_t(i) * w + j)];
      // The shifts stand for fractions over 256: V + V * 103 / 256 is about 1.402 V. A negative
      // product rounds down, so with y = 100 and V = -50 red is 100 - 50 - 21 = 29. The still
      // image is compared byte for byte, so this rounding matters.
      p[0] = c(y + V + ((V * 103) >> 8));
      p[1] = c(y - ((U * 88) >> 8) - ((V * 183) >> 8));
      p[2] = c(y + U + ((U * 198) >> 8));
    }
  }
  return out;
}

// Makes a fresh clip for each test: ffmpeg encodes 20 generated pictures and decodes them again
// into ref_ as the reference, and the muxed program stream behind the header becomes the input of
// qvplay. No B-frames are coded, so pictures are stored in the order they are shown.
class QvplayWindow : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240, kFrames = 20;
  // Measured 26.97 to 27.22 dB (the view's colour conversion against ffmpeg's; a wrong turn,
  // mirror or region gives 0.8 to 11.4 dB).
  static constexpr double kAgreeDb = 26.5;
  void SetUp() override {
    QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg");
    es_ = dir_.File("clip.264");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) +
                 "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                 " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=10 -f h264 '" + es_ +
                 "'")
            .status,
        0);
    const std::string yuv = dir_.File("ref.yuv");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ +
                       "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'")
                  .status,
              0);
    ref_ = qv_testing::ReadFile(yuv);
    // One I420 picture is 320 * 240 * 3 / 2 = 115200 bytes. The full size here is what lets
    // Frame(k) index by picture number.
    ASSERT_EQ(ref_.size(), size_t{kFrames} * kW * kH * 3 / 2);
    const std::string ps = dir_.File("clip.ps");
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --quiet -o '" + ps + "'").status,
              0);
    in_ = dir_.File("in.mhps");
    ASSERT_TRUE(qv_testing::WriteFile(in_, Header(0x100) + qv_testing::ReadFile(ps)));
  }
  qv_testing::CommandResult Play(const std::string& args) {
    // Standard error is merged into the output, so a failed check can print the messages of
    // qvplay.
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + in_ + "' --no-audio " + args + " 2>&1");
  }
  const uint8_t* Frame(int k) const {
    return reinterpret_cast<const uint8_t*>(ref_.data()) + size_t(k) * kW * kH * 3 / 2;
  }
  // The stamp of the last picture a --shown file lists.
  static uint32_t LastShownStamp(const std::string& shown) {
    std::istringstream in(shown);
    std::string line;
    // Stays at this value when the file lists nothing, which the callers check for.
    uint32_t stamp = ~0u;
    while (std::getline(in, line)) {
      if (!line.empty()) stamp = static_cast<uint32_t>(std::stoul(line));
    }
    return stamp;
  }
  qv_testing::ScratchDir dir_;
  std::string es_, in_, ref_;
};

TEST_F(QvplayWindow, KeepLastLeavesTheLastShownPictureInTheView) {
  const std::string png = dir_.File("still.png"), shown = dir_.File("shown.txt");
  auto r = Play("--view 320x240 --keep-last '" + png + "' --shown '" + shown + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  const uint32_t stamp = LastShownStamp(qv_testing::ReadFile(shown));
  ASSERT_NE(stamp, ~0u) << r.out;
  // At 25 pictures a second stamps are 40 ms apart, so a stamp of 760 is picture 19, the last one.
  const int k = static_cast<int>(stamp / 40);
  ASSERT_LT(k, kFrames);
  const std::string rgb = dir_.File("still.rgb");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + png + "' -f rawvideo -pix_fmt rgb24 '" +
                     rgb + "'")
                .status,
            0);
  const std::string got = qv_testing::ReadFile(rgb);
  ASSERT_EQ(got.size(), size_t{3} * kW * kH);
  // Compares every byte, which can work because PNG is lossless and the view has the picture's own
  // size.
  EXPECT_TRUE(got == RuleRgb(Frame(k), kW, kH)) << "the still image is not picture " << k;
}

// PSNR of two RGB pictures of equal size.
double Psnr(const std::string& a, const std::string& b) {
  // Pictures of different size score 0, so a wrongly sized view fails the threshold and the loop
  // does not read past the end.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - uint8_t(b[i]);
    se += d * d;
  }
  // The mean is taken over bytes, not pixels: if each byte is off by 5, the result is 10 *
  // log10(65025 / 25), about 34.15 dB. Equal pictures would divide by zero, so they get 99.
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// The view's last picture through --rotate, --flip and --region against ffmpeg's own filters on
// ffmpeg's decode of that picture (the view is the transformed picture's size: no scaling).
TEST_F(QvplayWindow, TurnsMirrorsAndRegionsAgreeWithFfmpegsFilters) {
  struct Case {
    const char* args;
    const char* view;
    const char* filter;  // the same change in ffmpeg
    const char* wrong;   // a different change, which must agree far less
  } cases[] = {
      {"--rotate 90", "240x320", "transpose=clock", "transpose=cclock"},
      {"--rotate 180", "320x240", "hflip,vflip", "hflip"},
      {"--rotate 270", "240x320", "transpose=cclock", "transpose=clock"},
      {"--flip h", "320x240", "hflip", "vflip"},
      {"--flip v", "320x240", "vflip", "hflip"},
      {"--region 80,0,320,240", "240x240", "crop=240:240:80:0", "crop=240:240:0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string png = dir_.File("view.png"), shown = dir_.File("shown.txt");
    auto r = Play(std::string(c.args) + " --view " + c.view + " --view-png '" + png +
                  "' --shown '" + shown + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const uint32_t stamp = LastShownStamp(qv_testing::ReadFile(shown));
    ASSERT_NE(stamp, ~0u) << r.out;
    const int k = static_cast<int>(stamp / 40);
    auto rgb = [&](const std::string& in, const std::string& vf) {
      const std::string out = dir_.File("x.rgb");
      EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + in + "' -vf '" + vf +
                         "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + out + "'")
                    .status,
                0);
      return qv_testing::ReadFile(out);
    };
    const std::string got = rgb(png, "null");
    // Picks picture k by its number in decoding, counted from 0. The comma is escaped because a
    // bare one would end the filter.
    const std::string pick = "select=eq(n\\," + std::to_string(k) + "),";
    const double right = Psnr(got, rgb(es_, pick + c.filter));
    const double wrong = Psnr(got, rgb(es_, pick + c.wrong));
    printf("%s: %.2f dB (a different change %.2f dB)\n", c.args, right, wrong);
    EXPECT_GE(right, kAgreeDb);
    // A gap of 6 dB is about four times the squared error. It shows that the score comes from the
    // right change and not from a picture that looks alike under both.
    EXPECT_LT(wrong, right - 6);
  }
}

// Each bad value must end qvplay with status 2. The two longest numbers are 2^64 and 2^63, which a
// signed 64-bit value cannot hold; 15 and 16385 lie one outside the limits. Values with spaces are
// quoted so that the shell passes them as one argument.
TEST_F(QvplayWindow, BadViewOptionsAreUsageErrors) {
  // --region: four plain numbers, each within 16384, no junk, at least 16 x 16.
  for (const char* bad : {"--rotate 45",
                          "--flip x",
                          "--region 1,2,3",
                          "--region 5,5,4,9",
                          "--region -1,0,20,20",
                          "--region 0,0,320,240x",
                          "--region 0,0,320,240,",
                          "--region 0,0,320,240,5",
                          "--region +1,0,320,240",
                          "--region -0,0,320,240",
                          "--region '0, 0,320,240'",
                          "--region ' 0,0,320,240'",
                          "--region 0,0,-320,240",
                          "--region 0,0,320,16385",
                          "--region 0,0,18446744073709551616,240",
                          "--region 0,0,320,9223372036854775808",
                          "--region 0,0,15,240",
                          "--region 0,0,320,15",
                          "--region 0x0,0,320,240",
                          "--region 0,,320,240"}) {
    auto r = Play(std::string("--view 320x240 ") + bad);
    EXPECT_EQ(r.status, 2) << bad << r.out;
  }
  auto r = Play("--rotate 90");
  EXPECT_EQ(r.status, 2) << "needs --view" << r.out;
}

TEST_F(QvplayWindow, KeepLastNeedsAView) {
  const std::string png = dir_.File("none.png");
  auto r = Play("--keep-last '" + png + "'");
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
