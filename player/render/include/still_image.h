// The still image of the last picture: 8-bit RGBA pixels wrapped as the platform's image.
#ifndef QV_PLAYER_RENDER_STILL_IMAGE_H_
#define QV_PLAYER_RENDER_STILL_IMAGE_H_

#include <stdint.h>

#include <memory>

#include "platform/image_view.h"

// Pixels of stride 4 x width (alpha premultiplied, last) as an image at the main screen's
// scale; null when they cannot be wrapped.
std::shared_ptr<platform::StillImage> ConvertBitmapRGBA8ToUIImage(const uint8_t* pixels, int width,
                                                                  int height);

#endif  // QV_PLAYER_RENDER_STILL_IMAGE_H_
