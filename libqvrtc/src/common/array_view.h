// Non-owning view of a run of elements: how payloads, extension values and
// RTCP parts are handed around without copying. A view of no elements always
// has a null pointer, so an empty view never points into a buffer.
#ifndef LIBQVRTC_SRC_COMMON_ARRAY_VIEW_H_
#define LIBQVRTC_SRC_COMMON_ARRAY_VIEW_H_

#include <stddef.h>

#include <type_traits>

#include "qvutils/check.h"

namespace qvrtc {

template <typename T>
class ArrayView {
 public:
  using value_type = T;
  using iterator = T*;

  constexpr ArrayView() = default;
  // A count of 0 drops the pointer; a non-empty view needs data.
  ArrayView(T* data, size_t size) : data_(size == 0 ? nullptr : data), size_(size) {
    QV_CHECK_TEXT(size_ == 0 || data_ != nullptr, "this->data()", "libqvrtc/src/common/array_view");
  }
  template <size_t N>
  ArrayView(T (&array)[N]) : ArrayView(array, N) {}  // NOLINT: views convert like pointers.
  // Any contiguous container (std::vector, std::array, std::string ...).
  template <typename C, typename = std::enable_if_t<
                            std::is_convertible_v<decltype(std::declval<C&>().data()), T*>>>
  ArrayView(C& container) : ArrayView(container.data(), container.size()) {}  // NOLINT
  // A view of U converts to a view of const U.
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
  ArrayView(const ArrayView<U>& other) : data_(other.data()), size_(other.size()) {}  // NOLINT

  T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t idx) const {
    QV_CHECK_TEXT(idx < size_, "idx < this->size()", "libqvrtc/src/common/array_view");
    QV_CHECK_TEXT(data_ != nullptr, "this->data()", "libqvrtc/src/common/array_view");
    return data_[idx];
  }

  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }

  // The elements [offset, offset + count), clipped to the view.
  ArrayView subview(size_t offset, size_t count) const {
    if (offset >= size_) return ArrayView();
    return ArrayView(data_ + offset, count < size_ - offset ? count : size_ - offset);
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

template <typename T>
ArrayView<T> MakeArrayView(T* data, size_t size) {
  return ArrayView<T>(data, size);
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_COMMON_ARRAY_VIEW_H_
