// MSB-first bit writer into a caller's buffer of fixed capacity. Writing
// past the capacity sets overflow() and stores nothing more, so a frame that
// does not fit is detected instead of wrapping over its own start.
#ifndef QV_AUDIO_CODECS_AAC_BIT_WRITER_H_
#define QV_AUDIO_CODECS_AAC_BIT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::aac {

class BitWriter {
 public:
  // A null buffer only counts bits.
  BitWriter(uint8_t* buf, size_t capacity) : buf_(buf), capacity_bits_(capacity * 8) {
    if (buf_ != nullptr) std::memset(buf_, 0, capacity);
  }

  void Put(uint32_t value, int n) {
    if (n == 0) return;
    if (buf_ != nullptr) {
      if (bits_ + n > capacity_bits_) {
        overflow_ = true;
      } else {
        for (int i = n - 1; i >= 0; --i, ++bits_) {
          if ((value >> i) & 1) buf_[bits_ >> 3] |= static_cast<uint8_t>(0x80 >> (bits_ & 7));
        }
        return;
      }
    }
    bits_ += n;
  }

  void ByteAlign() { Put(0, static_cast<int>((8 - (bits_ & 7)) & 7)); }

  size_t bits() const { return bits_; }
  size_t bytes() const { return (bits_ + 7) / 8; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* buf_;
  size_t capacity_bits_;
  size_t bits_ = 0;
  bool overflow_ = false;
};

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_BIT_WRITER_H_
