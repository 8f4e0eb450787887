// Stands in for the GPU image-processing framework's context (an OpenGL ES filter-graph
// package): one serial video-processing queue, one shared OpenGL ES 3 context current on it,
// the framebuffer cache, programs shared by text, and the image-rendering context that draws
// images into the bound framebuffer.
#ifndef PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_CONTEXT_H_
#define PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_CONTEXT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/gl_context.h"
#include "platform/gl_program.h"
#include "platform/image.h"

namespace platform::gpu {

// Sizes in pixels, fractional as the framework's are; framebuffers truncate them.
struct Size {
  double width = 0, height = 0;
  bool empty() const { return !(width >= 1 && height >= 1); }
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
  int pixel_width() const { return static_cast<int>(width); }
  int pixel_height() const { return static_cast<int>(height); }
};

class FramebufferCache;

// Draws images into the framebuffer bound on the processing queue (a CIContext on the shared
// drawing context): the image is rendered once on the CPU and uploaded into the bound
// framebuffer's colour texture.
class ImageContext {
 public:
  // Draws the part of `image` inside `from` into `in` (pixels of the bound framebuffer).
  // False when no framebuffer with a texture is bound or the rectangles are empty.
  bool DrawImage(const Image& image, const Rect& in, const Rect& from);

 private:
  std::shared_ptr<PixelBuffer> scratch_;
  std::vector<uint8_t> rgba_;
};

class ProcessingContext {
 public:
  static ProcessingContext& Shared();

  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
  // Runs `work` on the processing queue and returns when it has run; inline on the queue.
  void RunSync(const std::function<void()>& work);
  void RunAsync(std::function<void()> work);
  bool OnProcessingQueue() const { return queue_->IsCurrent(); }

  // On the processing queue: the shared context made current. False (and the reason in
  // context_error(), reported once through the platform log) without OpenGL ES.
  bool UseProcessingContext();
  GlContext* context() const { return context_.get(); }
  std::string context_error() const;

  // A program built from the text once and shared by every filter with the same text; null
  // with the compiler's log. On the processing queue with the context current.
  std::shared_ptr<GlProgram> Program(const std::string& vertex, const std::string& fragment,
                                     std::string* error);
  FramebufferCache& framebuffer_cache() { return *cache_; }
  ImageContext& image_context() { return image_context_; }

 private:
  ProcessingContext();
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<GlContext> context_;
  bool context_tried_ = false;
  std::string context_error_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<GlProgram>> programs_;
  std::unique_ptr<FramebufferCache> cache_;
  ImageContext image_context_;
};

// The attribute locations every program of the framework is linked with.
inline constexpr GLuint kPositionAttribute = 0;
inline constexpr GLuint kTextureCoordinateAttribute = 1;  // then 2 and 3 for later inputs

}  // namespace platform::gpu

#endif  // PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_CONTEXT_H_
