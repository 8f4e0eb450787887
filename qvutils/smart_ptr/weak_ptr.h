// Non-owning observer of an object held by shared_ptr.
#ifndef QVUTILS_SMART_PTR_WEAK_PTR_H_
#define QVUTILS_SMART_PTR_WEAK_PTR_H_

#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvutils {

template <class T>
class weak_ptr {
 public:
  weak_ptr() = default;
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  weak_ptr(const shared_ptr<U>& r) {  // NOLINT: implicit like std::weak_ptr.
    CopyFrom(r.px_, r.block_);
  }
  weak_ptr(const weak_ptr& other) { CopyFrom(other.px_, other.block_); }
  weak_ptr(weak_ptr&& other) noexcept : px_(other.px_), block_(other.block_) {
    other.px_ = nullptr;
    other.block_ = nullptr;
  }
  ~weak_ptr() {
    // Tests block_, not px_: the block stays valid after the object has ended, while px_ does not.
    if (block_ != nullptr) smart_ptr_detail::release_weak(block_);
  }

  weak_ptr& operator=(const weak_ptr& other) {
    // The new block is counted before the old one is released, so self-assignment cannot free it
    // in between.
    weak_ptr(other).swap(*this);
    return *this;
  }
  weak_ptr& operator=(weak_ptr&& other) noexcept {
    weak_ptr(std::move(other)).swap(*this);
    return *this;
  }
  template <class U>
  weak_ptr& operator=(const shared_ptr<U>& r) {
    weak_ptr(r).swap(*this);
    return *this;
  }

  int32_t use_count() const { return block_ != nullptr ? block_->ref_count() : 0; }
  // With owners on other threads a false answer may be out of date at once; take lock() and test
  // its result before using the object.
  bool expired() const { return use_count() == 0; }

  // A strong reference while the object is alive, else empty.
  shared_ptr<T> lock() const {
    if (block_ == nullptr || !block_->try_inc_ref()) return shared_ptr<T>();
    // try_inc_ref has already counted this owner, so the constructor only stores the two pointers.
    return shared_ptr<T>(px_, block_);
  }

  void reset() { weak_ptr().swap(*this); }
  void swap(weak_ptr& other) noexcept {
    std::swap(px_, other.px_);
    std::swap(block_, other.block_);
  }

 private:
  template <class U>
  friend class shared_ptr;

  // Overwrites without releasing, so this weak_ptr must hold no block when it is called.
  void CopyFrom(T* px, ControlBlock* block) {
    px_ = px;
    block_ = block;
    if (block_ != nullptr) block_->inc_weak();
  }

  T* px_ = nullptr;
  ControlBlock* block_ = nullptr;
};

}  // namespace qvutils

#endif  // QVUTILS_SMART_PTR_WEAK_PTR_H_
