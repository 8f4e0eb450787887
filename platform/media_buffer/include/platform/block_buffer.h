// Stands in for CMBlockBuffer: a run of bytes that a sample buffer refers to, either its own
// or the caller's memory (wrapped without copying, with or without a release function).
#ifndef PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_BLOCK_BUFFER_H_
#define PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_BLOCK_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace platform {

// Results of the media-buffer calls: 0, or one of these.
inline constexpr int32_t kMediaBufferNoErr = 0;
inline constexpr int32_t kMediaBufferErrParam = -12700;       // null or out-of-range argument
inline constexpr int32_t kMediaBufferErrBadOffset = -12701;   // offset past the end
inline constexpr int32_t kMediaBufferErrBadFormat = -12702;   // description does not fit
inline constexpr int32_t kMediaBufferErrAllocation = -12703;  // memory refused
inline constexpr int32_t kMediaBufferErrNotLocked = -12704;   // pixel buffer not locked

class BlockBuffer {
 public:
  using Release = std::function<void(void* data)>;

  // The caller's `n` bytes at `data`; `release` (if set) runs when the last reference goes.
  static std::shared_ptr<BlockBuffer> WithMemory(void* data, size_t n, Release release = nullptr);
  // A buffer of its own holding a copy of the bytes.
  static std::shared_ptr<BlockBuffer> Copy(const void* data, size_t n);
  static std::shared_ptr<BlockBuffer> Own(std::vector<uint8_t> bytes);
  ~BlockBuffer();
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  size_t length() const { return size_; }
  uint8_t* data() const { return data_; }
  // The bytes from `offset` on: pointer, bytes there and total length. kMediaBufferErrBadOffset
  // when offset is not inside the buffer.
  int32_t GetDataPointer(size_t offset, size_t* length_at_offset, size_t* total_length,
                         uint8_t** data) const;

 private:
  BlockBuffer() = default;
  std::vector<uint8_t> owned_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Release release_;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_BUFFER_INCLUDE_PLATFORM_BLOCK_BUFFER_H_
