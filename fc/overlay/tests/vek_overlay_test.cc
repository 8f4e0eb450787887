#include "vek_overlay.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"
#include "qv_testing/shell.h"

namespace {

using namespace _VEK_OVERLAY_TEXT_NAMESPACE_;

const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

bool HaveFont() { return access(kFont, R_OK) == 0; }

std::vector<uint32_t> Utf32(const std::string& s) {
  std::vector<uint32_t> t(s.begin(), s.end());
  t.push_back(0);
  return t;
}

_tagTextFont Line(const std::vector<uint32_t>& text, uint32_t x, uint32_t y, uint32_t size,
                  float alpha, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255) {
  _tagTextFont l{};
  l.pText = text.data();
  strncpy(l.szFontPath, kFont, sizeof l.szFontPath - 1);
  l.nTextSize = size;
  l.nX = x;
  l.nY = y;
  l.nUFirst = 1;
  l.fAlpha = alpha;
  l.nRed = r;
  l.nGreen = g;
  l.nBlue = b;
  return l;
}

struct Frame {
  uint32_t w, h;
  std::vector<uint8_t> yuv;
  Frame(uint32_t w_, uint32_t h_, uint8_t y = 40)
      : w(w_), h(h_), yuv(size_t{w_} * h_ * 3 / 2, 128) {
    memset(yuv.data(), y, size_t{w} * h);
  }
};

bool Draw(void* handle, Frame* f, std::vector<_tagTextFont>& lines) {
  _tagAddTextToYUVParam p{f->yuv.data(), f->w, f->h, lines.data(),
                          static_cast<int32_t>(lines.size())};
  return VEK_OVERLAY_TEXT_EX(handle, &p);
}

TEST(Overlay, PortsAndRefusals) {
  std::vector<void*> handles;
  for (int i = 0; i < kMaxPorts; ++i) {
    void* h = VEK_OVERLAY_CreateHandle();
    ASSERT_NE(h, nullptr) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(VEK_OVERLAY_CreateHandle(), nullptr);  // the 501st
  VEK_OVERLAY_DestroyHandle(handles[7]);
  void* again = VEK_OVERLAY_CreateHandle();
  EXPECT_NE(again, nullptr);
  handles[7] = again;
  EXPECT_TRUE(VEK_OVERLAY_TEXT(handles[0], nullptr));
  EXPECT_FALSE(VEK_OVERLAY_TEXT(nullptr, nullptr));
  for (void* h : handles) VEK_OVERLAY_DestroyHandle(h);
  VEK_OVERLAY_DestroyHandle(nullptr);

  void* h = VEK_OVERLAY_CreateHandle();
  Frame f(64, 64);
  const auto text = Utf32("A");
  std::vector<_tagTextFont> lines(33, Line(text, 0, 0, 16, 1));
  EXPECT_FALSE(Draw(h, &f, lines));  // 33 lines
  lines.resize(1);
  lines[0].pText = nullptr;
  EXPECT_FALSE(Draw(h, &f, lines));
  EXPECT_FALSE(VEK_OVERLAY_TEXT_EX(h, nullptr));
  Frame odd(63, 64);
  lines[0] = Line(text, 0, 0, 16, 1);
  EXPECT_FALSE(Draw(h, &odd, lines));
  // A missing font skips the line; the call succeeds.
  strcpy(lines[0].szFontPath, "/nonexistent.ttf");
  const auto before = f.yuv;
  EXPECT_TRUE(Draw(h, &f, lines));
  EXPECT_EQ(f.yuv, before);
  VEK_OVERLAY_DestroyHandle(h);
}

// A white line at opacity 1 changes only luma inside its band; a second call
// draws the same pixels from the kept band; a line past the right edge is
// skipped alone; opacity 0.5 mixes half and half; a text of 45 characters
// is cut to 39.
TEST(Overlay, DrawsKeepsSkipsAndBlends) {
  QV_REQUIRE_JUDGE(HaveFont(), "fonts-dejavu-core");
  void* h = VEK_OVERLAY_CreateHandle();
  ASSERT_NE(h, nullptr);
  const auto text = Utf32("Hello 42");
  std::vector<_tagTextFont> lines{Line(text, 10, 21, 24, 1.0f)};
  Frame f(320, 240);
  ASSERT_TRUE(Draw(h, &f, lines));
  EXPECT_EQ(VEK_OVERLAY_RenderCount(h), 1u);
  int changed = 0;
  for (uint32_t y = 0; y < f.h; ++y) {
    for (uint32_t x = 0; x < f.w; ++x) {
      if (f.yuv[y * f.w + x] == 40) continue;
      ++changed;
      EXPECT_GE(y, 20u);  // the band starts at row 21 rounded down to even
      EXPECT_LT(y, 21u + 24 + 3 + 1);
      EXPECT_EQ(f.yuv[y * f.w + x], 234);  // white: 0.858823 x 255 + 16, truncated
    }
  }
  EXPECT_GT(changed, 100);
  Frame g(320, 240);
  ASSERT_TRUE(Draw(h, &g, lines));
  EXPECT_EQ(VEK_OVERLAY_RenderCount(h), 1u);  // the kept band
  EXPECT_EQ(g.yuv, f.yuv);

  // The second line does not fit (x + size > width): it alone is skipped.
  std::vector<_tagTextFont> two{Line(text, 10, 21, 24, 1.0f), Line(text, 300, 100, 24, 1.0f)};
  Frame t(320, 240);
  ASSERT_TRUE(Draw(h, &t, two));
  EXPECT_EQ(t.yuv, f.yuv);

  // Opacity 0.5 over luma 40: floor(0.5 x 234 + 0.5 x 40) = 137.
  std::vector<_tagTextFont> half{Line(text, 10, 21, 24, 0.5f)};
  Frame m(320, 240);
  ASSERT_TRUE(Draw(h, &m, half));
  for (size_t i = 0; i < size_t{m.w} * m.h; ++i) {
    if (f.yuv[i] != 40)
      EXPECT_EQ(m.yuv[i], 137);
    else
      EXPECT_EQ(m.yuv[i], 40);
  }

  const auto longer = Utf32(std::string(39, 'x') + "YYYYYY");
  const auto cut = Utf32(std::string(39, 'x'));
  std::vector<_tagTextFont> a{Line(longer, 0, 0, 8, 1.0f)}, b{Line(cut, 0, 0, 8, 1.0f)};
  Frame la(640, 64), lb(640, 64);
  ASSERT_TRUE(Draw(h, &la, a));
  ASSERT_TRUE(Draw(h, &lb, b));
  EXPECT_EQ(la.yuv, lb.yuv);
  VEK_OVERLAY_DestroyHandle(h);
}

// A PNG of a drawn picture for a human look (ffmpeg writes it).
TEST(Overlay, PictureForAHumanLook) {
  QV_REQUIRE_JUDGE(HaveFont(), "fonts-dejavu-core");
  QV_REQUIRE_PROGRAM("ffmpeg");
  void* h = VEK_OVERLAY_CreateHandle();
  const auto one = Utf32("Recording 12:00:05");
  const auto two = Utf32("Camera 3");
  std::vector<_tagTextFont> lines{Line(one, 16, 16, 28, 1.0f, 255, 255, 0),
                                  Line(two, 16, 200, 20, 0.6f, 0, 255, 255)};
  Frame f(480, 272, 90);
  ASSERT_TRUE(Draw(h, &f, lines));
  VEK_OVERLAY_DestroyHandle(h);
  qv_testing::ScratchDir dir;
  ASSERT_TRUE(qv_testing::WriteFile(dir.File("o.yuv"), std::string(f.yuv.begin(), f.yuv.end())));
  const std::string png = std::string(QV_BINARY_DIR) + "/fc/overlay/overlay_look.png";
  EXPECT_EQ(qv_testing::RunShell("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 480x272 -i '" +
                                 dir.File("o.yuv") + "' '" + png + "'")
                .status,
            0);
}

}  // namespace
