// The vector and picture overlays of a sub-port: anti-aliased polylines, filled convex blocks,
// YV12/RGB565/RGBA images and the mosaic mask, drawn over the sub-port's picture.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "gles_sub_render.h"
#include "overlay_records.h"

namespace {

// Lines fade out towards their long edges: the third position component runs from -1 to +1
// across the quad, the central fifth is solid and the outer 40% on each side falls to 0.
constexpr const char* kLineVertex = R"(
attribute vec4 position;
attribute vec4 color;
uniform mat4 matRotate;
varying float edge;
varying vec4 tint;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0) * matRotate;
  edge = position.z;
  tint = color;
}
)";

// The fade meets the solid core without a step: at 0.2 the factor is 1, at 0.6 it is 0.5 and at
// the edge 0. Filled blocks share this program and pass 0 as the edge value, which keeps them
// solid throughout.
constexpr const char* kLineFragment = R"(
precision mediump float;
varying float edge;
varying vec4 tint;
void main() {
  vec4 c = tint;
  float s = abs(edge);
  if (s > 0.2) c.a = c.a * (1.25 - 1.25 * s);
  gl_FragColor = c;
}
)";

// The vector stands to the left of the matrix, as in kLineVertex, which matches the transposed
// matrix that RotationMatrix returns. The third position component is not used for depth.
constexpr const char* kImageVertex = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform mat4 matRotate;
varying highp vec2 pp;
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0) * matRotate;
  pp = texCoord;
}
)";

// The picture's own alpha is scaled by fAlpha while its colour stays as it is, as the blend
// function multiplies the colour by alpha later.
constexpr const char* kImageRgbaFragment = R"(
precision mediump float;
varying highp vec2 pp;
uniform sampler2D texture;
uniform float fAlpha;
void main() {
  vec4 c = texture2D(texture, pp);
  gl_FragColor = vec4(c.rgb, c.a * fAlpha);
}
)";

// RGB565 has no alpha channel, so fAlpha alone sets the opacity.
constexpr const char* kImageRgb565Fragment = R"(
precision mediump float;
varying highp vec2 pp;
uniform sampler2D texture;
uniform float fAlpha;
void main() { gl_FragColor = vec4(texture2D(texture, pp).rgb, fAlpha); }
)";

// Expands video-range samples: a Y of 16/255 comes out at about 0 and 235/255 at about 1. Chroma
// is centred on 0.5, so a grey picture adds nothing to the three channels.
constexpr const char* kImageYv12Fragment = R"(
precision mediump float;
varying highp vec2 pp;
uniform sampler2D Ytexture;
uniform sampler2D Utexture;
uniform sampler2D Vtexture;
uniform float fAlpha;
void main() {
  float y = 1.1643 * (texture2D(Ytexture, pp).r - 0.0625);
  float u = texture2D(Utexture, pp).r - 0.5;
  float v = texture2D(Vtexture, pp).r - 0.5;
  gl_FragColor = vec4(y + 1.5958 * v, y - 0.39173 * u - 0.81290 * v, y + 2.017 * u, fAlpha);
}
)";

// Takes the position without a rotation matrix because DrawMosaic passes the sub-port's own
// picture quad, and the blocks have to cover exactly the pixels of that picture.
constexpr const char* kMosaicVertex = R"(
attribute vec4 position;
attribute vec2 texCoord;
varying highp vec2 pp;
void main() {
  gl_Position = position;
  pp = texCoord;
}
)";

// Each block shows the video sampled at its top-left corner; outside the rectangle nothing
// changes (alpha 0).
constexpr const char* kMosaicFragment = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying highp vec2 pp;
uniform sampler2D texture;
uniform float videoWidth;
uniform float videoHeight;
uniform float mosaicSize;
uniform float left;
uniform float right;
uniform float top;
uniform float bottom;
void main() {
  vec2 uv = vec2(floor(pp.x * videoWidth / mosaicSize) * mosaicSize / videoWidth,
                 floor(pp.y * videoHeight / mosaicSize) * mosaicSize / videoHeight);
  vec4 c = texture2D(texture, uv);
  float inside = pp.x >= left && pp.x <= right && pp.y >= top && pp.y <= bottom ? 1.0 : 0.0;
  gl_FragColor = vec4(c.rgb, inside);
}
)";

// Size of the stack array in ComputeLinePoint, and thus the most points it maps from one record;
// points beyond it are not drawn.
constexpr int kPointsHeld = 1024;
std::atomic<long> g_all_allocations{0};

// Builds `program` from the texts on first use; a failed build is released so the next call
// tries again.
int EnsureProgram(std::unique_ptr<GLESShaderManager>* program, const char* vertex,
                  const char* fragment) {
  // The holder belongs to the sub-renderer and survives between draws, so the texts are compiled
  // once.
  if (!*program) {
    program->reset(new (std::nothrow) GLESShaderManager());
    if (!*program) return SR_ERR_ALLOC;
  }
  // A built program is returned without comparing the texts. A caller that wants other texts in
  // the same holder has to reset it first, as DrawImage does when the format changes.
  if ((*program)->program() != 0) return SR_OK;
  const int r = (*program)->InitShader(vertex, fragment);
  if (r != SR_OK) program->reset();
  return r;
}

// Binds the named arrays of `buffer` to the program's attributes; returns their locations.
void BindArrays(GLESShaderManager& p, const GLESVertexBuffer& buffer, const char* const names[2],
                int attributes[2]) {
  // One name serves both as the key in the vertex buffer and as the attribute in the program, so
  // the two must be spelled alike.
  for (int i = 0; i < 2; ++i) {
    stVBO vbo;
    attributes[i] = -1;
    p.GetAttribLocation(names[i], &attributes[i]);
    // When either side lacks the name the slot becomes -1 and the array is left out, which tells
    // UnbindArrays to skip it too.
    if (buffer.GetVBO(names[i], &vbo) != SR_OK || attributes[i] < 0) {
      attributes[i] = -1;
      continue;
    }
    // glVertexAttribPointer records the buffer bound at that moment and reads its null pointer as
    // offset 0 in it, so the binding has to come first. That also makes it possible to unbind the
    // buffer after the loop.
    glBindBuffer(GL_ARRAY_BUFFER, vbo.buffer);
    glVertexAttribPointer(static_cast<GLuint>(attributes[i]), vbo.components, GL_FLOAT, GL_FALSE, 0,
                          nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(attributes[i]));
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Enabled arrays are state of the context, not of the program; left on, they would still be read
// by a later draw with another layout.
void UnbindArrays(const int attributes[2]) {
  for (int i = 0; i < 2; ++i) {
    if (attributes[i] >= 0) glDisableVertexAttribArray(static_cast<GLuint>(attributes[i]));
  }
}

}  // namespace

// Counts the array growths of all sub-renderers together, while overlay_allocations_ counts those
// of one.
long CGLESSubRender::all_overlay_vertex_allocations() { return g_all_allocations; }

// Values 2, 3 and 4 of rotation_ select a quarter turn, a half turn and a quarter turn back; other
// values give the default matrix. The transpose belongs with the vector-first product in the
// overlay vertex texts: changing one alone would turn quarter-turned overlays the other way.
ZQMatrix CGLESSubRender::RotationMatrix() const {
  static const float kAngles[4] = {0.f, 1.5707964f, 3.1415927f, -1.5707964f};
  if (rotation_ < 2 || rotation_ > 4) return ZQMatrix();
  return ZQMatrix::RotateAxisMatrix(kAngles[rotation_ - 1], {0, 0, 1}).TransPose();
}

// Maps a point from the source rectangle to the destination and then to clip space, where y points
// up. With a source of 0 to 1 and a destination of 0.5 to 1, x = 0.25 gives 0.625 and clip 0.25.
// The source rectangle must have a width and height other than zero.
void CGLESSubRender::MapPoint(float x, float y, bool h_flip, bool v_flip, float* cx,
                              float* cy) const {
  const tagSRRectF& s = source_;
  const tagSRRectF& d = destination_;
  float xd = d.fLeft + (x - s.fLeft) / (s.fRight - s.fLeft) * (d.fRight - d.fLeft);
  float yd = d.fTop + (y - s.fTop) / (s.fBottom - s.fTop) * (d.fBottom - d.fTop);
  // Mirrors within the destination rather than the window: in a destination of 0.5 to 1, 0.625
  // becomes 0.875.
  if (h_flip) xd = d.fLeft + d.fRight - xd;
  if (v_flip) yd = d.fTop + d.fBottom - yd;
  *cx = 2 * xd - 1;
  *cy = 1 - 2 * yd;
}

// Turns the scissor test on and leaves it on, so each caller has to turn it off again. GL counts
// rows from the bottom, hence 1 - fBottom: the upper half of a 1080-row window starts at row 540.
void CGLESSubRender::ScissorDestination() const {
  const tagSRRectF& d = destination_;
  const float w = static_cast<float>(window_width_), h = static_cast<float>(window_height_);
  glEnable(GL_SCISSOR_TEST);
  glScissor(static_cast<GLint>(d.fLeft * w), static_cast<GLint>((1 - d.fBottom) * h),
            static_cast<GLsizei>((d.fRight - d.fLeft) * w),
            static_cast<GLsizei>((d.fBottom - d.fTop) * h));
}

// Capacity is counted in vertices, with three position and four colour floats for each. The old
// contents are not carried over, so callers fill the arrays after this call.
bool CGLESSubRender::GrowArrays(int vertices, int* capacity, std::unique_ptr<float[]>* positions,
                                std::unique_ptr<float[]>* colours) {
  if (vertices <= *capacity && *positions && *colours) return true;
  positions->reset(new (std::nothrow) float[static_cast<size_t>(vertices) * 3]);
  colours->reset(new (std::nothrow) float[static_cast<size_t>(vertices) * 4]);
  ++overlay_allocations_;
  ++g_all_allocations;
  // If one allocation fails the other is dropped as well, so the two arrays exist together or not
  // at all and the capacity describes both.
  if (!*positions || !*colours) {
    positions->reset();
    colours->reset();
    *capacity = 0;
    return false;
  }
  *capacity = vertices;
  return true;
}

// Wraps one polyline in a record on the stack and takes the same path as a batch; the record lasts
// just for this call.
int CGLESSubRender::DrawLines(tagSRPointF* points, int count, bool closed, tagSRColorF* color,
                              int width, bool fill) {
  if (three_d_) return SR_ERR_SUPPORT;
  tagSRLineParam record;
  if (int r = overlay_records::LineRecord(points, count, closed, color, width, &record);
      r != SR_OK) {
    return r;
  }
  return DrawLinesEx(&record, 1, count, fill);
}

// Draws a batch of polylines in one call, or hands it to DrawFillBlock when fill is set. Here,
// points is the budget for the whole batch and sizes the arrays together with count.
int CGLESSubRender::DrawLinesEx(tagSRLineParam* lines, int count, int points, bool fill) {
  if (three_d_) return SR_ERR_SUPPORT;
  if (lines == nullptr || count < 1 || points < 2) return SR_ERR_PARAM;
  if (fill) return DrawFillBlock(lines, count, points);
  if (int r = overlay_records::CheckLines(lines, count, points); r != SR_OK) return r;
  // Every record has at most as many segments as points, plus one.
  const int segments = count + points;
  // Each segment is a quad of six vertices. Two records with five points in total reserve 7
  // segments, or 42 vertices; an open line of n points uses n - 1 of them and a closed one n.
  if (segments > line_capacity_ / 6 || !line_positions_) {
    // The GL buffer is dropped along with the old arrays and created again below, after the new
    // ones are in place.
    line_vertices_.reset();
    int capacity = line_capacity_;
    if (!GrowArrays(segments * 6, &capacity, &line_positions_, &line_colours_)) {
      line_capacity_ = 0;
      return SR_ERR_ALLOC;
    }
    line_capacity_ = capacity;
  }
  if (int r = EnsureProgram(&line_program_, kLineVertex, kLineFragment); r != SR_OK) return r;
  if (!line_vertices_) {
    line_vertices_.reset(new (std::nothrow) GLESVertexBuffer());
    if (!line_vertices_ || line_vertices_->Create("position") != SR_OK ||
        line_vertices_->Create("color") != SR_OK) {
      line_vertices_.reset();
      return SR_ERR_ALLOC;
    }
  }
  int triangles = 0;
  if (int r = ComputeLinePoint(lines, count, &triangles); r != SR_OK) return r;
  // No segment was produced, for example because all points coincide, and the caller is told so
  // instead of getting an empty draw.
  if (triangles == 0) return SR_ERR_PARAM;
  return DrawTriangles(*line_program_, *line_vertices_, line_positions_.get(), line_colours_.get(),
                       triangles * 3);
}

// Turns the records into quads in line_positions_ and line_colours_, which DrawLinesEx must have
// sized beforehand, and reports the number of triangles.
int CGLESSubRender::ComputeLinePoint(tagSRLineParam* lines, int count, int* triangles) {
  const tagSRRectF& s = source_;
  const tagSRRectF& d = destination_;
  // Line width is in pixels, so the offsets need the pixel size of the area drawn to. During a
  // capture that is the source rectangle at capture size, otherwise the destination in the window.
  int area_w = capturing_ ? static_cast<int>((s.fRight - s.fLeft) * capture_width_)
                          : static_cast<int>((d.fRight - d.fLeft) * window_width_);
  int area_h = capturing_ ? static_cast<int>((s.fBottom - s.fTop) * capture_height_)
                          : static_cast<int>((d.fBottom - d.fTop) * window_height_);
  // A destination narrower than a pixel shows nothing (the scissor is empty); keep the
  // vertices finite all the same.
  area_w = abs(area_w) > 0 ? abs(area_w) : 1;
  area_h = abs(area_h) > 0 ? abs(area_h) : 1;
  // Three possible reversals are combined so that any two of them cancel out; the lines thus
  // follow the picture.
  const bool v_flip = (vertical_flip_ != flutter_) != PlanesUpsideDown();
  float* positions = line_positions_.get();
  float* colours = line_colours_.get();
  int segments = 0;
  float mapped[kPointsHeld][2];
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    const int n = l.nPointNum < kPointsHeld ? l.nPointNum : kPointsHeld;
    for (int j = 0; j < n; ++j) {
      MapPoint(l.pPoints[j].fX, l.pPoints[j].fY, horizontal_flip_, v_flip, &mapped[j][0],
               &mapped[j][1]);
    }
    const tagSRColorF c = *l.pColor;
    auto segment = [&](const float* p, const float* q) {
      float nx = 0, ny = 0;
      // Coincident points draw nothing; so do points that are not numbers.
      if (!overlay_records::SegmentOffset(p, q, l.nLineWidth, area_w, area_h, &nx, &ny)) return;
      // Two triangles share the diagonal from p + n to q - n. The side at +n carries -1 and the
      // side at -n carries +1, so the value interpolated across the width drives the fade in
      // kLineFragment.
      const float quad[6][3] = {{p[0] + nx, p[1] + ny, -1}, {q[0] - nx, q[1] - ny, 1},
                                {p[0] - nx, p[1] - ny, 1},  {p[0] + nx, p[1] + ny, -1},
                                {q[0] + nx, q[1] + ny, -1}, {q[0] - nx, q[1] - ny, 1}};
      // Offsets count finished segments: 6 x 3 position floats and 6 x 4 colour floats each. A
      // skipped segment leaves no gap, because the counter moves on only after a quad is written.
      float* at = positions + static_cast<size_t>(segments) * 18;
      float* tint = colours + static_cast<size_t>(segments) * 24;
      for (int v = 0; v < 6; ++v) {
        at[v * 3] = quad[v][0];
        at[v * 3 + 1] = quad[v][1];
        at[v * 3 + 2] = quad[v][2];
        tint[v * 4] = c.fR;
        tint[v * 4 + 1] = c.fG;
        tint[v * 4 + 2] = c.fB;
        tint[v * 4 + 3] = c.fA;
      }
      ++segments;
    };
    for (int j = 0; j + 1 < n; ++j) segment(mapped[j], mapped[j + 1]);
    // Closing needs at least three points; with two it would draw the same segment again, and a
    // translucent line would come out darker.
    if (l.bClosed && n > 2) segment(mapped[0], mapped[n - 1]);
  }
  *triangles = segments * 2;
  return SR_OK;
}

// Common end of the line and block paths: uploads the vertices, draws them clipped to the
// destination and turns blending and the scissor test off afterwards. It does not restore an
// earlier setting, so callers must not rely on either staying on.
int CGLESSubRender::DrawTriangles(GLESShaderManager& p, GLESVertexBuffer& buffer,
                                  const float* positions, const float* colours, int vertices) {
  // Uploads just the vertices in use, which can be fewer than the arrays hold after a larger
  // earlier batch.
  if (buffer.SetData("position", vertices, 3, positions) != SR_OK ||
      buffer.SetData("color", vertices, 4, colours) != SR_OK) {
    return SR_ERR_ALLOC;
  }
  // The clip range spans the whole window.
  glViewport(0, 0, window_width_, window_height_);
  ScissorDestination();
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  p.StartShader();
  const ZQMatrix rotate = RotationMatrix();
  p.SetMatrix("matRotate", rotate.m);
  static const char* const kNames[2] = {"position", "color"};
  int attributes[2];
  BindArrays(p, buffer, kNames, attributes);
  glDrawArrays(GL_TRIANGLES, 0, vertices);
  last_overlay_triangles_ = vertices / 3;
  UnbindArrays(attributes);
  p.StopShader();
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  return SR_OK;
}

// Fills each record as a fan of triangles around its first point, which is right for convex
// outlines; the fan of a concave one would spill over its edge.
int CGLESSubRender::DrawFillBlock(tagSRLineParam* lines, int count, int points) {
  if (three_d_) return SR_ERR_SUPPORT;
  if (lines == nullptr || count < 1 || points < 2) return SR_ERR_PARAM;
  long triangles = 0;
  if (int r = overlay_records::CheckBlocks(lines, count, points, &triangles); r != SR_OK) {
    return r;
  }
  // This count sizes the arrays and the draw, while the loop below writes nPointNum - 2 triangles
  // for each record. The two counts have to agree, or the draw would read vertices that were not
  // written.
  const int vertices = static_cast<int>(triangles) * 3;
  if (!GrowArrays(vertices, &block_capacity_, &block_positions_, &block_colours_)) {
    return SR_ERR_ALLOC;
  }
  if (int r = EnsureProgram(&block_program_, kLineVertex, kLineFragment); r != SR_OK) return r;
  if (!block_vertices_) {
    block_vertices_.reset(new (std::nothrow) GLESVertexBuffer());
    if (!block_vertices_ || block_vertices_->Create("position") != SR_OK ||
        block_vertices_->Create("color") != SR_OK) {
      block_vertices_.reset();
      return SR_ERR_ALLOC;
    }
  }
  float* positions = block_positions_.get();
  float* colours = block_colours_.get();
  const bool v_flip = vertical_flip_ != PlanesUpsideDown();
  int at = 0;
  for (int i = 0; i < count; ++i) {
    const tagSRLineParam& l = lines[i];
    const tagSRColorF c = *l.pColor;
    float first[2];
    MapPoint(l.pPoints[0].fX, l.pPoints[0].fY, horizontal_flip_, v_flip, &first[0], &first[1]);
    float previous[2];
    MapPoint(l.pPoints[1].fX, l.pPoints[1].fY, horizontal_flip_, v_flip, &previous[0],
             &previous[1]);
    // Each further point closes one triangle with the first point and the previous one: five
    // corners give (0, 1, 2), (0, 2, 3) and (0, 3, 4).
    for (int k = 2; k < l.nPointNum; ++k) {
      float next[2];
      MapPoint(l.pPoints[k].fX, l.pPoints[k].fY, horizontal_flip_, v_flip, &next[0], &next[1]);
      const float* corner[3] = {first, previous, next};
      for (const float* v : corner) {
        positions[at * 3] = v[0];
        positions[at * 3 + 1] = v[1];
        // Edge value 0 is the solid core in the shared fragment text, so blocks get no soft
        // border.
        positions[at * 3 + 2] = 0;
        colours[at * 4] = c.fR;
        colours[at * 4 + 1] = c.fG;
        colours[at * 4 + 2] = c.fB;
        colours[at * 4 + 3] = c.fA;
        ++at;
      }
      previous[0] = next[0];
      previous[1] = next[1];
    }
  }
  return DrawTriangles(*block_program_, *block_vertices_, positions, colours, vertices);
}

// Draws one picture into the target rectangle, given in source coordinates. The quad's texture
// coordinates are uploaded once; its positions, and the picture itself, are uploaded on each call.
int CGLESSubRender::DrawImage(uint8_t* pixels, int width, int height, tagSRRectF* target,
                              int format, float alpha) {
  if (three_d_) return SR_ERR_SUPPORT;
  // The comparison is written so that an alpha that is not a number is refused as well.
  if (!(alpha <= 1.f && alpha >= 0.f) || pixels == nullptr || width < 1 || height < 1 ||
      target == nullptr) {
    return SR_ERR_PARAM;
  }
  if (!image_vertices_) {
    image_vertices_.reset(new (std::nothrow) GLESVertexBuffer());
    // Corner order is top-left, bottom-left, top-right, then top-right, bottom-left, bottom-right.
    // The positions below have to follow the same order or the picture is torn.
    static const float kCoords[12] = {0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1};
    if (!image_vertices_ || image_vertices_->Create("position") != SR_OK ||
        image_vertices_->Create("texCoord") != SR_OK ||
        image_vertices_->SetData("texCoord", 6, 2, kCoords) != SR_OK) {
      image_vertices_.reset();
      return SR_ERR_ALLOC;
    }
  }
  float left = 0, top = 0, right = 0, bottom = 0;
  // The flips are left out here because images apply their own precedence between them below.
  MapPoint(target->fLeft, target->fTop, false, false, &left, &top);
  MapPoint(target->fRight, target->fBottom, false, false, &right, &bottom);
  // Mirror about the destination's centre (in clip units, about its mapped centre); the
  // horizontal flip takes precedence over the vertical one.
  const tagSRRectF& d = destination_;
  // Only the positions are mirrored and the texture coordinates stay, so the picture itself is
  // reversed too. With a destination of 0 to 0.5 the centre is -0.5 in clip units, and a left edge
  // at -1 moves to 0.
  if (horizontal_flip_) {
    const float centre = (d.fLeft + d.fRight) - 1;  // 2 x centre - 1
    left = 2 * centre - left;
    right = 2 * centre - right;
  }
  // A horizontal flip suppresses the vertical one but not the correction for planes stored upside
  // down.
  if ((!horizontal_flip_ && vertical_flip_ != flutter_) != PlanesUpsideDown()) {
    const float centre = 1 - (d.fTop + d.fBottom);
    top = 2 * centre - top;
    bottom = 2 * centre - bottom;
  }
  const float positions[12] = {left,  top, left, bottom, right, top,
                               right, top, left, bottom, right, bottom};
  if (image_vertices_->SetData("position", 6, 2, positions) != SR_OK) return SR_ERR_ALLOC;
  // One holder serves all formats, and EnsureProgram would return the old program, so a new format
  // has to clear it first.
  if (format != image_format_) {
    image_program_.reset();
    image_format_ = format;
  }
  const char* fragment = format == SR_PF_YV12     ? kImageYv12Fragment
                         : format == SR_PF_RGB565 ? kImageRgb565Fragment
                                                  : kImageRgbaFragment;
  // Other formats are left without a program here and are turned away by the default case of the
  // switch, before the program pointer is used.
  if (format == SR_PF_YV12 || format == SR_PF_RGB565 || format == SR_PF_RGBA) {
    if (EnsureProgram(&image_program_, kImageVertex, fragment) != SR_OK) return SR_ERR_ALLOC;
  }
  glViewport(0, 0, window_width_, window_height_);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  ScissorDestination();
  // Textures are created on first use and kept. Slot 0 serves both as the luma plane and as the
  // single RGB picture, so switching formats reuses it.
  auto texture = [&](int i) -> GLESTexture* {
    if (!image_textures_[i]) {
      image_textures_[i].reset(new (std::nothrow) GLESTexture());
      if (image_textures_[i]) image_textures_[i]->Create();
    }
    return image_textures_[i].get();
  };
  GLESShaderManager* program = image_program_.get();
  switch (format) {
    case SR_PF_YV12: {
      GLESTexture* planes[3] = {texture(0), texture(1), texture(2)};
      if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        return SR_ERR_ALLOC;
      }
      // The planes lie one after another as Y, V, U. At 64 x 48 luma takes 3072 bytes, V starts at
      // 3072 and U at 3840, which is luma * 5 / 4.
      const size_t luma = static_cast<size_t>(width) * height;
      planes[0]->SetData(width, height, kTexLuminance, pixels);
      planes[1]->SetData(width / 2, height / 2, kTexLuminance, pixels + luma * 5 / 4);
      planes[2]->SetData(width / 2, height / 2, kTexLuminance, pixels + luma);
      program->StartShader();
      // The three planes stay bound to units 0, 1 and 2 together, as the fragment text samples all
      // of them for each pixel.
      program->SetTexture("Ytexture", 0, planes[0]->GetTexture());
      program->SetTexture("Utexture", 1, planes[1]->GetTexture());
      program->SetTexture("Vtexture", 2, planes[2]->GetTexture());
      break;
    }
    case SR_PF_RGB565:
    case SR_PF_RGBA: {
      GLESTexture* picture = texture(0);
      if (picture == nullptr) {
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        return SR_ERR_ALLOC;
      }
      picture->SetData(width, height, format == SR_PF_RGBA ? kTexRgba : kTexRgb565, pixels);
      program->StartShader();
      program->SetTexture("texture", 0, picture->GetTexture());
      break;
    }
    default:
      // Leave nothing on for the sub-port's next draws.
      glDisable(GL_SCISSOR_TEST);
      glDisable(GL_BLEND);
      return SR_ERR_SUPPORT;
  }
  GLESShaderManager& p = *program;
  // Uniforms go to the program in use, so these calls come after StartShader in the switch above.
  p.SetFloat("fAlpha", alpha);
  const ZQMatrix rotate = RotationMatrix();
  p.SetMatrix("matRotate", rotate.m);
  static const char* const kNames[2] = {"position", "texCoord"};
  int attributes[2];
  BindArrays(p, *image_vertices_, kNames, attributes);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  UnbindArrays(attributes);
  p.StopShader();
  // Returns to unit 0 for code that binds a texture without choosing a unit, such as the partial
  // upload in DrawFontEx.
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  return SR_OK;
}

// Draws the sub-port's picture quad once more with the block pattern on top. The whole quad is
// drawn, and alpha decides which pixels change.
int CGLESSubRender::DrawMosaic(tagSRRectF* rect, int block) {
  if (three_d_) return SR_ERR_SUPPORT;
  if (rect == nullptr || block < 1) return SR_ERR_PARAM;
  if (int r = EnsureProgram(&mosaic_program_, kMosaicVertex, kMosaicFragment); r != SR_OK) {
    return r;
  }
  // The mosaic samples the video's first texture through the picture's own vertices, so a frame
  // must have been set up earlier; otherwise the call comes too soon.
  if (!vertices_ || textures_[0] == 0 || video_width_ < 1 || video_height_ < 1) {
    return SR_ERR_ORDER;
  }
  glViewport(0, 0, window_width_, window_height_);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  GLESShaderManager& p = *mosaic_program_;
  p.StartShader();
  p.SetTexture("texture", 0, textures_[0]);
  p.SetFloat("videoWidth", static_cast<float>(video_width_));
  p.SetFloat("videoHeight", static_cast<float>(video_height_));
  // Block size is in video pixels, not window pixels. With blocks of 16 on a 1920-wide video, pp.x
  // = 0.51 is column 979.2 and reads column 976, the left edge of block 61.
  p.SetFloat("mosaicSize", static_cast<float>(block));
  // The rectangle is compared directly with the texture coordinates of the picture, so it is not
  // passed through MapPoint.
  p.SetFloat("left", rect->fLeft);
  p.SetFloat("right", rect->fRight);
  p.SetFloat("top", rect->fTop);
  p.SetFloat("bottom", rect->fBottom);
  static const char* const kNames[2] = {"position", "texCoord"};
  int attributes[2];
  BindArrays(p, *vertices_, kNames, attributes);
  stVBO vbo;
  // Takes the vertex count from the buffer, since its mesh is built elsewhere; without a position
  // array nothing is drawn.
  const int count = vertices_->GetVBO("position", &vbo) == SR_OK ? vbo.count : 0;
  glDrawArrays(GL_TRIANGLES, 0, count);
  UnbindArrays(attributes);
  p.StopShader();
  glDisable(GL_BLEND);
  return SR_OK;
}

namespace {

// Here the matrix comes first, unlike in the other overlay texts, so TextMatrix and this product
// have to be changed together. The fixed depth of 0.1 lies 1.1 in front of the eye that TextMatrix
// places at z = -1, between its near and far planes.
constexpr const char* kTextVertex = R"(
attribute vec4 position;
attribute vec2 texCoord;
uniform mat4 matMatrix;
varying highp vec2 pp;
void main() {
  gl_Position = matMatrix * vec4(position.x, position.y, 0.1, 1.0);
  pp = texCoord;
}
)";

// One text: the canvas holds coverage, drawn in the text's colour with smooth edges. Several:
// the canvas holds each text's own colour.
constexpr const char* kTextFragment = R"(
precision mediump float;
varying highp vec2 pp;
uniform sampler2D texture;
uniform float fR;
uniform float fG;
uniform float fB;
uniform float fAlpha;
uniform int nFontParamNum;
void main() {
  vec4 c = texture2D(texture, pp);
  if (nFontParamNum == 1) {
    gl_FragColor = vec4(fR, fG, fB, c.a * fAlpha);
  } else {
    gl_FragColor = c;
  }
}
)";

// Governs both savings for single texts: clearing and uploading just the changed rows, and drawing
// just the pixels near the glyphs.
std::atomic<bool> g_text_footprint{true};

}  // namespace

int CGLESSubRender::SetFontPath(const char* path) {
  if (three_d_) return SR_ERR_SUPPORT;
  // A new path tears the current font down; without one the current font stays.
  if (font_manager_ && path != nullptr) font_manager_->DeInit();
  return overlay_records::LoadFont(&font_manager_, path);
}

int CGLESSubRender::DrawFont(wchar_t* text, tagSRPointF* position, tagSRColorF* color,
                             int glyph_width, int glyph_height, bool background,
                             tagSRColorF* background_color, float angle) {
  if (three_d_) return SR_ERR_SUPPORT;
  tagSRFontParam record;
  if (int r = overlay_records::FontRecord(text, position, color, glyph_width, glyph_height,
                                          background, background_color, angle, &record);
      r != SR_OK) {
    return r;
  }
  return DrawFontEx(&record, 1);
}

// Turned off, each text clears and uploads its whole canvas and draws the whole quad, which gives
// a reference picture for comparing the shorter path. The switch acts on all sub-renderers.
void CGLESSubRender::SetTextFootprintForTest(bool on) { g_text_footprint = on; }

// Converts the canvas box written by the glyphs into a scissor rectangle: x, y, width and height
// in window pixels from the bottom-left. False means that the box can't be derived and the whole
// quad has to be drawn.
bool CGLESSubRender::TextFootprint(const int written[4], int cw, int ch, int out[4]) const {
  if (!g_text_footprint || mesh_ || three_d_ || capturing_ || !quad_held_) return false;
  if (written[0] >= written[2] || written[1] >= written[3]) {
    // An empty scissor rectangle suppresses the draw, so true is the right answer here.
    out[0] = out[1] = out[2] = out[3] = 0;  // nothing written: nothing changes
    return true;
  }
  // The quad maps texture coordinates to clip space in one affine map: from its top-left
  // vertex (0) along the top-right (2) and the bottom-left (1) ones, the bottom-right (5)
  // closing the parallelogram.
  const float* p = quad_positions_;
  const float* c = quad_coords_;
  for (int k = 0; k < 2; ++k) {
    // Checks that the fourth corner closes the parallelogram in both spaces; otherwise one affine
    // map would not hold for both triangles. The negated comparison also turns away values that
    // are not numbers.
    if (!(fabsf(p[10 + k] - (p[4 + k] + p[2 + k] - p[k])) < 1e-5f) ||
        !(fabsf(c[10 + k] - (c[4 + k] + c[2 + k] - c[k])) < 1e-5f)) {
      return false;
    }
  }
  const float ax = c[4] - c[0], ay = c[5] - c[1], bx = c[2] - c[0], by = c[3] - c[1];
  const float det = ax * by - ay * bx;
  // With a determinant near zero the texture coordinates collapse to a line and the map can't be
  // inverted.
  if (!(fabsf(det) > 1e-12f)) return false;
  // Filtering reads the neighbours of a pixel's point: two canvas pixels more on every side.
  const float u[2] = {static_cast<float>(written[0] - 2) / static_cast<float>(cw),
                      static_cast<float>(written[2] + 2) / static_cast<float>(cw)};
  const float v[2] = {static_cast<float>(written[1] - 2) / static_cast<float>(ch),
                      static_cast<float>(written[3] + 2) / static_cast<float>(ch)};
  const float W = static_cast<float>(window_width_), H = static_cast<float>(window_height_);
  float x0 = W, x1 = 0, y0 = H, y1 = 0;
  // An affine map takes the box to a parallelogram whose extremes are at its corners, so four
  // points are enough even for a mirrored or turned quad.
  for (float cu : u) {
    for (float cv : v) {
      const float dx = cu - c[0], dy = cv - c[1];
      // Solves d = s * a + t * b for the shares along the two edges. For coordinates running from
      // 0 to 1 in both directions the determinant is 1, so s = dx and t = dy.
      const float s = (dx * by - dy * bx) / det, t = (ax * dy - ay * dx) / det;
      const float px = p[0] + s * (p[4] - p[0]) + t * (p[2] - p[0]);
      const float py = p[1] + s * (p[5] - p[1]) + t * (p[3] - p[1]);
      const float wx = (px + 1) * 0.5f * W, wy = (py + 1) * 0.5f * H;
      if (!isfinite(wx) || !isfinite(wy)) return false;
      x0 = fminf(x0, wx), x1 = fmaxf(x1, wx), y0 = fminf(y0, wy), y1 = fmaxf(y1, wy);
    }
  }
  // Widens by one more pixel for rounding and clamps to the window. On a canvas as wide as the
  // window, columns 100 to 200 grow to 98 to 202 and then to about 97 to 203.
  const int left = static_cast<int>(fmaxf(floorf(x0) - 1, 0.f));
  const int right = static_cast<int>(fminf(ceilf(x1) + 1, W));
  const int bottom = static_cast<int>(fmaxf(floorf(y0) - 1, 0.f));
  const int top = static_cast<int>(fminf(ceilf(y1) + 1, H));
  out[0] = left, out[1] = bottom;
  // A box wholly outside the window gets size 0, because glScissor rejects negative sizes.
  out[2] = right > left ? right - left : 0;
  out[3] = top > bottom ? top - bottom : 0;
  return true;
}

// Upright text gets the default matrix, and an angle that is not a number counts as upright. The
// same test in DrawFontEx decides on the scissor, so the two have to stay alike.
ZQMatrix CGLESSubRender::TextMatrix(float angle) const {
  if (!(fabsf(angle) > 1e-5f)) return ZQMatrix();
  const float aspect = window_height_ > 0
                           ? static_cast<float>(window_width_) / static_cast<float>(window_height_)
                           : 1.f;
  const ZQMatrix view = ZQMatrix::LookAtLH({0, 0, -1}, {0, 0, 0}, {0, 1, 0});
  const ZQMatrix projection = ZQMatrix::OrthoLH(2 * aspect, 2, 0.01f, 100);
  const ZQMatrix rotate = ZQMatrix::RotateAxisMatrix(angle * 3.14f / 180, {0, 0, 1});
  const ZQMatrix model = rotate * view;
  return model.TransPose() * projection.TransPose();
}

// Writes the glyphs into a canvas of window size, draws the backgrounds, uploads the canvas and
// draws it over the picture quad. A single text uses one coverage byte per pixel and takes its
// colour from uniforms; several texts use four bytes and carry their own colours.
int CGLESSubRender::DrawFontEx(tagSRFontParam* fonts, int count) {
  if (three_d_) return SR_ERR_SUPPORT;
  if (fonts == nullptr || count < 1) return SR_ERR_PARAM;
  if (!font_manager_) {
    font_manager_.reset(new (std::nothrow) CFontManager());
    if (!font_manager_) return SR_ERR_ALLOC;
  }
  // A capture lays the first text out at the capture's scale, at least 15 pixels.
  if (capturing_) {
    overlay_records::ScaleForCapture(&fonts[0], window_width_, window_height_,
                                     previous_window_width_, previous_window_height_);
  }
  // Rounds down to a multiple of 4: a window of 1366 x 768 gets a canvas of 1364 x 768, stretched
  // over the quad when drawn.
  const int cw = window_width_ / 4 * 4, ch = window_height_ / 4 * 4;
  // A new size makes the canvases, the textures and the remembered rows meaningless together, so
  // all of them go.
  if (cw != canvas_width_ || ch != canvas_height_) {
    coverage_canvas_.reset();
    colour_canvas_.reset();
    coverage_texture_.reset();
    colour_texture_.reset();
    coverage_known_ = false;
    canvas_width_ = cw;
    canvas_height_ = ch;
  }
  if (cw < 4 || ch < 4) return SR_ERR_PARAM;
  const size_t pixels = static_cast<size_t>(cw) * static_cast<size_t>(ch);
  // The two kinds have separate canvases and textures, so alternating between one text and several
  // does not reallocate them.
  std::unique_ptr<uint8_t[]>& canvas = count == 1 ? coverage_canvas_ : colour_canvas_;
  std::unique_ptr<GLESTexture>& texture = count == 1 ? coverage_texture_ : colour_texture_;
  const size_t bytes = pixels * (count == 1 ? 1 : 4);
  if (!canvas) {
    canvas.reset(new (std::nothrow) uint8_t[bytes]);
    if (!canvas) return SR_ERR_ALLOC;
  }
  // The coverage canvas and its texture hold only the last text's rows: those are cleared
  // and, with the new text's rows, uploaded again.
  const bool rows_only = count == 1 && coverage_known_ && g_text_footprint;
  // Clears just the rows of the previous text: rows 100 to 140 of a canvas 1364 wide are 54560
  // bytes instead of the whole canvas. This relies on coverage_rows_ covering all that was written
  // last time.
  if (rows_only) {
    memset(canvas.get() + static_cast<size_t>(coverage_rows_[0]) * static_cast<size_t>(cw), 0,
           static_cast<size_t>(coverage_rows_[1] - coverage_rows_[0]) * static_cast<size_t>(cw));
  } else {
    memset(canvas.get(), 0, bytes);
  }
  // An error return below leaves the flag false, so the next single text clears and uploads
  // everything instead of trusting half-updated rows.
  if (count == 1) coverage_known_ = false;  // until the texture holds the canvas again
  if (!texture) {
    texture.reset(new (std::nothrow) GLESTexture());
    if (!texture) return SR_ERR_ALLOC;
    texture->Create();
  }
  int with_background = 0;
  for (int i = 0; i < count; ++i) with_background += fonts[i].bBackground ? 1 : 0;
  // Sized before the loop, which hands out addresses of elements; growing the vectors there would
  // invalidate them. They do not shrink, so taken counts the entries in use.
  if (static_cast<int>(backgrounds_.size()) < with_background) {
    backgrounds_.assign(static_cast<size_t>(with_background), tagSRLineParam{});
    background_points_.assign(static_cast<size_t>(with_background) * 4, tagSRPointF{});
    background_colours_.assign(static_cast<size_t>(with_background), tagSRColorF{});
  }
  int taken = 0;
  // One box in canvas pixels (left, top, right, bottom) is passed to the font manager for all
  // texts of the call. It starts empty, and an empty box afterwards means no glyph was written.
  int written[4] = {0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    tagSRFontParam& f = fonts[i];
    if (!overlay_records::TextUsable(f)) continue;  // skipped without error
    tagSRRectF rect{};
    if (font_manager_->GetFontBuffer(cw, ch, canvas.get(), &f, &rect, count, written) != SR_OK) {
      return SR_ERR_FONT;
    }
    if (f.bBackground) {
      const size_t b = static_cast<size_t>(taken++);
      backgrounds_[b] = overlay_records::BackgroundBlock(
          rect, *f.pBackgroundColor, &background_points_[b * 4], &background_colours_[b]);
    }
  }
  if (taken > 0) {
    // Backgrounds are drawn before the text quad so that the text ends up on top, with four corner
    // points for each. The fill path leaves blending and the scissor test off, so the text sets
    // its own state below.
    if (int r = DrawLinesEx(backgrounds_.data(), taken, 4 * taken, true); r != SR_OK) return r;
  }
  const bool any = written[0] < written[2] && written[1] < written[3];
  if (rows_only) {
    int first = coverage_rows_[0], last = coverage_rows_[1];
    if (any) {
      // The upload covers the old rows as well as the new ones, since the texture still shows the
      // previous text there. Old rows 100 to 140 and new rows 300 to 330 upload 100 to 330; with
      // no old rows the new ones stand alone.
      first = first < last ? std::min(first, written[1]) : written[1];
      last = std::max(last, written[3]);
    }
    if (first < last) {
      glBindTexture(GL_TEXTURE_2D, texture->GetTexture());
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // Whole rows are sent because OpenGL ES 2.0 has no setting for a row length other than the
      // upload's width. The format has to match the alpha texture that the full upload created.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, cw, last - first, GL_ALPHA, GL_UNSIGNED_BYTE,
                      canvas.get() + static_cast<size_t>(first) * static_cast<size_t>(cw));
    }
  } else {
    texture->SetData(cw, ch, count == 1 ? kTexAlpha : kTexRgba, canvas.get());
  }
  if (count == 1) {
    // Recorded after the upload, so the rows describe both the canvas and the texture. A text that
    // wrote nothing stores an empty range, and the next call has nothing to clear.
    coverage_rows_[0] = any ? written[1] : 0;
    coverage_rows_[1] = any ? written[3] : 0;
    coverage_known_ = true;
  }
  if (int r = EnsureProgram(&text_program_, kTextVertex, kTextFragment); r != SR_OK) return r;
  // The text is drawn on the picture's own quad, so a picture must have been set up first. The
  // canvas is already uploaded by now and stays valid for the next call.
  if (!vertices_) return SR_ERR_ORDER;
  glViewport(0, 0, window_width_, window_height_);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  // One upright text changes only the pixels near its glyphs (elsewhere its coverage is 0 and
  // blending keeps the picture): only those are drawn.
  int footprint[4];
  // Restricted to a single upright text: a turned one leaves the box computed from the unturned
  // quad.
  const bool scissor =
      count == 1 && !(fabsf(fonts[0].fAngle) > 1e-5f) && TextFootprint(written, cw, ch, footprint);
  if (scissor) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(footprint[0], footprint[1], footprint[2], footprint[3]);
  }
  GLESShaderManager& p = *text_program_;
  p.StartShader();
  p.SetTexture("texture", 0, texture->GetTexture());
  if (count == 1) {
    // Without a colour the alpha is 0 as well, so the text is laid out but stays invisible.
    p.SetFloat("fR", fonts[0].pColor != nullptr ? fonts[0].pColor->fR : 0.f);
    p.SetFloat("fG", fonts[0].pColor != nullptr ? fonts[0].pColor->fG : 0.f);
    p.SetFloat("fB", fonts[0].pColor != nullptr ? fonts[0].pColor->fB : 0.f);
    p.SetFloat("fAlpha", fonts[0].pColor != nullptr ? fonts[0].pColor->fA : 0.f);
  }
  // Selects the branch in the fragment text: 1 reads the canvas as coverage, other values as
  // finished colours.
  p.SetInt("nFontParamNum", count);
  // The whole canvas is one quad, so with several texts the first one's angle turns them all.
  const ZQMatrix matrix = TextMatrix(fonts[0].fAngle);
  p.SetMatrix("matMatrix", matrix.m);
  static const char* const kNames[2] = {"position", "texCoord"};
  int attributes[2];
  BindArrays(p, *vertices_, kNames, attributes);
  stVBO vbo;
  glDrawArrays(GL_TRIANGLES, 0, vertices_->GetVBO("position", &vbo) == SR_OK ? vbo.count : 0);
  UnbindArrays(attributes);
  p.StopShader();
  glDisable(GL_BLEND);
  // Turned off only if it was turned on here, so the unscissored path does not touch the setting.
  if (scissor) glDisable(GL_SCISSOR_TEST);
  return SR_OK;
}
