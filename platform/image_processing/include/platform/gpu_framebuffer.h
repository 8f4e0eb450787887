// The framework's framebuffer: an RGBA 8-bit texture (linear, clamped) with a framebuffer
// object around it, reused through a cache by size. Its GL objects live in the processing
// context's share group and are deleted on the processing queue.
#ifndef PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FRAMEBUFFER_H_
#define PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FRAMEBUFFER_H_

#include <GLES3/gl3.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/gpu_context.h"

namespace platform::gpu {

class Framebuffer {
 public:
  // A new texture of `size` with its framebuffer object; null when GL refuses. On the
  // processing queue with the context current.
  static std::shared_ptr<Framebuffer> Create(Size size);
  // Wraps `texture` (already of `size`) and takes it over: deleted with the framebuffer.
  static std::shared_ptr<Framebuffer> WithTexture(Size size, GLuint texture);
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;

  Size size() const { return size_; }
  GLuint texture() const { return texture_; }
  // Binds its framebuffer object (made on first use) and sets the viewport to it.
  bool Activate();
  // Its pixels, rows as stored (texture row 0 first), 4 bytes each.
  bool ReadRgba(std::vector<uint8_t>* out);

 private:
  friend class FramebufferCache;
  Framebuffer() = default;
  Size size_;
  GLuint texture_ = 0;
  GLuint fbo_ = 0;
};

// Framebuffers handed out by size and taken back when their last user lets go, so a chain
// running at one size allocates nothing per frame.
class FramebufferCache {
 public:
  explicit FramebufferCache(size_t max_idle = 24) : max_idle_(max_idle) {}
  ~FramebufferCache();
  // On the processing queue with the context current.
  std::shared_ptr<Framebuffer> Fetch(Size size);
  size_t idle() const;
  void Purge();

 private:
  void Return(std::unique_ptr<Framebuffer> fb);
  size_t max_idle_;
  mutable std::mutex mutex_;
  std::multimap<std::pair<int, int>, std::unique_ptr<Framebuffer>> idle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::gpu

#endif  // PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_FRAMEBUFFER_H_
