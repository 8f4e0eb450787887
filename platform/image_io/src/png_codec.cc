/*
 * Reads and writes PNG through libpng's simplified png_image interface. Reading runs in two steps:
 * the header is parsed, its size is checked against the side limit and against the amount of data,
 * and only then are pixels allocated and decoded. A file is loaded whole and takes the same path
 * as bytes in memory. Writing first repacks the caller's rows, dropping alpha if asked, and hands
 * libpng one tight buffer.
 */
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/image_codec.h"

namespace platform {

bool DecodePng(const uint8_t* data, size_t size, RgbaPicture* out, std::string* error) {
  png_image image;
  // Zeroing also leaves the message empty and the internal pointer null, so the failure branch can
  // use both even when null data skipped the libpng call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (data == nullptr || !png_image_begin_read_from_memory(&image, data, size)) {
    if (error != nullptr) *error = std::string("not a PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxPictureSide ||
      image.height > kMaxPictureSide) {
    if (error != nullptr) {
      *error =
          "PNG of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " refused";
    }
    png_image_free(&image);
    return false;
  }
  // Deflate packs at most about 1032 bytes into one, and a row needs at least a bit a pixel
  // plus its filter byte: a size that the data cannot hold is refused before the allocation.
  const double least_raw = static_cast<double>(image.height) * (1 + (image.width + 7) / 8);
  // For 16384 x 16384 a row is at least 1 + 2048 bytes, 33570816 in all, so files under 30516
  // bytes are refused. The 4096 spares small pictures.
  if (least_raw > static_cast<double>(size) * 1100.0 + 4096) {
    if (error != nullptr) {
      *error = "PNG of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " in " + std::to_string(size) + " bytes refused";
    }
    png_image_free(&image);
    return false;
  }
  // Set between the two libpng calls: it selects the conversion and makes PNG_IMAGE_SIZE count
  // four bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture pic;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  pic.pixels.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 means tightly packed. `out` is assigned only after this succeeds, so a failed
  // decode leaves it alone.
  if (!png_image_finish_read(&image, nullptr, pic.pixels.data(), 0, nullptr)) {
    if (error != nullptr) *error = std::string("damaged PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  *out = std::move(pic);
  return true;
}

bool ReadPngFile(const std::string& path, RgbaPicture* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  return DecodePng(bytes.data(), bytes.size(), out, error);
}

bool WritePngFile(const std::string& path, const uint8_t* rgba, int width, int height,
                  size_t stride, bool keep_alpha, std::string* error) {
  if (rgba == nullptr || width <= 0 || height <= 0 || width > kMaxPictureSide ||
      height > kMaxPictureSide) {
    if (error != nullptr) *error = "no picture to write";
    return false;
  }
  // The simplified writer takes packed rows of its own format.
  std::vector<uint8_t> rows;
  const int channels = keep_alpha ? 4 : 3;
  rows.resize(static_cast<size_t>(width) * height * channels);
  for (int j = 0; j < height; ++j) {
    // Source rows step by `stride`, output rows by width * channels: at width 5 without alpha, row
    // 1 is read from byte 20 (stride 20) and written at byte 15.
    const uint8_t* s = rgba + j * stride;
    uint8_t* d = rows.data() + static_cast<size_t>(j) * width * channels;
    for (int i = 0; i < width; ++i) {
      for (int c = 0; c < channels; ++c) d[i * channels + c] = s[i * 4 + c];
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = keep_alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rows.data(), 0, nullptr)) {
    if (error != nullptr) *error = "cannot write " + path + ": " + image.message;
    return false;
  }
  return true;
}

}  // namespace platform
