// Image helpers of the camera path: a centred crop to a target size, recorded on the image,
// and an image rendered into a new pixel buffer.
#ifndef MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_HELPER_H_
#define MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_HELPER_H_

#include <stdint.h>

#include <memory>

#include "platform/image.h"
#include "platform/pixel_buffer.h"

class QVRTCMediaHelper {
 public:
  // The largest rectangle of the target's aspect ratio centred in (0, 0, width, height),
  // moved to the origin and scaled by target width / crop width.
  static std::shared_ptr<platform::Image> cropImage(const std::shared_ptr<platform::Image>& image,
                                                    double width, double height);
  // A new buffer of the image's size (truncated) and `format`, the image drawn into it; null
  // when the size or the format does not fit.
  static std::shared_ptr<platform::PixelBuffer> newPixelBufferWithImage(
      const std::shared_ptr<platform::Image>& image, uint32_t format);
};

#endif  // MEDIA_INCLUDE_MEDIA_QVRTC_MEDIA_HELPER_H_
