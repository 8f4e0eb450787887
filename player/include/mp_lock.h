// Scoped hold of a recursive ZQ_* mutex: entered by the constructor, left at
// the end of the scope; in delete mode the mutex is deleted instead.
#ifndef QV_PLAYER_MP_LOCK_H_
#define QV_PLAYER_MP_LOCK_H_

#include "zq_osal.h"

class CMPLock {
 public:
  explicit CMPLock(ZQ_MUTEX* mutex, bool delete_mode = false)
      : mutex_(mutex), delete_mode_(delete_mode) {
    if (mutex_ != nullptr && !delete_mode_) ZQ_EnterMutex(mutex_);
  }
  ~CMPLock() {
    if (mutex_ == nullptr) return;
    if (delete_mode_) {
      ZQ_DeleteMutex(mutex_);
    } else {
      ZQ_LeaveMutex(mutex_);
    }
  }
  CMPLock(const CMPLock&) = delete;
  CMPLock& operator=(const CMPLock&) = delete;

 private:
  ZQ_MUTEX* mutex_;
  bool delete_mode_;
};

#endif  // QV_PLAYER_MP_LOCK_H_
