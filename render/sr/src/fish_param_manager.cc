/*
 * Manages up to kPorts views of one fisheye picture, which share one circle, one black flag and
 * one placement. A port is added with an effect, then SetFishParam changes its circle, angle, zoom
 * or position and rebuilds the marks or outlines of the PTZ views. These go from view coordinates
 * to the circle's unit square and from there to the visible picture or to the panorama of the
 * window port. The window port is the one port holding a window effect, and without it no marks or
 * outlines are computed. Drawing, hit testing and selection read the stored points, so they depend
 * on an earlier recompute.
 */
#include "fish_param_manager.h"

#include <math.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "render_log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kSectorWidening = 0.15f;
constexpr int kFishModule = 2;  // the render log's module number of the fisheye manager

// At most one port at a time may hold such an effect; AddSubPortFishParam refuses a second and
// keeps the first one's number in window_port_.
bool IsWindowEffect(int effect) { return effect == 1 || (effect >= 5 && effect <= 9); }
// Place types 1 to 3 pin the shared placement. Type 4 goes with each placement, so it neither sets
// one nor keeps one alive.
bool Mounted(int placement) { return placement >= 1 && placement <= 3; }
bool In01(double v) { return v >= 0 && v <= 1; }

// The default colour of each sub-port's mark.
tagSRColorF DefaultColour(int port) {
  static const tagSRColorF kFirst[9] = {{0.5f, 0.5f, 0, 1}, {1, 0, 0, 1},    {0, 1, 0, 1},
                                        {0, 0, 1, 1},       {1, 1, 0, 1},    {0.5f, 0, 1, 1},
                                        {0, 1, 1, 1},       {1, 0.5f, 0, 1}, {0, 0.5f, 0.5f, 1}};
  if (port < 9) return kFirst[port];
  const float grey = static_cast<float>(port) / 32;
  return {grey, grey, grey, 1};
}

}  // namespace

int CFishParamManager::GetPlaceType(tagSRDisplayEffect effect) {
  switch (effect) {
    case 4:
    case 9:
    case 18:
    case 19:
      return 1;
    case 3:
    case 7:
    case 8:
    case 14:
    case 16:
    case 21:
      return 2;
    case 2:
    case 5:
    case 6:
    case 13:
    case 15:
    case 20:
    case 24:
      return 3;
    case 1:
    case 10:
    case 11:
    case 12:
    case 17:
    case 22:
    case 23:
      return 4;
    default:
      return 0;
  }
}

// Has a side effect: while placement_ is 0, the first effect whose place type is not 4 sets it,
// and later effects must match it or be of type 4. For example, after effect 3 (type 2), effect 2
// (type 3) is refused but effect 1 (type 4) passes. A caller that fails after this call has to
// undo the placement, which DelSubPortFishParam does.
int CFishParamManager::JudgeDisplayEffect(tagSRDisplayEffect effect) {
  const int place = GetPlaceType(effect);
  switch (placement_) {
    case 0:
      if (place != 4) placement_ = place;
      return SR_OK;
    case 1:
    case 2:
      return place == 4 || place == placement_ ? SR_OK : SR_ERR_SUPPORT;
    default:
      return place == 3 || place == 4 ? SR_OK : SR_ERR_SUPPORT;
  }
}

// Checks the effect against the placement and the effects already present, then creates the record
// for rendering and the copy that GetFishParam reports. An occupied port gives SR_ERR_ORDER and
// must be deleted first. Each refusal after that goes through DelSubPortFishParam, so that a
// placement just set by JudgeDisplayEffect doesn't outlive the failed add.
int CFishParamManager::AddSubPortFishParam(int port, tagSRDisplayEffect effect) {
  if (!Valid(port)) return SR_ERR_PARAM;
  Port& p = ports_[port];
  if (p.record) return SR_ERR_ORDER;
  if (JudgeDisplayEffect(effect) != SR_OK) {
    DelSubPortFishParam(port);
    return SR_ERR_SUPPORT;
  }
  auto any = [&](auto&& has) {
    for (const Port& other : ports_) {
      if (other.record && has(other.record->effect)) return true;
    }
    return false;
  };
  // Stays 0 when there is no window port, which matches none of the effects compared below.
  const int window_effect =
      window_port_ >= 0 && ports_[window_port_].record ? ports_[window_port_].record->effect : 0;
  bool refused = false;
  // The exclusions work in both directions, so the order of adding doesn't matter: effects 2, 3
  // and 4 are refused beside a window of effect 6 or 8, and 6 or 8 is refused once a PTZ view
  // exists. Effects 18 and 19 exclude each other in the same way. Effect 24 accepts no window
  // other than effect 1.
  if (IsWindowEffect(effect)) {
    refused = window_port_ >= 0;
  } else if (effect == 2 || effect == 3 || effect == 4) {
    refused = window_effect == 6 || window_effect == 8;
  } else if (effect == 24) {
    refused = window_port_ >= 0 && window_effect != 1;
  }
  if (effect == 6 || effect == 8) refused = refused || any([](int e) { return IsPTZ(e); });
  if (effect == 18) refused = refused || any([](int e) { return e == 19; });
  if (effect == 19) refused = refused || any([](int e) { return e == 18; });
  if (refused) {
    DelSubPortFishParam(port);
    return SR_ERR_SUPPORT;
  }
  // Both allocations are checked together, since the other methods expect record and copy to exist
  // as a pair.
  p.record.reset(new (std::nothrow) tagSRFECParam());
  p.copy.reset(new (std::nothrow) tagSRFishParam());
  if (!p.record || !p.copy) {
    DelSubPortFishParam(port);
    return SR_ERR_ALLOC;
  }
  p.record->effect = effect;
  p.record->fRX1 = circle_.l, p.record->fRX2 = circle_.r;
  p.record->fRY1 = circle_.t, p.record->fRY2 = circle_.b;
  p.record->bBlack = black_;
  *p.copy = tagSRFishParam{};
  p.copy->fWideScanAngle = p.record->fAngle;
  p.copy->fPTZX = p.copy->fPTZY = 0.5f;
  p.copy->fRXLeft = circle_.l, p.copy->fRXRight = circle_.r;
  p.copy->fRYTop = circle_.t, p.copy->fRYBottom = circle_.b;
  p.copy->bBlack = black_ != 0;
  // Inverse of the zoom formula in UpdateRangeParam: a zoom of 1.5 corresponds to a range of (1.5
  // - 0.8) / 7 = 0.1.
  p.copy->fPTZRange = (p.record->fZoom - 0.8f) / 7;
  if (IsWindowEffect(effect)) window_port_ = port;
  if (effect == 24) return CeilingSectorZoomXY(port);
  return SR_OK;
}

// Gives effect 24 its starting view, halfway between the centre and the top of the circle. The
// position (0.5, 0.25) lies 0.25 from the centre, which UpdatePTZPosition turns into a tilt of
// 0.25 * pi, or 45 degrees; hence the two values near 0.7071. The zoom of 0.505 is the cap that
// UpdateRangeParam applies to this effect.
int CFishParamManager::CeilingSectorZoomXY(int port) {
  Port& p = ports_[port];
  if (!p.record || !p.copy) {
    DelSubPortFishParam(port);
    return SR_ERR_ALLOC;
  }
  p.copy->fPTZX = 0.5f;
  p.copy->fPTZY = 0.25f;
  p.copy->fPTZRange = 0.025f;
  p.record->fZoom = 0.505f;
  const float hcos = 1, hsin = 0, vcos = 0.7071068f, vsin = 0.70710677f;
  if (!IsInImage(circle_.l, circle_.r, circle_.t, circle_.b, hcos, hsin, vcos, vsin,
                 p.record->fZoom, 24)) {
    return SR_ERR_PARAM;
  }
  p.record->fHAngleCos = hcos, p.record->fHAngleSin = hsin;
  p.record->fVAngleCos = vcos, p.record->fVAngleSin = vsin;
  return SR_OK;
}

// Frees all that the port owns and then relaxes the shared state. The placement is released once
// no remaining record has a place type from 1 to 3, and the circle returns to the full picture
// once no record remains. Also works on a port without a record, which the failure paths of
// AddSubPortFishParam rely on.
int CFishParamManager::DelSubPortFishParam(int port) {
  if (!Valid(port)) return SR_ERR_PARAM;
  if (window_port_ == port) window_port_ = -1;
  ports_[port] = Port();
  // An all-zero colour counts as unset, so GetPTZColor goes back to the default for this port.
  if (colours_) colours_[port] = tagSRColorF{0, 0, 0, 0};
  bool any_record = false, mounted = false;
  for (const Port& p : ports_) {
    if (!p.record) continue;
    any_record = true;
    mounted = mounted || Mounted(GetPlaceType(p.record->effect));
  }
  if (placement_ != 0 && !mounted) placement_ = 0;
  if (!any_record) circle_ = Circle{0, 1, 0, 1};
  return SR_OK;
}

// Hands out a pointer to the port's own record, not a copy; it stays owned by the manager and is
// dangling after DelSubPortFishParam.
int CFishParamManager::GetRenderParam(int port, tagSRFECParam** record) {
  if (!Valid(port)) {
    if (VIRAV_LOG::LogWrapper* log = VIRAV_LOG::LogWrapper::GetInstance()) {
      log->NotifyLog(window_port_, VIRAV_LOG::kLevelError, kFishModule, VIRAV_LOG::kErrInput,
                     "Get Render Param Failed. nPort is Over the Border.");
    }
    return SR_ERR_PARAM;
  }
  if (record == nullptr) return SR_ERR_PARAM;
  tagSRFECParam* r = ports_[port].record.get();
  if (r == nullptr) return SR_ERR_ORDER;
  // Circle and black flag are shared by all ports and may have changed since this record was
  // filled, so they are refreshed on each request.
  r->fRX1 = circle_.l, r->fRX2 = circle_.r, r->fRY1 = circle_.t, r->fRY2 = circle_.b;
  r->bBlack = black_;
  *record = r;
  return SR_OK;
}

// Tells whether the circle and black flag in param equal the current ones, within 1e-5 for each
// edge. With no record on any port the answer is false, even for equal values.
bool CFishParamManager::SameCircle(const tagSRFishParam& param) const {
  if (std::none_of(std::begin(ports_), std::end(ports_),
                   [](const Port& p) { return !!p.record; })) {
    return false;
  }
  // A new black flag with the same circle still has to reach the manager.
  return (black_ != 0) == param.bBlack && fabsf(circle_.l - param.fRXLeft) < 1e-5f &&
         fabsf(circle_.r - param.fRXRight) < 1e-5f && fabsf(circle_.t - param.fRYTop) < 1e-5f &&
         fabsf(circle_.b - param.fRYBottom) < 1e-5f;
}

// Applies the one group of fields that nUpdateType selects and ignores the rest of param. The port
// must have been added before. The helpers for types 3 and 4 use record and copy without testing
// them, so the check here is their precondition.
int CFishParamManager::SetFishParam(int port, const tagSRFishParam* param) {
  if (!Valid(port) || param == nullptr) return SR_ERR_PARAM;
  Port& p = ports_[port];
  if (!p.record || !p.copy) return SR_ERR_ORDER;
  const int effect = p.record->effect;
  int result = SR_OK;
  switch (param->nUpdateType) {
    case 1:
      result = UpdateCircyeParam(param->fRXLeft, param->fRXRight, param->fRYTop, param->fRYBottom);
      // The flag follows the circle only when the circle was accepted, so a refused call changes
      // neither.
      if (result == SR_OK) black_ = param->bBlack ? 1 : 0;
      break;
    case 2:
      if (effect < 5 || effect > 8) return SR_ERR_SUPPORT;
      if (!isfinite(param->fWideScanAngle)) return SR_ERR_PARAM;
      result = UpdateWideScanAngle(port, param->fWideScanAngle);
      break;
    case 3:
      if (!IsPTZ(effect)) return SR_ERR_SUPPORT;
      result = UpdateRangeParam(port, param->fPTZRange);
      break;
    case 4:
      if (!IsPTZ(effect)) return SR_ERR_SUPPORT;
      result = UpdatePTZPosition(port, param->fPTZX, param->fPTZY);
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  if (result != SR_OK) return result;
  // The result is ignored on purpose: without a window port it is SR_ERR_ORDER, although the
  // parameter itself was stored.
  ComputePTZPoints();
  return SR_OK;
}

int CFishParamManager::UpdateWideScanAngle(int port, float angle) {
  if (!Valid(port)) return SR_ERR_PARAM;
  Port& p = ports_[port];
  if (!p.record || !p.copy) return SR_ERR_ORDER;
  const int effect = p.record->effect;
  // The record holds the negated angle for effects 5 and 6, and the conversions to and from the
  // panorama use that signed value. The copy keeps the angle as the caller gave it. The unit is
  // radians, as it goes straight into sin and cos.
  p.record->fAngle = effect == 5 || effect == 6 ? -angle : angle;
  p.copy->fWideScanAngle = angle;
  return SR_OK;
}

// Replaces the shared circle after all checks have passed, so a refusal leaves the old one in
// force.
int CFishParamManager::UpdateCircyeParam(float l, float r, float t, float b) {
  auto open = [](float v, float lo, float hi) { return v > lo && v < hi; };
  // Left and top must lie below 0.4 and right and bottom above 0.6, so width and height stay above
  // 0.2 and can be divided by elsewhere. The limits on the sums keep the centre between 0.4 and
  // 0.6: l = -0.1 with r = 1.1 passes, l = -0.4 with r = 1.0 sums to 0.6 and fails. NaN fails each
  // comparison and is refused too.
  if (!open(l, -0.5f, 0.4f) || !open(t, -0.5f, 0.4f) || !open(r, 0.6f, 1.5f) ||
      !open(b, 0.6f, 1.5f) || !open(l + r, 0.8f, 1.2f) || !open(t + b, 0.8f, 1.2f)) {
    return SR_ERR_PARAM;
  }
  for (const Port& p : ports_) {
    if (!p.record) continue;
    // Effect 19 needs a circle that spans the full picture width, and effect 18 one that spans the
    // full height.
    if (p.record->effect == 19 && !(l <= 0 && r >= 1)) return SR_ERR_PARAM;
    if (p.record->effect == 18 && !(t <= 0 && b >= 1)) return SR_ERR_PARAM;
  }
  // A circle inside the picture can't push a view point out of it. Once an edge lies outside, each
  // PTZ view has to be tested again with its present angles and zoom.
  if (l < 0 || r > 1 || t < 0 || b > 1) {
    for (const Port& p : ports_) {
      if (!p.record || !IsPTZ(p.record->effect)) continue;
      const tagSRFECParam& v = *p.record;
      if (!IsInImage(l, r, t, b, v.fHAngleCos, v.fHAngleSin, v.fVAngleCos, v.fVAngleSin, v.fZoom,
                     v.effect)) {
        return SR_ERR_PARAM;
      }
    }
  }
  circle_ = Circle{l, r, t, b};
  return SR_OK;
}

int CFishParamManager::UpdateRangeParam(int port, float range) {
  Port& p = ports_[port];
  // Written as a negated range test so that NaN is refused as well.
  if (!(range >= 1e-5f && range <= 0.6f)) return SR_ERR_PARAM;
  // A range of 0.1 gives a zoom of 0.1 * 7 + 0.8 = 1.5, and the largest range, 0.6, gives 5.0. For
  // effect 24 the zoom is lowered by 0.33 and capped at 0.505, a cap reached from a range of 0.005
  // on, so larger ranges change the stored range but not the view.
  float zoom = range * 7 + 0.8f;
  if (p.record->effect == 24) zoom = std::min(zoom - 0.33f, 0.505f);
  const tagSRFECParam& v = *p.record;
  if (!IsInImage(circle_.l, circle_.r, circle_.t, circle_.b, v.fHAngleCos, v.fHAngleSin,
                 v.fVAngleCos, v.fVAngleSin, zoom, v.effect)) {
    return SR_ERR_PARAM;
  }
  p.record->fZoom = zoom;
  p.copy->fPTZRange = range;
  return SR_OK;
}

// Turns a point in the circle's unit square into the sine and cosine of a pan and a tilt. Record
// and copy are written after IsInImage has accepted the new direction, so a refused position
// leaves the view where it was.
int CFishParamManager::UpdatePTZPosition(int port, float x, float y) {
  Port& p = ports_[port];
  const int effect = p.record->effect;
  if (!isfinite(x) || !isfinite(y)) return SR_ERR_PARAM;
  double px = x, py = y;
  // These starting values look straight along the axis. They remain in force for a point closer
  // than 0.001 to the centre, where the direction would come from dividing by almost zero.
  float hcos = 1, hsin = 0, vcos = 1, vsin = 0;
  if (effect == 2 || effect == 3 || effect == 24) {
    if (effect == 24) {
      // The sector view stays on the ring at half the radius, in the direction asked.
      if ((px - 0.5) * (px - 0.5) + (py - 0.5) * (py - 0.5) > 0.25) return SR_ERR_OUTSIDE_CIRCLE;
      // Moves a point on the horizontal centre line slightly up, since the next line divides by
      // the vertical distance.
      if (py == 0.5) py -= 0.01;
      const double a = atan(fabs(px - 0.5) / fabs(py - 0.5));
      // Keeps the direction and sets the distance to 0.25. For example (0.74, 0.82) has offsets
      // 0.24 and 0.32, so sin(a) = 0.6 and cos(a) = 0.8, and the point becomes (0.65, 0.70).
      px = px <= 0.5 ? 0.5 - 0.25 * sin(a) : 0.5 + 0.25 * sin(a);
      py = py <= 0.5 ? 0.5 - 0.25 * cos(a) : 0.5 + 0.25 * cos(a);
    }
    const double e = sqrt((px - 0.5) * (px - 0.5) + (py - 0.5) * (py - 0.5));
    // Also keeps the square root for effect 3 below from getting a negative argument.
    if (!(e <= 0.5)) return SR_ERR_PARAM;
    if (e >= 0.001) {
      hsin = static_cast<float>((0.5 - px) / e);
      // Effect 3 measures the pan from the downward direction and takes 2e as the sine of the
      // tilt, so e = 0.25 means 30 degrees. The other effects measure from the upward direction
      // and tilt by pi * e, so the same distance means 45 degrees.
      if (effect == 3) {
        hcos = static_cast<float>((py - 0.5) / e);
        vcos = static_cast<float>(2 * sqrt(0.25 - e * e));
        vsin = static_cast<float>(2 * e);
      } else {
        hcos = static_cast<float>((0.5 - py) / e);
        vcos = static_cast<float>(cos(kPi * e));
        vsin = static_cast<float>(sin(kPi * e));
      }
    }
  } else if (effect == 4) {
    if ((px - 0.5) * (px - 0.5) + (py - 0.5) * (py - 0.5) > 0.25) return SR_ERR_PARAM;
    // Here the vertical offset sets the tilt directly, and the horizontal offset is divided by the
    // tilt's cosine to get the pan. The point (0.75, 0.5) gives vsin = 0, vcos = 1 and hsin = 0.5,
    // a pan of 30 degrees. The negated test on s also refuses a NaN from the division.
    vsin = static_cast<float>(2 * (py - 0.5));
    vcos = cosf(asinf(vsin));
    const float s = static_cast<float>(2 * (px - 0.5)) / vcos;
    if (!(s >= -1 && s <= 1)) return SR_ERR_PARAM;
    hsin = s;
    hcos = cosf(asinf(s));
  } else {
    return SR_ERR_SUPPORT;
  }
  if (!IsInImage(circle_.l, circle_.r, circle_.t, circle_.b, hcos, hsin, vcos, vsin,
                 p.record->fZoom, effect)) {
    return SR_ERR_PARAM;
  }
  p.record->fHAngleCos = hcos, p.record->fHAngleSin = hsin;
  p.record->fVAngleCos = vcos, p.record->fVAngleSin = vsin;
  // For effect 24 this is the point moved onto the ring, not the one the caller passed.
  p.copy->fPTZX = static_cast<float>(px);
  p.copy->fPTZY = static_cast<float>(py);
  return SR_OK;
}

// Projects the view point (p, q), both from 0 to 1, into the circle's unit square. The zoom acts
// as the distance to the view plane; the ray through the point is tilted and panned, and its angle
// off the axis becomes the distance from the centre. Returns false for a ray at or beyond 90
// degrees, yet still writes cx and cy.
bool CFishParamManager::ViewToCircle(const tagSRFECParam& view, tagSRDisplayEffect effect, double p,
                                     double q, double* cx, double* cy) {
  const double z = view.fZoom, ch = view.fHAngleCos, sh = view.fHAngleSin;
  const double cv = view.fVAngleCos, sv = view.fVAngleSin;
  double x = 0, y = 0, depth = 0, rho = 0, r = 0;
  // The distance grows linearly with the angle: 45 degrees gives 0.25 and 90 degrees gives the rim
  // at 0.5. As d is squared, a ray pointing backwards gets the same radius as its mirror image,
  // which is why the sign of depth is returned separately.
  auto radius = [&](double rho, double d) {
    return asin(rho / sqrt(d * d + rho * rho)) / (kPi / 2) * 0.5;
  };
  // For effect 4, p runs along the circle's vertical and q along its horizontal; the tilt is
  // applied first, then the pan.
  if (effect == 4) {
    const double u = p - 0.5, v = q - 0.5;
    const double t = u * cv + z * sv, f = z * cv - u * sv;
    const double s = v * ch + f * sh;
    depth = f * ch - v * sh;
    rho = sqrt(t * t + s * s);
    // On the axis itself rho is 0 and has no direction, so x and y keep their 0 and the point
    // lands on the centre.
    if (rho > 0) {
      r = radius(rho, depth);
      x = s * r / rho, y = t * r / rho;
    }
  } else {
    const bool floor = effect == 3;
    const double u = floor ? p - 0.5 : q - 0.5;
    const double n = floor ? q - 0.5 : 0.5 - p;
    // With the starting view of effect 24 and p = q = 0.5, u and n are 0, m and depth are about
    // equal, and the radius is 0.25. With no pan and y negated this gives (0.5, 0.25), the
    // position stored by CeilingSectorZoomXY.
    const double m = n * cv + z * sv;
    depth = z * cv - n * sv;
    rho = sqrt(u * u + m * m);
    if (rho > 0) {
      r = radius(rho, depth);
      const double a = u * r / rho, c = m * r / rho;
      x = ch * a - sh * c;
      y = sh * a + ch * c;
      if (!floor) y = -y;
    }
  }
  *cx = 0.5 + x;
  *cy = 0.5 + y;
  return depth > 0;
}

// Decides whether a view with these angles and zoom stays in the picture, by testing its four
// corners and four edge midpoints. Effects that aren't PTZ pass untested. The values come as
// arguments, so callers can try new ones before storing them.
bool CFishParamManager::IsInImage(float l, float r, float t, float b, float hcos, float hsin,
                                  float vcos, float vsin, float zoom,
                                  tagSRDisplayEffect effect) const {
  if (!IsPTZ(effect)) return true;
  tagSRFECParam view;
  view.fHAngleCos = hcos, view.fHAngleSin = hsin, view.fVAngleCos = vcos, view.fVAngleSin = vsin;
  view.fZoom = zoom;
  static const double kPoints[8][2] = {{1, 0.5}, {0, 0.5}, {0.5, 1}, {0.5, 0},
                                       {0, 0},   {0, 1},   {1, 1},   {1, 0}};
  const double w = r - l, h = b - t, centre_x = (l + r) / 2.0, centre_y = (t + b) / 2.0;
  for (const auto& point : kPoints) {
    double cx = 0, cy = 0;
    if (!ViewToCircle(view, effect, point[0], point[1], &cx, &cy)) return false;
    // Moves from the circle's unit square to the picture. With l = -0.1 and r = 1.1 the width is
    // 1.2, so cx = 0.1 lands at 0.5 + 1.2 * -0.4 = 0.02 and passes, while cx = 0 lands at -0.1 and
    // fails.
    const double fx = centre_x + w * (cx - 0.5), fy = centre_y + h * (cy - 0.5);
    if (!(In01(fx) && In01(fy))) return false;
  }
  return true;
}

const tagSRFECParam* CFishParamManager::WindowRecord() const {
  return window_port_ >= 0 ? ports_[window_port_].record.get() : nullptr;
}

// Gives the largest overhang of the circle beyond the picture as a fraction of its radius, and 0
// when the circle fits. Vertical overhangs are scaled by k to be comparable with horizontal ones.
// Edges -0.1 and 1.1 with top 0 and bottom 1 give 0.1 / 0.6, about 0.167.
float CFishParamManager::Tau() const {
  const Circle& c = circle_;
  const float w = c.r - c.l, k = w / (c.b - c.t);
  float m = 0;
  if (c.l < 0) m = std::max(m, -c.l);
  if (c.r > 1) m = std::max(m, c.r - 1);
  if (c.t < 0) m = std::max(m, -c.t * k);
  if (c.b > 1) m = std::max(m, (c.b - 1) * k);
  return m / (w / 2);
}

// Maps a point of the circle's unit square to the window port's panorama, where both coordinates
// run from 0 to 1. A point outside the strip gives SR_ERR_PARAM and leaves out untouched.
int CFishParamManager::FishToPano(float x, float y, tagSRPointF* out) const {
  if (out == nullptr) return SR_ERR_PARAM;
  const tagSRFECParam* window = WindowRecord();
  if (window == nullptr) return SR_ERR_ORDER;
  const Circle& c = circle_;
  double px = 0, py = 0;
  if (window->effect == 5 || window->effect == 7) {
    const double dx = x - 0.5, dy = y - 0.5;
    // The centre has no direction and so no place in the panorama. GetRectPoints relies on this
    // error code to drop the mark.
    if (fabs(dx) < 1e-5 && fabs(dy) < 1e-5) return SR_ERR_SUPPORT;
    const double alpha = window->fAngle;
    const double rho = sqrt(dx * dx + dy * dy);
    // The dot product with the start direction, which is straight down at alpha = 0, gives an
    // angle from 0 to pi; the second product tells which half the point is in and extends it to a
    // full turn. Clamping keeps rounding from passing acos a value beyond 1.
    const double cosine = (dx * (-0.5 * sin(alpha)) + dy * (0.5 * cos(alpha))) / (rho * 0.5);
    double phi = acos(std::clamp(cosine, -1.0, 1.0));
    if (0.5 * (dx * cos(alpha) + dy * sin(alpha)) > 0) phi = 2 * kPi - phi;
    const double tau = Tau();
    // The strip runs from the rim, or from tau when part of the ring is cut off, inward to 0.8 of
    // the radius. With tau = 0 a point at rho = 0.3 gives (0.2 * 2) / 0.8 = 0.5. Effect 7 mirrors
    // both axes compared with effect 5.
    const double s = ((0.5 - rho) * 2 - tau) / (0.8 - tau);
    if (window->effect == 5) {
      px = phi / (2 * kPi), py = s;
    } else {
      px = 1 - phi / (2 * kPi), py = 1 - s;
    }
  } else if (window->effect == 9) {
    const double w = c.r - c.l, h = c.b - c.t;
    const double xl = c.l < 0 ? -c.l / w : 0, xr = c.r > 1 ? 1 - (c.r - 1) / w : 1;
    const double y0 = c.t < 0 ? std::max(-c.t / h, 0.1) : 0.1;
    const double y1 = c.b > 1 && (c.b - 1) / h > 0.100000024 ? 1 - (c.b - 1) / h : 0.9;
    // Each row of the circle is stretched to the full width by its half chord. With the circle
    // filling the picture, (0.7, 0.2) has half = 0.4, so px = 0.5 + 0.2 / 0.8 = 0.75, and py = 0.1
    // / 0.8 = 0.125.
    const double half = sqrt(std::max(0.0, 0.25 - (y - 0.5) * (y - 0.5)));
    if (w * half < 1e-5) return SR_ERR_PARAM;  // G * 2h: the row has no chord
    px = (0.5 + (x - 0.5) / (2 * half) - xl) / (xr - xl);
    py = (y - y0) / (y1 - y0);
  } else {
    return SR_ERR_SUPPORT;
  }
  if (!In01(px) || !In01(py)) return SR_ERR_PARAM;
  out->fX = static_cast<float>(px);
  out->fY = static_cast<float>(py);
  return SR_OK;
}

// Reverses FishToPano's mapping, but delivers a point relative to the visible part of the circle
// instead of its unit square. That is the scale of the image outline from GetRangePoints, so
// GetPTZPort can compare the two directly. The result isn't limited to 0 to 1.
int CFishParamManager::PanoToFish(float x, float y, tagSRPointF* out) const {
  if (out == nullptr) return SR_ERR_ORDER;
  const tagSRFECParam* window = WindowRecord();
  if (window == nullptr) return SR_ERR_ORDER;
  const Circle& c = circle_;
  const double w = c.r - c.l, h = c.b - c.t;
  const double xl = c.l < 0 ? -c.l / w : 0, xr = c.r > 1 ? 1 - (c.r - 1) / w : 1;
  const double yt = c.t < 0 ? -c.t / h : 0, yb = c.b > 1 ? 1 - (c.b - 1) / h : 1;
  double cx = 0, cy = 0;
  if (window->effect == 9) {
    const double y0 = c.t < 0 ? std::max(-c.t / h, 0.1) : 0.1;
    const double y1 = c.b > 1 && (c.b - 1) / h > 0.100000024 ? 1 - (c.b - 1) / h : 0.9;
    cy = y0 + (y1 - y0) * y;
    const double half = sqrt(std::max(0.0, 0.25 - (cy - 0.5) * (cy - 0.5)));
    cx = 0.5 + (xl + (xr - xl) * x - 0.5) * 2 * half;
  } else {
    const double tau = Tau(), alpha = window->fAngle;
    const bool floor = window->effect == 7;
    const double beta = 2 * kPi * (floor ? 1 - x : x) + alpha;
    const double rho = (1 - (tau + (floor ? 1 - y : y) * (0.8 - tau))) / 2;
    cx = 0.5 - rho * sin(beta);
    cy = 0.5 + rho * cos(beta);
  }
  out->fX = static_cast<float>((cx - xl) / (xr - xl));
  out->fY = static_cast<float>((cy - yt) / (yb - yt));
  return SR_OK;
}

// Walks along the border of a view and stores it twice: in the circle's unit square for the
// panorama, and relative to the visible picture for direct drawing. The buffers are allocated once
// and reused, so the counts start again at 0.
int CFishParamManager::GetRangePoints(int port) {
  Port& p = ports_[port];
  if (!p.record) return SR_ERR_ORDER;
  if (!p.circle) p.circle.reset(new (std::nothrow) tagSRPointF[kOutlinePoints]);
  if (!p.image) p.image.reset(new (std::nothrow) tagSRPointF[kOutlinePoints]);
  if (!p.circle || !p.image) return SR_ERR_ALLOC;
  p.circle_n = p.image_n = 0;
  const tagSRFECParam& view = *p.record;
  const int effect = view.effect;
  const Circle& c = circle_;
  const double w = c.r - c.l, h = c.b - c.t, k = w / h;
  const double centre_x = (c.l + c.r) / 2.0, centre_y = (c.t + c.b) / 2.0;
  // Effect 24 is drawn with its own scale in the picture, 1.52 * (0.5 + 0.15) = 0.988 for w = 1
  // instead of 1. Dividing by k scales the height by the same factor. The circle points are left
  // unscaled.
  const double scale_x = effect == 24 ? 1.52 * (w / 2 + kSectorWidening) : w;
  const double scale_y = effect == 24 ? 1.52 * (w / 2 + kSectorWidening) / k : h;
  const double left = std::max(c.l, 0.f), top = std::max(c.t, 0.f);
  const double width = std::min(c.r, 1.f) - left, height = std::min(c.b, 1.f) - top;
  auto add = [&](float vp, float vq) {
    if (p.circle_n >= kOutlinePoints) return;
    double cx = 0, cy = 0;
    ViewToCircle(view, effect, vp, vq, &cx, &cy);
    p.circle[p.circle_n++] = {static_cast<float>(cx), static_cast<float>(cy)};
    const double ix = (centre_x + scale_x * (cx - 0.5) - left) / width;
    const double iy = (centre_y + scale_y * (cy - 0.5) - top) / height;
    // Points outside the visible picture are left out here but kept in circle, so image_n never
    // exceeds circle_n and the limit tested above covers both buffers.
    if (In01(ix) && In01(iy)) {
      p.image[p.image_n++] = {static_cast<float>(ix), static_cast<float>(iy)};
    }
  };
  // The edges follow one another round the border, so that joining neighbouring points draws the
  // outline. Effect 24 needs one edge and a single point opposite to it, which closes into a
  // sector.
  for (float q = 0; q < 1; q += 0.01f) add(0, q);
  if (effect == 24) {
    add(0.999f, 0.5f);
    return SR_OK;
  }
  for (float vp = 0; vp < 1; vp += 0.02f) add(vp, 0.9995f);
  for (float q = 0.9995f; q >= 0; q -= 0.01f) add(0.999f, q);
  for (float vp = 0.999f; vp >= 0; vp -= 0.02f) add(vp, 0);
  return SR_OK;
}

// Maps the outline in circle to the window's panorama and cuts it into fragments. GetRangePoints
// must have run first. Points that FishToPano refuses are dropped, so pano_n can't grow beyond
// circle_n.
int CFishParamManager::TransformPTZRangePoints(int port) {
  Port& p = ports_[port];
  const tagSRFECParam* window = WindowRecord();
  if (window == nullptr || !p.circle) return SR_ERR_ORDER;
  if (window->effect != 5 && window->effect != 7 && window->effect != 9) return SR_ERR_SUPPORT;
  if (!p.pano) p.pano.reset(new (std::nothrow) tagSRPointF[kOutlinePoints]);
  if (!p.pano) return SR_ERR_ALLOC;
  p.pano_n = 0;
  for (int i = 0; i < p.circle_n; ++i) {
    tagSRPointF mapped;
    if (FishToPano(p.circle[i].fX, p.circle[i].fY, &mapped) == SR_OK) p.pano[p.pano_n++] = mapped;
  }
  CalcPTZFragmentPoints(p);
  return SR_OK;
}

void CFishParamManager::CalcPTZFragmentPoints(Port& p) {
  p.fragments = CutFragments(p.pano.get(), &p.pano_n, p.bounds);
}

// Splits an outline where it wraps round the panorama's edge: neighbours more than 0.5 apart in fX
// start a new fragment. For fX values 0.90, 0.97, 0.03, 0.10 the bounds are 0, 2, 4 and the result
// is 2. An empty outline still yields one fragment, of length 0.
int CFishParamManager::CutFragments(tagSRPointF* points, int* count, int* bounds) {
  // At most kFragments fragments: the cutting stops at the last boundary slot.
  int fragments = 1;
  bounds[0] = 0;
  for (int i = 1; i < *count && fragments < kFragments; ++i) {
    if (fabsf(points[i].fX - points[i - 1].fX) > 0.5f) bounds[fragments++] = i;
  }
  // Ends that lie close together belong to a closed loop, so the first point is repeated at the
  // end if the buffer has room for it.
  if (*count > 0 && *count < kOutlinePoints && fabsf(points[0].fX - points[*count - 1].fX) < 0.5f) {
    points[*count] = points[0];
    ++*count;
  }
  // Fragment i runs from bounds[i] up to bounds[i + 1], so this closing entry needs one slot more
  // than there are fragments.
  bounds[fragments] = *count;
  return fragments;
}

// Places a square of side 0.1 round the view's centre, mapped to the panorama for window effects
// 5, 7 and 9 and used as it is for effect 1.
int CFishParamManager::GetRectPoints(int port) {
  Port& p = ports_[port];
  const tagSRFECParam* window = WindowRecord();
  if (window == nullptr || !p.copy) return SR_ERR_ORDER;
  tagSRPointF centre{p.copy->fPTZX, p.copy->fPTZY};
  if (window->effect == 5 || window->effect == 7 || window->effect == 9) {
    tagSRPointF mapped;
    const int result = FishToPano(centre.fX, centre.fY, &mapped);
    if (result != SR_OK) {
      if (result == SR_ERR_SUPPORT && window->effect != 9) p.mark.reset();
      return result;
    }
    centre = mapped;
  } else if (window->effect != 1) {
    return SR_ERR_SUPPORT;
  }
  if (!p.mark) p.mark.reset(new (std::nothrow) tagSRPointF[4]);
  if (!p.mark) return SR_ERR_ALLOC;
  const double x = centre.fX, y = centre.fY;
  // The order matters: GetPTZPort takes corner 0 as the minimum and corner 2 as the maximum of the
  // square.
  p.mark[0] = {static_cast<float>(x - 0.05), static_cast<float>(y - 0.05)};
  p.mark[1] = {static_cast<float>(x + 0.05), static_cast<float>(y - 0.05)};
  p.mark[2] = {static_cast<float>(x + 0.05), static_cast<float>(y + 0.05)};
  p.mark[3] = {static_cast<float>(x - 0.05), static_cast<float>(y + 0.05)};
  return SR_OK;
}

// Rebuilds the points that the display mode needs, for each PTZ port. Failures of single ports are
// ignored so that the others still get theirs. In mode 2 the outline in the picture remains usable
// even if the window effect has no panorama to map it to.
int CFishParamManager::ComputePTZPoints() {
  if (window_port_ < 0) return SR_ERR_ORDER;
  for (int port = 0; port < kPorts; ++port) {
    const Port& p = ports_[port];
    if (!p.record || !IsPTZ(p.record->effect)) continue;
    if (display_mode_ == 1) {
      GetRectPoints(port);
    } else if (display_mode_ == 2 && GetRangePoints(port) == SR_OK) {
      TransformPTZRangePoints(port);
    }
  }
  return SR_OK;
}

int CFishParamManager::SetPTZDisplayMode(tagSRPTZDisplayMode mode) {
  display_mode_ = mode;
  // The points of the new mode may be absent or out of date. The mode is kept and SR_OK returned
  // even without a window port.
  ComputePTZPoints();
  return SR_OK;
}

int CFishParamManager::GetFishParam(int port, tagSRFishParam* param) const {
  if (!Valid(port) || param == nullptr) return SR_ERR_PARAM;
  const Port& p = ports_[port];
  if (!p.copy) return SR_ERR_ORDER;
  *param = *p.copy;
  // The copy holds the circle and flag from the time the port was added, so the shared current
  // values replace them here.
  param->fRXLeft = circle_.l, param->fRXRight = circle_.r;
  param->fRYTop = circle_.t, param->fRYBottom = circle_.b;
  param->bBlack = black_ != 0;
  return SR_OK;
}

// Copies the mark in mode 1 or the picture outline in mode 2. If there is nothing to copy it
// returns SR_OK and leaves count unchanged, so the caller must set count beforehand. In mode 2 the
// buffer must have room for kOutlinePoints points.
int CFishParamManager::GetPTZPoints(int port, tagSRPointF* points, int* count, int mode) const {
  if (!Valid(port) || points == nullptr || count == nullptr) return SR_ERR_PARAM;
  if (WindowRecord() == nullptr) return SR_ERR_ORDER;
  const Port& p = ports_[port];
  if (mode == 1 && p.mark) {
    std::copy(p.mark.get(), p.mark.get() + 4, points);
    *count = 4;
  } else if (mode == 2 && p.image && p.image_n != 0) {
    std::copy(p.image.get(), p.image.get() + p.image_n, points);
    *count = p.image_n;
  }
  return SR_OK;
}

int CFishParamManager::GetPTZFragmentNum(int port, int* count) const {
  if (!Valid(port) || count == nullptr) return SR_ERR_PARAM;
  if (ports_[port].fragments == 0) return SR_ERR_ORDER;
  *count = ports_[port].fragments;
  return SR_OK;
}

// Returns a pointer into the port's own buffer; the next recompute overwrites the points and
// deleting the port frees them.
int CFishParamManager::GetPTZFragmentPoints(int port, const tagSRPointF** points, int* count,
                                            int fragment) const {
  if (!Valid(port) || points == nullptr || count == nullptr) return SR_ERR_PARAM;
  const Port& p = ports_[port];
  if (!p.pano) return SR_ERR_ORDER;
  if (fragment < 0 || fragment >= p.fragments) return SR_ERR_PARAM;
  *points = p.pano.get() + p.bounds[fragment];
  *count = p.bounds[fragment + 1] - p.bounds[fragment];
  return SR_OK;
}

// Finds the lowest-numbered port whose mark or outline contains the point and selects it. The
// previous selection is cleared before the search, so a miss leaves no port selected.
int CFishParamManager::GetPTZPort(float x, float y, int* port) {
  if (port == nullptr) return SR_ERR_PARAM;
  const tagSRFECParam* window = WindowRecord();
  if (window == nullptr) return SR_ERR_ORDER;
  for (Port& p : ports_) p.selected = false;
  int hit = -1;
  if (display_mode_ == 1) {
    for (int i = 0; i < kPorts && hit < 0; ++i) {
      const tagSRPointF* m = ports_[i].mark.get();
      if (m != nullptr && m[0].fX <= x && x <= m[2].fX && m[0].fY <= y && y <= m[2].fY) hit = i;
    }
  } else if (display_mode_ == 2) {
    tagSRPointF at{x, y};
    // The outlines are compared in picture coordinates, so a point in a panorama has to be mapped
    // back first.
    if (window->effect == 5 || window->effect == 7 || window->effect == 9) PanoToFish(x, y, &at);
    for (int i = 0; i < kPorts && hit < 0; ++i) {
      const Port& p = ports_[i];
      if (!p.image || p.image_n == 0) continue;
      // The test uses the outline's bounding box, so a point near a corner of the box can hit
      // without lying inside the outline.
      float x0 = p.image[0].fX, x1 = x0, y0 = p.image[0].fY, y1 = y0;
      for (int j = 1; j < p.image_n; ++j) {
        x0 = std::min(x0, p.image[j].fX), x1 = std::max(x1, p.image[j].fX);
        y0 = std::min(y0, p.image[j].fY), y1 = std::max(y1, p.image[j].fY);
      }
      if (x0 <= at.fX && at.fX <= x1 && y0 <= at.fY && at.fY <= y1) hit = i;
    }
  } else {
    return SR_ERR_SUPPORT;
  }
  if (hit < 0) return SR_ERR_PARAM;
  ports_[hit].selected = true;
  *port = hit;
  return SR_OK;
}

int CFishParamManager::SetPTZPort(int port) {
  if (!Valid(port)) return SR_ERR_PARAM;
  for (Port& p : ports_) p.selected = false;
  const Port& p = ports_[port];
  // A port can be selected if it has something to show in the current mode. As in GetPTZPort, the
  // old selection is already gone when this fails.
  const bool shown = display_mode_ == 2 ? p.image && p.image_n > 0 : p.mark != nullptr;
  if (!shown) return SR_ERR_PARAM;
  ports_[port].selected = true;
  return SR_OK;
}

bool CFishParamManager::IsPTZSelected(int port) const {
  return Valid(port) && ports_[port].selected;
}

int CFishParamManager::SetPTZColor(int port, const tagSRColorF* colour) {
  if (!Valid(port) || colour == nullptr) return SR_ERR_PARAM;
  if (!colours_) {
    // The parentheses zero the array, and GetPTZColor reads an all-zero entry as unset. Ports
    // without a colour of their own therefore keep their default.
    colours_.reset(new (std::nothrow) tagSRColorF[kPorts]());
    if (!colours_) return SR_ERR_ALLOC;
  }
  colours_[port] = *colour;
  return SR_OK;
}

int CFishParamManager::GetPTZColor(int port, tagSRColorF* colour) const {
  if (!Valid(port) || colour == nullptr) return SR_ERR_PARAM;
  if (colours_) {
    const tagSRColorF& c = colours_[port];
    // One channel above 1e-5 in size is enough to count as set; a colour with all four channels at
    // zero can't be told from an unset one.
    if (fabsf(c.fR) > 1e-5f || fabsf(c.fG) > 1e-5f || fabsf(c.fB) > 1e-5f || fabsf(c.fA) > 1e-5f) {
      *colour = c;
      return SR_OK;
    }
  }
  *colour = DefaultColour(port);
  return SR_OK;
}

int CFishParamManager::GetWndPort(int* port) const {
  if (port == nullptr) return SR_ERR_PARAM;
  *port = window_port_;
  return SR_OK;
}

// Calls draw for each port that has_sub accepts, apart from the window itself. Mode 1 or a window
// showing the picture gets one whole outline, otherwise the panorama's fragments are drawn one by
// one. The caller's points buffer is reused for each call and must hold kOutlinePoints entries.
void CFishParamManager::WalkPTZOutlines(int window, bool window_shows_picture,
                                        const std::function<bool(int)>& has_sub,
                                        tagSRPointF* points, const OutlineDraw& draw) const {
  const int mode = GetPTZDisplayMode();
  for (int sub = 0; sub < kPorts; ++sub) {
    if (sub == window || !has_sub(sub)) continue;
    tagSRColorF colour{};
    GetPTZColor(sub, &colour);
    const int width = IsPTZSelected(sub) ? 3 : 2;
    if (mode == 1 || window_shows_picture) {
      // Has to start at 0, because GetPTZPoints doesn't touch it when the port has no points.
      int count = 0;
      GetPTZPoints(sub, points, &count, mode);
      if (count > 0) draw(points, count, true, &colour, width);
      continue;
    }
    int fragments = 0;
    GetPTZFragmentNum(sub, &fragments);
    for (int f = 0; f < fragments; ++f) {
      const tagSRPointF* fragment = nullptr;
      int count = 0;
      if (GetPTZFragmentPoints(sub, &fragment, &count, f) != SR_OK || fragment == nullptr ||
          count < 1) {
        continue;
      }
      const int n = std::min(count, kOutlinePoints);
      std::copy(fragment, fragment + n, points);
      draw(points, n, false, &colour, width);
    }
  }
}
