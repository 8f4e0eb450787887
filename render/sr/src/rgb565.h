// RGB565 pictures to 32-bit pixels, for back ends whose textures take no 5-6-5 layout.
#ifndef RENDER_SR_SRC_RGB565_H_
#define RENDER_SR_SRC_RGB565_H_

#include <stdint.h>

// Each little-endian 16-bit pixel (red in bits 11-15, green 5-10, blue 0-4) of `width` x
// `height` becomes the bytes blue, green, red, 255 in `out` (width x height x 4 bytes), each
// channel in its top bits with the low bits zero. 1, or 0x80000006 without pixels or output;
// a height of 0 or less does nothing.
int RGB565TORGB32(const uint8_t* pixels, int width, int height, uint8_t* out);

#endif  // RENDER_SR_SRC_RGB565_H_
