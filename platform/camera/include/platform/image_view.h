// Stands in for UIImage and UIImageView: an image of 8-bit RGBA pixels (alpha premultiplied,
// last) with its size in pixels and its scale, and a view of the view tree that shows one.
#ifndef PLATFORM_CAMERA_INCLUDE_PLATFORM_IMAGE_VIEW_H_
#define PLATFORM_CAMERA_INCLUDE_PLATFORM_IMAGE_VIEW_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/display_layer.h"

namespace platform {

class StillImage {
 public:
  // A copy of width x height pixels in rows of 4 x width bytes; null for an empty size or
  // a scale that is not positive.
  static std::shared_ptr<StillImage> WithRgba8(const uint8_t* rgba, int width, int height,
                                               double scale);
  int width() const { return width_; }
  int height() const { return height_; }
  double scale() const { return scale_; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }

 private:
  StillImage() = default;
  int width_ = 0, height_ = 0;
  double scale_ = 1;
  std::vector<uint8_t> rgba_;
};

class ImageView : public View {
 public:
  static std::shared_ptr<ImageView> Create(Rect frame, std::shared_ptr<StillImage> image);
  std::shared_ptr<StillImage> image() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StillImage> image_;
};

}  // namespace platform

#endif  // PLATFORM_CAMERA_INCLUDE_PLATFORM_IMAGE_VIEW_H_
