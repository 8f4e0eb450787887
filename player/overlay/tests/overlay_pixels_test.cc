// The traffic, face, text-box and fire overlays drawn by the render library into an off-screen
// view, judged pixel by pixel against Cairo drawing the shapes the test expects (written here from
// the drawing rules, not taken from the renderer): against the same picture without overlays, a
// changed pixel lies within 2 pixels of what Cairo covers or inside a text's zone, the pixels
// Cairo covers fully hold its colour, and each text changes pixels in its zone in its colour.
#include <cairo/cairo.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fire_overlay.h"
#include "frame_node.h"
#include "osd_text_boxes.h"
#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"
#include "qv_testing/judge.h"
#include "sr_api.h"
#include "zq_private_renderer.h"

namespace {

constexpr int kW = 320, kH = 240;

struct Segment {
  float x0, y0, x1, y1;  // window pixels
  int r, g, b;
  int width = 2;
};

// A text's place and the colour its glyphs are drawn in; `background` when the zone is filled.
struct Zone {
  int left, top, right, bottom;
  int r, g, b;
  bool background = false;
};

std::vector<Segment> Joined(const std::vector<std::pair<float, float>>& p, bool closed, int r,
                            int g, int b) {
  std::vector<Segment> s;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    s.push_back({p[i].first, p[i].second, p[i + 1].first, p[i + 1].second, r, g, b});
  }
  if (closed) s.push_back({p.back().first, p.back().second, p[0].first, p[0].second, r, g, b});
  return s;
}

class OverlayPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_JUDGED_BY_LIBRARY("cairo");
    context_ = platform::GlContext::Create(platform::GlContext::Api::kGles2);
    ASSERT_TRUE(context_ && context_->MakeCurrent()) << "no OpenGL ES context";
    view_ = platform::GlOffscreenView::Create(kW, kH);
    ASSERT_NE(view_, nullptr);
    handle_ = SR_CreateHandle();
    ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
    ASSERT_EQ(SR_AddSubPort(handle_, &sub_, nullptr, 0), SR_OK);
    ASSERT_EQ(SR_SetWndResolution(handle_, sub_, kW, kH), SR_OK);
    ASSERT_EQ(SR_SetFontPath(handle_, sub_, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"),
              SR_OK);
    // A mid-grey picture, so that every overlay colour shows.
    picture_.assign(kW * kH * 3 / 2, 128);
    memset(picture_.data(), 110, kW * kH);
    plain_ = Show(nullptr, nullptr, 0, -1);
  }
  void TearDown() override {
    if (handle_ != nullptr) SR_DestroyHandle(handle_);
  }

  struct Frame {
    CZQ_PRIVATE_RENDERER* renderer;
    _INTEL_INFO* record;
    uint32_t stamp;
    int rotation;
    void* handle;
  };
  // The view's picture, top row first, RGBA; the renderer draws the record over it when given.
  std::vector<uint8_t> Show(CZQ_PRIVATE_RENDERER* r, _INTEL_INFO* record, uint32_t stamp,
                            int rotation) {
    Frame f{r, record, stamp, rotation, handle_};
    SR_SetCallBack(
        handle_, sub_,
        r == nullptr ? nullptr
                     : +[](int sub, void*, void* user) {
                         auto* f = static_cast<Frame*>(user);
                         DATA_NODE node =
                             overlay_test::FrameNode(f->record, kW, kH, f->stamp);
                         f->renderer->DoDisplayCallBack(nullptr, &node, f->handle, sub, kW, kH,
                                                        f->rotation);
                       },
        &f, 0);
    view_->Bind();
    EXPECT_EQ(SR_UpdateFrameData(handle_, picture_.data(), kW, kH, nullptr, nullptr, &sub_), SR_OK);
    EXPECT_EQ(SR_Display(handle_, sub_), SR_OK);
    const std::vector<uint8_t> up = view_->Present();
    std::vector<uint8_t> down(up.size());
    for (int y = 0; y < kH; ++y) {
      memcpy(&down[size_t(y) * kW * 4], &up[size_t(kH - 1 - y) * kW * 4], size_t(kW) * 4);
    }
    return down;
  }

  // The judgement of one frame against Cairo's drawing of `segments` and the text `zones`.
  void Judge(const std::vector<uint8_t>& on, const std::vector<Segment>& segments,
             const std::vector<Zone>& zones) {
    ASSERT_EQ(on.size(), plain_.size());
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
    cairo_t* cr = cairo_create(s);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (const Segment& g : segments) {
      cairo_set_source_rgb(cr, g.r / 255.0, g.g / 255.0, g.b / 255.0);
      cairo_set_line_width(cr, g.width);
      cairo_move_to(cr, g.x0, g.y0);
      cairo_line_to(cr, g.x1, g.y1);
      cairo_stroke(cr);
    }
    cairo_surface_flush(s);
    const uint8_t* judge = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    auto cairo_at = [&](int x, int y) {
      uint32_t v;
      memcpy(&v, judge + size_t(y) * stride + size_t(x) * 4, 4);
      return v;
    };
    auto near_cover = [&](int x, int y) {
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int X = x + dx, Y = y + dy;
          if (X >= 0 && X < kW && Y >= 0 && Y < kH && (cairo_at(X, Y) >> 24) != 0) return true;
        }
      }
      return false;
    };
    size_t outside = 0, solid = 0, solid_ok = 0;
    std::vector<size_t> zone_changed(zones.size(), 0), zone_colour(zones.size(), 0);
    int worst_solid = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* a = &on[(size_t(y) * kW + x) * 4];
        const uint8_t* b = &plain_[(size_t(y) * kW + x) * 4];
        int change = 0;
        for (int c = 0; c < 3; ++c) change = std::max(change, std::abs(int(a[c]) - int(b[c])));
        int zone = -1;
        for (size_t z = 0; z < zones.size(); ++z) {
          const Zone& e = zones[z];
          if (x >= e.left && x < e.right && y >= e.top && y < e.bottom) zone = static_cast<int>(z);
        }
        if (zone >= 0) {
          const Zone& e = zones[size_t(zone)];
          zone_changed[size_t(zone)] += change > 8;
          const int want[3] = {e.r, e.g, e.b};
          bool close = true;
          for (int c = 0; c < 3; ++c) close &= std::abs(int(a[c]) - want[c]) <= 40;
          zone_colour[size_t(zone)] += close;
          continue;
        }
        const uint32_t v = cairo_at(x, y);
        if ((v >> 24) == 255) {
          ++solid;
          const int want[3] = {int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)};
          int d = 0;
          for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[c]) - want[c]));
          worst_solid = std::max(worst_solid, d);
          solid_ok += d <= kSolidTolerance;
        }
        if (change > 8 && !near_cover(x, y)) ++outside;
      }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    EXPECT_EQ(outside, 0u) << "pixels changed away from the shapes";
    if (!segments.empty()) {
      EXPECT_GT(solid, 0u);
    }
    printf("judged: %zu fully covered, %zu in colour, worst %d; zones", solid, solid_ok,
           worst_solid);
    for (size_t z = 0; z < zones.size(); ++z) printf(" %zu/%zu", zone_changed[z], zone_colour[z]);
    printf("\n");
    EXPECT_GE(solid_ok * 100, solid * kSolidShare)
        << solid_ok << " of " << solid << " fully covered pixels in their colour; worst "
        << worst_solid;
    for (size_t z = 0; z < zones.size(); ++z) {
      const Zone& e = zones[z];
      const size_t area = size_t(e.right - e.left) * size_t(e.bottom - e.top);
      EXPECT_GE(zone_changed[z], 10u) << "zone " << z;
      // A filled zone is mostly its colour; glyphs cover a part of theirs.
      EXPECT_GE(zone_colour[z], e.background ? area / 3 : 10) << "zone " << z;
    }
  }

  // Measured: every fully covered pixel within 15 of Cairo's colour (lines of width 2 on
  // llvmpipe; 177 to 1117 such pixels a frame).
  static constexpr int kSolidTolerance = 16;
  static constexpr size_t kSolidShare = 98;

  std::unique_ptr<platform::GlContext> context_;
  std::unique_ptr<platform::GlOffscreenView> view_;
  void* handle_ = nullptr;
  int sub_ = -1;
  std::vector<uint8_t> picture_, plain_;
  int owner_ = 0;
};

std::unique_ptr<_INTEL_INFO> Record() {
  std::unique_ptr<_INTEL_INFO> r(new _INTEL_INFO);
  memset(r.get(), 0, sizeof(_INTEL_INFO));
  return r;
}

TEST_F(OverlayPixels, TheFaceRuleIsBlueRedWhileAlarmedAndBlueAgainAfterThreeSeconds) {
  CZQ_PRIVATE_RENDERER r(0, &owner_);
  auto rec = Record();
  rec->flags = INTEL_FACE_RULE;
  rec->face_rule.value1 = 1;
  rec->face_rule.polygon.point_count = 3;
  rec->face_rule.polygon.points[0] = {0.1f, 0.1f};
  rec->face_rule.polygon.points[1] = {0.5f, 0.1f};
  rec->face_rule.polygon.points[2] = {0.5f, 0.5f};
  const std::vector<std::pair<float, float>> corners = {{32, 24}, {160, 24}, {160, 120}};
  {
    SCOPED_TRACE("blue");
    Judge(Show(&r, rec.get(), 1000, -1), Joined(corners, true, 0, 0, 255), {});
  }
  rec->flags |= INTEL_ALARM;
  rec->mask_alarm = 1;
  rec->alarm[0].count = 1;
  rec->alarm[0].alarms[0].rule.type_bit = 0x4000;
  {
    SCOPED_TRACE("alarmed");
    Judge(Show(&r, rec.get(), 2000, -1), Joined(corners, true, 255, 0, 0), {});
  }
  rec->flags &= ~INTEL_ALARM;
  {
    SCOPED_TRACE("held");
    Judge(Show(&r, rec.get(), 5000, -1), Joined(corners, true, 255, 0, 0), {});
  }
  {
    SCOPED_TRACE("over");
    Judge(Show(&r, rec.get(), 5001, -1), Joined(corners, true, 0, 0, 255), {});
  }
}

TEST_F(OverlayPixels, AnIncidentIsARedArrow) {
  struct {
    const char* name;
    float x0, y0, x1, y1;
    int rotation;
    std::vector<Segment> shapes;
  } const cases[] = {
      // E - 8 (cos 30, sin 30) and E - 8 (cos -30, sin -30), offsets truncated: E - (6, +-3).
      {"level",
       0.1f,
       0.5f,
       0.6f,
       0.5f,
       -1,
       {{32, 120, 192, 120, 255, 0, 0},
        {186, 117, 192, 120, 255, 0, 0},
        {186, 123, 192, 120, 255, 0, 0}}},
      // Turned by code 0, (x, y) to (y, 1 - x): from (80, 210) to (240, 90); the angle
      // atan(-120 / 160) = -36.87 degrees is taken as -36: barbs at E - 8 (cos -6, sin -6) =
      // E - (7, -0) and E - 8 (cos -66, sin -66) = E - (3, -7).
      {"turned",
       0.125f,
       0.25f,
       0.625f,
       0.75f,
       0,
       {{80, 210, 240, 90, 255, 0, 0},
        {233, 90, 240, 90, 255, 0, 0},
        {237, 97, 240, 90, 255, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CZQ_PRIVATE_RENDERER r(0, &owner_);
    auto rec = Record();
    rec->flags = INTEL_INCIDENT;
    rec->incident.flag1 = 1;
    rec->incident.norm1[0] = c.x0, rec->incident.norm1[1] = c.y0;
    rec->incident.norm1[2] = c.x1, rec->incident.norm1[3] = c.y1;
    Judge(Show(&r, rec.get(), 0, c.rotation), c.shapes, {});
  }
}

TEST_F(OverlayPixels, LanesShowTheirStateAndTheirFigures) {
  CZQ_PRIVATE_RENDERER r(0, &owner_);
  auto rec = Record();
  rec->flags = INTEL_TPS_INFO | INTEL_TPS_RULE;
  rec->tps_info.count = rec->tps_rules.count = 2;
  const uint32_t flows[2] = {120, 0xFFFF}, states[2] = {1, 2};
  for (int i = 0; i < 2; ++i) {
    ZQI_ITS_TPS_LANE& s = rec->tps_info.lanes[i];
    s.field1 = 4 + i, s.field3 = states[i], s.field4 = flows[i], s.field5 = 45;
    ZQI_ITS_TPS_RULE& l = rec->tps_rules.rules[i];
    l.field1 = static_cast<uint8_t>(4 + i);
    l.point_count = 4;
    const float x = 0.5f + 0.25f * i;
    l.points[0] = {x, 0.5f}, l.points[1] = {x + 0.125f, 0.5f};
    l.points[2] = {x + 0.125f, 0.875f}, l.points[3] = {x, 0.875f};
  }
  std::vector<Segment> shapes =
      Joined({{160, 120}, {200, 120}, {200, 210}, {160, 210}}, true, 255, 0, 0);
  for (const Segment& s :
       Joined({{240, 120}, {280, 120}, {280, 210}, {240, 210}}, true, 0, 0, 255)) {
    shapes.push_back(s);
  }
  // "L1:F120 V45" in black, 16 pixels a glyph, from (20, 80); the second lane has no text.
  Judge(Show(&r, rec.get(), 0, -1), shapes, {{18, 78, 150, 100, 0, 0, 0}});
}

TEST_F(OverlayPixels, TextBoxesWithAndWithoutBackground) {
  CZQ_PRIVATE_RENDERER r(0, &owner_);
  r.RenderPrivateData(PRIV_KIND_OSD, 1);
  auto rec = Record();
  rec->flags = INTEL_TYPE9_BITS;
  OSD_TEXT_BOXES boxes{};
  boxes.count = 2;
  // On a green background: white glyphs of 16 x 24 at (160, 24).
  OSD_TEXT_BOX& a = boxes.boxes[0];
  a.background = 1;
  const float green[4] = {0, 0.8f, 0, 1}, white[4] = {1, 1, 1, 1}, yellow[4] = {1, 1, 0, 1};
  memcpy(a.background_color, green, sizeof green);
  memcpy(a.text_color, white, sizeof white);
  a.left = 0.5f, a.top = 0.1f, a.width_factor = 0.05f, a.height_factor = 0.1f;
  memcpy(a.text, "GATE 3", 6);
  // Yellow glyphs alone at (32, 168).
  OSD_TEXT_BOX& b = boxes.boxes[1];
  memcpy(b.text_color, yellow, sizeof yellow);
  b.left = 0.1f, b.top = 0.7f, b.width_factor = 0.05f, b.height_factor = 0.1f;
  memcpy(b.text, "EXIT", 4);
  memcpy(rec->type9, &boxes, sizeof boxes);
  const std::vector<uint8_t> on = Show(&r, rec.get(), 0, -1);
  // The background's colour where the glyphs are not: most of a box that holds the text.
  Judge(on, {}, {{154, 22, 230, 54, 0, 204, 0, true}, {30, 166, 120, 198, 255, 255, 0}});
  // The white glyphs lie in the green box.
  size_t white_px = 0;
  for (int y = 24; y < 50; ++y) {
    for (int x = 160; x < 268; ++x) {
      const uint8_t* p = &on[(size_t(y) * kW + x) * 4];
      white_px += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  }
  EXPECT_GE(white_px, 30u);
}

// Fire mode 3 takes the pack's colours and font scale as mode 2 does, with its texts shown: the
// box in colour B (select 0), the cross in cyan, its index label in the box's colour, the
// temperature line in the pack's text colour and the distance in yellow.
TEST_F(OverlayPixels, FireModeThreeDrawsInThePacksColours) {
  CZQ_PRIVATE_RENDERER r(0, &owner_);
  std::string pack(FIRE_PACK_SIZE, '\0');
  auto put16 = [&](size_t at, uint16_t v) { memcpy(&pack[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&pack[at], &v, 4); };
  pack[FIRE_POINT_COUNT] = 1;
  pack[FIRE_HIDE_TEXT] = 0;
  put16(FIRE_COLOR_A, 0xFC00);     // red: not chosen
  put16(FIRE_COLOR_B, 0x83E0);     // green (0, 248, 0)
  put16(FIRE_TEXT_COLOR, 0xFC1F);  // magenta (248, 0, 248)
  pack[FIRE_FONT_SCALE] = 8;       // N = 1
  pack[FIRE_LANGUAGE] = 1;
  put32(FIRE_DISTANCE, 25);
  put32(FIRE_MODE, 3);
  uint8_t* p = reinterpret_cast<uint8_t*>(&pack[FIRE_POINTS]);
  p[0] = 0;  // colour B
  const uint16_t hottest = 57;
  memcpy(p + 2, &hottest, 2);
  const float where[6] = {0.2f, 0.8f, 0.25f, 0.25f, 0.5f, 0.5f};
  memcpy(p + 4, where, sizeof where);
  auto rec = Record();
  rec->flags = INTEL_FIRE;
  memcpy(rec->fire, pack.data(), FIRE_PACK_SIZE);
  // The box (80, 60)-(240, 180), its left side from one pixel above the top; the cross at
  // (0.2, 0.8) of the box, 4 pixels each way.
  std::vector<Segment> shapes = {
      {80, 60, 240, 60, 0, 248, 0},      {240, 60, 240, 180, 0, 248, 0},
      {240, 180, 80, 180, 0, 248, 0},    {80, 59, 80, 180, 0, 248, 0},
      {108, 156, 116, 156, 0, 255, 255}, {112, 152, 112, 160, 0, 255, 255}};
  // Label size min(160, 120) / 3 = 40 at (160 - 10, 60 + 30); the temperature line (font 10)
  // at (12.8, 33.6); the distance at (224, 201.6).
  const std::vector<Zone> texts = {{146, 86, 200, 135, 0, 248, 0},
                                   {10, 31, 160, 48, 248, 0, 248},
                                   {222, 199, 320, 216, 255, 255, 0}};
  Judge(Show(&r, rec.get(), 0, -1), shapes, texts);
}

}  // namespace
