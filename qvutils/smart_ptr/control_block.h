// The counts of one shared object, changed under the block's own mutex.
#ifndef QVUTILS_SMART_PTR_CONTROL_BLOCK_H_
#define QVUTILS_SMART_PTR_CONTROL_BLOCK_H_

#include <stdint.h>

#include "qvutils/mutex.h"

namespace qvutils {

// Strong count: shared_ptr owners. Weak count: weak_ptr values plus one for the
// whole group of strong owners while it exists, so the block outlives the
// object. Both start at 1.
class ControlBlock {
 public:
  // `destroy(object)` deletes the object as the type it was created with, so a
  // shared_ptr<Base> that outlives every shared_ptr<Derived> still deletes it
  // correctly.
  ControlBlock(void* object, void (*destroy)(void*)) : object_(object), destroy_(destroy) {}
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  // Each returns the new (or current) count.
  int32_t inc_ref();
  int32_t dec_ref();
  int32_t inc_weak();
  int32_t dec_weak();
  int32_t ref_count() const;
  // Adds a strong reference only while the object is alive (weak_ptr::lock).
  bool try_inc_ref();

  // Called once, by the owner that took the strong count to 0.
  void destroy_object() { destroy_(object_); }

 private:
  int32_t strong_ = 1;
  int32_t weak_ = 1;
  mutex lock_;
  void* object_;
  void (*destroy_)(void*);
};

namespace smart_ptr_detail {

// Drops one strong reference; deletes the object and then the group's weak
// reference at zero.
inline void release_strong(ControlBlock* block) {
  if (block->dec_ref() == 0) {
    block->destroy_object();
    if (block->dec_weak() == 0) delete block;
  }
}

inline void release_weak(ControlBlock* block) {
  if (block->dec_weak() == 0) delete block;
}

}  // namespace smart_ptr_detail
}  // namespace qvutils

#endif  // QVUTILS_SMART_PTR_CONTROL_BLOCK_H_
