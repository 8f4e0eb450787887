// What the decoding tools share: decoded 4:2:0 pictures written as
// YUV4MPEG2, raw I420 back to back, or framemd5 lines (ffmpeg's layout,
// one stream at 25 pictures a second), and aligned picture memory for the
// decoders that write packed planes.
#ifndef QV_TOOLS_COMMON_PICTURE_OUTPUT_H_
#define QV_TOOLS_COMMON_PICTURE_OUTPUT_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/h264dec/md5.h"

namespace qv::tools {

enum class PictureFormat { kFramemd5, kYuv, kY4m };

inline bool ParsePictureFormat(const std::string& name, PictureFormat* out) {
  if (name == "framemd5") {
    *out = PictureFormat::kFramemd5;
  } else if (name == "yuv") {
    *out = PictureFormat::kYuv;
  } else if (name == "y4m") {
    *out = PictureFormat::kY4m;
  } else {
    return false;
  }
  return true;
}

class PictureOutput {
 public:
  PictureOutput(PictureFormat format, FILE* out) : format_(format), out_(out) {}

  // The framemd5 or y4m header of pictures of width x height (y4m marks
  // interlaced ones top field first).
  void Header(int width, int height, bool interlaced = false) {
    if (format_ == PictureFormat::kFramemd5) {
      fprintf(out_,
              "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
              "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n"
              "#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
              width, height);
    } else if (format_ == PictureFormat::kY4m) {
      fprintf(out_, "YUV4MPEG2 W%d H%d F25:1 %s A0:0 C420mpeg2\n", width, height,
              interlaced ? "It" : "Ip");
    }
  }

  // One picture: Y, Cb, Cr rows of width (chroma width / 2) from planes
  // `strides` bytes a row apart; false when the output refused the bytes.
  bool Picture(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    const int widths[3] = {width, width / 2, width / 2};
    const int heights[3] = {height, height / 2, height / 2};
    qv_tools::Md5 md5;
    bool ok = true;
    if (format_ == PictureFormat::kY4m) ok = fputs("FRAME\n", out_) >= 0;
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < heights[p]; ++y) {
        const uint8_t* row = planes[p] + static_cast<size_t>(y) * strides[p];
        if (format_ == PictureFormat::kFramemd5) {
          md5.Update(row, widths[p]);
        } else {
          ok = fwrite(row, 1, widths[p], out_) == size_t(widths[p]) && ok;
        }
      }
    }
    if (format_ == PictureFormat::kFramemd5) {
      const size_t size =
          static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
      ok = fprintf(out_, "0, %10d, %10d, %8d, %8zu, %s\n", written_, written_, 1, size,
                   md5.HexDigest().c_str()) > 0;
    }
    ++written_;
    return ok;
  }

  int written() const { return written_; }

 private:
  PictureFormat format_;
  FILE* out_;
  int written_ = 0;
};

// One picture's packed 4:2:0 planes (strides equal to the plane widths),
// each on a 64-byte boundary.
class PicturePlanes {
 public:
  PicturePlanes() = default;
  PicturePlanes(const PicturePlanes&) = delete;
  PicturePlanes& operator=(const PicturePlanes&) = delete;
  ~PicturePlanes() { free(mem_); }

  bool Allocate(int width, int height) {
    free(mem_);
    width_ = width;
    height_ = height;
    mem_ = static_cast<uint8_t*>(aligned_alloc(64, Luma() + 2 * Chroma()));
    return mem_ != nullptr;
  }
  uint8_t* y() const { return mem_; }
  uint8_t* u() const { return mem_ + Luma(); }
  uint8_t* v() const { return mem_ + Luma() + Chroma(); }

  bool WriteTo(PictureOutput& out) const {
    const uint8_t* planes[3] = {y(), u(), v()};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    return out.Picture(planes, strides, width_, height_);
  }

 private:
  size_t Luma() const { return (static_cast<size_t>(width_) * height_ + 63) & ~size_t{63}; }
  size_t Chroma() const {
    return (static_cast<size_t>(width_ / 2) * (height_ / 2) + 63) & ~size_t{63};
  }
  uint8_t* mem_ = nullptr;
  int width_ = 0, height_ = 0;
};

inline std::string Hex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_PICTURE_OUTPUT_H_
