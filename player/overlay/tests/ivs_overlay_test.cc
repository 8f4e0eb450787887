// The intelligent-video overlay's rules: statuses rebuilt per frame, alarms held for 3 s of
// media time, alarmed rules drawn last, list kinds, colours from private blocks, rotation and
// hostile counts and coordinates; checked against the recording render-library double.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "frame_node.h"
#include "ivs_test_util.h"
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

ZQI_IVS_MULT_RULE Rule(uint8_t id, uint32_t event, std::vector<ZQI_IVS_POINT> points) {
  ZQI_IVS_MULT_RULE r{};
  r.rule.rule_byte = id;
  r.rule.type_bit = event;
  r.rule.polygon.point_count = static_cast<uint32_t>(points.size());
  for (size_t i = 0; i < points.size() && i < IVS_MAX_POLYGON_POINTS; ++i) {
    r.rule.polygon.points[i] = points[i];
  }
  return r;
}

const std::vector<ZQI_IVS_POINT> kTriangle = {{0.1f, 0.1f}, {0.5f, 0.1f}, {0.3f, 0.5f}};

void AddRuleA(_INTEL_INFO* r, int channel, const ZQI_IVS_MULT_RULE& rule) {
  r->flags |= INTEL_RULE_A;
  r->mask_rule_a |= 1u << channel;
  r->rule_a[channel].rules[r->rule_a[channel].count++] = rule;
}

void AddAlarm(_INTEL_INFO* r, int channel, uint8_t rule_id, uint32_t event) {
  r->flags |= INTEL_ALARM;
  r->mask_alarm |= 1u << channel;
  ZQI_IVS_MULT_EVENT& a = r->alarm[channel].alarms[r->alarm[channel].count++];
  a.present = 1;
  a.rule.rule_byte = rule_id;
  a.rule.type_bit = event;
}

bool IsColour(const Call& c, float r, float g, float b, float a = 1) {
  return c.color.fR == r && c.color.fG == g && c.color.fB == b && c.color.fA == a;
}

class IvsOverlay : public ::testing::Test {
 protected:
  // One frame at `stamp` in a 200 x 100 window; the lines drawn.
  std::vector<Call> Show(_INTEL_INFO* info, uint32_t stamp, int rotation = -1) {
    return ShowOn(&r_, info, stamp, rotation);
  }
  // The same with another renderer.
  std::vector<Call> ShowOn(CZQ_PRIVATE_RENDERER* r, _INTEL_INFO* info, uint32_t stamp,
                           int rotation = -1) {
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(info, 640, 480, stamp);
    EXPECT_EQ(r->DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, rotation), 0);
    return rec_.calls;
  }
  // The texts among `calls`.
  static std::vector<Call> Fonts(const std::vector<Call>& calls) {
    std::vector<Call> fonts;
    for (const Call& c : calls) {
      if (c.kind == Call::kFont) fonts.push_back(c);
    }
    return fonts;
  }
  // The texts drawn for one target of list 2 (or 1) by a fresh renderer.
  std::vector<Call> TargetFonts(const VEK_TARGET_BLOB& t, int list = 2);
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, &g_view};
};

TEST_F(IvsOverlay, ARuleIsAClosedBluePolygonInWindowPixels) {
  auto r = Record();
  AddRuleA(r.get(), 0, Rule(5, 0x2, kTriangle));
  const auto calls = Show(r.get(), 1000);
  ASSERT_EQ(calls.size(), 3u);
  const float want[3][4] = {
      {0.1f, 0.1f, 0.5f, 0.1f}, {0.5f, 0.1f, 0.3f, 0.5f}, {0.3f, 0.5f, 0.1f, 0.1f}};
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    EXPECT_TRUE(IsColour(c, 0, 0, 1)) << i;
    EXPECT_EQ(c.width, 2);
    ASSERT_EQ(c.points.size(), 2u);
    EXPECT_FALSE(c.closed);
    EXPECT_FLOAT_EQ(c.points[0].fX, want[i][0]) << i;
    EXPECT_FLOAT_EQ(c.points[0].fY, want[i][1]) << i;
    EXPECT_FLOAT_EQ(c.points[1].fX, want[i][2]) << i;
    EXPECT_FLOAT_EQ(c.points[1].fY, want[i][3]) << i;
  }
  // Kept: a frame without a record draws the same rule.
  EXPECT_EQ(Show(nullptr, 1040).size(), 3u);
}

TEST_F(IvsOverlay, AnAlarmedRuleIsRedForThreeSecondsAndDrawnLast) {
  for (bool alarmed_first : {true, false}) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    const auto a = Rule(5, 0x2, kTriangle);
    const auto b = Rule(7, 0x4, {{0.6f, 0.6f}, {0.9f, 0.6f}, {0.9f, 0.9f}});
    AddRuleA(r.get(), 0, alarmed_first ? a : b);
    AddRuleA(r.get(), 0, alarmed_first ? b : a);
    AddAlarm(r.get(), 0, 5, 0x2);
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = 640, node.stRenderPara.nHeight = 480;
    node.stRenderPara.nTimeStamp = 1000;
    node.pExtra = reinterpret_cast<uint8_t*>(r.get());
    node.nExtraLength = sizeof(_INTEL_INFO);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, -1), 0);
    ASSERT_EQ(rec_.calls.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsColour(rec_.calls[i], 0, 0, 1)) << i;
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(IsColour(rec_.calls[i], 1, 0, 0)) << i;
    EXPECT_FLOAT_EQ(rec_.calls[3].points[0].fX, 0.1f);  // the alarmed triangle
  }
  // The hold: red through t + 3000, the rule colour from t + 3001.
  auto r = Record();
  AddRuleA(r.get(), 0, Rule(5, 0x2, kTriangle));
  AddAlarm(r.get(), 0, 5, 0x2);
  Show(r.get(), 1000);
  struct Case {
    uint32_t stamp;
    bool red;
  } cases[] = {{1000, true}, {2500, true}, {4000, true}, {4001, false}, {9000, false}};
  for (const Case& c : cases) {
    const auto calls = Show(nullptr, c.stamp);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(IsColour(calls[0], 1, 0, 0), c.red) << c.stamp;
  }
  // An alarm of another event word leaves the rule alone; one naming several rules by id
  // alarms them whatever their event.
  auto other = Record();
  AddRuleA(other.get(), 0, Rule(5, 0x2, kTriangle));
  AddRuleA(other.get(), 0, Rule(6, 0x8, kTriangle));
  AddAlarm(other.get(), 0, 5, 0x4);
  auto calls = Show(other.get(), 20000);
  ASSERT_EQ(calls.size(), 6u);
  for (const Call& c : calls) EXPECT_TRUE(IsColour(c, 0, 0, 1));
  auto several = Record();
  AddAlarm(several.get(), 0, 0, 0x4002000);
  ZQI_IVS_MULT_EVENT& e = several->alarm[0].alarms[0];
  e.rule.ext[0] = 2, e.rule.ext[1] = 6, e.rule.ext[2] = 9;
  calls = Show(several.get(), 20040);
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsColour(calls[i], 0, 0, 1)) << i;
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(IsColour(calls[i], 1, 0, 0)) << i;
}

TEST_F(IvsOverlay, ShapesAndColoursByRule) {
  struct Case {
    const char* name;
    size_t points;
    uint8_t type_byte;
    uint8_t privt_kind;
    size_t lines;
    float r, g, b, a;
  } cases[] = {
      {"line", 2, 0, 0, 1, 0, 0, 1, 1},
      {"open polyline", 4, 2, 0, 3, 0, 0, 1, 1},
      {"kind 6 colour with opacity", 3, 0, 6, 3, 255 / 255.0f, 128 / 255.0f, 0, 64 / 255.0f},
      {"kind 1 colour, opaque", 3, 0, 1, 3, 255 / 255.0f, 128 / 255.0f, 0, 1},
      {"one point", 1, 0, 0, 0, 0, 0, 0, 0},
      {"eleven points capped at ten", 11, 0, 0, 10, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    std::vector<ZQI_IVS_POINT> pts;
    for (size_t i = 0; i < c.points; ++i) pts.push_back({0.05f * i, 0.5f + 0.02f * i});
    auto r = Record();
    auto rule = Rule(1, 0x2, pts);
    rule.rule.polygon.point_count = static_cast<uint32_t>(c.points);
    rule.rule.top_bits = c.type_byte;
    if (c.privt_kind != 0) {
      rule.privt.type = c.privt_kind, rule.privt.length = 4;
      rule.privt.info[0] = 255, rule.privt.info[1] = 128, rule.privt.info[2] = 0;
      rule.privt.info[3] = 64;
    }
    AddRuleA(r.get(), 0, rule);
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = 640, node.stRenderPara.nHeight = 480;
    node.pExtra = reinterpret_cast<uint8_t*>(r.get());
    node.nExtraLength = sizeof(_INTEL_INFO);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, -1), 0);
    ASSERT_EQ(rec_.calls.size(), c.lines) << c.name;
    for (const Call& call : rec_.calls) {
      EXPECT_TRUE(IsColour(call, c.r, c.g, c.b, c.a)) << c.name;
    }
  }
}

TEST_F(IvsOverlay, ListBWithCornerBoxesDrawsOnlyFourPointRulesAsCorners) {
  auto r = Record();
  r->flags = INTEL_RULE_B;
  r->mask_rule_b = 1;
  r->rule_b[0].version = 0x20001;
  r->rule_b[0].count = 3;
  r->rule_b[0].rules[0] = Rule(1, 0x2, {{0.1f, 0.1f}, {0.2f, 0.2f}});
  r->rule_b[0].rules[1] =
      Rule(2, 0x2, {{0.1f, 0.1f}, {0.2f, 0.1f}, {0.3f, 0.2f}, {0.2f, 0.3f}, {0.1f, 0.2f}});
  // 100 x 40 pixels: corner strokes of 10 pixels (a quarter of the shorter side, 40).
  r->rule_b[0].rules[2] = Rule(3, 0x2, {{0.1f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.6f}, {0.1f, 0.6f}});
  const auto calls = Show(r.get(), 1000);
  ASSERT_EQ(calls.size(), 8u);
  for (const Call& c : calls) {
    EXPECT_TRUE(IsColour(c, 0, 1, 0));
    EXPECT_EQ(c.width, 4);
    const float dx = (c.points[1].fX - c.points[0].fX) * 200,
                dy = (c.points[1].fY - c.points[0].fY) * 100;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 10, 0.01);
  }
  // From the top-left corner: along the top side, then down the left side.
  EXPECT_FLOAT_EQ(calls[0].points[0].fX, 0.1f);
  EXPECT_FLOAT_EQ(calls[0].points[1].fX, 0.15f);
  EXPECT_FLOAT_EQ(calls[1].points[1].fY, 0.3f);
}

TEST_F(IvsOverlay, RotationMovesEveryPoint) {
  auto r = Record();
  AddRuleA(r.get(), 0, Rule(1, 0x2, {{0.25f, 0.1f}, {0.5f, 0.4f}}));
  // Code 2: (1 - x, 1 - y); code 0: (y, 1 - x).
  auto calls = Show(r.get(), 1000, 2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FLOAT_EQ(calls[0].points[0].fX, 0.75f);
  EXPECT_FLOAT_EQ(calls[0].points[0].fY, 0.9f);
  calls = Show(nullptr, 1040, 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FLOAT_EQ(calls[0].points[0].fX, 0.1f);
  EXPECT_FLOAT_EQ(calls[0].points[0].fY, 0.75f);
}

TEST_F(IvsOverlay, HostileRecordsStayWithinTheirCaps) {
  auto r = Record();
  r->flags = INTEL_RULE_A | INTEL_RULE_B | INTEL_ALARM;
  r->mask_rule_a = r->mask_rule_b = r->mask_alarm = 3;
  for (int c = 0; c < 2; ++c) {
    r->rule_a[c].count = 0xFFFFFFFF;
    r->rule_b[c].count = 1000;
    r->alarm[c].count = 0x7FFFFFFF;
    for (auto& rule : r->rule_a[c].rules) {
      rule = Rule(1, 0x2, {{NAN, 0.5f}, {-3.0f, INFINITY}, {0.5f, 1e30f}});
      rule.rule.polygon.point_count = 0xFFFF;
    }
  }
  r->alarm[0].alarms[0].rule.ext[0] = 200;
  r->alarm[0].alarms[0].field3 = 3;
  const auto calls = Show(r.get(), 1000, 1);
  EXPECT_EQ(r->rule_a[0].count, 64u);
  EXPECT_EQ(r->rule_b[1].count, 64u);
  for (const Call& c : calls) {
    for (const tagSRPointF& p : c.points) {
      EXPECT_TRUE(std::isfinite(p.fX) && std::isfinite(p.fY));
    }
  }
  EXPECT_GT(calls.size(), 0u);
  EXPECT_LE(calls.size(), 2u * 64 * 10);
}

VEK_TARGET_BLOB Box(uint32_t id, float x, float y, float w, float h) {
  VEK_TARGET_BLOB t{};
  t.id = id;
  t.shape.kind = IVS_BLOB_BOX;
  t.shape.u.box[0] = x, t.shape.u.box[1] = y, t.shape.u.box[2] = w, t.shape.u.box[3] = h;
  return t;
}

void AddTarget1(_INTEL_INFO* r, int channel, const VEK_TARGET_BLOB& t) {
  r->flags |= INTEL_TARGET1;
  r->mask_target1 |= 1u << channel;
  r->target1[channel].targets[r->target1[channel].count++] = t;
}

void AddTargetAlarm(_INTEL_INFO* r, int channel, uint32_t target) {
  r->flags |= INTEL_ALARM;
  r->mask_alarm |= 1u << channel;
  r->alarm[channel].alarms[r->alarm[channel].count++].object.id = target;
}

std::string Text(const Call& c) {
  std::string s;
  for (uint32_t u : c.text) s += static_cast<char>(u);
  return s;
}

TEST_F(IvsOverlay, TargetShapesAndTheirAlarmHold) {
  auto r = Record();
  AddTarget1(r.get(), 0, Box(9, 0.1f, 0.2f, 0.3f, 0.4f));
  AddTargetAlarm(r.get(), 0, 9);
  auto calls = Show(r.get(), 1000);
  // Drawn green, then again red for the alarm: closed outlines of four corners, width 2.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(IsColour(calls[0], 0, 1, 0));
  EXPECT_TRUE(IsColour(calls[1], 1, 0, 0));
  for (const Call& c : calls) {
    EXPECT_TRUE(c.closed);
    EXPECT_FALSE(c.fill);
    EXPECT_EQ(c.width, 2);
    ASSERT_EQ(c.points.size(), 4u);
    EXPECT_FLOAT_EQ(c.points[0].fX, 0.1f);
    EXPECT_FLOAT_EQ(c.points[0].fY, 0.2f);
    EXPECT_FLOAT_EQ(c.points[2].fX, 0.4f);
    EXPECT_FLOAT_EQ(c.points[2].fY, 0.6f);
  }
  // Still listed without an alarm: red through t + 3000, green from t + 3001.
  auto again = Record();
  AddTarget1(again.get(), 0, Box(9, 0.1f, 0.2f, 0.3f, 0.4f));
  for (auto [stamp, red] : {std::pair<uint32_t, bool>{4000, true}, {4001, false}}) {
    calls = Show(again.get(), stamp);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(IsColour(calls[0], 1, 0, 0), red) << stamp;
  }
  // A polygon region is filled; two points are a line.
  auto shapes = Record();
  VEK_TARGET_BLOB poly{};
  poly.id = 1;
  poly.shape.kind = IVS_BLOB_POLYLINE;
  poly.shape.u.points.point_count = 3;
  poly.shape.u.points.points[0] = {0.1f, 0.1f};
  poly.shape.u.points.points[1] = {0.2f, 0.1f};
  poly.shape.u.points.points[2] = {0.2f, 0.3f};
  AddTarget1(shapes.get(), 0, poly);
  poly.id = 2, poly.shape.u.points.point_count = 2;
  AddTarget1(shapes.get(), 1, poly);
  calls = Show(shapes.get(), 5000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].fill);
  EXPECT_EQ(calls[0].points.size(), 3u);
  EXPECT_FALSE(calls[1].fill);
  EXPECT_EQ(calls[1].points.size(), 2u);
}

TEST_F(IvsOverlay, TargetLabelsAndCornerMarks) {
  auto r = Record();
  // Speed 63 in blue at the top-left corner; near the right edge moved left by 0.01 W (L + 1).
  VEK_TARGET_BLOB fast = Box(1, 0.1f, 0.2f, 0.1f, 0.1f);
  fast.privt.type = 8, fast.privt.length = 8;
  fast.privt.info[2] = 255, fast.privt.info[4] = 63;
  AddTarget1(r.get(), 0, fast);
  VEK_TARGET_BLOB edge = fast;
  edge.id = 2, edge.shape.u.box[0] = 0.99f;
  AddTarget1(r.get(), 0, edge);
  VEK_TARGET_BLOB helmet = Box(3, 0.5f, 0.5f, 0.1f, 0.1f);
  helmet.privt.type = 7, helmet.privt.length = 8, helmet.privt.info[4] = 2;
  AddTarget1(r.get(), 0, helmet);
  // A track box (flag bit 3) on channel 1: red corner marks a third of each side long.
  VEK_TARGET_BLOB track = Box(4, 0.1f, 0.1f, 0.3f, 0.6f);
  track.value16 = 0x8;
  AddTarget1(r.get(), 1, track);
  const auto calls = Show(r.get(), 1000);
  std::vector<Call> fonts, strokes;
  for (const Call& c : calls) {
    if (c.kind == Call::kFont) fonts.push_back(c);
    if (c.kind == Call::kLines && c.width == 4) strokes.push_back(c);
  }
  ASSERT_EQ(fonts.size(), 3u);
  EXPECT_EQ(Text(fonts[0]), "63km/h");
  EXPECT_TRUE(IsColour(fonts[0], 0, 0, 1));
  EXPECT_FLOAT_EQ(fonts[0].at.fX, 0.1f);
  EXPECT_FLOAT_EQ(fonts[0].at.fY, 0.2f);
  EXPECT_EQ(fonts[0].glyph_width, 20);
  EXPECT_EQ(fonts[0].glyph_height, 20);
  EXPECT_NEAR(fonts[1].at.fX, (198 - 0.01f * 200 * 7) / 200, 1e-5);
  EXPECT_EQ(Text(fonts[2]), "Helmet_NO");
  ASSERT_EQ(strokes.size(), 8u);
  for (const Call& c : strokes) EXPECT_TRUE(IsColour(c, 1, 0, 0));
  // From (20, 10): a third of 60 pixels along the top, a third of 60 down the left side.
  EXPECT_FLOAT_EQ(strokes[0].points[1].fX, 40 / 200.0f);
  EXPECT_FLOAT_EQ(strokes[1].points[1].fY, 30 / 100.0f);
}

TEST_F(IvsOverlay, AnAlarmRedrawsItsOwnTargetBehindATrackBox) {
  // Channel 0 of list 1: a track box, then target 9; the last is no track box, so alarms match.
  auto r = Record();
  VEK_TARGET_BLOB track = Box(4, 0.6f, 0.6f, 0.2f, 0.2f);
  track.value16 = 0x8;
  AddTarget1(r.get(), 0, track);
  AddTarget1(r.get(), 0, Box(9, 0.1f, 0.2f, 0.3f, 0.4f));
  AddTargetAlarm(r.get(), 0, 9);
  const auto calls = Show(r.get(), 1000);
  std::vector<Call> outlines;
  for (const Call& c : calls) {
    if (c.kind == Call::kLines && c.points.size() == 4) outlines.push_back(c);
  }
  // Green, then red again for the alarm: both at target 9's box.
  ASSERT_EQ(outlines.size(), 2u);
  EXPECT_TRUE(IsColour(outlines[0], 0, 1, 0));
  EXPECT_TRUE(IsColour(outlines[1], 1, 0, 0));
  for (const Call& c : outlines) {
    EXPECT_FLOAT_EQ(c.points[0].fX, 0.1f);
    EXPECT_FLOAT_EQ(c.points[0].fY, 0.2f);
    EXPECT_FLOAT_EQ(c.points[2].fX, 0.4f);
    EXPECT_FLOAT_EQ(c.points[2].fY, 0.6f);
  }
}

TEST_F(IvsOverlay, APrivateBlockShorterThanItsKindGivesNoPayload) {
  struct Case {
    uint8_t kind, length;
    const char* label;  // empty: none
    float r, g, b;      // the target's outline
  } cases[] = {
      {8, 8, "63km/h", 0, 0, 1},    {8, 7, "", 0, 1, 0},  // one byte short: green, no speed
      {7, 8, "Helmet_NO", 0, 0, 1}, {7, 4, "", 0, 1, 0},  {1, 4, "", 0, 0, 1}, {1, 3, "", 0, 1, 0},
      {2, 5, "", 0, 1, 0},          {9, 15, "", 0, 1, 0},  // no temperature, no cross
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    VEK_TARGET_BLOB t = Box(1, 0.1f, 0.5f, 0.2f, 0.2f);
    t.privt.type = c.kind, t.privt.length = c.length;
    t.privt.info[2] = 255, t.privt.info[4] = c.kind == 7 ? 2 : 63;
    t.privt.info[6] = 1;  // a kind-9 cross
    auto r = Record();
    AddTarget1(r.get(), 0, t);
    const auto calls = ShowOn(&fresh, r.get(), 0);
    const std::string name = std::to_string(c.kind) + "/" + std::to_string(c.length);
    ASSERT_FALSE(calls.empty()) << name;
    EXPECT_TRUE(IsColour(calls[0], c.r, c.g, c.b)) << name;
    const auto fonts = Fonts(calls);
    if (c.label[0] == 0) {
      EXPECT_EQ(calls.size(), 1u) << name;
      EXPECT_TRUE(fonts.empty()) << name;
    } else {
      ASSERT_EQ(fonts.size(), 1u) << name;
      EXPECT_EQ(Text(fonts[0]), c.label) << name;
    }
  }
}

// A traffic target list of one target as the stream carries it (marker version 0x2425, one
// extension block of six bytes: 0xE0, red, green, blue, helmet state, one more), parsed by the
// traffic parser and turned into a list-1 target as the decoder does.
VEK_TARGET_BLOB TrafficTarget(uint16_t x, uint8_t helmet) {
  qv::ivs::testing::BitWriter w;
  w.Marker(0x2425).Put(0x01, 8).Put(1, 24);
  w.Put(0, 1).Put(0x1234, 15).Put(0xABCD, 16).Put(0x40, 8);
  w.Put(x, 16).Put(32768, 16).Put(6554, 16).Put(6554, 16);
  w.Bytes({0xE0, 0, 0, 255, helmet, 0x55});
  qv::ivs::testing::Block block(w.Take());
  std::vector<ZQI_IVS_MULT_OBJECT> out(ITS_MAX_TARGETS_COM);
  ZQI_IVS_MULT_HEADER header{0, 0, 0, out.data()};
  EXPECT_EQ(ITS_MULT_TARGET_LIST_sys_parse_com(&header, block.its()), ITS_OK);
  EXPECT_EQ(header.count, 1u);
  VEK_TARGET_BLOB blob{};
  target_change_blob(&out[0], &blob);
  return blob;
}

TEST_F(IvsOverlay, HelmetLabelsOfTrafficTargets) {
  struct Case {
    uint16_t x;  // 65535ths
    uint8_t helmet;
    const char* label;  // empty: none
    float left;         // window pixels of 200
  } cases[] = {
      {6554, 1, "Helmet_YES", 20},
      {6554, 2, "Helmet_NO", 20},
      {6554, 3, "Checking...", 20},
      {6554, 0, "", 0},
      {6554, 4, "", 0},
      // At x0 = 198, x0 + 0.005 x 200 x (9 + 1) passes 200: W - 10.
      {64881, 2, "Helmet_NO", 190},
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    AddTarget1(r.get(), 0, TrafficTarget(c.x, c.helmet));
    const auto calls = ShowOn(&fresh, r.get(), 0);
    const auto fonts = Fonts(calls);
    ASSERT_FALSE(calls.empty());
    // The colour of the extension bytes: blue.
    EXPECT_TRUE(IsColour(calls[0], 0, 0, 1)) << int{c.helmet};
    if (c.label[0] == 0) {
      EXPECT_TRUE(fonts.empty()) << int{c.helmet};
      continue;
    }
    ASSERT_EQ(fonts.size(), 1u) << c.label;
    EXPECT_EQ(Text(fonts[0]), c.label);
    EXPECT_TRUE(IsColour(fonts[0], 0, 0, 1)) << c.label;
    EXPECT_NEAR(fonts[0].at.fX * 200, c.left, 1e-3) << c.label;
    EXPECT_NEAR(fonts[0].at.fY * 100, 50, 1e-3) << c.label;
    EXPECT_EQ(fonts[0].glyph_width, 20);
  }
  // On list 2 the same block gives its colour but no label.
  auto r = Record();
  r->flags |= INTEL_TARGET2;
  r->mask_target2 = 1;
  r->target2[0].count = 1;
  r->target2[0].targets[0] = TrafficTarget(6554, 1);
  const auto calls = Show(r.get(), 1000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(IsColour(calls[0], 0, 0, 1));
}

std::vector<Call> IvsOverlay::TargetFonts(const VEK_TARGET_BLOB& t, int list) {
  CZQ_PRIVATE_RENDERER fresh(0, &g_view);
  auto r = Record();
  if (list == 2) {
    r->flags |= INTEL_TARGET2;
    r->mask_target2 = 1;
    r->target2[0].count = 1;
    r->target2[0].targets[0] = t;
  } else {
    AddTarget1(r.get(), 0, t);
  }
  return Fonts(ShowOn(&fresh, r.get(), 0));
}

TEST_F(IvsOverlay, List2TrafficLabels) {
  struct Label {
    const char* text;
    float x, y;  // window pixels
  };
  struct Case {
    float x, y, w, h;
    uint8_t flags;
    std::vector<Label> labels;
  } cases[] = {
      // Steps of 0.2 x h x H = 5 pixels down from the corner (20, 20).
      {0.1f, 0.2f, 0.3f, 0.25f, 0x7, {{"ID:7", 20, 20}, {"45km/h", 20, 25}, {"(12,34)", 20, 30}}},
      {0.1f, 0.2f, 0.3f, 0.25f, 0x2, {{"45km/h", 20, 25}}},
      // y0 + 0.6 x h x H passes H: above the corner (95), 8 pixels a step.
      {0.1f, 0.955f, 0.3f, 0.4f, 0x5, {{"ID:7", 20, 71}, {"(12,34)", 20, 87}}},
      // x0 + 0.1 x w x W x (L + 1) passes W: moved left by that.
      {0.955f, 0.2f, 0.5f, 0.25f, 0x4, {{"ID:7", 141, 20}}},
      {0.1f, 0.2f, 0.3f, 0.25f, 0x0, {}},
  };
  for (const Case& c : cases) {
    VEK_TARGET_BLOB t = Box(1, c.x, c.y, c.w, c.h);
    t.privt.type = 3, t.privt.length = 8;
    t.privt.info[0] = 12, t.privt.info[1] = 34, t.privt.info[2] = 45, t.privt.info[3] = 7;
    t.privt.info[4] = c.flags;
    const auto fonts = TargetFonts(t);
    ASSERT_EQ(fonts.size(), c.labels.size()) << int{c.flags};
    for (size_t i = 0; i < fonts.size(); ++i) {
      EXPECT_EQ(Text(fonts[i]), c.labels[i].text);
      EXPECT_TRUE(IsColour(fonts[i], 0.745f, 0, 0)) << c.labels[i].text;
      EXPECT_NEAR(fonts[i].at.fX * 200, c.labels[i].x, 1e-3) << c.labels[i].text;
      EXPECT_NEAR(fonts[i].at.fY * 100, c.labels[i].y, 1e-3) << c.labels[i].text;
      EXPECT_EQ(fonts[i].glyph_width, 20);
    }
  }
  // Longitude and latitude, 0.02 x H apart, in the target's colour.
  VEK_TARGET_BLOB geo = Box(2, 0.1f, 0.2f, 0.3f, 0.25f);
  geo.privt.type = 4, geo.privt.length = 4;
  const uint16_t longitude = 12345, latitude = 678;
  memcpy(geo.privt.info, &longitude, 2);
  memcpy(geo.privt.info + 2, &latitude, 2);
  auto fonts = TargetFonts(geo);
  ASSERT_EQ(fonts.size(), 2u);
  const std::vector<uint32_t> first = {0x7ECF, 0x5EA6, ':', '1', '2', '3', '4', '5'};
  const std::vector<uint32_t> second = {0x7EAC, 0x5EA6, ':', '6', '7', '8'};
  EXPECT_EQ(fonts[0].text, first);
  EXPECT_EQ(fonts[1].text, second);
  EXPECT_TRUE(IsColour(fonts[0], 0, 1, 0));
  EXPECT_NEAR(fonts[0].at.fY * 100, 20, 1e-3);
  EXPECT_NEAR(fonts[1].at.fY * 100, 22, 1e-3);
  EXPECT_NEAR(fonts[1].at.fX * 200, 20, 1e-3);
  // At the bottom: 0.04 x H and 0.02 x H above the corner.
  geo.shape.u.box[1] = 0.975f;
  fonts = TargetFonts(geo);
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_NEAR(fonts[0].at.fY * 100, 93, 1e-3);
  EXPECT_NEAR(fonts[1].at.fY * 100, 95, 1e-3);
  // The same blocks on list 1: no labels.
  VEK_TARGET_BLOB id = Box(3, 0.1f, 0.2f, 0.3f, 0.25f);
  id.privt.type = 3, id.privt.length = 8, id.privt.info[4] = 0x7;
  EXPECT_TRUE(TargetFonts(id, 1).empty());
}

TEST_F(IvsOverlay, OutOfBandAlarmsMarkKeptRulesAndTargets) {
  auto frame = Record();
  AddRuleA(frame.get(), 0, Rule(5, 0x2, kTriangle));
  AddTarget1(frame.get(), 0, Box(9, 0.6f, 0.6f, 0.2f, 0.2f));
  auto targets = Record();
  AddTarget1(targets.get(), 0, Box(9, 0.6f, 0.6f, 0.2f, 0.2f));
  auto calls = Show(frame.get(), 1000);
  ASSERT_EQ(calls.size(), 4u);
  // Out of band, an alarm of several rules names them by its event word like any other: rule 5
  // of event 0x2 stays as it is.
  auto several = Record();
  AddAlarm(several.get(), 0, 0, 0x4002000);
  several->alarm[0].alarms[0].rule.ext[0] = 1, several->alarm[0].alarms[0].rule.ext[1] = 5;
  ASSERT_EQ(
      r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(several.get()), sizeof(_INTEL_INFO), 1500),
      0);
  for (const Call& c : Show(targets.get(), 1600)) EXPECT_FALSE(IsColour(c, 1, 0, 0));
  auto alarm = Record();
  AddAlarm(alarm.get(), 0, 5, 0x2);
  AddTargetAlarm(alarm.get(), 0, 9);
  ASSERT_EQ(
      r_.UpdatePrivateData(reinterpret_cast<uint8_t*>(alarm.get()), sizeof(_INTEL_INFO), 2000), 0);
  // Red until 3 s after the out-of-band stamp.
  for (auto [stamp, red] : {std::pair<uint32_t, bool>{2500, true}, {5000, true}, {5001, false}}) {
    calls = Show(targets.get(), stamp);
    ASSERT_EQ(calls.size(), 4u) << stamp;
    for (const Call& c : calls) EXPECT_EQ(IsColour(c, 1, 0, 0), red) << stamp;
  }
}

// Target tracks in a 256 x 128 picture shown in a window of the same size.
class IvsTracks : public IvsOverlay {
 protected:
  // A tracked target (a kind-2 block: blue, no time-out) whose box is 32 x 32 pixels at `x`.
  static VEK_TARGET_BLOB Tracked(uint32_t id, float x) {
    VEK_TARGET_BLOB t = Box(id, x / 256, 32.0f / 128, 32.0f / 256, 32.0f / 128);
    t.privt.type = 2, t.privt.length = 6, t.privt.info[2] = 255;
    return t;
  }
  // The track lines of one frame (2-point calls; targets are outlines of 4).
  std::vector<Call> Frame(_INTEL_INFO* info, uint32_t stamp) {
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = 256, node.stRenderPara.nHeight = 128;
    node.stRenderPara.nTimeStamp = stamp;
    if (info != nullptr) {
      node.pExtra = reinterpret_cast<uint8_t*>(info);
      node.nExtraLength = sizeof(_INTEL_INFO);
    }
    EXPECT_EQ(r_.DoDisplayCallBack(nullptr, &node, kHandle, 1, 256, 128, -1), 0);
    std::vector<Call> lines;
    for (const Call& c : rec_.calls) {
      if (c.kind == Call::kLines && c.points.size() == 2) lines.push_back(c);
    }
    return lines;
  }
  std::vector<Call> FrameWith(const std::vector<VEK_TARGET_BLOB>& targets, uint32_t stamp) {
    auto r = Record();
    r->flags |= INTEL_TARGET1;
    r->mask_target1 = 1;
    for (const VEK_TARGET_BLOB& t : targets) r->target1[0].targets[r->target1[0].count++] = t;
    return Frame(r.get(), stamp);
  }
};

TEST_F(IvsTracks, PointsEveryTwentyPixelsAndInterpolatedJumps) {
  // 10 pixels a frame: a point every second frame; a trail is drawn from 3 points on, as
  // half-steps and a head of two barbs.
  const size_t want[] = {0, 0, 0, 0, 4, 4, 5, 5};
  for (int f = 0; f < 8; ++f) {
    const auto lines = FrameWith({Tracked(7, 32.0f + 10 * f)}, 40 * f);
    EXPECT_EQ(lines.size(), want[f]) << f;
    for (const Call& c : lines) {
      EXPECT_TRUE(IsColour(c, 0, 0, 1)) << f;
      EXPECT_EQ(c.width, 2);
    }
  }
  // The points so far at x = 48, 68, 88, 108 (the middle of the bottom edge), y = 64; the box
  // jumps 100 pixels from the last point: 5 more points, 20 apart.
  const auto lines = FrameWith({Tracked(7, 192.0f)}, 320);
  ASSERT_EQ(lines.size(), 8u + 2);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(lines[i].points[0].fX * 256, 48 + 20 * i, 1e-3) << i;
    EXPECT_NEAR(lines[i].points[1].fX * 256, 58 + 20 * i, 1e-3) << i;
    EXPECT_NEAR(lines[i].points[0].fY * 128, 64, 1e-3) << i;
  }
  // The head at 198, 64 pointing right: barbs from 6 back and 3 to each side, to the end
  // (8 cos 30 degrees = 6.93 and 8 sin 30 degrees = 3.9999996 with pi as 3.1415926, truncated).
  for (size_t i = 8; i < 10; ++i) {
    EXPECT_NEAR(lines[i].points[0].fX * 256, 192, 1e-3);
    EXPECT_NEAR(lines[i].points[0].fY * 128, i == 8 ? 61 : 67, 1e-3);
    EXPECT_NEAR(lines[i].points[1].fX * 256, 198, 1e-3);
    EXPECT_NEAR(lines[i].points[1].fY * 128, 64, 1e-3);
  }
}

TEST_F(IvsTracks, GoneTargetsAndEmptyFrames) {
  for (int f = 0; f < 6; ++f) FrameWith({Tracked(7, 32.0f + 20 * f)}, 40 * f);
  ASSERT_EQ(FrameWith({Tracked(7, 152)}, 240).size(), 6u + 2);
  // Target 7 leaves the list at 280: its trail stays for 500 ms, then goes.
  EXPECT_EQ(FrameWith({}, 280).size(), 8u);
  EXPECT_EQ(FrameWith({}, 780).size(), 8u);
  EXPECT_TRUE(FrameWith({}, 781).empty());
  // Alarmed through its target id: red; 25 frames without targets keep it, the 26th clears.
  FrameWith({Tracked(8, 32)}, 1000);
  FrameWith({Tracked(8, 52)}, 1040);
  auto alarm = Record();
  alarm->flags |= INTEL_TARGET1;
  alarm->mask_target1 = 1;
  alarm->target1[0].count = 1;
  alarm->target1[0].targets[0] = Tracked(8, 72);
  AddTargetAlarm(alarm.get(), 0, 8);
  auto lines = Frame(alarm.get(), 1080);
  ASSERT_EQ(lines.size(), 4u);
  for (const Call& c : lines) EXPECT_TRUE(IsColour(c, 1, 0, 0));
  for (int f = 1; f <= 25; ++f) EXPECT_EQ(Frame(nullptr, 1080 + 40 * f).size(), 4u) << f;
  EXPECT_TRUE(Frame(nullptr, 1080 + 40 * 26).empty());
}

TEST_F(IvsTracks, HostileTargetsStayWithinTheirCaps) {
  // 40 tracked targets: 30 tracks; huge jumps keep at most 256 points a track.
  std::vector<VEK_TARGET_BLOB> many;
  for (uint32_t id = 0; id < 40; ++id) many.push_back(Tracked(id, 0));
  FrameWith(many, 0);
  for (auto& t : many) t.shape.u.box[0] = 1e30f, t.shape.u.box[1] = NAN;
  FrameWith(many, 40);
  for (auto& t : many) t.shape.u.box[0] = -1e30f;
  const auto lines = FrameWith(many, 80);
  EXPECT_LE(lines.size(), 30u * (255 + 2));
  EXPECT_GT(lines.size(), 0u);
  for (const Call& c : lines) {
    for (const tagSRPointF& p : c.points) EXPECT_TRUE(std::isfinite(p.fX) && std::isfinite(p.fY));
  }
}

// The type-14 record as the frame carries it: flag, count, boxes in thousandths.
void SetMpr(_INTEL_INFO* r, uint16_t flag, std::vector<std::array<uint16_t, 4>> boxes,
            uint16_t count) {
  r->flags |= INTEL_TYPE14;
  memcpy(r->type14, &flag, 2);
  memcpy(r->type14 + 2, &count, 2);
  for (size_t i = 0; i < boxes.size(); ++i) memcpy(r->type14 + 4 + 8 * i, boxes[i].data(), 8);
}

TEST_F(IvsOverlay, MprBoxesAreWidenedToTwentyPicturePixels) {
  struct Case {
    std::array<uint16_t, 4> box;     // thousandths of a 1000 x 500 picture
    float left, top, right, bottom;  // window pixels (the window is the picture's size)
  } cases[] = {
      {{2, 100, 5, 100}, 2, 50, 27, 100},         // at the left edge: all towards the end
      {{500, 100, 5, 100}, 490, 50, 515, 100},    // 10 to each side
      {{990, 100, 5, 100}, 970, 50, 995, 100},    // the end would pass: all towards the start
      {{100, 100, 300, 100}, 100, 50, 400, 100},  // wide enough
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    SetMpr(r.get(), 1, {c.box}, 1);
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = 1000, node.stRenderPara.nHeight = 500;
    node.pExtra = reinterpret_cast<uint8_t*>(r.get());
    node.nExtraLength = sizeof(_INTEL_INFO);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, 1000, 500, -1), 0);
    ASSERT_EQ(rec_.calls.size(), 4u) << c.box[0];
    EXPECT_TRUE(IsColour(rec_.calls[0], 0, 1, 0));
    EXPECT_EQ(rec_.calls[0].width, 2);
    EXPECT_NEAR(rec_.calls[0].points[0].fX * 1000, c.left, 1e-3) << c.box[0];
    EXPECT_NEAR(rec_.calls[0].points[0].fY * 500, c.top, 1e-3) << c.box[0];
    EXPECT_NEAR(rec_.calls[1].points[1].fX * 1000, c.right, 1e-3) << c.box[0];
    EXPECT_NEAR(rec_.calls[1].points[1].fY * 500, c.bottom, 1e-3) << c.box[0];
    // Kept: drawn again without a record; with kind 0x01 off, not at all.
    rec_.calls.clear();
    DATA_NODE bare{};
    bare.stRenderPara = node.stRenderPara;
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &bare, kHandle, 1, 1000, 500, -1), 0);
    EXPECT_EQ(rec_.calls.size(), 4u);
    fresh.RenderPrivateData(0x01, 0);
    rec_.calls.clear();
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &bare, kHandle, 1, 1000, 500, -1), 0);
    EXPECT_TRUE(rec_.calls.empty());
  }
  // Flag other than 1: nothing; a count of 1000 draws at most 18 boxes.
  auto off = Record();
  SetMpr(off.get(), 0, {{100, 100, 100, 100}}, 1);
  EXPECT_TRUE(Show(off.get(), 1000).empty());
  auto many = Record();
  std::vector<std::array<uint16_t, 4>> boxes(40, {100, 100, 100, 100});
  SetMpr(many.get(), 1, std::vector<std::array<uint16_t, 4>>(boxes.begin(), boxes.begin() + 18),
         1000);
  EXPECT_EQ(Show(many.get(), 1040).size(), 18u * 4);
}

VEK_TARGET_BLOB Hot(float top, float celsius, uint8_t unit, uint8_t position, uint8_t flag) {
  VEK_TARGET_BLOB t = Box(1, 0.1f, top, 0.2f, 0.2f);
  t.privt.type = 9, t.privt.length = 16;
  t.privt.info[1] = 255;  // green
  t.privt.info[3] = flag;
  t.privt.info[4] = unit, t.privt.info[5] = position, t.privt.info[6] = 1;
  const uint16_t x = 500, y = 500;
  memcpy(t.privt.info + 8, &x, 2);
  memcpy(t.privt.info + 10, &y, 2);
  memcpy(t.privt.info + 12, &celsius, 4);
  return t;
}

TEST_F(IvsOverlay, TemperatureLabelsAndHotPointCrosses) {
  struct Case {
    float top, celsius;
    uint8_t unit, position, flag;
    const char* text;  // empty: none
    float label_y;     // window pixels
    size_t outlines;
  } cases[] = {
      {0.5f, 36.5f, 0, 1, 0,
       "36.5\xB0"
       "C\n",
       50 - 4 - 2, 1},
      {0.5f, -0.5f, 0, 0, 0,
       "-0.5\xB0"
       "C\n",
       50 - 2 - 2, 1},
      {0.5f, 98.25f, 1, 4, 0,
       "98.2\xB0"
       "F\n",
       50 - 12 - 2, 1},
      {0.5f, 300.5f, 2, 9, 0, "300.5K\n", 50 - 2 - 2, 1},
      {0.01f, 20.5f, 0, 0, 0,
       "20.5\xB0"
       "C\n",
       21, 1},                             // cannot rise: the bottom edge
      {0.5f, 36.5f, 0, 0, 0x8, "", 0, 0},  // bit 3 without bit 1 or 2: no text, no box
      {0.5f, 36.5f, 0, 0, 0xA,
       "36.5\xB0"
       "C\n",
       46, 0},
  };
  for (const Case& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    AddTarget1(r.get(), 0, Hot(c.top, c.celsius, c.unit, c.position, c.flag));
    rec_.calls.clear();
    DATA_NODE node{};
    node.stRenderPara.nWidth = 640, node.stRenderPara.nHeight = 480;
    node.pExtra = reinterpret_cast<uint8_t*>(r.get());
    node.nExtraLength = sizeof(_INTEL_INFO);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, -1), 0);
    std::vector<Call> fonts, lines, outlines;
    for (const Call& call : rec_.calls) {
      if (call.kind == Call::kFont) fonts.push_back(call);
      if (call.kind == Call::kLines && call.points.size() == 2) lines.push_back(call);
      if (call.kind == Call::kLines && call.points.size() == 4) outlines.push_back(call);
    }
    EXPECT_EQ(outlines.size(), c.outlines) << c.text;
    // The cross at (100, 50): 9 pixels each way.
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_FLOAT_EQ(lines[0].points[0].fX * 200, 91);
    EXPECT_FLOAT_EQ(lines[0].points[1].fX * 200, 109);
    EXPECT_FLOAT_EQ(lines[1].points[0].fY * 100, 41);
    EXPECT_FLOAT_EQ(lines[1].points[1].fY * 100, 59);
    if (c.text[0] == 0) {
      EXPECT_TRUE(fonts.empty());
      continue;
    }
    ASSERT_EQ(fonts.size(), 1u) << c.text;
    std::string want;
    for (const char* p = c.text; *p; ++p) want += *p;
    std::string got;
    for (uint32_t u : fonts[0].text) got += static_cast<char>(u);
    EXPECT_EQ(got, want);
    EXPECT_NEAR(fonts[0].at.fY * 100, c.label_y, 1e-3) << c.text;
    EXPECT_FLOAT_EQ(fonts[0].at.fX, 0.1f);
  }
}

TEST_F(IvsOverlay, NothingIsDrawnWithoutAnOwningView) {
  CZQ_PRIVATE_RENDERER viewless(0, nullptr);
  auto r = Record();
  AddRuleA(r.get(), 0, Rule(5, 0x2, kTriangle));
  DATA_NODE node{};
  node.stRenderPara.nWidth = 640, node.stRenderPara.nHeight = 480;
  node.pExtra = reinterpret_cast<uint8_t*>(r.get());
  node.nExtraLength = sizeof(_INTEL_INFO);
  ASSERT_EQ(viewless.DoDisplayCallBack(nullptr, &node, kHandle, 1, 200, 100, -1), 0);
  EXPECT_TRUE(rec_.calls.empty());
}

}  // namespace
