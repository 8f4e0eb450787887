// Stands in for EAGLContext and CAEAGLLayer: OpenGL ES 2 contexts on Mesa's surfaceless EGL
// (current per thread, share groups for contexts that see each other's objects) and a layer
// whose renderbuffer storage "from the drawable" is its bounds x contents scale in RGBA8, and
// whose presentRenderbuffer keeps the presented frame: a count, and the RGBA rows (top first)
// read back only when asked, by a capture request or an observer.
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_EAGL_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_EAGL_H_

#include <GLES2/gl2.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gl_context.h"

namespace platform {

class EaglLayer;

// One presented frame read back: width x height RGBA, the top row first.
struct PresentedFrame {
  int width = 0, height = 0;
  uint64_t index = 0;  // 1 for the first presented frame
  std::vector<uint8_t> rgba;
};

class EaglContext : public std::enable_shared_from_this<EaglContext> {
 public:
  // API 2 (OpenGL ES 2) or 1 (not available here: null). With `share`, the new context is in
  // its share group and takes its API.
  static std::shared_ptr<EaglContext> Create(int api, const EaglContext* share = nullptr);
  ~EaglContext();

  int api() const { return api_; }
  GlContext* gl() const { return gl_.get(); }

  // setCurrentContext: makes `context` current on the calling thread, or with null leaves the
  // thread without one. False when EGL refuses (current on another thread).
  static bool SetCurrent(EaglContext* context);
  static EaglContext* Current();

  // renderbufferStorage:fromDrawable: gives the bound renderbuffer (this context current)
  // storage of the layer's pixel size, RGBA8; false for an empty layer.
  bool RenderbufferStorageFromDrawable(EaglLayer* layer);
  // presentRenderbuffer: shows the bound renderbuffer in its layer (read from the bound
  // framebuffer); false when the renderbuffer has no layer.
  bool PresentRenderbuffer();

 private:
  EaglContext() = default;
  int api_ = 2;
  std::unique_ptr<GlContext> gl_;
  std::mutex mutex_;
  std::map<GLuint, std::weak_ptr<EaglLayer>> layers_;  // renderbuffer name -> layer
};

class EaglLayer : public std::enable_shared_from_this<EaglLayer> {
 public:
  using Observer = std::function<void(const PresentedFrame&)>;
  static std::shared_ptr<EaglLayer> Create() { return std::shared_ptr<EaglLayer>(new EaglLayer); }

  // Bounds in points and the contents scale: the drawable is their product in pixels.
  void SetBounds(double width, double height);
  void SetContentsScale(double scale);
  void SetOpaque(bool opaque);
  bool opaque() const;
  void SetRetainedBacking(bool retained);
  int pixel_width() const;
  int pixel_height() const;

  uint64_t presented_count() const;
  // The next presented frame is read back and kept (LastCapture).
  void RequestCapture();
  bool LastCapture(PresentedFrame* out) const;
  // Called on the presenting thread with every presented frame (read back for it); null ends.
  void SetObserver(Observer observer);

 private:
  friend class EaglContext;
  EaglLayer() = default;
  void Presented(int width, int height);
  mutable std::mutex mutex_;
  double width_ = 0, height_ = 0, scale_ = 1;
  bool opaque_ = false, retained_ = false, capture_ = false;
  uint64_t presented_ = 0;
  PresentedFrame last_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_EAGL_H_
