/*
 * Builds still images from a private copy of the caller's RGBA bytes, then lets views share
 * ownership of them.
 */
#include "platform/image_view.h"

#include <string.h>

namespace platform {

std::shared_ptr<StillImage> StillImage::WithRgba8(const uint8_t* rgba, int width, int height,
                                                  double scale) {
  // Writing the test as !(scale > 0) refuses NaN as well. The side limit keeps the copy below at
  // no more than 4 * 16384 * 16384 bytes, or 1 GiB.
  if (rgba == nullptr || width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
      !(scale > 0)) {
    return nullptr;
  }
  std::shared_ptr<StillImage> image(new StillImage());
  image->width_ = width;
  image->height_ = height;
  image->scale_ = scale;
  image->rgba_.assign(rgba, rgba + size_t{4} * static_cast<size_t>(width) * height);
  return image;
}

std::shared_ptr<ImageView> ImageView::Create(Rect frame, std::shared_ptr<StillImage> image) {
  auto view = std::make_shared<ImageView>();
  view->SetFrame(frame);
  view->image_ = std::move(image);
  return view;
}

std::shared_ptr<StillImage> ImageView::image() const {
  std::lock_guard<std::mutex> g(mutex_);
  return image_;
}

}  // namespace platform
