// Access to loop internals for tests: the wake-up pair's descriptors, the
// poller's records, the timer set.
#ifndef LIBQVRTC_TESTS_TEST_PEERS_H_
#define LIBQVRTC_TESTS_TEST_PEERS_H_

#include <chrono>
#include <functional>
#include <thread>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/poller.h"
#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/network/wakeup_event.h"

namespace qvrtc {

class EventLoopTestPeer {
 public:
  static WakeUpEvent* wakeup_event(EventLoop* loop) { return loop->wakeup_event_.get(); }
  static Poller* poller(EventLoop* loop) { return loop->poller_.get(); }
  static TimerQueue* timer_queue(EventLoop* loop) { return loop->timer_queue_.get(); }
  // True while the loop is in (or entering) a poll that a post must wake.
  static bool sleeping(EventLoop* loop) {
    qvutils::guard<qvutils::mutex> hold(loop->pending_lock_);
    return loop->sleeping_;
  }
  // Callbacks posted and not yet started, urgent ones included.
  static size_t queued(EventLoop* loop) {
    qvutils::guard<qvutils::mutex> hold(loop->pending_lock_);
    return loop->pending_.size() + loop->urgent_.size();
  }
};

class WakeUpEventTestPeer {
 public:
  static int accept_fd(WakeUpEvent* w) { return w->accept_fd_; }
  static int connect_fd(WakeUpEvent* w) {
    qvutils::guard<qvutils::mutex> hold(w->connect_lock_);
    return w->connect_fd_;
  }
  // Keeps wakeup() from sending until release_sends.
  static void hold_sends(WakeUpEvent* w) { w->connect_lock_.lock(); }
  static void release_sends(WakeUpEvent* w) { w->connect_lock_.unlock(); }
};

class PollerTestPeer {
 public:
  static std::map<int, EventHandlePtr>& map(Poller* p) { return p->event_map_; }
  static std::vector<pollfd>& records(Poller* p) { return p->pollfds_; }
};

class TimerQueueTestPeer {
 public:
  // Splits the set at its first entry, whatever `now` says.
  static std::vector<TimerQueue::Entry> take_before_first(TimerQueue* q, Timestamp now) {
    return q->take_before(now, q->timers_.begin());
  }
};

// Waits for a condition with a generous deadline; false when it never held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace qvrtc

#endif  // LIBQVRTC_TESTS_TEST_PEERS_H_
