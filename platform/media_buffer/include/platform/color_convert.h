// Stands in for the colour conversions of CoreVideo and CoreImage: NV12 video range ("420v")
// to 8-bit RGBA or BGRA and back, BT.601 matrix. Chroma is taken by the nearest sample on the
// way up and as the mean of each 2x2 block on the way down.
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_COLOR_CONVERT_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_COLOR_CONVERT_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/pixel_buffer.h"

namespace platform {

enum class RgbOrder { kRgba, kBgra };

// Planes of `width` x `height` NV12 (both even or odd; the chroma plane has the rounded-up
// half size) to 4 bytes a pixel. Alpha is 255.
void Nv12ToRgb(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride, int width,
               int height, uint8_t* rgb, size_t rgb_stride, RgbOrder order);
// 4 bytes a pixel (alpha ignored) to NV12 planes.
void RgbToNv12(const uint8_t* rgb, size_t rgb_stride, int width, int height, RgbOrder order,
               uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride);

// A whole buffer into another of the same size: 420v to BGRA, BGRA to 420v, or a copy.
// kMediaBufferErrParam for different sizes or a format neither has.
int32_t ConvertPixelBuffer(PixelBuffer* src, PixelBuffer* dst);

// The vector kernels are chosen by a CPU check on first use; true forces the plain ones (tests
// compare both paths).
void UsePlainPixelKernels(bool plain);
bool VectorPixelKernelsAvailable();

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_COLOR_CONVERT_H_
