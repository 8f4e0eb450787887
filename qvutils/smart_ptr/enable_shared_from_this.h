// Base that lets an object owned by a shared_ptr hand out more owners of itself.
#ifndef QVUTILS_SMART_PTR_ENABLE_SHARED_FROM_THIS_H_
#define QVUTILS_SMART_PTR_ENABLE_SHARED_FROM_THIS_H_

#include "qvutils/check.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/weak_ptr.h"

namespace qvutils {

template <class T>
class enable_shared_from_this {
 public:
  // Fatal when no shared_ptr owns the object yet (for example inside its
  // constructor).
  shared_ptr<T> shared_from_this() {
    QV_CHECK(!weak_this_.expired(), "qvutils/smart_ptr/enable_shared_from_this");
    return weak_this_.lock();
  }

 protected:
  enable_shared_from_this() = default;
  // Copies are new objects: they must not share the original's owner group.
  enable_shared_from_this(const enable_shared_from_this&) {}
  enable_shared_from_this& operator=(const enable_shared_from_this&) { return *this; }
  ~enable_shared_from_this() = default;

 private:
  template <class U>
  friend class shared_ptr;

  weak_ptr<T> weak_this_;
};

// A second owner group for an object that still has one would delete it twice.
template <class T>
template <class U, class V>
void shared_ptr<T>::MaybeSetupWeakThis(U* owned, enable_shared_from_this<V>* ptr) {
  if (ptr == nullptr) return;
  QV_CHECK(ptr->weak_this_.expired(), "qvutils/smart_ptr/enable_shared_from_this");
  ptr->weak_this_.reset();
  ptr->weak_this_.CopyFrom(static_cast<V*>(owned), block_);
}

}  // namespace qvutils

#endif  // QVUTILS_SMART_PTR_ENABLE_SHARED_FROM_THIS_H_
