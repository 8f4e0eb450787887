// Owners of one kind of OpenGL ES object each: textures (plain, or planes of a pixel buffer
// through the platform texture cache), render targets, named vertex buffers and programs.
// Used on the rendering thread with the handle's context current.
#ifndef RENDER_SR_SRC_GLES_RESOURCES_H_
#define RENDER_SR_SRC_GLES_RESOURCES_H_

#include <GLES2/gl2.h>

#include <map>
#include <memory>
#include <string>

#include "platform/gl_texture_cache.h"

// Kinds of GLESTexture::SetData.
enum en_pixel_format {
  kTexAlpha = 0,
  kTexRgb = 1,
  kTexRgba = 2,
  kTexRgb565 = 3,
  kTexLuminance = 4,
  kTexLuminanceAlpha = 5,
  kTexPlatformLuma = 6,    // plane 0 of a pixel buffer, full size, unit 0
  kTexPlatformChroma = 7,  // plane 1 of a pixel buffer, half size, unit 1
};

class GLESTexture {
 public:
  GLESTexture() = default;
  ~GLESTexture();
  GLESTexture(const GLESTexture&) = delete;
  GLESTexture& operator=(const GLESTexture&) = delete;

  void SetIOSSurface(bool on) { platform_ = on; }
  void Create(bool = false, bool = false);
  int SetData(int width, int height, int kind, const void* data);
  GLuint GetTexture() const { return texture_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 0, height_ = 0;
  int kind_ = kTexLuminance;
  GLuint texture_ = 0;
  std::unique_ptr<platform::GlTextureCache> cache_;
  std::shared_ptr<platform::GlCacheTexture> planes_[2];
  bool platform_ = false;
};

class GLESRenderTarget {
 public:
  GLESRenderTarget() = default;
  ~GLESRenderTarget();
  GLESRenderTarget(const GLESRenderTarget&) = delete;
  GLESRenderTarget& operator=(const GLESRenderTarget&) = delete;

  void CreateFBO();
  void AttachTexture(GLuint texture);
  void Create(int width, int height, bool mipmap);
  void Resize(int width, int height, bool mipmap);
  GLuint GetTexture() const { return texture_; }
  GLuint GetFBO() const { return fbo_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void MakeStorage(bool mipmap);
  int width_ = 0, height_ = 0;
  GLuint texture_ = 0, fbo_ = 0, depth_ = 0;
};

struct stVBO {
  GLuint buffer = 0;
  int components = 0;
  int count = 0;
};

class GLESVertexBuffer {
 public:
  GLESVertexBuffer() = default;
  ~GLESVertexBuffer();
  GLESVertexBuffer(const GLESVertexBuffer&) = delete;
  GLESVertexBuffer& operator=(const GLESVertexBuffer&) = delete;

  int Create(const std::string& name);
  int SetData(const std::string& name, int count, int components, const float* data);
  int GetVBO(const std::string& name, stVBO* out) const;

 private:
  std::map<std::string, stVBO> buffers_;
};

class GLESShaderManager {
 public:
  GLESShaderManager() = default;
  ~GLESShaderManager() { Release(); }
  GLESShaderManager(const GLESShaderManager&) = delete;
  GLESShaderManager& operator=(const GLESShaderManager&) = delete;

  int InitShader(const char* vertex, const char* fragment);
  int StartShader();
  int StopShader();
  int SetMatrix(const char* name, const float* matrix);
  int SetVector(const char* name, const float* vector);
  int SetInt(const char* name, int value);
  int SetFloat(const char* name, float value);
  int SetTexture(const char* name, int unit, GLuint texture, bool = false, bool = false);
  int GetAttribLocation(const char* name, int* out);
  void Release();
  GLuint program() const { return program_; }

 private:
  int LoadShader(const char* source, GLenum type, GLuint* out);
  int Uniform(const char* name, GLint* location);
  GLuint program_ = 0, vertex_ = 0, fragment_ = 0;
};

// True while a context is current on the calling thread (GL objects can be deleted).
bool GlContextCurrent();

#endif  // RENDER_SR_SRC_GLES_RESOURCES_H_
