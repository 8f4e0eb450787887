// Rules several overlays share: how long an alarm shows, how a small box is widened, and the
// ARGB1555 colours the packs carry.
#ifndef QV_PLAYER_OVERLAY_OVERLAY_RULES_H_
#define QV_PLAYER_OVERLAY_OVERLAY_RULES_H_

#include <stdint.h>

#include <cmath>

#include "idisplay.h"

namespace overlay_rules {

// An alarm raised at `stamp` still shows at `now` for 3 s of media time.
inline bool AlarmHeld(uint32_t alarm, uint32_t stamp, uint32_t now) {
  return alarm != 0 && now >= stamp && now - stamp <= 3000;
}

// An extent below 20 picture pixels grows to 20 along its axis: 10 each way, all towards the
// end near the start edge, all towards the start when the end would pass the picture.
inline void WidenTo20(float* start, float* extent, float size) {
  if (*extent < 0) *start += *extent, *extent = -*extent;
  if (*extent >= 20) return;
  float grow_before = 10;
  if (*start < 10) {
    grow_before = 0;
  } else if (*start + *extent + 10 > size) {
    grow_before = 20;
  }
  *start -= grow_before;
  *extent += 20;
}

// Five bits a component, scaled by 8; the top bit is the opacity.
inline tagVRColor Argb1555(uint16_t c) {
  auto part = [c](int shift) { return static_cast<float>((c >> shift & 0x1F) << 3) / 255.0f; };
  return tagVRColor{part(10), part(5), part(0), (c & 0x8000) != 0 ? 1.0f : 0.0f};
}

// The ends of an arrowhead's two barbs at E for a segment from S to E (window pixels): 16 back
// and 4 aside on a vertical segment, else 8 back at 30 degrees either side of the segment's angle
// taken in whole degrees, each offset truncated to whole pixels.
inline void ArrowBarbs(float sx, float sy, float ex, float ey, float barbs[2][2]) {
  if (sx == ex) {
    const float back = sy < ey ? -16.0f : 16.0f;
    barbs[0][0] = ex - 4, barbs[0][1] = ey + back;
    barbs[1][0] = ex + 4, barbs[1][1] = ey + back;
    return;
  }
  constexpr double kPi = 3.1415926;
  const int theta = static_cast<int>(std::atan((ey - sy) / (ex - sx)) * 180 / kPi);
  const double sign = sx < ex ? -1 : 1;
  for (int i = 0; i < 2; ++i) {
    const double r = (theta + (i == 0 ? 30 : -30)) * kPi / 180;
    barbs[i][0] = ex + static_cast<float>(static_cast<int>(sign * 8 * std::cos(r)));
    barbs[i][1] = ey + static_cast<float>(static_cast<int>(sign * 8 * std::sin(r)));
  }
}

}  // namespace overlay_rules

#endif  // QV_PLAYER_OVERLAY_OVERLAY_RULES_H_
