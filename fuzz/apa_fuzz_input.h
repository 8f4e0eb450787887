// Splits a fuzz input into configuration choices and PCM samples.
#ifndef QV_FUZZ_APA_FUZZ_INPUT_H_
#define QV_FUZZ_APA_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t Int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Whatever is left, as samples repeated to fill `n`.
  std::vector<int16_t> Samples(size_t n) {
    std::vector<int16_t> v(n);
    const size_t left = (size_ - pos_) / 2;
    for (size_t i = 0; i < n && left > 0; ++i) {
      const size_t at = pos_ + 2 * (i % left);
      v[i] = static_cast<int16_t>(data_[at] | data_[at + 1] << 8);
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

#endif  // QV_FUZZ_APA_FUZZ_INPUT_H_
