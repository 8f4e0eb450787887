// The dewarping meshes: sizes, entry checks, the Part's probe vertices, and every vertex of
// each mesh against a numpy evaluation of its construction (mesh_model.py).
#include "geo_meshes.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "qv_testing/judge.h"

namespace {

// Create takes effect, left, right, top, bottom, height, radius and flip. One object goes through
// the whole life cycle: refused parameters, a good Create, a refused second Create, Release, then
// a Create with another effect. A parameter refusal must leave the object as it was, or the first
// good Create would fail.
TEST(GeoMeshes, CylinderSizesAndProbes) {
  CGeoCylinder c;
  EXPECT_EQ(c.Create(13, 0, 1, 0, 1, 0, 0.4f, false), SR_ERR_PARAM);
  EXPECT_EQ(c.Create(13, 0, 1, 0, 1, 6.5f, 0, false), SR_ERR_PARAM);
  // NaN compares false with everything, so a check that only rejects values below the minimum or
  // above the maximum would let it through. It needs a refusal of its own.
  EXPECT_EQ(c.Create(13, 0, 1, 0, 1, NAN, 0, false), SR_ERR_PARAM);
  // Zero for height or radius asks for the effect's default: effect 13 gets 2 and 2, while effect
  // 15 at the end of this test gets radius 1.
  ASSERT_EQ(c.Create(13, 0, 1, 0, 1, 0, 0, false), SR_OK);
  EXPECT_FLOAT_EQ(c.height(), 2);
  EXPECT_FLOAT_EQ(c.radius(), 2);
  const float* positions = nullptr;
  const float* texture = nullptr;
  int components = 0, count = 0, tex_components = 0;
  ASSERT_EQ(c.GetPosition(&positions, &components, &count), SR_OK);
  ASSERT_EQ(c.GetTexture(&texture, &tex_components), SR_OK);
  EXPECT_EQ(count, 14400);
  // 14400 vertices of 3 floats at 4 bytes make 172800 bytes; with 2 texture floats per vertex the
  // figure is 115200.
  EXPECT_EQ(count * components * sizeof(float), 172800u);
  EXPECT_EQ(count * tex_components * sizeof(float), 115200u);
  // The first vertex is straight ahead at the top; it shows the bottom of the rim.
  EXPECT_NEAR(positions[0], 0, 1e-6);
  // The y of 1 is half the default height of 2, and the z of -2 is the default radius along
  // negative z.
  EXPECT_FLOAT_EQ(positions[1], 1);
  EXPECT_FLOAT_EQ(positions[2], -2);
  EXPECT_NEAR(texture[0], 0.5, 1e-6);
  EXPECT_NEAR(texture[1], 1, 1e-6);
  // Create on a mesh that is already built is an order error, even with the same arguments;
  // Release has to come first.
  EXPECT_EQ(c.Create(13, 0, 1, 0, 1, 0, 0, false), SR_ERR_ORDER);
  EXPECT_FLOAT_EQ(positions[2], -2);  // the refused second Create left the arrays alone
  c.Release();
  EXPECT_EQ(c.Create(15, 0, 1, 0, 1, 0, 0, false), SR_OK);
  EXPECT_FLOAT_EQ(c.radius(), 1);
}

// Checks the mapping by geometry, not by index: vertices are picked by their height y, so the test
// holds for whatever order the triangles are stored in.
TEST(GeoMeshes, SemiSphereRimAndPole) {
  CGeoSemiSphere s;
  ASSERT_EQ(s.Create(10, 0.1f, 0.9f, 0, 1, false), SR_OK);
  const float* p = nullptr;
  const float* t = nullptr;
  int components = 0, count = 0;
  ASSERT_EQ(s.GetPosition(&p, &components, &count), SR_OK);
  ASSERT_EQ(s.GetTexture(&t, &components), SR_OK);
  ASSERT_EQ(count, 14400);
  for (int i = 0; i < count; ++i) {
    const float x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
    // Undoes the crop and centres the result: left 0.1 and right 0.9 span 0.8, so 0.1 becomes -0.5
    // and 0.9 becomes 0.5. The vertical range is the full 0 to 1 and only needs the shift.
    const float u = (t[2 * i] - 0.1f) / 0.8f - 0.5f, v = t[2 * i + 1] - 0.5f;
    if (fabsf(y) < 1e-6f) {
      ASSERT_NEAR(sqrtf(u * u + v * v), 0.5, 1e-5) << i;  // the rim shows the circle's edge
    }
    if (y < -0.99999f) {
      ASSERT_NEAR(x, 0, 1e-5);
      ASSERT_NEAR(z, 0, 1e-5);
      // The crop is symmetric, so its middle is (0.1 + 0.9) / 2 = 0.5 and the raw coordinate can
      // be compared without undoing the crop.
      ASSERT_NEAR(t[2 * i], 0.5, 1e-5) << i;  // the pole shows the lens centre
      ASSERT_NEAR(t[2 * i + 1], 0.5, 1e-5) << i;
    }
  }
}

TEST(GeoMeshes, SphereAndArcSphereSizes) {
  CGeoSphere sphere;
  ASSERT_EQ(sphere.Create(true), SR_OK);
  const float* p = nullptr;
  int components = 0, count = 0;
  ASSERT_EQ(sphere.GetPosition(&p, &components, &count), SR_OK);
  // 32760 vertices give 32760 * 12 = 393120 bytes of positions and 32760 * 8 = 262080 bytes of
  // texture coordinates.
  EXPECT_EQ(count, 32760);
  EXPECT_EQ(count * 3 * sizeof(float), 393120u);
  EXPECT_EQ(count * 2 * sizeof(float), 262080u);
  EXPECT_EQ(sphere.Create(true), SR_ERR_ORDER);

  CGeoArcSphere arc;
  // Effect 18 is refused with top 0.1 but accepted below with top -0.3, the other borders being
  // equal. Effect 19 is likewise refused with left 0.05, while the model test builds it with left
  // -0.16.
  EXPECT_EQ(arc.Create(18, 0.05f, 0.95f, 0.1f, 1.3f, false), SR_ERR_PARAM);
  EXPECT_EQ(arc.Create(19, 0.05f, 1.16f, 0.005f, 0.995f, false), SR_ERR_PARAM);
  // An effect this mesh does not serve gives SR_ERR_ALLOC and not SR_ERR_PARAM, so callers can
  // tell it from bad borders.
  EXPECT_EQ(arc.Create(17, 0, 1, 0, 1, false), SR_ERR_ALLOC);
  ASSERT_EQ(arc.Create(18, 0.05f, 0.95f, -0.3f, 1.3f, false), SR_OK);
  // Unlike the other meshes here, the arc hands out an array of pointers, one for each of its
  // three position sets, all with the same vertex count.
  const float* const* three = nullptr;
  ASSERT_EQ(arc.GetPosition(&three, &components, &count), SR_OK);
  EXPECT_EQ(count, 7344);
  EXPECT_EQ(count * 3 * sizeof(float), 88128u);
  EXPECT_EQ(count * 2 * sizeof(float), 58752u);
  ASSERT_NE(three[2], nullptr);
  EXPECT_EQ(arc.Create(18, 0.05f, 0.95f, -0.3f, 1.3f, false), SR_ERR_ORDER);
}

// Every vertex of each mesh against numpy.
TEST(GeoMeshes, EveryVertexMatchesTheModel) {
  // The probe starts the same interpreter that judge runs below, so the numpy found here is the
  // one the model will use.
  QV_REQUIRE_JUDGE(system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0,
                   "python3-numpy");
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/render78_meshXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  // Writes raw floats and returns the path in single quotes, ready for the shell command. The
  // stream is a temporary that closes at the end of its statement, so the data is on file before
  // Python opens it.
  auto dump = [&](const std::string& name, const float* data, size_t floats) {
    std::ofstream(d + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), floats * sizeof(float));
    return "'" + d + "/" + name + "'";
  };
  // Runs the model script and returns all it prints. Standard error is merged in, so a Python
  // traceback shows up in the failure message.
  auto judge = [&](const std::string& args) {
    std::string verdict;
    FILE* p = popen(
        ("/usr/bin/python3 '" QV_SOURCE_DIR "/render/sr/tests/mesh_model.py' " + args + " 2>&1")
            .c_str(),
        "r");
    // This text does not start with "ok", so a failed popen counts as a mismatch and not as a
    // pass.
    if (p == nullptr) return std::string("no python");
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) verdict += line;
    pclose(p);
    return verdict;
  };
  // Zero height and radius mean the defaults for a cylinder. The other kinds do not take them, but
  // the script still receives them because its arguments go by position.
  struct Case {
    const char* kind;
    int effect;
    float l, r, t, b;
    bool flip;
    float height, radius;
  } cases[] = {
      {"cylinder", 13, 0, 1, 0, 1, false, 0, 0},
      {"cylinder", 14, 0.1f, 0.9f, -0.1f, 1.1f, true, 3, 1.5f},
      {"cylinder", 15, 0.05f, 0.95f, 0, 1, false, 0, 0},
      {"semisphere", 17, 0.1f, 0.9f, 0.05f, 0.95f, true, 0, 0},
      {"sphere", 22, 0, 1, 0, 1, true, 0, 0},
      {"arc", 18, 0.05f, 0.95f, -0.3f, 1.3f, false, 0, 0},
      {"arc", 18, 0.1f, 0.95f, -0.2f, 1.1f, true, 0, 0},
      {"arc", 19, -0.16f, 1.16f, 0.005f, 0.995f, false, 0, 0},
      {"arc", 19, -0.1f, 1.2f, 0.05f, 0.9f, false, 0, 0},
  };
  // The meshes are declared inside the loop because a built one refuses a second Create; each case
  // starts with fresh objects.
  for (const Case& c : cases) {
    const std::string what = std::string(c.kind) + " " + std::to_string(c.effect);
    const float* positions = nullptr;
    const float* texture = nullptr;
    const float* const* three = nullptr;
    int components = 0, count = 0;
    CGeoCylinder cylinder;
    CGeoSemiSphere semisphere;
    CGeoSphere sphere;
    CGeoArcSphere arc;
    std::string kind = c.kind;
    if (kind == "cylinder") {
      ASSERT_EQ(cylinder.Create(c.effect, c.l, c.r, c.t, c.b, c.height, c.radius, c.flip), SR_OK);
      cylinder.GetPosition(&positions, &components, &count);
      cylinder.GetTexture(&texture, &components);
    } else if (kind == "semisphere") {
      ASSERT_EQ(semisphere.Create(c.effect, c.l, c.r, c.t, c.b, c.flip), SR_OK);
      semisphere.GetPosition(&positions, &components, &count);
      semisphere.GetTexture(&texture, &components);
    } else if (kind == "sphere") {
      ASSERT_EQ(sphere.Create(c.flip), SR_OK);
      sphere.GetPosition(&positions, &components, &count);
      sphere.GetTexture(&texture, &components);
    } else {
      ASSERT_EQ(arc.Create(c.effect, c.l, c.r, c.t, c.b, c.flip), SR_OK) << what;
      arc.GetPosition(&three, &components, &count);
      arc.GetTexture(&texture, &components);
      // The first arc set goes through the common arguments like any other mesh; the second and
      // third are appended below.
      positions = three[0];
    }
    // std::to_string prints six decimals, so the model gets 0.1f as 0.100000. Borders with more
    // digits than that would reach it rounded.
    std::string args = kind + " " + std::to_string(c.effect) + " " + std::to_string(c.l) + " " +
                       std::to_string(c.r) + " " + std::to_string(c.t) + " " + std::to_string(c.b) +
                       " " + (c.flip ? "1" : "0") + " " + std::to_string(c.height) + " " +
                       std::to_string(c.radius) + " " + dump("positions", positions, count * 3) +
                       " " + dump("texture", texture, count * 2);
    if (three != nullptr) {
      args += " " + dump("position2", three[1], count * 3) + " " +
              dump("position3", three[2], count * 3);
    }
    const std::string verdict = judge(args);
    // rfind with start 0 can only match at the beginning, so this is a prefix test: 0 when the
    // verdict starts with "ok", npos otherwise.
    EXPECT_EQ(verdict.rfind("ok", 0), 0u) << what << ": " << verdict;
  }
  system(("rm -rf '" + d + "'").c_str());
}

}  // namespace
