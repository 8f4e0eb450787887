// The framework's graph: sources and filters hand their output framebuffer to targets, each
// at a texture index, and signal each new frame with its time. Everything runs on the
// processing queue.
#ifndef PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_OUTPUT_H_
#define PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_OUTPUT_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/gpu_context.h"
#include "platform/gpu_framebuffer.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace platform::gpu {

// What takes frames.
class Input {
 public:
  virtual ~Input() = default;
  virtual void SetInputSize(Size size, int texture_index) = 0;
  virtual void SetInputFramebuffer(std::shared_ptr<Framebuffer> framebuffer, int texture_index) = 0;
  virtual void NewFrameReady(MediaTime time, int texture_index) = 0;
  // The index a target added without one takes.
  virtual int NextAvailableTextureIndex() const { return 0; }
};

// What gives frames: its targets (in the order added) and its latest output.
class Output {
 public:
  using Target = std::pair<std::shared_ptr<Input>, int>;
  virtual ~Output() = default;

  void AddTarget(std::shared_ptr<Input> target);
  virtual void AddTarget(std::shared_ptr<Input> target, int texture_index);
  virtual void RemoveTarget(const std::shared_ptr<Input>& target);
  virtual void RemoveAllTargets();
  virtual std::vector<Target> Targets() const;

  // Renders at `size` whatever the input's size; an empty size follows the input again.
  virtual void ForceProcessingAtSize(Size size);
  Size forced_size() const;
  // Keeps the next rendered frame so NewPixelBufferFromCurrentlyProcessedOutput can read it.
  virtual void UseNextFrameForImageCapture() {}
  // That frame as a new pixel buffer of `format` (420v or BGRA); waits at most 3 s of host
  // time for it; null after the wait, or where this output renders nothing.
  virtual std::shared_ptr<PixelBuffer> NewPixelBufferFromCurrentlyProcessedOutput(uint32_t format) {
    return nullptr;
  }
  std::shared_ptr<Framebuffer> FramebufferForOutput() const { return output_framebuffer_; }

 protected:
  std::shared_ptr<Framebuffer> output_framebuffer_;

 private:
  mutable std::mutex mutex_;
  std::vector<Target> targets_;
  Size forced_size_;
};

// A filter or a group of them: both ends of the graph.
class Operation : public Output, public Input {};

// A source at the head of a graph: delivers a framebuffer to every target in order (input
// size, framebuffer, new frame, one target after the other).
class ImageSource : public Output {
 protected:
  void DeliverFramebuffer(std::shared_ptr<Framebuffer> framebuffer, MediaTime time);
};

// The time the framework waits for a frame to capture.
inline constexpr int64_t kCaptureWaitNs = 3'000'000'000;

}  // namespace platform::gpu

#endif  // PLATFORM_IMAGE_PROCESSING_INCLUDE_PLATFORM_GPU_OUTPUT_H_
