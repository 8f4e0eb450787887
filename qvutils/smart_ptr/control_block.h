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
  // `destroy(object)` ends the object as the type it was created with, so a
  // shared_ptr<Base> that outlives every shared_ptr<Derived> still ends it
  // correctly. `free_block(block)` releases the block's storage: by default
  // the block alone; allocate_shared places object and block in one allocation.
  ControlBlock(void* object, void (*destroy)(void*),
               void (*free_block)(ControlBlock*) = &ControlBlock::delete_block)
      : object_(object), destroy_(destroy), free_block_(free_block) {}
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
  // Drops one strong reference; true when it was the last one. `alone` tells
  // whether no weak reference but the owners' own remained at that moment;
  // none can appear afterwards, so the block may then be freed unlocked.
  bool release_ref(bool* alone);

  // Called once, by the owner that took the strong count to 0.
  void destroy_object() { destroy_(object_); }
  // Called once, by whoever took the weak count to 0.
  void free_block() { free_block_(this); }

 private:
  static void delete_block(ControlBlock* block) { delete block; }

  int32_t strong_ = 1;
  int32_t weak_ = 1;
  mutex lock_;
  void* object_;
  void (*destroy_)(void*);
  void (*free_block_)(ControlBlock*);
};

namespace smart_ptr_detail {

// Drops one strong reference; at zero ends the object and then drops the
// owners' weak reference.
inline void release_strong(ControlBlock* block) {
  bool alone = false;
  if (!block->release_ref(&alone)) return;
  block->destroy_object();
  if (alone || block->dec_weak() == 0) block->free_block();
}

inline void release_weak(ControlBlock* block) {
  if (block->dec_weak() == 0) block->free_block();
}

}  // namespace smart_ptr_detail
}  // namespace qvutils

#endif  // QVUTILS_SMART_PTR_CONTROL_BLOCK_H_
