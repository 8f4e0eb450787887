/*
 * Crops and scales images to a target size and renders images into newly created pixel buffers.
 */
#include "media/qvrtc_media_helper.h"

std::shared_ptr<platform::Image> QVRTCMediaHelper::cropImage(
    const std::shared_ptr<platform::Image>& image, double width, double height) {
  if (!image || !(width > 0) || !(height > 0)) return image;
  const platform::Rect e = image->extent();
  const double iw = e.x + e.width, ih = e.y + e.height;  // the rectangle from the origin
  // Tries the full width first and falls back to the full height when that would be too tall. A
  // 1280x720 image for 270x360 would need a height of 1706, so it is cut to 540x720 at x 370 and
  // scaled by 0.5.
  double cw = iw, ch = iw * height / width;
  if (ch > ih) {
    ch = ih;
    cw = ih * width / height;
  }
  const platform::Rect crop{(iw - cw) / 2, (ih - ch) / 2, cw, ch};
  const double scale = width / cw;
  // Moving the crop to the origin first keeps the scaling from shifting it.
  return image->Cropped(crop)
      ->Transformed(platform::AffineTransform::Translation(-crop.x, -crop.y))
      ->Transformed(platform::AffineTransform::Scale(scale, scale));
}

std::shared_ptr<platform::PixelBuffer> QVRTCMediaHelper::newPixelBufferWithImage(
    const std::shared_ptr<platform::Image>& image, uint32_t format) {
  if (!image) return nullptr;
  std::shared_ptr<platform::PixelBuffer> out;
  // Rendering writes every pixel, inside the image or black around it.
  if (platform::PixelBuffer::CreateForOverwrite(static_cast<int32_t>(image->extent().width),
                                                static_cast<int32_t>(image->extent().height),
                                                format, &out) != 0 ||
      image->Render(out.get()) != 0) {
    return nullptr;
  }
  return out;
}
