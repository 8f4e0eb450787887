// Fire and ship detection overlays: which kind draws which fire mode, the texts' sizes and
// places, the point crosses, the boxes with their index labels, the sub-kinds, both ship packs
// with the ship alarm hold, and hostile packs; checked against the recording render-library
// double (golden call lists in window fractions).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_node.h"
#include "sr_recorder.h"
#include "zq_private_renderer.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

void* const kHandle = reinterpret_cast<void*>(0x77);
int g_view = 0;

std::unique_ptr<_INTEL_INFO> Record() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  return r;
}

template <typename T>
void Put(uint8_t* pack, size_t offset, T v) {
  memcpy(pack + offset, &v, sizeof v);
}

struct FirePoint {
  uint8_t select;
  uint16_t temperature;
  float fx, fy;  // position inside the box
  float x, y, w, h;
};

struct FirePack {
  uint32_t mode = 1;
  int32_t distance = -1;
  uint8_t language = 1, scale = 8, hide = 0;
  uint16_t colour_a = 0, colour_b = 0, text_colour = 0;
  std::vector<FirePoint> points;
  int count = -1;  // the count byte when not the number of points
};

void AddFire(_INTEL_INFO* r, const FirePack& f) {
  r->flags |= INTEL_FIRE;
  uint8_t* p = r->fire;
  p[FIRE_POINT_COUNT] = static_cast<uint8_t>(f.count >= 0 ? f.count : f.points.size());
  p[FIRE_HIDE_TEXT] = f.hide;
  Put(p, FIRE_COLOR_A, f.colour_a);
  Put(p, FIRE_COLOR_B, f.colour_b);
  Put(p, FIRE_TEXT_COLOR, f.text_colour);
  p[FIRE_FONT_SCALE] = f.scale;
  p[FIRE_LANGUAGE] = f.language;
  Put(p, FIRE_DISTANCE, f.distance);
  Put(p, FIRE_MODE, f.mode);
  for (size_t i = 0; i < f.points.size() && i < 23; ++i) {
    uint8_t* q = p + FIRE_POINTS + i * FIRE_POINT_SIZE;
    const FirePoint& fp = f.points[i];
    q[0] = fp.select;
    Put(q, 2, fp.temperature);
    Put(q, 4, fp.fx), Put(q, 8, fp.fy);
    Put(q, 12, fp.x), Put(q, 16, fp.y), Put(q, 20, fp.w), Put(q, 24, fp.h);
  }
}

std::vector<uint32_t> Codes(const std::u32string& s) { return {s.begin(), s.end()}; }

bool IsColour(const Call& c, float r, float g, float b, float a = 1) {
  return c.color.fR == r && c.color.fG == g && c.color.fB == b && c.color.fA == a;
}

struct Px {
  float x0, y0, x1, y1;
};

// A line call from (x0, y0) to (x1, y1) window pixels of a W x H window.
void ExpectLine(const Call& c, Px l, float W, float H, int width, const char* what) {
  ASSERT_EQ(c.kind, Call::kLines) << what;
  ASSERT_EQ(c.points.size(), 2u) << what;
  EXPECT_EQ(c.width, width) << what;
  EXPECT_FLOAT_EQ(c.points[0].fX, l.x0 / W) << what;
  EXPECT_FLOAT_EQ(c.points[0].fY, l.y0 / H) << what;
  EXPECT_FLOAT_EQ(c.points[1].fX, l.x1 / W) << what;
  EXPECT_FLOAT_EQ(c.points[1].fY, l.y1 / H) << what;
}

// The four sides of a box outline: top, right, bottom, then left from one pixel above the top.
void ExpectOutline(const std::vector<Call>& calls, size_t at, float l, float t, float r, float b,
                   float W, float H) {
  ASSERT_GE(calls.size(), at + 4);
  ExpectLine(calls[at], {l, t, r, t}, W, H, 2, "top");
  ExpectLine(calls[at + 1], {r, t, r, b}, W, H, 2, "right");
  ExpectLine(calls[at + 2], {r, b, l, b}, W, H, 2, "bottom");
  ExpectLine(calls[at + 3], {l, t - 1, l, b}, W, H, 2, "left");
}

class FireOverlay : public ::testing::Test {
 protected:
  // One frame of a W x H window over a 640 x 480 picture on `r`; the calls are in rec_.
  void ShowOn(CZQ_PRIVATE_RENDERER* r, _INTEL_INFO* info, uint32_t stamp, int W, int H,
              int rotation = -1) {
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(info, 640, 480, stamp);
    ASSERT_EQ(r->DoDisplayCallBack(nullptr, &node, kHandle, 1, W, H, rotation), 0);
  }
  std::vector<Call> Show(_INTEL_INFO* info, uint32_t stamp = 1000, int W = 640, int H = 480) {
    ShowOn(&r_, info, stamp, W, H);
    return rec_.calls;
  }
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, &g_view};
};

// One fire point whose box is binary-exact in a 640 x 480 window: pixels 80..240 x 120..360.
const FirePoint kPoint{1, 35, 0.5f, 0.5f, 0.125f, 0.25f, 0.25f, 0.5f};

TEST_F(FireOverlay, ModeZeroIsRedRectanglesOfTheIvsKindOnly) {
  FirePack f;
  f.mode = 0;
  f.distance = 12;
  f.points = {kPoint};
  auto r = Record();
  AddFire(r.get(), f);
  auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 4u);
  ExpectOutline(calls, 0, 80, 120, 240, 360, 640, 480);
  for (const Call& c : calls) EXPECT_TRUE(IsColour(c, 1, 0, 0));
  // Kept by the intelligent-video step: drawn again without a record.
  EXPECT_EQ(Show(nullptr, 1040).size(), 4u);
  // The fire kind alone draws nothing of a mode-0 pack.
  r_.RenderPrivateData(PRIV_KIND_IVS, 0);
  EXPECT_TRUE(Show(r.get(), 1080).empty());
}

TEST_F(FireOverlay, ModeOneIsTheFireDisplayOfTheFireKindOnly) {
  FirePack f;
  f.distance = 12;
  f.points = {kPoint};
  auto r = Record();
  AddFire(r.get(), f);
  const auto calls = Show(r.get());
  // Temperatures, distance, cross, then the box's label and outline; nothing from the
  // intelligent-video step.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].kind, Call::kFont);
  EXPECT_EQ(calls[0].text, Codes(U"1: MaxTEMP 35\u2103\n"));
  EXPECT_TRUE(IsColour(calls[0], 1, 1, 0));
  EXPECT_EQ(calls[1].text, Codes(U"Distance: 12m\n"));
  EXPECT_TRUE(IsColour(calls[1], 1, 1, 0));
  ExpectLine(calls[2], {156, 240, 164, 240}, 640, 480, 2, "cross -");
  ExpectLine(calls[3], {160, 236, 160, 244}, 640, 480, 2, "cross |");
  EXPECT_TRUE(IsColour(calls[2], 0, 1, 1) && IsColour(calls[3], 0, 1, 1));
  EXPECT_EQ(calls[4].kind, Call::kFont);
  EXPECT_EQ(calls[4].text, Codes(U"1\n"));
  EXPECT_TRUE(IsColour(calls[4], 1, 0, 0));
  ExpectOutline(calls, 5, 80, 120, 240, 360, 640, 480);
  for (size_t i = 5; i < 9; ++i) EXPECT_TRUE(IsColour(calls[i], 1, 0, 0)) << i;
  // Kept by the fire display: drawn again without a record, not drawn with the kind off.
  EXPECT_EQ(Show(nullptr, 1040).size(), 9u);
  r_.RenderPrivateData(PRIV_KIND_FIRE, 0);
  EXPECT_TRUE(Show(r.get(), 1080).empty());
  // Without an owning view nothing is drawn.
  r_.RenderPrivateData(PRIV_KIND_FIRE, 1);
  r_.SetOwnerView(nullptr);
  EXPECT_TRUE(Show(r.get(), 1120).empty());
}

TEST_F(FireOverlay, TemperatureLinesFollowTheWindowHeight) {
  struct Case {
    uint32_t mode;
    uint8_t scale, language;
    int window_height, font;
    const char32_t* first;
  } cases[] = {
      {1, 8, 1, 480, 20, U"1: MaxTEMP 35\u2103\n"},
      {1, 8, 0, 480, 20,
       U"1: \u6700\u9AD8"
       U"35\u2103\n"},
      {1, 0, 1, 240, 10, U"1: MaxTEMP 35\u2103\n"},  // the scale is for modes 2 and 3
      {2, 16, 1, 480, 40, U"1: MaxTEMP 35\u2103\n"},
      {3, 4, 1, 480, 10, U"1: MaxTEMP 35\u2103\n"},
      {2, 0, 1, 480, 2, U"1: MaxTEMP 35\u2103\n"},  // never below 2
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xD, 0), 0);
    FirePack f;
    f.mode = c.mode, f.scale = c.scale, f.language = c.language;
    f.text_colour = 0xFC00;  // opaque red in ARGB1555
    f.points = {kPoint, kPoint, kPoint};
    f.points[1].temperature = 600;
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, c.window_height));
    const auto& calls = rec_.calls;
    ASSERT_EQ(calls.size(), 3u) << c.font;
    const float H = static_cast<float>(c.window_height);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[i].glyph_height, c.font) << c.font;
      EXPECT_FLOAT_EQ(calls[i].at.fX, 0.04f);
      EXPECT_NEAR(calls[i].at.fY * H, 0.14 * H + i * c.font, 1e-3) << c.font << " " << i;
      if (c.mode == 1) {
        EXPECT_TRUE(IsColour(calls[i], 1, 1, 0));
      } else {
        EXPECT_TRUE(IsColour(calls[i], 248 / 255.0f, 0, 0));
      }
    }
    EXPECT_EQ(calls[0].text, Codes(c.first));
    if (c.language == 1) {
      EXPECT_EQ(calls[1].text, Codes(U"2: MaxTEMP 600\u2103\n"));
    }
  }
}

TEST_F(FireOverlay, IndexLabelSizeAndPlace) {
  // Picture 640 x 480 into a 320 x 240 window: label sizes are halved on the way.
  struct Case {
    uint32_t mode;
    uint8_t scale;
    float w, h;  // box in picture pixels, at (160, 120)
    int shown;   // glyph height in the window
  } cases[] = {
      {1, 8, 30, 60, 7},    // min(10, 20) = 10, raised to 14
      {1, 8, 40, 60, 7},    // 13 raised to 14
      {1, 8, 45, 60, 7},    // 15 stays 15 (7.5)
      {1, 8, 50, 60, 8},    // 16
      {1, 8, 90, 120, 15},  // 30
      {2, 16, 30, 60, 10},  // 2 x 10, no raise in modes 2 and 3
      {3, 4, 50, 60, 4},    // 0.5 x 16.7
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xE, 0), 0);
    FirePack f;
    f.mode = c.mode, f.scale = c.scale;
    f.colour_a = 0x83E0;  // opaque green
    f.points = {{1, 35, 0, 0, 0.25f, 0.25f, c.w / 640, c.h / 480}};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 320, 240));
    const auto& calls = rec_.calls;
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, Call::kFont);
    EXPECT_EQ(calls[0].glyph_height, c.shown) << c.w << "x" << c.h << " mode " << c.mode;
    // Centred by a quarter of the unscaled size, a quarter of the box height down.
    const float size = static_cast<float>(c.shown) * 2;
    if (c.mode == 1 && c.w == 30) {
      EXPECT_FLOAT_EQ(calls[0].at.fX, (160 + 15 - 14 / 4.0f) / 640);
      EXPECT_FLOAT_EQ(calls[0].at.fY, (120 + 15) / 480.0f);
    } else {
      EXPECT_NEAR(calls[0].at.fX * 640, 160 + c.w / 2 - size / 4, 0.5f);
    }
    ExpectOutline(calls, 1, 80, 60, floorf(80 + c.w / 2), 60 + c.h / 2, 320, 240);
    const float g = c.mode == 1 ? 0 : 248 / 255.0f;
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(IsColour(calls[i], c.mode == 1 ? 1 : 0, g, 0));
  }
}

TEST_F(FireOverlay, SmallBoxesAreWidenedToTwentyPicturePixels) {
  struct Case {
    float x, w;         // picture pixels along x (640 wide)
    float left, right;  // the outline's
  } cases[] = {
      {320, 5, 310, 335},   // 10 each way
      {5, 5, 5, 30},        // near the start: all towards the end
      {630, 5, 610, 635},   // the end would pass the picture: all towards the start
      {320, 20, 320, 340},  // wide enough
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xE, 0), 0);
    FirePack f;
    f.points = {{1, 35, 0, 0, c.x / 640, 0.25f, c.w / 640, 0.25f}};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
    ASSERT_EQ(rec_.calls.size(), 5u) << c.x;
    ExpectOutline(rec_.calls, 1, c.left, 120, c.right, 240, 640, 480);
  }
}

TEST_F(FireOverlay, DistanceText) {
  struct Case {
    int32_t distance;
    uint8_t language;
    const char32_t* text;  // null: none
  } cases[] = {
      {-1, 1, nullptr},
      {0, 1, U"Distance: 0m\n"},
      {250, 1, U"Distance: 250m\n"},
      {-2, 1, U"Distance: -2m\n"},
      {7, 0, U"\u8DDD\u79BB: 7m\n"},
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0x7, 0), 0);
    FirePack f;
    f.distance = c.distance, f.language = c.language;
    f.points = {kPoint};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
    if (c.text == nullptr) {
      EXPECT_TRUE(rec_.calls.empty()) << c.distance;
      continue;
    }
    ASSERT_EQ(rec_.calls.size(), 1u) << c.distance;
    EXPECT_EQ(rec_.calls[0].text, Codes(c.text));
    EXPECT_FLOAT_EQ(rec_.calls[0].at.fX, 0.70f);
    EXPECT_FLOAT_EQ(rec_.calls[0].at.fY, 0.84f);
    EXPECT_EQ(rec_.calls[0].glyph_height, 20);
    EXPECT_TRUE(IsColour(rec_.calls[0], 1, 1, 0));
  }
}

TEST_F(FireOverlay, SubKindsAndHiddenTexts) {
  struct Case {
    uint32_t sub;
    uint8_t hide;
    std::vector<Call::Kind> want;
  } cases[] = {
      {0x1, 0, {Call::kFont, Call::kLines, Call::kLines, Call::kLines, Call::kLines}},
      {0x2, 0, {Call::kFont}},
      {0x4, 0, {Call::kLines, Call::kLines}},
      {0x8, 0, {Call::kFont}},
      {0x1, 1, {Call::kLines, Call::kLines, Call::kLines, Call::kLines}},
      {0x2, 1, {}},
      {0x4, 1, {Call::kLines, Call::kLines}},
      {0x8, 1, {}},
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xF & ~c.sub, 0), 0);
    FirePack f;
    f.mode = 2, f.hide = c.hide, f.distance = 3;
    f.points = {kPoint};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
    std::vector<Call::Kind> got;
    for (const Call& k : rec_.calls) got.push_back(k.kind);
    EXPECT_EQ(got, c.want) << "sub " << c.sub << " hide " << int{c.hide};
  }
  // The hide byte counts only in modes 2 and 3.
  FirePack f;
  f.hide = 1, f.distance = 3;
  f.points = {kPoint};
  auto r = Record();
  AddFire(r.get(), f);
  EXPECT_EQ(Show(r.get()).size(), 9u);
}

TEST_F(FireOverlay, PointSelectsItsBoxColourInModesTwoAndThree) {
  struct Case {
    uint8_t select;
    float r, g, b, a;
  } cases[] = {{1, 248 / 255.0f, 0, 0, 1}, {0, 0, 0, 248 / 255.0f, 1}, {2, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xE, 0), 0);
    FirePack f;
    f.mode = 3, f.colour_a = 0xFC00, f.colour_b = 0x801F;
    f.points = {kPoint};
    f.points[0].select = c.select;
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
    ASSERT_EQ(rec_.calls.size(), 5u);
    for (size_t i = 1; i < 5; ++i) {
      EXPECT_TRUE(IsColour(rec_.calls[i], c.r, c.g, c.b, c.a)) << int{c.select};
    }
  }
}

TEST_F(FireOverlay, CrossesStayFourPixelsInsideThePicture) {
  ASSERT_EQ(r_.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xB, 0), 0);
  FirePack f;
  f.points = {{1, 1, 0, 0, 0, 0, 0.5f, 0.5f}, {1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f}};
  auto r = Record();
  AddFire(r.get(), f);
  // Picture 640 x 480 into a 320 x 240 window.
  const auto calls = Show(r.get(), 1000, 320, 240);
  ASSERT_EQ(calls.size(), 4u);
  ExpectLine(calls[0], {0, 2, 4, 2}, 320, 240, 2, "corner -");
  ExpectLine(calls[1], {2, 0, 2, 4}, 320, 240, 2, "corner |");
  ExpectLine(calls[2], {316, 238, 320, 238}, 320, 240, 2, "far -");
  ExpectLine(calls[3], {318, 236, 318, 240}, 320, 240, 2, "far |");
}

TEST_F(FireOverlay, TurnedPicturesTurnTheBoxes) {
  // Fire display, rotation 0: the box turns and the picture lies on its side (480 x 640), so
  // (0.25, 0.25, 0.125, 0.125) becomes picture pixels 120..180 x 400..480, into 640 x 480.
  {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    ASSERT_EQ(fresh.RenderPrivateDataEx(PRIV_KIND_FIRE, 0xE, 0), 0);
    FirePack f;
    f.points = {{1, 35, 0, 0, 0.25f, 0.25f, 0.125f, 0.125f}};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480, 0));
    ASSERT_EQ(rec_.calls.size(), 5u);
    EXPECT_EQ(rec_.calls[0].glyph_height, 15);  // min(60, 80) / 3 = 20, times 480 / 640
    EXPECT_FLOAT_EQ(rec_.calls[0].at.fX, (120 + 30 - 5) / 480.0f);
    EXPECT_FLOAT_EQ(rec_.calls[0].at.fY, (400 + 20) / 640.0f);
    ExpectOutline(rec_.calls, 1, 160, 300, 240, 360, 640, 480);
  }
  // Legacy boxes, rotation 2: turned about the centre, corners taken as they come.
  {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    FirePack f;
    f.mode = 0;
    f.points = {kPoint};
    auto r = Record();
    AddFire(r.get(), f);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480, 2));
    ASSERT_EQ(rec_.calls.size(), 4u);
    ExpectOutline(rec_.calls, 0, 560, 360, 400, 120, 640, 480);
  }
}

// Ship pack helpers.
void PutPoint(uint8_t* p, size_t offset, float x, float y) {
  Put(p, offset, x);
  Put(p, offset + 4, y);
}
void PutBox(uint8_t* p, size_t offset, float x, float y, float w, float h) {
  PutPoint(p, offset, x, y);
  PutPoint(p, offset + 8, w, h);
}

TEST_F(FireOverlay, ShipPackRegionShipsAndLine) {
  const tagSRColorF light_blue{42 / 255.0f, 232 / 255.0f, 1, 1};
  for (uint32_t mode : {0u, 2u}) {
    for (bool alarmed : {false, true}) {
      CZQ_PRIVATE_RENDERER fresh(0, &g_view);
      auto r = Record();
      r->flags |= INTEL_TYPE260;
      uint8_t* p = r->type260;
      Put(p, SHIP_MODE, mode);
      const uint16_t colours[5] = {0x801F, 0x83E0, 0xFC00, 0xC210, 0xFFFF};
      memcpy(p + SHIP_COLORS, colours, sizeof colours);
      PutPoint(p, SHIP_LINE, 0.125f, 0.5f);
      PutPoint(p, SHIP_LINE + 8, 0.875f, 0.5f);
      Put<uint32_t>(p, SHIP_REGION_COUNT, 3);
      PutPoint(p, SHIP_REGION, 0.25f, 0.25f);
      PutPoint(p, SHIP_REGION + 8, 0.75f, 0.25f);
      PutPoint(p, SHIP_REGION + 16, 0.5f, 0.75f);
      p[SHIP_COUNT] = 2;
      PutBox(p, SHIP_SHIPS + 4, 0.125f, 0.25f, 0.25f, 0.5f);
      p[SHIP_SHIPS + SHIP_SHIP_SIZE] = alarmed ? 1 : 0;
      PutBox(p, SHIP_SHIPS + SHIP_SHIP_SIZE + 4, 0.5f, 0.5f, 0.25f, 0.25f);
      ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
      const auto& calls = rec_.calls;
      ASSERT_EQ(calls.size(), 3u + 8u + 1u);
      ExpectLine(calls[0], {160, 120, 480, 120}, 640, 480, 2, "region");
      ExpectLine(calls[1], {480, 120, 320, 360}, 640, 480, 2, "region");
      ExpectLine(calls[2], {320, 360, 160, 120}, 640, 480, 2, "region closing");
      ExpectOutline(calls, 3, 80, 120, 240, 360, 640, 480);
      ExpectOutline(calls, 7, 320, 240, 480, 360, 640, 480);
      ExpectLine(calls[11], {80, 240, 560, 240}, 640, 480, 1, "detection line");
      const bool own = mode == 2;
      auto is = [](const Call& c, tagSRColorF w) { return IsColour(c, w.fR, w.fG, w.fB, w.fA); };
      const float k = 248 / 255.0f, h = 128 / 255.0f;
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is(calls[i], own ? tagSRColorF{0, 0, k, 1} : light_blue));
      }
      const tagSRColorF normal =
          own ? tagSRColorF{h, h, h, 1} : tagSRColorF{43 / 255.0f, 221 / 255.0f, 54 / 255.0f, 1};
      const tagSRColorF alarm =
          own ? tagSRColorF{k, k, k, 1} : tagSRColorF{248 / 255.0f, 38 / 255.0f, 61 / 255.0f, 1};
      EXPECT_TRUE(is(calls[3], normal));
      EXPECT_TRUE(is(calls[7], alarmed ? alarm : normal));
      tagSRColorF line =
          own ? tagSRColorF{0, k, 0, 1} : tagSRColorF{1, 251 / 255.0f, 83 / 255.0f, 1};
      if (alarmed) {
        line =
            own ? tagSRColorF{k, 0, 0, 1} : tagSRColorF{242 / 255.0f, 36 / 255.0f, 58 / 255.0f, 1};
      }
      EXPECT_TRUE(is(calls[11], line)) << mode << alarmed;
    }
  }
  // An empty region draws nothing, ships and line included; a count above 20 is capped and
  // written back.
  auto r = Record();
  r->flags |= INTEL_TYPE260;
  r->type260[SHIP_COUNT] = 2;
  PutBox(r->type260, SHIP_SHIPS + 4, 0.125f, 0.25f, 0.25f, 0.5f);
  EXPECT_TRUE(Show(r.get()).empty());
  r = Record();
  r->flags |= INTEL_TYPE260;
  Put<uint32_t>(r->type260, SHIP_REGION_COUNT, 1);
  r->type260[SHIP_COUNT] = 25;
  for (int i = 0; i < 25; ++i) {
    PutBox(r->type260, SHIP_SHIPS + i * SHIP_SHIP_SIZE + 4, 0.125f, 0.25f, 0.25f, 0.5f);
  }
  EXPECT_EQ(Show(r.get(), 2000).size(), 20u * 4u);
}

TEST_F(FireOverlay, SecondShipPackHoldsAShipAlarmForThreeSeconds) {
  // Custom colours: region (opacity bit clear, drawn opaque), lines, ship normal, alarm 1, 2.
  const uint16_t colours[6] = {0x001F, 0x83E0, 0xFC00, 0xC210, 0xFFE0, 0xFC1F};
  auto pack = [&](uint8_t flags, uint8_t alarm, uint8_t select, bool custom) {
    auto r = Record();
    r->flags |= INTEL_TYPE261;
    uint8_t* p = r->type261;
    p[SHIP2_CUSTOM] = custom ? 1 : 0;
    memcpy(p + SHIP2_COLORS, colours, sizeof colours);
    Put<uint32_t>(p, SHIP2_REGION_COUNT, 2);
    PutPoint(p, SHIP2_REGION, 0.25f, 0.25f);
    PutPoint(p, SHIP2_REGION + 8, 0.75f, 0.25f);
    // Lines 0 and 2 enabled, line 2 alarmed; line 1 disabled.
    uint8_t* l = p + SHIP2_LINES;
    l[0] = 1;
    PutBox(l, 4, 0.125f, 0.5f, 0.875f, 0.5f);
    l[SHIP2_LINE_SIZE + 1] = 1;
    PutBox(l + SHIP2_LINE_SIZE, 4, 0, 0, 0.5f, 0.5f);
    l[2 * SHIP2_LINE_SIZE] = 1, l[2 * SHIP2_LINE_SIZE + 1] = 1;
    PutBox(l + 2 * SHIP2_LINE_SIZE, 4, 0.125f, 0.75f, 0.875f, 0.75f);
    p[SHIP2_COUNT] = 1;
    uint8_t* s = p + SHIP2_SHIPS;
    Put<uint32_t>(s, 0, 7);
    s[4] = alarm, s[5] = select, s[6] = flags;
    PutBox(s, 8, 0.125f, 0.25f, 0.25f, 0.5f);
    return r;
  };
  const float k = 248 / 255.0f, h = 128 / 255.0f;
  auto ship = [](const std::vector<Call>& calls) { return calls.at(2); };
  // Layout: region line + closing, 4 ship sides, 2 enabled lines.
  {
    auto r = pack(0, 0, 0, true);
    const auto calls = Show(r.get(), 500);
    ASSERT_EQ(calls.size(), 2u + 4u + 2u);
    ExpectLine(calls[0], {160, 120, 480, 120}, 640, 480, 2, "region");
    EXPECT_TRUE(IsColour(calls[0], 0, 0, k, 1));  // opaque
    ExpectOutline(calls, 2, 80, 120, 240, 360, 640, 480);
    EXPECT_TRUE(IsColour(calls[2], h, h, h));
    ExpectLine(calls[6], {80, 240, 560, 240}, 640, 480, 2, "line 0");
    EXPECT_TRUE(IsColour(calls[6], 0, k, 0));
    ExpectLine(calls[7], {80, 360, 560, 360}, 640, 480, 2, "line 2");
    EXPECT_TRUE(IsColour(calls[7], k, 0, 0));
  }
  // Flag bit 3 raises the alarm at 1000: the second alarm colour through 4000, then normal.
  struct Step {
    uint8_t flags;
    uint32_t stamp;
    bool held;
  } steps[] = {{0x08, 1000, true}, {0, 2500, true},    {0, 4000, true},
               {0, 4001, false},   {0x10, 5000, true}, {0, 8001, false}};
  for (const Step& s : steps) {
    auto r = pack(s.flags, 0, 1, true);
    const auto calls = Show(r.get(), s.stamp);
    if (s.held) {
      EXPECT_TRUE(IsColour(ship(calls), k, 0, k)) << s.stamp;
    } else {
      EXPECT_TRUE(IsColour(ship(calls), h, h, h)) << s.stamp;
    }
  }
  // The alarm byte: the alarm colour chosen by the select byte, or the fixed red.
  struct Pick {
    uint8_t select;
    bool custom;
    float r, g, b;
  } picks[] = {{1, true, k, k, 0}, {0, true, k, 0, k}, {1, false, k, 38 / 255.0f, 61 / 255.0f}};
  for (const Pick& p : picks) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = pack(0, 1, p.select, p.custom);
    ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 100, 640, 480));
    EXPECT_TRUE(IsColour(ship(rec_.calls), p.r, p.g, p.b)) << int{p.select} << p.custom;
  }
  // Without custom colours a flag alarm keeps the fixed normal colour.
  CZQ_PRIVATE_RENDERER fresh(0, &g_view);
  auto r = pack(0x08, 0, 0, false);
  ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480));
  EXPECT_TRUE(IsColour(ship(rec_.calls), 43 / 255.0f, 221 / 255.0f, 54 / 255.0f));
}

TEST_F(FireOverlay, HostilePacksStayWithinTheirCaps) {
  const float nan = NAN, inf = INFINITY;
  struct Case {
    const char* what;
    float v;  // every coordinate
    uint8_t count;
    uint32_t region;
  } cases[] = {
      {"nan", nan, 255, 0xFFFFFFFFu}, {"inf", inf, 200, 11},   {"-inf", -inf, 11, 1000},
      {"negative", -3.5f, 255, 11},   {"huge", 1e30f, 101, 2}, {"zero", 0, 255, 0},
  };
  for (const Case& c : cases) {
    for (int rotation : {-1, 0, 1, 2, 3, 7}) {
      for (uint32_t mode : {0u, 1u, 2u}) {
        CZQ_PRIVATE_RENDERER fresh(0, &g_view);
        auto r = Record();
        r->flags |= INTEL_FIRE | INTEL_TYPE260 | INTEL_TYPE261;
        // Every float slot of the three packs holds the case's value.
        for (size_t o = 0; o + 4 <= sizeof r->fire; o += 4) Put(r->fire, o, c.v);
        for (size_t o = 0; o + 4 <= sizeof r->type260; o += 4) Put(r->type260, o, c.v);
        for (size_t o = 0; o + 4 <= sizeof r->type261; o += 4) Put(r->type261, o, c.v);
        r->fire[FIRE_POINT_COUNT] = c.count;
        r->fire[FIRE_FONT_SCALE] = 255;
        Put(r->fire, FIRE_MODE, mode);
        Put(r->type260, SHIP_MODE, 2u);
        Put(r->type260, SHIP_REGION_COUNT, c.region);
        r->type260[SHIP_COUNT] = c.count;
        r->type261[SHIP2_CUSTOM] = 1;
        Put(r->type261, SHIP2_REGION_COUNT, c.region);
        r->type261[SHIP2_COUNT] = c.count;
        for (int i = 0; i < SHIP2_MAX_SHIPS; ++i) {
          r->type261[SHIP2_SHIPS + i * SHIP2_SHIP_SIZE + 6] = 0x18;
        }
        ASSERT_NO_FATAL_FAILURE(ShowOn(&fresh, r.get(), 0, 640, 480, rotation));
        size_t fonts = 0;
        for (const Call& k : rec_.calls) {
          fonts += k.kind == Call::kFont;
          for (const tagSRPointF& p : k.points) {
            EXPECT_TRUE(std::isfinite(p.fX) && std::isfinite(p.fY)) << c.what;
          }
          EXPECT_TRUE(std::isfinite(k.at.fX) && std::isfinite(k.at.fY)) << c.what;
          EXPECT_LT(k.text.size(), 64u);
        }
        // At most 10 fire points: 10 temperatures, a distance, 10 labels.
        EXPECT_LE(fonts, 21u) << c.what;
        // 10 fire points of 4 sides (+ 2 cross lines), 10 + 10 region lines, 20 + 100 ships
        // of 4 sides, 1 + 16 lines.
        EXPECT_LE(rec_.calls.size(), 10u * 6 + 21 + 20 + 480 + 17) << c.what;
      }
    }
  }
}

}  // namespace
