// Thermal measurement overlay of the private-data renderer: the measurement rules of a thermal
// camera (regions, lines, points) in their normal or alarm colour with their hottest-point
// marks, ids and temperatures, or the hottest and coldest points of the whole picture; the
// last record is drawn until it is one or two seconds old.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "overlay_rules.h"
#include "thermal_info.h"
#include "zq_private_renderer.h"

namespace {

// These three colours serve every mode but 2 and 3, whose records bring their own.
constexpr tagVRColor kNormal{44 / 255.0f, 214 / 255.0f, 52 / 255.0f, 1};
constexpr tagVRColor kLevel0{248 / 255.0f, 151 / 255.0f, 65 / 255.0f, 1};
constexpr tagVRColor kLevel1{251 / 255.0f, 31 / 255.0f, 56 / 255.0f, 1};
// Frames a kept record outlives its last arrival, at most 30 frames per second and above.
constexpr uint32_t kAgeSlow = 30, kAgeFast = 60;

// The record's colours are drawn opaque whatever their opacity bit.
tagVRColor FromArgb1555(uint16_t v) {
  tagVRColor c = overlay_rules::Argb1555(v);
  c.fA = 1;
  return c;
}

// Paints one record for one frame. It keeps a reference to the record, which must outlive the
// painter, and Profile writes the capped profile count back into it.
class ThermalPainter {
 public:
  using ToWindow = std::function<tagVRPoint(float, float)>;

  ThermalPainter(IPrivateDataDisplay* layer, IFR_UPLOAD_INFO* rec, uint32_t window_width,
                 uint32_t window_height, uint32_t picture_width, uint32_t picture_height,
                 int rotation, ToWindow to_window)
      : layer_(layer),
        rec_(*rec),
        W_(static_cast<float>(window_width)),
        H_(static_cast<float>(window_height)),
        pw_(picture_width),
        ph_(picture_height),
        rotation_(rotation),
        to_window_(std::move(to_window)) {
    // Modes 2 and 3 give the font scale in eighths. At scale 4 in a 1920 x 1080 window n is 0.5,
    // so line_ is 10.8, step_ is 9.6 and the font 9 x 10 pixels. In other modes the font is 21 x
    // 21 there.
    scaled_ = rec_.mode == 2 || rec_.mode == 3;
    const float n = scaled_ ? static_cast<float>(rec_.font_scale) / 8.0f : 1.0f;
    line_ = 0.02f * H_ * n;
    step_ = 0.01f * W_ * n;
    font_width_ = static_cast<int>(scaled_ ? step_ : 0.02f * H_);
    font_height_ = static_cast<int>(scaled_ ? line_ : 0.02f * H_);
    if (scaled_) {
      // The order is normal, level 0, level 1; Alarm and RuleColour index the array by it.
      colours_[0] = FromArgb1555(rec_.normal_colour);
      colours_[1] = FromArgb1555(rec_.alarm_colour[0]);
      colours_[2] = FromArgb1555(rec_.alarm_colour[1]);
    }
  }

  void Draw(uint32_t subs) {
    // The sub-kind bits are 1 for regions and for the whole picture, 2 for lines and 4 for points.
    if (rec_.mode == 3 && rec_.whole_picture == 1) {
      if (subs & 0x1) WholePicture();
      return;
    }
    // rule_count counts usable rules, not slots. With a count of 2 and slot 1 disabled, slots 0
    // and 2 are drawn. A rule whose sub-kind is off still uses up one of the count.
    uint32_t next = 0;
    for (uint32_t n = 0; n < rec_.rule_count; ++n) {
      while (next < IFR_RULES && !Drawable(rec_.rules[next])) ++next;
      if (next == IFR_RULES) break;
      const IFR_OUTCOME_INFO& rule = rec_.rules[next++];
      if (rule.type == IFR_TYPE_POINT && (subs & 0x4)) PointRule(rule);
      if (rule.type == IFR_TYPE_LINE && (subs & 0x2)) LineRule(rule);
      if (rule.type == IFR_TYPE_REGION && (subs & 0x1)) Region(rule);
    }
  }

 private:
  static bool Drawable(const IFR_OUTCOME_INFO& r) {
    // The range test relies on the line type lying between the region and point types.
    return r.enabled != 0 && r.type >= IFR_TYPE_REGION && r.type <= IFR_TYPE_POINT;
  }

  tagVRPoint Point(const IFR_POINT& p) const {
    // Record coordinates are thousandths of the picture: 500 is its middle, passed on as 0.5.
    return to_window_(static_cast<float>(p.x) / 1000.0f, static_cast<float>(p.y) / 1000.0f);
  }

  void Line(tagVRPoint a, tagVRPoint b, const tagVRColor& colour) {
    // DrawLine takes a mutable colour, hence the copy. The zero flags select its p1 to p4 mode,
    // which divides window pixels by the window size.
    tagVRColor c = colour;
    layer_->DrawLine(&a, nullptr, nullptr, &b, &c, 1, 0, 0, 0);
  }

  void Text(float x, float y, const char* text, const tagVRColor& colour) {
    // DrawFont reads just the left and top, as fractions of the window, and refuses text that
    // starts outside 0..1.
    tagVRRectF r{y / H_, 0, x / W_, 0};
    // DrawFont sets the opacity of the colour it is given, so it gets a copy.
    tagVRColor c = colour;
    layer_->DrawFont(&r, text, font_width_, font_height_, &c, 0, 0, nullptr);
  }

  // The level-1 colour for level 1, else the level-0 one.
  const tagVRColor& Alarm(uint8_t level) const { return colours_[level == 1 ? 2 : 1]; }

  tagVRColor RuleColour(const IFR_OUTCOME_INFO& rule) const {
    tagVRColor c = colours_[0];
    // The first matching alarm decides, and id 0 marks an unused entry.
    for (const IFR_ALARM_ENTRY& a : rec_.alarms) {
      if (a.rule_id != 0 && a.rule_id == rule.id && a.rule_type == rule.type) {
        c = Alarm(a.level);
        break;
      }
    }
    // For a region, a pair entry that names it overrides the alarm colour. State 0 gives the
    // level-0 colour, state 1 the level-1 colour, and any other state leaves the colour as it was.
    // Here too the first match ends the search.
    if (rule.type != IFR_TYPE_REGION || rule.id == 0) return c;
    for (const IFR_PAIR_ENTRY& p : rec_.pairs) {
      const bool first = p.first_id == rule.id, second = p.second_id == rule.id;
      if (!first && !second) continue;
      if (p.state == 0) c = colours_[1];
      if (p.state == 1) c = colours_[2];
      break;
    }
    return c;
  }

  // The maximum temperature with one decimal and its unit; false for a value that is no
  // number.
  bool Temperature(float t, char* out, size_t size) const {
    if (!std::isfinite(t)) return false;
    static const char* const kUnits[3] = {"\xE2\x84\x83", "\xE2\x84\x89", "K"};
    // An unknown unit falls back to the first. The strings are UTF-8, which fits the gb2312
    // argument of 0 that Text passes.
    const char* unit = rec_.unit < 3 ? kUnits[rec_.unit] : kUnits[0];
    // The cap keeps both integer conversions below in range, as ten times a million still fits an
    // int.
    const float a = std::min(std::fabs(t), 1e6f);
    const int whole = static_cast<int>(a);
    // The decimal is cut off, not rounded: 36.58 gives 36 and 365 - 360 = 5, so 36.5. The clamp
    // below catches a product that rounds up to the next whole degree and would give 10.
    const int tenth = static_cast<int>(a * 10.0f) - whole * 10;
    snprintf(out, size, "%s%d.%d%s\n", t < 0 ? "-" : "", whole, std::clamp(tenth, 0, 9), unit);
    return true;
  }

  // x of a text of `length` bytes at `x` + 9, moved left by `back` steps when it would pass
  // the right edge.
  float TextX(float x, size_t length, float back) const {
    // The length is in bytes, so the newline and each byte of the unit take a step. With x 1850,
    // step 19.2 and 6 bytes in a 1920 wide window the text would end at 1974.2; 7 steps back put
    // it at 1715.6.
    if (x + 9 + static_cast<float>(length) * step_ <= W_) return x + 9;
    return x - back * step_;
  }

  void Labels(tagVRPoint at, const IFR_OUTCOME_INFO& rule, const tagVRColor& colour) {
    // Id and temperature move together: if two lines do not fit below the anchor, both go above
    // it, the id still on top.
    const bool low = at.fY + 2 * line_ > H_;
    char id[16];
    snprintf(id, sizeof id, "ID:%d\n", rule.id);
    const size_t n = strlen(id);
    Text(TextX(at.fX, n, static_cast<float>(n) + 1), low ? at.fY - 2 * line_ : at.fY, id, colour);
    char t[32];
    // Without a finite temperature the id stands alone.
    if (!Temperature(rule.max_temperature, t, sizeof t)) return;
    const size_t m = strlen(t);
    Text(TextX(at.fX, m, static_cast<float>(m) - 1), low ? at.fY - line_ : at.fY + line_, t,
         colour);
  }

  void Cross(const IFR_POINT& p, const tagVRColor& colour) {
    const tagVRPoint c = Point(p);
    // Close to the left or top edge the whole stroke across that edge is left out, not shortened.
    if (c.fX > 8) Line({c.fX - 9, c.fY}, {c.fX + 9, c.fY}, colour);
    if (c.fY > 8) Line({c.fX, c.fY - 9}, {c.fX, c.fY + 9}, colour);
  }

  // A filled 3 x 3 square with four arms from 4 to `reach` pixels, each where it fits.
  void Marker(tagVRPoint c, float reach, const tagVRColor& colour) {
    tagVRPoint corners[4] = {
        {c.fX - 1, c.fY - 1}, {c.fX + 1, c.fY - 1}, {c.fX + 1, c.fY + 1}, {c.fX - 1, c.fY + 1}};
    tagVRPoint* pts[4] = {&corners[0], &corners[1], &corners[2], &corners[3]};
    tagVRColor col = colour;
    // The filled square goes straight to the library, while the arms are queued and follow with a
    // later batch.
    layer_->DrawPolygon(pts, 4, 1, &col, 1);
    // The first arm needs its far end on the window; at a reach of 14 the centre must lie beyond
    // 13 pixels.
    if (c.fX > reach - 1) Line({c.fX - reach, c.fY}, {c.fX - 4, c.fY}, colour);
    if (c.fX + reach <= W_) Line({c.fX + 4, c.fY}, {c.fX + reach, c.fY}, colour);
    if (c.fY > reach - 1) Line({c.fX, c.fY - reach}, {c.fX, c.fY - 4}, colour);
    if (c.fY + reach <= H_) Line({c.fX, c.fY + 4}, {c.fX, c.fY + reach}, colour);
  }

  void Region(const IFR_OUTCOME_INFO& rule) {
    const uint32_t n = rule.point_count;
    // The limit protects the two arrays below.
    if (n == 0 || n > IFR_RULE_POINTS) return;
    const tagVRColor colour = RuleColour(rule);
    Cross(rule.hottest, colour);
    tagVRPoint p[IFR_RULE_POINTS];
    tagVRPoint* pts[IFR_RULE_POINTS];
    for (uint32_t i = 0; i < n; ++i) p[i] = Point(rule.points[i]), pts[i] = &p[i];
    tagVRColor col = colour;
    layer_->DrawPolygon(pts, static_cast<int>(n), 0, &col, 1);
    // The labels hang on the region's last corner.
    Labels(p[n - 1], rule, colour);
  }

  void PointRule(const IFR_OUTCOME_INFO& rule) {
    if (rule.point_count != 1) return;
    const tagVRColor colour = RuleColour(rule);
    const tagVRPoint p = Point(rule.points[0]);
    Marker(p, 14, colour);
    Labels(p, rule, colour);
  }

  void LineRule(const IFR_OUTCOME_INFO& rule) {
    const tagVRColor colour = RuleColour(rule);
    Cross(rule.hottest, colour);
    // The ends, like the profile, come from the record and not from the rule, so each line rule
    // drawn uses the same pair.
    const tagVRPoint a = Point(rec_.line_start), b = Point(rec_.line_end);
    Line(a, b, colour);
    char t[32];
    if (Temperature(rule.max_temperature, t, sizeof t)) {
      const size_t m = strlen(t);
      // Near the right edge the text shifts left by one step less than its byte count, which
      // includes the newline.
      const float x = a.fX + static_cast<float>(m) * step_ > W_
                          ? a.fX - static_cast<float>(m - 1) * step_
                          : a.fX;
      Text(x, a.fY + line_ > H_ ? a.fY - line_ : a.fY, t, colour);
    }
    Profile(a, b, colour);
  }

  // The temperature profile along the line rule, beside it.
  void Profile(tagVRPoint a, tagVRPoint b, const tagVRColor& colour) {
    // dx and dy are the line's extents in picture pixels, so the number of samples follows the
    // picture and not the window.
    const float dx =
        std::fabs(static_cast<float>(rec_.line_end.x) - static_cast<float>(rec_.line_start.x)) /
        1000.0f * static_cast<float>(pw_);
    const float dy =
        std::fabs(static_cast<float>(rec_.line_end.y) - static_cast<float>(rec_.line_start.y)) /
        1000.0f * static_cast<float>(ph_);
    const float extent = std::min(std::max(dx, dy), static_cast<float>(IFR_PROFILE));
    // No more than one sample per pixel, plus one, is drawn. A level line from 100 to 300
    // thousandths of a 1920 pixel wide picture spans 384 pixels, so at most 385 samples count; the
    // array size and the record's own count may lower that.
    const uint32_t count = std::min({rec_.profile_count, static_cast<uint32_t>(IFR_PROFILE),
                                     static_cast<uint32_t>(extent) + 1});
    // DrawThermal copies this back into the kept record, so later frames start from the capped
    // count.
    rec_.profile_count = count;
    // A segment needs two samples.
    if (count < 2) return;
    // With one picture dimension missing, samples are scaled by 1000 to avoid dividing by zero.
    const bool flat = pw_ == 0 || ph_ == 0;
    const float sx = flat ? 1000.0f : static_cast<float>(pw_);
    const float sy = flat ? 1000.0f : static_cast<float>(ph_);
    const float per = 1.0f / static_cast<float>(count);
    const bool vertical = dy > dx;
    tagVRPoint prev{};
    for (uint32_t i = 0; i < count; ++i) {
      const float s = rec_.profile[i];
      tagVRPoint p;
      if (vertical) {
        p.fX = (0.5f + s / sx) * W_;
        // The spacing is the line's extent divided by the count, so the last sample lies one step
        // short of the end.
        p.fY = std::min(a.fY, b.fY) + static_cast<float>(i) * (std::fabs(b.fY - a.fY) * per);
      } else {
        // The curve rises from 0.4 of the window height: a sample of 108 in a picture 1080 high
        // gives 0.3. Rotation 3 mirrors it to 0.7.
        float v = 0.4f - s / sy;
        if (rotation_ == 3) v = 1 - v;
        p.fX = std::min(a.fX, b.fX) + static_cast<float>(i) * (std::fabs(b.fX - a.fX) * per);
        p.fY = v * H_;
      }
      if (i > 0) Line(prev, p, colour);
      prev = p;
    }
  }

  void WholePicture() {
    if (rec_.rule_count == 0) return;
    tagVRColor hot = colours_[0], cold = colours_[0];
    const IFR_ALARM_ENTRY& a = rec_.alarms[0];
    // Just the first alarm entry counts here, and it must name the first rule as a region. Its
    // extreme field picks the mark that changes colour: 0 the hottest point, 1 the coldest.
    if (a.rule_id != 0 && a.rule_type == IFR_TYPE_REGION && a.rule_id == rec_.rules[0].id) {
      if (a.extreme == 0) hot = Alarm(a.level);
      if (a.extreme == 1) cold = Alarm(a.level);
    }
    Extreme(rec_.hottest, rec_.max_temperature, hot);
    Extreme(rec_.coldest, rec_.min_temperature, cold);
  }

  void Extreme(const IFR_POINT& at, float temperature, const tagVRColor& colour) {
    const tagVRPoint p = Point(at);
    Marker(p, 9, colour);
    char t[32];
    if (!Temperature(temperature, t, sizeof t)) return;
    const size_t m = strlen(t);
    // The value stands one line below the mark, or one line above it when the room for two lines
    // is lacking.
    Text(TextX(p.fX, m, static_cast<float>(m) - 1),
         p.fY + 2 * line_ > H_ ? p.fY - line_ : p.fY + line_, t, colour);
  }

  IPrivateDataDisplay* layer_;
  IFR_UPLOAD_INFO& rec_;
  float W_, H_;
  uint32_t pw_, ph_;
  int rotation_;
  ToWindow to_window_;
  bool scaled_ = false;
  float line_ = 0, step_ = 0;
  int font_width_ = 0, font_height_ = 0;
  tagVRColor colours_[3] = {kNormal, kLevel0, kLevel1};
};

}  // namespace

void CZQ_PRIVATE_RENDERER::DrawThermal(const _INTEL_INFO* info) {
  // The age restarts with each arriving record, whose bytes DoDisplayCallBack has stored in
  // thermal_ before this call.
  if (info != nullptr && (info->flags & INTEL_THERMAL)) thermal_age_ = 0;
  if (thermal_.size() < sizeof(IFR_UPLOAD_INFO)) return;
  if (layer_ != nullptr) {
    IFR_UPLOAD_INFO rec;
    // The kept record is a plain byte vector; copying it into a real record gives the painter
    // proper alignment.
    memcpy(&rec, thermal_.data(), sizeof rec);
    ThermalPainter painter(layer_.get(), &rec, window_width_, window_height_, picture_width_,
                           picture_height_, rotation_,
                           [this](float x, float y) { return ToWindow(x, y); });
    painter.Draw(thermal_subs_);
    // The profile count is kept as capped.
    memcpy(thermal_.data(), &rec, sizeof rec);
  }
  // At 30 frames per second or less the limit is 30. The test follows the drawing, so a record is
  // drawn on its arrival frame and on 31 more, the last at age 31, and is then cleared. Frames
  // without a layer age it too.
  const uint32_t limit = frame_rate_ <= 30 ? kAgeSlow : kAgeFast;
  if (thermal_age_ > limit) {
    thermal_.clear();
  } else {
    ++thermal_age_;
  }
}
