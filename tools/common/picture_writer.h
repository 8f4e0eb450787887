// What the video decoder tools share: writing 4:2:0 pictures as YUV4MPEG2,
// raw I420 or framemd5 lines (ffmpeg's framemd5 layout, time base 1/25).
#ifndef QV_TOOLS_COMMON_PICTURE_WRITER_H_
#define QV_TOOLS_COMMON_PICTURE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "../h264dec/md5.h"

namespace qv::tools {

// Sends 4:2:0 pictures to an already open FILE in the form ParsePictureFormat picked from the
// option text. Header goes out once before the first picture, then Write runs per picture in
// output order, because its running count becomes the time stamp in the framemd5 lines.
enum class PictureFormat { kFramemd5, kYuv, kY4m };

// Parses -f's value.
inline bool ParsePictureFormat(const std::string& f, PictureFormat* out) {
  if (f == "framemd5") {
    *out = PictureFormat::kFramemd5;
  } else if (f == "yuv") {
    *out = PictureFormat::kYuv;
  } else if (f == "y4m") {
    *out = PictureFormat::kY4m;
  } else {
    // An unknown name leaves *out as it was, so a default set by the caller survives.
    return false;
  }
  return true;
}

class PictureWriter {
 public:
  PictureWriter(FILE* out, PictureFormat format) : out_(out), format_(format) {}

  void Header(int width, int height) {
    if (format_ == PictureFormat::kFramemd5) {
      std::fprintf(out_,
                   "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n"
                   "#media_type 0: video\n#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n"
                   "#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n",
                   width, height);
    } else if (format_ == PictureFormat::kY4m) {
      std::fprintf(out_, "YUV4MPEG2 W%d H%d F25:1 Ip A0:0 C420mpeg2\n", width, height);
    }
  }

  // One picture of width x height luma samples from its three planes.
  void Write(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    const int widths[3] = {width, width / 2, width / 2};
    const int heights[3] = {height, height / 2, height / 2};
    qv_tools::Md5 md5;
    if (format_ == PictureFormat::kY4m) std::fputs("FRAME\n", out_);
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < heights[p]; ++y) {
        // Stepping by stride while taking only widths[p] bytes keeps row padding out of both the
        // hash and the file.
        const uint8_t* row = planes[p] + static_cast<size_t>(y) * strides[p];
        if (format_ == PictureFormat::kFramemd5) {
          md5.Update(row, widths[p]);
        } else {
          std::fwrite(row, 1, widths[p], out_);
        }
      }
    }
    if (format_ == PictureFormat::kFramemd5) {
      // Must equal the bytes hashed above: 1920x1080 gives 2073600 + 2 * 960 * 540 = 3110400.
      const size_t size =
          static_cast<size_t>(width) * height + 2 * static_cast<size_t>(width / 2) * (height / 2);
      // dts and pts are both the picture's index and the duration is one tick, so picture 50
      // stands at 2 seconds.
      std::fprintf(out_, "0, %10d, %10d, %8d, %8zu, %s\n", written_, written_, 1, size,
                   md5.HexDigest().c_str());
    }
    written_++;
  }

 private:
  FILE* out_;
  PictureFormat format_;
  int written_ = 0;
};

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_PICTURE_WRITER_H_
