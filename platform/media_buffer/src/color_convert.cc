/*
 * Converts images between NV12 and four-byte RGB by handing rows to the active pixel kernels, and
 * copies or converts whole pixel buffers on top of that. The buffer-level call checks sizes and
 * formats, locks both buffers, picks a copy or one of the two directions, then unlocks.
 */
#include "platform/color_convert.h"

#include <algorithm>

#include "pixel_kernels.h"
#include "platform/block_buffer.h"

namespace platform {

void Nv12ToRgb(const uint8_t* y, size_t y_stride, const uint8_t* uv, size_t uv_stride, int width,
               int height, uint8_t* rgb, size_t rgb_stride, RgbOrder order) {
  const pixel_kernels::Kernels& k = pixel_kernels::Active();
  // Offset of red in a pixel; the kernels find blue at 2 minus this.
  const int r_at = order == RgbOrder::kRgba ? 0 : 2;
  for (int j = 0; j < height; ++j) {
    // Two luma rows share one chroma row, so rows 4 and 5 both read chroma row 2.
    k.nv12_row_to_rgb(y + j * y_stride, uv + (j / 2) * uv_stride, rgb + j * rgb_stride, width,
                      r_at);
  }
}

void RgbToNv12(const uint8_t* rgb, size_t rgb_stride, int width, int height, RgbOrder order,
               uint8_t* y, size_t y_stride, uint8_t* uv, size_t uv_stride) {
  const pixel_kernels::Kernels& k = pixel_kernels::Active();
  const int r_at = order == RgbOrder::kRgba ? 0 : 2;
  for (int j = 0; j < height; j += 2) {
    // An odd last row pairs with itself; its luma is written twice to the same place.
    const int j1 = std::min(j + 1, height - 1);
    k.rgb_rows_to_nv12(rgb + j * rgb_stride, rgb + j1 * rgb_stride, y + j * y_stride,
                       y + j1 * y_stride, uv + (j / 2) * uv_stride, width, r_at);
  }
}

int32_t ConvertPixelBuffer(PixelBuffer* src, PixelBuffer* dst) {
  if (src == nullptr || dst == nullptr || src->width() != dst->width() ||
      src->height() != dst->height()) {
    return kMediaBufferErrParam;
  }
  const uint32_t sf = src->format(), df = dst->format();
  const bool known = (sf == kPixelFormat420v || sf == kPixelFormatBGRA) &&
                     (df == kPixelFormat420v || df == kPixelFormatBGRA);
  if (!known) return kMediaBufferErrParam;
  // Both locks must precede the BaseAddress calls below, which give null for an unlocked buffer.
  src->Lock(kPixelBufferLockReadOnly);
  dst->Lock(0);
  const int w = src->width(), h = src->height();
  if (sf == df) {
    for (size_t p = 0; p < src->plane_count(); ++p) {
      // Only the visible bytes are copied because the two strides may differ. An NV12 chroma plane
      // has two bytes per position, so a 1920-wide image has 960 x 2 = 1920 bytes in that row.
      const size_t row =
          static_cast<size_t>(src->PlaneWidth(p)) * (sf == kPixelFormatBGRA ? 4 : p + 1);
      for (int j = 0; j < src->PlaneHeight(p); ++j) {
        std::copy_n(src->BaseAddress(p) + j * src->BytesPerRow(p), row,
                    dst->BaseAddress(p) + j * dst->BytesPerRow(p));
      }
    }
  } else if (sf == kPixelFormat420v) {
    Nv12ToRgb(src->BaseAddress(0), src->BytesPerRow(0), src->BaseAddress(1), src->BytesPerRow(1), w,
              h, dst->BaseAddress(0), dst->BytesPerRow(0), RgbOrder::kBgra);
  } else {
    RgbToNv12(src->BaseAddress(0), src->BytesPerRow(0), w, h, RgbOrder::kBgra, dst->BaseAddress(0),
              dst->BytesPerRow(0), dst->BaseAddress(1), dst->BytesPerRow(1));
  }
  dst->Unlock(0);
  src->Unlock(kPixelBufferLockReadOnly);
  return kMediaBufferNoErr;
}

}  // namespace platform
