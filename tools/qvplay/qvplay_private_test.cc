// qvplay's private-data overlays judged by ffmpeg: an x264 stream of a still picture is packed
// by psmux with private frames carrying POS text blocks (text format, ASCII and GB2312 text made
// by iconv), played through a port into an off-screen view; the view's last picture, read back
// by ffmpeg, is compared with the same stream played with the POS overlay off: only the box
// changes, to red at 60 % over the picture, with white text in it. The IVS-draw callback is
// called for the shown pictures, and the decoder's per-block log names every block.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"

namespace {

using qv_testing::RunShell;
using qvplay_test::After;
using qvplay_test::Header;
using qvplay_test::PrivateFrame;
using qvplay_test::Put16;
using qvplay_test::Put32;

constexpr int kW = 320, kH = 240, kFrames = 25;

// A text-format POS block: the box E, F, G, H (G is stored as width x 3 / 2), coordinates in a
// 320 x 240 space, font 16 x 32, one line of text at (x, y).
std::string TextPos(const std::string& text, uint32_t x, uint32_t y) {
  std::string item(32 + text.size(), '\0');
  Put32(&item, 0, x);
  Put32(&item, 4, y);
  Put16(&item, 8, static_cast<uint32_t>(item.size()));
  memcpy(&item[32], text.data(), text.size());
  std::string b(48, '\0');
  memcpy(&b[0], "TEXT", 4);
  const uint32_t a = 1, c = kW, d = kH, count = 1, fw = 16, fh = 32, sx = 1000, sy = 1000;
  const uint32_t total = static_cast<uint32_t>(48 + item.size());
  Put16(&b, 4, a);
  Put16(&b, 8, c);
  Put16(&b, 10, d);
  Put16(&b, 12, count);
  b[22] = 10, b[23] = 10, b[24] = 60, b[25] = 30;
  Put16(&b, 28, fw);
  Put16(&b, 30, fh);
  Put32(&b, 32, sx);
  Put32(&b, 36, sy);
  Put32(&b, 40, total);
  uint32_t sum = a + c + d + count + fw + fh + sx + sy + total + 0x54584554u;
  for (int i = 14; i < 28; ++i) sum += static_cast<uint8_t>(b[i]);
  Put32(&b, 44, sum);
  return b + item;
}

uint64_t Field(const std::string& out, const std::string& key) {
  const size_t at = out.rfind(key);
  return at == std::string::npos ? ~0ull : strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

class QvplayPrivate : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    QV_REQUIRE_PROGRAM("iconv");
    es_ = dir_.File("still.264");
    ASSERT_EQ(
        RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=" + std::to_string(kW) +
                 "x" + std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                 " -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=25 -f h264 '" + es_ +
                 "'")
            .status,
        0);
  }
  // A program stream with a media header: the still picture, and `block` as a private frame
  // (POS by default) after every fifth picture.
  std::string Stream(const std::string& name, const std::string& pos, uint16_t type = 7) {
    std::string priv;
    for (uint32_t i = 1; i < kFrames; i += 5) priv += After(i, PrivateFrame(type, 0, pos));
    const std::string priv_file = dir_.File(name + ".priv"), ps = dir_.File(name + ".ps");
    EXPECT_TRUE(qv_testing::WriteFile(priv_file, priv));
    EXPECT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --private '" + priv_file +
                       "' --quiet -o '" + ps + "'")
                  .status,
              0);
    const std::string in = dir_.File(name + ".mhps");
    EXPECT_TRUE(qv_testing::WriteFile(in, Header() + qv_testing::ReadFile(ps)));
    return in;
  }
  // Plays into a view of the stream's size; the view's last picture as RGB24 read by ffmpeg.
  std::string Play(const std::string& in, const std::string& args, std::string* out) {
    const std::string png = dir_.File("view" + std::to_string(++plays_) + ".png");
    const auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + in + "' --no-audio --view " +
                            std::to_string(kW) + "x" + std::to_string(kH) + " --view-png '" + png +
                            "' " + args + " 2>&1");
    *out = r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    return qv_testing::PngRgb(png);
  }
  // The POS box (10 %, 10 %, 40 % x 30 % of the view) changes to red at 60 % over the picture
  // and holds white text; nothing outside it changes.
  void JudgePosBox(const std::string& on, const std::string& off) {
    ASSERT_EQ(on.size(), size_t{kW} * kH * 3);
    ASSERT_EQ(off.size(), on.size());
    const int x0 = kW / 10, y0 = kH / 10, x1 = kW / 2, y1 = kH * 4 / 10;
    size_t outside_changed = 0, inside = 0, blended = 0, white = 0;
    int worst_outside = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const size_t at = (size_t(y) * kW + x) * 3;
        const auto* a = reinterpret_cast<const uint8_t*>(on.data()) + at;
        const auto* b = reinterpret_cast<const uint8_t*>(off.data()) + at;
        const bool in_box = x >= x0 + 2 && x < x1 - 2 && y >= y0 + 2 && y < y1 - 2;
        const bool near_box = x >= x0 - 2 && x < x1 + 2 && y >= y0 - 2 && y < y1 + 2;
        if (!near_box) {
          for (int c = 0; c < 3; ++c) {
            const int d = std::abs(int(a[c]) - int(b[c]));
            if (d > worst_outside) worst_outside = d;
            if (d > 2) ++outside_changed;
          }
          continue;
        }
        if (!in_box) continue;
        ++inside;
        const double want[3] = {0.6 * 255 + 0.4 * b[0], 0.4 * b[1], 0.4 * b[2]};
        bool ok = true;
        for (int c = 0; c < 3; ++c) ok &= std::abs(a[c] - want[c]) <= 6;
        if (ok) ++blended;
        if (a[0] >= 230 && a[1] >= 230 && a[2] >= 230) ++white;
      }
    }
    EXPECT_EQ(outside_changed, 0u) << "largest change outside the box " << worst_outside;
    // The text covers a small part of the box; the rest is the blend.
    EXPECT_GE(blended, inside * 8 / 10) << blended << " of " << inside;
    EXPECT_GE(white, 20u);
  }
  qv_testing::ScratchDir dir_;
  std::string es_;
  int plays_ = 0;
};

TEST_F(QvplayPrivate, PosTextBoxChangesOnlyItsBox) {
  const std::string in = Stream("ascii", TextPos("POS 42", 48, 40));
  const std::string log = dir_.File("blocks.log");
  std::string out_on, out_off;
  const std::string on = Play(in, "--overlay pos --private-log '" + log + "'", &out_on);
  const std::string off = Play(in, "", &out_off);
  JudgePosBox(on, off);
  // Five POS frames, all taken by the decoder, each on a line of the log.
  EXPECT_EQ(Field(out_on, "private="), 5u) << out_on;
  const std::string lines = qv_testing::ReadFile(log);
  size_t n = 0;
  for (size_t at = 0; (at = lines.find("type=7 sub=0 ", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 5u) << lines;
  EXPECT_EQ(lines.find("result=0x8"), std::string::npos) << lines;
}

TEST_F(QvplayPrivate, Gb2312PosTextIsDrawnInItsBox) {
  const std::string utf8 = dir_.File("text.utf8"), gb = dir_.File("text.gb");
  ASSERT_TRUE(qv_testing::WriteFile(utf8, "\xE6\x94\xB6\xE9\x93\xB6\xE5\x8F\xB0 12"));
  ASSERT_EQ(RunShell("iconv -f UTF-8 -t GB2312 '" + utf8 + "' > '" + gb + "'").status, 0);
  const std::string text = qv_testing::ReadFile(gb);
  ASSERT_EQ(text.size(), 9u);
  const std::string in = Stream("gb", TextPos(text, 48, 40));
  std::string out_on, out_off;
  const std::string on = Play(in, "--overlay pos", &out_on);
  const std::string off = Play(in, "", &out_off);
  JudgePosBox(on, off);
}

TEST_F(QvplayPrivate, TheIvsDrawCallbackIsCalledForTheShownPictures) {
  const std::string in = Stream("ivs", TextPos("A", 48, 40));
  const std::string shown = dir_.File("shown.txt");
  std::string out;
  Play(in, "--ivs-draw-callback --shown '" + shown + "'", &out);
  const std::string lines = qv_testing::ReadFile(shown);
  uint64_t pictures = 0;
  for (char c : lines) pictures += c == '\n';
  ASSERT_GT(pictures, 0u);
  const uint64_t calls = Field(out, "ivs_draw=");
  // Every shown picture is drawn once; a refresh of the view draws the last one again.
  EXPECT_GE(calls, pictures) << out;
  EXPECT_LE(calls, pictures + 2) << out;
}

TEST_F(QvplayPrivate, BadOverlayFlagsAreUsageErrors) {
  // --pos-bg takes RRGGBB:OPACITY only: no sign, 0x prefix or space, whole and in range.
  for (const char* bad :
       {"--overlay nothing", "--overlay-sub 1:1", "--overlay-sub 32:16", "--pos-bg FF0000:101",
        "--pos-bg red:50", "--pos-bg +FFFFF:50", "--pos-bg -FFFFF:50", "--pos-bg 0x1234:50",
        "--pos-bg 0X1234:50", "--pos-bg ' FFFFF:50'", "--pos-bg FF0000:+50", "--pos-bg FF0000:-0",
        "--pos-bg 'FF0000: 50'", "--pos-bg FF0000:50x", "--pos-bg FF0000:", "--pos-bg FF00001:50",
        "--pos-bg FF0000:4294967346"}) {
    const auto r = RunShell(std::string(QVPLAY_PATH) + " -i '" + es_ + "' " + bad + " 2>&1");
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
  }
}

// A fire pack of mode 0 (type-12 block: count, colours, mode word at 16, points from 20 of 28
// bytes with the box as four floats from their 12th byte) is drawn by the intelligent-video
// overlay as a red outline of width 2: against the same stream with that overlay off, only
// pixels within 3 of the box's sides change, each side is drawn along its length, every change
// is towards red and the strokes hold fully red pixels.
// psmux packs a private frame after the video frame it names: one after a frame the stream does
// not hold is refused, not left out.
TEST_F(QvplayPrivate, PsmuxRefusesAPrivateFrameAfterTheLastVideoFrame) {
  const std::string priv_file = dir_.File("late.priv");
  ASSERT_TRUE(qv_testing::WriteFile(priv_file, After(kFrames, PrivateFrame(7, 0, "late"))));
  const auto r = RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --private '" + priv_file +
                          "' --quiet -o '" + dir_.File("late.ps") + "' 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("follows video frame " + std::to_string(kFrames)), std::string::npos)
      << r.out;
}

TEST_F(QvplayPrivate, LegacyFireBoxIsARedOutline) {
  std::string fire(668, '\0');
  fire[0] = 1;  // one point
  const float box[4] = {0.25f, 0.25f, 0.5f, 0.5f};
  memcpy(&fire[20 + 12], box, sizeof box);
  const std::string in = Stream("fire", fire, 12);
  std::string out_on, out_off;
  const std::string on = Play(in, "", &out_on);
  const std::string off = Play(in, "--overlay-off ivs", &out_off);
  ASSERT_EQ(on.size(), size_t{kW} * kH * 3);
  ASSERT_EQ(off.size(), on.size());
  const int x0 = kW / 4, y0 = kH / 4, x1 = kW * 3 / 4, y1 = kH * 3 / 4;
  auto near_side = [&](int x, int y) {
    const bool in_x = x >= x0 - 3 && x <= x1 + 3, in_y = y >= y0 - 3 && y <= y1 + 3;
    return (in_x && (std::abs(y - y0) <= 3 || std::abs(y - y1) <= 3)) ||
           (in_y && (std::abs(x - x0) <= 3 || std::abs(x - x1) <= 3));
  };
  size_t outside = 0, red = 0, on_sides = 0, towards_red = 0;
  int side_hits[4] = {};  // top, bottom, left, right: changed pixels within 1 of each
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const size_t at = (size_t(y) * kW + x) * 3;
      const auto* a = reinterpret_cast<const uint8_t*>(on.data()) + at;
      const auto* b = reinterpret_cast<const uint8_t*>(off.data()) + at;
      bool changed = false;
      for (int c = 0; c < 3; ++c) changed |= std::abs(int(a[c]) - int(b[c])) > 2;
      if (!changed) continue;
      if (!near_side(x, y)) {
        ++outside;
        continue;
      }
      const bool inner_x = x > x0 + 1 && x<x1 - 1, inner_y = y> y0 + 1 && y < y1 - 1;
      if (inner_x && std::abs(y - y0) <= 1) ++side_hits[0];
      if (inner_x && std::abs(y - y1) <= 1) ++side_hits[1];
      if (inner_y && std::abs(x - x0) <= 1) ++side_hits[2];
      if (inner_y && std::abs(x - x1) <= 1) ++side_hits[3];
      // Red laid over the picture: red never falls, green and blue never rise.
      if (a[0] + 2 >= b[0] && a[1] <= b[1] + 2 && a[2] <= b[2] + 2) ++towards_red;
      ++on_sides;
      if (a[0] >= 200 && a[1] <= 60 && a[2] <= 60) ++red;
    }
  }
  EXPECT_EQ(outside, 0u);
  // Each side shows along at least 90 % of its length (x or y positions, anti-aliased rows
  // counted once per row of the width-2 stroke).
  for (int s = 0; s < 2; ++s) EXPECT_GE(side_hits[s], (x1 - x0) * 9 / 10) << "side " << s;
  for (int s = 2; s < 4; ++s) EXPECT_GE(side_hits[s], (y1 - y0) * 9 / 10) << "side " << s;
  EXPECT_EQ(towards_red, on_sides);
  // At least one fully red pixel across the stroke at each position along the sides.
  EXPECT_GE(red, size_t(2 * (x1 - x0) + 2 * (y1 - y0))) << red << " of " << on_sides;
}

}  // namespace
