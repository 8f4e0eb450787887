#include "qvutils/sem.h"

namespace qvutils {

void sem::post() {
  // Notify under the lock: the waiter cannot return (and destroy us) before
  // the lock is released, and nothing is touched after that.
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cond_.notify_one();
}

bool sem::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return count_ > 0; });
  --count_;
  return true;
}

}  // namespace qvutils
