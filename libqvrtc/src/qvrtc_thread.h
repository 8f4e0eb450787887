// The runtime loop thread: every channel, RTCP, FEC, pacing, congestion-control
// and jitter-buffer operation and every transport timer runs on its loop.
// Started by the first main_loop() call and never stopped.
#ifndef LIBQVRTC_SRC_QVRTC_THREAD_H_
#define LIBQVRTC_SRC_QVRTC_THREAD_H_

#include <stdint.h>

#include <atomic>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "qvutils/singleton.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class QvrtcThread : public qvutils::singleton<QvrtcThread> {
 public:
  // Starts the thread, waits for its loop and logs the start.
  QvrtcThread();
  ~QvrtcThread() override;

  EventLoop* loop() const { return loop_; }

 private:
  EventLoop* loop_ = nullptr;
  qvutils::unique_ptr<EventLoopThread> thread_;
};

// The runtime loop, from any thread; the first call starts its thread and
// returns once the loop runs.
EventLoop* main_loop();

// Debug counters; only the number of RTCP compound packets alive is kept.
class QvrtcDbg {
 public:
  static QvrtcDbg* instance();

  void add_rtcp() { counters_[1].fetch_add(1, std::memory_order_relaxed); }
  void del_rtcp() { counters_[1].fetch_sub(1, std::memory_order_relaxed); }
  int32_t rtcp_count() const { return counters_[1].load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> counters_[5] = {};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_QVRTC_THREAD_H_
