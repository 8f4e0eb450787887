#include "gles_sub_render.h"

#include <math.h>

#include <new>

#include "gles_programs.h"
#include "render_log.h"

namespace {

constexpr float kTolerance = 1e-5f;

bool Near(float a, float b) { return fabsf(a - b) <= kTolerance; }
bool InRange(float v, float lo, float hi) { return v >= lo - kTolerance && v <= hi + kTolerance; }
bool SameRect(const tagSRRectF& a, const tagSRRectF& b) {
  return a.fTop == b.fTop && a.fBottom == b.fBottom && a.fLeft == b.fLeft && a.fRight == b.fRight;
}
float Clamp01(float v) { return v < 0.f ? 0.f : v > 1.f ? 1.f : v; }
bool IsYuv(int format) {
  return format == SR_PF_YV12 || format == SR_PF_NV12 || format == SR_PF_I420 ||
         format == SR_PF_NV21 || format == SR_PF_HARD;
}

}  // namespace

int CGLESSubRender::Init(int format, tagSRDisplayEffect effect) {
  if (format == 0) return SR_ERR_SUPPORT;
  // Only the plain picture is drawn so far; the mesh effects and their cameras come later.
  if (effect != 0) {
    DeInit();
    return SR_ERR_SUPPORT;
  }
  vertices_.reset(new (std::nothrow) GLESVertexBuffer());
  program_.reset(new (std::nothrow) GLESShaderManager());
  post_program_.reset(new (std::nothrow) GLESShaderManager());
  if (!vertices_ || !program_ || !post_program_) {
    DeInit();
    return SR_ERR_ALLOC;
  }
  format_ = format;
  effect_ = effect;
  return SR_OK;
}

int CGLESSubRender::DeInit() {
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
  colour_texture_.reset();
  backgrounds_.clear();
  background_points_.clear();
  background_colours_.clear();
  text_program_.reset();
  rotation_ = 1;
  return SR_OK;
}

int CGLESSubRender::SetTextures(const GLuint* textures, int count) {
  if (textures == nullptr) return SR_ERR_PARAM;
  for (int i = 0; i < count && i < 3; ++i) textures_[i] = textures[i];
  return SR_OK;
}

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

int CGLESSubRender::SetVideoResolution(int width, int height) {
  if (width < 1 || height < 1) return SR_ERR_PARAM;
  video_width_ = width;
  video_height_ = height;
  return SR_OK;
}

int CGLESSubRender::SetUp() {
  glClearDepthf(1.0f);
  glClearColor(0.f, 0.f, 0.f, 0.f);
  if (three_d_) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glCullFace(GL_BACK);
  }
  if (!vertices_ || !program_) return SR_ERR_ORDER;
  const std::string fragment = ColourFragmentProgram(format_, false);
  if (fragment.empty()) return SR_ERR_SUPPORT;
  stVBO vbo;
  if (vertices_->GetVBO("position", &vbo) != SR_OK) {
    if (vertices_->Create("position") != SR_OK || vertices_->Create("texCoord") != SR_OK) {
      return SR_ERR_ALLOC;
    }
  }
  quad_dirty_ = true;
  if (int r = RebuildQuad(); r != SR_OK) return r;
  return program_->InitShader(PlainVertexProgram(), fragment.c_str());
}

int CGLESSubRender::RebuildQuad() {
  if (!vertices_) return SR_ERR_ORDER;
  const tagSRRectF& d = destination_;
  float left = 2 * d.fLeft - 1, right = 2 * d.fRight - 1;
  float top = 1 - 2 * d.fTop, bottom = 1 - 2 * d.fBottom;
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
    const tagSRRectF& s = source_;
    const float yuv[12] = {s.fLeft,  s.fBottom, s.fLeft, s.fTop, s.fRight, s.fBottom,
                           s.fRight, s.fBottom, s.fLeft, s.fTop, s.fRight, s.fTop};
    std::copy(yuv, yuv + 12, coords);
  } else {
    if (int r = ImageRotate(); r != SR_OK) return r;
    const int order[6] = {0, 2, 1, 1, 2, 3};  // TL, BL, TR, TR, BL, BR
    for (int i = 0; i < 6; ++i) {
      coords[2 * i] = corners_[order[i]][0];
      coords[2 * i + 1] = corners_[order[i]][1];
    }
  }
  if (vertices_->SetData("position", 6, 2, positions) != SR_OK ||
      vertices_->SetData("texCoord", 6, 2, coords) != SR_OK) {
    return SR_ERR_ORDER;
  }
  return SR_OK;
}

bool CGLESSubRender::PlanesUpsideDown() const { return IsYuv(format_); }

int CGLESSubRender::ImageRotate() {
  const float l = source_.fLeft, r = source_.fRight, t = source_.fTop, b = source_.fBottom;
  // Corners in the order top-left, top-right, bottom-left, bottom-right.
  float c[4][2];
  switch (rotation_) {
    case 1:
      c[0][0] = l, c[0][1] = t, c[1][0] = r, c[1][1] = t, c[2][0] = l, c[2][1] = b, c[3][0] = r,
      c[3][1] = b;
      break;
    case 2:
      c[0][0] = l, c[0][1] = b, c[1][0] = l, c[1][1] = t, c[2][0] = r, c[2][1] = b, c[3][0] = r,
      c[3][1] = t;
      break;
    case 3:
      c[0][0] = r, c[0][1] = b, c[1][0] = l, c[1][1] = b, c[2][0] = r, c[2][1] = t, c[3][0] = l,
      c[3][1] = t;
      break;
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

void CGLESSubRender::SetColourInputs(GLESShaderManager& p, int format, const CGLESSubRender& s,
                                     int video_w, int video_h) {
  if (IsYuv(format)) {
    if (s.post_on_ != 0) {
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

int CGLESSubRender::PrepareQuad() {
  if (!set_up_) {
    if (int r = SetUp(); r != SR_OK) return r;
    set_up_ = true;
  } else {
    if (quad_dirty_) {
      if (int r = RebuildQuad(); r != SR_OK) return r;
    }
    centre_changed_ = false;  // no mesh to rebuild for the plain picture
  }
  quad_dirty_ = false;
  return SR_OK;
}

int CGLESSubRender::Render(bool clear) {
  if (int r = PrepareQuad(); r != SR_OK) return r;
  if (post_on_ != 0 && post_program_ && post_program_->program() == 0) {
    const std::string fragment = ColourFragmentProgram(format_, true);
    if (int r = post_program_->InitShader(PlainVertexProgram(), fragment.c_str()); r != SR_OK) {
      return r;
    }
  }
  GLESShaderManager& p = post_on_ != 0 && post_program_ ? *post_program_ : *program_;
  // The YUV programs step by window pixels, the RGBA program by video pixels.
  return IsYuv(format_) ? Draw(clear, p, format_, textures_, *this, window_width_, window_height_)
                        : Draw(clear, p, format_, textures_, *this, video_width_, video_height_);
}

int CGLESSubRender::RenderFrame(bool clear, int format, const GLuint* planes,
                                const CGLESSubRender& conversion, int frame_width,
                                int frame_height) {
  if (!IsYuv(format) || planes == nullptr) return SR_ERR_PARAM;
  if (int r = PrepareQuad(); r != SR_OK) return r;
  if (format != frame_format_) {
    for (auto& program : frame_programs_) program.reset();
    frame_format_ = format;
  }
  const bool post = conversion.post_on_ != 0;
  std::unique_ptr<GLESShaderManager>& program = frame_programs_[post ? 1 : 0];
  if (!program) {
    program.reset(new (std::nothrow) GLESShaderManager());
    if (!program) return SR_ERR_ALLOC;
  }
  if (program->program() == 0) {
    const std::string fragment = ColourFragmentProgram(format, post);
    if (int r = program->InitShader(PlainVertexProgram(), fragment.c_str()); r != SR_OK) return r;
  }
  // The conversion's neighbours are texels of the frame, as in its own pass.
  return Draw(clear, *program, format, planes, conversion, frame_width, frame_height);
}

int CGLESSubRender::Draw(bool clear, GLESShaderManager& p, int format, const GLuint* textures,
                         const CGLESSubRender& settings, int video_w, int video_h) {
  glViewport(0, 0, window_width_, window_height_);
  if (clear) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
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
      p.StopShader();
      return SR_ERR_SUPPORT;
  }
  SetColourInputs(p, format, settings, video_w, video_h);
  int attributes[2] = {-1, -1};
  const char* names[2] = {"position", "texCoord"};
  int count = 0;
  for (int i = 0; i < 2; ++i) {
    stVBO vbo;
    p.GetAttribLocation(names[i], &attributes[i]);
    if (vertices_->GetVBO(names[i], &vbo) != SR_OK || attributes[i] < 0) continue;
    glBindBuffer(GL_ARRAY_BUFFER, vbo.buffer);
    glVertexAttribPointer(static_cast<GLuint>(attributes[i]), vbo.components, GL_FLOAT, GL_FALSE, 0,
                          nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(attributes[i]));
    if (i == 0) count = vbo.count;
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDrawArrays(GL_TRIANGLES, 0, count);
  for (int a : attributes) {
    if (a >= 0) glDisableVertexAttribArray(static_cast<GLuint>(a));
  }
  p.StopShader();
  return SR_OK;
}

int CGLESSubRender::SetDisplayRect(tagSRRectF* rect, tagSRSetRectType type) {
  if (three_d_) return SR_ERR_SUPPORT;
  if (effect_ == 2 || effect_ == 3 || effect_ == 4 || effect_ == 24) return SR_ERR_SUPPORT;
  if (type != SR_RT_SOURCE && type != SR_RT_DESTINATION) return SR_OK;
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

int CGLESSubRender::SetViewParam(tagSRViewType view, float) {
  if (!three_d_) return SR_ERR_SUPPORT;
  return view < 1 || view > 3 ? SR_ERR_SUPPORT : SR_ERR_SUPPORT;
}

int CGLESSubRender::GetViewParam(tagSRViewType, float* value) const {
  if (!three_d_) return SR_ERR_SUPPORT;
  return value == nullptr ? SR_ERR_PARAM : SR_ERR_SUPPORT;
}

int CGLESSubRender::GetSpecialViewParam(tagSRSpecialViewType, tagSRViewType, float* value) const {
  if (!three_d_) return SR_ERR_SUPPORT;
  return value == nullptr ? SR_ERR_PARAM : SR_ERR_SUPPORT;
}

int CGLESSubRender::GetCaptureSize(int* width, int* height, int* bytes) {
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
    } else {
      return SR_ERR_SUPPORT;  // the fisheye views' sizes come with their effects
    }
  }
  if (w < 16 || h < 16) return SR_ERR_PARAM;
  // Keep the pixel buffer within what a caller can allocate and GL can draw.
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_size);
  if (max_size > 0 && (w > max_size || h > max_size)) return SR_ERR_PARAM;
  capture_width_ = w / 4 * 4;
  capture_height_ = h;
  *width = capture_width_;
  *height = capture_height_;
  *bytes = capture_width_ * capture_height_ * 4;
  return SR_OK;
}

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

int CGLESSubRender::EndCapture(uint8_t* buffer) {
  if (buffer != nullptr) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, capture_width_, capture_height_, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(saved_framebuffer_));
  capturing_ = false;
  return SR_OK;
}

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
        sharpness_ = flutter_ ? value * 10 : value;
      }
      break;
    case SR_PPT_BLUR:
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

int CGLESSubRender::SetRenderState(tagSRRenderStateType state, float value) {
  if (three_d_) return SR_ERR_SUPPORT;
  const bool on = fabsf(value) >= kTolerance;
  switch (state) {
    case SR_RST_VERTICAL_FLIP:
    case SR_RST_HORIZONTAL_FLIP: {
      bool& flip = state == SR_RST_VERTICAL_FLIP ? vertical_flip_ : horizontal_flip_;
      const bool other = state == SR_RST_VERTICAL_FLIP ? horizontal_flip_ : vertical_flip_;
      if (on && (other || rotation_ != 1)) return SR_ERR_SUPPORT;
      if (flip != on) quad_dirty_ = true;
      flip = on;
      return SR_OK;
    }
    case SR_RST_CULL:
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

int CGLESSubRender::Set3DModelParam(tagSR3DModelParam, float) {
  return SR_ERR_SUPPORT;  // only the cylinder effects take model parameters
}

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

int CGLESSubRender::DoCallBack(int sub) {
  if (sub < 0 || sub > 31) return SR_ERR_PARAM;
  if (plain_callback_ != nullptr) plain_callback_(sub, nullptr, plain_user_);
  if (typed_callback_ == nullptr) return SR_OK;
  if (typed_type_ == 3) {
    GLuint first = textures_[0];
    typed_callback_(sub, &first, typed_user_);
    return SR_OK;
  }
  return SR_ERR_SUPPORT;
}

int CGLESSubRender::SetAnimation(tagSRAnimationType, int, int) {
  return SR_ERR_SUPPORT;  // transitions belong to the animated effects
}
