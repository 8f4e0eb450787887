// Error-checking POSIX mutex and its scoped lock. A second lock from the thread
// that already holds the mutex fails at once with EDEADLK instead of blocking.
#ifndef QVUTILS_MUTEX_H_
#define QVUTILS_MUTEX_H_

#include <pthread.h>

namespace qvutils {

class mutex {
 public:
  mutex();
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  // Both return the POSIX result: 0, EDEADLK when the caller already holds the
  // mutex (lock), EPERM when it does not (unlock).
  int lock() const;
  int unlock() const;

 private:
  mutable pthread_mutex_t mutex_;
};

// Holds M for its scope. When its own lock fails (the thread already holds the
// mutex) it neither blocks nor unlocks at the end, so a nested guard leaves the
// outer hold intact.
template <class M>
class guard {
 public:
  explicit guard(const M& m) : mutex_(m), owns_(m.lock() == 0) {}
  ~guard() {
    if (owns_) mutex_.unlock();
  }
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;

  bool owns_lock() const { return owns_; }

 private:
  const M& mutex_;
  const bool owns_;
};

}  // namespace qvutils

#endif  // QVUTILS_MUTEX_H_
