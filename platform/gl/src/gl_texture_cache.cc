/*
 * Uploads one plane of a pixel buffer into a new GL texture, whose shared owner deletes the name
 * when the last reference goes. Create needs a current context, and CreateTexture returns null for
 * arguments it can't serve or when GL reports an error. Two process-wide switches force either
 * step to fail.
 */
#include "platform/gl_texture_cache.h"

#include <EGL/egl.h>

#include <atomic>
#include <vector>

namespace platform {
namespace {
std::atomic<bool> g_fail_create{false};
std::atomic<bool> g_fail_textures{false};
}  // namespace

GlCacheTexture::~GlCacheTexture() {
  // Deleting needs a current context; name 0 means none was generated.
  if (name_ != 0 && eglGetCurrentContext() != EGL_NO_CONTEXT) glDeleteTextures(1, &name_);
}

void GlTextureCache::FailCreateForTesting(bool fail) { g_fail_create = fail; }
void GlTextureCache::FailTexturesForTesting(bool fail) { g_fail_textures = fail; }

std::unique_ptr<GlTextureCache> GlTextureCache::Create(int* status) {
  const bool ok = !g_fail_create && eglGetCurrentContext() != EGL_NO_CONTEXT;
  if (status != nullptr) *status = ok ? 0 : -6661;  // kCVReturnInvalidArgument's value
  if (!ok) return nullptr;
  return std::unique_ptr<GlTextureCache>(new GlTextureCache());
}

std::shared_ptr<GlCacheTexture> GlTextureCache::CreateTexture(PixelBuffer* buffer, size_t plane,
                                                              GLenum format, int width,
                                                              int height) {
  if (g_fail_textures || buffer == nullptr || plane >= buffer->plane_count()) return nullptr;
  // Bytes per pixel; 0 marks a format that is refused below.
  const int channels = format == GL_LUMINANCE ? 1 : format == GL_LUMINANCE_ALPHA ? 2 : 0;
  if (channels == 0 || width < 1 || height < 1 || width > buffer->PlaneWidth(plane) ||
      height > buffer->PlaneHeight(plane)) {
    return nullptr;
  }
  const size_t row = static_cast<size_t>(width) * channels;
  const size_t stride = buffer->BytesPerRow(plane);
  if (stride < row || buffer->Lock(kPixelBufferLockReadOnly) != 0) return nullptr;
  // GLES 2 has no row length for uploads: pack rows when the stride has padding.
  const uint8_t* base = buffer->BaseAddress(plane);
  std::vector<uint8_t> packed;
  if (stride != row) {
    packed.resize(row * height);
    for (int y = 0; y < height; ++y) {
      std::copy(base + y * stride, base + y * stride + row, packed.data() + y * row);
    }
    base = packed.data();
  }
  auto texture = std::shared_ptr<GlCacheTexture>(new GlCacheTexture());
  glGenTextures(1, &texture->name_);
  glBindTexture(GL_TEXTURE_2D, texture->name_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, base);
  // glTexImage2D has copied the pixels by the time it returns, so the lock must last until here
  // but no longer.
  buffer->Unlock(kPixelBufferLockReadOnly);
  // Returning null drops the last reference, which deletes the new name.
  if (glGetError() != GL_NO_ERROR) return nullptr;
  return texture;
}

}  // namespace platform
