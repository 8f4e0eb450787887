// Stands in for CVOpenGLESTextureCache: textures made from the planes of a "420v" pixel
// buffer for the current context (the luma plane as luminance, the CbCr plane as
// luminance-alpha). Linux has no zero-copy path, so each plane is uploaded on its own.
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_GL_TEXTURE_CACHE_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_GL_TEXTURE_CACHE_H_

#include <GLES2/gl2.h>

#include <memory>

#include "platform/pixel_buffer.h"

namespace platform {

class GlTextureCache;

// One plane's texture; deleted (with the context current) when the last reference goes.
class GlCacheTexture {
 public:
  ~GlCacheTexture();
  GlCacheTexture(const GlCacheTexture&) = delete;
  GlCacheTexture& operator=(const GlCacheTexture&) = delete;
  GLuint name() const { return name_; }
  GLenum target() const { return GL_TEXTURE_2D; }

 private:
  friend class GlTextureCache;
  GlCacheTexture() = default;
  GLuint name_ = 0;
};

class GlTextureCache {
 public:
  // Null when no context is current on the calling thread (or the test hook says so).
  static std::unique_ptr<GlTextureCache> Create(int* status = nullptr);
  ~GlTextureCache() = default;

  // A texture of plane `plane` of `buffer` (`format` GL_LUMINANCE or GL_LUMINANCE_ALPHA,
  // `width` x `height` texels of that plane), bound on the active unit. Null when the buffer,
  // the plane, the size or the format do not fit, or when the test hook refuses.
  std::shared_ptr<GlCacheTexture> CreateTexture(PixelBuffer* buffer, size_t plane, GLenum format,
                                                int width, int height);
  // Lets go of textures no longer referenced; nothing is pooled here, so nothing to do.
  void Flush() {}

  // Test hooks: make the next Create or CreateTexture calls fail.
  static void FailCreateForTesting(bool fail);
  static void FailTexturesForTesting(bool fail);
};

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_GL_TEXTURE_CACHE_H_
