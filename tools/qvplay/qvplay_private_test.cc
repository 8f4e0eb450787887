// qvplay's private-data overlays judged by ffmpeg: an x264 stream of a still picture is packed
// by psmux with private frames carrying POS text blocks (text format, ASCII and GB2312 text made
// by iconv), played through a port into an off-screen view; the view's last picture, read back
// by ffmpeg, is compared with the same stream played with the POS overlay off: only the box
// changes, to red at 60 % over the picture, with white text in it. The IVS-draw callback gets
// each shown picture's stamp, number, size and rate as ffprobe reads them, and the decoder's
// per-block log names every block. Fire and ship packs change only the pixels along the shapes
// they describe, in their colours, and their texts only within their places.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "intel_info.h"
#include "private_stream.h"
#include "qv_testing/judge.h"
#include "qv_testing/pictures.h"
#include "qv_testing/shell.h"
#include "thermal_info.h"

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
    ASSERT_TRUE(qvplay_test::StillStream(es_, kW, kH, kFrames));
  }
  // A program stream with a media header: the still picture, and `block` as a private frame
  // (POS by default) after every fifth picture.
  // `every`: how many pictures apart the private frames are.
  std::string Stream(const std::string& name, const std::string& pos, uint16_t type = 7,
                     uint16_t sub = 0, uint32_t every = 5) {
    std::string priv;
    for (uint32_t i = 1; i < kFrames; i += every) priv += After(i, PrivateFrame(type, sub, pos));
    return qvplay_test::PackWithPrivate(PSMUX_PATH, dir_, name, es_, priv);
  }
  // Plays into a view of the stream's size; the view's last picture as RGB24 read by ffmpeg.
  std::string Play(const std::string& in, const std::string& args, std::string* out) {
    const std::string png = dir_.File("view" + std::to_string(++plays_) + ".png");
    return qvplay_test::PlayIntoView(QVPLAY_PATH, in, kW, kH, png, args, out);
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

// What one IVS-draw call printed, or a picture as ffprobe or --shown saw it.
struct Picture {
  int stamp = -1, frame = -1, w = 0, h = 0, type = -1, rate = -1;
  unsigned kind = 0, length = 0;
  bool record = false;
};

// The IVS-draw callback gets each shown picture's frame information. A stream without private
// frames and one with a motion block after every second picture (the decoder's record then goes
// with every picture) are packed by psmux with frame numbers from 3, played with the callback:
// one call per shown picture, in order (a refresh of the view draws the last one again), each
// with the stamp (ms from the first), frame number (counted from the first), size and rate
// ffprobe reads from the same program stream, the kind of --shown's picture at that place, the
// private kind 2 and the record with its whole length only where the stream has one.
TEST_F(QvplayPrivate, TheIvsDrawCallbackGetsEachShownPicturesFrameInformation) {
  QV_REQUIRE_PROGRAM("ffprobe");
  std::string motion(16 + 40, '\0');
  Put32(&motion, 0, 16);
  const uint32_t grid[6] = {kW, kH, 32, 24, 10, 10};
  for (int i = 0; i < 6; ++i) Put16(&motion, 4 + 2 * i, grid[i]);
  motion[16] = static_cast<char>(0x80);
  // The road hands a type-8 frame to the decoder from its fifth byte: type, length, block.
  std::string frame(4, '\0');
  frame[1] = 8;
  frame[3] = static_cast<char>(motion.size() / 4);
  frame += motion;
  std::string every_second;
  for (uint32_t i = 0; i < kFrames; i += 2) every_second += After(i, frame);
  struct Case {
    const char* name;
    std::string priv;
    unsigned length;
  } const cases[] = {{"no private frames", "", 0},
                     {"motion blocks", every_second, static_cast<unsigned>(sizeof(_INTEL_INFO))}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ivs" + std::to_string(++n);
    const std::string priv = dir_.File(name + ".priv"), ps = dir_.File(name + ".ps");
    ASSERT_TRUE(qv_testing::WriteFile(priv, c.priv));
    ASSERT_EQ(RunShell(std::string(PSMUX_PATH) + " '" + es_ + "' --private '" + priv +
                       "' --first-frame 3 --quiet -o '" + ps + "'")
                  .status,
              0);
    const std::string in = dir_.File(name + ".mhps");
    ASSERT_TRUE(qv_testing::WriteFile(in, qvplay_test::Header() + qv_testing::ReadFile(ps)));
    // ffprobe: the pictures' stamps (90 kHz) and sizes, and the stream's frame rate.
    const auto probe = RunShell(
        "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate:frame=pts,width,"
        "height -of compact=p=0:nk=1 '" +
        ps + "'");
    ASSERT_EQ(probe.status, 0) << probe.out;
    std::vector<Picture> want;
    int rate_num = 0, rate_den = 0;
    long long first_pts = -1;
    std::istringstream probed(probe.out);
    for (std::string l; std::getline(probed, l);) {
      long long pts;
      int w, h;
      if (sscanf(l.c_str(), "%lld|%d|%d", &pts, &w, &h) == 3) {
        if (first_pts < 0) first_pts = pts;
        Picture p;
        p.stamp = static_cast<int>((pts - first_pts) / 90), p.w = w, p.h = h;
        p.frame = static_cast<int>(want.size());
        want.push_back(p);
      } else {
        sscanf(l.c_str(), "%d/%d", &rate_num, &rate_den);
      }
    }
    ASSERT_EQ(want.size(), size_t{kFrames}) << probe.out;
    ASSERT_GT(rate_den, 0) << probe.out;
    const std::string shown = dir_.File(name + ".shown");
    std::string out;
    Play(in, "--ivs-draw-callback --shown '" + shown + "'", &out);
    std::vector<Picture> calls;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("qvplay: ivs_draw ", 0) != 0) continue;
      Picture p;
      char kind_text[32] = "";
      ASSERT_EQ(sscanf(l.c_str(),
                       "qvplay: ivs_draw stamp=%d frame=%d size=%dx%d type=%d rate=%d "
                       "private=%u:%u %31s",
                       &p.stamp, &p.frame, &p.w, &p.h, &p.type, &p.rate, &p.kind, &p.length,
                       kind_text) >= 8,
                true)
          << l;
      p.record = strcmp(kind_text, "no-record") != 0;
      calls.push_back(p);
    }
    ASSERT_EQ(Field(out, "ivs_draw="), calls.size()) << out;
    // A refresh draws the picture on show again: the calls, repeats dropped.
    std::vector<Picture> drawn;
    for (const Picture& p : calls) {
      if (drawn.empty() || drawn.back().stamp != p.stamp || drawn.back().frame != p.frame) {
        drawn.push_back(p);
      }
    }
    EXPECT_LE(calls.size(), drawn.size() + 2) << out;
    // --shown: stamp, frame number, ms since the first, a line per shown picture.
    std::vector<std::pair<int, int>> shown_pictures;
    std::istringstream shown_lines(qv_testing::ReadFile(shown));
    for (std::string l; std::getline(shown_lines, l);) {
      int stamp, number;
      if (sscanf(l.c_str(), "%d %d", &stamp, &number) == 2)
        shown_pictures.emplace_back(stamp, number);
    }
    // Each shown picture is judged by its number against ffprobe's picture of that number, so
    // a picture the view skipped under load leaves the rest judged.
    ASSERT_GT(drawn.size(), 0u) << out;
    ASSERT_EQ(drawn.size(), shown_pictures.size()) << out;
    for (size_t i = 0; i < drawn.size(); ++i) {
      const Picture& d = drawn[i];
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(d.stamp, shown_pictures[i].first);
      EXPECT_EQ(d.frame, shown_pictures[i].second);
      if (i > 0) EXPECT_GT(d.frame, drawn[i - 1].frame);
      ASSERT_GE(d.frame, 0);
      ASSERT_LT(d.frame, static_cast<int>(want.size()));
      const Picture& w = want[static_cast<size_t>(d.frame)];
      EXPECT_EQ(d.stamp, w.stamp);
      EXPECT_EQ(d.w, w.w);
      EXPECT_EQ(d.h, w.h);
      EXPECT_EQ(d.rate, rate_num / rate_den);
      EXPECT_EQ(d.type, 3);  // I420, as x264 wrote it
      EXPECT_EQ(d.kind, 2u);
      EXPECT_EQ(d.length, c.length);
      EXPECT_EQ(d.record, c.length != 0);
    }
  }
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

// Drawn shapes as view-pixel segments in their colours (0-255).
struct Segment {
  float x0, y0, x1, y1;
  int r, g, b;
  int width = 2;
};

std::vector<Segment> Outline(float left, float top, float right, float bottom, int r, int g,
                             int b) {
  return {{left, top, right, top, r, g, b},
          {right, top, right, bottom, r, g, b},
          {right, bottom, left, bottom, r, g, b},
          {left, bottom, left, top, r, g, b}};
}

float Distance(const Segment& s, float x, float y) {
  const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
  const float len2 = dx * dx + dy * dy;
  float t = len2 > 0 ? ((x - s.x0) * dx + (y - s.y0) * dy) / len2 : 0;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const float ex = s.x0 + t * dx - x, ey = s.y0 + t * dy - y;
  return std::sqrt(ex * ex + ey * ey);
}

// The overlay on (`on`) against off: no pixel changes farther than 3 pixels from a segment;
// along each segment at least 90 % of its whole-pixel positions have a change within 1 pixel;
// a change near one segment only lays its colour over the picture (each channel between the
// picture's and the colour's, within 3), and at least `solid` of them a segment length are
// that colour within 60 (1 for width 2, measured 1.3 to 2.9; the middle of a width-1 line is
// not solid). Texts may change pixels only in their zones (left, top, right, bottom), at least
// 10 in each (18 measured for a 4-pixel "ID:2").
struct Zone {
  int left, top, right, bottom;
};
void JudgeSegments(const std::string& on, const std::string& off,
                   const std::vector<Segment>& segments, const std::vector<Zone>& zones) {
  ASSERT_EQ(on.size(), size_t{kW} * kH * 3);
  ASSERT_EQ(off.size(), on.size());
  size_t outside = 0, wrong_way = 0;
  std::vector<size_t> in_zone(zones.size(), 0);
  std::vector<std::vector<bool>> hit(segments.size());
  std::vector<size_t> full(segments.size(), 0);
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& s = segments[k];
    hit[k].assign(static_cast<size_t>(std::hypot(s.x1 - s.x0, s.y1 - s.y0)) + 1, false);
  }
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const size_t at = (size_t(y) * kW + x) * 3;
      const auto* a = reinterpret_cast<const uint8_t*>(on.data()) + at;
      const auto* b = reinterpret_cast<const uint8_t*>(off.data()) + at;
      bool changed = false;
      for (int c = 0; c < 3; ++c) changed |= std::abs(int(a[c]) - int(b[c])) > 2;
      if (!changed) continue;
      int zone = -1;
      for (size_t z = 0; z < zones.size(); ++z) {
        const Zone& e = zones[z];
        if (x >= e.left && x < e.right && y >= e.top && y < e.bottom) zone = static_cast<int>(z);
      }
      if (zone >= 0) {
        ++in_zone[size_t(zone)];
        continue;
      }
      const float px = x + 0.5f, py = y + 0.5f;
      int near = -1;
      float nearest = 4;
      bool one_colour = true;
      for (size_t k = 0; k < segments.size(); ++k) {
        const Segment& s = segments[k];
        const float d = Distance(s, px, py);
        if (d > 3.5f) continue;
        if (near >= 0) {
          const Segment& n = segments[size_t(near)];
          one_colour &= n.r == s.r && n.g == s.g && n.b == s.b;
        }
        if (d < nearest) nearest = d, near = static_cast<int>(k);
        if (Distance(s, px, py) <= 1.5f) {
          const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
          const float len = std::hypot(dx, dy);
          const float t = len > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len : 0;
          if (t >= 0 && t < static_cast<float>(hit[k].size())) hit[k][size_t(t)] = true;
        }
      }
      if (near < 0) {
        ++outside;
        continue;
      }
      if (!one_colour) continue;  // where shapes meet, either colour may lie on top
      const Segment& s = segments[size_t(near)];
      const int want[3] = {s.r, s.g, s.b};
      bool toward = true, close = true;
      for (int c = 0; c < 3; ++c) {
        toward &=
            a[c] + 3 >= std::min<int>(b[c], want[c]) && a[c] <= std::max<int>(b[c], want[c]) + 3;
        close &= std::abs(int(a[c]) - want[c]) <= 60;
      }
      wrong_way += !toward;
      full[size_t(near)] += close;
    }
  }
  EXPECT_EQ(outside, 0u);
  for (size_t z = 0; z < zones.size(); ++z) EXPECT_GE(in_zone[z], 10u) << "zone " << z;
  EXPECT_EQ(wrong_way, 0u);
  for (size_t k = 0; k < segments.size(); ++k) {
    size_t drawn = 0;
    for (bool h : hit[k]) drawn += h;
    EXPECT_GE(drawn, hit[k].size() * 9 / 10) << "segment " << k;
    const double solid = segments[k].width >= 2 ? 1 : 0;
    EXPECT_GE(full[k], static_cast<size_t>(solid * static_cast<double>(hit[k].size())))
        << "segment " << k;
  }
}

void PutFloats(std::string* b, size_t at, std::vector<float> v) {
  memcpy(&(*b)[at], v.data(), v.size() * sizeof(float));
}

// Fire, ship and thermal packs as the decoder keeps them, through psmux and qvplay: each drawn
// shape where and in the colour its pack says. The packs are written here from their byte layouts.
TEST_F(QvplayPrivate, FireShipAndThermalPacksDrawTheirShapes) {
  const float L = kW / 4.0f, T = kH / 4.0f, R = kW * 3 / 4.0f, B = kH * 3 / 4.0f;
  std::string legacy(668, '\0');
  legacy[0] = 1;  // one point
  PutFloats(&legacy, 20 + 12, {0.25f, 0.25f, 0.5f, 0.5f});
  // Mode 2, texts hidden: the box in the pack's colour for select 1 (ARGB1555 blue), the point
  // (at the box's centre) as a cyan cross.
  std::string second = legacy;
  second[1] = 1;
  Put16(&second, 2, 0x801F);
  Put32(&second, 12, 0xFFFFFFFFu);
  Put32(&second, 16, 2);
  second[20] = 1;
  PutFloats(&second, 20 + 4, {0.5f, 0.5f});
  std::vector<Segment> second_shapes = Outline(L, T, R, B, 0, 0, 248);
  second_shapes.push_back({kW / 2.0f - 4, kH / 2.0f, kW / 2.0f + 4, kH / 2.0f, 0, 255, 255});
  second_shapes.push_back({kW / 2.0f, kH / 2.0f - 4, kW / 2.0f, kH / 2.0f + 4, 0, 255, 255});
  // Mode 1 in English: a red box with its index (40 pixels, within the box's upper middle), the
  // point's cross at (0.2, 0.8) of the box, the temperature line at the top left, yellow.
  std::string first = legacy;
  Put32(&first, 12, 0xFFFFFFFFu);
  Put32(&first, 16, 1);
  first[9] = 1;
  Put16(&first, 20 + 2, 57);
  PutFloats(&first, 20 + 4, {0.2f, 0.8f});
  std::vector<Segment> first_shapes = Outline(L, T, R, B, 255, 0, 0);
  first_shapes.push_back({108, 156, 116, 156, 0, 255, 255});
  first_shapes.push_back({112, 152, 112, 160, 0, 255, 255});
  const std::vector<Zone> first_texts = {{145, 85, 200, 140}, {8, 28, 170, 52}};
  // The first ship pack in fixed colours: a square region, one ship, the line.
  std::string ship(1460, '\0');
  Put32(&ship, 32, 4);
  PutFloats(&ship, 36, {0.1f, 0.1f, 0.4f, 0.1f, 0.4f, 0.4f, 0.1f, 0.4f});
  ship[116] = 1;
  PutFloats(&ship, 120 + 4, {0.5f, 0.5f, 0.3f, 0.3f});
  PutFloats(&ship, 16, {0.1f, 0.85f, 0.9f, 0.85f});
  std::vector<Segment> ship_shapes = Outline(32, 24, 128, 96, 42, 232, 255);
  for (const Segment& s : Outline(160, 120, 256, 192, 43, 221, 54)) ship_shapes.push_back(s);
  std::vector<Segment> ship2_shapes = ship_shapes;
  ship_shapes.push_back({32, 204, 288, 204, 255, 251, 83, 1});
  ship2_shapes.push_back({32, 204, 288, 204, 255, 251, 83, 2});
  // The second ship pack in fixed colours: the region, one ship and one enabled line.
  std::string ship2(3880, '\0');
  Put32(&ship2, 336, 4);
  PutFloats(&ship2, 340, {0.1f, 0.1f, 0.4f, 0.1f, 0.4f, 0.4f, 0.1f, 0.4f});
  ship2[420] = 1;
  PutFloats(&ship2, 424 + 8, {0.5f, 0.5f, 0.3f, 0.3f});
  ship2[16] = 1;
  PutFloats(&ship2, 16 + 4, {0.1f, 0.85f, 0.9f, 0.85f});
  // A thermal record in fixed colours (mode 1): a line rule across the lower part and a square
  // region rule with its id beside its last corner, no temperatures (not numbers), no crosses.
  IFR_UPLOAD_INFO rec{};
  rec.mode = 1, rec.rule_count = 2;
  rec.rules[0].enabled = 1, rec.rules[0].id = 1, rec.rules[0].type = IFR_TYPE_LINE;
  rec.rules[0].max_temperature = NAN;
  rec.line_start = {100, 850}, rec.line_end = {900, 850};
  IFR_OUTCOME_INFO& region = rec.rules[1];
  region.enabled = 1, region.id = 2, region.type = IFR_TYPE_REGION, region.point_count = 4;
  region.max_temperature = NAN;
  const IFR_POINT corners[4] = {{100, 100}, {100, 400}, {400, 400}, {400, 100}};
  memcpy(region.points, corners, sizeof corners);
  std::string thermal(8540, '\0');
  memcpy(&thermal[0], &rec, sizeof rec);
  std::vector<Segment> thermal_shapes = Outline(32, 24, 128, 96, 44, 214, 52);
  for (Segment& e : thermal_shapes) e.width = 1;
  thermal_shapes.push_back({32, 204, 288, 204, 44, 214, 52, 1});
  struct Case {
    const char* name;
    uint16_t type;
    std::string pack;
    const char* on;
    const char* off;
    std::vector<Segment> shapes;
    std::vector<Zone> texts;
  } cases[] = {
      {"legacy fire, mode 0",
       12,
       legacy,
       "",
       "--overlay-off ivs",
       Outline(L, T, R, B, 255, 0, 0),
       {}},
      {"fire, mode 1", 12, first, "--overlay-sub 16:15", "--overlay-off fire", first_shapes,
       first_texts},
      {"fire, mode 2", 12, second, "--overlay-sub 16:15", "--overlay-off fire", second_shapes, {}},
      {"ship", 260, ship, "", "--overlay-off ivs", ship_shapes, {}},
      {"ship 2", 261, ship2, "", "--overlay-off ivs", ship2_shapes, {}},
      {"thermal",
       258,
       thermal,
       "--overlay thermal --overlay-sub 32:3",
       "",
       thermal_shapes,
       {{132, 16, 200, 40}}},
  };
  int packs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Stream("pack" + std::to_string(++packs), c.pack, c.type);
    std::string out_on, out_off;
    const std::string on = Play(in, c.on, &out_on);
    const std::string off = Play(in, c.off, &out_off);
    JudgeSegments(on, off, c.shapes, c.texts);
  }
}

// A traffic incident and an on-screen text box through psmux and qvplay: the arrow where and in
// the colour the block says, the text only within its place. Both are drawn from the picture's
// own record, so every picture carries one.
TEST_F(QvplayPrivate, AnIncidentAndATextBoxDrawTheirShapes) {
  // Type 4, sub-type 2: the first flag, then the start and end points as 16-bit big-endian
  // fractions of 65535 from byte 2: (0.25, 0.5) to (0.75, 0.5), a red arrow whose barbs end 6
  // back and 3 aside (8 pixels at 30 degrees, each offset truncated).
  std::string incident(25, '\0');
  incident[0] = static_cast<char>(0x80);
  const uint16_t ends[4] = {16384, 32768, 49152, 32768};
  for (int i = 0; i < 4; ++i) {
    incident[2 + 2 * i] = static_cast<char>(ends[i] >> 8);
    incident[3 + 2 * i] = static_cast<char>(ends[i] & 0xFF);
  }
  const std::vector<Segment> arrow = {{80, 120, 240, 120, 255, 0, 0},
                                      {234, 117, 240, 120, 255, 0, 0},
                                      {234, 123, 240, 120, 255, 0, 0}};
  // Type 9: a record of one text box, white glyphs of 16 x 24 at (0.5, 0.1) of the view.
  std::string boxes(4448, '\0');
  boxes[0] = 1;
  PutFloats(&boxes, 8 + 20, {0.5f, 0.1f, 0.05f, 0.1f, 1, 1, 1, 1});
  memcpy(&boxes[8 + 52], "GATE 3", 6);
  struct Case {
    const char* name;
    uint16_t type, sub;
    std::string block;
    const char* on;
    const char* off;
    std::vector<Segment> shapes;
    std::vector<Zone> texts;
  } const cases[] = {
      {"incident", 4, 2, incident, "", "--overlay-off ivs", arrow, {}},
      {"text box", 9, 0, boxes, "--overlay osd", "", {}, {{156, 20, 240, 52}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Stream("traffic" + std::to_string(++n), c.block, c.type, c.sub, 1);
    std::string out_on, out_off;
    const std::string on = Play(in, c.on, &out_on);
    const std::string off = Play(in, c.off, &out_off);
    JudgeSegments(on, off, c.shapes, c.texts);
  }
}

}  // namespace
