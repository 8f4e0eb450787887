// 4 x 4 matrices for row vectors (p' = p x M, translation in the last row, OpenGL clip space)
// and the three-component vector the cameras and overlays use.
#ifndef RENDER_SR_SRC_ZQ_MATRIX_H_
#define RENDER_SR_SRC_ZQ_MATRIX_H_

// A plain value used for both points and directions. Whether a translation applies is decided by
// the matrix method it is given to.
struct ZQVector3 {
  float x = 0, y = 0, z = 0;
  float Length() const;
  // The squared length, which Length takes the root of; comparing two of these avoids the root.
  float LengthXlength() const { return x * x + y * y + z * z; }
  ZQVector3 Normalize() const;
  float Dot(const ZQVector3& v) const { return x * v.x + y * v.y + z * v.z; }
  // Right-handed: (1, 0, 0) cross (0, 1, 0) is (0, 0, 1). Swapping the operands negates the
  // result, and parallel vectors give zero.
  ZQVector3 Cross(const ZQVector3& v) const {
    return {y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x};
  }
  float Distance(const ZQVector3& v) const;
};

struct ZQVector4 {
  float x = 0, y = 0, z = 0, w = 0;
};

// Operations return a new matrix and leave this one alone, so the result of RotateSelfX and its
// relatives has to be assigned to take effect.
class ZQMatrix {
 public:
  // The identity.
  ZQMatrix() : m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
  // Row-major: row r, column c is m[4 * r + c]. The translation of a row-vector matrix is
  // therefore in m[12], m[13] and m[14].
  float m[16];

  static ZQMatrix Identify();
  static ZQMatrix Zero();
  ZQMatrix operator*(const ZQMatrix& b) const;
  ZQMatrix TransPose() const;
  ZQMatrix Inverse() const;
  // The R forms multiply a column on the right and the L forms a row on the left. For matrices
  // made by the factories below, the L forms apply the translation.
  ZQVector3 RDotVector(const ZQVector3& v) const;
  ZQVector3 RDotVectorNormal(const ZQVector3& v) const;
  ZQVector4 RDotVector(const ZQVector4& v) const;
  ZQVector3 LDotVector(const ZQVector3& v) const;
  ZQVector3 LDotVectorNormal(const ZQVector3& v) const;
  ZQVector4 LDotVector(const ZQVector4& v) const;
  static ZQMatrix RotateAxisMatrix(float angle, ZQVector3 axis);
  // Turns about the axis held in column 0, not about the fixed x axis, so repeated calls follow
  // the matrix's current orientation.
  ZQMatrix RotateSelfX(float angle) const;
  ZQMatrix RotateSelfY(float angle) const;
  ZQMatrix RotateSelfZ(float angle) const;
  ZQMatrix TranslateSelfX(float d) const;
  ZQMatrix TranslateSelfY(float d) const;
  ZQMatrix TranslateSelfZ(float d) const;
  ZQMatrix ScaleSelfX(float s) const;
  ZQMatrix ScaleSelfY(float s) const;
  ZQMatrix ScaleSelfZ(float s) const;
  static ZQMatrix TranslateMatrix(ZQVector3 v);
  static ZQMatrix ScaleMatrix(ZQVector3 v);
  static ZQMatrix FrustumRH(float l, float r, float b, float t, float n, float f);
  static ZQMatrix FrustumLH(float l, float r, float b, float t, float n, float f);
  static ZQMatrix PerspectiveRH(float fovy, float aspect, float n, float f);
  static ZQMatrix PerspectiveLH(float fovy, float aspect, float n, float f);
  static ZQMatrix OrthoRH(float w, float h, float n, float f);
  static ZQMatrix OrthoLH(float w, float h, float n, float f);
  static ZQMatrix LookAtRH(ZQVector3 eye, ZQVector3 at, ZQVector3 up);
  static ZQMatrix LookAtLH(ZQVector3 eye, ZQVector3 at, ZQVector3 up);
  // Direct access to this matrix's own storage, rows first and not transposed, unlike the overload
  // below. The pointer is valid only while the matrix lives, and writes through it change the
  // matrix.
  float* GetMatrixPointer() { return m; }
  // The transpose (column-major, as GL takes it) into 16 floats at `out`.
  void GetMatrixPointer(void* out) const;

 private:
  ZQMatrix Column(int c, ZQVector3* a) const;
};

namespace DirirOderuzCamera {

// Holds the two matrices that users read. UpdateCamera is not declared here, so it has to be
// called on the concrete camera type.
class Camera {
 public:
  virtual ~Camera() = 0;
  ZQMatrix GetView() const { return view_; }
  ZQMatrix GetProj() const { return proj_; }
  // A matrix set by hand lasts until the next UpdateCamera of the derived camera, which overwrites
  // both.
  void SetView(ZQMatrix m) { view_ = m; }
  void SetProj(ZQMatrix m) { proj_ = m; }

 protected:
  // Both are the identity until something sets them.
  ZQMatrix proj_, view_;
};

// The setters store values without recomputing, so GetView and GetProj give the earlier matrices
// until UpdateCamera is called. Several settings can thus change at the cost of one rebuild.
class SphereCamera : public Camera {
 public:
  void SetFov(float v) { fov_ = v; }
  void SetAspect(float v) { aspect_ = v; }
  void SetNear(float v) { near_ = v; }
  void SetFar(float v) { far_ = v; }
  void SetYaw(float v) { yaw_ = v; }
  void SetPitch(float v) { pitch_ = v; }
  void SetRoll(float v) { roll_ = v; }
  void SetScale(float v) { scale_ = v; }
  void SetOrtho(bool v) { ortho_ = v; }
  float GetYaw() const { return yaw_; }
  float GetPitch() const { return pitch_; }
  float GetRoll() const { return roll_; }
  float GetScale() const { return scale_; }
  void UpdateCamera();

 private:
  // Angles are in radians, and the default field of view is 90 degrees. The orthographic mode
  // ignores fov_ but still uses the aspect and both planes.
  float fov_ = 1.5707964f, aspect_ = 1.0f, near_ = 0.1f, far_ = 1000.0f;
  // scale_ places the eye on the z axis: 1 is on the unit sphere and 0 at its centre.
  float yaw_ = 0, pitch_ = 0, roll_ = 0, scale_ = 1.0f;
  bool ortho_ = false;
};

// Follows the same rule of setters first and UpdateCamera after, but has no roll and keeps its eye
// at a fixed point.
class PlanetCamera : public Camera {
 public:
  void SetFov(float v) { fov_ = v; }
  void SetAspect(float v) { aspect_ = v; }
  void SetNear(float v) { near_ = v; }
  void SetFar(float v) { far_ = v; }
  void SetPitch(float v) { pitch_ = v; }
  void SetYaw(float v) { yaw_ = v; }
  void SetScale(float v) { scale_ = v; }
  void SetPano(bool v) { pano_ = v; }
  float GetYaw() const { return yaw_; }
  float GetPitch() const { return pitch_; }
  float GetScale() const { return scale_; }
  void UpdateCamera();

 private:
  float fov_ = 1.5707964f, aspect_ = 1.0f, near_ = 0.1f, far_ = 1000.0f;
  // scale_ adjusts the field of view: an offset from 1 in the normal mode, and the whole angle in
  // radians when pano_ is set.
  float pitch_ = 0, yaw_ = 0, scale_ = 1.0f;
  bool pano_ = false;
};

}  // namespace DirirOderuzCamera

#endif  // RENDER_SR_SRC_ZQ_MATRIX_H_
