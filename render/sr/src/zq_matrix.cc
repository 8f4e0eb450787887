/*
 * Implements the matrix algebra and the two cameras that turn angles into view and projection
 * matrices. Points are rows multiplied from the left, so in a product A * B the effect of A comes
 * first. The projections share one frustum builder and the views share one LookAt, with the RH and
 * LH forms differing in the sign of z. A camera only stores its settings until UpdateCamera
 * rebuilds both matrices from them.
 */
#include "zq_matrix.h"

#include <math.h>
#include <string.h>

float ZQVector3::Length() const { return sqrtf(LengthXlength()); }

// The vector must not be zero: its length would be 0 and each component would become 0 / 0, which
// is NaN.
ZQVector3 ZQVector3::Normalize() const {
  const float l = Length();
  return {x / l, y / l, z / l};
}

float ZQVector3::Distance(const ZQVector3& v) const {
  return ZQVector3{x - v.x, y - v.y, z - v.z}.Length();
}

ZQMatrix ZQMatrix::Identify() { return ZQMatrix(); }

ZQMatrix ZQMatrix::Zero() {
  // The constructor yields the identity, so its four ones have to be cleared.
  ZQMatrix r;
  memset(r.m, 0, sizeof r.m);
  return r;
}

// Each entry is a row of this matrix times a column of `b`. For row vectors p x (A x B) equals (p
// x A) x B, so swapping the operands changes which transform is applied first.
ZQMatrix ZQMatrix::operator*(const ZQMatrix& b) const {
  ZQMatrix r = Zero();
  for (int row = 0; row < 4; ++row) {
    for (int c = 0; c < 4; ++c) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += m[4 * row + k] * b.m[4 * k + c];
      r.m[4 * row + c] = s;
    }
  }
  return r;
}

ZQMatrix ZQMatrix::TransPose() const {
  ZQMatrix r;
  for (int row = 0; row < 4; ++row) {
    for (int c = 0; c < 4; ++c) r.m[4 * c + row] = m[4 * row + c];
  }
  return r;
}

namespace {

// The determinant of the 3 x 3 minor of `m` without row `skip_r` and column `skip_c`.
float Minor(const float* m, int skip_r, int skip_c) {
  // The nine kept entries are packed in row order, so a[0] to a[2] is the first remaining row and
  // the expansion below runs along it.
  float a[9];
  int n = 0;
  for (int r = 0; r < 4; ++r) {
    if (r == skip_r) continue;
    for (int c = 0; c < 4; ++c) {
      if (c != skip_c) a[n++] = m[4 * r + c];
    }
  }
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
         a[2] * (a[3] * a[7] - a[4] * a[6]);
}

}  // namespace

// Divides the transposed cofactors by the determinant. The matrix must be invertible, because a
// determinant of 0 makes the entries infinite or NaN and no error is reported.
ZQMatrix ZQMatrix::Inverse() const {
  float det = 0;
  // Expansion along row 0 with signs + - + -. For the identity only column 0 contributes, 1 x 1,
  // so det is 1.
  for (int c = 0; c < 4; ++c) det += ((c % 2) ? -1.f : 1.f) * m[c] * Minor(m, 0, c);
  ZQMatrix r;
  for (int row = 0; row < 4; ++row) {
    for (int c = 0; c < 4; ++c) {
      // The adjugate is the transposed cofactor matrix.
      r.m[4 * c + row] = (((row + c) % 2) ? -1.f : 1.f) * Minor(m, row, c) / det;
    }
  }
  return r;
}

// Treats `v` as a column with w = 1, so it takes the translation from m[3], m[7] and m[11].
// Matrices built by this class keep theirs in the last row, which is what LDotVector reads.
ZQVector3 ZQMatrix::RDotVector(const ZQVector3& v) const {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z + m[3], m[4] * v.x + m[5] * v.y + m[6] * v.z + m[7],
          m[8] * v.x + m[9] * v.y + m[10] * v.z + m[11]};
}

// Leaves the translation out, as suits directions, but does not rescale the result to unit length.
ZQVector3 ZQMatrix::RDotVectorNormal(const ZQVector3& v) const {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
          m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

ZQVector4 ZQMatrix::RDotVector(const ZQVector4& v) const {
  float out[4];
  for (int r = 0; r < 4; ++r) {
    out[r] = m[4 * r] * v.x + m[4 * r + 1] * v.y + m[4 * r + 2] * v.z + m[4 * r + 3] * v.w;
  }
  return {out[0], out[1], out[2], out[3]};
}

// Row vector with w = 1: TranslateMatrix({1, 2, 3}) moves the origin to (1, 2, 3). The resulting w
// is not computed, so a perspective projection needs the four-component form.
ZQVector3 ZQMatrix::LDotVector(const ZQVector3& v) const {
  return {v.x * m[0] + v.y * m[4] + v.z * m[8] + m[12],
          v.x * m[1] + v.y * m[5] + v.z * m[9] + m[13],
          v.x * m[2] + v.y * m[6] + v.z * m[10] + m[14]};
}

ZQVector3 ZQMatrix::LDotVectorNormal(const ZQVector3& v) const {
  return {v.x * m[0] + v.y * m[4] + v.z * m[8], v.x * m[1] + v.y * m[5] + v.z * m[9],
          v.x * m[2] + v.y * m[6] + v.z * m[10]};
}

// Keeps w, so after a projection the caller still has to divide x, y and z by it.
ZQVector4 ZQMatrix::LDotVector(const ZQVector4& v) const {
  float out[4];
  for (int c = 0; c < 4; ++c) {
    out[c] = v.x * m[c] + v.y * m[4 + c] + v.z * m[8 + c] + v.w * m[12 + c];
  }
  return {out[0], out[1], out[2], out[3]};
}

// Axis-angle rotation in radians about a non-zero axis. For 90 degrees about z the top rows are
// (0, -1, 0) and (1, 0, 0): RDotVector turns (1, 0, 0) into (0, 1, 0), while LDotVector turns it
// into (0, -1, 0). The sense of rotation therefore depends on the side of the multiplication.
ZQMatrix ZQMatrix::RotateAxisMatrix(float angle, ZQVector3 axis) {
  const ZQVector3 a = axis.Normalize();
  const float c = cosf(angle), s = sinf(angle), t = 1 - c;
  ZQMatrix r = Identify();
  const float rows[3][3] = {{c + t * a.x * a.x, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
                            {t * a.x * a.y + s * a.z, c + t * a.y * a.y, t * a.y * a.z - s * a.x},
                            {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, c + t * a.z * a.z}};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) r.m[4 * row + col] = rows[row][col];
  }
  return r;
}

// The result that matters is the column stored in `a`; the returned copy goes unused by the
// callers here. In a view from LookAt, columns 0 to 2 hold the camera's x, y and z axes in world
// space.
ZQMatrix ZQMatrix::Column(int c, ZQVector3* a) const {
  *a = {m[c], m[4 + c], m[8 + c]};
  return *this;
}

// Placing the rotation on the left applies it to the point before this matrix, so the world turns
// about the camera's own x axis, through the world origin.
ZQMatrix ZQMatrix::RotateSelfX(float angle) const {
  ZQVector3 a;
  Column(0, &a);
  return RotateAxisMatrix(angle, a) * *this;
}
ZQMatrix ZQMatrix::RotateSelfY(float angle) const {
  ZQVector3 a;
  Column(1, &a);
  return RotateAxisMatrix(angle, a) * *this;
}
ZQMatrix ZQMatrix::RotateSelfZ(float angle) const {
  ZQVector3 a;
  Column(2, &a);
  return RotateAxisMatrix(angle, a) * *this;
}

namespace {
// The shift stands on the left, so a point moves by d along `a` before `m` acts on it. On the
// identity, TranslateSelfX(2) sets m[12] to 2.
ZQMatrix TranslateAlong(const ZQMatrix& m, const ZQVector3& a, float d) {
  ZQMatrix t = ZQMatrix::Identify();
  t.m[12] = d * a.x;
  t.m[13] = d * a.y;
  t.m[14] = d * a.z;
  return t * m;
}
// `index` is a diagonal slot: 0, 5 or 10. The product scales that row of `m`, which stretches the
// input coordinate, not the column axis used by the rotations and translations above.
ZQMatrix ScaleAt(const ZQMatrix& m, int index, float s) {
  ZQMatrix t = ZQMatrix::Identify();
  t.m[index] = s;
  return t * m;
}
}  // namespace

ZQMatrix ZQMatrix::TranslateSelfX(float d) const {
  ZQVector3 a;
  Column(0, &a);
  return TranslateAlong(*this, a, d);
}
ZQMatrix ZQMatrix::TranslateSelfY(float d) const {
  ZQVector3 a;
  Column(1, &a);
  return TranslateAlong(*this, a, d);
}
ZQMatrix ZQMatrix::TranslateSelfZ(float d) const {
  ZQVector3 a;
  Column(2, &a);
  return TranslateAlong(*this, a, d);
}
ZQMatrix ZQMatrix::ScaleSelfX(float s) const { return ScaleAt(*this, 0, s); }
ZQMatrix ZQMatrix::ScaleSelfY(float s) const { return ScaleAt(*this, 5, s); }
ZQMatrix ZQMatrix::ScaleSelfZ(float s) const { return ScaleAt(*this, 10, s); }

ZQMatrix ZQMatrix::TranslateMatrix(ZQVector3 v) {
  ZQMatrix r = Identify();
  r.m[12] = v.x;
  r.m[13] = v.y;
  r.m[14] = v.z;
  return r;
}

ZQMatrix ZQMatrix::ScaleMatrix(ZQVector3 v) {
  ZQMatrix r = Identify();
  r.m[0] = v.x;
  r.m[5] = v.y;
  r.m[10] = v.z;
  return r;
}

namespace {
// Refuses reversed or nearly empty ranges and planes at or behind the eye, each of which would
// spoil the divisions below. Callers then return the identity instead of an error.
bool Degenerate(float l, float r, float b, float t, float n, float f) {
  return f - n <= 1e-6f || t - b <= 1e-6f || r - l <= 1e-6f || n <= 1e-6f || f <= 1e-6f;
}
}  // namespace

// OpenGL depth from -1 to 1 with the eye looking down -z, so w becomes -z. With n = 1 and f = 3,
// m[10] is -2 and m[14] is -3: z = -1 gives -1 / 1 = -1, and z = -3 gives 3 / 3 = 1.
ZQMatrix ZQMatrix::FrustumRH(float l, float r, float b, float t, float n, float f) {
  if (Degenerate(l, r, b, t, n, f)) return Identify();
  ZQMatrix m = Zero();
  m.m[0] = 2 * n / (r - l);
  m.m[5] = 2 * n / (t - b);
  m.m[8] = (r + l) / (r - l);
  m.m[9] = (t + b) / (t - b);
  m.m[10] = -(f + n) / (f - n);
  m.m[11] = -1;
  m.m[14] = -2 * f * n / (f - n);
  return m;
}

ZQMatrix ZQMatrix::FrustumLH(float l, float r, float b, float t, float n, float f) {
  if (Degenerate(l, r, b, t, n, f)) return Identify();
  // The entries that multiply z change sign because the eye looks along +z here. The scales and
  // m[14] are the same in both forms.
  ZQMatrix m = FrustumRH(l, r, b, t, n, f);
  m.m[8] = -(r + l) / (r - l);
  m.m[9] = -(t + b) / (t - b);
  m.m[10] = (f + n) / (f - n);
  m.m[11] = 1;
  return m;
}

ZQMatrix ZQMatrix::PerspectiveRH(float fovy, float aspect, float n, float f) {
  // Half the height of the near plane, with the angle in radians. For pi/2 and n = 0.1 it is 0.1,
  // and an aspect of 2 widens the plane to -0.2 to 0.2. An angle of 0 gives an empty plane and so
  // the identity.
  const float a = tanf(fovy / 2) * n;
  return FrustumRH(-a * aspect, a * aspect, -a, a, n, f);
}

ZQMatrix ZQMatrix::PerspectiveLH(float fovy, float aspect, float n, float f) {
  const float a = tanf(fovy / 2) * n;
  return FrustumLH(-a * aspect, a * aspect, -a, a, n, f);
}

// `w` and `h` are full extents centred on the axis, so x = w / 2 lands on 1; both must be
// non-zero. Depth z = -n maps to -1 and z = -f to 1.
ZQMatrix ZQMatrix::OrthoRH(float w, float h, float n, float f) {
  if (f == n) return Identify();
  ZQMatrix m = Identify();
  m.m[0] = 2 / w;
  m.m[5] = 2 / h;
  m.m[10] = -2 / (f - n);
  m.m[14] = -(f + n) / (f - n);
  return m;
}

ZQMatrix ZQMatrix::OrthoLH(float w, float h, float n, float f) {
  ZQMatrix m = OrthoRH(w, h, n, f);
  // OrthoRH has already returned the identity for equal planes, and this test keeps that case away
  // from the division.
  if (f != n) m.m[10] = 2 / (f - n);
  return m;
}

namespace {
// `z` must have unit length and must not be parallel to `up`, or the cross product is zero and
// cannot be normalised. The axes go into columns, so multiplying a row vector takes its dot
// product with each.
ZQMatrix LookAt(ZQVector3 eye, ZQVector3 z, ZQVector3 up) {
  const ZQVector3 x = up.Cross(z).Normalize();
  const ZQVector3 y = z.Cross(x).Normalize();
  ZQMatrix m = ZQMatrix::Identify();
  const ZQVector3 axes[3] = {x, y, z};
  for (int c = 0; c < 3; ++c) {
    m.m[c] = axes[c].x;
    m.m[4 + c] = axes[c].y;
    m.m[8 + c] = axes[c].z;
  }
  // These offsets carry the eye to the origin: its dot product with each axis is cancelled exactly
  // by the entry below that column.
  m.m[12] = -x.Dot(eye);
  m.m[13] = -y.Dot(eye);
  m.m[14] = -z.Dot(eye);
  m.m[3] = m.m[7] = m.m[11] = 0;
  m.m[15] = 1;
  return m;
}
}  // namespace

// z points from the target back to the eye, so the view looks down -z. With the eye at (0, 0, 1),
// the target at (0, 0, -100) and up along y, the axes are the world's own and m[14] is -1.
ZQMatrix ZQMatrix::LookAtRH(ZQVector3 eye, ZQVector3 at, ZQVector3 up) {
  return LookAt(eye, ZQVector3{eye.x - at.x, eye.y - at.y, eye.z - at.z}.Normalize(), up);
}

ZQMatrix ZQMatrix::LookAtLH(ZQVector3 eye, ZQVector3 at, ZQVector3 up) {
  return LookAt(eye, ZQVector3{at.x - eye.x, at.y - eye.y, at.z - eye.z}.Normalize(), up);
}

// `out` must have room for 16 floats. A null pointer is ignored.
void ZQMatrix::GetMatrixPointer(void* out) const {
  if (out == nullptr) return;
  const ZQMatrix t = TransPose();
  memcpy(out, t.m, sizeof t.m);
}

namespace DirirOderuzCamera {

// A pure virtual destructor still needs a body, because the destructors of derived cameras call
// it.
Camera::~Camera() = default;

void SphereCamera::UpdateCamera() {
  if (ortho_) {
    // The view's height shrinks as the pitch grows: 2 at pitch 0 and 0.5 at pitch 1, while -1
    // gives 3.5. The width follows through the aspect, so shapes keep their proportions.
    const double h = 2 - 1.5 * pitch_;
    const double w = aspect_ * h;
    proj_ = ZQMatrix::OrthoRH(static_cast<float>(w), static_cast<float>(h), near_, far_);
  } else {
    proj_ = ZQMatrix::PerspectiveRH(fov_, aspect_, near_, far_);
  }
  // scale_ is the eye's position on the z axis. The target lies far down -z, so the base view
  // looks along -z.
  const ZQMatrix base = ZQMatrix::LookAtRH({0, 0, scale_}, {0, 0, -100}, {0, 1, 0});
  const ZQMatrix rp = ZQMatrix::RotateAxisMatrix(pitch_, {1, 0, 0});
  const ZQMatrix ry = ZQMatrix::RotateAxisMatrix(yaw_, {0, 1, 0});
  const ZQMatrix rr = ZQMatrix::RotateAxisMatrix(roll_, {0, 0, 1});
  // Read from the left for row vectors: roll acts first, then yaw, then pitch, then the base view.
  // Reordering the factors changes the picture whenever two of the angles are non-zero.
  view_ = rr * (ry * rp) * base;
}

void PlanetCamera::UpdateCamera() {
  if (pano_) {
    // In this mode scale_ itself is the vertical field of view in radians, and fov_ is not used.
    proj_ = ZQMatrix::PerspectiveRH(scale_, aspect_, near_, far_);
  } else {
    // A scale of 1 leaves fov_ as it is, and each further 0.1 widens the angle by 0.1 radian.
    ZQMatrix p = ZQMatrix::PerspectiveRH(fov_ + scale_ - 1, aspect_, near_, far_);
    // The pitch folds into the horizontal scale: -1 looking down, -0.5 looking up.
    const float k = (pitch_ + 1.5707964f) / 3.1415927f * 0.5f - 1;
    // At pitch 0 the factor is -0.75. It stays negative over the whole range from -pi/2 to pi/2,
    // which mirrors the picture horizontally.
    p.m[0] *= k;
    // m[0] already contains the division by the aspect, so multiplying it back gives the vertical
    // scale the same factor, mirroring included.
    p.m[5] = aspect_ * p.m[0];
    proj_ = p;
  }
  // The eye is fixed at 0.99, just inside a sphere of radius 1 about the origin. Here scale_ acts
  // through the field of view and not through the distance.
  const ZQMatrix base = ZQMatrix::LookAtRH({0, 0, 0.99f}, {0, 0, -100}, {0, 1, 0});
  const ZQMatrix rp = ZQMatrix::RotateAxisMatrix(pitch_, {1, 0, 0});
  const ZQMatrix ry = ZQMatrix::RotateAxisMatrix(yaw_, {0, 1, 0});
  view_ = (ry * rp) * base;
}

}  // namespace DirirOderuzCamera
