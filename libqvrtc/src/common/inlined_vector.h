// A growable array of trivially copyable values that keeps its first N
// elements inside the owning object and goes to the heap only beyond them.
// Packets keep their extension entries here, so that parsing a typical packet
// allocates nothing.
#ifndef LIBQVRTC_SRC_COMMON_INLINED_VECTOR_H_
#define LIBQVRTC_SRC_COMMON_INLINED_VECTOR_H_

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "qvutils/check.h"

namespace qvrtc {

template <typename T, size_t N>
class InlinedVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0, "for small plain values");

 public:
  InlinedVector() = default;
  InlinedVector(const InlinedVector& other) { assign(other); }
  InlinedVector& operator=(const InlinedVector& other) {
    if (this != &other) assign(other);
    return *this;
  }
  ~InlinedVector() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  T& operator[](size_t i) {
    QV_CHECK(i < size_, "libqvrtc/src/common/inlined_vector");
    return data_[i];
  }
  const T& operator[](size_t i) const {
    QV_CHECK(i < size_, "libqvrtc/src/common/inlined_vector");
    return data_[i];
  }

  T& push_back(const T& value) {
    if (size_ == capacity_) grow(capacity_ * 2);
    data_[size_] = value;
    return data_[size_++];
  }

  // Keeps the capacity: a packet that is parsed again reuses its storage.
  void clear() { size_ = 0; }

 private:
  void grow(size_t capacity) {
    T* bigger = new T[capacity];
    memcpy(bigger, data_, size_ * sizeof(T));
    release();
    data_ = bigger;
    capacity_ = capacity;
  }
  void release() {
    if (data_ != inline_) delete[] data_;
    data_ = inline_;
    capacity_ = N;
  }
  void assign(const InlinedVector& other) {
    size_ = 0;
    if (other.size_ > capacity_) grow(other.size_);
    memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }

  T inline_[N];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_COMMON_INLINED_VECTOR_H_
