// The library's recursive lock: it guards the master-key cache, the server
// key map, the local key pair and every draw from the shared generator.
#ifndef LIBECDH_SRC_ECDH_LOCK_H_
#define LIBECDH_SRC_ECDH_LOCK_H_

#include <pthread.h>

struct ECDHLOCK {
  pthread_mutex_t mutex;
};

// Each returns 0, or -1 for a null lock or a failing call.
int ECDHLOCK_Create(ECDHLOCK* lock);
int ECDHLOCK_Lock(ECDHLOCK* lock);
int ECDHLOCK_Unlock(ECDHLOCK* lock);
int ECDHLOCK_Destroy(ECDHLOCK* lock);

namespace ecdh {

class LockGuard {
 public:
  explicit LockGuard(ECDHLOCK* lock) : lock_(lock) { ECDHLOCK_Lock(lock_); }
  ~LockGuard() { ECDHLOCK_Unlock(lock_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ECDHLOCK* lock_;
};

}  // namespace ecdh

#endif  // LIBECDH_SRC_ECDH_LOCK_H_
