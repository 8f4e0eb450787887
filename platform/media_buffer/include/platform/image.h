// Stands in for CIImage: an image over a pixel buffer with its extent, on which crops and
// affine transforms are only recorded; rendering into a pixel buffer samples the source
// through them once (bilinear), converting between 420v and BGRA where the formats differ.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_IMAGE_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_IMAGE_H_

#include <stdint.h>

#include <memory>

#include "platform/pixel_buffer.h"

namespace platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  static AffineTransform Translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform Scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // This transform, then `next`.
  AffineTransform Then(const AffineTransform& next) const;
  bool Invert(AffineTransform* out) const;
};

class Image {
 public:
  static std::shared_ptr<Image> WithPixelBuffer(std::shared_ptr<PixelBuffer> buffer);

  Rect extent() const { return extent_; }
  const std::shared_ptr<PixelBuffer>& source() const { return source_; }
  // The part of the image inside `rect`.
  std::shared_ptr<Image> Cropped(const Rect& rect) const;
  // The image moved by `t`; its extent is the bounding box of the moved one.
  std::shared_ptr<Image> Transformed(const AffineTransform& t) const;
  // Draws the image's region (0, 0, width, height) into `dst` (420v or BGRA); what lies outside
  // the extent is black. kMediaBufferErrBadFormat for a format neither has.
  int32_t Render(PixelBuffer* dst) const;

 private:
  Image() = default;
  int32_t RenderSameFormat(PixelBuffer* dst) const;
  std::shared_ptr<PixelBuffer> source_;
  AffineTransform to_image_;  // source pixel space to image space
  Rect extent_;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_IMAGE_H_
