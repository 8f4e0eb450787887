/*
 * Builds the vertex arrays of morph animations on a grid of columns around a ring and rows along
 * it. Create allocates the arrays and walks the grid cell by cell; the subclass first draws a
 * value for the cell, then writes each vertex into every layout at the same index, so a vertex
 * shader can blend layouts without matching vertices up. Texture coordinates stay the same across
 * layouts. The random values come from one process-wide generator behind a mutex, so results
 * repeat only for the same seed and the same order of builds.
 */
#include "morph_meshes.h"

#include <math.h>

#include <mutex>
#include <new>
#include <random>

namespace {

constexpr float kPi = 3.14159265358979323846f;

std::mutex& RandomMutex() {
  static std::mutex mutex;
  return mutex;
}

// Not locked itself: callers hold RandomMutex() while they use the reference. It starts from seed
// 1 if nothing seeds it.
std::minstd_rand& Generator() {
  static std::minstd_rand generator(1);
  return generator;
}

// The cell's six vertices: (column line offset, row line offset).
constexpr int kCorners[6][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}};

void Put(float* p, float x, float y, float z) { p[0] = x, p[1] = y, p[2] = z; }

}  // namespace

int MorphRandom() {
  std::lock_guard<std::mutex> lock(RandomMutex());
  return static_cast<int>(Generator()() & 0x7fffffff);
}

// Seed 0 is taken as 1, because a multiplicative generator would stay at zero.
void SeedMorphRandom(unsigned seed) {
  std::lock_guard<std::mutex> lock(RandomMutex());
  Generator().seed(seed == 0 ? 1 : seed);
}

// Bad parameters are refused before Release, so the previous mesh survives them; a failed
// allocation leaves the object empty. The negated comparisons also refuse NaN. The default 60 x 40
// grid gives 14400 vertices.
int CGeoMorph::Create(tagSRDisplayEffect effect, float l, float r, float t, float b) {
  if (!(radius_ > 0) || (needs_height_ && !(height_ > 0)) || columns_ < 3 || rows_ < 1) {
    return SR_ERR_PARAM;
  }
  Release();
  effect20_ = effect == 20;
  l_ = l, r_ = r, t_ = t, b_ = b;
  const int count = columns_ * rows_ * 6;
  for (int i = 0; i < layouts_; ++i) {
    positions_[i].reset(new (std::nothrow) float[static_cast<size_t>(count) * 3]);
    if (!positions_[i]) {
      Release();
      return SR_ERR_ALLOC;
    }
    views_[i] = positions_[i].get();
  }
  texture_.reset(new (std::nothrow) float[static_cast<size_t>(count) * 2]);
  if (extra_ > 0)
    extra_values_.reset(new (std::nothrow) float[static_cast<size_t>(count) * extra_]);
  if (!texture_ || (extra_ > 0 && !extra_values_)) {
    Release();
    return SR_ERR_ALLOC;
  }
  count_ = count;
  float* slots[kLayoutSlots] = {};
  int i = 0;
  // Columns are the outer loop and rows start at 0: Geo180ToCylinder relies on this to draw one
  // value per column.
  for (int j = 0; j < columns_; ++j) {
    for (int row = 0; row < rows_; ++row) {
      NextCell(j, row);
      for (const auto& corner : kCorners) {
        Vertex v;
        v.column = j, v.row = row;
        v.c = j + corner[0], v.t = row + corner[1];
        // The last column closes the ring at exactly 0.
        v.phi = v.c == columns_ ? 0.f : 2 * kPi * v.c / columns_;
        // The middle angle is shared by the whole column, so an offset along it moves the column
        // without bending it. With 60 columns, column 0 lies between 0 and 6 degrees and gets 3.
        v.mu = 2 * kPi * j / columns_ + kPi / columns_;
        for (int k = 0; k < layouts_; ++k) slots[k] = positions_[k].get() + 3 * i;
        Build(v, slots, texture_.get() + 2 * i,
              extra_ > 0 ? extra_values_.get() + extra_ * i : nullptr);
        ++i;
      }
    }
  }
  return SR_OK;
}

void CGeoMorph::Release() {
  for (int i = 0; i < kLayoutSlots; ++i) {
    positions_[i].reset();
    views_[i] = nullptr;
  }
  texture_.reset();
  extra_values_.reset();
  count_ = 0;
}

// Hands out the object's own pointer table: its entries change with the next Create or Release,
// and those past layouts() are null.
int CGeoMorph::GetPosition(const float* const** positions, int* components, int* count) const {
  if (positions == nullptr || components == nullptr || count == nullptr) return SR_ERR_PARAM;
  *positions = views_;
  *components = 3;
  *count = count_;
  return SR_OK;
}

int CGeoMorph::GetTexture(const float** coords, int* components) const {
  if (coords == nullptr || components == nullptr) return SR_ERR_PARAM;
  *coords = texture_.get();
  *components = 2;
  return SR_OK;
}

// Without extra values this still succeeds, giving null and 0 components.
int CGeoMorph::GetVelocity(const float** values, int* components) const {
  if (values == nullptr || components == nullptr) return SR_ERR_PARAM;
  *values = extra_values_.get();
  *components = extra_;
  return SR_OK;
}

// Runs from 0 at the rim (t = 0) to -pi/2 at the pole (t = rows_).
float CGeoMorph::SemisphereRow(int t) const { return -t * (kPi / 2) / rows_; }

float CGeoMorph::FoldedHeight(int row, int t) const {
  const float h = height_;
  if (row < (4 * rows_) / 5) {
    return effect20_ ? h / 2 - h * t / (0.8f * rows_) : -h / 2 + h * t / (0.8f * rows_);
  }
  return effect20_ ? -h / 2 : h / 2;  // the centre of the fisheye folds onto the edge
}

namespace {

// Texture radius proportional to the angle from the pole: 0.5 at the rim, 0.25 at psi = -pi/4, 0
// at the pole.
float EquidistantRadius(float psi) { return (psi / (kPi / 2) + 1) * 0.5f; }

}  // namespace

void GeoSemiSphereToCylinder::NextCell(int, int) {
  // One speed from 1.0 to 10.9 in steps of 0.1, shared by the cell's six vertices so that they
  // keep together.
  cell_value_ = static_cast<float>(MorphRandom() % 100) / 10 + 1;
}

void GeoSemiSphereToCylinder::Build(const Vertex& v, float* const* p, float* texture,
                                    float* extra) {
  const float rho = radius_, psi = SemisphereRow(v.t), m = EquidistantRadius(psi);
  Put(p[0], -rho * sinf(v.phi) * cosf(psi), -rho * cosf(v.phi) * cosf(psi), rho * sinf(psi));
  const float x = (effect20_ ? -rho : rho) * sinf(v.phi), y = FoldedHeight(v.row, v.t);
  Put(p[1], x, y, -rho * cosf(v.phi));
  // The cylinder of slot 1 with each column pushed out by 0.5.
  Put(p[2], x + (effect20_ ? -0.5f : 0.5f) * sinf(v.mu), y, -rho * cosf(v.phi) - 0.5f * cosf(v.mu));
  CircleTexture(0.5f - m * sinf(v.phi), 0.5f + m * cosf(v.phi), texture);
  extra[0] = cell_value_;
}

void GeoSemiSphereTo180::NextCell(int, int) {
  cell_value_ = static_cast<float>(MorphRandom() % 100) / 10 + 1;
}

void GeoSemiSphereTo180::Build(const Vertex& v, float* const* p, float* texture, float* extra) {
  const float rho = radius_, psi = SemisphereRow(v.t), m = EquidistantRadius(psi);
  Put(p[0], -rho * sinf(v.phi) * cosf(psi), -rho * cosf(v.phi) * cosf(psi), rho * sinf(psi));
  const int s = columns_, n = rows_;
  const bool first = v.column < s / 2;
  float x, y;
  if (effect20_) {
    x = (first ? 1.f : -1.f) + 2 * (2.f * v.c / s - 1);
    y = (first ? -0.5f : 0.5f) + 0.5f * fmaxf(1 - 2.5f * v.t / n, -1);
  } else {
    x = (first ? -1.f : 1.f) + 2 * (1 - 2.f * v.c / s);
    y = (first ? 0.5f : -0.5f) + 0.5f * fminf(2.5f * v.t / n - 1, 1);
  }
  Put(p[2], x, y, 0);
  // Slot 1 is the flat picture with its cells pulled apart by 0.04 per column and row. The offsets
  // depend on the cell alone, so each cell keeps its size.
  const float spread = (v.column - (first ? s / 4 : 3 * s / 4)) * 0.04f;
  const float lift = first ? -(0.04f * v.row + 0.02f) : (0.8f * n - 1 - v.row) * 0.04f + 0.02f;
  if (effect20_) {
    Put(p[1], x + spread, y + lift, 0);
  } else {
    Put(p[1], x - spread, y - lift, 0);
  }
  CircleTexture(0.5f - m * sinf(v.phi), 0.5f + m * cosf(v.phi), texture);
  extra[0] = cell_value_;
}

void Geo180ToCylinder::NextCell(int, int row) {
  if (row == 0) cell_value_ = static_cast<float>(MorphRandom() % 50) / 10 + 1;  // per column
}

void Geo180ToCylinder::Build(const Vertex& v, float* const* p, float* texture, float* extra) {
  const float rho = radius_, h = height_;
  const int half = columns_ / 2;
  const bool first = v.column < half;
  const float line = static_cast<float>(v.t) / rows_;
  Put(p[0], 2.f / half * (v.c - (first ? 0 : half)) - 1, (first ? 0.f : 1.f) - line, 0);
  const float quarter = kPi / 4;
  // The cylinder turned by 45 degrees with its columns pushed out by 0.5; slot 2 is the closed
  // cylinder at its final angle.
  Put(p[1], -0.5f * sinf(v.mu + quarter) - rho * sinf(v.phi + quarter), h / 2 - line,
      -0.5f * cosf(v.mu + quarter) - rho * cosf(v.phi + quarter));
  Put(p[2], -rho * sinf(v.phi), h / 2 - line, -rho * cosf(v.phi));
  const float s = CylinderRadius(v.t);
  CircleTexture(effect20_ ? 0.5f - s * sinf(v.phi) : 0.5f + s * sinf(v.phi), 0.5f + s * cosf(v.phi),
                texture);
  extra[0] = cell_value_;
}

// The extra pointer is null here, since this mesh asks for no extra values. Slots 0 and 2 are
// mirror images in x.
void GeoCylinderInside::Build(const Vertex& v, float* const* p, float* texture, float*) {
  const float rho = radius_, h = height_;
  const float y = h / 2 - (h / rows_) * v.t;
  Put(p[0], -rho * sinf(v.phi), y, -rho * cosf(v.phi));
  // Rows also spread by 0.1 each about the middle: of 40, row 0 rises by 2, row 20 stays and row
  // 39 drops by 1.9.
  Put(p[1], 0.5f * sinf(v.mu) + rho * sinf(v.phi), (rows_ / 2 - v.row) * 0.1f + y,
      -0.5f * cosf(v.mu) - rho * cosf(v.phi));
  Put(p[2], rho * sinf(v.phi), y, -rho * cosf(v.phi));
  const float s = CylinderRadius(v.t);
  CircleTexture(effect20_ ? 0.5f - s * sinf(v.phi) : 0.5f + s * sinf(v.phi), 0.5f + s * cosf(v.phi),
                texture);
}

void GeoCylinderToSemisphere::NextCell(int, int) {
  cell_value_ = static_cast<float>(MorphRandom() % 100) / 10 + 1;
}

void GeoCylinderToSemisphere::Build(const Vertex& v, float* const* p, float* texture,
                                    float* extra) {
  const float rho = radius_, psi = SemisphereRow(v.t), m = EquidistantRadius(psi);
  const float x = (effect20_ ? -rho : rho) * sinf(v.phi), y = FoldedHeight(v.row, v.t);
  Put(p[0], x, y, -rho * cosf(v.phi));
  // Slots 1 and 2 share the offset of -120 in z, so the cylinder and the hemisphere stand equally
  // far away where one turns into the other. Slot 3 is slot 2 without its offsets.
  Put(p[1], x, y, -rho * cosf(v.phi) - 120);
  Put(p[2], rho * sinf(v.phi) * cosf(psi), rho * sinf(psi) - 21.159237f,
      -120 - rho * cosf(v.phi) * cosf(psi));
  Put(p[3], rho * sinf(v.phi) * cosf(psi), rho * sinf(psi), -rho * cosf(v.phi) * cosf(psi));
  CircleTexture(0.5f + m * sinf(v.phi), 0.5f + m * cosf(v.phi), texture);
  extra[0] = cell_value_;
}

void GeoSemiSphereReversal::Build(const Vertex& v, float* const* p, float* texture, float* extra) {
  const float rho = radius_, psi = SemisphereRow(v.t), m = EquidistantRadius(psi);
  Put(p[0], -rho * sinf(v.phi) * cosf(psi), rho * sinf(psi), -rho * cosf(v.phi) * cosf(psi));
  // Slot 0 with y and z exchanged, which moves the pole from the y axis to the z axis while x
  // stays put.
  Put(p[1], -rho * sinf(v.phi) * cosf(psi), -rho * cosf(v.phi) * cosf(psi), rho * sinf(psi));
  CircleTexture(0.5f - m * sinf(v.phi), 0.5f + m * cosf(v.phi), texture);
  // The cells by the pole start at once, those at the rim just before the middle.
  const float start = static_cast<float>(rows_ - 1 - v.row) / (2 * rows_);
  extra[0] = start;
  // Each cell moves for half of the animation: with 40 rows, row 39 runs from 0 to 0.5 and row 0
  // from 0.4875 to 0.9875, so the motion ends before 1.
  extra[1] = start + 0.5f;
}
