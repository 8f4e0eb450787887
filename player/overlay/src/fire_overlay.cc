// Fire and ship detection overlays of the private-data renderer: the second-generation fire
// display (temperatures, distance, point crosses, boxes with their index), the legacy fire
// boxes and the two ship packs of the intelligent-video step. The packs come from other
// participants' streams: every count is capped before it indexes a pack, and coordinates that
// are not finite stay off the window.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "overlay_rules.h"
#include "zq_private_renderer.h"

namespace {

using overlay_rules::AlarmHeld;
using overlay_rules::Argb1555;
using overlay_rules::WidenTo20;

constexpr uint8_t kShipAlarmFlags = 0x18;  // flag bits 3 and 4

constexpr tagVRColor kRed{1, 0, 0, 1};
constexpr tagVRColor kYellow{1, 1, 0, 1};
constexpr tagVRColor kCyan{0, 1, 1, 1};
constexpr tagVRColor kClear{0, 0, 0, 0};
constexpr tagVRColor kShipRegion{42 / 255.0f, 232 / 255.0f, 1, 1};
constexpr tagVRColor kShipLine{1, 251 / 255.0f, 83 / 255.0f, 1};
constexpr tagVRColor kShipLineAlarm{242 / 255.0f, 36 / 255.0f, 58 / 255.0f, 1};
constexpr tagVRColor kShipNormal{43 / 255.0f, 221 / 255.0f, 54 / 255.0f, 1};
constexpr tagVRColor kShipAlarm{248 / 255.0f, 38 / 255.0f, 61 / 255.0f, 1};

// Copies the bytes out instead of casting the pointer, because fields in a byte pack carry no
// alignment guarantee. The value is taken in the host's byte order and the offset is not checked,
// so the pack's size must be tested before a read.
template <typename T>
T At(const uint8_t* pack, size_t offset) {
  T v;
  memcpy(&v, pack + offset, sizeof v);
  return v;
}

// A normalised value from a pack: not finite reads as 0, and far-off values are held near the
// window so that pixel arithmetic stays finite.
float Unit(const uint8_t* pack, size_t offset) {
  // The self-comparison fails only for NaN, which std::clamp would pass through and which has no
  // defined conversion to int. An infinity passes the test and is clamped to 4 or -4.
  const float v = At<float>(pack, offset);
  return v == v ? std::clamp(v, -4.0f, 4.0f) : 0.0f;
}

// Whole pixels; held within a range an int holds, whatever the picture size.
int Whole(float v) { return static_cast<int>(std::clamp(v, -1e7f, 1e7f)); }
float Trunc(float v) { return static_cast<float>(Whole(v)); }

// A box (x, y, width, height, normalised) in window pixels, turned with the picture.
void BoxToWindow(const uint8_t* box, int rotation, float W, float H, float out[4]) {
  // `out` receives edges (left, top, right, bottom), not a size. The box is turned while still
  // normalised, and the far edges are truncated from the sum: x 0.25 and w 0.5 in a 1001-pixel
  // window give 250 and 750.
  float x = Unit(box, 0), y = Unit(box, 4), w = Unit(box, 8), h = Unit(box, 12);
  if (rotation != -1) CZQ_PRIVATE_RENDERER::RotateTarget(&x, &y, &w, &h, rotation);
  out[0] = Trunc(x * W), out[1] = Trunc(y * H), out[2] = Trunc((x + w) * W);
  out[3] = Trunc((y + h) * H);
}

}  // namespace

void CZQ_PRIVATE_RENDERER::DrawOutline(float left, float top, float right, float bottom,
                                       const tagVRColor& color) {
  tagVRColor c = color;
  tagVRPoint tl{left, top}, tr{right, top}, br{right, bottom}, bl{left, bottom};
  // The left side reaches one pixel past the top so that the corner shows no notch.
  tagVRPoint up{left, top >= 1 ? top - 1 : top};
  layer_->DrawLine(&tl, nullptr, nullptr, &tr, &c, 2, 0, 0, 0);
  layer_->DrawLine(&tr, nullptr, nullptr, &br, &c, 2, 0, 0, 0);
  layer_->DrawLine(&br, nullptr, nullptr, &bl, &c, 2, 0, 0, 0);
  layer_->DrawLine(&up, nullptr, nullptr, &bl, &c, 2, 0, 0, 0);
}

// Draws from the pack kept in `fire_`. Modes 1 to 3 belong to the second-generation display; a
// mode 0 pack is left to DrawFireShipPacks, which draws from its own copy in `fire_ship_`.
void CZQ_PRIVATE_RENDERER::DrawFireInfo() {
  if (fire_.size() < FIRE_PACK_SIZE) return;
  const uint32_t mode = At<uint32_t>(fire_.data(), FIRE_MODE);
  if (mode >= 1 && mode <= 3) DrawFFDAlarmInfoSec(fire_.data());
}

// Bits of `fire_subs_` pick the parts: 0x2 temperatures, 0x8 distance, 0x4 crosses, 0x1 boxes.
// Modes 2 and 3 take the temperature and box colours, the font scale and the text switch from the
// pack; otherwise fixed ones apply. The capped point count is written back into the pack.
void CZQ_PRIVATE_RENDERER::DrawFFDAlarmInfoSec(uint8_t* pack) {
  if (view_ == nullptr || layer_ == nullptr) return;
  pack[FIRE_POINT_COUNT] = std::min<uint8_t>(pack[FIRE_POINT_COUNT], FIRE_MAX_POINTS);
  const int n = pack[FIRE_POINT_COUNT];
  const uint32_t mode = At<uint32_t>(pack, FIRE_MODE);
  const bool own = mode == 2 || mode == 3;
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  if (!(W > 0 && H > 0)) return;
  const float scale = static_cast<float>(pack[FIRE_FONT_SCALE]) / 8.0f;
  const bool texts = !(own && pack[FIRE_HIDE_TEXT] == 1);
  const bool english = pack[FIRE_LANGUAGE] == 1;
  // A 24th of the window height, in modes 2 and 3 times the pack's eighths: 1080 gives 45, and a
  // scale byte of 4 makes it 22. The floor of 2 also catches a scale byte of 0.
  int font = static_cast<int>(window_height_ / 24);
  if (own) font = static_cast<int>(static_cast<float>(font) * scale);
  font = std::max(font, 2);
  char text[64];
  auto point = [pack](int i) { return pack + FIRE_POINTS + i * FIRE_POINT_SIZE; };

  if ((fire_subs_ & 0x2) && texts) {
    tagVRColor c = own ? Argb1555(At<uint16_t>(pack, FIRE_TEXT_COLOR)) : kYellow;
    for (int i = 0; i < n; ++i) {
      const int temperature = At<uint16_t>(point(i), 2);
      snprintf(text, sizeof text,
               english ? "%d: MaxTEMP %d\xE2\x84\x83\n" : "%d: 最高%d\xE2\x84\x83\n", i + 1,
               temperature);
      tagVRRectF r{(0.14f * H + static_cast<float>(i * font)) / H, 0, 0.04f, 0};
      MOB_DrawFont(&r, text, font, font, &c, 0);
    }
  }
  const int32_t distance = At<int32_t>(pack, FIRE_DISTANCE);
  if ((fire_subs_ & 0x8) && texts && distance != -1) {
    snprintf(text, sizeof text, english ? "Distance: %dm\n" : "距离: %dm\n", distance);
    tagVRRectF r{0.84f, 0, 0.70f, 0};
    tagVRColor c = kYellow;
    MOB_DrawFont(&r, text, font, font, &c, 0);
  }
  // The texts above need only the window size. Crosses and boxes divide by the picture size, so
  // without one they are skipped.
  if (picture_width_ == 0 || picture_height_ == 0) return;
  if (fire_subs_ & 0x4) {
    const float PW = static_cast<float>(picture_width_), PH = static_cast<float>(picture_height_);
    const float sx = W / PW, sy = H / PH;
    tagVRColor c = kCyan;
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = point(i);
      const float bx = Unit(p, 12), by = Unit(p, 16), bw = Unit(p, 20), bh = Unit(p, 24);
      // The point is stored as fractions of its box, not of the picture: box x 0.5, width 0.25 and
      // fraction 0.5 give 0.625, which is pixel 625 of a 1000-pixel picture.
      float x = (bx + Unit(p, 4) * bw) * PW, y = (by + Unit(p, 8) * bh) * PH;
      // Holding the centre 4 pixels inside the picture keeps the whole cross on it. The arms are 4
      // picture pixels long, so they grow with the window: 8 window pixels each at a scale of 2.
      x = std::max(4.0f, std::min(x, PW - 4)), y = std::max(4.0f, std::min(y, PH - 4));
      tagVRPoint l{Trunc((x - 4) * sx), Trunc(y * sy)}, r{Trunc((x + 4) * sx), Trunc(y * sy)};
      tagVRPoint u{Trunc(x * sx), Trunc((y - 4) * sy)}, d{Trunc(x * sx), Trunc((y + 4) * sy)};
      layer_->DrawLine(&l, nullptr, nullptr, &r, &c, 2, 0, 0, 0);
      layer_->DrawLine(&u, nullptr, nullptr, &d, &c, 2, 0, 0, 0);
    }
  }
  if (fire_subs_ & 0x1) {
    // A turned picture lies on its side: its width and height trade places.
    const bool side = rotation_ == 0 || rotation_ == 1;
    const float PW = static_cast<float>(side ? picture_height_ : picture_width_);
    const float PH = static_cast<float>(side ? picture_width_ : picture_height_);
    const float sx = W / PW, sy = H / PH;
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = point(i);
      tagVRColor c = kRed;
      // A first byte of 1 or 0 selects one of the pack's two colours; another value gives the
      // outline zero opacity.
      if (own) {
        c = p[0] == 1   ? Argb1555(At<uint16_t>(pack, FIRE_COLOR_A))
            : p[0] == 0 ? Argb1555(At<uint16_t>(pack, FIRE_COLOR_B))
                        : kClear;
      }
      float x = Unit(p, 12), y = Unit(p, 16), w = Unit(p, 20), h = Unit(p, 24);
      if (rotation_ != -1) RotateTarget(&x, &y, &w, &h, rotation_);
      float px = x * PW, py = y * PH, pw = w * PW, ph = h * PH;
      WidenTo20(&px, &pw, PW);
      WidenTo20(&py, &ph, PH);
      if (texts) {
        // A third of the shorter side. With fixed settings a 30 by 60 box gives 10, raised to 14;
        // in modes 2 and 3 the pack's scale applies and small sizes stay as they are.
        const float base = std::min(pw / 3, ph / 3);
        int size = Whole(own ? scale * base : base);
        if (!own && size < 15) size = 14;
        const int shown = Whole(static_cast<float>(size) * H / PH);
        snprintf(text, sizeof text, "%d\n", i + 1);
        tagVRRectF r{(py + ph / 4) / PH, 0, (px + pw / 2 - static_cast<float>(size) / 4) / PW, 0};
        tagVRColor label = c;  // the drawing layer makes a text's colour opaque
        MOB_DrawFont(&r, text, shown, shown, &label, 0);
      }
      DrawOutline(Trunc(px * sx), Trunc(py * sy), Trunc((px + pw) * sx), Trunc((py + ph) * sy), c);
    }
  }
}

// Copies the packs a frame flags into `fire_ship_` and then draws from the copies, so a null
// `info` or a frame without a pack shows the previous one again.
void CZQ_PRIVATE_RENDERER::DrawFireShipPacks(const _INTEL_INFO* info) {
  if (view_ == nullptr || layer_ == nullptr) return;
  FireShipState& s = fire_ship_;
  if (info != nullptr) {
    if (info->flags & INTEL_FIRE) s.fire.assign(info->fire, info->fire + sizeof info->fire);
    if (info->flags & INTEL_TYPE260) {
      s.ship.assign(info->type260, info->type260 + sizeof info->type260);
    }
    if (info->flags & INTEL_TYPE261) {
      s.ship2.assign(info->type261, info->type261 + sizeof info->type261);
    }
  }
  if (s.fire.size() >= FIRE_PACK_SIZE && At<uint32_t>(s.fire.data(), FIRE_MODE) == 0) {
    DrawFFDAlarmInfo(s.fire.data());
  }
  if (s.ship.size() >= SHIP_PACK_SIZE) DrawShipDetecInfo(s.ship.data());
  if (s.ship2.size() >= SHIP2_PACK_SIZE) DrawShipDetecInfo_EX(s.ship2.data());
}

// The pack is const here, so the cap stays in a local. Boxes go straight from fractions to window
// pixels, without the minimum size of the second-generation display.
void CZQ_PRIVATE_RENDERER::DrawFFDAlarmInfo(const uint8_t* pack) {
  const int n = std::min<int>(pack[FIRE_POINT_COUNT], FIRE_MAX_POINTS);
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = pack + FIRE_POINTS + i * FIRE_POINT_SIZE;
    float b[4];
    BoxToWindow(p + 12, rotation_, static_cast<float>(window_width_),
                static_cast<float>(window_height_), b);
    DrawOutline(b[0], b[1], b[2], b[3], kRed);
  }
}

void CZQ_PRIVATE_RENDERER::DrawShipRegion(const uint8_t* points, uint32_t count,
                                          const tagVRColor& color) {
  count = std::min<uint32_t>(count, SHIP_MAX_REGION);
  tagVRPoint p[SHIP_MAX_REGION];
  for (uint32_t i = 0; i < count; ++i)
    p[i] = ToWindow(Unit(points, 8 * i), Unit(points, 8 * i + 4));
  tagVRColor c = color;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    layer_->DrawLine(&p[i], nullptr, nullptr, &p[i + 1], &c, 2, 0, 0, 0);
  }
  if (count >= 2) layer_->DrawLine(&p[count - 1], nullptr, nullptr, &p[0], &c, 2, 0, 0, 0);
}

void CZQ_PRIVATE_RENDERER::DrawShipDetecInfo(uint8_t* pack) {
  const uint32_t mode = At<uint32_t>(pack, SHIP_MODE);
  const bool own = mode == 2 || mode == 3;
  const uint32_t points =
      std::min<uint32_t>(At<uint32_t>(pack, SHIP_REGION_COUNT), SHIP_MAX_REGION);
  // Without region points nothing of the pack is drawn, its ships and line included.
  if (points == 0) return;
  pack[SHIP_COUNT] = std::min<uint8_t>(pack[SHIP_COUNT], SHIP_MAX_SHIPS);
  const int ships = pack[SHIP_COUNT];
  // Entries of the pack's colour table in order: region, line, alarmed line, ship, alarmed ship.
  // They apply in modes 2 and 3; other modes use the fixed colours.
  auto colour = [&](int k, const tagVRColor& fixed) {
    return own ? Argb1555(At<uint16_t>(pack, SHIP_COLORS + 2 * k)) : fixed;
  };
  tagVRColor c = colour(0, kShipRegion);
  DrawShipRegion(pack + SHIP_REGION, points, c);
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  // One ship with a nonzero first byte is enough to alarm the line, so the line waits until the
  // loop has seen all ships.
  bool any = false;
  for (int i = 0; i < ships; ++i) {
    const uint8_t* ship = pack + SHIP_SHIPS + i * SHIP_SHIP_SIZE;
    any |= ship[0] != 0;
    float b[4];
    BoxToWindow(ship + 4, rotation_, W, H, b);
    DrawOutline(b[0], b[1], b[2], b[3],
                ship[0] != 0 ? colour(4, kShipAlarm) : colour(3, kShipNormal));
  }
  tagVRPoint a = ToWindow(Unit(pack, SHIP_LINE), Unit(pack, SHIP_LINE + 4));
  tagVRPoint e = ToWindow(Unit(pack, SHIP_LINE + 8), Unit(pack, SHIP_LINE + 12));
  c = any ? colour(2, kShipLineAlarm) : colour(1, kShipLine);
  layer_->DrawLine(&a, nullptr, nullptr, &e, &c, 1, 0, 0, 0);
}

// Unlike DrawShipDetecInfo it draws ships and lines even without a region, and it keeps an alarm
// table between frames so that an alarm outlasts the frame that raised it.
void CZQ_PRIVATE_RENDERER::DrawShipDetecInfo_EX(uint8_t* pack) {
  const bool own = pack[SHIP2_CUSTOM] != 0;
  auto colour = [&](int k, const tagVRColor& fixed) {
    return own ? Argb1555(At<uint16_t>(pack, SHIP2_COLORS + 2 * k)) : fixed;
  };
  const uint32_t points =
      std::min<uint32_t>(At<uint32_t>(pack, SHIP2_REGION_COUNT), SHIP_MAX_REGION);
  tagVRColor c = colour(0, kShipRegion);
  c.fA = 1;  // the region is drawn opaque whatever the pack's opacity bit
  DrawShipRegion(pack + SHIP2_REGION, points, c);

  pack[SHIP2_COUNT] = std::min<uint8_t>(pack[SHIP2_COUNT], SHIP2_MAX_SHIPS);
  const uint32_t ships = pack[SHIP2_COUNT];
  const uint32_t now = frame_stamp_;
  FireShipState& s = fire_ship_;
  // Built apart from `s.alarms`, because the old table is still searched by id while ships may
  // have changed places. A ship missing from this pack loses its entry.
  FireShipState::ShipAlarm next[SHIP2_MAX_SHIPS];
  for (uint32_t i = 0; i < ships; ++i) {
    const uint8_t* ship = pack + SHIP2_SHIPS + i * SHIP2_SHIP_SIZE;
    FireShipState::ShipAlarm e{At<uint32_t>(ship, 0), 0, now};
    for (uint32_t k = 0; k < std::min<uint32_t>(s.alarm_count, SHIP2_MAX_SHIPS); ++k) {
      if (s.alarms[k].id == e.id) {
        // The old stamp comes along, so the hold time keeps running instead of restarting.
        e.alarm = s.alarms[k].alarm, e.stamp = s.alarms[k].stamp;
        break;
      }
    }
    if (ship[6] & kShipAlarmFlags) e.alarm = 1, e.stamp = now;
    next[i] = e;
  }
  memcpy(s.alarms, next, ships * sizeof next[0]);
  s.alarm_count = ships;
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  for (uint32_t i = 0; i < ships; ++i) {
    const uint8_t* ship = pack + SHIP2_SHIPS + i * SHIP2_SHIP_SIZE;
    c = colour(3, kShipNormal);
    // With the pack's colours an alarmed ship uses entry 4 or 5 depending on byte 5, and a held
    // alarm then forces entry 5. With fixed colours the held alarm changes nothing and byte 4
    // alone decides.
    if (ship[4] != 0) c = own ? colour(ship[5] != 0 ? 4 : 5, kShipAlarm) : kShipAlarm;
    const FireShipState::ShipAlarm& e = s.alarms[i];
    if (own && AlarmHeld(e.alarm, e.stamp, now)) {
      c = colour(5, kShipAlarm);
    }
    float b[4];
    BoxToWindow(ship + 8, rotation_, W, H, b);
    DrawOutline(b[0], b[1], b[2], b[3], c);
  }
  // The pack has a fixed number of line slots instead of a count; a zero first byte marks one to
  // skip.
  for (int i = 0; i < SHIP2_MAX_LINES; ++i) {
    const uint8_t* line = pack + SHIP2_LINES + i * SHIP2_LINE_SIZE;
    if (line[0] == 0) continue;
    tagVRPoint a = ToWindow(Unit(line, 4), Unit(line, 8));
    tagVRPoint e = ToWindow(Unit(line, 12), Unit(line, 16));
    c = line[1] != 0 ? colour(2, kShipLineAlarm) : colour(1, kShipLine);
    layer_->DrawLine(&a, nullptr, nullptr, &e, &c, 2, 0, 0, 0);
  }
}
