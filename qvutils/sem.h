// Counting semaphore (stands in for the platform's dispatch semaphore) used to
// wait for work done on another thread.
#ifndef QVUTILS_SEM_H_
#define QVUTILS_SEM_H_

#include <condition_variable>
#include <mutex>

namespace qvutils {

class sem {
 public:
  sem() = default;
  sem(const sem&) = delete;
  sem& operator=(const sem&) = delete;

  // Signals once. Safe to destroy the semaphore as soon as a waiter returns:
  // post touches nothing after it has released the waiter.
  void post();
  // Waits with no time limit; true when a post was taken.
  bool wait();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_ = 0;
};

}  // namespace qvutils

#endif  // QVUTILS_SEM_H_
