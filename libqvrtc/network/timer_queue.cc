#include "libqvrtc/network/timer_queue.h"

#include <stdint.h>

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "qvutils/check.h"

namespace qvrtc {

namespace {
constexpr int kIdleTimeoutMs = 500;
}  // namespace

TimerPtr TimerQueue::add_timer(qvutils::Function cb, Timestamp when, double interval_ms) {
  TimerPtr timer(new Timer(std::move(cb), when, interval_ms));
  // On the loop thread (channels arming their steps) the call would run at
  // once anyway: no holder is built for it.
  if (loop_->is_in_loop_thread()) {
    insert(timer);
  } else {
    loop_->run(qvutils::Function(this, &TimerQueue::add_timer_in_loop, timer));
  }
  return timer;
}

void TimerQueue::cancel(const TimerPtr& timer) {
  loop_->wait(qvutils::Function(this, &TimerQueue::cancel_in_loop, timer));
}

void TimerQueue::add_timer_in_loop(TimerPtr timer) { insert(timer); }

void TimerQueue::cancel_in_loop(TimerPtr timer) {
  if (!timer) return;
  timers_.erase(Entry(timer->expiration(), timer));
}

void TimerQueue::insert(const TimerPtr& timer) {
  timers_.insert(Entry(timer->expiration(), timer));
}

int TimerQueue::get_timeout(Timestamp now) const {
  if (timers_.empty()) return kIdleTimeoutMs;
  return time_from_now(timers_.begin()->first, now);
}

double TimerQueue::slack_of(const Timer& timer, double slack_ms) {
  if (!timer.repeat()) return slack_ms;
  return std::max(slack_ms, std::min(timer.interval() / 3, kMaxRepeatSlackMs));
}

int TimerQueue::get_wake_timeout(Timestamp now, double slack_ms) const {
  if (timers_.empty()) return kIdleTimeoutMs;
  // The bound only falls as timers are looked at, and never below the due
  // time of one already taken: every timer taken runs within its window.
  Timestamp bound =
      add_millisecond(timers_.begin()->first, slack_of(*timers_.begin()->second, slack_ms));
  Timestamp wake = timers_.begin()->first;
  for (auto it = timers_.begin(); it != timers_.end() && !(bound < it->first); ++it) {
    wake = it->first;
    const Timestamp own = add_millisecond(it->first, slack_of(*it->second, slack_ms));
    if (own < bound) bound = own;
  }
  const int64_t us = wake.microseconds_since_epoch() - now.microseconds_since_epoch();
  if (us <= 1000) return 1;
  return static_cast<int>(std::min<int64_t>((us + 999) / 1000, INT32_MAX));
}

void TimerQueue::process_timers() {
  const Timestamp now = loop_->now();
  std::vector<Entry> expired = get_expired(now);
  // Re-arm before running, so a callback can cancel its own repeating timer.
  reset(expired, now);
  for (const Entry& entry : expired) entry.second->run();
}

std::vector<TimerQueue::Entry> TimerQueue::get_expired(Timestamp now) {
  // An empty handle has the smallest address: the sentry sorts before every
  // entry due exactly now, so those wait for a later turn.
  const Entry sentry(now, TimerPtr());
  return take_before(now, timers_.lower_bound(sentry));
}

std::vector<TimerQueue::Entry> TimerQueue::take_before(Timestamp now, TimerSet::iterator iter) {
  // Reported as part of get_expired, whose ordering contract it guards.
  QV_CHECK_NAMED("get_expired", timers_.end() == iter || now <= iter->first,
                 "libqvrtc/network/timer_queue");
  // Moved out of the set's nodes: the timers change hands without a count.
  std::vector<Entry> expired;
  while (timers_.begin() != iter) {
    expired.push_back(std::move(timers_.extract(timers_.begin()).value()));
  }
  return expired;
}

void TimerQueue::reset(const std::vector<Entry>& expired, Timestamp now) {
  for (const Entry& entry : expired) {
    if (entry.second->repeat()) {
      entry.second->restart(now);
      insert(entry.second);
    }
  }
}

}  // namespace qvrtc
