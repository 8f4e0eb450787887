// Reads 4:2:0 YUV4MPEG2 streams frame by frame: sizes checked before anything is allocated,
// every frame read whole or reported as damage, nothing read outside a frame.
#ifndef PLATFORM_CAMERA_INCLUDE_PLATFORM_Y4M_READER_H_
#define PLATFORM_CAMERA_INCLUDE_PLATFORM_Y4M_READER_H_

#include <stdint.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kY4mMaxSide = 8192;

class Y4mReader {
 public:
  enum class Result { kFrame, kEnd, kDamaged };

  // Null with the reason in `error` for a stream that is not 4:2:0 y4m of even sides from 2 to
  // 8192.
  static std::unique_ptr<Y4mReader> Open(const std::string& path, std::string* error);
  static std::unique_ptr<Y4mReader> FromStream(std::unique_ptr<std::istream> in,
                                               std::string* error);

  int width() const { return width_; }
  int height() const { return height_; }
  // Frames per second from the header (0 when it gives none).
  double frame_rate() const { return rate_; }

  // The next frame as I420 (Y, then U, then V). kEnd after the last whole frame, kDamaged for
  // a frame header that is not one or a frame cut short (with the reason in error()).
  Result ReadFrame(std::vector<uint8_t>* i420);
  // Back to the first frame.
  bool Rewind();
  const std::string& error() const { return error_; }
  size_t frame_bytes() const { return static_cast<size_t>(width_) * height_ * 3 / 2; }

 private:
  Y4mReader() = default;
  bool ParseHeader(std::string* error);
  std::unique_ptr<std::istream> in_;
  std::streampos first_frame_{};
  int width_ = 0, height_ = 0;
  double rate_ = 0;
  std::string error_;
};

// I420 to the NV12 planes of a 420v buffer.
void I420ToNv12(const uint8_t* i420, int width, int height, uint8_t* y, size_t y_stride,
                uint8_t* uv, size_t uv_stride);

}  // namespace platform

#endif  // PLATFORM_CAMERA_INCLUDE_PLATFORM_Y4M_READER_H_
