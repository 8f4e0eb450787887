// The decode manager's locks: a recursive POSIX mutex, so that pool
// operations may call one another while holding it.
#ifndef QV_CODECS_SWD_SRC_SWD_MUTEX_H_
#define QV_CODECS_SWD_SRC_SWD_MUTEX_H_

#include <pthread.h>

namespace qv::swd {

class CSWDMutexHandle {
 public:
  CSWDMutexHandle() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CSWDMutexHandle() { pthread_mutex_destroy(&mutex_); }
  CSWDMutexHandle(const CSWDMutexHandle&) = delete;
  CSWDMutexHandle& operator=(const CSWDMutexHandle&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

class SWDLock {
 public:
  explicit SWDLock(CSWDMutexHandle* m) : m_(m) { m_->Lock(); }
  ~SWDLock() { m_->Unlock(); }
  SWDLock(const SWDLock&) = delete;
  SWDLock& operator=(const SWDLock&) = delete;

 private:
  CSWDMutexHandle* m_;
};

}  // namespace qv::swd

#endif  // QV_CODECS_SWD_SRC_SWD_MUTEX_H_
