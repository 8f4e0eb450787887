// The camera model: the crop window of a ratio, the new camera matrix that
// scales the undistorted picture into the output, and the distortion of a
// point.
#include <algorithm>
#include <cmath>

#include "zqaldc_internal.h"

namespace zqaldc {
namespace {

// Works out how much of each edge of a w x h picture to cut for a ratio below 1. The window is
// centred on the principal point, rounded to a whole pixel, and keeps the picture's aspect. On an
// error code the margins that failed are left in c.
int32_t CropWindow(int32_t w, int32_t h, double cx, double cy, double s, Crop* c) {
  if (s >= 1) {
    *c = Crop{0, 0, 0, 0};
    return ZQALDC_OK;
  }
  // The negated test is true for NaN too, which a plain s <= 0 would let through into the integer
  // casts below.
  if (!(s > 0)) s = 0;  // a NaN ratio shows nothing, as 0 does
  const int32_t ex = static_cast<int32_t>(cx + 0.5), ey = static_cast<int32_t>(cy + 0.5);
  // The nearer edge on each axis limits the window, and the shorter of these two distances sets
  // its scale. For 1920 x 1080 centred at (960, 540) hy = 540 wins, so ratio 0.5 gives half_h 270
  // and half_w 270 * 1920 / 1080 = 480.
  const int32_t hx = std::min(ex, w - ex), hy = std::min(ey, h - ey);
  int32_t half_w, half_h;
  if (hx < hy) {
    half_w = static_cast<int32_t>(hx * s + 0.5);
    half_h = static_cast<int32_t>(hx * s * h / w + 0.5);
  } else {
    half_h = static_cast<int32_t>(hy * s + 0.5);
    half_w = static_cast<int32_t>(hy * s * w / h + 0.5);
  }
  c->top = ey - half_h;
  c->bottom = h - ey - half_h;
  c->left = ex - half_w;
  c->right = w - ex - half_w;
  // The order decides which code is reported when several margins fail. Once all four tests pass,
  // at least one row and one column remain: with h = 1080 each margin is at most 539.
  if (c->top >= (h + 1) / 2) return ZQALDC_ERR_TOP_LARGE;
  if (c->bottom >= (h + 1) / 2) return ZQALDC_ERR_BOTTOM_LARGE;
  if (c->left >= (w + 1) / 2) return ZQALDC_ERR_LEFT_LARGE;
  if (c->right >= (w + 1) / 2) return ZQALDC_ERR_RIGHT_LARGE;
  // A margin goes negative when the side derived from the aspect reaches past the frame. A 1080 x
  // 1920 picture centred at (540, 600) with ratio 0.9 has half_h 864 and so top -264.
  if (c->top < 0) return ZQALDC_ERR_TOP_NEGATIVE;
  if (c->bottom < 0) return ZQALDC_ERR_BOTTOM_NEGATIVE;
  if (c->left < 0) return ZQALDC_ERR_LEFT_NEGATIVE;
  if (c->right < 0) return ZQALDC_ERR_RIGHT_NEGATIVE;
  return ZQALDC_OK;
}

// Inverts the distortion of a normalised point by fixed-point iteration.
void Undistort(const Model& m, double gx, double gy, double* ux, double* uy) {
  double x = gx, y = gy;
  // Each round evaluates the distortion at the current estimate and removes it from the fixed
  // target (gx, gy). With k1 = -0.3 alone, 0.5 goes to 0.5405, then 0.548, towards 0.55. The count
  // is fixed; there is no convergence test.
  for (int it = 0; it < 5; ++it) {
    const double r2 = x * x + y * y;
    const double radial = 1 + r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3));
    const double dx = 2 * m.p1 * x * y + m.p2 * (r2 + 2 * x * x);
    const double dy = m.p1 * (r2 + 2 * y * y) + 2 * m.p2 * x * y;
    x = (gx - dx) / radial;
    y = (gy - dy) / radial;
  }
  *ux = x;
  *uy = y;
}

}  // namespace

// Needs room for 162 doubles in scratch. When the crop window is refused, the new camera matrix
// and its inverse stay unset, so the model may be used only after ZQALDC_OK.
int32_t BuildModel(const ZQALDC_CAMERA& camera, float ratio, int32_t in_w, int32_t in_h,
                   double* scratch, Model* m) {
  m->in_w = in_w;
  m->in_h = in_h;
  m->fx = camera.fx;
  m->fy = camera.fy;
  m->cx = camera.cx;
  m->cy = camera.cy;
  m->k1 = camera.k1;
  m->k2 = camera.k2;
  m->k3 = camera.k3;
  m->p1 = camera.p1;
  m->p2 = camera.p2;
  const int32_t r = CropWindow(in_w, in_h, m->cx, m->cy, ratio, &m->crop);
  if (r != ZQALDC_OK) return r;

  // How much of the fully valid inner part against the whole undistorted
  // picture the output shows.
  const double s = ratio;
  // b is 0.38 up to ratio 1, grows with the ratio (0.88 at 1.5) and stays at 1 from 1.62 on.
  const double b = s <= 1 ? 0.38 : std::min(std::max(s - 1 + 0.38, 0.38), 1.0);
  for (int i = 0; i <= 8; ++i) {
    for (int j = 0; j <= 8; ++j) {
      // The grid runs over the full extent, so j = 8 lies at in_w, not at the last pixel: 0, 240,
      // up to 1920.
      const double gx = (j * static_cast<double>(in_w) / 8 - m->cx) / m->fx;
      const double gy = (i * static_cast<double>(in_h) / 8 - m->cy) / m->fy;
      Undistort(*m, gx, gy, &scratch[2 * (9 * i + j)], &scratch[2 * (9 * i + j) + 1]);
    }
  }
  auto X = [&](int i, int j) { return scratch[2 * (9 * i + j)]; };
  auto Y = [&](int i, int j) { return scratch[2 * (9 * i + j) + 1]; };
  double out_l = X(0, 0), out_r = X(0, 0), out_t = Y(0, 0), out_b = Y(0, 0);
  // The inner rectangle takes the innermost point of each border and the outer one the bounding
  // box of all 81 points.
  double in_l = X(0, 0), in_r = X(0, 8), in_t = Y(0, 0), in_b = Y(8, 0);
  for (int i = 0; i <= 8; ++i) {
    for (int j = 0; j <= 8; ++j) {
      out_l = std::min(out_l, X(i, j));
      out_r = std::max(out_r, X(i, j));
      out_t = std::min(out_t, Y(i, j));
      out_b = std::max(out_b, Y(i, j));
    }
    in_l = std::max(in_l, X(i, 0));
    in_r = std::min(in_r, X(i, 8));
    in_t = std::max(in_t, Y(0, i));
    in_b = std::min(in_b, Y(8, i));
  }
  const double W = in_w, H = in_h;
  // b = 0 maps in_l to 0 and in_r to W; b = 1 does the same for out_l and out_r. Values between
  // blend the two matrices linearly.
  m->nfx = (1 - b) * W / (in_r - in_l) + b * W / (out_r - out_l);
  m->ncx = -(1 - b) * in_l * W / (in_r - in_l) - b * out_l * W / (out_r - out_l);
  m->nfy = (1 - b) * H / (in_b - in_t) + b * H / (out_b - out_t);
  m->ncy = -(1 - b) * in_t * H / (in_b - in_t) - b * out_t * H / (out_b - out_t);
  // K'^-1 by cofactors; K' = ((nfx, 0, ncx), (0, nfy, ncy), (0, 0, 1)).
  const double det = m->nfx * m->nfy;
  m->inv[0] = m->nfy / det;
  m->inv[1] = 0;
  m->inv[2] = -m->ncx * m->nfy / det;
  m->inv[3] = 0;
  m->inv[4] = m->nfx / det;
  m->inv[5] = -m->ncy * m->nfx / det;
  return ZQALDC_OK;
}

// Goes from output pixel to window pixel, through the inverse of the new matrix to an undistorted
// point, then distorts that in closed form. The result may lie outside the input, which Inside
// decides.
void SourcePosition(const Model& m, int32_t out_w, int32_t out_h, int32_t j, int32_t i, double* sx,
                    double* sy) {
  const Crop& c = m.crop;
  // Pixel centres are mapped into the window and cut to whole pixels. With a 960 wide window
  // starting at 480 and a 1920 wide output, j = 0 to 3 give 479, 480, 480 and 481.
  const int32_t X =
      static_cast<int32_t>((j + 0.5) * (m.in_w - c.left - c.right) / out_w - 0.5 + c.left);
  const int32_t Y =
      static_cast<int32_t>((i + 0.5) * (m.in_h - c.top - c.bottom) / out_h - 0.5 + c.top);
  const double x = m.inv[0] * X + m.inv[1] * Y + m.inv[2];
  const double y = m.inv[3] * X + m.inv[4] * Y + m.inv[5];
  const double r2 = x * x + y * y;
  const double radial = 1 + r2 * (m.k1 + r2 * (m.k2 + m.k3 * r2));
  // Positions are single precision, as the camera record is: the table's
  // fractions are those of a float map.
  *sx = static_cast<float>(m.cx + m.fx * (x * radial + 2 * m.p1 * x * y + m.p2 * (r2 + 2 * x * x)));
  *sy = static_cast<float>(m.cy + m.fy * (y * radial + m.p1 * (r2 + 2 * y * y) + 2 * m.p2 * x * y));
}

}  // namespace zqaldc
