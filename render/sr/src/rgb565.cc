/*
 * Expands 16-bit pixels with shifts and masks, reading and writing rows without padding between
 * them.
 */
#include "rgb565.h"

#include "sr_api.h"

int RGB565TORGB32(const uint8_t* pixels, int width, int height, uint8_t* out) {
  if (pixels == nullptr || out == nullptr) return SR_ERR_PARAM;
  if (height <= 0 || width <= 0) return SR_OK;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < count; ++i) {
    // The bytes 0x00, 0xF8 give v = 0xF800, pure red, which is written as 0, 0, 248, 255.
    const unsigned v = pixels[2 * i] | (static_cast<unsigned>(pixels[2 * i + 1]) << 8u);
    out[4 * i] = static_cast<uint8_t>((v << 3u) & 0xFFu);
    out[4 * i + 1] = static_cast<uint8_t>((v >> 3u) & 0xFCu);
    out[4 * i + 2] = static_cast<uint8_t>((v >> 8u) & 0xF8u);
    out[4 * i + 3] = 255;
  }
  return SR_OK;
}
