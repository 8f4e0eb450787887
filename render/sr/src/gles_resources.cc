/*
 * Owns OpenGL ES names for textures, off-screen targets, named vertex buffers and shader programs,
 * and turns bad input or GL failures into SR_ERR codes. Objects start empty: Create or InitShader
 * obtains the GL names, SetData fills storage, and a draw then binds them, with the uniform
 * setters acting on the program that StartShader made current. Destructors delete names only while
 * a context is current and otherwise just forget them. Several methods leave their texture bound
 * and their texture unit active, so callers cannot assume that this state is unchanged.
 */
#include "gles_resources.h"

#include <EGL/egl.h>
#include <stdio.h>
#include <syslog.h>

#include <vector>

#include "sr_api.h"

bool GlContextCurrent() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

namespace {

// Acts on whatever texture is bound to the active unit. Clamping matters because the GL default is
// GL_REPEAT, with which ES 2.0 cannot sample a texture whose sides are not powers of two.
void SetSampling(GLenum min_filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// The plane textures go before the cache they came from. In platform mode texture_ is only a copy
// of a plane's name, so it must not be deleted here as well.
GLESTexture::~GLESTexture() {
  planes_[0].reset();
  planes_[1].reset();
  cache_.reset();
  if (texture_ != 0 && !platform_ && GlContextCurrent()) glDeleteTextures(1, &texture_);
}

// A second call does nothing. The new name has no storage until SetData, and it stays bound to the
// active unit.
void GLESTexture::Create(bool, bool) {
  if (texture_ != 0) return;
  if (platform_) return;  // its name comes from the texture cache at the first upload
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  SetSampling(GL_LINEAR);
}

// A plain texture needs Create first. For pixel buffers, GetTexture afterwards names the plane
// uploaded last, so a caller that needs both planes reads it after each upload.
int GLESTexture::SetData(int width, int height, int kind, const void* data) {
  if (texture_ == 0 && !platform_) return SR_ERR_ORDER;
  width_ = width;
  height_ = height;
  kind_ = kind;
  if (kind == kTexPlatformLuma || kind == kTexPlatformChroma) {
    if (!cache_) {
      int status = 0;
      cache_ = platform::GlTextureCache::Create(&status);
      if (!cache_) {
        syslog(LOG_ERR, "Error at CVOpenGLESTextureCacheCreate %d", status);
        return SR_ERR_SUPPORT;
      }
    }
    const int plane = kind == kTexPlatformLuma ? 0 : 1;
    // The old plane is let go before the flush, so the cache no longer finds it held by this
    // object.
    planes_[plane].reset();
    cache_->Flush();
    // The bind further down lands on the unit chosen here: luma on 0, chroma on 1.
    glActiveTexture(plane == 0 ? GL_TEXTURE0 : GL_TEXTURE1);
    auto* buffer = static_cast<platform::PixelBuffer*>(const_cast<void*>(data));
    // The caller passes the full picture size for both planes. With 1920x1080 the chroma plane
    // becomes 960x540 texels of two components each.
    planes_[plane] =
        plane == 0 ? cache_->CreateTexture(buffer, 0, GL_LUMINANCE, width, height)
                   : cache_->CreateTexture(buffer, 1, GL_LUMINANCE_ALPHA, width / 2, height / 2);
    if (!planes_[plane]) {
      syslog(LOG_ERR, "Get GLTexture Failed!");
      return SR_ERR_SUPPORT;
    }
    texture_ = planes_[plane]->name();
    glBindTexture(GL_TEXTURE_2D, texture_);
    SetSampling(GL_LINEAR);
    return SR_OK;
  }
  // Indexed by kind, so the order must follow en_pixel_format from 0 to 5. Kind 3 shares GL_RGB
  // with kind 1 and differs only in the packed 16-bit type given to glTexImage2D.
  static const GLenum kFormats[] = {GL_ALPHA, GL_RGB,       GL_RGBA,
                                    GL_RGB,   GL_LUMINANCE, GL_LUMINANCE_ALPHA};
  if (kind < 0 || kind > kTexLuminanceAlpha) return SR_OK;
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Rows are read as tightly packed. With GL's default alignment of 4, an alpha row 5 pixels wide
  // would be taken as 8 bytes and the picture would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, kFormats[kind], width, height, 0, kFormats[kind],
               kind == kTexRgb565 ? GL_UNSIGNED_SHORT_5_6_5 : GL_UNSIGNED_BYTE, data);
  return SR_OK;
}

GLESRenderTarget::~GLESRenderTarget() {
  if (!GlContextCurrent()) return;
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  if (depth_ != 0) glDeleteRenderbuffers(1, &depth_);
}

// Makes a framebuffer without storage, to be completed by AttachTexture. Create then returns at
// once, because fbo_ is already set.
void GLESRenderTarget::CreateFBO() {
  if (fbo_ == 0) glGenFramebuffers(1, &fbo_);
}

// The attached texture stays the caller's: it is not stored, so the destructor does not delete it.
// The earlier framebuffer binding is put back.
void GLESRenderTarget::AttachTexture(GLuint texture) {
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

// Gives the existing names new storage, so GetTexture and GetFBO stay valid across a resize while
// the old pixels are lost. The framebuffer binding is restored, but the texture and renderbuffer
// bindings are not.
void GLESRenderTarget::MakeStorage(bool mipmap) {
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  SetSampling(mipmap ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width_, height_);
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

void GLESRenderTarget::Create(int width, int height, bool mipmap) {
  if (texture_ != 0 || fbo_ != 0) return;
  width_ = width;
  height_ = height;
  glGenTextures(1, &texture_);
  glGenRenderbuffers(1, &depth_);
  glGenFramebuffers(1, &fbo_);
  MakeStorage(mipmap);
}

// Needs an earlier Create, since it generates no names itself.
void GLESRenderTarget::Resize(int width, int height, bool mipmap) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  MakeStorage(mipmap);
}

GLESVertexBuffer::~GLESVertexBuffer() {
  if (!GlContextCurrent()) return;
  for (auto& [name, vbo] : buffers_) glDeleteBuffers(1, &vbo.buffer);
}

// A name can be made only once; a duplicate is refused so that the first buffer's GL name is not
// overwritten and lost.
int GLESVertexBuffer::Create(const std::string& name) {
  if (buffers_.count(name) != 0) return SR_ERR_PARAM;
  stVBO vbo;
  glGenBuffers(1, &vbo.buffer);
  buffers_[name] = vbo;
  return SR_OK;
}

// count is in vertices, not floats: 6 vertices of 2 components upload 48 bytes. One to four
// components is the range glVertexAttribPointer accepts.
int GLESVertexBuffer::SetData(const std::string& name, int count, int components,
                              const float* data) {
  if (data == nullptr || count < 1 || components < 1 || components > 4) return SR_ERR_PARAM;
  auto it = buffers_.find(name);
  if (it == buffers_.end()) return SR_ERR_PARAM;
  glBindBuffer(GL_ARRAY_BUFFER, it->second.buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * components * sizeof(float), data,
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  it->second.count = count;
  it->second.components = components;
  return SR_OK;
}

int GLESVertexBuffer::GetVBO(const std::string& name, stVBO* out) const {
  if (out == nullptr) return SR_ERR_PARAM;
  auto it = buffers_.find(name);
  if (it == buffers_.end()) return SR_ERR_PARAM;
  *out = it->second;
  return SR_OK;
}

int GLESShaderManager::LoadShader(const char* source, GLenum type, GLuint* out) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) return SR_ERR_SHADER;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating zero, so 1 means an empty log.
    if (length > 1) {
      std::vector<char> log(static_cast<size_t>(length));
      glGetShaderInfoLog(shader, length, nullptr, log.data());
      printf("Shader Compile Log:%s\n", log.data());
    }
    glDeleteShader(shader);
    return SR_ERR_SHADER;
  }
  *out = shader;
  return SR_OK;
}

// Once a program is linked, new sources are ignored until Release. Each failure path releases what
// was built and leaves program_ at 0, so a later call can try again.
int GLESShaderManager::InitShader(const char* vertex, const char* fragment) {
  if (program_ != 0) return SR_OK;
  if (vertex == nullptr || fragment == nullptr) return SR_ERR_PARAM;
  if (LoadShader(vertex, GL_VERTEX_SHADER, &vertex_) != SR_OK ||
      LoadShader(fragment, GL_FRAGMENT_SHADER, &fragment_) != SR_OK) {
    Release();
    return SR_ERR_SHADER;
  }
  program_ = glCreateProgram();
  if (program_ == 0) {
    Release();
    return SR_ERR_SHADER;
  }
  glAttachShader(program_, vertex_);
  glAttachShader(program_, fragment_);
  glLinkProgram(program_);
  GLint linked = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    Release();
    return SR_ERR_SHADER;
  }
  return SR_OK;
}

int GLESShaderManager::StartShader() {
  glUseProgram(program_);
  return SR_OK;
}

int GLESShaderManager::StopShader() {
  glUseProgram(0);
  return SR_OK;
}

// GL reports -1 for a name the program lacks or has optimised away. That becomes SR_ERR_PARAM, and
// nothing is set.
int GLESShaderManager::Uniform(const char* name, GLint* location) {
  if (program_ == 0) return SR_ERR_ORDER;
  *location = glGetUniformLocation(program_, name);
  return *location < 0 ? SR_ERR_PARAM : SR_OK;
}

int GLESShaderManager::SetMatrix(const char* name, const float* matrix) {
  if (name == nullptr || matrix == nullptr) return SR_ERR_PARAM;
  GLint at = -1;
  if (int r = Uniform(name, &at); r != SR_OK) return r;
  // ES 2.0 accepts only GL_FALSE for transpose, so the 16 floats must already be in the layout the
  // shader expects.
  glUniformMatrix4fv(at, 1, GL_FALSE, matrix);
  return SR_OK;
}

int GLESShaderManager::SetVector(const char* name, const float* vector) {
  if (name == nullptr || vector == nullptr) return SR_ERR_PARAM;
  GLint at = -1;
  if (int r = Uniform(name, &at); r != SR_OK) return r;
  glUniform4fv(at, 1, vector);
  return SR_OK;
}

int GLESShaderManager::SetInt(const char* name, int value) {
  if (name == nullptr) return SR_ERR_PARAM;
  GLint at = -1;
  if (int r = Uniform(name, &at); r != SR_OK) return r;
  glUniform1i(at, value);
  return SR_OK;
}

int GLESShaderManager::SetFloat(const char* name, float value) {
  if (name == nullptr) return SR_ERR_PARAM;
  GLint at = -1;
  if (int r = Uniform(name, &at); r != SR_OK) return r;
  glUniform1f(at, value);
  return SR_OK;
}

int GLESShaderManager::SetTexture(const char* name, int unit, GLuint texture, bool, bool) {
  if (name == nullptr || unit < 0 || texture == 0) return SR_ERR_PARAM;
  if (program_ == 0) return SR_ERR_ORDER;
  // The texture is bound before the sampler is looked up, so it stays bound to this unit even when
  // the name is not found.
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint at = -1;
  if (int r = Uniform(name, &at); r != SR_OK) return r;
  glUniform1i(at, unit);
  return SR_OK;
}

// Unlike Uniform, a missing attribute still returns SR_OK, with -1 in out; the caller has to test
// for it.
int GLESShaderManager::GetAttribLocation(const char* name, int* out) {
  if (name == nullptr || out == nullptr) return SR_ERR_PARAM;
  if (program_ == 0) return SR_ERR_ORDER;
  *out = glGetAttribLocation(program_, name);
  return SR_OK;
}

// Without a context the names can only be forgotten. Zeroing them also lets InitShader build a new
// program in this object.
void GLESShaderManager::Release() {
  if (!GlContextCurrent()) {
    program_ = vertex_ = fragment_ = 0;
    return;
  }
  if (program_ != 0) {
    if (vertex_ != 0) glDetachShader(program_, vertex_);
    if (fragment_ != 0) glDetachShader(program_, fragment_);
    glDeleteProgram(program_);
  }
  if (vertex_ != 0) glDeleteShader(vertex_);
  if (fragment_ != 0) glDeleteShader(fragment_);
  program_ = vertex_ = fragment_ = 0;
}
