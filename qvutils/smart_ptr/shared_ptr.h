// Reference-counted pointer whose counts live in a separately allocated
// ControlBlock guarded by its own mutex. Copies may be made and dropped on
// different threads at once; one shared_ptr variable is not itself protected.
#ifndef QVUTILS_SMART_PTR_SHARED_PTR_H_
#define QVUTILS_SMART_PTR_SHARED_PTR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "qvutils/smart_ptr/control_block.h"

namespace qvutils {

template <class T>
class weak_ptr;
template <class T>
class enable_shared_from_this;

template <class T>
class shared_ptr {
 public:
  using element_type = T;

  shared_ptr() = default;
  shared_ptr(std::nullptr_t) {}  // NOLINT: converts like a raw null pointer.

  // Takes ownership of a newly allocated object. A null pointer gets no
  // control block. An object deriving from enable_shared_from_this must not be
  // owned already.
  template <class U>
  explicit shared_ptr(U* p) : px_(p) {
    if (p == nullptr) return;
    block_ = new ControlBlock(p, [](void* object) { delete static_cast<U*>(object); });
    MaybeSetupWeakThis(p, p);
  }

  shared_ptr(const shared_ptr& other) { init(other); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(const shared_ptr<U>& other) {  // NOLINT: implicit like T* from U*.
    init(other);
  }
  shared_ptr(shared_ptr&& other) noexcept : px_(other.px_), block_(other.block_) {
    other.px_ = nullptr;
    other.block_ = nullptr;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(shared_ptr<U>&& other) noexcept  // NOLINT
      : px_(other.px_), block_(other.block_) {
    other.px_ = nullptr;
    other.block_ = nullptr;
  }

  ~shared_ptr() {
    if (px_ != nullptr) smart_ptr_detail::release_strong(block_);
  }

  // Assigning a pointer to the same object changes no count.
  shared_ptr& operator=(const shared_ptr& other) {
    if (px_ != other.px_) shared_ptr(other).swap(*this);
    return *this;
  }
  template <class U>
  shared_ptr& operator=(const shared_ptr<U>& other) {
    if (px_ != other.px_) shared_ptr(other).swap(*this);
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& other) noexcept {
    shared_ptr(std::move(other)).swap(*this);
    return *this;
  }
  shared_ptr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  void reset() { shared_ptr().swap(*this); }
  // With the pointer already held: nothing.
  template <class U>
  void reset(U* p) {
    if (p != px_) shared_ptr(p).swap(*this);
  }

  void swap(shared_ptr& other) noexcept {
    std::swap(px_, other.px_);
    std::swap(block_, other.block_);
  }

  T* get() const { return px_; }
  T* operator->() const { return px_; }
  T& operator*() const { return *px_; }
  explicit operator bool() const { return px_ != nullptr; }
  int32_t use_count() const { return block_ != nullptr ? block_->ref_count() : 0; }

 private:
  template <class U>
  friend class shared_ptr;
  template <class U>
  friend class weak_ptr;
  template <class U, class V>
  friend shared_ptr<U> static_pointer_cast(const shared_ptr<V>& r);
  template <class U, class V>
  friend shared_ptr<U> dynamic_pointer_cast(const shared_ptr<V>& r);

  template <class U, class Alloc, class... Args>
  friend shared_ptr<U> allocate_shared(const Alloc& alloc, Args&&... args);
  struct adopt_tag {};

  // Shares an existing group; `px` has already been converted.
  shared_ptr(T* px, ControlBlock* block) : px_(px), block_(block) {}
  // Becomes the first owner of an object built with its block.
  shared_ptr(T* px, ControlBlock* block, adopt_tag) : px_(px), block_(block) {
    MaybeSetupWeakThis(px, px);
  }

  template <class U>
  void init(const shared_ptr<U>& other) {
    if (other.block_ == nullptr) return;
    other.block_->inc_ref();
    px_ = other.px_;
    block_ = other.block_;
  }

  template <class U, class V>
  void MaybeSetupWeakThis(U* owned, enable_shared_from_this<V>* ptr);
  void MaybeSetupWeakThis(...) {}

  T* px_ = nullptr;
  ControlBlock* block_ = nullptr;
};

namespace smart_ptr_detail {

// Object, control block and the allocator that made them, in one allocation.
template <class T, class Alloc>
struct Inplace {
  using Allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<Inplace>;

  ControlBlock block;
  [[no_unique_address]] Allocator alloc;
  alignas(T) unsigned char storage[sizeof(T)];

  static void destroy(void* object) { static_cast<T*>(object)->~T(); }
  static void free(ControlBlock* block) {
    // `block` is the first member: its address is the allocation's.
    Inplace* self = reinterpret_cast<Inplace*>(block);
    Allocator alloc(std::move(self->alloc));
    self->block.~ControlBlock();
    self->alloc.~Allocator();
    std::allocator_traits<Allocator>::deallocate(alloc, self, 1);
  }
};

}  // namespace smart_ptr_detail

// Builds the object and its control block in one allocation taken from
// `alloc` (rebound to the combined storage), which also gives it back. The
// object ends with its last owner; the storage goes with the last weak
// reference.
template <class T, class Alloc, class... Args>
shared_ptr<T> allocate_shared(const Alloc& alloc, Args&&... args) {
  using Storage = smart_ptr_detail::Inplace<T, Alloc>;
  using Traits = std::allocator_traits<typename Storage::Allocator>;
  typename Storage::Allocator storage_alloc(alloc);
  Storage* storage = Traits::allocate(storage_alloc, 1);
  T* object;
  try {
    object = ::new (static_cast<void*>(storage->storage)) T(std::forward<Args>(args)...);
  } catch (...) {
    Traits::deallocate(storage_alloc, storage, 1);
    throw;
  }
  // The block and the allocator go in around the object, which stays where it
  // was built.
  ::new (static_cast<void*>(&storage->alloc)) typename Storage::Allocator(storage_alloc);
  ::new (static_cast<void*>(&storage->block))
      ControlBlock(object, &Storage::destroy, &Storage::free);
  return shared_ptr<T>(object, &storage->block, typename shared_ptr<T>::adopt_tag());
}

template <class T, class... Args>
shared_ptr<T> make_shared(Args&&... args) {
  return qvutils::allocate_shared<T>(std::allocator<T>(), std::forward<Args>(args)...);
}

template <class T, class U>
shared_ptr<T> static_pointer_cast(const shared_ptr<U>& r) {
  if (r.block_ == nullptr) return shared_ptr<T>();
  r.block_->inc_ref();
  return shared_ptr<T>(static_cast<T*>(r.px_), r.block_);
}

template <class T, class U>
shared_ptr<T> dynamic_pointer_cast(const shared_ptr<U>& r) {
  T* p = dynamic_cast<T*>(r.px_);
  if (p == nullptr) return shared_ptr<T>();
  r.block_->inc_ref();
  return shared_ptr<T>(p, r.block_);
}

// Comparisons are on object addresses; `<` orders the timer set's ties.
template <class T, class U>
bool operator==(const shared_ptr<T>& a, const shared_ptr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const shared_ptr<T>& a, const shared_ptr<U>& b) {
  return a.get() != b.get();
}
template <class T, class U>
bool operator<(const shared_ptr<T>& a, const shared_ptr<U>& b) {
  return std::less<const void*>()(a.get(), b.get());
}
template <class T>
bool operator==(const shared_ptr<T>& a, std::nullptr_t) {
  return !a;
}
template <class T>
bool operator!=(const shared_ptr<T>& a, std::nullptr_t) {
  return static_cast<bool>(a);
}

}  // namespace qvutils

#include "qvutils/smart_ptr/enable_shared_from_this.h"
#include "qvutils/smart_ptr/weak_ptr.h"

#endif  // QVUTILS_SMART_PTR_SHARED_PTR_H_
