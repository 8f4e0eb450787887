/*
 * Wraps a pthread mutex and hands its lock and unlock results back unchanged.
 */
#include "qvutils/mutex.h"

namespace qvutils {

mutex::mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A default mutex may deadlock on relock; guard needs the error instead.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

mutex::~mutex() { pthread_mutex_destroy(&mutex_); }

int mutex::lock() const { return pthread_mutex_lock(&mutex_); }

int mutex::unlock() const { return pthread_mutex_unlock(&mutex_); }

}  // namespace qvutils
