// Stands in for the platform's image coders (ImageIO and UIImage's PNG and JPEG
// representations): 8-bit RGBA pictures to and from PNG (libpng) and to JPEG (libjpeg-turbo).
#ifndef PLATFORM_IMAGE_IO_INCLUDE_PLATFORM_IMAGE_CODEC_H_
#define PLATFORM_IMAGE_IO_INCLUDE_PLATFORM_IMAGE_CODEC_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace platform {

// Tightly packed RGBA rows, first stored row first.
struct RgbaPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height x 4
};

// Pictures above this in either direction are refused before anything is allocated.
inline constexpr int kMaxPictureSide = 16384;

// Any PNG (palette, grey, 16-bit, with or without alpha) as 8-bit RGBA; false with the reason.
bool DecodePng(const uint8_t* data, size_t size, RgbaPicture* out, std::string* error);
bool ReadPngFile(const std::string& path, RgbaPicture* out, std::string* error);
// RGBA (or RGB when `keep_alpha` is false) rows of `stride` bytes.
bool WritePngFile(const std::string& path, const uint8_t* rgba, int width, int height,
                  size_t stride, bool keep_alpha, std::string* error);

// Baseline 4:2:0 JPEG of RGBA rows at `quality` (1-100).
bool EncodeJpeg(const uint8_t* rgba, int width, int height, size_t stride, int quality,
                std::vector<uint8_t>* out, std::string* error);
// The size a JPEG declares; false when it is not one.
bool JpegSize(const uint8_t* data, size_t size, int* width, int* height);
// A JPEG as RGBA.
bool DecodeJpeg(const uint8_t* data, size_t size, RgbaPicture* out, std::string* error);

}  // namespace platform

#endif  // PLATFORM_IMAGE_IO_INCLUDE_PLATFORM_IMAGE_CODEC_H_
