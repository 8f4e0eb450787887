/*
 * Converts between RGBA rows and JPEG bytes through libjpeg-turbo's TurboJPEG calls. Each function
 * opens its own library handle and closes it before returning, so calls share no state. Decoding
 * reads the header first, and the size found there decides both the refusal and the allocation.
 * Results reach the caller only once the library has reported success.
 */
#include <turbojpeg.h>

#include "platform/image_codec.h"

namespace platform {

bool EncodeJpeg(const uint8_t* rgba, int width, int height, size_t stride, int quality,
                std::vector<uint8_t>* out, std::string* error) {
  if (rgba == nullptr || width <= 0 || height <= 0 || width > kMaxPictureSide ||
      height > kMaxPictureSide) {
    if (error != nullptr) *error = "no picture to encode";
    return false;
  }
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) {
    if (error != nullptr) *error = "libjpeg-turbo compressor unavailable";
    return false;
  }
  // Null and zero make the library allocate the buffer itself, so the bytes are copied out and the
  // buffer goes back through tjFree, which accepts null if nothing was allocated.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgba, width, static_cast<int>(stride), height, TJPF_RGBA, &buf,
                             &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  if (rc != 0) {
    if (error != nullptr) *error = tjGetErrorStr2(tj);
  } else {
    out->assign(buf, buf + size);
  }
  tjFree(buf);
  tjDestroy(tj);
  return rc == 0;
}

bool JpegSize(const uint8_t* data, size_t size, int* width, int* height) {
  if (data == nullptr || size == 0) return false;
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return false;
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &cs);
  tjDestroy(tj);
  if (rc != 0) return false;
  *width = w;
  *height = h;
  return true;
}

bool DecodeJpeg(const uint8_t* data, size_t size, RgbaPicture* out, std::string* error) {
  int w = 0, h = 0;
  if (!JpegSize(data, size, &w, &h) || w <= 0 || h <= 0 || w > kMaxPictureSide ||
      h > kMaxPictureSide) {
    if (error != nullptr) *error = "not a JPEG of a size we take";
    return false;
  }
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) {
    if (error != nullptr) *error = "libjpeg-turbo decompressor unavailable";
    return false;
  }
  RgbaPicture pic;
  pic.width = w;
  pic.height = h;
  pic.pixels.resize(static_cast<size_t>(w) * h * 4);
  // Rows are packed at w * 4 bytes; JPEG carries no alpha, so the library fills it with 255.
  const int rc = tjDecompress2(tj, data, static_cast<unsigned long>(size), pic.pixels.data(), w,
                               w * 4, h, TJPF_RGBA, TJFLAG_ACCURATEDCT);
  // The message is read through the handle, so this comes before tjDestroy.
  if (rc != 0 && error != nullptr) *error = tjGetErrorStr2(tj);
  tjDestroy(tj);
  if (rc != 0) return false;
  *out = std::move(pic);
  return true;
}

}  // namespace platform
