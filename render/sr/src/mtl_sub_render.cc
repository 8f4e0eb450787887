/*
 * Draws a picture into a Metal render pass as a flat quad, a fisheye dewarped on a quad, or a 3D
 * mesh, and can lay still images over the flat ones. Init picks the pipeline from format and
 * effect and builds a mesh where the effect has one; SetTextures then supplies what Render
 * samples, while RenderFrame samples a frame's planes directly. Window size, rectangles, flips,
 * circle and camera live in view_, which each draw reads anew. Draw and DrawMesh record the
 * encoder and restart the image count, so DrawImage has to follow one of them.
 */
#include "mtl_sub_render.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "geo_meshes.h"
#include "gles_programs.h"
#include "morph_meshes.h"
#include "mtl_bindings.h"
#include "rgb565.h"

namespace {

// Slack for values that arithmetic has pushed just past a limit: against an upper limit of 1,
// 1.000005 passes and 1.0001 does not. A NaN fails both comparisons of InRange and is refused.
constexpr float kTolerance = 1e-5f;
bool InRange(float v, float lo, float hi) { return v >= lo - kTolerance && v <= hi + kTolerance; }
// The first word of a flat fisheye effect's function names; null for any other effect.
const char* DewarpStem(int effect) {
  switch (effect) {
    case 1:
      return "Original";
    case 2:
    case 24:
      return "PTZCeiling";
    case 3:
      return "PTZFloor";
    case 4:
      return "PTZWall";
    case 5:
      return "Pano360Ceiling";
    case 6:
      return "Pano180Ceiling";
    case 7:
      return "Pano360Floor";
    case 8:
      return "Pano180Floor";
    case 9:
      return "Pano360Wall";
    default:
      return nullptr;
  }
}
// The function drawing `effect` from the RGBA target (`layout` "") or a frame's planes ("YV12",
// "NV12", "NV21"); for the plain picture the layout's colour function.
std::string DewarpFunction(int effect, const char* layout) {
  // An effect without a stem leaves the layout's own colour function: effect 0 with "NV12" gives
  // "NV12FragmentShader", while effect 1 gives "OriginalNV12FragmentShader", or
  // "OriginalFragmentShader" for an empty layout.
  const char* stem = DewarpStem(effect);
  return std::string(stem != nullptr ? stem : "") + layout + "FragmentShader";
}
bool IsYuv(int format) {
  return format == SR_PF_YV12 || format == SR_PF_NV12 || format == SR_PF_I420 ||
         format == SR_PF_NV21 || format == SR_PF_HARD;
}
// The vertex function of a 3D effect drawn from one mesh: the one made from the OpenGL ES
// program the effect draws with; null for any other effect.
const char* MeshVertexFunction(int effect) {
  const char* program = MeshVertexProgram(effect);
  if (program == nullptr) return nullptr;
  // The programs are compared by address, not by text, so this relies on MeshVertexProgram
  // returning the same pointer for effects that share a program. Effects 15 and 18 stand here for
  // their whole group.
  if (program == MeshVertexProgram(15)) return "CylinderSplitVertexShader";
  if (program == MeshVertexProgram(18)) return "ArcSphereVertexShader";
  return "Basic3DVertexShader";
}

using namespace mtl_bindings;

// The colour functions' twins without the adjustments. llvmpipe runs a branch's texture reads
// even when its uniform switch is off, so the plain picture is drawn by the function that has
// none (five times fewer reads a pixel); null for functions without a twin.
const char* PlainTwin(const char* fragment) {
  static const char* const kTwins[][2] = {{"YV12FragmentShader", "YV12PlainFragmentShader"},
                                          {"NV12FragmentShader", "NV12PlainFragmentShader"},
                                          {"NV21FragmentShader", "NV21PlainFragmentShader"}};
  // Dewarping functions and the RGBA ones are not in the table, so callers get null for them and
  // stay with the pipeline they already have.
  for (const auto& twin : kTwins) {
    if (fragment != nullptr && strcmp(fragment, twin[0]) == 0) return twin[1];
  }
  return nullptr;
}

}  // namespace

// The steps build on each other: the device and view state come first, then the pipeline, which
// refuses an unsupported format or effect before a mesh is built, then the geometry. A failure
// after the references are taken goes through DeInit, so no half-built pipeline or buffer stays
// behind.
int CMTLSubRender::Init(qmtl::Device* device, qmtl::Layer* layer, int format,
                        tagSRDisplayEffect effect, const tagSRFECParam* fish) {
  if (device == nullptr) return SR_ERR_PARAM;
  device_.share(device);
  layer_.share(layer);
  if (layer != nullptr) {
    layer->SetDevice(device);
    const int w = layer->drawable_width(), h = layer->drawable_height();
    // A layer that has no size yet is accepted; the depth texture is then left to UpdateWindow.
    if (w >= 1 && h >= 1) {
      view_.SetWndResolution(w, h);
      depth_.reset(new (std::nothrow) MTLTexture());
      if (!depth_) {
        DeInit();
        return SR_ERR_ALLOC;
      }
      if (int r = depth_->Create(w, h, MTL_PF_DEPTH32F, true, antialias_, device); r != SR_OK) {
        DeInit();
        return r;
      }
    }
  }
  if (format == 0) {
    DeInit();
    return SR_ERR_SUPPORT;
  }
  if (fish != nullptr) view_.SetFishParam(fish);
  // The twin keeps the view state; it refuses what it cannot draw, the pipeline decides here.
  view_.SetMetalRules();
  view_.Init(format, effect);
  vertices_.reset(new (std::nothrow) MTLVertexBuffer());
  pipeline_.reset(new (std::nothrow) MTLRenderPipeline());
  if (!vertices_ || !pipeline_) {
    DeInit();
    return SR_ERR_ALLOC;
  }
  // These calls set up the two named arrays that Draw fills with the quad for each picture. For a
  // mesh effect BuildMesh later swaps in a whole new buffer.
  if (vertices_->Create("position") != SR_OK || vertices_->Create("texCoord") != SR_OK) {
    DeInit();
    return SR_ERR_ALLOC;
  }
  if (int r = InitVideoRenderPipeline(format, effect); r != SR_OK) {
    DeInit();
    return r;
  }
  // Set before InitVideoVertex, which chooses the geometry by effect_ and not by a parameter.
  effect_ = effect;
  if (int r = InitVideoVertex(fish); r != SR_OK) {
    DeInit();
    return r;
  }
  format_ = format;
  return SR_OK;
}

// Without fisheye parameters the circle's box is the whole texture, 0 to 1 both ways. A flat
// effect builds nothing here, because Draw takes its circle from view_.
int CMTLSubRender::InitVideoVertex(const tagSRFECParam* fish) {
  const float l = fish != nullptr ? fish->fRX1 : 0, r = fish != nullptr ? fish->fRX2 : 1;
  const float t = fish != nullptr ? fish->fRY1 : 0, b = fish != nullptr ? fish->fRY2 : 1;
  // A mesh already built for this circle stays (a rebuild would draw new velocities).
  const float circle[4] = {l, r, t, b};
  // The comparison is exact, so the smallest change of an edge rebuilds the mesh. mesh_ is tested
  // first because the stored circle says nothing about a mesh until one has been built.
  if (mesh_ && std::equal(circle, circle + 4, mesh_circle_)) return SR_OK;
  int built = SR_OK;
  if (effect_ == 20 || effect_ == 21) {
    built = CreateAnimationVertex(l, r, t, b);
  } else if (MeshVertexFunction(effect_) != nullptr) {
    built = BuildMesh(l, r, t, b, true);
  }  // else the quad, laid out per draw
  // Recorded only on success: after a failed build the old circle stays, so a second call with the
  // new one tries again instead of returning early.
  if (built == SR_OK) std::copy(circle, circle + 4, mesh_circle_);
  return built;
}

// Rebuilds for a changed circle without comparing it with the stored one. With no mesh there is
// nothing to do, since the flat effects receive the circle as shader values on each draw.
int CMTLSubRender::ReInitGeometry(float l, float r, float t, float b) {
  const int e = effect_;
  if (!mesh_) return SR_OK;
  int built = SR_OK;
  if (e == 20 || e == 21) {
    built = CreateAnimationVertex(l, r, t, b);
  } else if (e == 10 || (e >= 13 && e <= 19)) {
    // Unlike the first build, this passes false for default_circle. Mesh effects outside these
    // ranges keep their vertices and just have the new circle recorded.
    built = BuildMesh(l, r, t, b, false);
  }
  if (built == SR_OK)
    mesh_circle_[0] = l, mesh_circle_[1] = r, mesh_circle_[2] = t, mesh_circle_[3] = b;
  return built;
}

// Builds one vertex buffer for each animation type from 3 to 8 and stores type k + 3 in slot k,
// the mapping Render uses to find it again. mesh_ is set after all six have succeeded.
int CMTLSubRender::CreateAnimationVertex(float l, float r, float t, float b) {
  static const char* kPositions[4] = {"position", "position2", "position3", "position4"};
  for (int k = 0; k < 6; ++k) {
    // Declared inside the loop so that holder lives until the end of the round and outlasts each
    // copy made from arrays.
    std::unique_ptr<CGeoMorph> holder;
    MorphArrays arrays;
    if (int built = BuildMorphMesh(k + 3, effect_, l, r, t, b, &holder, &arrays); built != SR_OK) {
      return built;
    }
    std::unique_ptr<MTLVertexBuffer> made(new (std::nothrow) MTLVertexBuffer());
    if (!made) return SR_ERR_ALLOC;
    // Adds one named array to the new buffer; a null pointer counts as a failure. The size follows
    // from the vertex count: 100 vertices of 3 components take 100 * 3 * 4 = 1200 bytes.
    auto put = [&](const char* name, int components, const float* data) {
      const int bytes = arrays.count * components * static_cast<int>(sizeof(float));
      return data != nullptr && made->Create(name) == SR_OK &&
             made->SetData(name, bytes, arrays.count, data, device_.get()) == SR_OK;
    };
    bool ok = put("texCoord", arrays.texture_components, arrays.texture);
    // The bound of 4 matches kPositions. Once ok is false the && skips the remaining arrays, and
    // the slot keeps its former buffer.
    for (int i = 0; i < arrays.layouts && i < 4; ++i) {
      ok = ok && put(kPositions[i], arrays.components, arrays.positions[i]);
    }
    if (arrays.extra_components > 0) {
      // The mesh itself names this array, and DrawMesh finds it by that name, so a new name also
      // needs an entry in the table there.
      ok = ok && put(arrays.extra_name, arrays.extra_components, arrays.extra);
    }
    if (!ok) return SR_ERR_ALLOC;
    morph_[k].buffer = std::move(made);
  }
  mesh_ = true;
  return SR_OK;
}

// Prepares the pipelines of all six types in advance, so a change of animation type is just
// another index in Render. They sample one RGBA texture whatever the format, which is why Render
// hands over textures_[0] alone.
int CMTLSubRender::CreateAnimationRenderPipeline() {
  for (int k = 0; k < 6; ++k) {
    morph_[k].pipeline.reset(new (std::nothrow) MTLRenderPipeline());
    if (!morph_[k].pipeline) return SR_ERR_ALLOC;
    if (int r = morph_[k].pipeline->InitRenderPipeline(
            MorphVertexFunction(k + 3), "RGBAFragmentShader", qmtl::PixelFormat::kBGRA8Unorm,
            qmtl::PixelFormat::kDepth32Float, false, device_.get());
        r != SR_OK) {
      return r;
    }
  }
  return SR_OK;
}

// Takes the model's height and radius from view_, so those must be set before the build. Every
// failure returns before vertices_ is touched, and the mesh in use can still be drawn.
int CMTLSubRender::BuildMesh(float l, float r, float t, float b, bool default_circle) {
  std::unique_ptr<CGeoMesh> holder;
  EffectMeshArrays arrays;
  if (int built = BuildEffectMesh(effect_, l, r, t, b, view_.model_height(), view_.model_radius(),
                                  false, default_circle, &holder, &arrays);
      built != SR_OK) {
    return built;
  }
  // A new buffer replaces the held one only once it holds every array.
  std::unique_ptr<MTLVertexBuffer> made(new (std::nothrow) MTLVertexBuffer());
  if (!made) return SR_ERR_ALLOC;
  const bool arc = effect_ == 18 || effect_ == 19;
  const char* names[4] = {"position", "texCoord", "position2", "position3"};
  const float* data[4] = {arrays.positions[0], arrays.texture, arrays.positions[1],
                          arrays.positions[2]};
  // Effects 18 and 19 carry two further layouts of the same vertices, which DrawMesh blends
  // towards; the others stop after position and texCoord.
  for (int i = 0; i < (arc ? 4 : 2); ++i) {
    // Index 1 is the texture coordinate, two floats a vertex; the position layouts share the
    // component count of the mesh. All arrays get the same vertex count, which DrawMesh relies on
    // when it draws by the count of "position".
    const int components = i == 1 ? 2 : arrays.components;
    const int bytes = arrays.count * components * static_cast<int>(sizeof(float));
    if (data[i] == nullptr) return SR_ERR_ALLOC;
    if (made->Create(names[i]) != SR_OK ||
        made->SetData(names[i], bytes, arrays.count, data[i], device_.get()) != SR_OK) {
      return SR_ERR_ALLOC;
    }
  }
  vertices_ = std::move(made);
  mesh_ = true;
  return SR_OK;
}

// Chooses the function pair. The format is checked even for a dewarping, which then ignores it and
// samples an RGBA texture: effect 1 with NV12 ends as "OriginalFragmentShader". A 3D effect keeps
// the format's colour function and changes the vertex function. Effects 20 and 21 leave before the
// format is looked at.
int CMTLSubRender::InitVideoRenderPipeline(int format, tagSRDisplayEffect effect) {
  if (effect == 20 || effect == 21) return CreateAnimationRenderPipeline();
  const char* colour = nullptr;
  switch (format) {
    case SR_PF_YV12:
    // Both layouts have three separate planes and differ in the order of the chroma planes, which
    // the function cannot see. The caller's textures must therefore put each plane in the same
    // slot for either format.
    case SR_PF_I420:
      colour = "YV12FragmentShader";
      break;
    case SR_PF_NV12:
    case SR_PF_HARD:
      colour = "NV12FragmentShader";
      break;
    case SR_PF_NV21:
      colour = "NV21FragmentShader";
      break;
    case SR_PF_RGBA:
      colour = "RGBAFragmentShader";
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  const char* vertex = "BasicVertexShader";
  std::string fragment = colour;
  if (effect == 0) {
    if (format == SR_PF_RGBA) fragment = "RGBAPostProcessingFragmentShader";
  } else if (const char* mesh = MeshVertexFunction(effect); mesh != nullptr) {
    vertex = mesh;
  } else if (DewarpStem(effect) != nullptr) {
    fragment = DewarpFunction(effect, "");
  } else {
    return SR_ERR_SUPPORT;
  }
  // PipelineOf does not compare functions, so a twin built for the previous fragment_ would go on
  // being used if it stayed here.
  plain_pipeline_.reset();
  fragment_ = fragment;
  return pipeline_->InitRenderPipeline(vertex, fragment.c_str(), qmtl::PixelFormat::kBGRA8Unorm,
                                       qmtl::PixelFormat::kDepth32Float, false, device_.get());
}

// Builds the pipeline on first use and returns the held one afterwards; `fragment` is read only
// while the slot is empty, so whoever changes the function must reset the slot. The slot keeps
// ownership of what is returned.
qmtl::RenderPipelineState* CMTLSubRender::PipelineOf(std::unique_ptr<MTLRenderPipeline>* slot,
                                                     const char* fragment) {
  if (!*slot) {
    slot->reset(new (std::nothrow) MTLRenderPipeline());
    if (!*slot) return nullptr;
    if ((*slot)->InitRenderPipeline("BasicVertexShader", fragment, qmtl::PixelFormat::kBGRA8Unorm,
                                    qmtl::PixelFormat::kDepth32Float, false,
                                    device_.get()) != SR_OK) {
      // An object without a pipeline would look finished to the next call; emptying the slot makes
      // that call try again.
      slot->reset();
      return nullptr;
    }
  }
  return (*slot)->GetRenderPipeline();
}

// Also serves an Init that stopped halfway, since resetting an empty pointer does nothing. The
// adjustments, the callbacks and the device and layer references are kept.
int CMTLSubRender::DeInit() {
  vertices_.reset();
  // Cleared together with vertices_: Render takes mesh_ as proof that the buffer exists and
  // dereferences it. It also makes the next InitVideoVertex build again for an unchanged circle.
  mesh_ = false;
  for (MorphSlot& slot : morph_) {
    slot.buffer.reset();
    slot.pipeline.reset();
  }
  pipeline_.reset();
  plain_pipeline_.reset();
  fragment_.clear();
  capture_target_.reset();
  depth_.reset();
  line_positions_ = {};
  line_colours_ = {};
  line_capacity_ = 0;
  line_pipeline_.reset();
  block_pipeline_.reset();
  mosaic_pipeline_.reset();
  text_pipeline_.reset();
  font_manager_.reset();
  coverage_canvas_ = {};
  colour_canvas_ = {};
  canvas_width_ = canvas_height_ = 0;
  backgrounds_ = {};
  background_points_ = {};
  background_colours_ = {};
  return SR_OK;
}

// A null entry empties its slot, while slots at or beyond `count` keep what they had: with count
// 1, slots 1 and 2 still hold the earlier textures. Entries after the third are ignored.
int CMTLSubRender::SetTextures(MTLTexture* const* textures, int count) {
  if (textures == nullptr) return SR_ERR_PARAM;
  for (int i = 0; i < count && i < 3; ++i) {
    textures_[i].share(textures[i] != nullptr ? textures[i]->GetTexture() : nullptr);
  }
  return SR_OK;
}

// The new format decides which shader values Draw sets; the pipeline remains the one Init chose.
// Both arguments are checked before format_ changes.
int CMTLSubRender::SetTexturesPF(MTLTexture* const* textures, int count, int format) {
  if (textures == nullptr || format == 0) return SR_ERR_PARAM;
  format_ = format;
  return SetTextures(textures, count);
}

int CMTLSubRender::SetVideoResolution(int width, int height) {
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  video_width_ = width;
  video_height_ = height;
  return view_.SetVideoResolution(width, height);
}

// Brings the window size and the depth texture in line with the layer, which is needed after the
// drawable changes size, as Metal wants the attachments of a pass to match. No layer counts as
// size 0 and is refused with nothing changed.
int CMTLSubRender::UpdateWindow() {
  const int w = layer_ ? layer_->drawable_width() : 0;
  const int h = layer_ ? layer_->drawable_height() : 0;
  if (w < 1 || h < 1) return SR_ERR_PARAM;
  view_.SetWndResolution(w, h);
  // Reached when Init had no layer or one without a size.
  if (!depth_) {
    depth_.reset(new (std::nothrow) MTLTexture());
    if (!depth_) {
      DeInit();
      return SR_ERR_ALLOC;
    }
    return depth_->Create(w, h, MTL_PF_DEPTH32F, true, antialias_, device_.get());
  }
  return depth_->Resize(w, h, antialias_);
}

qmtl::Drawable* CMTLSubRender::GetDrawable() { return layer_ ? layer_->NextDrawable() : nullptr; }

// Sends the picture to the draw that fits its geometry: a morph slot for effects 20 and 21, the
// held mesh, or the quad. Textures and adjustments are read at the time of the call, so changes
// show in the next picture without another Init.
int CMTLSubRender::Render(qmtl::RenderCommandEncoder* encoder) {
  if (effect_ == 20 || effect_ == 21) {
    const int type = view_.animation_type();
    if (type < 3 || type > 8) return SR_ERR_SUPPORT;
    // Slot k holds type k + 3, so type 5 draws with morph_[2]. The range check above keeps the
    // index within 0 to 5.
    const MorphSlot& slot = morph_[type - 3];
    if (!slot.pipeline || slot.pipeline->GetRenderPipeline() == nullptr) return SR_ERR_SHADER;
    if (!slot.buffer) return SR_ERR_ORDER;
    return DrawMesh(encoder, slot.pipeline->GetRenderPipeline(), *slot.buffer, textures_[0].get());
  }
  if (!pipeline_ || pipeline_->GetRenderPipeline() == nullptr) return SR_ERR_SHADER;
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  qmtl::Texture* textures[3] = {textures_[0].get(), textures_[1].get(), textures_[2].get()};
  qmtl::RenderPipelineState* pipeline = pipeline_->GetRenderPipeline();
  // Must come before the twin is looked up. A YUV mesh uses a colour function that has a twin, but
  // PipelineOf builds with the quad's vertex function, which would not place the mesh's vertices.
  if (mesh_) return DrawMesh(encoder, pipeline, *vertices_, textures[0]);
  if (const char* plain = PlainTwin(fragment_.c_str()); plain != nullptr && !post_on_) {
    pipeline = PipelineOf(&plain_pipeline_, plain);
    if (pipeline == nullptr) return SR_ERR_SHADER;
  }
  // The YUV functions step by window pixels, as the OpenGL ES programs do.
  return Draw(encoder, pipeline, format_, textures, *this, window_w, window_h);
}

// Draws straight from a frame's planes, without a conversion to RGBA beforehand. The adjustments
// come from `conversion` and not from this object, while rectangles, flips and circle are this
// object's own.
int CMTLSubRender::RenderFrame(qmtl::RenderCommandEncoder* encoder, int format,
                               MTLTexture* const* planes, const CMTLSubRender& conversion,
                               int frame_width, int frame_height) {
  if (!IsYuv(format) || planes == nullptr) return SR_ERR_PARAM;
  // The conversion's adjustments need the picture's neighbours: a dewarping keeps its pass then.
  if (IsFlatFisheye(effect_) && conversion.post_on_) return SR_ERR_SUPPORT;
  // The held pipelines belong to one plane layout and PipelineOf would return them unchecked, so a
  // new format drops both.
  if (format != frame_format_) {
    frame_pipeline_.reset();
    plain_frame_pipeline_.reset();
    frame_format_ = format;
  }
  const char* layout = format == SR_PF_YV12 || format == SR_PF_I420 ? "YV12"
                       : format == SR_PF_NV21                       ? "NV21"
                                                                    : "NV12";
  // A dewarping sub-port converts the planes where its function samples them.
  const std::string colour = DewarpFunction(effect_, layout);
  // A dewarping has no twin and falls to frame_pipeline_. The plain picture can fill both slots,
  // so switching the adjustments on and off does not rebuild a pipeline each time.
  const char* plain = conversion.post_on_ ? nullptr : PlainTwin(colour.c_str());
  qmtl::RenderPipelineState* pipeline = plain != nullptr
                                            ? PipelineOf(&plain_frame_pipeline_, plain)
                                            : PipelineOf(&frame_pipeline_, colour.c_str());
  if (pipeline == nullptr) return SR_ERR_SHADER;
  qmtl::Texture* textures[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i)
    textures[i] = planes[i] != nullptr ? planes[i]->GetTexture() : nullptr;
  // The conversion's neighbours are texels of the frame, as in its own pass.
  return Draw(encoder, pipeline, format, textures, conversion, frame_width, frame_height);
}

// Lays out the quad from the current view state, uploads it, sets the values the fragment function
// needs and draws six vertices. `settings` supplies the adjustments, and step_w by step_h is the
// grid in which the YUV functions find neighbouring pixels.
int CMTLSubRender::Draw(qmtl::RenderCommandEncoder* encoder, qmtl::RenderPipelineState* pipeline,
                        int format, qmtl::Texture* const* textures, const CMTLSubRender& settings,
                        int step_w, int step_h) {
  if (encoder == nullptr) return SR_ERR_PARAM;
  if (pipeline == nullptr || !vertices_) return SR_ERR_SHADER;
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  if (window_w < 1 || window_h < 1) return SR_ERR_ORDER;
  // The quad, as the twin lays it out: destination corners with the flips, the rotated source
  // corners sampled from the top left (texture row 0 is the picture's top row here).
  const tagSRRectF& d = view_.destination_rect();
  // Turns window fractions measured from the top left into clip coordinates from -1 to 1 with y
  // upwards. Left 0.25 and right 0.75 become -0.5 and 0.5; top 0 and bottom 0.5 become 1 and 0.
  float left = 2 * d.fLeft - 1, right = 2 * d.fRight - 1;
  float top = 1 - 2 * d.fTop, bottom = 1 - 2 * d.fBottom;
  // A horizontal flip takes precedence and leaves top and bottom alone. Otherwise flutter and the
  // vertical flip cancel each other when both are set. DrawImage repeats this rule so that
  // overlays stay on the picture.
  if (view_.horizontal_flip()) {
    std::swap(left, right);
  } else if (view_.flutter() != view_.vertical_flip()) {
    std::swap(top, bottom);
  }
  const float positions[12] = {left,  top, left, bottom, right, top,
                               right, top, left, bottom, right, bottom};
  if (int r = view_.ImageRotate(); r != SR_OK) return r;
  const auto& c = view_.corners();
  // The corners are stored as TL, TR, BL, BR, and the order must match `positions`: the second
  // vertex is (left, bottom), so it takes corner 2.
  const int order[6] = {0, 2, 1, 1, 2, 3};  // TL, BL, TR, TR, BL, BR
  float coords[12];
  for (int i = 0; i < 6; ++i) {
    coords[2 * i] = c[order[i]][0];
    coords[2 * i + 1] = c[order[i]][1];
  }
  if (vertices_->SetData("position", sizeof positions, 6, positions, device_.get()) != SR_OK ||
      vertices_->SetData("texCoord", sizeof coords, 6, coords, device_.get()) != SR_OK) {
    return SR_ERR_ALLOC;
  }
  stMTLVBO position, coord;
  vertices_->GetVBO("position", &position);
  vertices_->GetVBO("texCoord", &coord);
  qmtl::Viewport viewport;
  viewport.width = window_w;
  viewport.height = window_h;
  encoder->SetViewport(viewport);
  encoder->SetRenderPipelineState(pipeline);
  // A flip reverses the winding of both triangles, so with culling on a mirrored picture could
  // vanish.
  encoder->SetCullMode(qmtl::CullMode::kNone);
  encoder->SetVertexBuffer(position.buffer, 0, kPositionBuffer);
  encoder->SetVertexBuffer(coord.buffer, 0, kTexCoordBuffer);
  for (int i = 0; i < 3; ++i) {
    if (textures[i] != nullptr) encoder->SetFragmentTexture(textures[i], i);
  }
  if (IsFlatFisheye(effect_)) {
    const tagSRFECParam& f = view_.fish_param();
    const float circle[4] = {f.fRX1, f.fRX2, f.fRY1, f.fRY2};
    // Each value has an index of its own, counted up from the first, so the indices here must
    // agree with the shader's arguments one by one.
    for (int i = 0; i < 4; ++i) encoder->SetFragmentBytes(&circle[i], 4, kCircleBytes + i);
    // Sent as single bytes because a Metal bool is one byte wide.
    const uint8_t black = f.bBlack != 0 ? 1 : 0, cut = view_.cut_flag() ? 1 : 0;
    encoder->SetFragmentBytes(&black, 1, kBlackBytes);
    encoder->SetFragmentBytes(&cut, 1, kCutBytes);
    const float ptz[5] = {f.fHAngleCos, f.fHAngleSin, f.fVAngleCos, f.fVAngleSin, f.fZoom};
    for (int i = 0; i < 5; ++i) encoder->SetFragmentBytes(&ptz[i], 4, kPtzBytes + i);
    encoder->SetFragmentBytes(&f.fAngle, 4, kAngleBytes);
  } else if (format != SR_PF_RGBA) {
    const int32_t width = step_w, height = step_h, on = settings.post_on_ ? 1 : 0;
    encoder->SetFragmentBytes(&width, 4, kWindowWidthBytes);
    encoder->SetFragmentBytes(&height, 4, kWindowHeightBytes);
    const float values[5] = {settings.brightness_, settings.hue_, settings.saturation_,
                             settings.contrast_, settings.sharpness_};
    for (int i = 0; i < 5; ++i) encoder->SetFragmentBytes(&values[i], 4, kAdjustBytes + i);
    encoder->SetFragmentBytes(&on, 4, kPostOnBytes);
  }
  encoder->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, 6);
  // DrawImage draws into this same pass. The count restarts so that the pass's first image takes
  // over the textures of the previous pass's first image.
  encoder_ = encoder;
  images_in_pass_ = 0;
  return SR_OK;
}

// Draws either vertices_ or the buffer of a morph slot, with matrix and animation values freshly
// taken from view_. The values of all mesh kinds are set each time, so one routine serves every
// vertex function.
int CMTLSubRender::DrawMesh(qmtl::RenderCommandEncoder* encoder,
                            qmtl::RenderPipelineState* pipeline, const MTLVertexBuffer& mesh,
                            qmtl::Texture* texture) {
  if (encoder == nullptr) return SR_ERR_PARAM;
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  if (window_w < 1 || window_h < 1) return SR_ERR_ORDER;
  CGLESSubRender::CameraInputs in;
  if (int r = view_.UpdateCamera(&in); r != SR_OK) return r;
  // The arrays by index; the arc spheres blend towards the flat layout of their animation type.
  const bool arc = effect_ == 18 || effect_ == 19;
  // Arrays are bound by name, and the loop below skips those the mesh lacks, so one table covers
  // all meshes. For the arc spheres, animation type 1 blends towards position2 and the other types
  // towards position3.
  const struct {
    const char* name;
    int index;
  } arrays[] = {{"position", kPositionBuffer},
                {"texCoord", kTexCoordBuffer},
                {arc && view_.animation_type() != 1 ? "position3" : "position2", kMorphBuffer},
                {arc ? "" : "position3", kMorphBuffer + 1},
                {arc ? "" : "position4", kMorphBuffer + 2},
                {"velocity", kVelocityBuffer},
                {"setime", kTimingBuffer}};
  stMTLVBO position;
  // This array is required, unlike the others, because its count says how many vertices are drawn.
  if (mesh.GetVBO("position", &position) != SR_OK) return SR_ERR_ORDER;
  // Made anew for every draw, as the pass it is set on.
  MtlRef<qmtl::DepthStencilState> depth(
      device_->NewDepthStencilState(qmtl::CompareFunction::kLess, true));
  if (!depth) return SR_ERR_ALLOC;
  qmtl::Viewport viewport;
  viewport.width = window_w;
  viewport.height = window_h;
  encoder->SetViewport(viewport);
  encoder->SetRenderPipelineState(pipeline);
  encoder->SetDepthStencilState(depth.get());
  // The winding matters only while culling is on: triangles that run counter-clockwise on screen
  // face the viewer, and the rest are dropped.
  if (view_.cull()) {
    encoder->SetFrontFacingWinding(qmtl::Winding::kCounterClockwise);
    encoder->SetCullMode(qmtl::CullMode::kBack);
  } else {
    encoder->SetCullMode(qmtl::CullMode::kNone);
  }
  for (const auto& a : arrays) {
    stMTLVBO vbo;
    if (mesh.GetVBO(a.name, &vbo) == SR_OK) encoder->SetVertexBuffer(vbo.buffer, 0, a.index);
  }
  encoder->SetVertexBytes(in.matrix.m, sizeof in.matrix.m, kMatrixBytes);
  encoder->SetVertexBytes(&in.angle, 4, kMorphAngleBytes);
  const int32_t frames[2] = {in.frame, in.frames};
  for (int i = 0; i < 2; ++i) encoder->SetVertexBytes(&frames[i], 4, kFrameBytes + i);
  encoder->SetVertexBytes(&in.arc, 4, kArcSwitchBytes);
  encoder->SetVertexBytes(in.cylinder, sizeof in.cylinder, kCylinderBytes);
  encoder->SetVertexBytes(&in.texture_offset, 4, kCylinderBytes + 1);
  const tagSRFECParam& f = view_.fish_param();
  const float circle[4] = {f.fRX1, f.fRX2, f.fRY1, f.fRY2};
  for (int i = 0; i < 4; ++i) encoder->SetVertexBytes(&circle[i], 4, kMeshCircleBytes + i);
  if (texture != nullptr) encoder->SetFragmentTexture(texture, 0);
  encoder->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, position.count);
  encoder_ = encoder;
  images_in_pass_ = 0;
  return SR_OK;
}

// Lays one image over the picture of the current pass. It checks the input, maps the rectangle,
// readies pipeline and textures, and then draws within the picture's destination area. Pixels are
// converted or uploaded during the call, and each early return leaves the image count as it was.
int CMTLSubRender::DrawImage(uint8_t* pixels, int width, int height, tagSRRectF* target, int format,
                             float alpha, qmtl::CommandQueue* queue) {
  if (view_.three_d()) return SR_ERR_SUPPORT;
  // The comparisons are written as negations so that a NaN, for which every comparison is false,
  // is refused along with values out of range.
  if (!(alpha <= 1.f && alpha >= 0.f) || pixels == nullptr || width < 1 || height < 1 ||
      target == nullptr || !(target->fLeft < target->fRight) || !(target->fTop < target->fBottom) ||
      queue == nullptr) {
    return SR_ERR_PARAM;
  }
  if (format != SR_PF_YV12 && format != SR_PF_RGB565 && format != SR_PF_RGBA) {
    return SR_ERR_SUPPORT;
  }
  // The layer's largest texture; checked before the picture is converted or read.
  if (width > kMaxSide || height > kMaxSide) return SR_ERR_PARAM;
  if (encoder_ == nullptr) return SR_ERR_ORDER;  // only from the draw callback
  int window_w = 0, window_h = 0;
  view_.GetWndResolution(&window_w, &window_h);
  // The corners through the rectangles, mirrored as the OpenGL ES twin mirrors them.
  float left = 0, top = 0, right = 0, bottom = 0;
  view_.MapPoint(target->fLeft, target->fTop, false, false, &left, &top);
  view_.MapPoint(target->fRight, target->fBottom, false, false, &right, &bottom);
  const tagSRRectF& d = view_.destination_rect();
  if (view_.horizontal_flip()) {
    // The middle of the destination in clip coordinates: for 0.5 to 1 it is 1.5 - 1 = 0.5. An edge
    // at 0.25 is mirrored to 2 * 0.5 - 0.25 = 0.75.
    const float centre = (d.fLeft + d.fRight) - 1;
    left = 2 * centre - left;
    right = 2 * centre - right;
  }
  if (!view_.horizontal_flip() && view_.vertical_flip() != view_.flutter()) {
    // The same middle with y upwards: a destination from 0 to 0.5 gives 1 - 0.5 = 0.5, so an edge
    // at 1 moves to 0.
    const float centre = 1 - (d.fTop + d.fBottom);
    top = 2 * centre - top;
    bottom = 2 * centre - bottom;
  }
  const float positions[12] = {left,  top, left, bottom, right, top,
                               right, top, left, bottom, right, bottom};
  static const float kCoords[12] = {0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1};
  // One image pipeline is held at a time, so alternating formats within a pass rebuilds it at each
  // change.
  if (format != image_format_) {
    image_pipeline_.reset();
    image_format_ = format;
  }
  if (!image_pipeline_) {
    image_pipeline_.reset(new (std::nothrow) MTLRenderPipeline());
    if (!image_pipeline_) return SR_ERR_ALLOC;
    const bool yv12 = format == SR_PF_YV12;
    if (int r = image_pipeline_->InitRenderPipeline(
            yv12 ? "BasicVertexShader" : "ImageRGBAVertexShader",
            yv12 ? "ImageYV12FragmentShader" : "ImageRGBAFragmentShader",
            qmtl::PixelFormat::kBGRA8Unorm, qmtl::PixelFormat::kDepth32Float, true, device_.get());
        r != SR_OK) {
      image_pipeline_.reset();
      return r;
    }
  }
  const uint8_t* picture = pixels;
  if (format == SR_PF_RGB565) {
    try {
      // Four bytes a pixel, so 640 by 480 needs 1228800. Widening to size_t before multiplying
      // keeps the product out of int, and keeping the buffer spares an allocation for later images
      // of that size.
      conversion_.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    } catch (const std::bad_alloc&) {
      return SR_ERR_ALLOC;
    }
    if (int r = ::RGB565TORGB32(pixels, width, height, conversion_.data()); r != SR_OK) return r;
    picture = conversion_.data();
  }
  // The pass reads its textures when it is committed, so each image of a pass has its own;
  // the same image of the next pass takes them over, remade only when its size changes.
  if (images_in_pass_ == image_textures_.size()) {
    try {
      image_textures_.emplace_back();
    } catch (const std::bad_alloc&) {
      return SR_ERR_ALLOC;
    }
  }
  std::unique_ptr<MTLTexture>* textures = image_textures_[images_in_pass_].planes;
  const int planes = format == SR_PF_YV12 ? 3 : 1;
  const int kind = planes == 3 ? MTL_PF_R8 : MTL_PF_RGBA8;
  for (int i = 0; i < planes; ++i) {
    // Chroma planes have half the size each way, 320 by 240 for a 640 by 480 image. The minimum of
    // 1 is for a side of one pixel, whose half would round down to 0.
    const int w = std::max(i == 0 ? width : width / 2, 1);
    const int h = std::max(i == 0 ? height : height / 2, 1);
    // Resize does not take a new kind, so a slot that last held a luma plane gets a new texture
    // when an RGBA image takes it over.
    if (textures[i] && textures[i]->kind() == kind) {
      if (int r = textures[i]->Resize(w, h, false); r != SR_OK) return r;
      continue;
    }
    textures[i].reset(new (std::nothrow) MTLTexture());
    if (!textures[i]) return SR_ERR_ALLOC;
    if (int r = textures[i]->Create(w, h, kind, false, false, device_.get()); r != SR_OK) {
      textures[i].reset();
      return r;
    }
  }
  // YV12 stores V straight after the luma and U after V. For 640 by 480 the luma is 307200 bytes,
  // V starts there and U at 307200 * 5 / 4 = 384000; texture 1 receives U and texture 2 V.
  const size_t luma = static_cast<size_t>(width) * height;
  if (planes == 3) {
    textures[0]->SetData(pixels);
    if (width >= 2 && height >= 2) {
      textures[1]->SetData(pixels + luma * 5 / 4);
      textures[2]->SetData(pixels + luma);
    }
  } else {
    textures[0]->SetData(picture);
  }
  qmtl::RenderCommandEncoder* e = OverlayEncoder(*image_pipeline_);
  // Keeps the image inside the picture's destination area, even where its own rectangle reaches
  // beyond it.
  e->SetScissorRect(DestinationScissor());
  // The quad's few bytes are copied into the pass, so no buffer is kept for them.
  e->SetVertexBytes(positions, sizeof positions, kPositionBuffer);
  e->SetVertexBytes(kCoords, sizeof kCoords, kTexCoordBuffer);
  const ZQMatrix rotate = view_.RotationMatrix();
  e->SetVertexBytes(rotate.m, sizeof rotate.m, kRotationBytes);
  for (int i = 0; i < planes; ++i) e->SetFragmentTexture(textures[i]->GetTexture(), i);
  e->SetFragmentBytes(&alpha, 4, kAlphaBytes);
  if (planes == 1) {
    // Converted RGB565 pixels are blue, green, red: the function turns them back.
    const int32_t swap = format == SR_PF_RGB565 ? 1 : 0;
    e->SetFragmentBytes(&swap, 4, kSwapBytes);
  }
  e->DrawPrimitives(qmtl::PrimitiveType::kTriangle, 0, 6);
  // Counted only once drawn: an image that failed earlier leaves its textures to the next call in
  // this pass.
  ++images_in_pass_;
  // The next draws of this pass see the whole window again.
  e->SetScissorRect(qmtl::Region{0, 0, window_w, window_h});
  return SR_OK;
}

int CMTLSubRender::SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type) {
  // Only the two rectangles exist here; the quad is drawn from the main vertex buffer. The
  // twin refuses the meshes and the PTZ views' source rectangle.
  if (view_.three_d()) return SR_ERR_SUPPORT;
  // Both checks come before the view is touched, so a refused call changes no rectangle. The lack
  // of a vertex buffer means that Init has not succeeded yet.
  if (type != SR_RT_SOURCE && type != SR_RT_DESTINATION) return SR_ERR_SUPPORT;
  if (!vertices_) return SR_ERR_ORDER;
  return view_.SetDisplayRect(rect, type);
}

int CMTLSubRender::SetRenderState(tagSRRenderStateType state, float value) {
  // The twin keeps this back end's rules: culling for the 3D meshes only, no flips on them.
  return view_.SetRenderState(state, value);
}

// Hue and sharpness run from 0 to 1, the others from -1 to 1. The range is tested before the type,
// so an unknown type reports SR_ERR_PARAM for a value of 2 but SR_ERR_SUPPORT for 0.5.
int CMTLSubRender::SetImagePostProcess(tagSRPostProcType type, float value) {
  const bool unit = type == SR_PPT_HUE || type == SR_PPT_SHARPNESS;
  if (!(unit ? InRange(value, 0, 1) : InRange(value, -1, 1))) return SR_ERR_PARAM;
  switch (type) {
    case SR_PPT_BRIGHTNESS:
      brightness_ = value;
      break;
    case SR_PPT_HUE:
      hue_ = value;
      break;
    case SR_PPT_SATURATION:
      saturation_ = value;
      break;
    case SR_PPT_CONTRAST:
      contrast_ = value;
      break;
    case SR_PPT_SHARPNESS:
      sharpness_ = value;
      break;
    default:
      return SR_ERR_SUPPORT;
  }
  // Worked out from all five values, so setting the last one back to 0 returns the picture to the
  // plain function. The test is exact: even 0.000001 counts as an adjustment.
  post_on_ = brightness_ != 0 || hue_ != 0 || saturation_ != 0 || contrast_ != 0 || sharpness_ != 0;
  return SR_OK;
}

// An unknown type leaves *value as it was.
int CMTLSubRender::GetImagePostProcess(tagSRPostProcType type, float* value) const {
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

// Keeps two independent callbacks: one shared by types 1 to 3, where a new type replaces the
// previous one, and one for all other types. A null callback clears its user pointer too, so no
// stale pointer is held.
int CMTLSubRender::SetCallBack(SRDrawCallBack callback, void* user, tagSRCallBackType type) {
  if (view_.three_d() && !view_.flutter()) return SR_ERR_SUPPORT;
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

// The plain callback runs first and gets no texture. A typed one is called for type 3 alone, with
// the first texture; for types 1 and 2 the result is SR_ERR_SUPPORT although the plain callback
// has already run.
int CMTLSubRender::DoCallBack(int sub) {
  if (sub < 0 || sub > 31) return SR_ERR_PARAM;
  if (plain_callback_ != nullptr) plain_callback_(sub, nullptr, plain_user_);
  if (typed_callback_ == nullptr) return SR_OK;
  if (typed_type_ == 3) {
    typed_callback_(sub, textures_[0].get(), typed_user_);
    return SR_OK;
  }
  return SR_ERR_SUPPORT;
}

// Lends the caller a target of the capture size to draw into; this object keeps ownership. The
// three outputs are written only on success, and a size of 0 means that none has been set yet.
int CMTLSubRender::BeginCapture(int* width, int* height, MTLRenderTarget** target) {
  if (width == nullptr || height == nullptr || target == nullptr) return SR_ERR_PARAM;
  if (capture_width_ == 0 || capture_height_ == 0) return SR_ERR_ORDER;
  const int w = capture_width_, h = capture_height_;
  if (!capture_target_) {
    capture_target_.reset(new (std::nothrow) MTLRenderTarget());
    if (!capture_target_) return SR_ERR_ALLOC;
    if (int r = capture_target_->Create(w, h, antialias_, device_.get()); r != SR_OK) {
      capture_target_.reset();
      return r;
    }
  } else if (int r = capture_target_->Resize(w, h, antialias_); r != SR_OK) {
    return r;
  }
  // Notes the window size from before the capture while view_ still holds it.
  view_.GetWndResolution(&window_before_capture_[0], &window_before_capture_[1]);
  *width = w;
  *height = h;
  *target = capture_target_.get();
  capturing_ = true;
  return SR_OK;
}

int CMTLSubRender::EndCapture(uint8_t* buffer) {
  // Cleared first, so the capture ends even when there is no buffer or the read fails.
  capturing_ = false;
  if (buffer == nullptr) return SR_OK;  // nothing asked for
  if (!capture_target_ || capture_target_->GetTexture() == nullptr) return SR_ERR_ORDER;
  qmtl::Texture* t = capture_target_->GetTexture()->GetTexture();
  // Rows are packed at four bytes a pixel, so the buffer must hold width * height * 4 bytes: a
  // 1920 by 1080 capture has rows of 7680 bytes and needs 8294400 in all.
  if (t == nullptr || !t->GetBytes(buffer, static_cast<size_t>(capture_width_) * 4,
                                   qmtl::Region{0, 0, capture_width_, capture_height_}, 0)) {
    return SR_ERR_METAL;
  }
  return SR_OK;
}
