// What the decoding tools share: decoded 4:2:0 pictures written as
// YUV4MPEG2, raw I420 back to back, or framemd5 lines (ffmpeg's layout,
// one stream at 25 pictures a second).
#ifndef QV_TOOLS_COMMON_PICTURE_OUTPUT_H_
#define QV_TOOLS_COMMON_PICTURE_OUTPUT_H_

#include <stdint.h>
#include <stdio.h>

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

  // The framemd5 or y4m header of pictures of width x height.
  void Header(int width, int height) {
    if (format_ == PictureFormat::kFramemd5) {
      fprintf(out_,
              "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
              "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n"
              "#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
              width, height);
    } else if (format_ == PictureFormat::kY4m) {
      fprintf(out_, "YUV4MPEG2 W%d H%d F25:1 Ip A0:0 C420mpeg2\n", width, height);
    }
  }

  // One picture: Y, Cb, Cr rows of width (chroma width / 2) from planes
  // `strides` bytes a row apart.
  void Picture(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    const int widths[3] = {width, width / 2, width / 2};
    const int heights[3] = {height, height / 2, height / 2};
    qv_tools::Md5 md5;
    if (format_ == PictureFormat::kY4m) fputs("FRAME\n", out_);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < heights[p]; ++y) {
        const uint8_t* row = planes[p] + static_cast<size_t>(y) * strides[p];
        if (format_ == PictureFormat::kFramemd5) {
          md5.Update(row, widths[p]);
        } else {
          fwrite(row, 1, widths[p], out_);
        }
      }
    }
    if (format_ == PictureFormat::kFramemd5) {
      const size_t size =
          static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
      fprintf(out_, "0, %10d, %10d, %8d, %8zu, %s\n", written_, written_, 1, size,
              md5.HexDigest().c_str());
    }
    ++written_;
  }

 private:
  PictureFormat format_;
  FILE* out_;
  int written_ = 0;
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
