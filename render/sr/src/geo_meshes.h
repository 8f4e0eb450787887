// The meshes of the fisheye mesh views: triangle lists of positions (3 floats) and texture
// coordinates (2 floats, the frame point each vertex shows) for the cylinder unrolled from a
// ceiling or floor fisheye, the bowl, the sphere of an equirectangular frame and the arc
// sphere of a wall fisheye cut by the frame (with its two flat layouts). Built once by Create,
// read by the sub-renderer, freed by Release or the destructor.
#ifndef RENDER_SR_SRC_GEO_MESHES_H_
#define RENDER_SR_SRC_GEO_MESHES_H_

#include <memory>

#include "sr_api.h"

class CGeoMesh {
 public:
  virtual ~CGeoMesh() = default;
  int GetTexture(const float** coords, int* components) const;
  void Release();
  int vertex_count() const { return count_; }

 protected:
  // Allocates `count` vertices' arrays (`positions` position arrays); false when memory runs out.
  bool Allocate(int count, int positions);

  std::unique_ptr<float[]> positions_[3];
  std::unique_ptr<float[]> texture_;
  int count_ = 0;
};

class CGeoCylinder : public CGeoMesh {
 public:
  int Create(tagSRDisplayEffect effect, float l, float r, float t, float b, float height,
             float radius, bool flip);
  int GetPosition(const float** positions, int* components, int* count) const;
  float height() const { return height_; }
  float radius() const { return radius_; }

 private:
  float height_ = 0, radius_ = 0;
};

class CGeoSemiSphere : public CGeoMesh {
 public:
  int Create(tagSRDisplayEffect effect, float l, float r, float t, float b, bool flip);
  int GetPosition(const float** positions, int* components, int* count) const;
};

class CGeoSphere : public CGeoMesh {
 public:
  int Create(bool flip);
  int GetPosition(const float** positions, int* components, int* count) const;
};

class CGeoArcSphere : public CGeoMesh {
 public:
  static constexpr int kLatitudes = 64;

  int Create(tagSRDisplayEffect effect, float l, float r, float t, float b, bool flip);
  // The position, the longitude-latitude layout and the stretched layout.
  int GetPosition(const float* const** positions, int* components, int* count) const;
  const float* latitudes() const { return latitudes_; }

 private:
  int ComputeLatitudeHorizontal();
  int ComputeLatitudeVertical();
  int ComputeLatitudes(double d1, double d2);
  static float ComputeIntersectionOfPlaneAndLongtitude(double p1, double p2, double e,
                                                       double longitude, double radius);
  // One vertex at (longitude, latitude) into slot `i` of the arrays.
  int ComputeVertexAndTexturePosHorizontal(double longitude, double latitude, int i);
  int ComputeVertexAndTexturePosVertical(double longitude, double latitude, int i);
  int ComputeVertexAndTexturePos(double longitude, double latitude, int i);
  int ComputeVertex(double longitude, double latitude, int i);

  float frame_width_ = 1, frame_height_ = 1;
  float centre_x_ = 0.5f, centre_y_ = 0.5f;
  float circle_radius_ = 0.5f;
  float first_middle_ = 0, last_middle_ = 0;
  float latitudes_[kLatitudes] = {};
  // The circle in frame coordinates, for the texture.
  double l_ = 0, r_ = 1, t_ = 0, b_ = 1;
  int effect_ = 0;
  bool flip_ = false;
  const float* position_views_[3] = {nullptr, nullptr, nullptr};
};

#endif  // RENDER_SR_SRC_GEO_MESHES_H_
