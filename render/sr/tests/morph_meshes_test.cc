// The transition meshes: sizes, the Part's probe vertices, the folded rows, the closing
// column, the velocity and timing ranges, and the seeded generator's repeatability.
#include "morph_meshes.h"

#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

namespace {

// Plain pointers obtained from a mesh's getters. Nothing is copied or freed here, so the mesh has
// to outlive this struct.
struct Built {
  const float* const* positions = nullptr;
  const float* texture = nullptr;
  const float* extra = nullptr;
  int count = 0, extra_components = 0;
};

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. The extra
// pointer may stay null even when GetVelocity succeeds, as the fourth mesh below shows.
Built Make(CGeoMorph& mesh, int effect) {
  Built b;
  int components = 0;
  EXPECT_EQ(mesh.Create(effect, 0, 1, 0, 1), SR_OK);
  EXPECT_EQ(mesh.GetPosition(&b.positions, &components, &b.count), SR_OK);
  EXPECT_EQ(components, 3);
  EXPECT_EQ(mesh.GetTexture(&b.texture, &components), SR_OK);
  EXPECT_EQ(components, 2);
  EXPECT_EQ(mesh.GetVelocity(&b.extra, &b.extra_components), SR_OK);
  return b;
}

// Vertex index of the first vertex of cell (column, row) with 40 rows.
int Cell(int column, int row) { return (column * 40 + row) * 6; }

TEST(MorphMeshes, EveryMeshHasItsLayoutsAndRanges) {
  std::vector<std::unique_ptr<CGeoMorph>> meshes;
  meshes.emplace_back(new GeoSemiSphereToCylinder());
  meshes.emplace_back(new GeoSemiSphereTo180());
  meshes.emplace_back(new Geo180ToCylinder());
  meshes.emplace_back(new GeoCylinderInside());
  meshes.emplace_back(new GeoCylinderToSemisphere());
  meshes.emplace_back(new GeoSemiSphereReversal());
  // Indexed by k like the meshes above, as are the special cases for 2, 3 and 5 below, so adding
  // or moving a mesh means changing all of them.
  const int layouts[] = {3, 3, 3, 3, 4, 2};
  for (size_t k = 0; k < meshes.size(); ++k) {
    for (int effect : {20, 21}) {
      // The same object is built for effect 20 and then for 21 with no release in between; these
      // meshes must accept a repeated Create.
      const Built b = Make(*meshes[k], effect);
      ASSERT_EQ(b.count, 14400) << k;
      EXPECT_EQ(meshes[k]->layouts(), layouts[k]);
      // The pointer array has four slots for every mesh, and those beyond the layout count must be
      // null.
      for (int l = 0; l < 4; ++l) EXPECT_EQ(b.positions[l] != nullptr, l < layouts[k]) << k;
      for (int i = 0; i < b.count * 3; ++i) {
        for (int l = 0; l < layouts[k]; ++l) ASSERT_TRUE(isfinite(b.positions[l][i])) << k;
      }
      if (k == 3) {
        EXPECT_EQ(b.extra, nullptr);
        continue;
      }
      if (k == 5) {
        ASSERT_EQ(b.extra_components, 2);
        for (int i = 0; i < b.count; ++i) {
          ASSERT_GE(b.extra[2 * i], 0);
          ASSERT_LE(b.extra[2 * i + 1], 1);
          // Each pair is a start and an end half a unit apart, so with the bounds above a start
          // lies between 0 and 0.5 and its end between 0.5 and 1.
          ASSERT_FLOAT_EQ(b.extra[2 * i + 1] - b.extra[2 * i], 0.5f);
        }
        EXPECT_FLOAT_EQ(b.extra[2 * Cell(0, 39)], 0);  // by the pole: at once
        continue;
      }
      ASSERT_EQ(b.extra_components, 1);
      const float top = k == 2 ? 5.9f : 10.9f;
      // Both begin outside the allowed range, so the first vertex replaces them.
      float low = 100, high = 0;
      for (int i = 0; i < b.count; ++i) {
        low = fminf(low, b.extra[i]);
        high = fmaxf(high, b.extra[i]);
        // i - i % 6 is the first vertex of the cell, for example 12 for vertex 14.
        ASSERT_EQ(b.extra[i], b.extra[i - i % 6]) << "one value per cell";
      }
      EXPECT_GE(low, 1.f);
      EXPECT_LE(high, top + 1e-5f);
      EXPECT_GT(high - low, 3.f);  // spread over the range
    }
  }
}

TEST(MorphMeshes, ProbesOfThePart) {
  GeoSemiSphereToCylinder to_cylinder;
  Built b = Make(to_cylinder, 21);
  EXPECT_NEAR(b.positions[0][0], 0, 1e-6);  // A(0, 0)
  EXPECT_NEAR(b.positions[0][1], -1, 1e-6);
  EXPECT_NEAR(b.positions[0][2], 0, 1e-6);
  EXPECT_NEAR(b.texture[0], 0.5, 1e-6);
  EXPECT_NEAR(b.texture[1], 1, 1e-6);
  // Rows 32 to 39 fold onto the cylinder's top edge (bottom for effect 20).
  for (int row = 32; row < 40; ++row) {
    for (int v = 0; v < 6; ++v) EXPECT_FLOAT_EQ(b.positions[1][3 * (Cell(7, row) + v) + 1], 0.5f);
  }
  // The last column closes the ring exactly.
  const int last = Cell(59, 0) + 2;  // (phi', top)
  EXPECT_FLOAT_EQ(b.positions[1][3 * last], 0);
  EXPECT_FLOAT_EQ(b.positions[1][3 * last + 2], -1);
  GeoSemiSphereToCylinder twenty;
  b = Make(twenty, 20);
  EXPECT_FLOAT_EQ(b.positions[1][3 * Cell(3, 35) + 1], -0.5f);

  GeoSemiSphereTo180 to_180;
  b = Make(to_180, 21);
  // The third layout is the flat picture. Its 60 columns split at column 30 into two bands: for
  // effect 21 the first spans y 0 to 1 and the second -1 to 0, each starting at x = 1 and reaching
  // its far edge by row 32.
  const float* flat = b.positions[2];
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 0)], 1);   // column 0
  EXPECT_FLOAT_EQ(flat[3 * Cell(30, 0)], 1);  // column 30 starts over
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 0) + 1], 0);
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 32) + 1], 1);
  EXPECT_FLOAT_EQ(flat[3 * Cell(30, 0) + 1], -1);
  EXPECT_FLOAT_EQ(flat[3 * Cell(30, 32) + 1], 0);
  GeoSemiSphereTo180 to_180_20;
  b = Make(to_180_20, 20);
  flat = b.positions[2];
  // Effect 20 has the signs of both x and y turned round compared with effect 21.
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 0)], -1);
  EXPECT_FLOAT_EQ(flat[3 * Cell(30, 0)], -1);
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 0) + 1], 0);
  EXPECT_FLOAT_EQ(flat[3 * Cell(0, 32) + 1], -1);
  EXPECT_FLOAT_EQ(flat[3 * Cell(30, 0) + 1], 1);

  // The reversal exchanges y and z.
  GeoSemiSphereReversal reversal;
  b = Make(reversal, 21);
  for (int i : {0, 1000, 9000}) {
    EXPECT_FLOAT_EQ(b.positions[0][3 * i + 1], b.positions[1][3 * i + 2]);
    EXPECT_FLOAT_EQ(b.positions[0][3 * i + 2], b.positions[1][3 * i + 1]);
  }
}

// The generator's state lies outside the meshes, so it is seeded again right before the second
// build; without that the second mesh would continue the sequence.
TEST(MorphMeshes, TheSeededGeneratorRepeats) {
  SeedMorphRandom(7);
  GeoSemiSphereToCylinder a;
  const Built first = Make(a, 21);
  // This mesh has one extra value per vertex, so count is also the number of floats to compare.
  std::vector<float> v(first.extra, first.extra + first.count);
  SeedMorphRandom(7);
  GeoSemiSphereToCylinder b;
  const Built second = Make(b, 21);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), second.extra));
}

}  // namespace
