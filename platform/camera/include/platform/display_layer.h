// Stands in for views, layers and the sample-buffer display layer of the preview: a layer tree
// with names, frames, transforms and sublayers; the display layer keeps its last frame, which
// can be written as PNG, and reports failed rendering with its error. The status-bar
// orientation is environment state that tests and tools set.
#ifndef PLATFORM_CAMERA_INCLUDE_PLATFORM_DISPLAY_LAYER_H_
#define PLATFORM_CAMERA_INCLUDE_PLATFORM_DISPLAY_LAYER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/sample_buffer.h"

namespace platform {

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  virtual ~Layer() = default;
  static std::shared_ptr<Layer> Create() { return std::shared_ptr<Layer>(new Layer()); }

  std::string name() const;
  void set_name(std::string name);
  Rect frame() const;
  void set_frame(Rect frame);
  Rect bounds() const;  // the frame's size at the origin
  AffineTransform transform() const;
  void set_transform(AffineTransform t);

  std::vector<std::shared_ptr<Layer>> sublayers() const;
  std::shared_ptr<Layer> superlayer() const;
  // Inserted at `index` (clamped), taken from its old parent first.
  void InsertSublayer(const std::shared_ptr<Layer>& layer, size_t index);
  void RemoveFromSuperlayer();

 protected:
  Layer() = default;
  mutable std::mutex mutex_;

 private:
  std::string name_;
  Rect frame_;
  AffineTransform transform_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
};

inline constexpr const char* kLayerVideoGravityResize = "Resize";
inline constexpr const char* kLayerVideoGravityResizeAspect = "ResizeAspect";
inline constexpr const char* kLayerVideoGravityResizeAspectFill = "ResizeAspectFill";

class SampleBufferDisplayLayer : public Layer {
 public:
  enum class Status { kUnknown, kRendering, kFailed };
  static std::shared_ptr<SampleBufferDisplayLayer> Create() {
    return std::shared_ptr<SampleBufferDisplayLayer>(new SampleBufferDisplayLayer());
  }

  std::string video_gravity() const;
  void set_video_gravity(std::string g);
  Status status() const;
  std::string error() const;
  bool IsReadyForMoreMediaData() const;
  // Keeps the sample's picture as the shown frame.
  void Enqueue(const std::shared_ptr<SampleBuffer>& sample);
  // Drops what is queued and clears a failure.
  void Flush();
  std::shared_ptr<PixelBuffer> last_frame() const;
  uint64_t frames_enqueued() const;
  // The last frame as PNG (RGB); false with the reason.
  bool WritePng(const std::string& path, std::string* error) const;

  // Environment hooks: a rendering failure, and whether it takes more data.
  void FailRendering(std::string error);
  void SetReadyForMoreMediaData(bool ready);

 private:
  SampleBufferDisplayLayer() = default;
  std::string gravity_ = kLayerVideoGravityResizeAspect;
  Status status_ = Status::kUnknown;
  std::string error_;
  bool ready_ = true;
  std::shared_ptr<PixelBuffer> last_;
  uint64_t enqueued_ = 0;
};

// A view of the host's view tree (UIView): frame and bounds, subviews, hidden, the
// autoresizing mask, the content scale factor. Views are handed around as raw pointers
// (windows given to the player); FromHandle tells a live view from anything else.
class View : public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> Create(Rect frame);
  View();
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const std::shared_ptr<Layer>& layer() const { return layer_; }
  Rect bounds() const { return layer_->bounds(); }
  Rect frame() const { return layer_->frame(); }
  // Sets the frame, resizes the subviews that follow their superview's size (autoresizing
  // mask 18) when autoresizesSubviews is on, then lays the view out.
  void SetFrame(Rect frame);

  std::vector<std::shared_ptr<View>> subviews() const;
  std::shared_ptr<View> superview() const;
  // Adds `view` on top, taken from its old superview first.
  void AddSubview(const std::shared_ptr<View>& view);
  void RemoveFromSuperview();

  bool hidden() const;
  void SetHidden(bool hidden);
  uint32_t autoresizing_mask() const;
  void SetAutoresizingMask(uint32_t mask);
  bool autoresizes_subviews() const;
  void SetAutoresizesSubviews(bool on);
  double content_scale_factor() const;
  void SetContentScaleFactor(double scale);

  // Re-layout (layoutSubviews); subclasses extend it and call this one.
  virtual void LayoutSubviews() {}

  // The live view behind a window handle, or null for anything that is not one (the kind test
  // of a handle the caller gives).
  static View* FromHandle(const void* handle);
  static size_t LiveCount();

  static constexpr uint32_t kFlexibleWidth = 2;
  static constexpr uint32_t kFlexibleHeight = 16;

 protected:
  std::shared_ptr<Layer> layer_;

 private:
  mutable std::mutex tree_mutex_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<View> superview_;
  bool hidden_ = false;
  uint32_t autoresizing_mask_ = 0;
  bool autoresizes_subviews_ = true;
  double content_scale_factor_ = 1.0;
};

// 1 portrait, 2 portrait upside down, 3 landscape left, 4 landscape right (the interface's
// numbering).
int StatusBarOrientation();
void SetStatusBarOrientation(int orientation);

}  // namespace platform

#endif  // PLATFORM_CAMERA_INCLUDE_PLATFORM_DISPLAY_LAYER_H_
