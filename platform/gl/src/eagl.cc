/*
 * Connects EAGL-style contexts to layers, so that presenting a renderbuffer counts a frame and, on
 * demand, copies its pixels. The context must be current first; RenderbufferStorageFromDrawable
 * then files the layer under the bound renderbuffer's name, and PresentRenderbuffer looks that
 * name up and passes the size to EaglLayer::Presented. The context's map and each layer's fields
 * have separate mutexes, and GL reads happen outside both.
 */
#include "platform/eagl.h"

#include <GLES2/gl2ext.h>
#include <string.h>

#include <cmath>

namespace platform {

namespace {
thread_local EaglContext* t_current = nullptr;
}  // namespace

std::shared_ptr<EaglContext> EaglContext::Create(int api, const EaglContext* share) {
  // The requested number counts only without a share context: Create(1) returns null, while
  // Create(1, share) goes on with share's api_.
  if (share == nullptr && api != 2) return nullptr;
  std::shared_ptr<EaglContext> c(new EaglContext());
  c->api_ = share != nullptr ? share->api_ : api;
  c->gl_ = GlContext::Create(GlContext::Api::kGles2, share != nullptr ? share->gl() : nullptr);
  if (c->gl_ == nullptr) return nullptr;
  return c;
}

EaglContext::~EaglContext() {
  // gl_ is destroyed after this body, so a pointer left here would make Current() dereference a
  // dead object.
  if (t_current == this) t_current = nullptr;
}

bool EaglContext::SetCurrent(EaglContext* context) {
  if (context == nullptr) {
    GlContext::ClearCurrent();
    t_current = nullptr;
    return true;
  }
  if (!context->gl_->MakeCurrent()) return false;
  // Set only after EGL agrees, so a refusal leaves the thread's previous context recorded.
  t_current = context;
  return true;
}

EaglContext* EaglContext::Current() {
  // A context made current behind our back (GlContext directly) is not an EAGL one.
  if (t_current != nullptr && !t_current->gl_->IsCurrent()) t_current = nullptr;
  return t_current;
}

bool EaglContext::RenderbufferStorageFromDrawable(EaglLayer* layer) {
  if (layer == nullptr || !gl_->IsCurrent()) return false;
  const int w = layer->pixel_width(), h = layer->pixel_height();
  if (w < 1 || h < 1) return false;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max_size);
  if (w > max_size || h > max_size) return false;
  GLint name = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &name);
  // Name 0 means no renderbuffer is bound, so there is nothing to give storage to.
  if (name == 0) return false;
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, w, h);
  std::lock_guard<std::mutex> g(mutex_);
  // The weak reference does not keep the layer alive. Calling again for the same name, as after a
  // resize, replaces the entry.
  layers_[static_cast<GLuint>(name)] = layer->weak_from_this();
  return true;
}

bool EaglContext::PresentRenderbuffer() {
  if (!gl_->IsCurrent()) return false;
  GLint name = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &name);
  std::shared_ptr<EaglLayer> layer;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = layers_.find(static_cast<GLuint>(name));
    // lock() keeps the layer alive through the call; a layer already destroyed gives null and
    // fails like an unknown name.
    if (it != layers_.end()) layer = it->second.lock();
  }
  if (layer == nullptr) return false;
  GLint w = 0, h = 0;
  // The size is asked of the renderbuffer because the layer's bounds or scale may have changed
  // since its storage was made.
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &w);
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &h);
  layer->Presented(w, h);
  return true;
}

void EaglLayer::SetBounds(double width, double height) {
  std::lock_guard<std::mutex> g(mutex_);
  width_ = width, height_ = height;
}
void EaglLayer::SetContentsScale(double scale) {
  std::lock_guard<std::mutex> g(mutex_);
  scale_ = scale;
}
void EaglLayer::SetOpaque(bool opaque) {
  std::lock_guard<std::mutex> g(mutex_);
  opaque_ = opaque;
}
bool EaglLayer::opaque() const {
  std::lock_guard<std::mutex> g(mutex_);
  return opaque_;
}
void EaglLayer::SetRetainedBacking(bool retained) {
  std::lock_guard<std::mutex> g(mutex_);
  retained_ = retained;
}
int EaglLayer::pixel_width() const {
  std::lock_guard<std::mutex> g(mutex_);
  // The fraction is dropped: 100.5 points at scale 1.5 is 150.75, giving 150. Products under 1,
  // over 16384 or NaN give 0, which the storage call rejects.
  const double v = width_ * scale_;
  return v >= 1 && v <= 16384 ? static_cast<int>(v) : 0;
}
int EaglLayer::pixel_height() const {
  std::lock_guard<std::mutex> g(mutex_);
  const double v = height_ * scale_;
  return v >= 1 && v <= 16384 ? static_cast<int>(v) : 0;
}
uint64_t EaglLayer::presented_count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return presented_;
}
void EaglLayer::RequestCapture() {
  std::lock_guard<std::mutex> g(mutex_);
  capture_ = true;
}
bool EaglLayer::LastCapture(PresentedFrame* out) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (last_.index == 0) return false;
  if (out != nullptr) *out = last_;
  return true;
}
void EaglLayer::SetObserver(Observer observer) {
  std::lock_guard<std::mutex> g(mutex_);
  // Held by shared pointer so that Presented can copy it under the lock and still call it after
  // another thread replaces it.
  observer_ = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
}

void EaglLayer::Presented(int width, int height) {
  std::shared_ptr<Observer> observer;
  bool read;
  uint64_t index;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Every present is counted, even when nothing is read back, so captured indexes can skip
    // numbers.
    index = ++presented_;
    observer = observer_;
    read = capture_ || observer != nullptr;
    capture_ = false;
  }
  if (!read || width < 1 || height < 1) return;
  PresentedFrame f;
  f.width = width, f.height = height, f.index = index;
  f.rgba.resize(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<uint8_t> rows(f.rgba.size());
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // GL returns the bottom row first, so rows are reversed: with height 3, output row 0 comes
    // from row 2 and row 2 from row 0.
    memcpy(&f.rgba[y * stride], &rows[(height - 1 - y) * stride], stride);
  }
  // Called without the mutex, so the observer may use the layer's own methods; LastCapture still
  // gives the earlier frame until it returns.
  if (observer != nullptr) (*observer)(f);
  std::lock_guard<std::mutex> g(mutex_);
  last_ = std::move(f);
}

}  // namespace platform
