// The traffic and face overlays and the on-screen text boxes, checked call by call against the
// recording render-library double: the face rule and its alarm, incidents with their arrowheads
// and their 20-frame hold, lanes with their figures and states, text boxes with and without a
// background, and hostile counts and texts.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "frame_node.h"
#include "osd_text_boxes.h"
#include "sr_recorder.h"
#include "zq_private_renderer.h"

namespace {

using overlay_test::Call;
using overlay_test::Recorder;

void* const kHandle = reinterpret_cast<void*>(0x77);
int g_view = 0;
constexpr int kW = 200, kH = 100;

std::unique_ptr<_INTEL_INFO> Record() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  return r;
}

struct Seg {
  float x0, y0, x1, y1;  // window pixels
};

// A line call's two ends in window pixels.
Seg Pixels(const Call& c) {
  return {c.points[0].fX * kW, c.points[0].fY * kH, c.points[1].fX * kW, c.points[1].fY * kH};
}

void ExpectSegment(const Call& c, Seg want, float r, float g, float b, int width = 2) {
  ASSERT_EQ(c.kind, Call::kLines);
  ASSERT_EQ(c.points.size(), 2u);
  const Seg got = Pixels(c);
  EXPECT_NEAR(got.x0, want.x0, 1e-3) << "x0";
  EXPECT_NEAR(got.y0, want.y0, 1e-3) << "y0";
  EXPECT_NEAR(got.x1, want.x1, 1e-3) << "x1";
  EXPECT_NEAR(got.y1, want.y1, 1e-3) << "y1";
  EXPECT_EQ(c.color.fR, r);
  EXPECT_EQ(c.color.fG, g);
  EXPECT_EQ(c.color.fB, b);
  EXPECT_EQ(c.color.fA, 1.0f);
  EXPECT_EQ(c.width, width);
}

std::vector<uint32_t> CodePoints(const char* s) {
  std::vector<uint32_t> v;
  for (; *s != 0; ++s) v.push_back(static_cast<uint8_t>(*s));
  return v;
}

class Traffic : public ::testing::Test {
 protected:
  std::vector<Call> Show(_INTEL_INFO* info, uint32_t stamp, int rotation = -1) {
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(info, 640, 480, stamp);
    EXPECT_EQ(r_.DoDisplayCallBack(nullptr, &node, kHandle, 1, kW, kH, rotation), 0);
    return rec_.calls;
  }
  Recorder rec_;
  CZQ_PRIVATE_RENDERER r_{0, &g_view};
};

void FaceRule(_INTEL_INFO* r, uint32_t enable) {
  r->flags |= INTEL_FACE_RULE;
  r->face_rule.present = 1;
  r->face_rule.value1 = enable;
  r->face_rule.polygon.point_count = 3;
  r->face_rule.polygon.points[0] = {0.1f, 0.1f};
  r->face_rule.polygon.points[1] = {0.5f, 0.1f};
  r->face_rule.polygon.points[2] = {0.5f, 0.5f};
}

TEST_F(Traffic, TheFaceRuleIsABlueClosedPolygonRedForThreeSecondsAfterAFaceAlarm) {
  const Seg sides[3] = {{20, 10, 100, 10}, {100, 10, 100, 50}, {100, 50, 20, 10}};
  auto r = Record();
  FaceRule(r.get(), 1);
  auto calls = Show(r.get(), 1000);
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectSegment(calls[i], sides[i], 0, 0, 1);
  // Not enabled, or not in the frame: nothing.
  auto off = Record();
  FaceRule(off.get(), 0);
  EXPECT_TRUE(Show(off.get(), 1040).empty());
  EXPECT_TRUE(Show(nullptr, 1080).empty());
  // A first alarm of channel 0 whose event word has a face bit: red until 3 s later.
  struct {
    uint32_t event;
    uint32_t stamp;
    bool red;
  } const cases[] = {{0x4000, 2000, true}, {0, 4000, true},        {0, 5000, true},
                     {0, 5001, false},     {0x200000, 6000, true}, {0x1, 9001, false},
                     {0x40000, 9500, true}};
  for (const auto& c : cases) {
    auto f = Record();
    FaceRule(f.get(), 1);
    if (c.event != 0) {
      f->flags |= INTEL_ALARM;
      f->mask_alarm = 1;
      f->alarm[0].count = 1;
      f->alarm[0].alarms[0].rule.type_bit = c.event;
    }
    calls = Show(f.get(), c.stamp);
    ASSERT_EQ(calls.size(), 3u) << c.stamp;
    for (int i = 0; i < 3; ++i) {
      ExpectSegment(calls[i], sides[i], c.red ? 1 : 0, 0, c.red ? 0 : 1);
    }
  }
}

TEST_F(Traffic, FacePolygonsAreDrawnWithinTenPoints) {
  const struct {
    uint32_t count;
    size_t lines;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {10, 10}, {11, 10}, {0xFFFFFFFF, 10}};
  for (const auto& c : cases) {
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    FaceRule(r.get(), 1);
    for (int i = 0; i < IVS_MAX_POLYGON_POINTS; ++i) {
      r->face_rule.polygon.points[i] = {0.05f * static_cast<float>(i + 1), i % 2 ? 0.2f : 0.6f};
    }
    r->face_rule.polygon.point_count = c.count;
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(r.get(), 640, 480, 0);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, kW, kH, -1), 0);
    EXPECT_EQ(rec_.calls.size(), c.lines) << c.count;
  }
}

void Incident(_INTEL_INFO* r, float x0, float y0, float x1, float y1) {
  r->flags |= INTEL_INCIDENT;
  r->incident.flag1 = 1;
  r->incident.norm1[0] = x0, r->incident.norm1[1] = y0;
  r->incident.norm1[2] = x1, r->incident.norm1[3] = y1;
}

TEST_F(Traffic, AnIncidentIsARedSegmentWithItsArrowhead) {
  // Window pixels of the segment and of the two barb ends: 8 pixels back at 30 degrees to either
  // side, offsets truncated; 16 back and 4 aside on a vertical one.
  struct {
    float x0, y0, x1, y1;
    int rotation;
    Seg segment, barb1, barb2;
  } const cases[] = {
      // Left to right: theta 0; barbs at E - 8 (cos 30, sin 30) = E - (6.93, 3.99999994) with
      // pi as 3.1415926, truncated: E - (6, 3) and E - (6, -3).
      {0.1f, 0.5f, 0.6f, 0.5f, -1, {20, 50, 120, 50}, {114, 47, 120, 50}, {114, 53, 120, 50}},
      // Right to left: E + (6, 3) and E + (6, -3).
      {0.6f, 0.5f, 0.1f, 0.5f, -1, {120, 50, 20, 50}, {26, 53, 20, 50}, {26, 47, 20, 50}},
      // Down a vertical: 16 above E, 4 to either side.
      {0.25f, 0.1f, 0.25f, 0.9f, -1, {50, 10, 50, 90}, {46, 74, 50, 90}, {54, 74, 50, 90}},
      // Up a vertical: 16 below E.
      {0.25f, 0.9f, 0.25f, 0.1f, -1, {50, 90, 50, 10}, {46, 26, 50, 10}, {54, 26, 50, 10}},
      // 45 degrees: 8 (cos 75, sin 75) = (2.07, 7.73) and 8 (cos 15, sin 15) = (7.73, 2.07).
      {0.1f, 0.2f, 0.3f, 0.6f, -1, {20, 20, 60, 60}, {58, 53, 60, 60}, {53, 58, 60, 60}},
      // Rotation code 2 turns (x, y) to (1 - x, 1 - y): run right to left.
      {0.125f, 0.5f, 0.625f, 0.5f, 2, {175, 50, 75, 50}, {81, 53, 75, 50}, {81, 47, 75, 50}},
      // Code 0: (y, 1 - x); code 1: (1 - y, x); code 3: (x, 1 - y).
      {0.125f, 0.5f, 0.625f, 0.5f, 0, {100, 87, 100, 37}, {96, 53, 100, 37}, {104, 53, 100, 37}},
      {0.125f, 0.5f, 0.625f, 0.5f, 1, {100, 12, 100, 62}, {96, 46, 100, 62}, {104, 46, 100, 62}},
      {0.1f, 0.2f, 0.6f, 0.2f, 3, {20, 80, 120, 80}, {114, 77, 120, 80}, {114, 83, 120, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    CZQ_PRIVATE_RENDERER fresh(0, &g_view);
    auto r = Record();
    Incident(r.get(), c.x0, c.y0, c.x1, c.y1);
    rec_.calls.clear();
    DATA_NODE node = overlay_test::FrameNode(r.get(), 640, 480, 0);
    ASSERT_EQ(fresh.DoDisplayCallBack(nullptr, &node, kHandle, 1, kW, kH, c.rotation), 0);
    ASSERT_EQ(rec_.calls.size(), 3u);
    ExpectSegment(rec_.calls[0], c.segment, 1, 0, 0);
    ExpectSegment(rec_.calls[1], c.barb1, 1, 0, 0);
    ExpectSegment(rec_.calls[2], c.barb2, 1, 0, 0);
  }
}

TEST_F(Traffic, AnIncidentIsHeldTwentyFramesWithARecordAfterItStopsComing) {
  auto r = Record();
  Incident(r.get(), 0.1f, 0.5f, 0.6f, 0.5f);
  EXPECT_EQ(Show(r.get(), 0).size(), 3u);
  // The decoder clears the first byte when the incident stops: the kept one is drawn.
  auto empty = Record();
  empty->flags = INTEL_INCIDENT;
  for (int i = 1; i <= 20; ++i) {
    const auto calls = Show(empty.get(), 40u * i);
    ASSERT_EQ(calls.size(), 3u) << "frame " << i;
    ExpectSegment(calls[0], {20, 50, 120, 50}, 1, 0, 0);
  }
  EXPECT_TRUE(Show(empty.get(), 840).empty());
  // A new incident starts the hold again.
  EXPECT_EQ(Show(r.get(), 880).size(), 3u);
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(Show(empty.get(), 880 + 40u * i).size(), 3u) << i;
  // A frame without a record counts nothing: the last held frame is still to come.
  EXPECT_TRUE(Show(nullptr, 1700).empty());
  EXPECT_EQ(Show(empty.get(), 1740).size(), 3u);
  EXPECT_TRUE(Show(empty.get(), 1780).empty());
}

// Lane i: statistics (id, state, two figures) and a lane rule (id, a 4-point polygon).
void Lane(_INTEL_INFO* r, uint32_t i, uint32_t id, uint32_t state, uint32_t flow, uint32_t speed,
          uint32_t rule_id) {
  r->flags |= INTEL_TPS_INFO | INTEL_TPS_RULE;
  r->tps_info.count = std::max(r->tps_info.count, i + 1);
  ZQI_ITS_TPS_LANE& s = r->tps_info.lanes[i];
  s.field1 = id, s.field3 = state, s.field4 = flow, s.field5 = speed;
  r->tps_rules.count = std::max(r->tps_rules.count, i + 1);
  ZQI_ITS_TPS_RULE& l = r->tps_rules.rules[i];
  l.field1 = static_cast<uint8_t>(rule_id);
  l.point_count = 4;
  const float x = 0.1f + 0.2f * static_cast<float>(i);
  l.points[0] = {x, 0.5f}, l.points[1] = {x + 0.1f, 0.5f};
  l.points[2] = {x + 0.1f, 0.9f}, l.points[3] = {x, 0.9f};
}

TEST_F(Traffic, LanesShowTheirFiguresAndTheirPolygonsInTheirState) {
  auto r = Record();
  Lane(r.get(), 0, 3, 1, 120, 45, 3);     // state 1: red
  Lane(r.get(), 1, 4, 2, 0xFFFF, 30, 4);  // flow not measured: no text; state 2: blue
  Lane(r.get(), 2, 5, 1, 7, 0xFF, 9);     // speed not measured; the ids differ: blue
  const auto calls = Show(r.get(), 1000);
  // Per lane its text (when shown), then its four sides.
  ASSERT_EQ(calls.size(), 1u + 4 + 4 + 4);
  const Call& text = calls[0];
  ASSERT_EQ(text.kind, Call::kFont);
  EXPECT_EQ(text.text, CodePoints("L1:F120 V45"));
  EXPECT_FLOAT_EQ(text.at.fX, 20.0f / kW);
  EXPECT_FLOAT_EQ(text.at.fY, 80.0f / kH);
  EXPECT_EQ(text.glyph_width, 16);
  EXPECT_EQ(text.glyph_height, 16);
  EXPECT_EQ(text.color.fR + text.color.fG + text.color.fB, 0.0f);
  EXPECT_EQ(text.color.fA, 1.0f);
  EXPECT_FALSE(text.background);
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  const float* colours[3] = {red, blue, blue};
  for (int lane = 0; lane < 3; ++lane) {
    const float x = 20 + 40.0f * lane;
    const Seg sides[4] = {
        {x, 50, x + 20, 50}, {x + 20, 50, x + 20, 90}, {x + 20, 90, x, 90}, {x, 90, x, 50}};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(lane * 10 + k);
      const float* c = colours[lane];
      ExpectSegment(calls[1 + 4 * lane + k], sides[k], c[0], c[1], c[2]);
    }
  }
  // Kept: a frame without a record draws them again; the second text goes 20 pixels lower.
  auto second = Record();
  Lane(second.get(), 0, 3, 2, 1, 2, 3);
  Lane(second.get(), 1, 4, 1, 5, 6, 4);
  second->flags &= ~INTEL_TPS_RULE;  // statistics alone: the states stay
  EXPECT_EQ(Show(second.get(), 1040).size(), 2u + 8);
  const auto again = Show(nullptr, 1080);
  ASSERT_EQ(again.size(), 2u + 8);
  EXPECT_EQ(again[0].text, CodePoints("L1:F1 V2"));
  EXPECT_EQ(again[5].text, CodePoints("L2:F5 V6"));
  EXPECT_FLOAT_EQ(again[5].at.fY, 100.0f / kH);
  EXPECT_EQ(again[1].color.fR, 1.0f);  // lane 1 still red
  // The lane list again: the states follow the statistics.
  second->flags |= INTEL_TPS_RULE;
  const auto turned = Show(second.get(), 1120);
  ASSERT_EQ(turned.size(), 2u + 8);
  EXPECT_EQ(turned[1].color.fB, 1.0f);  // lane 1 state 2: blue
  EXPECT_EQ(turned[6].color.fR, 1.0f);  // lane 2 state 1: red
}

TEST_F(Traffic, LaneCountsAboveEightAreCapped) {
  auto r = Record();
  for (uint32_t i = 0; i < 8; ++i) Lane(r.get(), i, i, 1, i, i, i);
  r->tps_info.count = 200;
  r->tps_rules.count = 0xFFFFFFFF;
  r->tps_rules.rules[0].point_count = 1000;
  const auto calls = Show(r.get(), 0);
  EXPECT_EQ(r->tps_info.count, 8u);
  EXPECT_EQ(r->tps_rules.count, 8u);
  size_t texts = 0, lines = 0;
  for (const Call& c : calls) texts += c.kind == Call::kFont, lines += c.kind == Call::kLines;
  // Two texts fit the 100-pixel window (at 80 and 100; the third would sit at 120). Lane 0 has
  // 10 points, the last 6 at (0, 0): 5 sides of non-zero length; the others 4 sides each.
  EXPECT_EQ(texts, 2u);
  EXPECT_EQ(lines, 5u + 7 * 4);
}

void PutBox(_INTEL_INFO* r, int i, const char* text, size_t length, float left, float top, float wf,
            float hf, bool background) {
  OSD_TEXT_BOX b{};
  b.background = background ? 1 : 0;
  const float bg[4] = {0.2f, 0.4f, 0.6f, 0.5f}, fg[4] = {1, 1, 0, 0.3f};
  memcpy(b.background_color, bg, sizeof bg);
  memcpy(b.text_color, fg, sizeof fg);
  b.left = left, b.top = top, b.width_factor = wf, b.height_factor = hf;
  memcpy(b.text, text, length);
  memcpy(r->type9 + offsetof(OSD_TEXT_BOXES, boxes) + i * sizeof b, &b, sizeof b);
  r->type9[0] = static_cast<uint8_t>(i + 1);
  r->flags |= INTEL_TYPE9_BITS;
}

TEST_F(Traffic, TextBoxesAreDrawnWithTheirSizesColoursAndBackgrounds) {
  r_.RenderPrivateData(PRIV_KIND_OSD, 1);
  auto r = Record();
  // GB2312 for U+4E2D U+6587 ("zhong wen"), then ASCII.
  PutBox(r.get(), 0,
         "\xD6\xD0\xCE\xC4"
         "A",
         5, 0.25f, 0.5f, 0.1f, 0.2f, true);
  // 60 bytes without a terminator: all 60 read, not one more.
  std::string sixty(60, 'x');
  PutBox(r.get(), 1, sixty.data(), 60, 0.5f, 0.1f, 0.05f, 0.15f, false);
  r->type9[offsetof(OSD_TEXT_BOXES, boxes) + 2 * sizeof(OSD_TEXT_BOX)] = 'y';  // next box's byte
  const auto calls = Show(r.get(), 0);
  ASSERT_EQ(calls.size(), 2u);
  const Call& a = calls[0];
  EXPECT_EQ(a.text, (std::vector<uint32_t>{0x4E2D, 0x6587, 'A'}));
  EXPECT_FLOAT_EQ(a.at.fX, 0.25f);
  EXPECT_FLOAT_EQ(a.at.fY, 0.5f);
  EXPECT_EQ(a.glyph_width, 20);   // 0.1 x 200
  EXPECT_EQ(a.glyph_height, 20);  // 0.2 x 100
  EXPECT_EQ(a.color.fR, 1.0f);
  EXPECT_EQ(a.color.fG, 1.0f);
  EXPECT_EQ(a.color.fB, 0.0f);
  EXPECT_EQ(a.color.fA, 1.0f);  // the drawing layer draws texts opaque
  EXPECT_TRUE(a.background);
  EXPECT_FLOAT_EQ(a.background_color.fR, 0.2f);
  EXPECT_FLOAT_EQ(a.background_color.fG, 0.4f);
  EXPECT_FLOAT_EQ(a.background_color.fB, 0.6f);
  EXPECT_FLOAT_EQ(a.background_color.fA, 0.5f);
  const Call& b = calls[1];
  EXPECT_EQ(b.text, std::vector<uint32_t>(60, 'x'));
  EXPECT_EQ(b.glyph_width, 10);
  EXPECT_EQ(b.glyph_height, 15);
  EXPECT_FALSE(b.background);
  EXPECT_EQ(b.background_color.fA, 0.0f);
  // Off (as at creation), or without the type-9 bits: nothing.
  r_.RenderPrivateData(PRIV_KIND_OSD, 0);
  EXPECT_TRUE(Show(r.get(), 40).empty());
  r_.RenderPrivateData(PRIV_KIND_OSD, 1);
  r->flags &= ~INTEL_TYPE9_BITS;
  EXPECT_TRUE(Show(r.get(), 80).empty());
}

TEST_F(Traffic, HostileTextBoxesAreCappedOrNotDrawn) {
  r_.RenderPrivateData(PRIV_KIND_OSD, 1);
  auto r = Record();
  for (int i = 0; i < OSD_MAX_TEXT_BOXES; ++i)
    PutBox(r.get(), i, "T", 1, 0.1f, 0.1f, 0.1f, 0.1f, false);
  r->type9[0] = 255;
  EXPECT_EQ(Show(r.get(), 0).size(), static_cast<size_t>(OSD_MAX_TEXT_BOXES));
  // No number, negative or above the window: not drawn; a corner outside the window neither.
  const float bad[][4] = {{NAN, 0.1f, 0.1f, 0.1f},  {0.1f, -0.1f, 0.1f, 0.1f},
                          {0.1f, 0.1f, 1.5f, 0.1f}, {0.1f, 0.1f, 0.1f, INFINITY},
                          {1.2f, 0.1f, 0.1f, 0.1f}, {0.1f, NAN, 0.1f, 0.1f}};
  for (const auto& v : bad) {
    auto h = Record();
    PutBox(h.get(), 0, "T", 1, v[0], v[1], v[2], v[3], true);
    EXPECT_TRUE(Show(h.get(), 40).empty()) << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
  }
}

}  // namespace
