// The transport's one process-wide thread: a poll loop that sleeps until the
// earliest timer is due or another thread wakes it through a loopback TCP
// socket pair, then runs the due timers. It carries every session cycle,
// resend pass, KCP update and deferred deletion.
#ifndef LIBUVR_SRC_UVR_THREAD_H_
#define LIBUVR_SRC_UVR_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <vector>

#include "qvutils/callback.h"
#include "qvutils/mutex.h"
#include "qvutils/singleton.h"
#include "qvutils/smart_ptr/unique_ptr.h"
#include "qvutils/thread.h"

namespace uvr {

class UvrWakeUp {
 public:
  // Builds the pair and watches its read end; false (nothing watched) when a
  // step fails.
  bool init();
  void wakeup();
  void fini();

 private:
  void on_read();

  int read_fd_ = -1;
  int write_fd_ = -1;  // read by wakeup() on any thread, under mutex_
  qvutils::mutex mutex_;
};

class UvrThread : public qvutils::singleton<UvrThread> {
 public:
  void start();
  // The loop ends after its current pass.
  void stop();
  // stop(), then waits until the loop thread has ended (from the loop thread
  // itself only stop()).
  void stop_and_join();
  void wake_up() { wakeup_.wakeup(); }
  // Functions run after each poll pass.
  void post(qvutils::Function fn);

  bool running() const { return running_.load(std::memory_order_acquire); }
  // True while a loop runs; tests wait for false after stop().
  bool looping() const { return looping_.load(std::memory_order_acquire); }
  bool on_loop_thread() const;
  // Timeout of the loop's last poll, for tests.
  int last_timeout() const { return last_timeout_.load(std::memory_order_acquire); }

 private:
  friend class qvutils::singleton<UvrThread>;
  UvrThread();

  void func();
  void do_pendings();

  qvutils::unique_ptr<qvutils::thread> worker_;
  qvutils::mutex pending_mutex_;
  qvutils::mutex start_mutex_;
  UvrWakeUp wakeup_;
  std::vector<qvutils::Function> pending_;
  std::atomic<bool> running_{false};
  std::atomic<bool> looping_{false};
  std::atomic<pthread_t> tid_{};
  std::atomic<int> last_timeout_{0};
};

}  // namespace uvr

#endif  // LIBUVR_SRC_UVR_THREAD_H_
