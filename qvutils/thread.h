// A POSIX thread that runs a qvutils::Function from its construction.
#ifndef QVUTILS_THREAD_H_
#define QVUTILS_THREAD_H_

#include <pthread.h>

#include "qvutils/callback.h"
#include "qvutils/sem.h"

namespace qvutils {

class thread {
 public:
  // Starts the thread at once. When the system refuses to create it,
  // started() is false and the destructor does not wait for it.
  explicit thread(Function body);
  // Blocks until the body has returned. Must not run on the thread itself.
  ~thread();
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  bool started() const { return created_; }
  // Joins once; later calls do nothing.
  void join();

  static void sleep(int ms);
  static pthread_t get_tid() { return pthread_self(); }

 private:
  static void* thread_start_hook(void* self);
  int start();
  void run();

  bool joined_ = false;
  bool created_ = false;
  pthread_t tid_{};
  sem started_;
  Function body_;
};

}  // namespace qvutils

#endif  // QVUTILS_THREAD_H_
