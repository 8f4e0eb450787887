/*
 * Wraps a pthread mutex made recursive, so a thread already holding the lock can take it again
 * without deadlock, and turns every pthread error into -1.
 */
#include "libecdh/src/ecdh_lock.h"

int ECDHLOCK_Create(ECDHLOCK* lock) {
  if (lock == nullptr) return -1;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&lock->mutex, &attr);
  // The attributes matter only during mutex initialisation, so they are released whether or not it
  // succeeded.
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

int ECDHLOCK_Lock(ECDHLOCK* lock) {
  if (lock == nullptr) return -1;
  return pthread_mutex_lock(&lock->mutex) == 0 ? 0 : -1;
}

int ECDHLOCK_Unlock(ECDHLOCK* lock) {
  if (lock == nullptr) return -1;
  return pthread_mutex_unlock(&lock->mutex) == 0 ? 0 : -1;
}

int ECDHLOCK_Destroy(ECDHLOCK* lock) {
  if (lock == nullptr) return -1;
  return pthread_mutex_destroy(&lock->mutex) == 0 ? 0 : -1;
}
