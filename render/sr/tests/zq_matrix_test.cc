// The matrix and camera cases against numpy's evaluation of the same formulas.
#include "zq_matrix.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qv_testing/judge.h"

namespace {

// numpy builds each case's matrix from the formulas (row vectors, row-major) and prints the
// 16 values of every case on one line.
constexpr const char* kNumpy = R"PY(
import numpy as np
def frustum(l, r, b, t, n, f):
    m = np.zeros((4, 4)); m[0,0] = 2*n/(r-l); m[1,1] = 2*n/(t-b); m[2,0] = (r+l)/(r-l)
    m[2,1] = (t+b)/(t-b); m[2,2] = -(f+n)/(f-n); m[2,3] = -1; m[3,2] = -2*f*n/(f-n); return m
def persp(fovy, aspect, n, f):
    a = np.tan(fovy/2)*n; return frustum(-a*aspect, a*aspect, -a, a, n, f)
def ortho(w, h, n, f):
    m = np.eye(4); m[0,0] = 2/w; m[1,1] = 2/h; m[2,2] = -2/(f-n); m[3,2] = -(f+n)/(f-n); return m
def norm(v): return v/np.linalg.norm(v)
def lookat(eye, at, up):
    eye = np.array(eye, float); z = norm(eye-np.array(at, float)); x = norm(np.cross(up, z))
    y = norm(np.cross(z, x)); m = np.eye(4); m[:3,0] = x; m[:3,1] = y; m[:3,2] = z
    m[3,:3] = [-x@eye, -y@eye, -z@eye]; return m
def rot(a, axis):
    x, y, z = norm(np.array(axis, float)); c, s = np.cos(a), np.sin(a); t = 1-c; m = np.eye(4)
    m[:3,:3] = [[c+t*x*x, t*x*y-s*z, t*x*z+s*y], [t*x*y+s*z, c+t*y*y, t*y*z-s*x],
                [t*x*z-s*y, t*y*z+s*x, c+t*z*z]]; return m
def sphere(pitch, yaw, roll, scale, aspect, ortho_on):
    proj = ortho(aspect*(2-1.5*pitch), 2-1.5*pitch, 0.1, 1000) if ortho_on else persp(np.pi/2, aspect, 0.1, 1000)
    view = rot(roll, (0,0,1)) @ (rot(yaw, (0,1,0)) @ rot(pitch, (1,0,0))) @ lookat((0,0,scale), (0,0,-100), (0,1,0))
    return proj, view
def planet(pitch, yaw, scale, aspect):
    p = persp(np.pi/2 + scale - 1, aspect, 0.1, 1000); k = (pitch + np.pi/2)/np.pi*0.5 - 1
    p[0,0] *= k; p[1,1] = aspect*p[0,0]
    return p, (rot(yaw, (0,1,0)) @ rot(pitch, (1,0,0))) @ lookat((0,0,0.99), (0,0,-100), (0,1,0))
a = np.array([[2,0,1,0],[1,3,0,1],[0,1,4,2],[1,0,2,5]], float)
cases = [persp(np.pi/2, 1, 0.1, 1000), persp(1.0, 16/9, 0.5, 50), frustum(-1, 2, -0.5, 1, 0.2, 30),
         lookat((0,0,1), (0,0,-100), (0,1,0)), lookat((1,2,3), (0,0,0), (0,1,0)),
         rot(0.7, (1,2,3)), ortho(3, 2, 0.1, 100), np.linalg.inv(a), a @ a.T,
         *sphere(0.3, -0.8, 0.2, 1.5, 1.6, False), *sphere(0.4, 0, 0, 1, 1.25, True),
         *planet(0.5, 1.1, 1.2, 1.3), *planet(0, 0, 1, 1)]
for m in cases: print(" ".join("%.9g" % v for v in m.ravel()))
)PY";

// The tolerance is absolute near zero and relative for large values: an expected 0 allows 2e-5, an
// expected -1 allows 4e-5. `want` must hold 16 values in the same flat order as `m`.
void ExpectMatrix(const ZQMatrix& m, const std::vector<float>& want, const std::string& what) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(m.m[i], want[i], 2e-5 * (1 + std::abs(want[i]))) << what << " element " << i;
  }
}

// Expected matrices are picked by position, so the indices into `want` must follow the order of
// the script's `cases` list; a case inserted there shifts all later ones.
TEST(ZqMatrix, CasesMatchNumpy) {
  QV_REQUIRE_JUDGE(system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0,
                   "python3-numpy");
  // The script is passed inside shell single quotes, so it must not contain a single quote itself;
  // its own strings use double quotes.
  const std::string cmd = std::string("/usr/bin/python3 -c '") + kNumpy + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::vector<float>> want;
  std::vector<float> row(16);
  while (true) {
    int n = 0;
    // fscanf skips spaces and newlines alike, so matrices are cut by count, 16 values each. A
    // partial matrix at the end of the output is dropped.
    for (; n < 16; ++n) {
      if (fscanf(p, "%f", &row[n]) != 1) break;
    }
    if (n < 16) break;
    want.push_back(row);
  }
  pclose(p);
  // Nine single matrices plus four projection and view pairs make 17. If Python fails midway, this
  // stops the test before `want` is indexed out of range.
  ASSERT_EQ(want.size(), 17u);
  const float pi = 3.14159265f;
  ExpectMatrix(ZQMatrix::PerspectiveRH(pi / 2, 1, 0.1f, 1000), want[0], "perspective");
  ExpectMatrix(ZQMatrix::PerspectiveRH(1.0f, 16.f / 9, 0.5f, 50), want[1], "perspective 16:9");
  // An off-centre volume makes the third row's skew terms nonzero: (2-1)/3 and (1-0.5)/1.5 are
  // both 1/3.
  ExpectMatrix(ZQMatrix::FrustumRH(-1, 2, -0.5f, 1, 0.2f, 30), want[2], "frustum");
  ExpectMatrix(ZQMatrix::LookAtRH({0, 0, 1}, {0, 0, -100}, {0, 1, 0}), want[3], "look at");
  ExpectMatrix(ZQMatrix::LookAtRH({1, 2, 3}, {0, 0, 0}, {0, 1, 0}), want[4], "look at 2");
  ExpectMatrix(ZQMatrix::RotateAxisMatrix(0.7f, {1, 2, 3}), want[5], "rotation");
  ExpectMatrix(ZQMatrix::OrthoRH(3, 2, 0.1f, 100), want[6], "ortho");
  ZQMatrix a = ZQMatrix::Zero();
  const float values[16] = {2, 0, 1, 0, 1, 3, 0, 1, 0, 1, 4, 2, 1, 0, 2, 5};
  std::copy(values, values + 16, a.m);
  ExpectMatrix(a.Inverse(), want[7], "inverse");
  // The product shows which operand is transposed: element 0 is 2*2 + 1*1 = 5 here, but would be 6
  // with the transpose on the left.
  ExpectMatrix(a * a.TransPose(), want[8], "product");
  DirirOderuzCamera::SphereCamera sphere;
  sphere.SetPitch(0.3f), sphere.SetYaw(-0.8f), sphere.SetRoll(0.2f), sphere.SetScale(1.5f);
  sphere.SetAspect(1.6f);
  sphere.UpdateCamera();
  ExpectMatrix(sphere.GetProj(), want[9], "sphere projection");
  ExpectMatrix(sphere.GetView(), want[10], "sphere view");
  DirirOderuzCamera::SphereCamera flat;
  // Yaw, roll and scale stay unset, so this also checks their defaults against the script's 0, 0
  // and 1. The height is 2 - 1.5*0.4 = 1.4 and the width 1.25*1.4 = 1.75.
  flat.SetPitch(0.4f), flat.SetAspect(1.25f), flat.SetOrtho(true);
  flat.UpdateCamera();
  ExpectMatrix(flat.GetProj(), want[11], "orthographic sphere");
  ExpectMatrix(flat.GetView(), want[12], "orthographic sphere view");
  DirirOderuzCamera::PlanetCamera planet;
  planet.SetPitch(0.5f), planet.SetYaw(1.1f), planet.SetScale(1.2f), planet.SetAspect(1.3f);
  planet.UpdateCamera();
  ExpectMatrix(planet.GetProj(), want[13], "planet projection");
  ExpectMatrix(planet.GetView(), want[14], "planet view");
  DirirOderuzCamera::PlanetCamera fresh;
  fresh.UpdateCamera();
  ExpectMatrix(fresh.GetProj(), want[15], "fresh planet");
  // Worked by hand, independently of numpy: a 90 degree view at aspect 1 gives 1, and pitch 0
  // scales it by 0.5*0.5 - 1 = -0.75.
  EXPECT_NEAR(fresh.GetProj().m[0], -0.75f, 1e-5);
  EXPECT_NEAR(fresh.GetProj().m[5], -0.75f, 1e-5);
}

TEST(ZqMatrix, DegenerateFrustumsAndVectors) {
  const ZQMatrix id;
  // With the near plane at 0 the plain formula would give 0 in element 0; the result must instead
  // equal a default-constructed matrix exactly.
  const ZQMatrix f = ZQMatrix::FrustumRH(-1, 1, -1, 1, 0, 10);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.m[i], id.m[i]);
  // Equal near and far planes would divide by zero in the depth terms, so the depth scale is
  // expected to be 1.
  EXPECT_EQ(ZQMatrix::OrthoRH(2, 2, 1, 1).m[10], 1.f);
  const ZQMatrix look = ZQMatrix::LookAtRH({0, 0, 1}, {0, 0, -100}, {0, 1, 0});
  // Element 14 is minus the eye's distance along the view's z axis, here -(1*1).
  EXPECT_FLOAT_EQ(look.m[14], -1.f);
  EXPECT_FLOAT_EQ(look.m[0], 1.f);
  const ZQVector3 v{3, 4, 0};
  EXPECT_FLOAT_EQ(v.Length(), 5.f);
  EXPECT_FLOAT_EQ(v.Cross({0, 0, 1}).x, 4.f);
  EXPECT_FLOAT_EQ(v.Distance({0, 0, 0}), 5.f);
  ZQMatrix t = ZQMatrix::TranslateMatrix({1, 2, 3});
  const ZQVector3 moved = t.LDotVector(ZQVector3{1, 1, 1});
  EXPECT_FLOAT_EQ(moved.z, 4.f);
  float column_major[16];
  t.GetMatrixPointer(column_major);
  // The translation sits in the last row, elements 12 to 14; the transposed copy puts it at 3, 7
  // and 11.
  EXPECT_FLOAT_EQ(column_major[3], 1.f);
  EXPECT_FLOAT_EQ(column_major[11], 3.f);
}

}  // namespace
