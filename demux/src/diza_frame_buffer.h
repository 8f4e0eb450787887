// The frame buffer of the stream demuxers: allocated at first use with at
// least `minimum` usable bytes (512 KiB unless a demuxer says otherwise),
// grown to exactly what is needed, always with 8 KiB of slack behind the
// usable bytes, every allocation filled with 0xAC before use.
#ifndef QV_DEMUX_SRC_DIZA_FRAME_BUFFER_H_
#define QV_DEMUX_SRC_DIZA_FRAME_BUFFER_H_

#include <stdint.h>

#include <memory>

namespace qv::demux {

class DizaFrameBuffer {
 public:
  static constexpr uint32_t kDefaultMinimum = 512 * 1024;
  static constexpr uint32_t kSlack = 8 * 1024;

  explicit DizaFrameBuffer(uint32_t minimum = kDefaultMinimum) : minimum_(minimum) {}

  // false when the memory cannot be had (the content stays).
  bool Reserve(uint64_t needed);
  bool Append(const uint8_t* bytes, uint32_t n);
  // For buffers that take a stream in many small pieces (container bytes):
  // grows by doubling instead of to exactly what is needed.
  bool AppendGrowing(const uint8_t* bytes, uint32_t n);
  // Appends n bytes left as they are (0xAC or older content) and returns
  // where they start, or null.
  uint8_t* Grow(uint32_t n);
  // Drops the first n bytes.
  void Consume(uint32_t n);
  void Clear() { size_ = 0; }
  void Resize(uint32_t n) { size_ = n <= capacity_ ? n : capacity_; }
  void Free();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t minimum_;
};

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_DIZA_FRAME_BUFFER_H_
