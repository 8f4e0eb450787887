// qvplay's view (the video display through a port, off-screen) judged by ffmpeg: every PNG that
// --png writes from what the view presented is ffmpeg's picture of its time stamp, at 1:1 and
// scaled; --scale-type 1 leaves black bands of the computed height around a 16:9 picture in a
// square view; --second-view (region 1) presents the same pictures; the pictures reach the
// display with the stream's own frame numbers. Program streams are made at test time (x264
// through tools/psmux, behind a media header).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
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

constexpr int kPictures = 25;  // 1 s at 25 fps, a stamp every 40 ms

// The 40-byte media header of a program stream with H.264 and no sound.
std::string Header() {
  std::string h(40, '\0');
  memcpy(&h[0], "IMQZ", 4);
  h[4] = 1, h[5] = 1;
  h[8] = 2;                    // PS
  h[10] = 0x00, h[11] = 0x01;  // H.264
  return h;
}

class QvplayView : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_JUDGE(qv_testing::HaveProgram("ffmpeg"), "ffmpeg"); }
  // A 25-picture x264 clip of w x h with up to `bframes` B pictures in a row, in a program
  // stream behind the media header; `mux` adds psmux flags.
  void Make(int w, int h, const std::string& mux = "", int bframes = 0) {
    es_ = dir_.File("clip.264"), in_ = dir_.File("clip.mhps");
    const std::string ps = dir_.File("clip.ps");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" +
                       std::to_string(w) + "x" + std::to_string(h) + ":rate=25 -frames:v " +
                       std::to_string(kPictures) + " -pix_fmt yuv420p -c:v libx264 -bf " +
                       std::to_string(bframes) + " -x264-params keyint=10 -f h264 '" + es_ + "'")
                  .status,
              0);
    ASSERT_EQ(
        RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' " + mux + " --quiet -o '" + ps + "'")
            .status,
        0);
    ASSERT_TRUE(qv_testing::WriteFile(in_, Header() + qv_testing::ReadFile(ps)));
  }
  qv_testing::CommandResult Play(const std::string& args) {
    return RunShell(std::string(QVPLAY_PATH) + " -i '" + in_ + "' " + args + " 2>&1");
  }
  // ffmpeg's pictures of the clip, scaled to w x h, RGB: picture i has the stamp 40 i ms.
  // Chroma interpolated as the display's shader does.
  std::string Reference(int w, int h, const std::string& more = "") {
    return RunShell("ffmpeg -nostdin -v error -i '" + es_ +
                    "' -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp -vf scale=" +
                    std::to_string(w) + ":" + std::to_string(h) + more +
                    ",format=rgb24 -f rawvideo -")
        .out;
  }
  qv_testing::ScratchDir dir_;
  std::string es_, in_;
};

// Every N-th picture the view presented, at 1:1 and in a larger view, against ffmpeg's picture
// of the PNG's stamp; that picture is also the closest of the clip, so the stamp is the
// presented picture's own. The worst PSNR of each view is held a little below what was
// measured (37.77 dB at 1:1, 38.32 dB scaled; the display's chroma filter and rounding).
TEST_F(QvplayView, EveryPngIsFfmpegsPictureOfItsStamp) {
  Make(320, 180);
  struct Case {
    int w, h, every;
    double worst_db;
  } cases[] = {{320, 180, 1, 37.5}, {480, 270, 3, 38.0}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(size);
    const std::string dir = dir_.File("png" + size);
    const auto r = Play("--view " + size + " --png '" + dir + "' --every " +
                        std::to_string(c.every) + " --quiet");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ref = Reference(c.w, c.h);
    const size_t frame = static_cast<size_t>(c.w) * c.h * 3;
    ASSERT_EQ(ref.size(), frame * kPictures);
    const auto files = PngFiles(dir);
    EXPECT_EQ(files.size(), static_cast<size_t>((kPictures + c.every - 1) / c.every));
    EXPECT_TRUE(PngFiles(dir + "/region1").empty());
    double worst = 99;
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      long n = -1, stamp = -1;
      ASSERT_EQ(sscanf(f.c_str(), "pic%ld_%ldms.png", &n, &stamp), 2);
      EXPECT_EQ(n % c.every, 0);
      ASSERT_TRUE(stamp >= 0 && stamp % 40 == 0 && stamp / 40 < kPictures) << stamp;
      const std::string got = PngRgb(dir + "/" + f);
      ASSERT_EQ(got.size(), frame);
      const size_t want = static_cast<size_t>(stamp / 40);
      const double psnr = Psnr(got, ref.substr(want * frame, frame));
      worst = std::min(worst, psnr);
      EXPECT_GE(psnr, 30);
      for (size_t i = 0; i < static_cast<size_t>(kPictures); ++i) {
        if (i != want) {
          EXPECT_LT(Psnr(got, ref.substr(i * frame, frame)), psnr) << "picture " << i;
        }
      }
    }
    printf("view %s: %zu PNGs, worst PSNR %.2f dB\n", size.c_str(), files.size(), worst);
    EXPECT_GE(worst, c.worst_db);
  }
}

// A 16:9 picture in a square view: fitted (scale type 1) it leaves black bands above and below
// of the height the views compute, (H - W * 9 / 16 + 1) / 2 rows, with ffmpeg's picture of that
// size between them; over the whole view (scale type 0) it is stretched, without bands.
TEST_F(QvplayView, ScaleTypeOneLeavesBlackBandsOfTheComputedHeight) {
  Make(320, 180);
  constexpr int kSide = 240;
  constexpr int kFit = kSide * 180 / 320;        // 135 rows of picture
  constexpr int kBand = (kSide - kFit + 1) / 2;  // 53 rows above
  const std::string last = "select=eq(n\\," + std::to_string(kPictures - 1) + ")";
  for (int type : {1, 0}) {
    SCOPED_TRACE(type);
    const std::string png = dir_.File("fit" + std::to_string(type) + ".png");
    const auto r = Play("--view 240x240 --scale-type " + std::to_string(type) + " --view-png '" +
                        png + "' --quiet");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string got = PngRgb(png);
    const size_t row = kSide * 3;
    ASSERT_EQ(got.size(), row * kSide);
    std::string ref = Reference(kSide, type == 1 ? kFit : kSide);
    ref = ref.substr(ref.size() - (type == 1 ? row * kFit : row * kSide));  // the last picture
    if (type == 0) {
      const double psnr = Psnr(got, ref);
      printf("scale type 0: PSNR %.2f dB\n", psnr);
      EXPECT_GE(psnr, 30);
      continue;
    }
    // The rows of each band are black; the first and last picture rows are not.
    auto dark = [&](int y) {
      int most = 0;
      for (size_t i = 0; i < row; ++i) most = std::max(most, int(uint8_t(got[y * row + i])));
      return most;
    };
    for (int y = 0; y < kBand; ++y) EXPECT_LE(dark(y), 2) << "row " << y;
    for (int y = kBand + kFit; y < kSide; ++y) EXPECT_LE(dark(y), 2) << "row " << y;
    EXPECT_GT(dark(kBand), 40);
    EXPECT_GT(dark(kBand + kFit - 1), 40);
    const double psnr = Psnr(got.substr(kBand * row, kFit * row), ref);
    printf("scale type 1: bands of %d and %d rows, picture PSNR %.2f dB\n", kBand,
           kSide - kBand - kFit, psnr);
    EXPECT_GE(psnr, 30);
  }
}

// Region 1 presents the pictures of the main view: the same stamps, each within 2 of the main
// view's PNG in every byte.
TEST_F(QvplayView, TheSecondViewPresentsTheSamePictures) {
  Make(320, 180);
  const std::string dir = dir_.File("png");
  const auto r = Play("--view 320x180 --second-view 320x180 --png '" + dir + "' --quiet");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto main = PngFiles(dir), second = PngFiles(dir + "/region1");
  EXPECT_EQ(main.size(), static_cast<size_t>(kPictures));
  EXPECT_EQ(second, main);
  for (const std::string& f : second) {
    SCOPED_TRACE(f);
    const std::string a = PngRgb(dir + "/" + f), b = PngRgb(dir + "/region1/" + f);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
      worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    EXPECT_LE(worst, 2);
  }
}

// The display receives each picture with the stream's frame number, counted from the first
// picture: from the pack headers of a stream with our descriptors (numbered from 7 here), and
// counted by the demultiplexer in one without them. In display order every number is the last
// shown + 1, so the display's timing rule keeps the stream's clock; with B pictures too, which
// leave the decoder in another order than they came (numbered in the order they came).
TEST_F(QvplayView, PicturesReachTheDisplayWithTheStreamsFrameNumbers) {
  const struct {
    const char* mux;
    int bframes;
  } cases[] = {{"--first-frame 7", 0}, {"--plain", 0}, {"--first-frame 7", 2}, {"--plain", 2}};
  QV_REQUIRE_PROGRAM("ffprobe");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mux) + ", B pictures " + std::to_string(c.bframes));
    Make(160, 96, c.mux, c.bframes);
    if (c.bframes > 0) {
      // The stream does hold B pictures (decode order is not display order).
      const auto types = RunShell(
          "ffprobe -v error -select_streams v -show_entries "
          "frame=pict_type -of csv=p=0 '" +
          es_ + "'");
      ASSERT_NE(types.out.find('B'), std::string::npos) << types.out;
    }
    const std::string shown = dir_.File("shown.txt");
    const auto r = Play("--view 160x96 --shown '" + shown + "' --quiet");
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(qv_testing::ReadFile(shown));
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) {
      long stamp = -1, frame = -1, ms = -1;
      ASSERT_EQ(sscanf(l.c_str(), "%ld %ld %ld", &stamp, &frame, &ms), 3) << l;
      EXPECT_EQ(stamp, 40L * count) << l;
      EXPECT_EQ(frame, count) << l;
    }
    EXPECT_EQ(count, kPictures);
  }
}

// A 10 s clip: every decoded picture is shown, and not faster than its clock (pace, the
// wall-clock span over the media span of the shown pictures, at least 0.95; how much slower a
// loaded machine makes it is not judged here).
TEST_F(QvplayView, ATenSecondClipIsShownWholeAtItsPace) {
  es_ = dir_.File("ten.264"), in_ = dir_.File("ten.mhps");
  const std::string ps = dir_.File("ten.ps");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 "
                     "-frames:v 250 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=50 "
                     "-f h264 '" +
                     es_ + "' && " + PSMUX_PATH + " '" + es_ + "' --first-frame 1 --quiet -o '" +
                     ps + "'")
                .status,
            0);
  ASSERT_TRUE(qv_testing::WriteFile(in_, Header() + qv_testing::ReadFile(ps)));
  const auto r = Play("--view 160x96");
  ASSERT_EQ(r.status, 0) << r.out;
  unsigned long long shown = 0, decoded = 0, summary_shown = 0;
  double pace = 0;
  const size_t at = r.out.find("qvplay: view shown=");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "qvplay: view shown=%llu pace=%lf", &shown, &pace), 2);
  const size_t sum = r.out.find("qvplay: video decoded=");
  ASSERT_NE(sum, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + sum, "qvplay: video decoded=%llu shown=%llu", &decoded,
                   &summary_shown),
            2);
  printf("10 s clip: shown %llu, pace %.3f\n", shown, pace);
  EXPECT_EQ(decoded, 250u);
  EXPECT_EQ(shown, 250u);
  EXPECT_EQ(summary_shown, 250u);
  EXPECT_GE(pace, 0.95);
}

// The Metal views (the render library's engine 7) present the pictures the OpenGL ES views do,
// each PNG within 2 of the other in every byte.
TEST_F(QvplayView, MetalViewsPresentWhatOpenGlEsViewsDo) {
  Make(320, 180);
  const std::string gles = dir_.File("gles"), metal = dir_.File("metal");
  auto r = Play("--view 320x180 --png '" + gles + "' --every 4 --quiet");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Play("--view 320x180 --display metal --png '" + metal + "' --every 4 --quiet");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto a = PngFiles(gles), b = PngFiles(metal);
  EXPECT_EQ(a.size(), static_cast<size_t>((kPictures + 3) / 4));
  EXPECT_EQ(b, a);
  int worst = 0;
  for (const std::string& f : b) {
    SCOPED_TRACE(f);
    const std::string x = PngRgb(gles + "/" + f), y = PngRgb(metal + "/" + f);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_FALSE(x.empty());
    for (size_t i = 0; i < x.size(); ++i)
      worst = std::max(worst, std::abs(int(uint8_t(x[i])) - int(uint8_t(y[i]))));
  }
  printf("Metal against OpenGL ES: at most %d apart\n", worst);
  EXPECT_LE(worst, 2);
}

TEST_F(QvplayView, ViewFlagsWithoutAViewOrOutOfRangeAreUsageErrors) {
  Make(64, 64);
  for (const char* bad :
       {"--scale-type 1", "--second-view 64x64", "--view 64x64 --scale-type 2",
        "--view 64x64 --scale-type x", "--view 64x64 --second-view 0x64",
        "--view 64x64 --second-view 64x64x", "--display metal", "--view 64x64 --display vulkan"}) {
    const auto r = Play(bad);
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
}

}  // namespace
