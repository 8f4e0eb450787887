// The thermal measurement overlay: rule shapes, markers and labels in window pixels with their
// colours, the age rule of the kept record, sub-kinds, units and hostile records; checked
// against the recording render-library double.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "frame_node.h"
#include "sr_recorder.h"
#include "thermal_info.h"
#include "zq_private_renderer.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

void* const kHandle = reinterpret_cast<void*>(0x66);
int g_view = 0;
constexpr int kW = 640, kH = 480;

struct Rgb {
  float r, g, b;
};
constexpr Rgb kGreen{44 / 255.0f, 214 / 255.0f, 52 / 255.0f};
constexpr Rgb kOrange{248 / 255.0f, 151 / 255.0f, 65 / 255.0f};
constexpr Rgb kRed{251 / 255.0f, 31 / 255.0f, 56 / 255.0f};

IFR_UPLOAD_INFO Blank() {
  IFR_UPLOAD_INFO r;
  memset(&r, 0, sizeof r);
  r.mode = 1;
  return r;
}

IFR_OUTCOME_INFO Rule(uint8_t id, uint8_t type, std::vector<IFR_POINT> points, float max_t = 25.5f,
                      IFR_POINT hottest = {375, 375}) {
  IFR_OUTCOME_INFO r;
  memset(&r, 0, sizeof r);
  r.enabled = 1, r.id = id, r.type = type, r.max_temperature = max_t, r.hottest = hottest;
  r.point_count = static_cast<uint8_t>(points.size());
  for (size_t i = 0; i < points.size() && i < IFR_RULE_POINTS; ++i) r.points[i] = points[i];
  return r;
}

std::unique_ptr<_INTEL_INFO> Wrap(const IFR_UPLOAD_INFO& t) {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  r->flags = INTEL_THERMAL;
  memcpy(r->thermal, &t, sizeof t);
  return r;
}

std::u32string Codes(const Call& c) { return std::u32string(c.text.begin(), c.text.end()); }

void ExpectColour(const Call& c, Rgb want) {
  EXPECT_FLOAT_EQ(c.color.fR, want.r);
  EXPECT_FLOAT_EQ(c.color.fG, want.g);
  EXPECT_FLOAT_EQ(c.color.fB, want.b);
  EXPECT_FLOAT_EQ(c.color.fA, 1);
}

// A line of width 1 between window pixels.
void ExpectLine(const Call& c, float x0, float y0, float x1, float y1, Rgb colour) {
  ASSERT_EQ(c.kind, Call::kLines);
  ASSERT_EQ(c.points.size(), 2u);
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(c.width, 1);
  EXPECT_FLOAT_EQ(c.points[0].fX * kW, x0);
  EXPECT_FLOAT_EQ(c.points[0].fY * kH, y0);
  EXPECT_FLOAT_EQ(c.points[1].fX * kW, x1);
  EXPECT_FLOAT_EQ(c.points[1].fY * kH, y1);
  ExpectColour(c, colour);
}

void ExpectPolygon(const Call& c, std::vector<std::pair<float, float>> points, bool fill,
                   Rgb colour) {
  ASSERT_EQ(c.kind, Call::kLines);
  ASSERT_EQ(c.points.size(), points.size());
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(c.fill, fill);
  EXPECT_EQ(c.width, 1);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_FLOAT_EQ(c.points[i].fX * kW, points[i].first) << i;
    EXPECT_FLOAT_EQ(c.points[i].fY * kH, points[i].second) << i;
  }
  ExpectColour(c, colour);
}

void ExpectText(const Call& c, float x, float y, const std::u32string& text, int width, int height,
                Rgb colour) {
  ASSERT_EQ(c.kind, Call::kFont);
  EXPECT_FLOAT_EQ(c.at.fX * kW, x);
  EXPECT_FLOAT_EQ(c.at.fY * kH, y);
  EXPECT_EQ(Codes(c), text);
  EXPECT_EQ(c.glyph_width, width);
  EXPECT_EQ(c.glyph_height, height);
  EXPECT_FALSE(c.background);
  ExpectColour(c, colour);
}

class ThermalOverlay : public ::testing::Test {
 protected:
  ThermalOverlay() {
    r_.RenderPrivateData(PRIV_KIND_THERMAL, 1);
    r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, 7, 1);
  }
  // One frame of a 640 x 480 picture in a 640 x 480 window.
  std::vector<Call> Show(_INTEL_INFO* info, float rate = 25, int rotation = -1) {
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(info, kW, kH, 0, rate);
    EXPECT_EQ(r_.DoDisplayCallBack(nullptr, &node, kHandle, 3, kW, kH, rotation), 0);
    return rec_.calls;
  }
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, &g_view};
};

// Fixed colours and fonts (mode 1): one line is 0.02 x 480 = 9.6 pixels, fonts 9 x 9.
TEST_F(ThermalOverlay, ARegionIsItsCrossPolygonIdAndTemperature) {
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 1;
  t.rules[0] = Rule(7, IFR_TYPE_REGION, {{250, 250}, {500, 250}, {500, 500}, {250, 500}});
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 5u);
  ExpectLine(calls[0], 231, 180, 249, 180, kGreen);
  ExpectLine(calls[1], 240, 171, 240, 189, kGreen);
  ExpectPolygon(calls[2], {{160, 120}, {320, 120}, {320, 240}, {160, 240}}, false, kGreen);
  ExpectText(calls[3], 169, 240, U"ID:7\n", 9, 9, kGreen);
  ExpectText(calls[4], 169, 249.6f, U"25.5\u2103\n", 9, 9, kGreen);
}

TEST_F(ThermalOverlay, APointRuleIsItsMarkerWithArmsThatFit) {
  struct Case {
    const char* name;
    IFR_POINT at;
    float x, y;
    bool left, right, up, down;
  } cases[] = {
      {"inside", {500, 500}, 320, 240, true, true, true, true},
      // 10 pixels from the left and top edges: no room for those arms.
      {"top-left corner", {15, 20}, 9, 9, false, true, false, true},
      // 630 and 470: the arms to the right and down pass the window.
      {"bottom-right corner", {985, 980}, 630, 470, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IFR_UPLOAD_INFO t = Blank();
    t.rule_count = 1;
    t.rules[0] = Rule(3, IFR_TYPE_POINT, {c.at});
    auto r = Wrap(t);
    const auto calls = Show(r.get());
    const float x = c.x, y = c.y;
    size_t i = 0;
    ASSERT_GE(calls.size(), 1u);
    ExpectPolygon(calls[i++], {{x - 1, y - 1}, {x + 1, y - 1}, {x + 1, y + 1}, {x - 1, y + 1}},
                  true, kGreen);
    if (c.left) ExpectLine(calls[i++], x - 14, y, x - 4, y, kGreen);
    if (c.right) ExpectLine(calls[i++], x + 4, y, x + 14, y, kGreen);
    if (c.up) ExpectLine(calls[i++], x, y - 14, x, y - 4, kGreen);
    if (c.down) ExpectLine(calls[i++], x, y + 4, x, y + 14, kGreen);
    ASSERT_EQ(calls.size(), i + 2);
    ASSERT_EQ(calls[i].kind, Call::kFont);
    EXPECT_EQ(Codes(calls[i]), U"ID:3\n");
    EXPECT_EQ(Codes(calls[i + 1]), U"25.5\u2103\n");
  }
}

// Labels near the right edge move left by (L + 1) steps (id) and (L - 1) steps (temperature),
// L the text's length in bytes and a step 0.01 x window width; near the bottom they rise by
// two lines (id) and one line (temperature).
TEST_F(ThermalOverlay, LabelsStayInsideTheWindow) {
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 1;
  t.rules[0] = Rule(3, IFR_TYPE_POINT, {{990, 990}});  // 633.6 -> 633, 475.2 -> 475
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_GE(calls.size(), 2u);
  const Call& id = calls[calls.size() - 2];
  const Call& temp = calls.back();
  // "ID:3\n" is 5 bytes; "25.5℃\n" is 8.
  ExpectText(id, 633 - 6 * 6.4f, 475 - 2 * 9.6f, U"ID:3\n", 9, 9, kGreen);
  ExpectText(temp, 633 - 7 * 6.4f, 475 - 9.6f, U"25.5\u2103\n", 9, 9, kGreen);
}

TEST_F(ThermalOverlay, ShapesBeyondTheirPointCountsAreNotDrawn) {
  std::vector<IFR_POINT> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back({100 + 50 * i, 100});
  struct Case {
    const char* name;
    IFR_OUTCOME_INFO rule;
    size_t calls;
  } cases[] = {
      {"13-point region", Rule(1, IFR_TYPE_REGION, thirteen), 0},
      {"12-point region",
       Rule(1, IFR_TYPE_REGION, std::vector<IFR_POINT>(thirteen.begin(), thirteen.end() - 1)), 5},
      {"region without points", Rule(1, IFR_TYPE_REGION, {}), 0},
      {"2-point point rule", Rule(1, IFR_TYPE_POINT, {{500, 500}, {600, 600}}), 0},
      {"point rule without points", Rule(1, IFR_TYPE_POINT, {}), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    IFR_UPLOAD_INFO t = Blank();
    t.rule_count = 1;
    t.rules[0] = c.rule;
    if (c.name[0] == '1' && c.name[1] == '3') t.rules[0].point_count = 13;
    auto r = Wrap(t);
    EXPECT_EQ(Show(r.get()).size(), c.calls);
  }
}

TEST_F(ThermalOverlay, TheRuleCountTakesTheNextEnabledEntries) {
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 2;
  for (uint8_t i = 0; i < 6; ++i) t.rules[i] = Rule(i + 1, IFR_TYPE_POINT, {{500, 500}});
  t.rules[0].enabled = t.rules[1].enabled = 0;
  t.rules[3].type = 4;  // not a rule type: skipped like a disabled entry
  auto r = Wrap(t);
  std::vector<std::u32string> ids;
  for (const Call& c : Show(r.get())) {
    if (c.kind == Call::kFont && c.text.size() > 0 && c.text[0] == U'I') ids.push_back(Codes(c));
  }
  EXPECT_EQ(ids, (std::vector<std::u32string>{U"ID:3\n", U"ID:5\n"}));
}

TEST_F(ThermalOverlay, TemperaturesInEachUnitAndSign) {
  struct Case {
    float value;
    uint8_t unit;
    std::u32string want;
  } cases[] = {
      {25.5f, IFR_CELSIUS, U"25.5\u2103\n"},    {-0.5f, IFR_CELSIUS, U"-0.5\u2103\n"},
      {-12.3f, IFR_CELSIUS, U"-12.3\u2103\n"},  {0.0f, IFR_CELSIUS, U"0.0\u2103\n"},
      {98.6f, IFR_FAHRENHEIT, U"98.6\u2109\n"}, {-4.7f, IFR_FAHRENHEIT, U"-4.7\u2109\n"},
      {300.2f, IFR_KELVIN, U"300.2K\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IFR_UPLOAD_INFO t = Blank();
    t.unit = c.unit;
    t.rule_count = 1;
    t.rules[0] = Rule(3, IFR_TYPE_POINT, {{500, 500}}, c.value);
    auto r = Wrap(t);
    const auto calls = Show(r.get());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Codes(calls.back()), c.want);
  }
}

// Each sub-kind selects its shapes: regions (closed outline), lines (the line between the
// record's two ends), points (filled square).
TEST_F(ThermalOverlay, SubKindsSelectRegionsLinesAndPoints) {
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 3;
  t.rules[0] = Rule(1, IFR_TYPE_REGION, {{250, 250}, {500, 250}, {500, 500}});
  t.rules[1] = Rule(2, IFR_TYPE_LINE, {});
  t.rules[2] = Rule(3, IFR_TYPE_POINT, {{750, 750}});
  t.line_start = {100, 800}, t.line_end = {900, 800};
  auto r = Wrap(t);
  struct Seen {
    int outlines = 0, squares = 0, rule_lines = 0;
  };
  auto see = [&](const std::vector<Call>& calls) {
    Seen s;
    for (const Call& c : calls) {
      if (c.kind != Call::kLines) continue;
      if (c.closed) (c.fill ? s.squares : s.outlines)++;
      if (!c.closed && c.points[0].fX * kW == 64 && c.points[1].fX * kW == 576) s.rule_lines++;
    }
    return s;
  };
  for (uint32_t sub : {0x1u, 0x2u, 0x4u}) {
    SCOPED_TRACE(sub);
    r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, 7, 0);
    r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, sub, 1);
    const Seen s = see(Show(r.get()));
    EXPECT_EQ(s.outlines, sub == 0x1 ? 1 : 0);
    EXPECT_EQ(s.rule_lines, sub == 0x2 ? 1 : 0);
    EXPECT_EQ(s.squares, sub == 0x4 ? 1 : 0);
  }
  r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, 7, 0);
  EXPECT_TRUE(Show(r.get()).empty());
}

// A line rule: its hottest-point cross, the line between the record's two ends, the
// temperature at the first end and the profile: 3 samples along a horizontal line of 640
// picture pixels, at x = i x 640 / 3 and y = (0.4 - sample / 480) x 480.
TEST_F(ThermalOverlay, ALineRuleWithItsProfile) {
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 1;
  t.rules[0] = Rule(2, IFR_TYPE_LINE, {}, 31.0f, {500, 500});
  t.line_start = {0, 500}, t.line_end = {1000, 500};
  t.profile_count = 3;
  t.profile[0] = 0, t.profile[1] = 48, t.profile[2] = 96;
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 6u);
  ExpectLine(calls[0], 311, 240, 329, 240, kGreen);
  ExpectLine(calls[1], 320, 231, 320, 249, kGreen);
  ExpectLine(calls[2], 0, 240, 640, 240, kGreen);
  ExpectText(calls[3], 0, 240, U"31.0\u2103\n", 9, 9, kGreen);
  const float step = 640.0f / 3;
  ExpectLine(calls[4], 0, 0.4f * 480, step, (0.4f - 48 / 480.0f) * 480, kGreen);
  ExpectLine(calls[5], step, (0.4f - 48 / 480.0f) * 480, 2 * step, (0.4f - 96 / 480.0f) * 480,
             kGreen);
}

// The profile count is capped at the line's longer extent in picture pixels plus one (and
// at 640).
TEST_F(ThermalOverlay, TheProfileIsCappedByTheLineLength) {
  struct Case {
    const char* name;
    int32_t end_x;
    uint32_t count;
    size_t segments;
  } cases[] = {
      // 15 thousandths of 640: 9.6 picture pixels -> 9 + 1 samples.
      {"short line", 515, 0xFFFFFFFF, 9},
      // 500 thousandths: 320 pixels, 321 samples at most; 5000 asked.
      {"long line", 1000, 5000, 320},
      {"the samples given", 1000, 3, 2},
      {"one sample: no profile", 1000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IFR_UPLOAD_INFO t = Blank();
    t.rule_count = 1;
    t.rules[0] = Rule(2, IFR_TYPE_LINE, {}, 31.0f, {0, 0});
    t.line_start = {500, 500};
    t.line_end = {c.end_x, 500};
    t.profile_count = c.count;
    auto r = Wrap(t);
    // The rule's line and its text, then the profile (no cross at (0, 0)).
    EXPECT_EQ(Show(r.get()).size(), 2u + c.segments);
  }
  // Vertical in a picture of 640 x 480: the full height gives 481 samples, capped at 640.
  IFR_UPLOAD_INFO t = Blank();
  t.rule_count = 1;
  t.rules[0] = Rule(2, IFR_TYPE_LINE, {}, 31.0f, {0, 0});
  t.line_start = {500, 0}, t.line_end = {500, 1000};
  t.profile_count = 0xFFFFFFFF;
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 2u + 480u);
  // Samples of 0 sit at the middle of the window, the line's height / 481 apart.
  ExpectLine(calls[2], 320, 0, 320, 480.0f / 481, kGreen);
}

TEST_F(ThermalOverlay, AlarmTablesChooseTheColour) {
  struct Case {
    const char* name;
    IFR_ALARM_ENTRY alarm;
    IFR_PAIR_ENTRY pair;
    uint8_t type;
    Rgb want;
  } cases[] = {
      {"no alarm", {}, {}, IFR_TYPE_REGION, kGreen},
      {"level 1", {4, IFR_TYPE_REGION, 0, 1}, {}, IFR_TYPE_REGION, kRed},
      {"level 0", {4, IFR_TYPE_REGION, 0, 0}, {}, IFR_TYPE_REGION, kOrange},
      {"other type", {4, IFR_TYPE_POINT, 0, 1}, {}, IFR_TYPE_REGION, kGreen},
      {"other id", {5, IFR_TYPE_REGION, 0, 1}, {}, IFR_TYPE_REGION, kGreen},
      {"pair state 0 replaces level 1",
       {4, IFR_TYPE_REGION, 0, 1},
       {9, 4, 0, 0},
       IFR_TYPE_REGION,
       kOrange},
      {"pair state 1", {}, {4, 9, 1, 0}, IFR_TYPE_REGION, kRed},
      {"pair without a decision", {4, IFR_TYPE_REGION, 0, 1}, {4, 9, 2, 0}, IFR_TYPE_REGION, kRed},
      {"pairs only for regions", {}, {4, 9, 1, 0}, IFR_TYPE_POINT, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IFR_UPLOAD_INFO t = Blank();
    t.rule_count = 1;
    t.rules[0] = c.type == IFR_TYPE_REGION
                     ? Rule(4, IFR_TYPE_REGION, {{250, 250}, {500, 250}, {500, 500}})
                     : Rule(4, IFR_TYPE_POINT, {{500, 500}});
    t.alarms[0] = c.alarm;
    t.pairs[0] = c.pair;
    auto r = Wrap(t);
    const auto calls = Show(r.get());
    ASSERT_FALSE(calls.empty());
    for (const Call& call : calls) ExpectColour(call, c.want);
  }
}

// Modes 2 and 3 take the record's ARGB1555 colours and scale the fonts by the record's
// eighths: scale 16/8 = 2 gives lines of 19.2 pixels and fonts 12 x 19.
TEST_F(ThermalOverlay, RecordColoursAndFontScaleInMode2) {
  IFR_UPLOAD_INFO t = Blank();
  t.mode = 2;
  t.font_scale = 16;
  t.normal_colour = 0x83E0;                                // green 31
  t.alarm_colour[0] = 0x001F, t.alarm_colour[1] = 0x7C00;  // blue, red
  t.rule_count = 2;
  t.rules[0] = Rule(3, IFR_TYPE_POINT, {{500, 500}});
  t.rules[1] = Rule(4, IFR_TYPE_POINT, {{250, 250}});
  t.alarms[0] = {4, IFR_TYPE_POINT, 0, 1};
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 2u * 7u);
  const Rgb green{0, 248 / 255.0f, 0}, red{248 / 255.0f, 0, 0};
  for (size_t i = 0; i < 7; ++i) ExpectColour(calls[i], green);
  for (size_t i = 7; i < 14; ++i) ExpectColour(calls[i], red);
  ExpectText(calls[5], 329, 240, U"ID:3\n", 12, 19, green);
  ExpectText(calls[6], 329, 240 + 19.2f, U"25.5\u2103\n", 12, 19, green);
}

// Whole-picture mode: markers (arms of 4 to 9 pixels) at the hottest and coldest points with
// their temperatures; an alarm on the first rule colours the extreme it names.
TEST_F(ThermalOverlay, WholePictureMarkers) {
  IFR_UPLOAD_INFO t = Blank();
  t.mode = 3, t.whole_picture = 1, t.font_scale = 8;
  t.normal_colour = 0x83E0, t.alarm_colour[1] = 0x7C00;
  t.rule_count = 1;
  t.rules[0] = Rule(6, IFR_TYPE_REGION, {{100, 100}, {200, 100}, {200, 200}});
  t.hottest = {250, 250}, t.max_temperature = 41.5f;
  t.coldest = {750, 750}, t.min_temperature = -3.5f;
  t.alarms[0] = {6, IFR_TYPE_REGION, 1, 1};
  auto r = Wrap(t);
  const auto calls = Show(r.get());
  ASSERT_EQ(calls.size(), 12u);
  const Rgb green{0, 248 / 255.0f, 0}, red{248 / 255.0f, 0, 0};
  ExpectPolygon(calls[0], {{159, 119}, {161, 119}, {161, 121}, {159, 121}}, true, green);
  ExpectLine(calls[1], 151, 120, 156, 120, green);
  ExpectLine(calls[2], 164, 120, 169, 120, green);
  ExpectLine(calls[3], 160, 111, 160, 116, green);
  ExpectLine(calls[4], 160, 124, 160, 129, green);
  ExpectText(calls[5], 169, 129.6f, U"41.5\u2103\n", 6, 9, green);
  ExpectPolygon(calls[6], {{479, 359}, {481, 359}, {481, 361}, {479, 361}}, true, red);
  ExpectText(calls[11], 489, 369.6f, U"-3.5\u2103\n", 6, 9, red);
  // Sub-kind 0x1 selects them; a rule count of 0 draws none.
  r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, 0x1, 0);
  EXPECT_TRUE(Show(r.get()).empty());
  r_.RenderPrivateDataEx(PRIV_KIND_THERMAL, 0x1, 1);
  t.rule_count = 0;
  auto none = Wrap(t);
  EXPECT_TRUE(Show(none.get()).empty());
}

// The kept record is drawn for 30 frames (60 above 30 frames per second) after the one it came
// with, then cleared; a new record or ReviseIntelParam starts the count again.
TEST_F(ThermalOverlay, TheKeptRecordAgesOut) {
  struct Case {
    float rate;
    int frames;
  } cases[] = {{25, 31}, {30, 31}, {50, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    fresh.RenderPrivateData(PRIV_KIND_THERMAL, 1);
    fresh.RenderPrivateDataEx(PRIV_KIND_THERMAL, 7, 1);
    IFR_UPLOAD_INFO t = Blank();
    t.rule_count = 1;
    t.rules[0] = Rule(3, IFR_TYPE_POINT, {{500, 500}});
    auto r = Wrap(t);
    auto frame = [&](_INTEL_INFO* info) {
      rec_.calls.clear();
      DATA_NODE node{};
      node.stRenderPara.nWidth = kW, node.stRenderPara.nHeight = kH;
      node.stRenderPara.fFrameRate = c.rate;
      if (info != nullptr) node.pExtra = reinterpret_cast<uint8_t*>(info);
      node.nExtraLength = info != nullptr ? sizeof(_INTEL_INFO) : 0;
      EXPECT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 3, kW, kH, -1), 0);
      return !rec_.calls.empty();
    };
    ASSERT_TRUE(frame(r.get()));
    int drawn = 0;
    while (drawn < 1000 && frame(nullptr)) ++drawn;
    EXPECT_EQ(drawn, c.frames);
    // Gone until a record arrives again.
    EXPECT_FALSE(frame(nullptr));
    ASSERT_TRUE(frame(r.get()));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(frame(nullptr));
    fresh.ReviseIntelParam();
    drawn = 0;
    while (drawn < 1000 && frame(nullptr)) ++drawn;
    EXPECT_EQ(drawn, c.frames + 1);
  }
}

// Records come from other participants' streams: counts above their caps, points far outside
// the picture, temperatures that are no numbers and unknown units or modes are drawn within
// the caps or not at all, every coordinate finite (run under the address and
// undefined-behaviour sanitizers).
TEST_F(ThermalOverlay, HostileRecordsStayWithinTheirCaps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<IFR_UPLOAD_INFO> records;
  for (uint32_t mode : {1u, 2u, 3u, 0xFFFFFFFFu}) {
    IFR_UPLOAD_INFO t;
    memset(&t, 0xFF, sizeof t);  // every count, id and byte at its largest
    t.mode = mode;
    for (IFR_OUTCOME_INFO& rule : t.rules) {
      rule.max_temperature = nan;
      rule.points[0] = {INT32_MIN, INT32_MAX};
    }
    t.max_temperature = inf, t.min_temperature = -inf;
    t.line_start = {INT32_MIN, INT32_MIN}, t.line_end = {INT32_MAX, INT32_MAX};
    records.push_back(t);
    for (IFR_OUTCOME_INFO& rule : t.rules) {
      rule.enabled = 1, rule.point_count = 1, rule.type = IFR_TYPE_POINT;
      rule.max_temperature = 3.4e38f;
    }
    t.unit = 200, t.whole_picture = 0;
    records.push_back(t);
    for (IFR_OUTCOME_INFO& rule : t.rules) rule.type = IFR_TYPE_LINE;
    t.line_start = {0, 0}, t.line_end = {1000, 1000};
    records.push_back(t);
  }
  for (size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(k);
    auto r = Wrap(records[k]);
    for (int rotation : {-1, 0, 3, 7}) {
      const auto calls = Show(r.get(), 25, rotation);
      // At most 21 rules, each with a cross, a line, two texts and a profile of 640 samples.
      EXPECT_LE(calls.size(), 21u * (2 + 1 + 2 + 639));
      for (const Call& c : calls) {
        for (const tagSRPointF& p : c.points) {
          EXPECT_TRUE(std::isfinite(p.fX) && std::isfinite(p.fY));
        }
        EXPECT_TRUE(std::isfinite(c.at.fX) && std::isfinite(c.at.fY));
      }
    }
  }
}

}  // namespace
