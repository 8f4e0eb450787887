// Single-owner pointer. Ownership moves only explicitly (std::move), so a copy
// can never empty the original behind its owner's back.
#ifndef QVUTILS_SMART_PTR_UNIQUE_PTR_H_
#define QVUTILS_SMART_PTR_UNIQUE_PTR_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "qvutils/check.h"

namespace qvutils {

template <class T>
class unique_ptr {
 public:
  explicit unique_ptr(T* p = nullptr) : px_(p) {}
  unique_ptr(std::nullptr_t) {}  // NOLINT
  unique_ptr(unique_ptr&& other) noexcept : px_(other.px_) { other.px_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  unique_ptr(unique_ptr<U>&& other) noexcept : px_(other.release()) {}  // NOLINT
  unique_ptr(const unique_ptr&) = delete;
  ~unique_ptr() { destroy(); }

  unique_ptr& operator=(unique_ptr other) noexcept {
    swap(other);
    return *this;
  }

  // Deletes the owned object, then takes p. Resetting to the pointer already
  // owned would leave a dangling pointer: fatal.
  void reset(T* p = nullptr) {
    QV_CHECK_TEXT((nullptr == p) || (px_ != p), "(__null == p) || (px != p)",
                  "qvutils/smart_ptr/unique_ptr");
    T* old = px_;
    px_ = p;
    delete old;
  }

  T* release() {
    T* p = px_;
    px_ = nullptr;
    return p;
  }

  T* operator->() const {
    QV_CHECK_TEXT(nullptr != px_, "__null != px", "qvutils/smart_ptr/unique_ptr");
    return px_;
  }
  T& operator*() const {
    QV_CHECK_TEXT(nullptr != px_, "__null != px", "qvutils/smart_ptr/unique_ptr");
    return *px_;
  }

  T* get() const { return px_; }
  explicit operator bool() const { return px_ != nullptr; }
  void swap(unique_ptr& other) noexcept { std::swap(px_, other.px_); }

 private:
  void destroy() {
    delete px_;
    px_ = nullptr;
  }

  T* px_ = nullptr;
};

}  // namespace qvutils

#endif  // QVUTILS_SMART_PTR_UNIQUE_PTR_H_
