// Owned, growable array of trivially copyable elements with a size and a
// capacity. Moving leaves the source empty; copies are explicit (SetData).
#ifndef QV_NETEQ_RTC_BASE_BUFFER_H_
#define QV_NETEQ_RTC_BASE_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace qvrtc_rtc {

template <typename T>
class BufferT {
  static_assert(std::is_trivially_copyable_v<T>, "BufferT holds plain data only");

 public:
  BufferT() = default;
  explicit BufferT(size_t size) : BufferT(size, size) {}
  BufferT(size_t size, size_t capacity) : size_(size), capacity_(std::max(size, capacity)) {
    if (capacity_) data_.reset(new T[capacity_]);
  }
  BufferT(const T* data, size_t size) : BufferT(size) {
    if (size) std::memcpy(data_.get(), data, size * sizeof(T));
  }

  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;

  BufferT(BufferT&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = 0;
    other.capacity_ = 0;
  }
  BufferT& operator=(BufferT&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = 0;
    }
    return *this;
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }

  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  // Replaces the content with a copy of `size` elements.
  void SetData(const T* data, size_t size) {
    size_ = 0;
    AppendData(data, size);
  }

  void AppendData(const T* data, size_t size) {
    if (size == 0) return;
    EnsureCapacity(size_ + size);
    std::memcpy(data_.get() + size_, data, size * sizeof(T));
    size_ += size;
  }

  // Growing keeps the old elements; the new ones are not initialised.
  void SetSize(size_t size) {
    EnsureCapacity(size);
    size_ = size;
  }

  void EnsureCapacity(size_t capacity) {
    if (capacity <= capacity_) return;
    // Geometric growth so that repeated appends stay linear.
    const size_t new_capacity = std::max(capacity, capacity_ + capacity_ / 2);
    std::unique_ptr<T[]> grown(new T[new_capacity]);
    if (size_) std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(grown);
    capacity_ = new_capacity;
  }

  void Clear() { size_ = 0; }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

using Buffer = BufferT<uint8_t>;

}  // namespace qvrtc_rtc

#endif  // QV_NETEQ_RTC_BASE_BUFFER_H_
