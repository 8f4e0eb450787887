// Recursive POSIX mutex and its scope guard, shared by the port table, the ports and the log.
#ifndef RENDER_SR_SRC_SR_MUTEX_H_
#define RENDER_SR_SRC_SR_MUTEX_H_

#include <pthread.h>

// The owning thread may lock again, which lets a draw callback call back into the locked API. Each
// Lock needs its own UnLock before other threads can enter.
class CSRMutex {
 public:
  CSRMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // With a default mutex type, relocking from the same thread could deadlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~CSRMutex() { pthread_mutex_destroy(&mutex_); }
  // A pthread mutex must not be copied, so the wrapper forbids it.
  CSRMutex(const CSRMutex&) = delete;
  CSRMutex& operator=(const CSRMutex&) = delete;
  void Lock() { pthread_mutex_lock(&mutex_); }
  void UnLock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Holds the mutex until the end of the scope, early returns included. A null mutex is accepted and
// locks nothing.
class CSRLock {
 public:
  explicit CSRLock(CSRMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~CSRLock() {
    if (mutex_ != nullptr) mutex_->UnLock();
    mutex_ = nullptr;
  }
  CSRLock(const CSRLock&) = delete;
  CSRLock& operator=(const CSRLock&) = delete;

 private:
  CSRMutex* mutex_;
};

#endif  // RENDER_SR_SRC_SR_MUTEX_H_
