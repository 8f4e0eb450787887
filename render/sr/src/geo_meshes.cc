/*
 * Builds the vertex lists for fisheye pictures shown on solid shapes: cylinder, half sphere,
 * sphere and a sphere piece for circles cut off by the frame. Each Create checks its input,
 * allocates through the shared base and writes plain triangles, six vertices per grid cell, with
 * matching texture coordinates. A nonzero vertex count marks a finished mesh, and Create refuses
 * to run on one until it is released. The getters lend pointers that the mesh continues to own.
 */
#include "geo_meshes.h"

#include <math.h>

#include <algorithm>
#include <new>

namespace {

constexpr double kPi = 3.14159265358979323846;
// One sixtieth of a full turn, matching the 60 columns of the cylinder and the half sphere.
constexpr float kSixDegrees = 0.10471975f;

// The texture coordinate of circle point (u, v) of the circle box L, R, T, B.
void CircleTexture(double l, double r, double t, double b, double u, double v, bool flip,
                   float* out) {
  out[0] = static_cast<float>(l + (r - l) * u);
  const double y = t + (b - t) * v;
  out[1] = static_cast<float>(flip ? 1 - y : y);
}

// The six vertices of grid cell (a, b) in drawing order.
constexpr int kCell[6][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}};

}  // namespace

// Reserves three floats per vertex for each position layout and two for the texture. The count is
// set last, so a failed allocation leaves an empty mesh on which Create can be tried again.
bool CGeoMesh::Allocate(int count, int positions) {
  Release();
  for (int i = 0; i < positions; ++i) {
    positions_[i].reset(new (std::nothrow) float[static_cast<size_t>(count) * 3]);
    if (!positions_[i]) {
      Release();
      return false;
    }
  }
  texture_.reset(new (std::nothrow) float[static_cast<size_t>(count) * 2]);
  if (!texture_) {
    Release();
    return false;
  }
  count_ = count;
  return true;
}

// Ends the life of pointers obtained from the getters.
void CGeoMesh::Release() {
  for (auto& p : positions_) p.reset();
  texture_.reset();
  count_ = 0;
}

int CGeoMesh::GetTexture(const float** coords, int* components) const {
  if (coords == nullptr || components == nullptr) return SR_ERR_PARAM;
  *coords = texture_.get();
  *components = 2;
  return SR_OK;
}

// Makes 60 columns by 40 rows, 14400 vertices, with the height centred on zero.
int CGeoCylinder::Create(tagSRDisplayEffect effect, float l, float r, float t, float b,
                         float height, float radius, bool flip) {
  if (count_ != 0) return SR_ERR_ORDER;
  // A height or radius near zero asks for the default. NaN passes through both lines and is caught
  // by the negated range tests that follow.
  const float h = fabsf(height) < 1e-5f ? 2.f : height;
  const float rho = fabsf(radius) < 1e-5f ? (effect == 13 || effect == 14 ? 2.f : 1.f) : radius;
  if (!(h >= 0.5f && h <= 6) || !(rho >= 0.5f && rho <= 4)) return SR_ERR_PARAM;
  if (!Allocate(60 * 40 * 6, 1)) return SR_ERR_ALLOC;
  height_ = h;
  radius_ = rho;
  const bool floor = effect == 14 || effect == 16;
  float* position = positions_[0].get();
  float* texture = texture_.get();
  for (int a = 0; a < 60; ++a) {
    for (int row = 0; row < 40; ++row) {
      for (const auto& corner : kCell) {
        const int ca = a + corner[0], cb = row + corner[1];
        const float phi = ca * kSixDegrees;
        *position++ = -rho * sinf(phi);
        *position++ = h / 2 - (h / 40) * cb;
        *position++ = -rho * cosf(phi);
        // s is the distance from the circle's centre, in circle box sizes. On a floor it runs from
        // 0.1 at the top edge to 0.5 at the bottom; otherwise from 0.5 down to 0.1. The inner
        // tenth of the circle is thus not shown, and the sign of the sine below mirrors the floor
        // case.
        const float s = floor ? 0.1f + 0.01f * cb : 0.5f - 0.01f * cb;
        const float u = floor ? 0.5f + s * sinf(phi) : 0.5f - s * sinf(phi);
        CircleTexture(l, r, t, b, u, 0.5f + s * cosf(phi), flip, texture);
        texture += 2;
      }
    }
  }
  return SR_OK;
}

int CGeoCylinder::GetPosition(const float** positions, int* components, int* count) const {
  if (positions == nullptr || components == nullptr || count == nullptr) return SR_ERR_PARAM;
  *positions = positions_[0].get();
  *components = 3;
  *count = count_;
  return SR_OK;
}

// Builds the lower half of a unit sphere: psi goes from 0 at the rim to minus a quarter turn at
// the bottom in 40 steps.
int CGeoSemiSphere::Create(tagSRDisplayEffect, float l, float r, float t, float b, bool flip) {
  if (count_ != 0) return SR_ERR_ORDER;
  if (!Allocate(60 * 40 * 6, 1)) return SR_ERR_ALLOC;
  float* position = positions_[0].get();
  float* texture = texture_.get();
  for (int a = 0; a < 60; ++a) {
    for (int row = 0; row < 40; ++row) {
      for (const auto& corner : kCell) {
        const int ca = (a + corner[0]) % 60;  // the last column closes on the first
        const float phi = ca * kSixDegrees;
        const float psi = -(row + corner[1]) * 0.039269906f;
        *position++ = -cosf(phi) * cosf(psi);
        *position++ = sinf(psi);
        *position++ = -sinf(phi) * cosf(psi);
        // Distance from the circle's centre grows evenly with the angle from the bottom: 0 at the
        // bottom, 0.25 halfway up at psi = -45 degrees, 0.5 at the rim.
        const float m = (psi / static_cast<float>(kPi / 2) + 1) * 0.5f;
        CircleTexture(l, r, t, b, 0.5f - m * cosf(phi), 0.5f - m * sinf(phi), flip, texture);
        texture += 2;
      }
    }
  }
  return SR_OK;
}

int CGeoSemiSphere::GetPosition(const float** positions, int* components, int* count) const {
  if (positions == nullptr || components == nullptr || count == nullptr) return SR_ERR_PARAM;
  *positions = positions_[0].get();
  *components = 3;
  *count = count_;
  return SR_OK;
}

// Covers a whole unit sphere with a picture laid out by longitude and latitude: 140 columns make a
// full turn and 39 rows go from pole to pole.
int CGeoSphere::Create(bool flip) {
  if (count_ != 0) return SR_ERR_ORDER;
  if (!Allocate(140 * 39 * 6, 1)) return SR_ERR_ALLOC;
  float* position = positions_[0].get();
  float* texture = texture_.get();
  for (int a = 0; a < 140; ++a) {
    for (int row = 0; row < 39; ++row) {
      for (const auto& corner : kCell) {
        // The column is not wrapped to 0 at 140, so the seam gets texture coordinate 1; wrapping
        // it would squeeze the whole picture into the last column.
        const int ca = a + corner[0], cb = row + corner[1];
        const float phi = ca * 0.044879895f;
        const float beta = static_cast<float>(kPi / 2) - cb * 0.08055365f;
        *position++ = -sinf(phi) * cosf(beta);
        *position++ = sinf(beta);
        *position++ = cosf(phi) * cosf(beta);
        *texture++ = ca / 140.f;
        const float y = cb / 39.f;
        *texture++ = flip ? 1 - y : y;
      }
    }
  }
  return SR_OK;
}

int CGeoSphere::GetPosition(const float** positions, int* components, int* count) const {
  if (positions == nullptr || components == nullptr || count == nullptr) return SR_ERR_PARAM;
  *positions = positions_[0].get();
  *components = 3;
  *count = count_;
  return SR_OK;
}

// Effect 18 takes a circle cut at top and bottom, effect 19 one cut at left and right. The
// latitudes are computed before any vertex, as both the grid and the flat layout are built on
// them.
int CGeoArcSphere::Create(tagSRDisplayEffect effect, float l, float r, float t, float b,
                          bool flip) {
  // The box must reach the frame edges on the cut sides. This also keeps the distances given to
  // ComputeLatitudes from exceeding the circle's radius.
  if (effect == 18 && (t > 0 || b < 1)) return SR_ERR_PARAM;
  if (effect == 19 && (l > 0 || r < 1)) return SR_ERR_PARAM;
  if (count_ != 0) return SR_ERR_ORDER;
  if (effect != 18 && effect != 19) return SR_ERR_ALLOC;
  // NaN slips through the comparisons above, so it has to be caught here, along with boxes too
  // thin to divide by.
  if (!(isfinite(l) && isfinite(r) && isfinite(t) && isfinite(b)) || r - l < 1e-5f ||
      b - t < 1e-5f) {
    return SR_ERR_PARAM;
  }
  effect_ = effect;
  flip_ = flip;
  l_ = l, r_ = r, t_ = t, b_ = b;
  // Lengths are measured in frame widths, where the circle is round. A box 1 wide and 1.778 high
  // gives k = 0.5625, the height of a 16:9 frame, and a radius of 0.5.
  const float w = r - l, k = w / (b - t);
  frame_width_ = 1;
  frame_height_ = k;
  centre_x_ = (l + r) / 2;
  centre_y_ = (t + b) / 2 * k;
  circle_radius_ = w / 2;
  const int made = effect == 18 ? ComputeLatitudeHorizontal() : ComputeLatitudeVertical();
  if (made != SR_OK) return made;
  // The loop below makes 12 bands of 40 to 62 cells, then 12 of 62 down to 40: 612 + 612 = 1224
  // cells. Changing the band formulas means changing this number.
  if (!Allocate(1224 * 6, 3)) return SR_ERR_ALLOC;
  const double step = kPi / 24;
  int i = 0;
  for (int o = -12; o <= 11; ++o) {
    const double w0 = kPi / 2 - o * step, w1 = kPi / 2 - (o + 1) * step;
    // Bands widen towards the middle. The outermost uses n from 12 to 51 and the two middle ones 1
    // to 62, so n - 1 and n + 1 stay within the 64 latitudes.
    const int first = (o < 0 ? -o : o) + (o >= 0 ? 1 : 0);
    const int cells = o < 0 ? 64 + 2 * o : 62 - 2 * o;
    for (int c = 0; c < cells; ++c) {
      const int n = first + c;
      // The two edges of a band differ in length by one row at each end. The end triangles put
      // their tip on the longer edge, so that neighbouring bands share the same border points.
      const double third = o >= 0 && c == 0 ? w0 : w1;
      const double sixth = o < 0 && c == cells - 1 ? w1 : w0;
      const double vertices[6][2] = {{w0, latitudes_[n]},        {w1, latitudes_[n]},
                                     {third, latitudes_[n - 1]}, {w1, latitudes_[n]},
                                     {w0, latitudes_[n]},        {sixth, latitudes_[n + 1]}};
      for (const auto& v : vertices) ComputeVertex(v[0], v[1], i++);
    }
  }
  for (int p = 0; p < 3; ++p) position_views_[p] = positions_[p].get();
  return SR_OK;
}

// Passes the distances from the circle's centre to the frame's top and bottom; the vertical
// variant passes those to left and right.
int CGeoArcSphere::ComputeLatitudeHorizontal() {
  return ComputeLatitudes(centre_y_, frame_height_ - centre_y_);
}

int CGeoArcSphere::ComputeLatitudeVertical() { return ComputeLatitudes(centre_x_, 1 - centre_x_); }

int CGeoArcSphere::ComputeLatitudes(double d1, double d2) {
  const double g = circle_radius_, h = kPi / 24;
  const double theta1 = d1 * kPi / (2 * g), alpha1 = asin(std::min(1.0, d1 / g));
  const double gamma1 = atan(cos(theta1) / (sin(theta1) - sin(alpha1)));
  const double theta2 = -d2 * kPi / (2 * g), alpha2 = asin(std::min(1.0, d2 / g));
  const double gamma2 = atan(cos(theta2) / (-sin(alpha2) - sin(theta2)));
  latitudes_[0] = static_cast<float>(theta1);
  for (int j = 1; j <= 11; ++j) {
    // The eleven steps between theta and alpha lie on the plane through the rim crossings and the
    // middle crossing, one for each band edge, so the mesh border follows the cut.
    latitudes_[j] = ComputeIntersectionOfPlaneAndLongtitude(
        sin(gamma1), cos(gamma1), sin(alpha1) * -sin(gamma1), kPi / 2 - j * h, 1);
  }
  // The middle 40 entries are evenly spaced, with alpha1 at index 12 and -alpha2 at index 51.
  for (int i = 0; i < 40; ++i) {
    latitudes_[12 + i] = static_cast<float>(alpha1 - (alpha1 + alpha2) * i / 39);
  }
  for (int j = 1; j <= 11; ++j) {
    latitudes_[51 + j] = ComputeIntersectionOfPlaneAndLongtitude(
        -sin(gamma2), cos(gamma2), sin(gamma2) * -sin(alpha2), j * h, 1);
  }
  latitudes_[63] = static_cast<float>(theta2);
  first_middle_ = latitudes_[12];
  last_middle_ = latitudes_[51];
  // A plane that misses its meridian yields NaN, which is refused here before any vertex is built
  // from it.
  for (float v : latitudes_) {
    if (!isfinite(v)) return SR_ERR_PARAM;
  }
  return SR_OK;
}

// Solves f * sin(lat) - g * cos(lat) + e = 0 as a quadratic in sin(lat). A positive p1, used for
// the first edge, selects the larger root; a negative one, used for the second, the smaller.
float CGeoArcSphere::ComputeIntersectionOfPlaneAndLongtitude(double p1, double p2, double e,
                                                             double longitude, double radius) {
  if (p1 == 0) return 0;
  const double f = p1 * radius, g = p2 * radius * sin(longitude), q = f * f + g * g;
  const double root = sqrt(f * f * e * e - q * (e * e - g * g));
  return static_cast<float>(asin(-(f * e + (p1 > 0 ? -root : root)) / q));
}

int CGeoArcSphere::ComputeVertex(double longitude, double latitude, int i) {
  return effect_ == 18 ? ComputeVertexAndTexturePosHorizontal(longitude, latitude, i)
                       : ComputeVertexAndTexturePosVertical(longitude, latitude, i);
}

// Both layouts share one body; the effect decides the axes.
int CGeoArcSphere::ComputeVertexAndTexturePosHorizontal(double b, double c, int i) {
  return ComputeVertexAndTexturePos(b, c, i);
}

int CGeoArcSphere::ComputeVertexAndTexturePosVertical(double b, double c, int i) {
  return ComputeVertexAndTexturePos(b, c, i);
}

// Writes vertex i three times, as a point on the unit sphere, on a flat sheet and on a stretched
// sheet, all sharing one texture coordinate. The arrays must be allocated and the middle latitudes
// set.
int CGeoArcSphere::ComputeVertexAndTexturePos(double b, double c, int i) {
  if (!positions_[0] || !positions_[1] || !positions_[2] || !texture_) return SR_ERR_PARAM;
  const bool horizontal = effect_ == 18;
  double x, y, z;
  if (horizontal) {
    x = cos(c) * cos(b), y = sin(c), z = -cos(c) * sin(b);
  } else {
    x = -sin(c), y = cos(c) * cos(b), z = -cos(c) * sin(b);
  }
  float* position = positions_[0].get() + 3 * i;
  position[0] = static_cast<float>(x);
  position[1] = static_cast<float>(y);
  position[2] = static_cast<float>(z);

  // Theta is the angle above the rim plane, so e is 0 at the circle's centre and 1 on its rim.
  const double theta = asin(std::clamp(cos(c) * sin(b), -1.0, 1.0));
  const double planar = sqrt(x * x + y * y);
  double delta = planar > 0 ? acos(std::clamp(x / planar, -1.0, 1.0)) : 0;
  // acos covers only half a turn; points with negative y take the other half.
  if (horizontal ? c < 0 : b > kPi / 2) delta = 2 * kPi - delta;
  const double e = 1 - 2 * theta / kPi;
  const double w = r_ - l_, hgt = b_ - t_, k = w / hgt, g = w / 2;
  const double cx = (l_ + r_) / 2, cy = (t_ + b_) / 2;
  // tx and ty are fractions of the frame. Dividing by k turns the radius from frame widths into
  // frame heights. The flip touches only the stored texture value, so the stretched layout below
  // is built from the unflipped ty.
  const double tx = cx + e * g * cos(delta), ty = cy - e * (g / k) * sin(delta);
  float* texture = texture_.get() + 2 * i;
  texture[0] = static_cast<float>(tx);
  texture[1] = static_cast<float>(flip_ ? 1 - ty : ty);

  const double lon = 1 - 2 * b / kPi;
  // The even middle latitudes map to 1 and -1, and the cut parts go beyond: with the table above,
  // 50.6 degrees lands at about 1.48.
  const double lat = (2 * c - first_middle_ - last_middle_) / (first_middle_ - last_middle_);
  float* flat = positions_[1].get() + 3 * i;
  flat[0] = static_cast<float>(horizontal ? lon : -lat);
  flat[1] = static_cast<float>(horizontal ? lat : lon);
  flat[2] = 0;

  float* stretched = positions_[2].get() + 3 * i;
  if (horizontal) {
    // s is the height above the circle's centre in box heights, and the root is half the chord at
    // that height, so each row is stretched until the rim lies at -1 and 1. At s = 0.3 the half
    // chord is 0.4, and a point 0.2 box widths from the centre lands at 0.5.
    const double s = k * (cy - ty) / w;
    stretched[0] = static_cast<float>((tx - cx) / (w * sqrt(std::max(0.0, 0.25 - s * s))));
    stretched[1] = static_cast<float>(1 - 2 * ty);
  } else {
    const double s = (tx - cx) / w;
    double half = sqrt(std::max(0.0, 0.25 - s * s));
    // Where the chord shrinks to nothing, at the circle's side, a small value keeps the division
    // below finite.
    if (fabs(half) < 1e-5) half += 0.0001;
    stretched[0] = static_cast<float>(2 * tx + 1 - 4 * cx);
    stretched[1] = static_cast<float>(k * (cy - ty) / (w * half));
  }
  stretched[2] = 0;
  return SR_OK;
}

// Lends an array of three pointers in the order sphere, flat, stretched; the count applies to
// each.
int CGeoArcSphere::GetPosition(const float* const** positions, int* components, int* count) const {
  if (positions == nullptr || components == nullptr || count == nullptr) return SR_ERR_PARAM;
  *positions = position_views_;
  *components = 3;
  *count = count_;
  return SR_OK;
}
