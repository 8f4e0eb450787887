// Reads a fuzz input as a script: fixed-size values in host byte order and
// byte runs, zero-filled (or cut short) once the input runs out.
#ifndef QV_FUZZ_SCRIPT_INPUT_H_
#define QV_FUZZ_SCRIPT_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

class ScriptInput {
 public:
  ScriptInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  template <class T>
  T take() {
    T v{};
    const size_t n = pos_ + sizeof v <= size_ ? sizeof v : size_ - pos_;
    memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }
  // Up to *len bytes; *len becomes what there was.
  const uint8_t* bytes(size_t* len) {
    const uint8_t* p = data_ + pos_;
    *len = pos_ + *len <= size_ ? *len : size_ - pos_;
    pos_ += *len;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

#endif  // QV_FUZZ_SCRIPT_INPUT_H_
