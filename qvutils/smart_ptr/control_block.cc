/*
 * Changes and reads both counts under one mutex, so a last release and an attempt to gain a new
 * owner through a weak reference are strictly ordered.
 */
#include "qvutils/smart_ptr/control_block.h"

namespace qvutils {

int32_t ControlBlock::inc_ref() {
  guard<mutex> hold(lock_);
  return ++strong_;
}

int32_t ControlBlock::dec_ref() {
  guard<mutex> hold(lock_);
  return --strong_;
}

int32_t ControlBlock::inc_weak() {
  guard<mutex> hold(lock_);
  return ++weak_;
}

int32_t ControlBlock::dec_weak() {
  guard<mutex> hold(lock_);
  return --weak_;
}

int32_t ControlBlock::ref_count() const {
  guard<mutex> hold(lock_);
  return strong_;
}

bool ControlBlock::release_ref(bool* alone) {
  guard<mutex> hold(lock_);
  if (--strong_ != 0) return false;
  *alone = weak_ == 1;
  return true;
}

bool ControlBlock::try_inc_ref() {
  guard<mutex> hold(lock_);
  // Zero is final: after the last owner has left, no new one may appear.
  if (strong_ <= 0) return false;
  ++strong_;
  return true;
}

}  // namespace qvutils
