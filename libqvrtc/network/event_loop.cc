#include "libqvrtc/network/event_loop.h"

#include <sched.h>

#include "libqvrtc/network/poll_poller.h"
#include "libqvrtc/network/wakeup_event.h"
#include "qvutils/check.h"

namespace qvrtc {

MonotonicClock* MonotonicClock::instance() {
  // Never destroyed: loops of threads that outlive main still read it.
  static MonotonicClock* clock = new MonotonicClock();
  return clock;
}

EventLoop::EventLoop()
    : wakeup_event_(new WakeUpEvent(this)),
      timer_queue_(new TimerQueue(this)),
      poller_(new PollPoller(this)),
      owner_(pthread_self()),
      clock_(MonotonicClock::instance()) {}

EventLoop::~EventLoop() {
  // A poster whose work has already run may still be sending its wake-up byte.
  while (wakeups_in_flight_.load(std::memory_order_acquire) != 0) sched_yield();
}

bool EventLoop::init_wakeup_event() {
  if (!wakeup_event_->init()) return false;
  quit_ = false;
  return true;
}

void EventLoop::loop() {
  assert_in_loop_thread();
  while (!quit_) {
    int timeout = timer_queue_->get_wake_timeout(now(), kTimerSlackMs);
    {
      // Queued work means no sleep; otherwise posters from now on must wake us.
      qvutils::guard<qvutils::mutex> hold(pending_lock_);
      if (pending_.empty() && urgent_.empty()) {
        sleeping_ = true;
      } else {
        timeout = 0;
      }
    }
    poller_->poll(timeout, &active_);
    // The list keeps each handle alive through its own callbacks.
    for (const EventHandlePtr& handle : active_) handle->handle_event();
    active_.clear();
    timer_queue_->process_timers();
    run_pending();
    ++iteration_;
  }
}

void EventLoop::run_pending() {
  run_urgent_pending();
  {
    qvutils::guard<qvutils::mutex> hold(pending_lock_);
    running_.swap(pending_);
    sleeping_ = false;
    wakeup_sent_ = false;
  }
  for (const qvutils::Function& f : running_) {
    if (urgent_waiting_.load(std::memory_order_acquire)) run_urgent_pending();
    f();
  }
  running_.clear();
}

void EventLoop::run_urgent_pending() {
  {
    qvutils::guard<qvutils::mutex> hold(pending_lock_);
    if (urgent_.empty()) return;
    urgent_running_.swap(urgent_);
    urgent_waiting_.store(false, std::memory_order_relaxed);
  }
  for (const qvutils::Function& f : urgent_running_) f();
  urgent_running_.clear();
}

void EventLoop::quit() { run(qvutils::Function(this, &EventLoop::quit_in_loop)); }

void EventLoop::run(qvutils::Function f) {
  if (is_in_loop_thread()) {
    f();
  } else {
    queue_in_loop(std::move(f));
  }
}

void EventLoop::queue_in_loop(qvutils::Function f) { enqueue(pending_, std::move(f)); }

void EventLoop::run_urgent(qvutils::Function f) {
  if (is_in_loop_thread()) {
    f();
  } else {
    enqueue(urgent_, std::move(f));
  }
}

void EventLoop::enqueue(std::vector<qvutils::Function>& queue, qvutils::Function&& f) {
  bool send_wakeup = false;
  {
    qvutils::guard<qvutils::mutex> hold(pending_lock_);
    queue.push_back(std::move(f));
    if (&queue == &urgent_) urgent_waiting_.store(true, std::memory_order_release);
    // A loop that is awake sees the queue before it sleeps again; a sleeping
    // one needs one byte, however many posts arrive meanwhile.
    if (sleeping_ && !wakeup_sent_) {
      wakeup_sent_ = true;
      send_wakeup = true;
      // Counted while f is not yet visible: f may be a quit, and the loop
      // must not be destroyed under the send that follows.
      wakeups_in_flight_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (send_wakeup) {
    wakeup();
    wakeups_in_flight_.fetch_sub(1, std::memory_order_release);
  }
}

void EventLoop::wait_func(qvutils::sem* done, qvutils::Function f) {
  f();
  done->post();
}

void EventLoop::wait(qvutils::Function f) {
  if (is_in_loop_thread()) {
    f();
    return;
  }
  qvutils::sem done;
  queue_in_loop(qvutils::Function(&EventLoop::wait_func, &done, std::move(f)));
  done.wait();
}

void EventLoop::sync() { wait(qvutils::Function(this, &EventLoop::process_timers_now)); }

TimerPtr EventLoop::run_at(const Timestamp& when, qvutils::Function f) {
  return timer_queue_->add_timer(std::move(f), when, 0);
}

TimerPtr EventLoop::run_every(double interval_ms, qvutils::Function f) {
  return timer_queue_->add_timer(std::move(f), add_millisecond(now(), interval_ms), interval_ms);
}

void EventLoop::cancel_timer(const TimerPtr& timer) { timer_queue_->cancel(timer); }

void EventLoop::update_event(const EventHandlePtr& handle) { poller_->update_event(handle); }

void EventLoop::wakeup() { wakeup_event_->wakeup(); }

void EventLoop::assert_in_loop_thread() const {
  QV_CHECK(is_in_loop_thread(), "libqvrtc/network/event_loop");
}

}  // namespace qvrtc
