// One-loop-per-thread reactor: a poller, ordered timers, a loopback wake-up
// pair and a queue of callbacks posted from other threads.
//
// Each turn: poll (until the next timer is due, 500 ms without timers),
// dispatch ready descriptors, run due timers, then run the queued callbacks in
// the order they were queued. Work posted from one thread runs in the order it
// was posted; run() on the loop thread itself runs at once. Urgent work
// (run_urgent) has a queue of its own that goes first, also between two
// callbacks of a long turn: a control call does not wait behind thousands of
// queued datagrams.
#ifndef LIBQVRTC_NETWORK_EVENT_LOOP_H_
#define LIBQVRTC_NETWORK_EVENT_LOOP_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/poller.h"
#include "libqvrtc/network/timer_queue.h"
#include "libqvrtc/network/timestamp.h"
#include "qvutils/callback.h"
#include "qvutils/mutex.h"
#include "qvutils/sem.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class WakeUpEvent;

class EventLoop {
 public:
  // The constructing thread owns the loop and must be the one to run it.
  EventLoop();
  // Queued callbacks are dropped without running; pending timers are released.
  // Waits for posters still sending a wake-up to this loop.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Owner thread, before loop(): builds the wake-up pair. Without it the loop
  // still runs, but work from other threads waits for the next time-out.
  bool init_wakeup_event();
  // Owner thread: runs turns until quit() is seen at the start of a turn.
  void loop();

  // Any thread. The current turn (descriptors, timers, queued callbacks)
  // finishes before loop() returns.
  void quit();
  // Any thread: on the loop thread f runs before run() returns; from another
  // thread it is queued and runs on the loop thread.
  void run(qvutils::Function f);
  // Any thread: f runs in a later turn of the loop thread.
  void queue_in_loop(qvutils::Function f);
  // Any thread: like run(), but from another thread f is queued ahead of the
  // work run() and queue_in_loop() hold, and runs before the next of it.
  // Urgent work runs in the order it was posted.
  void run_urgent(qvutils::Function f);
  // Any thread: like run(), but a caller on another thread blocks until f has
  // run. The caller must not hold a lock that loop work may take; the loop
  // must keep running until f has run.
  void wait(qvutils::Function f);
  // Any thread: blocks until the loop has run every timer that is due by the
  // clock's current time. Tests and simulators call it after moving a
  // ManualClock.
  void sync();

  // Timers (any thread). run_at is one-shot at an absolute time; run_every
  // first runs one interval from now, then every interval after the previous
  // due time (an interval <= 0 makes a one-shot timer). Keep the handle to
  // cancel; cancel_timer returns once the timer can no longer run.
  TimerPtr run_at(const Timestamp& when, qvutils::Function f);
  TimerPtr run_every(double interval_ms, qvutils::Function f);
  void cancel_timer(const TimerPtr& timer);

  // The loop's time. The clock must outlive the loop; set it before any timer
  // is scheduled.
  Timestamp now() const { return clock_.load(std::memory_order_acquire)->now(); }
  void set_clock(Clock* clock) { clock_.store(clock, std::memory_order_release); }

  // Loop thread: registers, modifies or removes a handle with the poller.
  void update_event(const EventHandlePtr& handle);
  // Any thread: wakes the loop from its poll.
  void wakeup();

  bool is_in_loop_thread() const { return pthread_equal(owner_, pthread_self()) != 0; }
  // Fatal off the owner thread.
  void assert_in_loop_thread() const;

  // Turns completed so far (loop thread).
  uint64_t iteration() const { return iteration_; }

 private:
  friend class EventLoopTestPeer;

  // A turn that wakes for a timer also waits for those due shortly after it:
  // with many channels, each with its own 5, 10, 15 and 50 ms steps at its own
  // phase, every turn (a sleep and a wake-up) costs more than the steps it
  // runs. A one-shot timer runs at most this much (plus the rounding up to
  // whole milliseconds) after its due time, a repeating one at most the share
  // of its interval TimerQueue allows; repeating timers keep their schedule.
  static constexpr double kTimerSlackMs = 2;

  void quit_in_loop() { quit_ = true; }
  void run_pending();
  void run_urgent_pending();
  void enqueue(std::vector<qvutils::Function>& queue, qvutils::Function&& f);
  void process_timers_now() { timer_queue_->process_timers(); }
  static void wait_func(qvutils::sem* done, qvutils::Function f);

  bool quit_ = false;
  uint64_t iteration_ = 0;
  qvutils::unique_ptr<WakeUpEvent> wakeup_event_;
  qvutils::unique_ptr<TimerQueue> timer_queue_;
  qvutils::unique_ptr<Poller> poller_;
  qvutils::mutex pending_lock_;
  std::vector<qvutils::Function> pending_;
  std::vector<qvutils::Function> urgent_;
  // Set while urgent_ may hold work: read between two callbacks of a turn
  // without the lock.
  std::atomic<bool> urgent_waiting_{false};
  // Under pending_lock_. The loop may be in (or entering) its poll without
  // having seen the queue: a post must wake it.
  bool sleeping_ = false;
  // A wake-up byte is already on its way: later posts of the same sleep
  // coalesce onto it instead of sending one byte each.
  bool wakeup_sent_ = false;
  // Posters between queueing their work and the end of their wake-up send;
  // the destructor waits for them.
  std::atomic<int> wakeups_in_flight_{0};
  // The vector the loop runs from; keeps its capacity across turns.
  std::vector<qvutils::Function> running_;
  std::vector<qvutils::Function> urgent_running_;
  EventHandleList active_;
  const pthread_t owner_;
  std::atomic<Clock*> clock_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_EVENT_LOOP_H_
