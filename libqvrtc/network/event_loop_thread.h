// A thread that builds an EventLoop and runs it until join().
#ifndef LIBQVRTC_NETWORK_EVENT_LOOP_THREAD_H_
#define LIBQVRTC_NETWORK_EVENT_LOOP_THREAD_H_

#include <atomic>

#include "libqvrtc/network/event_loop.h"
#include "qvutils/sem.h"
#include "qvutils/smart_ptr/unique_ptr.h"
#include "qvutils/thread.h"

namespace qvrtc {

class EventLoopThread {
 public:
  // Starts the thread at once.
  EventLoopThread();
  // join().
  ~EventLoopThread();
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  // Owner: the running loop, once the thread has built it and its wake-up
  // pair; null when the system refused the thread.
  EventLoop* start_loop();
  // Owner: quits the loop and joins the thread. The loop is destroyed on its
  // own thread when loop() returns.
  void join();

 private:
  void run_in_thread();

  std::atomic<EventLoop*> loop_{nullptr};
  qvutils::sem started_;
  bool start_seen_ = false;
  qvutils::unique_ptr<qvutils::thread> thread_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_EVENT_LOOP_THREAD_H_
