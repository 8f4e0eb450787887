// The stream's fisheye circle blocks through psmux and qvplay into a fisheye sub-port window:
// its picture is the numpy model's dewarping (the render library's mapping, evaluated apart)
// of the decoded picture with the circle the stream's last block gives, and clearly not with
// the circle the sub-port had before.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

constexpr int kW = 320, kH = 240, kFrames = 25;
// A 360-degree panorama of a ceiling camera (effect 5), in a window of this size.
constexpr int kPlace = 3, kCorrect = 0x300, kEffect = 5, kWinW = 384, kWinH = 144;

// A circle block as a camera sends it: 16-bit values (a non-zero first word, the picture's width
// and height, then centre x, centre y and radius in thousandths of the width or height, the
// radius of the width), in a private frame of type 0x200 behind its 12-byte header.
struct Circle {
  uint16_t cx, cy, r;  // thousandths
};

std::string CircleFrame(const Circle& c) {
  std::string block(12, '\0');
  const uint16_t v[6] = {1, kW, kH, c.cx, c.cy, c.r};
  for (int i = 0; i < 6; ++i) qvplay_test::Put16(&block, 2 * i, v[i]);
  return qvplay_test::PrivateFrame(0x200, 0, block);
}

// The circle normalised to the picture (left, right, top, bottom), worked out here from the
// block's numbers as the camera means them.
std::string Normalised(const Circle& c) {
  const double cx = c.cx * kW / 1000.0, cy = c.cy * kH / 1000.0, r = c.r * kW / 1000.0;
  char s[128];
  snprintf(s, sizeof s, "%.7f,%.7f,%.7f,%.7f", (cx - r) / kW, (cx + r) / kW, (cy - r) / kH,
           (cy + r) / kH);
  return s;
}

// The circle a sub-port has before any block.
constexpr char kWholePicture[] = "0,1,0,1";

struct Verdict {
  double psnr = 0, mad = 0;
};

class QvplayFisheye : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_JUDGE(RunShell("/usr/bin/python3 -c 'import numpy'").status == 0, "python3-numpy");
    // A smooth colour pattern over the whole picture, every picture an IDR at one quantiser, so
    // all decoded pictures are the same and ffmpeg's first one is the one the window shows.
    es_ = dir_.File("still.264");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=size=" +
                       std::to_string(kW) + "x" + std::to_string(kH) +
                       ":rate=25,geq=lum='128+90*sin(X/37)*cos(Y/47)':cb='128+80*sin((X+Y)/53)':"
                       "cr='128+80*cos((X-Y)/43)',format=yuv420p\" -frames:v " +
                       std::to_string(kFrames) +
                       " -c:v libx264 -bf 0 -qp 18 -x264-params keyint=1 -f h264 '" + es_ + "'")
                  .status,
              0);
    const auto md5 =
        RunShell("ffmpeg -nostdin -v error -i '" + es_ + "' -f framemd5 - | grep -v '^#'");
    ASSERT_EQ(md5.status, 0);
    std::vector<std::string> sums;
    for (size_t at = 0; at < md5.out.size();) {
      const size_t end = md5.out.find('\n', at);
      const std::string line = md5.out.substr(at, end - at);
      if (!line.empty()) sums.push_back(line.substr(line.rfind(',') + 1));
      at = end == std::string::npos ? md5.out.size() : end + 1;
    }
    ASSERT_EQ(sums.size(), size_t{kFrames}) << md5.out;
    for (const std::string& s : sums) ASSERT_EQ(s, sums[0]) << "the pictures differ";
    picture_ = dir_.File("picture.yuv");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + es_ +
                       "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + picture_ + "'")
                  .status,
              0);
  }

  // The stream with these blocks after the given pictures, played with the sub-port; the
  // window's last frame as RGBA read by ffmpeg from the PNG.
  std::string Play(const std::string& name, const std::vector<std::pair<int, Circle>>& blocks) {
    std::string priv;
    for (const auto& [at, c] : blocks) priv += qvplay_test::After(at, CircleFrame(c));
    const std::string in = qvplay_test::PackWithPrivate(PSMUX_PATH, dir_, name, es_, priv);
    const std::string png = dir_.File(name + ".png"), rgba = dir_.File(name + ".rgba");
    char fisheye[64];
    snprintf(fisheye, sizeof fisheye, "%d,0x%x,%dx%d", kPlace, kCorrect, kWinW, kWinH);
    const auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + in + "' --no-audio --view " +
                            std::to_string(kW) + "x" + std::to_string(kH) + " --fisheye " +
                            fisheye + " --fisheye-png '" + png + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + png + "' -f rawvideo -pix_fmt rgba '" +
                       rgba + "'")
                  .status,
              0);
    return rgba;
  }

  // The model's dewarping of the decoded picture with `circle` against the window's frame.
  Verdict Judge(const std::string& rgba, const std::string& circle) {
    const auto r = RunShell("/usr/bin/python3 '" DEWARP_MODEL "' '" + picture_ + "' " +
                            std::to_string(kW) + " " + std::to_string(kH) + " '" + rgba + "' " +
                            std::to_string(kWinW) + " " + std::to_string(kWinH) + " " +
                            std::to_string(kEffect) + " --fish=" + circle + " 2>&1");
    Verdict v;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sscanf(r.out.c_str(), "psnr=%lf mad=%lf", &v.psnr, &v.mad), 2) << r.out;
    return v;
  }

  qv_testing::ScratchDir dir_;
  std::string es_, picture_;
};

TEST_F(QvplayFisheye, TheWindowDewarpsWithTheCircleOfTheStreamsLastBlock) {
  const Circle a{450, 520, 300}, b{560, 470, 280};
  // Radius 0: the camera names no circle; its centre is not taken either (with the radius kept
  // it would make a circle the window can show).
  const Circle none{520, 480, 0}, moved{none.cx, none.cy, a.r};
  struct Case {
    const char* name;
    std::vector<std::pair<int, Circle>> blocks;
    std::string shown, other;  // the circle the window shows; one it must not show
  } cases[] = {
      {"no block", {}, kWholePicture, Normalised(a)},
      {"one block", {{1, a}}, Normalised(a), kWholePicture},
      // The demultiplexer hands this block on before the first picture, whose proxy connects the
      // decoder's output to the display only then.
      {"a block right after the first picture", {{0, a}}, Normalised(a), kWholePicture},
      {"a second block moves it again", {{1, a}, {12, b}}, Normalised(b), Normalised(a)},
      {"radius 0 keeps the circle", {{1, a}, {12, none}}, Normalised(a), Normalised(moved)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rgba = Play(std::string("case") + std::to_string(&c - cases), c.blocks);
    const Verdict shown = Judge(rgba, c.shown), other = Judge(rgba, c.other);
    printf("%s: shown circle %.2f dB (mad %.3f), other %.2f dB (mad %.3f)\n", c.name, shown.psnr,
           shown.mad, other.psnr, other.mad);
    // Measured 51.77 to 52.21 dB (mean difference 0.41 to 0.45); the other circle 12.6 to 17.0 dB.
    EXPECT_GE(shown.psnr, 48.0);
    EXPECT_LE(shown.mad, 1.0);
    EXPECT_LE(other.psnr, 20.0);
  }
}

TEST_F(QvplayFisheye, BadOrRefusedFisheyeOptions) {
  const std::string in = qvplay_test::PackWithPrivate(PSMUX_PATH, dir_, "bare", es_, "");
  const std::string play = std::string(QVPLAY_PATH) + " -i '" + in + "' --no-audio ";
  struct Case {
    const char* args;
    int status;
    const char* said;
  } cases[] = {
      {"--view 320x240 --fisheye 4,0x300,384x144", 2, "usage"},
      {"--view 320x240 --fisheye 3,0x300,0x144", 2, "usage"},
      {"--view 320x240 --fisheye 3,,384x144", 2, "usage"},
      {"--fisheye 3,0x300,384x144", 2, "usage"},
      {"--view 320x240 --fisheye-png x.png", 2, "usage"},
      // A wall camera has no 180-degree panorama: the port refuses the sub-port.
      {"--view 320x240 --fisheye 1,0x200,384x144", 1, "--fisheye's sub-port refused"},
  };
  for (const Case& c : cases) {
    const auto r = RunShell(play + c.args + " 2>&1");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
