// Timers of one event loop, ordered by due time. Repeating timers are re-armed
// from their previous due time, never from when they ran, so their schedule
// does not drift.
#ifndef LIBQVRTC_NETWORK_TIMER_QUEUE_H_
#define LIBQVRTC_NETWORK_TIMER_QUEUE_H_

#include <set>
#include <utility>
#include <vector>

#include "libqvrtc/network/timestamp.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class EventLoop;

// One scheduled callback; identified by its object (the handle returned to
// whoever scheduled it). Its due time is touched on the loop thread only.
class Timer {
 public:
  Timer(qvutils::Function callback, Timestamp expiration, double interval_ms)
      : callback_(std::move(callback)),
        expiration_(expiration),
        interval_(interval_ms),
        repeat_(interval_ms > 0) {}

  void run() const { callback_(); }
  Timestamp expiration() const { return expiration_; }
  bool repeat() const { return repeat_; }
  double interval() const { return interval_; }
  // Next due time of a repeating timer: one interval after the previous one.
  void restart(Timestamp /*now*/) { expiration_ = add_millisecond(expiration_, interval_); }

 private:
  const qvutils::Function callback_;
  Timestamp expiration_;
  const double interval_;
  const bool repeat_;
};

using TimerPtr = qvutils::shared_ptr<Timer>;

class TimerQueue {
 public:
  using Entry = std::pair<Timestamp, TimerPtr>;

  explicit TimerQueue(EventLoop* loop) : loop_(loop) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Any thread. On the loop thread the timer is pending before this returns;
  // from another thread it is inserted when the loop runs the queued call.
  TimerPtr add_timer(qvutils::Function cb, Timestamp when, double interval_ms);
  // Any thread; returns once the loop thread has removed the timer, so the
  // timer never runs after this returns. A timer that is not pending: nothing.
  void cancel(const TimerPtr& timer);

  // Loop thread: milliseconds until the earliest due time (at least 1), or
  // 500 without timers.
  int get_timeout(Timestamp now) const;
  // Loop thread: how long the loop sleeps. Each timer may run a little after
  // its due time: a one-shot timer `slack_ms`, a repeating one a third of its
  // interval, at least `slack_ms` and at most kMaxRepeatSlackMs (a periodic
  // step runs as often as before, its runs only move within that window).
  // The loop wakes at the latest due time that keeps every timer within its
  // own window (rounded up to whole milliseconds, so the wake finds it due),
  // so that the timers due up to then run in one turn: at least 1, 500
  // without timers.
  int get_wake_timeout(Timestamp now, double slack_ms) const;
  // Loop thread: runs every timer due strictly before the loop clock's now.
  void process_timers();
  // Loop thread: removes and returns the entries due strictly before now.
  std::vector<Entry> get_expired(Timestamp now);
  // Loop thread: re-arms and re-inserts the repeating entries.
  void reset(const std::vector<Entry>& expired, Timestamp now);

  size_t size() const { return timers_.size(); }

 private:
  friend class TimerQueueTestPeer;

  struct EntryLess {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;  // same microsecond: by timer address
    }
  };
  using TimerSet = std::set<Entry, EntryLess>;

  static constexpr double kMaxRepeatSlackMs = 10;

  // How long after its due time the timer may run (see get_wake_timeout).
  static double slack_of(const Timer& timer, double slack_ms);
  void add_timer_in_loop(TimerPtr timer);
  void cancel_in_loop(TimerPtr timer);
  void insert(const TimerPtr& timer);
  // The part of get_expired after the search: everything before `bound`.
  std::vector<Entry> take_before(Timestamp now, TimerSet::iterator bound);

  TimerSet timers_;
  EventLoop* loop_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_NETWORK_TIMER_QUEUE_H_
