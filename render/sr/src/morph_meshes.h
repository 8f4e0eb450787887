// The meshes of the animated transitions of effects 20 and 21: one triangle grid in two to
// four layouts that the vertex programs blend, the frame point each vertex shows, and a
// per-vertex speed (or start and end time) that staggers the motion.
#ifndef RENDER_SR_SRC_MORPH_MESHES_H_
#define RENDER_SR_SRC_MORPH_MESHES_H_

#include <memory>

#include "sr_api.h"

// The render library's one generator of velocities, seeded so that runs repeat.
int MorphRandom();
void SeedMorphRandom(unsigned seed);

class CGeoMorph {
 public:
  static constexpr int kLayoutSlots = 20;

  virtual ~CGeoMorph() = default;
  // Effect 20 or 21 (only whether it is 20 matters) and the fisheye circle's box.
  int Create(tagSRDisplayEffect effect, float l, float r, float t, float b);
  int GetPosition(const float* const** positions, int* components, int* count) const;
  int GetTexture(const float** coords, int* components) const;
  // The velocity (1 component) or, for the reversal, the start and end times (2).
  int GetVelocity(const float** values, int* components) const;
  void Release();
  int layouts() const { return layouts_; }
  int vertex_count() const { return count_; }

 protected:
  struct Vertex {
    int column, row;  // the cell
    int c, t;         // its column line (j or j+1) and row line (r or r+1)
    float phi, mu;    // the line's angle and the column's middle angle
  };
  CGeoMorph(int layouts, int extra, bool needs_height)
      : layouts_(layouts), extra_(extra), needs_height_(needs_height) {}
  // Fills layout slots, texture (2) and extra values of one vertex.
  virtual void Build(const Vertex& v, float* const* positions, float* texture, float* extra) = 0;
  // A value per cell (or per column) of the extra array, drawn before the cell's vertices.
  virtual void NextCell(int column, int row) { (void)column, (void)row; }

  void CircleTexture(float u, float v, float* out) const {
    out[0] = l_ + (r_ - l_) * u;
    out[1] = t_ + (b_ - t_) * v;
  }
  float SemisphereRow(int t) const;  // psi of row line t
  float CylinderRadius(int t) const {
    return effect20_ ? 0.5f - (0.4f / rows_) * t : 0.1f + (0.4f / rows_) * t;
  }
  float FoldedHeight(int row, int t) const;  // Yc

  float radius_ = 1, height_ = 1;
  int columns_ = 60, rows_ = 40;
  bool effect20_ = false;
  float l_ = 0, r_ = 1, t_ = 0, b_ = 1;
  float cell_value_ = 0;

 private:
  int layouts_, extra_;
  bool needs_height_;
  std::unique_ptr<float[]> positions_[kLayoutSlots];
  const float* views_[kLayoutSlots] = {};
  std::unique_ptr<float[]> texture_, extra_values_;
  int count_ = 0;
};

class GeoSemiSphereToCylinder : public CGeoMorph {
 public:
  GeoSemiSphereToCylinder() : CGeoMorph(3, 1, false) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
  void NextCell(int, int) override;
};

class GeoSemiSphereTo180 : public CGeoMorph {
 public:
  GeoSemiSphereTo180() : CGeoMorph(3, 1, false) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
  void NextCell(int, int) override;
};

class Geo180ToCylinder : public CGeoMorph {
 public:
  Geo180ToCylinder() : CGeoMorph(3, 1, true) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
  void NextCell(int column, int row) override;
};

class GeoCylinderInside : public CGeoMorph {
 public:
  GeoCylinderInside() : CGeoMorph(3, 0, true) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
};

class GeoCylinderToSemisphere : public CGeoMorph {
 public:
  GeoCylinderToSemisphere() : CGeoMorph(4, 1, false) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
  void NextCell(int, int) override;
};

class GeoSemiSphereReversal : public CGeoMorph {
 public:
  GeoSemiSphereReversal() : CGeoMorph(2, 2, false) {}

 protected:
  void Build(const Vertex& v, float* const* p, float* texture, float* extra) override;
};

#endif  // RENDER_SR_SRC_MORPH_MESHES_H_
