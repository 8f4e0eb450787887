/*
 * Holds the GL context used for image processing, the serial queue it runs on and the linked
 * shader programs, and copies images into a bound texture. Callers get onto the queue with RunSync
 * or RunAsync and make the context current with UseProcessingContext before they use GL; Program
 * does that second step itself. mutex_ guards the program map and the error text, while the
 * context and its tried flag rely on the queue alone. DrawImage keeps to itself: it draws on the
 * CPU and uploads into the texture behind the framebuffer bound at the time.
 */
#include "platform/gpu_context.h"

#include <GLES3/gl3.h>

#include <cstdio>

#include "platform/color_convert.h"
#include "platform/gpu_framebuffer.h"

namespace platform::gpu {

ProcessingContext& ProcessingContext::Shared() {
  // Never destroyed: framebuffers and filters may be let go during the process's exit.
  static ProcessingContext* shared = new ProcessingContext();
  return *shared;
}

ProcessingContext::ProcessingContext()
    : queue_(DispatchQueue::CreateSerial("video.processing")),
      cache_(std::make_unique<FramebufferCache>()) {}

void ProcessingContext::RunSync(const std::function<void()>& work) {
  // Queuing and waiting from the serial queue itself would never finish, since the waiting work
  // blocks the work it waits for.
  if (queue_->IsCurrent()) {
    work();
  } else {
    queue_->Sync(work);
  }
}

void ProcessingContext::RunAsync(std::function<void()> work) { queue_->Async(std::move(work)); }

bool ProcessingContext::UseProcessingContext() {
  // The flag is set before the attempt, so a failed creation is not tried again and later calls
  // just return false. It has no lock, so call this on the processing queue.
  if (!context_tried_) {
    context_tried_ = true;
    std::string error;
    context_ = GlContext::Create(GlContext::Api::kGles3, nullptr, &error);
    if (!context_) {
      std::lock_guard<std::mutex> g(mutex_);
      context_error_ = error;
      fprintf(stderr, "video processing: no OpenGL ES 3 context: %s\n", error.c_str());
    }
  }
  return context_ && context_->MakeCurrent();
}

std::string ProcessingContext::context_error() const {
  std::lock_guard<std::mutex> g(mutex_);
  return context_error_;
}

std::shared_ptr<GlProgram> ProcessingContext::Program(const std::string& vertex,
                                                      const std::string& fragment,
                                                      std::string* error) {
  if (!UseProcessingContext()) {
    if (error != nullptr) *error = "no OpenGL ES context: " + context_error();
    return nullptr;
  }
  // Locked only here because UseProcessingContext and context_error take this same non-recursive
  // mutex.
  std::lock_guard<std::mutex> g(mutex_);
  auto key = std::make_pair(vertex, fragment);
  auto it = programs_.find(key);
  if (it != programs_.end()) return it->second;
  std::shared_ptr<GlProgram> program = GlProgram::Create(
      vertex, fragment,
      {"position", "inputTextureCoordinate", "inputTextureCoordinate2", "inputTextureCoordinate3"},
      error);
  // A failed build is not kept, so the next call with the same pair compiles again.
  if (program) programs_.emplace(std::move(key), program);
  return program;
}

bool ImageContext::DrawImage(const Image& image, const Rect& in, const Rect& from) {
  GLint fbo = 0, texture = 0, type = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
  if (fbo == 0) return false;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  if (type != GL_TEXTURE) return false;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &texture);
  const int w = static_cast<int>(in.width), h = static_cast<int>(in.height);
  // The negated tests also turn away NaN. As an example of the placing below, with `from` (10, 20,
  // 100, 50) and `in` 200 by 100, the far corner (110, 70) moves to (100, 50) and scales to (200,
  // 100).
  if (w <= 0 || h <= 0 || !(from.width > 0) || !(from.height > 0) || !image.source()) return false;
  // The part `from` of the image, moved and scaled onto (0, 0, w, h).
  const auto placed =
      image.Cropped(from)
          ->Transformed(AffineTransform::Translation(-from.x, -from.y))
          ->Transformed(AffineTransform::Scale(in.width / from.width, in.height / from.height));
  const uint32_t format = image.source()->format();
  if (!scratch_ || scratch_->width() != w || scratch_->height() != h ||
      scratch_->format() != format) {
    scratch_.reset();
    if (PixelBuffer::Create(w, h, format, &scratch_) != 0) return false;
  }
  if (placed->Render(scratch_.get()) != 0) return false;
  rgba_.resize(static_cast<size_t>(w) * h * 4);
  scratch_->Lock(kPixelBufferLockReadOnly);
  if (format == kPixelFormat420v) {
    Nv12ToRgb(scratch_->BaseAddress(0), scratch_->BytesPerRow(0), scratch_->BaseAddress(1),
              scratch_->BytesPerRow(1), w, h, rgba_.data(), static_cast<size_t>(w) * 4,
              RgbOrder::kRgba);
  } else {
    for (int j = 0; j < h; ++j) {
      const uint8_t* s = scratch_->BaseAddress(0) + j * scratch_->BytesPerRow(0);
      uint8_t* d = rgba_.data() + static_cast<size_t>(j) * w * 4;
      for (int i = 0; i < w; ++i) {
        d[4 * i] = s[4 * i + 2];
        d[4 * i + 1] = s[4 * i + 1];
        d[4 * i + 2] = s[4 * i];
        d[4 * i + 3] = s[4 * i + 3];
      }
    }
  }
  scratch_->Unlock(kPixelBufferLockReadOnly);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Replaces the texels without blending. A rectangle reaching outside the texture is a GL error:
  // nothing is written and the result is false.
  glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(in.x), static_cast<GLint>(in.y), w, h,
                  GL_RGBA, GL_UNSIGNED_BYTE, rgba_.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return glGetError() == GL_NO_ERROR;
}

}  // namespace platform::gpu
