// qvplay's motion-detection overlay judged by ffmpeg: an x264 stream of a still picture is
// packed by psmux with a motion block after every picture, played through a port into an
// off-screen view; the view's last picture, read back by ffmpeg, is compared with the same
// stream played with the motion overlay off: only pixels on the outline of the active cells
// change, along all their sides, to green.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;

constexpr int kW = 320, kH = 240, kFrames = 25;
// A 10 x 10 grid of 32 x 24 cells over the picture.
constexpr int kCellW = 32, kCellH = 24, kColumns = 10, kRows = 10;

// A motion block (type 8): a 16-byte header (its size, then reference width and height, cell
// width and height, columns and rows as 16-bit words) and 4 bytes of cell bits a row.
std::string MotionBlock(const std::vector<std::pair<int, int>>& cells) {
  std::string b(16 + 4 * kRows, '\0');
  qvplay_test::Put32(&b, 0, 16);
  const uint32_t words[6] = {kW, kH, kCellW, kCellH, kColumns, kRows};
  for (int i = 0; i < 6; ++i) qvplay_test::Put16(&b, 4 + 2 * i, words[i]);
  for (const auto& [row, column] : cells) {
    b[16 + 4 * row + column / 8] |= static_cast<char>(0x80 >> (column % 8));
  }
  return b;
}

// A segment of the expected outline in view pixels.
struct Segment {
  int x0, y0, x1, y1;
};

class QvplayMotion : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    es_ = dir_.File("still.264");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                       "-frames:v 25 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 "
                       "-f h264 '" +
                       es_ + "'")
                  .status,
              0);
  }
  // The still picture with the motion block after every picture. The player's road hands a
  // type-8 frame to the intelligent-data decoder from its fifth byte on, so the block follows
  // the type and length words directly.
  std::string Stream(const std::string& block) {
    std::string frame(4, '\0');
    frame[1] = 8;
    frame[2] = static_cast<char>(block.size() / 4 >> 8);
    frame[3] = static_cast<char>(block.size() / 4 & 0xFF);
    frame += block;
    std::string priv;
    for (uint32_t i = 0; i < kFrames; ++i) priv += qvplay_test::After(i, frame);
    const std::string priv_file = dir_.File("motion.priv"), ps = dir_.File("motion.ps");
    EXPECT_TRUE(qv_testing::WriteFile(priv_file, priv));
    EXPECT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --private '" + priv_file +
                       "' --quiet -o '" + ps + "'")
                  .status,
              0);
    const std::string in = dir_.File("motion.mhps");
    EXPECT_TRUE(qv_testing::WriteFile(in, qvplay_test::Header() + qv_testing::ReadFile(ps)));
    return in;
  }
  // The view's last picture as RGB24, read by ffmpeg from qvplay's PNG.
  std::string Shown(const std::string& in, const std::string& args) {
    const std::string n = std::to_string(++plays_);
    const std::string png = dir_.File("view" + n + ".png"), rgb = dir_.File("view" + n + ".rgb");
    const auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + in +
                            "' --no-audio --view 320x240 --view-png '" + png + "' " + args +
                            " 2>&1 && ffmpeg -nostdin -v error -y -i '" + png +
                            "' -f rawvideo -pix_fmt rgb24 '" + rgb + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    return qv_testing::ReadFile(rgb);
  }
  // Changed pixels lie within 3 of the segments, and each segment shows green (the middle of
  // the width-2 stroke; its anti-aliased edges are blends) within 1 pixel across it along at
  // least 90 % of its length.
  void Judge(const std::vector<std::pair<int, int>>& cells, const std::vector<Segment>& want) {
    const std::string in = Stream(MotionBlock(cells));
    const std::string on = Shown(in, ""), off = Shown(in, "--overlay-off motion");
    ASSERT_EQ(on.size(), size_t{kW} * kH * 3);
    ASSERT_EQ(off.size(), on.size());
    auto near = [](const Segment& s, int x, int y, int d) {
      return x >= std::min(s.x0, s.x1) - d && x <= std::max(s.x0, s.x1) + d &&
             y >= std::min(s.y0, s.y1) - d && y <= std::max(s.y0, s.y1) + d;
    };
    std::vector<std::vector<bool>> hit(want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      hit[i].assign(std::abs(want[i].x1 - want[i].x0) + std::abs(want[i].y1 - want[i].y0) + 1,
                    false);
    }
    size_t outside = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const size_t at = (size_t(y) * kW + x) * 3;
        const auto* a = reinterpret_cast<const uint8_t*>(on.data()) + at;
        const auto* b = reinterpret_cast<const uint8_t*>(off.data()) + at;
        bool moved = false;
        for (int c = 0; c < 3; ++c) moved |= std::abs(int(a[c]) - int(b[c])) > 2;
        if (!moved) continue;
        const bool green = a[1] >= 200 && a[0] <= 60 && a[2] <= 60;
        bool on_outline = false;
        for (size_t i = 0; i < want.size(); ++i) {
          if (!near(want[i], x, y, 3)) continue;
          on_outline = true;
          const Segment& s = want[i];
          // Along the segment, within 1 pixel across it.
          if (!green) continue;
          if (s.x0 == s.x1 && std::abs(x - s.x0) <= 1 && y >= s.y0 && y <= s.y1) {
            hit[i][y - s.y0] = true;
          }
          if (s.y0 == s.y1 && std::abs(y - s.y0) <= 1 && x >= s.x0 && x <= s.x1) {
            hit[i][x - s.x0] = true;
          }
        }
        if (!on_outline) ++outside;
      }
    }
    EXPECT_EQ(outside, 0u);
    for (size_t i = 0; i < want.size(); ++i) {
      size_t n = 0;
      for (bool h : hit[i]) n += h;
      EXPECT_GE(n, hit[i].size() * 9 / 10) << "segment " << i;
    }
  }
  qv_testing::ScratchDir dir_;
  std::string es_;
  int plays_ = 0;
};

TEST_F(QvplayMotion, OneActiveCellIsOutlinedOnAllFourSides) {
  // Row 4, column 3: x 96 to 128, y 96 to 120.
  Judge({{4, 3}}, {{96, 96, 96, 120}, {128, 96, 128, 120}, {96, 96, 128, 96}, {96, 120, 128, 120}});
}

TEST_F(QvplayMotion, TwoNeighboursGiveTheMergedOutline) {
  // Row 4, columns 3 and 4: three vertical edges, top and bottom spanning both cells.
  Judge({{4, 3}, {4, 4}}, {{96, 96, 96, 120},
                           {128, 96, 128, 120},
                           {160, 96, 160, 120},
                           {96, 96, 160, 96},
                           {96, 120, 160, 120}});
}

}  // namespace
