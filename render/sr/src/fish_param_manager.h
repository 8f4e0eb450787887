// The fisheye-correction state of one back end: the lens circle shared by its sub-ports, one
// correction record per fisheye sub-port, the rules on which effects may be shown together,
// PTZ views placed on the circle (and refused when they would look outside the frame), and the
// marks that show each PTZ view on the window port. No thread or lock of its own: callers hold
// the render port's lock.
#ifndef RENDER_SR_SRC_FISH_PARAM_MANAGER_H_
#define RENDER_SR_SRC_FISH_PARAM_MANAGER_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "sr_api.h"

// The effects drawn on the flat quad and dewarped per fragment (both back ends).
inline bool IsFlatFisheye(int effect) { return (effect >= 1 && effect <= 9) || effect == 24; }

// What a fisheye sub-port's programs are given (names of the shader values they feed).
struct tagSRFECParam {
  float fHAngleCos = 1, fHAngleSin = 0;          // pan
  float fVAngleCos = 1, fVAngleSin = 0;          // tilt
  float fAngle = 0;                              // wide-scan angle of a panorama, radians
  float fZoom = 0.835f;                          // distance of the PTZ view plane
  float fRX1 = 0, fRX2 = 1, fRY1 = 0, fRY2 = 1;  // circle box in frame coordinates
  int32_t effect = 0;
  uint8_t bBlack = 0;
};

class CFishParamManager {
 public:
  static constexpr int kPorts = 32;
  static constexpr int kOutlinePoints = 1024;
  static constexpr int kFragments = 100;

  CFishParamManager() = default;
  CFishParamManager(const CFishParamManager&) = delete;
  CFishParamManager& operator=(const CFishParamManager&) = delete;

  int AddSubPortFishParam(int port, tagSRDisplayEffect effect);
  int DelSubPortFishParam(int port);
  int GetRenderParam(int port, tagSRFECParam** record);
  int SetFishParam(int port, const tagSRFishParam* param);
  // True when a sub-port has render parameters and `param` would set the circle and black flag
  // they already have: the back ends then leave the manager and their geometry alone.
  bool SameCircle(const tagSRFishParam& param) const;
  int GetFishParam(int port, tagSRFishParam* param) const;
  int ComputePTZPoints();
  int SetPTZDisplayMode(tagSRPTZDisplayMode mode);
  tagSRPTZDisplayMode GetPTZDisplayMode() const { return display_mode_; }
  int GetPTZPoints(int port, tagSRPointF* points, int* count, int mode) const;
  int GetPTZFragmentNum(int port, int* count) const;
  int GetPTZFragmentPoints(int port, const tagSRPointF** points, int* count, int fragment) const;
  int GetPTZPort(float x, float y, int* port);
  int SetPTZPort(int port);
  bool IsPTZSelected(int port) const;
  // The PTZ outlines of every other sub-port (`has_sub` says which exist) as both back ends draw
  // them on the window sub-port each frame, handed to `draw` (points, count, closed, colour,
  // width): whole outlines in mode 1 or on a window that shows the picture as captured, else
  // the panorama's fragments. `points` holds kOutlinePoints.
  using OutlineDraw = std::function<void(tagSRPointF*, int, bool, tagSRColorF*, int)>;
  void WalkPTZOutlines(int window, bool window_shows_picture, const std::function<bool(int)>& has_sub,
                       tagSRPointF* points, const OutlineDraw& draw) const;
  int SetPTZColor(int port, const tagSRColorF* colour);
  int GetPTZColor(int port, tagSRColorF* colour) const;
  int GetWndPort(int* port) const;
  int UpdateWideScanAngle(int port, float angle);

  // 1 wall, 2 floor, 3 ceiling, 4 any; 0 outside 1 to 24.
  static int GetPlaceType(tagSRDisplayEffect effect);
  static bool IsPTZ(tagSRDisplayEffect effect) {
    return effect == 2 || effect == 3 || effect == 4 || effect == 24;
  }

  // The mappings between the circle and the window port's panorama (window effects 5, 7, 9).
  int FishToPano(float x, float y, tagSRPointF* out) const;
  int PanoToFish(float x, float y, tagSRPointF* out) const;
  // Whether all eight test points of a PTZ view with these angles and zoom land in the frame.
  bool IsInImage(float l, float r, float t, float b, float hcos, float hsin, float vcos, float vsin,
                 float zoom, tagSRDisplayEffect effect) const;

  // Cuts a panorama outline (`count` points in a buffer of kOutlinePoints) where it wraps
  // around the seam, into `bounds` (kFragments + 1 slots), closing it with its first point
  // when its ends meet; returns the number of fragments.
  static int CutFragments(tagSRPointF* points, int* count, int* bounds);

  // Read by tests.
  int placement() const { return placement_; }
  int circle_outline_count(int port) const { return Valid(port) ? ports_[port].circle_n : 0; }
  const tagSRPointF* circle_outline(int port) const {
    return Valid(port) ? ports_[port].circle.get() : nullptr;
  }

 private:
  struct Port {
    std::unique_ptr<tagSRFECParam> record;
    std::unique_ptr<tagSRFishParam> copy;
    bool selected = false;
    std::unique_ptr<tagSRPointF[]> circle, image, pano;
    int circle_n = 0, image_n = 0, pano_n = 0;
    int fragments = 0;
    int bounds[kFragments + 1] = {};
    std::unique_ptr<tagSRPointF[]> mark;
  };
  struct Circle {
    float l, r, t, b;
  };

  static bool Valid(int port) { return port >= 0 && port < kPorts; }
  int JudgeDisplayEffect(tagSRDisplayEffect effect);
  int CeilingSectorZoomXY(int port);
  int UpdateCircyeParam(float l, float r, float t, float b);
  int UpdateRangeParam(int port, float range);
  int UpdatePTZPosition(int port, float x, float y);
  int GetRangePoints(int port);
  int TransformPTZRangePoints(int port);
  void CalcPTZFragmentPoints(Port& p);
  int GetRectPoints(int port);
  // One point (p, q) of a PTZ view to circle coordinates; false when it lies behind the view.
  static bool ViewToCircle(const tagSRFECParam& view, tagSRDisplayEffect effect, double p, double q,
                           double* cx, double* cy);
  const tagSRFECParam* WindowRecord() const;
  float Tau() const;

  Port ports_[kPorts];
  int window_port_ = -1;
  int placement_ = 0;
  Circle circle_{0, 1, 0, 1};
  uint8_t black_ = 0;
  tagSRPTZDisplayMode display_mode_ = 0;
  std::unique_ptr<tagSRColorF[]> colours_;
};

#endif  // RENDER_SR_SRC_FISH_PARAM_MANAGER_H_
