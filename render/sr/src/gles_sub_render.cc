/*
 * Draws one sub-port's picture, from an RGBA texture or YUV planes, as a flat quad, a dewarped
 * fisheye view or a mesh seen through a camera, depending on the effect number. Init picks the
 * effect and allocates the objects; compiling shaders and filling buffers waits for the first
 * Render or RenderFrame, which reaches SetUp through PrepareQuad. Later changes of rectangle,
 * flip, rotation or fisheye circle raise flags that the next PrepareQuad turns into new vertices.
 * Draw then binds textures, uniforms and attributes for all paths. Drawing and capturing need a
 * current GL context.
 */
#include "gles_sub_render.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <new>

#include "geo_meshes.h"
#include "gles_programs.h"
#include "morph_meshes.h"
#include "render_log.h"

namespace {

constexpr float kTolerance = 1e-5f;

bool Near(float a, float b) { return fabsf(a - b) <= kTolerance; }
bool InRange(float v, float lo, float hi) { return v >= lo - kTolerance && v <= hi + kTolerance; }
// Compares exactly, without the tolerance used elsewhere, so even a tiny move of a rectangle
// counts as a change.
bool SameRect(const tagSRRectF& a, const tagSRRectF& b) {
  return a.fTop == b.fTop && a.fBottom == b.fBottom && a.fLeft == b.fLeft && a.fRight == b.fRight;
}
float Clamp01(float v) { return v < 0.f ? 0.f : v > 1.f ? 1.f : v; }
// The effects drawn as a mesh through a camera.
bool IsMesh(int effect) { return effect == 10 || (effect >= 13 && effect <= 22); }
bool IsYuv(int format) {
  return format == SR_PF_YV12 || format == SR_PF_NV12 || format == SR_PF_I420 ||
         format == SR_PF_NV21 || format == SR_PF_HARD;
}

}  // namespace

// Records format_ and effect_ only once everything has succeeded, which is why InitCamera takes
// the effect as an argument. Failures after the format check go through DeInit, so no half-built
// set of objects remains.
int CGLESSubRender::Init(int format, tagSRDisplayEffect effect) {
  if (format == 0) return SR_ERR_SUPPORT;
  // Effects 11, 12 and 23 have no OpenGL ES geometry; the Metal back end draws 23.
  const bool panorama = metal_ && effect == 23;
  if (effect != 0 && !IsFlatFisheye(effect) && !IsMesh(effect) && !panorama) {
    DeInit();
    return SR_ERR_SUPPORT;
  }
  three_d_ = IsMesh(effect) || panorama;
  // The starting value only; SetRenderState can change it later where it accepts SR_RST_CULL.
  cull_ = effect == 10 || effect == 18 || effect == 19;
  // These constructors make no GL calls; GL names appear only when SetUp calls Create and
  // InitShader.
  vertices_.reset(new (std::nothrow) GLESVertexBuffer());
  program_.reset(new (std::nothrow) GLESShaderManager());
  post_program_.reset(new (std::nothrow) GLESShaderManager());
  if (!vertices_ || !program_ || !post_program_) {
    DeInit();
    return SR_ERR_ALLOC;
  }
  // The morph effects keep one buffer and one program per animation type. Types 3 to 8 map to
  // slots 0 to 5, and the state starts at type 3, step 0 of 10, so the first draw already has a
  // valid slot.
  if (effect == 20 || effect == 21) {
    for (MorphSlot& slot : morph_) {
      slot.buffer.reset(new (std::nothrow) GLESVertexBuffer());
      slot.program.reset(new (std::nothrow) GLESShaderManager());
      if (!slot.buffer || !slot.program) {
        DeInit();
        return SR_ERR_ALLOC;
      }
    }
    animation_type_ = 3;
    animation_step_ = 0;
    animation_count_ = 10;
  }
  if (int r = InitCamera(effect); r != SR_OK) {
    DeInit();
    return r;
  }
  format_ = format;
  effect_ = effect;
  return SR_OK;
}

// Creates the camera and sets pitch_, yaw_ and zoom_ to match its starting pose, because
// UpdateCamera writes those members back into the camera on each draw. Flat effects succeed with
// camera_ left null.
int CGLESSubRender::InitCamera(tagSRDisplayEffect effect) {
  using DirirOderuzCamera::PlanetCamera;
  using DirirOderuzCamera::SphereCamera;
  if (metal_ && effect == 23) {
    auto* planet = new (std::nothrow) PlanetCamera();
    if (planet == nullptr) return SR_ERR_ALLOC;
    planet->SetPano(true);
    planet->SetNear(0.001f);
    planet->SetFar(1000);
    // This start lies on the edge of what SetViewParam accepts for effect 23: pitch at its lower
    // end of -1.5707964 and zoom at its upper end of 2.6.
    pitch_ = -1.5707964f, yaw_ = 0.2f, zoom_ = 2.6f;
    planet->SetScale(zoom_);
    planet->SetPitch(pitch_);
    planet->SetYaw(yaw_);
    camera_.reset(planet);
    return SR_OK;
  }
  if (!IsMesh(effect)) {
    if (effect == 0 || IsFlatFisheye(effect)) return SR_OK;
    return SR_ERR_SUPPORT;
  }
  if (effect == 17) {
    auto* planet = new (std::nothrow) PlanetCamera();
    if (planet == nullptr) return SR_ERR_ALLOC;
    planet->SetFov(2.16f);
    planet->SetNear(0.02f);
    planet->SetFar(1000);
    planet->SetPitch(1.5707964f);
    // The camera looks half a turn away from yaw_; UpdateCamera adds about the same offset on each
    // draw.
    planet->SetYaw(yaw_ + 3.1415927f);
    planet->SetScale(1);
    camera_.reset(planet);
    pitch_ = 1.5707964f;
    zoom_ = 1;
    return SR_OK;
  }
  auto* sphere = new (std::nothrow) SphereCamera();
  if (sphere == nullptr) return SR_ERR_ALLOC;
  sphere->SetNear(0.02f);
  sphere->SetFar(1000);
  switch (effect) {
    // The camera pitch and pitch_ differ by design of the mapping in UpdateCamera, 3.14 - pitch_:
    // 4.712389 gives about -1.5724, close to the -1.5707963 set here.
    case 10:
      sphere->SetFov(0.7853981f);
      sphere->SetPitch(-1.5707963f);
      sphere->SetScale(3);
      pitch_ = 4.712389f, zoom_ = 3;
      // A limit of a full turn holds nothing back, since a pitch wrapped into 0 to 2 pi is at most
      // 4.712389 away from the downward direction.
      pitch_limit_ = yaw_limit_ = 6.2831855f;
      break;
    case 13:
    case 14:
      sphere->SetFov(0.7853981f);
      sphere->SetPitch(-0.7853982f);
      sphere->SetScale(6);
      pitch_ = 0.7853982f, zoom_ = 6;
      break;
    case 15:
    case 16:
      // With an orthographic camera the zoom stays at 3, as SetViewParam refuses zoom for these
      // two effects.
      sphere->SetOrtho(true);
      sphere->SetScale(3);
      zoom_ = 3;
      break;
    case 18:
    case 19:
      // The field of view is 72 degrees. Half of it has the tangent 0.7265425, the constant that
      // ComputeRotateLimits and GetSpecialViewParam build on, so these have to change together.
      sphere->SetFov(1.256637f);
      sphere->SetScale(2);
      zoom_ = 2;
      // In degrees, effect 18 starts with 10 for pitch and 60 for yaw, effect 19 with 30 and 20.
      // ComputeRotateLimits repeats these values as its lower bounds.
      pitch_limit_ = effect == 18 ? 0.1745329f : 0.5235987f;
      yaw_limit_ = effect == 18 ? 1.0471975f : 0.3490658f;
      break;
    case 20:
    case 21:
      sphere->SetFov(0.7853981f);
      sphere->SetScale(2);
      zoom_ = 2;
      break;
    default:  // 22
      sphere->SetFov(0.7853981f);
      sphere->SetScale(0);
      zoom_ = 0;
      break;
  }
  camera_.reset(sphere);
  return SR_OK;
}

// Resetting a null pointer does nothing, so this can follow an Init that stopped halfway. The GL
// names are deleted by the members' destructors, which need the context to be current.
int CGLESSubRender::DeInit() {
  camera_.reset();
  for (MorphSlot& slot : morph_) {
    slot.buffer.reset();
    slot.program.reset();
  }
  vertices_.reset();
  program_.reset();
  post_program_.reset();
  for (auto& program : frame_programs_) program.reset();
  capture_target_.reset();
  line_positions_.reset();
  line_colours_.reset();
  line_capacity_ = 0;
  line_vertices_.reset();
  line_program_.reset();
  block_positions_.reset();
  block_colours_.reset();
  block_capacity_ = 0;
  block_vertices_.reset();
  block_program_.reset();
  image_vertices_.reset();
  for (auto& texture : image_textures_) texture.reset();
  image_program_.reset();
  image_format_ = 0;
  mosaic_program_.reset();
  font_manager_.reset();
  canvas_width_ = canvas_height_ = 0;
  coverage_canvas_.reset();
  colour_canvas_.reset();
  coverage_texture_.reset();
  coverage_known_ = false;
  colour_texture_.reset();
  backgrounds_.clear();
  background_points_.clear();
  background_colours_.clear();
  text_program_.reset();
  // 1 stands for no rotation; ImageRotate refuses 0.
  rotation_ = 1;
  return SR_OK;
}

// Copies at most three names and does not take ownership of the textures. Entries beyond count
// keep their earlier names.
int CGLESSubRender::SetTextures(const GLuint* textures, int count) {
  if (textures == nullptr) return SR_ERR_PARAM;
  for (int i = 0; i < count && i < 3; ++i) textures_[i] = textures[i];
  return SR_OK;
}

// Each accepted call moves the current size into the previous one, even if the size is the same,
// so two equal calls in a row make both pairs equal.
int CGLESSubRender::SetWndResolution(int width, int height) {
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  previous_window_width_ = window_width_;
  previous_window_height_ = window_height_;
  window_width_ = width;
  window_height_ = height;
  return SR_OK;
}

int CGLESSubRender::GetWndResolution(int* width, int* height) const {
  if (width == nullptr || height == nullptr) return SR_ERR_PARAM;
  *width = window_width_;
  *height = window_height_;
  return SR_OK;
}

// Flat fisheye effects send these values as uniforms on each draw. Mesh effects build them into
// the vertices, so there they take effect in SetUp or when centre_changed_ triggers a rebuild.
int CGLESSubRender::SetFishParam(const tagSRFECParam* record) {
  if (record == nullptr) return SR_ERR_PARAM;
  fish_ = *record;
  return SR_OK;
}

int CGLESSubRender::SetVideoResolution(int width, int height) {
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  video_width_ = width;
  video_height_ = height;
  return SR_OK;
}

// Runs from PrepareQuad on the first draw. It sets the GL state that stays the same between draws,
// then fills the vertex buffers and compiles the programs.
int CGLESSubRender::SetUp() {
  glClearDepthf(1.0f);
  glClearColor(0.f, 0.f, 0.f, 0.f);
  if (three_d_) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // glClear obeys the depth mask, so Draw could not clear the depth buffer with the mask off.
    glDepthMask(GL_TRUE);
    glCullFace(GL_BACK);
  }
  if (!vertices_ || !program_) return SR_ERR_ORDER;
  // The dewarping programs sample the RGBA picture whatever the sub-port's format.
  const std::string fragment = IsFlatFisheye(effect_) ? FisheyeFragmentProgram(effect_)
                                                      : ColourFragmentProgram(format_, false);
  // The format must have a colour program even when a dewarping program is going to be used.
  if (fragment.empty() || ColourFragmentProgram(format_, false).empty()) return SR_ERR_SUPPORT;
  // Morph effects fill their own six slots and leave program_ without a GL program; Render picks
  // the slot by animation type.
  if (effect_ == 20 || effect_ == 21) {
    if (int r =
            CreateAnimationVertex(effect_, fish_.fRX1, fish_.fRX2, fish_.fRY1, fish_.fRY2, true);
        r != SR_OK) {
      return r;
    }
    return CreateAnimationShader();
  }
  if (int r = InitVideoVertex(); r != SR_OK) return r;
  const char* vertex = three_d_ ? MeshVertexProgram(effect_) : PlainVertexProgram();
  if (vertex == nullptr) return SR_ERR_SUPPORT;
  return program_->InitShader(vertex, fragment.c_str());
}

// Builds the mesh for an effect and hands out pointers to its arrays. The mesh belongs to holder,
// so callers keep holder alive until SetData has copied the arrays into GL. Height and radius
// matter only for the cylinders, and effects 22 and 23 ignore the circle.
int BuildEffectMesh(tagSRDisplayEffect effect, float l, float r, float t, float b, float height,
                    float radius, bool flip, bool default_circle, std::unique_ptr<CGeoMesh>* holder,
                    EffectMeshArrays* out) {
  int result = SR_OK;
  int texture_components = 0;
  if (effect == 10 || effect == 17) {
    auto* mesh = new (std::nothrow) CGeoSemiSphere();
    if (mesh == nullptr) return SR_ERR_ALLOC;
    holder->reset(mesh);
    result = mesh->Create(effect, l, r, t, b, flip);
    if (result == SR_OK) mesh->GetPosition(&out->positions[0], &out->components, &out->count);
  } else if (effect >= 13 && effect <= 16) {
    auto* mesh = new (std::nothrow) CGeoCylinder();
    if (mesh == nullptr) return SR_ERR_ALLOC;
    holder->reset(mesh);
    result = mesh->Create(effect, l, r, t, b, height, radius, flip);
    if (result == SR_OK) mesh->GetPosition(&out->positions[0], &out->components, &out->count);
  } else if (effect == 18 || effect == 19) {
    auto* mesh = new (std::nothrow) CGeoArcSphere();
    if (mesh == nullptr) return SR_ERR_ALLOC;
    holder->reset(mesh);
    result = mesh->Create(effect, l, r, t, b, flip);
    // If the arc sphere cannot be built from the given circle, a fixed one is tried. Only the
    // first build asks for this; a later rebuild reports the error instead, and the mesh already
    // in GL stays in use.
    if (result != SR_OK && default_circle) {
      mesh = new (std::nothrow) CGeoArcSphere();
      if (mesh == nullptr) return SR_ERR_ALLOC;
      holder->reset(mesh);
      result = effect == 18 ? mesh->Create(effect, 0.05f, 0.95f, -0.3f, 1.3f, flip)
                            : mesh->Create(effect, -0.16f, 1.16f, 0.005f, 0.995f, flip);
    }
    // The arc sphere supplies three position layouts of equal vertex count that share one set of
    // texture coordinates.
    const float* const* views = nullptr;
    if (result == SR_OK) {
      mesh->GetPosition(&views, &out->components, &out->count);
      for (int i = 0; i < 3; ++i) out->positions[i] = views[i];
    }
  } else if (effect == 22 || effect == 23) {
    auto* mesh = new (std::nothrow) CGeoSphere();
    if (mesh == nullptr) return SR_ERR_ALLOC;
    holder->reset(mesh);
    result = mesh->Create(flip);
    if (result == SR_OK) mesh->GetPosition(&out->positions[0], &out->components, &out->count);
  } else {
    return SR_ERR_SUPPORT;
  }
  if (result != SR_OK) return result;
  return (*holder)->GetTexture(&out->texture, &texture_components);
}

// Builds a real mesh only for a 3D effect on an RGBA picture. A YUV sub-port gets the plain quad,
// even under a 3D effect.
int CGLESSubRender::InitVideoVertex() {
  stVBO vbo;
  const bool mesh = three_d_ && format_ == SR_PF_RGBA;
  if (!mesh) {
    // GetVBO serves as an existence test here, because Create refuses a name that is already
    // present.
    if (vertices_->GetVBO("position", &vbo) != SR_OK &&
        (vertices_->Create("position") != SR_OK || vertices_->Create("texCoord") != SR_OK)) {
      return SR_ERR_ALLOC;
    }
    quad_dirty_ = true;
    return RebuildQuad();
  }
  std::unique_ptr<CGeoMesh> holder;
  EffectMeshArrays arrays;
  const int built = BuildEffectMesh(effect_, fish_.fRX1, fish_.fRX2, fish_.fRY1, fish_.fRY2, 0, 0,
                                    flutter_, true, &holder, &arrays);
  if (built != SR_OK) return built;
  const bool arc = effect_ == 18 || effect_ == 19;
  const char* names[4] = {"position", "texCoord", "position2", "position3"};
  for (int i = 0; i < (arc ? 4 : 2); ++i) {
    if (vertices_->Create(names[i]) != SR_OK) return SR_ERR_ALLOC;
  }
  if (vertices_->SetData("position", arrays.count, arrays.components, arrays.positions[0]) !=
          SR_OK ||
      vertices_->SetData("texCoord", arrays.count, 2, arrays.texture) != SR_OK) {
    return SR_ERR_ALLOC;
  }
  if (arc && (vertices_->SetData("position2", arrays.count, arrays.components,
                                 arrays.positions[1]) != SR_OK ||
              vertices_->SetData("position3", arrays.count, arrays.components,
                                 arrays.positions[2]) != SR_OK)) {
    return SR_ERR_ALLOC;
  }
  // mesh_ keeps PrepareQuad from rebuilding a quad over these buffers and tells ReInitGeometry
  // that there is a mesh to replace.
  mesh_ = true;
  quad_dirty_ = false;
  return SR_OK;
}

// Builds the mesh of one animation type; the arrays stay with holder, as in BuildEffectMesh.
int BuildMorphMesh(int type, tagSRDisplayEffect effect, float l, float r, float t, float b,
                   std::unique_ptr<CGeoMorph>* holder, MorphArrays* out) {
  switch (type) {
    case 3:
      holder->reset(new (std::nothrow) GeoSemiSphereTo180());
      break;
    case 4:
      holder->reset(new (std::nothrow) Geo180ToCylinder());
      break;
    case 5:
      holder->reset(new (std::nothrow) GeoCylinderInside());
      break;
    case 6:
      holder->reset(new (std::nothrow) GeoCylinderToSemisphere());
      break;
    case 7:
      holder->reset(new (std::nothrow) GeoSemiSphereReversal());
      break;
    case 8:
      holder->reset(new (std::nothrow) GeoSemiSphereToCylinder());
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  CGeoMorph* mesh = holder->get();
  // One check covers all the cases above, since a failed nothrow allocation leaves holder empty.
  if (mesh == nullptr) return SR_ERR_ALLOC;
  if (int res = mesh->Create(effect, l, r, t, b); res != SR_OK) return res;
  mesh->GetPosition(&out->positions, &out->components, &out->count);
  mesh->GetTexture(&out->texture, &out->texture_components);
  mesh->GetVelocity(&out->extra, &out->extra_components);
  out->layouts = mesh->layouts();
  // The attribute name follows from the component count, and Draw relies on it: it looks for
  // "setime" with type 7 and for "velocity" with the other morph types.
  out->extra_name = out->extra_components == 2 ? "setime" : "velocity";
  return SR_OK;
}

// Fills all six morph slots, slot k holding type k + 3. With create set, it also makes the buffer
// names and uploads the extra array; a rebuild reuses the names and replaces only positions and
// texture coordinates.
int CGLESSubRender::CreateAnimationVertex(tagSRDisplayEffect effect, float l, float r, float t,
                                          float b, bool create) {
  // Four names, so a morph mesh can have at most four layouts.
  static const char* kPositions[4] = {"position", "position2", "position3", "position4"};
  for (int k = 0; k < 6; ++k) {
    if (!morph_[k].buffer) return SR_ERR_ORDER;
    // The mesh lives for one pass of the loop, so its arrays must be uploaded before the pass
    // ends.
    std::unique_ptr<CGeoMorph> mesh;
    MorphArrays arrays;
    if (int res = BuildMorphMesh(k + 3, effect, l, r, t, b, &mesh, &arrays); res != SR_OK) {
      return res;
    }
    const float* const* positions = arrays.positions;
    const float* texture = arrays.texture;
    const float* extra = arrays.extra;
    const int components = arrays.components, count = arrays.count;
    const int texture_components = arrays.texture_components;
    const int extra_components = arrays.extra_components;
    GLESVertexBuffer& buffer = *morph_[k].buffer;
    const int layouts = arrays.layouts;
    const char* extra_name = arrays.extra_name;
    if (create) {
      for (int i = 0; i < layouts; ++i) {
        if (buffer.Create(kPositions[i]) != SR_OK) return SR_ERR_ALLOC;
      }
      if (buffer.Create("texCoord") != SR_OK) return SR_ERR_ALLOC;
      if (extra_components > 0 &&
          (buffer.Create(extra_name) != SR_OK ||
           buffer.SetData(extra_name, count, extra_components, extra) != SR_OK)) {
        return SR_ERR_ALLOC;
      }
    }
    for (int i = 0; i < layouts; ++i) {
      if (buffer.SetData(kPositions[i], count, components, positions[i]) != SR_OK) {
        return SR_ERR_ALLOC;
      }
    }
    if (buffer.SetData("texCoord", count, texture_components, texture) != SR_OK) {
      return SR_ERR_ALLOC;
    }
  }
  mesh_ = true;
  return SR_OK;
}

// Compiles one vertex program per morph slot against a shared fragment program, the variant
// without post-processing.
int CGLESSubRender::CreateAnimationShader() {
  const std::string fragment = ColourFragmentProgram(format_, false);
  for (int k = 0; k < 6; ++k) {
    const std::string vertex = MorphVertexProgram(k + 3);
    if (int r = morph_[k].program->InitShader(vertex.c_str(), fragment.c_str()); r != SR_OK) {
      return r;
    }
  }
  return SR_OK;
}

// Tells whether a view value may be set at the current animation step. Between the first and last
// step, pitch, yaw and zoom are refused for types 3 to 8, because SetAnimation or the morph is
// moving the picture; at the ends a range applies. The ranges chain: type 4 ends with a pitch of
// 30 degrees either way, and type 5 starts with the same.
bool CGLESSubRender::IsViewValidForAnimation(tagSRViewType view, float value) const {
  const int step = animation_step_, steps = animation_count_;
  const bool mid = step > 0 && step < steps;
  auto in = [&](float lo, float hi) { return InRange(value, lo, hi); };
  switch (animation_type_) {
    case 3:
      // With 10 steps, zoom and pitch are accepted at step 0 only, while yaw is accepted at steps
      // 0 and 10.
      if (view == SR_VT_ZOOM) return step == 0 && in(-0.1f, 3);
      if (view == SR_VT_YAW) return !mid;
      if (view == SR_VT_PITCH) return step == 0 && in(0, 1.5707963f);
      return true;
    case 4:
      if (view == SR_VT_ZOOM) return false;
      if (view == SR_VT_YAW) return !mid;
      if (view == SR_VT_PITCH) return step == steps && in(-0.5235987f, 0.5235987f);
      return true;
    case 5:
      if (view == SR_VT_ZOOM) return false;
      if (view == SR_VT_PITCH) {
        // The pitch range narrows from 30 degrees either way at the start to 10 at the end, which
        // is where type 6 begins.
        return !mid && (step != 0 ? in(-0.17453292f, 0.17453292f) : in(-0.5235987f, 0.5235987f));
      }
      return !mid;
    case 6:
      if (view == SR_VT_ZOOM) return false;
      if (view == SR_VT_PITCH) {
        // The end range, -18 to 45 degrees, is the start range of type 7.
        return !mid && (step != 0 ? in(-0.31415924f, 0.7853981f) : in(-0.17453292f, 0.17453292f));
      }
      return !mid;
    case 7:
      if (view == SR_VT_ZOOM) return !mid && step != 0 && in(-0.1f, 3);
      if (view == SR_VT_PITCH) {
        return !mid && (step != 0 ? in(0, 1.5707963f) : in(-0.31415924f, 0.7853981f));
      }
      return !mid;
    case 8:
      if (view == SR_VT_ZOOM) return !mid && step != steps && in(-0.1f, 3);
      if (view == SR_VT_PITCH) {
        // The start range, 0 to 90 degrees, is the end range of type 7.
        return !mid && (step == 0 ? in(0, 1.5707963f) : in(-0.5235987f, 0.5235987f));
      }
      return !mid;
    default:
      return true;
  }
}

// Replaces vertex data after the circle has changed. Effects 22 and 23 are left out because their
// sphere does not depend on it.
int CGLESSubRender::ReInitGeometry(float l, float r, float t, float b) {
  if (!vertices_) return SR_ERR_ORDER;
  const int e = effect_;
  if ((e == 20 || e == 21) && mesh_) return CreateAnimationVertex(e, l, r, t, b, false);
  if (!(e == 10 || (e >= 13 && e <= 19))) return SR_OK;
  // The quad of a YUV sub-port, or a mesh not built yet: nothing to replace.
  if (!mesh_) return SR_OK;
  std::unique_ptr<CGeoMesh> holder;
  EffectMeshArrays arrays;
  const int built = BuildEffectMesh(e, l, r, t, b, model_height_, model_radius_, flutter_, false,
                                    &holder, &arrays);
  // Leaving before the first upload keeps the old mesh whole in GL when the new one cannot be
  // built.
  if (built != SR_OK) return built;
  vertices_->SetData("position", arrays.count, arrays.components, arrays.positions[0]);
  vertices_->SetData("texCoord", arrays.count, 2, arrays.texture);
  if (e == 18 || e == 19) {
    vertices_->SetData("position2", arrays.count, arrays.components, arrays.positions[1]);
    vertices_->SetData("position3", arrays.count, arrays.components, arrays.positions[2]);
  }
  return SR_OK;
}

// Turns the destination rectangle, 0 to 1 from the top left, into clip coordinates from -1 to 1
// with y pointing up. For example, left 0.5, right 1, top 0 and bottom 0.5 give x from 0 to 1 and
// y from 1 down to 0, the top right quarter of the window.
int CGLESSubRender::RebuildQuad() {
  if (!vertices_) return SR_ERR_ORDER;
  const tagSRRectF& d = destination_;
  float left = 2 * d.fLeft - 1, right = 2 * d.fRight - 1;
  float top = 1 - 2 * d.fTop, bottom = 1 - 2 * d.fBottom;
  // Flips swap the edges of the positions and leave the texture coordinates alone. flutter_ and a
  // vertical flip cancel each other, hence the test for inequality.
  if (horizontal_flip_) {
    std::swap(left, right);
  } else if (flutter_ != vertical_flip_) {
    std::swap(top, bottom);
  }
  // Vertices: top-left, bottom-left, top-right, top-right, bottom-left, bottom-right.
  const float positions[12] = {left,  top, left, bottom, right, top,
                               right, top, left, bottom, right, bottom};
  float coords[12];
  if (IsYuv(format_)) {
    // The planes take their coordinates upside down against the RGBA case: the top vertices read
    // fBottom. rotation_ plays no part here.
    const tagSRRectF& s = source_;
    const float yuv[12] = {s.fLeft,  s.fBottom, s.fLeft, s.fTop, s.fRight, s.fBottom,
                           s.fRight, s.fBottom, s.fLeft, s.fTop, s.fRight, s.fTop};
    std::copy(yuv, yuv + 12, coords);
  } else {
    if (int r = ImageRotate(); r != SR_OK) return r;
    // Maps the six vertices onto the four entries of corners_, which are ordered top-left,
    // top-right, bottom-left, bottom-right.
    const int order[6] = {0, 2, 1, 1, 2, 3};  // TL, BL, TR, TR, BL, BR
    for (int i = 0; i < 6; ++i) {
      coords[2 * i] = corners_[order[i]][0];
      coords[2 * i + 1] = corners_[order[i]][1];
    }
  }
  // Stays false unless both uploads succeed, so quad_positions_ and quad_coords_ count as held
  // only when they match what GL has.
  quad_held_ = false;
  if (vertices_->SetData("position", 6, 2, positions) != SR_OK ||
      vertices_->SetData("texCoord", 6, 2, coords) != SR_OK) {
    return SR_ERR_ORDER;
  }
  std::copy(positions, positions + 12, quad_positions_);
  std::copy(coords, coords + 12, quad_coords_);
  quad_held_ = true;
  return SR_OK;
}

bool CGLESSubRender::PlanesUpsideDown() const { return IsYuv(format_); }

// Gives each corner of the quad the source corner it has to show. corners_ is written only for a
// known rotation, so a failure leaves the last good values.
int CGLESSubRender::ImageRotate() {
  const float l = source_.fLeft, r = source_.fRight, t = source_.fTop, b = source_.fBottom;
  // Corners in the order top-left, top-right, bottom-left, bottom-right.
  float c[4][2];
  switch (rotation_) {
    case 1:
      c[0][0] = l, c[0][1] = t, c[1][0] = r, c[1][1] = t, c[2][0] = l, c[2][1] = b, c[3][0] = r,
      c[3][1] = b;
      break;
    // 90 degrees: the top-right corner shows the source's top left and the top-left corner its
    // bottom left, which is a clockwise quarter turn.
    case 2:
      c[0][0] = l, c[0][1] = b, c[1][0] = l, c[1][1] = t, c[2][0] = r, c[2][1] = b, c[3][0] = r,
      c[3][1] = t;
      break;
    case 3:
      c[0][0] = r, c[0][1] = b, c[1][0] = l, c[1][1] = b, c[2][0] = r, c[2][1] = t, c[3][0] = l,
      c[3][1] = t;
      break;
    // 270 degrees: the source's top right appears at the top left, a quarter turn the other way.
    case 4:
      c[0][0] = r, c[0][1] = t, c[1][0] = r, c[1][1] = b, c[2][0] = l, c[2][1] = t, c[3][0] = l,
      c[3][1] = b;
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  std::copy(&c[0][0], &c[0][0] + 8, &corners_[0][0]);
  return SR_OK;
}

// Takes the adjustments from s rather than from the sub-port being drawn, so RenderFrame can apply
// the conversion's settings. Results are ignored, so a uniform that the program lacks is simply
// skipped.
void CGLESSubRender::SetColourInputs(GLESShaderManager& p, int format, const CGLESSubRender& s,
                                     int video_w, int video_h) {
  if (IsYuv(format)) {
    if (s.post_on_ != 0) {
      // In the YUV programs blur and the colour adjustments exclude each other: with blur on, only
      // its level is sent.
      p.SetInt("bDilate", s.blur_on_);
      if (s.blur_on_ == 1) {
        p.SetFloat("fDilate", s.blur_level_);
      } else {
        p.SetFloat("fBrightness", s.brightness_);
        p.SetFloat("fHue", s.hue_);
        p.SetFloat("fSaturation", s.saturation_);
        p.SetFloat("fContrast", s.contrast_);
        p.SetFloat("fSharpness", s.sharpness_);
      }
      p.SetFloat("videoWidth", static_cast<float>(video_w));
      p.SetFloat("videoHeight", static_cast<float>(video_h));
      p.SetInt("nPostProc", 1);
    } else {
      p.SetInt("nPostProc", 0);
    }
    return;
  }
  if (s.post_on_ != 0) {
    if (s.blur_on_ == 1) {
      p.SetFloat("fBrightness", s.brightness_);
      p.SetFloat("fHue", s.hue_);
      p.SetFloat("fSaturation", s.saturation_);
      p.SetFloat("fContrast", s.contrast_);
      p.SetFloat("fSharpness", s.sharpness_);
      p.SetFloat("videoWidth", static_cast<float>(video_w));
      p.SetFloat("videoHeight", static_cast<float>(video_h));
    }
    p.SetInt("bDilate", s.blur_on_);
    p.SetInt("nPostProc", 1);
  } else {
    p.SetInt("nPostProc", 0);
  }
}

// Sends the fisheye circle for each flat effect and then the values that the effect's own program
// needs. The sines and cosines are taken from fish_ as given, not computed here.
void CGLESSubRender::SetFishInputs(GLESShaderManager& p) const {
  p.SetFloat("fRX1", fish_.fRX1);
  p.SetFloat("fRX2", fish_.fRX2);
  p.SetFloat("fRY1", fish_.fRY1);
  p.SetFloat("fRY2", fish_.fRY2);
  switch (effect_) {
    case 1:
      p.SetInt("bBlack", fish_.bBlack);
      p.SetInt("bCut", cut_ ? 1 : 0);
      break;
    case 2:
    case 3:
    case 4:
    case 24:
      p.SetFloat("fHAngleCos", fish_.fHAngleCos);
      p.SetFloat("fHAngleSin", fish_.fHAngleSin);
      p.SetFloat("fVAngleCos", fish_.fVAngleCos);
      p.SetFloat("fVAngleSin", fish_.fVAngleSin);
      p.SetFloat("fZoom", fish_.fZoom);
      break;
    case 5:
    case 6:
    case 7:
    case 8:
      p.SetFloat("fAngle", fish_.fAngle);
      break;
    default:
      break;
  }
}

// Copies the view state into the camera, lets it update, and returns what the vertex programs
// need. The signs and offsets differ by effect, so pitch_ and yaw_ are not the camera's own
// angles.
int CGLESSubRender::UpdateCamera(CameraInputs* out) {
  using DirirOderuzCamera::PlanetCamera;
  using DirirOderuzCamera::SphereCamera;
  if (!camera_ || out == nullptr) return SR_ERR_ORDER;
  const float aspect = window_height_ > 0
                           ? static_cast<float>(window_width_) / static_cast<float>(window_height_)
                           : 1.f;
  if (effect_ == 17 || effect_ == 23) {
    // These casts rely on InitCamera, which makes a PlanetCamera for effects 17 and 23 and a
    // SphereCamera for the rest.
    auto* planet = static_cast<PlanetCamera*>(camera_.get());
    planet->SetAspect(aspect);
    planet->SetScale(zoom_);
    planet->SetPitch(pitch_);
    planet->SetYaw(effect_ == 17 ? yaw_ + 3.14f : yaw_);
    planet->UpdateCamera();
  } else {
    auto* sphere = static_cast<SphereCamera*>(camera_.get());
    sphere->SetAspect(aspect);
    sphere->SetScale(zoom_);
    switch (effect_) {
      case 10:
        sphere->SetPitch(3.14f - pitch_);
        sphere->SetYaw(-yaw_);
        break;
      case 13:
      case 14:
      case 18:
      case 19:
        sphere->SetPitch(-pitch_);
        sphere->SetYaw(-yaw_);
        break;
      case 15:
      case 16:
        // No yaw is set here: for effects 15 and 16 it reaches the shader as texture_offset, and
        // for 20 and 21 as angle.
        sphere->SetPitch(-pitch_);
        break;
      case 20:
      case 21:
        sphere->SetPitch(pitch_);
        break;
      default:  // 22
        sphere->SetPitch(pitch_);
        sphere->SetYaw(yaw_);
        break;
    }
    sphere->UpdateCamera();
  }
  view_projection_ = camera_->GetView() * camera_->GetProj();
  out->matrix = view_projection_;
  // The value is normally -2 * pitch_. Within 0.0025 of 45 degrees it snaps to exactly -pi / 2: a
  // pitch of 0.784 gives -1.5707964 instead of -1.568.
  const float w = fabsf(0.7853982f - pitch_) < 0.0025f ? -1.5707964f : -2 * pitch_;
  out->cylinder[0] = 0, out->cylinder[1] = 1, out->cylinder[2] = 0, out->cylinder[3] = w;
  out->texture_offset = effect_ == 15 ? yaw_ : -yaw_;
  out->angle = effect_ == 20 ? yaw_ : -yaw_;
  out->frame = animation_step_;
  out->frames = animation_count_;
  out->arc = arc_switch_;
  return SR_OK;
}

// Must run while the program is in use, because the uniforms go to the current program. Without a
// camera it leaves the uniforms untouched.
void CGLESSubRender::SetCameraInputs(GLESShaderManager& p) {
  CameraInputs in;
  if (UpdateCamera(&in) != SR_OK) return;
  p.SetMatrix("matMatrix", in.matrix.m);
  if (effect_ == 15 || effect_ == 16) {
    p.SetVector("vecCylinderParam", in.cylinder);
    p.SetFloat("fTextureOffset", in.texture_offset);
    p.SetFloat("fRX1", fish_.fRX1);
    p.SetFloat("fRX2", fish_.fRX2);
    p.SetFloat("fRY1", fish_.fRY1);
    p.SetFloat("fRY2", fish_.fRY2);
  } else if (effect_ == 20 || effect_ == 21) {
    p.SetInt("curFrame", in.frame);
    p.SetInt("totalFrame", in.frames);
    p.SetFloat("fAngle", in.angle);
    p.SetFloat("fRX1", fish_.fRX1);
    p.SetFloat("fRX2", fish_.fRX2);
    p.SetFloat("fRY1", fish_.fRY1);
    p.SetFloat("fRY2", fish_.fRY2);
  } else if (effect_ == 18 || effect_ == 19) {
    p.SetInt("curFrame", in.frame);
    p.SetInt("totalFrame", in.frames);
    p.SetInt("animationType", in.arc);
  }
}

// Brings the vertex data up to date before a draw. Each flag is cleared only after its work has
// succeeded, so a failed step is tried again at the next draw.
int CGLESSubRender::PrepareQuad() {
  if (!set_up_) {
    if (int r = SetUp(); r != SR_OK) return r;
    set_up_ = true;
  } else {
    if (quad_dirty_ && !mesh_) {
      if (int r = RebuildQuad(); r != SR_OK) return r;
    }
    if (centre_changed_) {
      if (int r = ReInitGeometry(fish_.fRX1, fish_.fRX2, fish_.fRY1, fish_.fRY2); r != SR_OK) {
        return r;
      }
      centre_changed_ = false;
    }
  }
  quad_dirty_ = false;
  return SR_OK;
}

// Draws the sub-port's own textures, choosing the program by effect and by whether post-processing
// is on.
int CGLESSubRender::Render(bool clear) {
  if (int r = PrepareQuad(); r != SR_OK) return r;
  // The two zeros are the video size, which the dewarping programs do not receive.
  if (IsFlatFisheye(effect_)) return Draw(clear, *program_, SR_PF_RGBA, textures_, *this, 0, 0);
  if (effect_ == 20 || effect_ == 21) {
    // Guards the index below: types 3 to 8 reach slots 0 to 5.
    if (animation_type_ < 3 || animation_type_ > 8) return SR_ERR_SUPPORT;
    GLESShaderManager& morph = *morph_[animation_type_ - 3].program;
    return IsYuv(format_)
               ? Draw(clear, morph, format_, textures_, *this, window_width_, window_height_)
               : Draw(clear, morph, format_, textures_, *this, video_width_, video_height_);
  }
  // The post-processing program is compiled at the first draw that needs it, so sub-ports that
  // never adjust the picture do not pay for it.
  if (post_on_ != 0 && post_program_ && post_program_->program() == 0) {
    const std::string fragment = ColourFragmentProgram(format_, true);
    const char* vertex = three_d_ ? MeshVertexProgram(effect_) : PlainVertexProgram();
    if (int r = post_program_->InitShader(vertex, fragment.c_str()); r != SR_OK) return r;
  }
  GLESShaderManager& p = post_on_ != 0 && post_program_ ? *post_program_ : *program_;
  // The YUV programs step by window pixels, the RGBA program by video pixels.
  return IsYuv(format_) ? Draw(clear, p, format_, textures_, *this, window_width_, window_height_)
                        : Draw(clear, p, format_, textures_, *this, video_width_, video_height_);
}

// Draws the frame's planes straight through this sub-port, with the conversion's adjustments, so
// that no separate conversion to RGBA is needed. SR_ERR_SUPPORT for a dewarped view with
// adjustments means that this path cannot draw it.
int CGLESSubRender::RenderFrame(bool clear, int format, const GLuint* planes,
                                const CGLESSubRender& conversion, int frame_width,
                                int frame_height) {
  if (!IsYuv(format) || planes == nullptr) return SR_ERR_PARAM;
  const bool post = conversion.post_on_ != 0;
  // The dewarping takes one colour a pixel, which the planes give as well as the converted
  // picture; the conversion's adjustments need the picture's neighbours and keep their pass.
  const bool fisheye = IsFlatFisheye(effect_);
  if (fisheye && post) return SR_ERR_SUPPORT;
  if (int r = PrepareQuad(); r != SR_OK) return r;
  // Both cached programs were written for the previous format, so they are dropped together. Entry
  // 0 is the plain variant and entry 1 the one with post-processing.
  if (format != frame_format_) {
    for (auto& program : frame_programs_) program.reset();
    frame_format_ = format;
  }
  std::unique_ptr<GLESShaderManager>& program = frame_programs_[post ? 1 : 0];
  if (!program) {
    program.reset(new (std::nothrow) GLESShaderManager());
    if (!program) return SR_ERR_ALLOC;
  }
  // A program whose compilation failed earlier also reports 0 and is therefore tried again.
  if (program->program() == 0) {
    const std::string fragment =
        fisheye ? FisheyeFragmentProgram(effect_, format) : ColourFragmentProgram(format, post);
    if (int r = program->InitShader(PlainVertexProgram(), fragment.c_str()); r != SR_OK) return r;
  }
  // The conversion's neighbours are texels of the frame, as in its own pass.
  return Draw(clear, *program, format, planes, conversion, frame_width, frame_height);
}

// Shared last step of all drawing paths. The settings may come from another sub-port, while the
// geometry, the camera and the viewport belong to this one.
int CGLESSubRender::Draw(bool clear, GLESShaderManager& p, int format, const GLuint* textures,
                         const CGLESSubRender& settings, int video_w, int video_h) {
  glViewport(0, 0, window_width_, window_height_);
  // glClear is not limited by the viewport, so this empties the whole framebuffer unless a scissor
  // is active. When several sub-ports share a target, clearing on a later one would erase the
  // earlier ones.
  if (clear) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Set explicitly both ways, since the switch is context state and may have been left on or off
  // by another sub-port.
  if (cull_) {
    glEnable(GL_CULL_FACE);
  } else {
    glDisable(GL_CULL_FACE);
  }
  p.StartShader();
  switch (format) {
    case SR_PF_YV12:
    case SR_PF_I420:
      p.SetTexture("Ytexture", 0, textures[0]);
      p.SetTexture("Utexture", 1, textures[1]);
      p.SetTexture("Vtexture", 2, textures[2]);
      break;
    case SR_PF_NV12:
    case SR_PF_NV21:
    case SR_PF_HARD:
      p.SetTexture("Ytexture", 0, textures[0]);
      p.SetTexture("UVtexture", 1, textures[1]);
      break;
    case SR_PF_RGBA:
      p.SetTexture("texture", 0, textures[0], antialias_);
      break;
    default:
      // The program is already in use at this point, so it is released before the early return.
      p.StopShader();
      return SR_ERR_SUPPORT;
  }
  if (IsFlatFisheye(effect_)) {
    SetFishInputs(p);
  } else {
    SetColourInputs(p, format, settings, video_w, video_h);
  }
  if (three_d_) SetCameraInputs(p);
  // Attribute names and the arrays they read: the arc sphere's morph reads the layout of its
  // animation type as "position2"; a morph set reads its slot's arrays.
  const char* names[6] = {"position",  "texCoord",  "position2",
                          "position3", "position4", "velocity"};
  const char* arrays[6] = {"position",  "texCoord",  "position2",
                           "position3", "position4", "velocity"};
  int bound = 2;
  const GLESVertexBuffer* buffer = vertices_.get();
  if (effect_ == 18 || effect_ == 19) {
    // The shader sees a single target layout under "position2"; the animation type decides which
    // buffer feeds it.
    arrays[2] = animation_type_ == 1 ? "position2" : "position3";
    bound = 3;
  } else if ((effect_ == 20 || effect_ == 21) && animation_type_ >= 3 && animation_type_ <= 8) {
    buffer = morph_[animation_type_ - 3].buffer.get();
    bound = 6;
    // The mesh of type 7 carries its extra array as "setime", so that name takes the place of
    // "position3" in both lists.
    if (animation_type_ == 7) names[3] = arrays[3] = "setime";
  }
  int attributes[6] = {-1, -1, -1, -1, -1, -1};
  int count = 0;
  for (int i = 0; i < bound && buffer != nullptr; ++i) {
    stVBO vbo;
    p.GetAttribLocation(names[i], &attributes[i]);
    // A missing buffer or attribute is skipped and marked -1. This lets the same six names serve
    // morph meshes with fewer layouts.
    if (buffer->GetVBO(arrays[i], &vbo) != SR_OK || attributes[i] < 0) {
      attributes[i] = -1;
      continue;
    }
    glBindBuffer(GL_ARRAY_BUFFER, vbo.buffer);
    glVertexAttribPointer(static_cast<GLuint>(attributes[i]), vbo.components, GL_FLOAT, GL_FALSE, 0,
                          nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(attributes[i]));
    // The vertex count comes from "position" alone, so the other arrays must be at least as long.
    if (i == 0) count = vbo.count;
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDrawArrays(GL_TRIANGLES, 0, count);
  // Enabled arrays are context state. One left on would make later draws read a buffer that they
  // did not set up.
  for (int a : attributes) {
    if (a >= 0) glDisableVertexAttribArray(static_cast<GLuint>(a));
  }
  p.StopShader();
  return SR_OK;
}

// Sets which part of the picture is shown, or where on the window it goes. A null rect means the
// full area. The clamped edges are written back into the caller's rect, and an empty or reversed
// one is refused.
int CGLESSubRender::SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type) {
  if (three_d_) return SR_ERR_SUPPORT;
  // The PTZ views dewarp the whole picture: no source rectangle. The Metal back end still
  // places them in a destination rectangle.
  const bool ptz = effect_ == 2 || effect_ == 3 || effect_ == 4 || effect_ == 24;
  if (ptz && (!metal_ || type == SR_RT_SOURCE)) return SR_ERR_SUPPORT;
  if (type != SR_RT_SOURCE && type != SR_RT_DESTINATION) return metal_ ? SR_ERR_SUPPORT : SR_OK;
  tagSRRectF r{0, 1, 0, 1};
  if (rect != nullptr) {
    rect->fTop = Clamp01(rect->fTop);
    rect->fBottom = Clamp01(rect->fBottom);
    rect->fLeft = Clamp01(rect->fLeft);
    rect->fRight = Clamp01(rect->fRight);
    if (rect->fTop >= rect->fBottom || rect->fLeft >= rect->fRight) return SR_ERR_PARAM;
    r = *rect;
  }
  if (type == SR_RT_DESTINATION) {
    if (!SameRect(r, destination_)) {
      destination_ = r;
      quad_dirty_ = true;
    }
    return SR_OK;
  }
  tagSRRectF mapped;
  // The caller's rectangle refers to the picture as displayed, so it is turned back into source
  // coordinates. At 90 degrees the top half, top 0 and bottom 0.5 over the full width, becomes top
  // 0, bottom 1, left 0 and right 0.5: the left half of the source.
  switch (rotation_) {
    case 1:
      mapped = r;
      break;
    case 2:
      mapped = {1 - r.fRight, 1 - r.fLeft, r.fTop, r.fBottom};
      break;
    case 3:
      mapped = {1 - r.fBottom, 1 - r.fTop, 1 - r.fRight, 1 - r.fLeft};
      break;
    case 4:
      mapped = {r.fLeft, r.fRight, 1 - r.fBottom, 1 - r.fTop};
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  if (!SameRect(r, source_)) quad_dirty_ = true;
  source_ = mapped;
  return SR_OK;
}

namespace {

constexpr float kDown = 4.712389f;  // effect 10 looks down at 3 pi / 2

// The smaller root x of (1 + k^2) x^2 - 2 k^2 e x + (k^2 e^2 - 1) = 0 and the angle of (x, y).
bool RootAngle(double k, double e, bool yaw, double* angle) {
  // Geometrically this is the line of slope k through (e, 0) meeting the unit circle, and the
  // angle is measured from the y axis. With k = 0.7265428 and e = 1, x is -0.309 and y is 0.951,
  // giving 0.314, or 18 degrees. The angle is written only on success.
  if (!(fabs(e * k) < 1)) return false;
  const double a = 1 + k * k, b = -2 * k * k * e, c = k * k * e * e - 1;
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return false;
  const double x = (-b - sqrt(disc)) / (2 * a);
  const double y = yaw ? k * (x - e) : k * (e - x);
  const double n = sqrt(x * x + y * y);
  if (n == 0) return false;
  *angle = acos(y / n);
  return true;
}

float Clamp(float v, float limit) { return v < -limit ? -limit : v > limit ? limit : v; }

}  // namespace

// Works out how far the view may turn at the current zoom. For the arc spheres it also pulls
// pitch_ and yaw_ back inside the new limits; for effect 10 it only updates the pitch limit and
// may end the clamping.
int CGLESSubRender::ComputeRotateLimits(float* pitch_limit, float* yaw_limit) {
  if (pitch_limit == nullptr || yaw_limit == nullptr) return SR_ERR_PARAM;
  if (effect_ == 18 || effect_ == 19) {
    const float pitch_default = effect_ == 18 ? 0.1745329f : 0.5235987f;
    const float yaw_default = effect_ == 18 ? 1.0471975f : 0.3490658f;
    *pitch_limit = pitch_default;
    *yaw_limit = yaw_default;
    if (window_width_ != 0 && window_height_ != 0) {
      const double e = zoom_;
      double angle = 0;
      // At the starting zoom of 2 the product with 0.7265428 exceeds 1, so there is no root and
      // the default stands. At zoom 1 the root is 18 degrees, which widens the 10 degrees of
      // effect 18 but not the 30 of effect 19.
      if (RootAngle(0.7265428, e, false, &angle)) {
        *pitch_limit = std::max(pitch_default, static_cast<float>(angle));
      }
      // The tangent of pi minus an angle is negative, so k is minus the aspect ratio times
      // 0.7265425. RootAngle's yaw form uses x - e, which is negative as well, so y comes out
      // positive.
      const double k =
          tan(3.1415925 - atan(static_cast<double>(window_width_) / window_height_ * 0.7265425));
      if (RootAngle(k, e, true, &angle)) {
        *yaw_limit = std::max(yaw_default, static_cast<float>(angle));
      }
    }
    pitch_ = Clamp(pitch_, *pitch_limit);
    yaw_ = Clamp(yaw_, *yaw_limit);
    return SR_OK;
  }
  if (effect_ != 10) return SR_OK;
  switch (clamp_state_) {
    case 3:
      *pitch_limit = std::max(excess_angle_, saved_limit_);
      break;
    case 2:
      *pitch_limit = 0.5235988f;
      break;
    case 1: {
      double angle = 0;
      // Here k is the tangent of half the 45 degree field of view. Zoom 1 gives 45 degrees; when
      // the root falls below 30 degrees, 30 is used, and with no root the old limit stays.
      if (RootAngle(0.41421336, zoom_, false, &angle)) {
        *pitch_limit = std::max(static_cast<float>(angle), 0.5235988f);
      }
      break;
    }
    default:
      return SR_OK;
  }
  float wrapped = fmodf(pitch_, 6.2831855f);
  if (wrapped < 0) wrapped += 6.2831855f;
  // A pitch already outside the limit is not forced back; clamping is switched off instead.
  if (fabsf(wrapped - kDown) > *pitch_limit) clamp_state_ = 0;
  return SR_OK;
}

// Checks a view value against the ranges of the current effect and stores it; the camera sees it
// at the next draw. Most effects refuse a value out of range, but the pitch of effect 10 is
// wrapped and clamped instead.
int CGLESSubRender::SetViewParam(tagSRViewType view, float value) {
  if (!three_d_ || view < 1 || view > 3) return SR_ERR_SUPPORT;
  // Yaw has no range check for effects such as 10, so infinities and NaN have to be stopped here.
  if (!isfinite(value)) return SR_ERR_PARAM;
  const bool arc = effect_ == 18 || effect_ == 19;
  // Once an arc sphere has left step 0 of its animation, the view is locked.
  if (arc && (animation_type_ == 1 || animation_type_ == 2) && animation_step_ != 0) {
    return SR_ERR_SUPPORT;
  }
  auto in = [&](float lo, float hi) { return InRange(value, lo, hi); };
  switch (effect_) {
    case 10:
      if (view == SR_VT_YAW) {
        yaw_ = value;
      } else if (view == SR_VT_ZOOM) {
        if (!in(-0.8f, 900)) return SR_ERR_PARAM;
        const float wrapped_pitch = pitch_;
        // The window is 1.49 either side of straight down. Inside it, a zoom below 3 ties the
        // pitch limit to the zoom.
        if (value < 3 && wrapped_pitch > 3.222389f && wrapped_pitch < 6.202389f) {
          clamp_state_ = 1;
          zoom_ = value;
          ComputeRotateLimits(&pitch_limit_, &yaw_limit_);
          if (clamp_state_ == 1 && fabsf(pitch_ - kDown) > pitch_limit_) {
            excess_angle_ = fabsf(pitch_ - kDown);
            saved_limit_ = pitch_limit_;
            pitch_limit_ = excess_angle_;
            clamp_state_ = 3;
          }
        } else if (value >= 3 && wrapped_pitch > 4.1823893f && wrapped_pitch < 5.2423887f) {
          clamp_state_ = 2;
          // The zoom is stored first because state 1, unlike this one, shares a method that reads
          // zoom_; both branches keep the same order.
          zoom_ = value;
          ComputeRotateLimits(&pitch_limit_, &yaw_limit_);
        } else {
          clamp_state_ = 0;
          zoom_ = value;
        }
      } else {
        // Remembers on which side of straight down the request lies, so the clamp below can stop
        // at the near edge.
        if (fabsf(value - kDown) > pitch_limit_) {
          excess_angle_ = fabsf(value - kDown);
          clamp_direction_ = value > kDown ? 1 : 2;
        }
        // Without clamping, a pitch of 7 is stored as about 0.717. With a limit of 0.5235988, a
        // request for 5.5 is 0.788 away and is stored as 5.2359878.
        float wrapped = fmodf(value, 6.2831855f);
        if (wrapped < 0) wrapped += 6.2831855f;
        if (clamp_state_ >= 1 && clamp_state_ <= 3 && fabsf(wrapped - kDown) > pitch_limit_) {
          wrapped = clamp_direction_ == 1 ? kDown + pitch_limit_ : kDown - pitch_limit_;
        }
        pitch_ = wrapped;
      }
      return SR_OK;
    case 13:
    case 14:
      if (view == SR_VT_ZOOM && !in(0, 900)) return SR_ERR_PARAM;
      break;
    case 15:
    case 16:
      if (view == SR_VT_ZOOM) return SR_ERR_SUPPORT;
      if (view == SR_VT_PITCH && !in(0, 0.7853981f)) return SR_ERR_PARAM;
      break;
    case 17:
      if (view == SR_VT_PITCH && !in(-1.5707964f, 1.5707964f)) return SR_ERR_PARAM;
      if (view == SR_VT_ZOOM && !in(-0.3f, 1.2f)) return SR_ERR_PARAM;
      break;
    case 18:
    case 19:
      if (view == SR_VT_PITCH && !in(-pitch_limit_, pitch_limit_)) return SR_ERR_PARAM;
      if (view == SR_VT_YAW && !in(-yaw_limit_, yaw_limit_)) return SR_ERR_PARAM;
      if (view == SR_VT_ZOOM) {
        if (!in(-0.3f, 5)) return SR_ERR_PARAM;
        // The limits follow the zoom one call late: they are computed before it is stored.
        ComputeRotateLimits(&pitch_limit_, &yaw_limit_);
      }
      break;
    case 22:
      if (view == SR_VT_ZOOM && !in(-0.5f, 0.5f)) return SR_ERR_PARAM;
      break;
    case 23:
      if (view == SR_VT_PITCH && !in(-1.5707964f, 1.5707964f)) return SR_ERR_PARAM;
      if (view == SR_VT_ZOOM && !in(0.1f, 2.6f)) return SR_ERR_PARAM;
      break;
    case 20:
    case 21:
      if (!IsViewValidForAnimation(view, value)) return SR_ERR_PARAM;
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  (view == SR_VT_PITCH ? pitch_ : view == SR_VT_YAW ? yaw_ : zoom_) = value;
  return SR_OK;
}

int CGLESSubRender::GetViewParam(tagSRViewType view, float* value) const {
  if (!three_d_) return SR_ERR_SUPPORT;
  if (value == nullptr) return SR_ERR_PARAM;
  switch (view) {
    case SR_VT_PITCH:
      *value = pitch_;
      return SR_OK;
    case SR_VT_YAW:
      *value = yaw_;
      return SR_OK;
    case SR_VT_ZOOM:
      *value = zoom_;
      return SR_OK;
    default:
      return SR_ERR_SUPPORT;
  }
}

// Returns the view values of a particular pose. Width and height must be set first, because the
// answer for effect 18 divides by both.
int CGLESSubRender::GetSpecialViewParam(tagSRSpecialViewType special, tagSRViewType view,
                                        float* value) const {
  if (!three_d_) return SR_ERR_SUPPORT;
  if (value == nullptr) return SR_ERR_PARAM;
  if (window_width_ == 0 || window_height_ == 0) return SR_ERR_ORDER;
  if (special != 1) return SR_ERR_SUPPORT;
  switch (view) {
    case SR_VT_PITCH:
    case SR_VT_YAW:
      // The Metal back end answers them for the arc spheres only.
      if (metal_ && effect_ != 18 && effect_ != 19) return SR_ERR_SUPPORT;
      *value = 0;
      return SR_OK;
    // The zoom is the one at which RootAngle stops finding a root, 1 / k. Effect 19 uses the
    // vertical half angle, 1 / 0.7265425 = 1.376382; effect 18 uses the horizontal one, about
    // 0.774 for a 16:9 window.
    case SR_VT_ZOOM:
      if (effect_ == 19) {
        *value = 1.376382f;
        return SR_OK;
      }
      if (effect_ == 18) {
        *value = 1.f / (static_cast<float>(window_width_) / static_cast<float>(window_height_) *
                        0.7265425f);
        return SR_OK;
      }
      return SR_ERR_SUPPORT;
    default:
      return SR_ERR_SUPPORT;
  }
}

// Takes the wanted size in width and height, or 0 and 0 for a default that depends on the effect,
// and returns the size to be used with its byte count. Nothing is stored until all checks pass, so
// a refused request keeps the earlier capture size.
int CGLESSubRender::GetCaptureSize(int* width, int* height, int* bytes, int max_side) {
  if (width == nullptr || height == nullptr || bytes == nullptr) return SR_ERR_PARAM;
  int w = *width, h = *height;
  if (w == 0) {
    if (h != 0) return SR_ERR_PARAM;
    if (three_d_ || effect_ == 1) {
      w = video_width_;
      h = video_height_;
    } else if (effect_ == 0) {
      w = static_cast<int>((source_.fRight - source_.fLeft) * video_width_);
      h = static_cast<int>((source_.fBottom - source_.fTop) * video_height_);
    } else if (effect_ == 2 || effect_ == 3 || effect_ == 4 || effect_ == 24) {
      // A 4:3 picture from the video height: 1536 gives 480 x 360.
      const int hv = video_height_;
      w = hv * 5 / 16;
      h = hv * 5 / 8 * 3 / 8;
    } else if (effect_ >= 5 && effect_ <= 8) {
      const int hv = video_height_;
      const bool full = effect_ == 5 || effect_ == 7;
      // For lower videos the sizes follow from the height. A height of 1000 gives wide = 1962, so
      // 1962 x 275 for effects 5 and 7 and 981 x 551 for 6 and 8. The fixed sizes keep the same
      // shapes, 64:9 and 16:9.
      const int wide = static_cast<int>(hv * 3.14 / 1.6);
      if (full) {
        if (hv >= 2048) {
          w = 3072, h = 432;
        } else if (hv >= 1536) {
          w = 2048, h = 288;
        } else {
          w = wide, h = wide * 9 / 64;
        }
      } else if (hv >= 3072) {
        w = 2048, h = 1152;
      } else if (hv >= 2048) {
        w = 1536, h = 864;
      } else if (hv >= 1536) {
        w = 1024, h = 576;
      } else {
        w = wide / 2, h = wide * 9 / 32;
      }
    } else if (effect_ == 9) {
      w = video_height_ / 2;
      h = video_height_ * 9 / 32;
    } else {
      return SR_ERR_SUPPORT;
    }
  }
  if (w < 16 || h < 16) return SR_ERR_PARAM;
  if (max_side > 0 && (w > max_side || h > max_side)) return SR_ERR_PARAM;
  // Four bytes a pixel, with the width rounded down to a multiple of 4: 1923 x 1080 becomes 1920 x
  // 1080 and 8294400 bytes. The product is formed in 64 bits, so 30000 x 30000 is refused rather
  // than overflowing.
  const int64_t size = static_cast<int64_t>(w / 4 * 4) * h * 4;
  if (size > INT_MAX) return SR_ERR_PARAM;  // the caller's buffer is counted in an int
  capture_width_ = w / 4 * 4;
  capture_height_ = h;
  *width = capture_width_;
  *height = capture_height_;
  *bytes = static_cast<int>(size);
  return SR_OK;
}

// Redirects drawing into an off-screen target of the size that GetCaptureSize stored. It must be
// paired with EndCapture, as there is one saved framebuffer and a second begin would overwrite it.
// Draw takes its viewport from the window resolution, not from this target.
int CGLESSubRender::BeginCapture(int* width, int* height) {
  if (capture_width_ == 0 || capture_height_ == 0) return SR_ERR_ORDER;
  if (!capture_target_) {
    capture_target_.reset(new (std::nothrow) GLESRenderTarget());
    if (!capture_target_) return SR_ERR_ALLOC;
    capture_target_->Create(capture_width_, capture_height_, antialias_);
  } else {
    capture_target_->Resize(capture_width_, capture_height_, antialias_);
  }
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &saved_framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, capture_target_->GetFBO());
  *width = capture_width_;
  *height = capture_height_;
  capturing_ = true;
  return SR_OK;
}

// A null buffer abandons the pixels but still restores the framebuffer. Otherwise the buffer must
// hold the byte count from GetCaptureSize.
int CGLESSubRender::EndCapture(uint8_t* buffer) {
  if (buffer != nullptr) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Has to come before the rebind below, since it reads from the bound framebuffer. GL delivers
    // the bottom row first.
    glReadPixels(0, 0, capture_width_, capture_height_, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved_framebuffer_));
  capturing_ = false;
  return SR_OK;
}

// Stores one adjustment after checking its range, then works out again whether any post-processing
// is needed. A refused value changes nothing.
int CGLESSubRender::SetImagePostProcess(tagSRPostProcType type, float value) {
  using VIRAV_LOG::LogError;
  if (type == 0 || type > 6 || type < 0) {
    LogError(0, VIRAV_LOG::kErrInput, "VIRAV Set Image Post Process. nPostProcType isnt exist");
    return SR_ERR_SUPPORT;
  }
  switch (type) {
    case SR_PPT_BRIGHTNESS:
    case SR_PPT_SATURATION:
    case SR_PPT_CONTRAST:
      if (!InRange(value, -1, 1)) {
        LogError(0, VIRAV_LOG::kErrInput,
                 "VIRAV Set Image Post Process. BRIGHTNESS OR SATURATION OR SR_PPT_CONTRAST Param "
                 "Error");
        return SR_ERR_PARAM;
      }
      (type == SR_PPT_BRIGHTNESS   ? brightness_
       : type == SR_PPT_SATURATION ? saturation_
                                   : contrast_) = value;
      break;
    case SR_PPT_HUE:
    case SR_PPT_SHARPNESS:
      if (!InRange(value, 0, 1)) {
        LogError(0, VIRAV_LOG::kErrInput,
                 "VIRAV Set Image Post Process. SHARPNESS OR HUE Param Error");
        return SR_ERR_PARAM;
      }
      if (type == SR_PPT_HUE) {
        hue_ = value;
      } else {
        // With flutter_ the stored value is ten times the given one, so 0.5 is kept as 5, and
        // GetImagePostProcess returns what is stored.
        sharpness_ = flutter_ ? value * 10 : value;
      }
      break;
    case SR_PPT_BLUR:
      // Only the whole levels 1 to 4 turn blur on; a different value turns it off and is not an
      // error.
      if (Near(value, 1) || Near(value, 2) || Near(value, 3) || Near(value, 4)) {
        blur_level_ = value;
        blur_on_ = 1;
      } else {
        blur_on_ = 0;
      }
      break;
  }
  const bool values_zero = Near(brightness_, 0) && Near(hue_, 0) && Near(saturation_, 0) &&
                           Near(contrast_, 0) && Near(sharpness_, 0);
  const bool level_set = InRange(blur_level_, 1, 4);
  // Zero only when all five adjustments are within the tolerance of zero and blur_level_ lies
  // outside 1 to 4. Render and RenderFrame pick the program variant by this flag.
  post_on_ = values_zero && !level_set ? 0 : 1;
  return SR_OK;
}

int CGLESSubRender::GetImagePostProcess(tagSRPostProcType type, float* value) const {
  if (value == nullptr) return SR_ERR_PARAM;
  switch (type) {
    case SR_PPT_BRIGHTNESS:
      *value = brightness_;
      return SR_OK;
    case SR_PPT_HUE:
      *value = hue_;
      return SR_OK;
    case SR_PPT_SATURATION:
      *value = saturation_;
      return SR_OK;
    case SR_PPT_CONTRAST:
      *value = contrast_;
      return SR_OK;
    case SR_PPT_SHARPNESS:
      *value = sharpness_;
      return SR_OK;
    default:
      return SR_ERR_SUPPORT;
  }
}

// Changes a flip, culling or the rotation; a value within the tolerance of zero means off. Changes
// to the quad are only flagged here and applied by the next PrepareQuad.
int CGLESSubRender::SetRenderState(tagSRRenderStateType state, float value) {
  // Only 3D geometry has back faces: Metal culls 3D sub-ports and refuses it on the flat quad,
  // whose flips it refuses on 3D sub-ports instead.
  if (metal_ ? (three_d_ ? state == SR_RST_VERTICAL_FLIP || state == SR_RST_HORIZONTAL_FLIP
                         : state == SR_RST_CULL)
             : three_d_) {
    return SR_ERR_SUPPORT;
  }
  const bool on = fabsf(value) >= kTolerance;
  switch (state) {
    case SR_RST_VERTICAL_FLIP:
    case SR_RST_HORIZONTAL_FLIP: {
      bool& flip = state == SR_RST_VERTICAL_FLIP ? vertical_flip_ : horizontal_flip_;
      const bool other = state == SR_RST_VERTICAL_FLIP ? horizontal_flip_ : vertical_flip_;
      // Only one flip can be on at a time, and not together with a rotation. Turning a flip off is
      // always accepted here.
      if (on && (other || rotation_ != 1)) return SR_ERR_SUPPORT;
      if (flip != on) quad_dirty_ = true;
      flip = on;
      return SR_OK;
    }
    case SR_RST_CULL:
      // The sense is inverted: switching this state on stops the culling, so both sides of the
      // mesh are drawn.
      cull_ = !on;
      return SR_OK;
    case SR_RST_ROTATE: {
      int rotation = 0;
      if (Near(value, 0))
        rotation = 1;
      else if (Near(value, 90))
        rotation = 2;
      else if (Near(value, 180))
        rotation = 3;
      else if (Near(value, 270))
        rotation = 4;
      else
        return SR_ERR_PARAM;
      // Asking for the rotation already in force succeeds even while a flip is on, because this
      // test comes before the flip check.
      if (rotation == rotation_) return SR_OK;
      if (vertical_flip_ || horizontal_flip_) return SR_ERR_SUPPORT;
      rotation_ = rotation;
      quad_dirty_ = true;
      return SR_OK;
    }
    default:
      return SR_ERR_SUPPORT;
  }
}

// Only stores the size of the cylinder; the vertices take it up when ReInitGeometry next rebuilds
// the mesh.
int CGLESSubRender::Set3DModelParam(tagSR3DModelParam param, float value) {
  if (effect_ != 13 && effect_ != 14) return SR_ERR_SUPPORT;
  if (param == 1) {
    if (!InRange(value, 0.5f, 6)) return SR_ERR_PARAM;
    model_height_ = value;
  } else if (param == 2) {
    if (!InRange(value, 0.5f, 4)) return SR_ERR_PARAM;
    model_radius_ = value;
  } else {
    return SR_ERR_SUPPORT;
  }
  return SR_OK;
}

// Keeps two independent callbacks: one for types 1 to 3 and one for other type values. Registering
// type 2 therefore replaces type 1. A null callback also clears its user pointer.
int CGLESSubRender::SetCallBack(SRDrawCallBack callback, void* user, tagSRCallBackType type) {
  if (three_d_ && !flutter_) return SR_ERR_SUPPORT;
  if (type >= 1 && type <= 3) {
    typed_callback_ = callback;
    typed_user_ = callback != nullptr ? user : nullptr;
    typed_type_ = callback != nullptr ? type : 0;
  } else {
    plain_callback_ = callback;
    plain_user_ = callback != nullptr ? user : nullptr;
  }
  return SR_OK;
}

// The plain callback runs first and gets no texture. The typed one is called only for type 3;
// other types return SR_ERR_SUPPORT after the plain callback has already run.
int CGLESSubRender::DoCallBack(int sub) {
  if (sub < 0 || sub > 31) return SR_ERR_PARAM;
  if (plain_callback_ != nullptr) plain_callback_(sub, nullptr, plain_user_);
  if (typed_callback_ == nullptr) return SR_OK;
  if (typed_type_ == 3) {
    // The callback receives the address of this local copy, which is valid only during the call,
    // and writing to it does not change textures_.
    GLuint first = textures_[0];
    typed_callback_(sub, &first, typed_user_);
    return SR_OK;
  }
  return SR_ERR_SUPPORT;
}

// Moves the animation to one step; the caller supplies each step in turn. For the morph types it
// also sets the pitch and zoom that go with the step. All checks come before the first change to
// the pose, so a refused call leaves the view as it was.
int CGLESSubRender::SetAnimation(tagSRAnimationType type, int step, int steps) {
  if (!three_d_) return SR_ERR_SUPPORT;
  if (step > steps || step < 0 || steps < 1) return SR_ERR_PARAM;
  if (type < 1 || type > 8) return SR_ERR_SUPPORT;
  if (type <= 2) {
    if (effect_ != 18 && effect_ != 19) return SR_ERR_SUPPORT;
    arc_switch_ = 1;
  } else {
    if (effect_ != 20 && effect_ != 21) return SR_ERR_SUPPORT;
    // At least 5 steps keep the divisors n below at 2 or more; with 1 or 2 steps, type 5 would
    // divide by zero.
    if (steps < 5) return SR_ERR_PARAM;
    // These types start from the user's own pose, so step 0 has to be sent first; later steps
    // blend from the values saved here.
    if (step == 0 && (type == 5 || type == 7 || type == 8)) {
      saved_pitch_ = pitch_;
      saved_zoom_ = zoom_;
    }
    switch (type) {
      case 4:
        pitch_ = -0.34906584f, zoom_ = 2.5f;
        break;
      case 5: {
        // Pitch and zoom reach zero within the first 40 percent. With 10 steps n is 4, so step 2
        // halves the saved values and steps 4 to 10 have zero.
        const int n = static_cast<int>(steps * 0.4);
        if (step > n) {
          pitch_ = 0, zoom_ = 0;
        } else {
          const float t = static_cast<float>(step) / static_cast<float>(n);
          pitch_ = saved_pitch_ * (1 - t), zoom_ = saved_zoom_ * (1 - t);
        }
        break;
      }
      case 6:
        // The pose jumps at the halfway step rather than blending: zero before it, then -10
        // degrees and zoom 2.5.
        if (step < steps * 0.5) {
          pitch_ = 0, zoom_ = 0;
        } else {
          pitch_ = -0.17453292f, zoom_ = 2.5f;
        }
        break;
      case 7: {
        // Blends over the whole run to pitch 0 and zoom 2. From a saved zoom of 0, step 5 of 10
        // gives 1.
        const float t = static_cast<float>(step) / static_cast<float>(steps);
        pitch_ = saved_pitch_ * (1 - t), zoom_ = saved_zoom_ + t * (2 - saved_zoom_);
        break;
      }
      case 8: {
        // Reaches -20 degrees and zoom 2.5 at the halfway step, where t is 1, and holds them from
        // there, so there is no jump between the two branches.
        const int n = static_cast<int>(steps * 0.5);
        if (step > n) {
          pitch_ = -0.34906584f, zoom_ = 2.5f;
        } else {
          const float t = static_cast<float>(step) / static_cast<float>(n);
          pitch_ = saved_pitch_ + t * (-0.34906584f - saved_pitch_);
          zoom_ = saved_zoom_ + t * (2.5f - saved_zoom_);
        }
        break;
      }
      default:
        break;
    }
  }
  animation_type_ = type;
  animation_step_ = step;
  animation_count_ = steps;
  return SR_OK;
}
