/*
 * Keeps timers in a set ordered by expiration, so the earliest one gives the poll timeout and the
 * due ones sit at the front. update() takes the due timers out, runs them without the manager's
 * lock and puts the repeating ones back. Each insertion or cancellation wakes the transport
 * thread, which then computes its sleep anew. A timer's own mutex is held while its callback runs,
 * and that is what lets a cancellation wait for it.
 */
#include "libuvr/src/uvr_timer.h"

#include <time.h>

#include "libuvr/src/uvr_thread.h"
#include "qvutils/check.h"

namespace uvr {

namespace {

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 1,999,999 ns give 5001: the fraction of a millisecond is cut off.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::atomic<UvrTimerManager::ClockFn> g_clock{&monotonic_ms};

}  // namespace

UvrTimer::UvrTimer(uint32_t interval, qvutils::Function callback, uint64_t expiration)
    : interval_(interval), callback_(std::move(callback)), expiration_(expiration) {
  QV_CHECK(static_cast<bool>(callback_), "libuvr/src/uvr_timer");
}

void UvrTimer::run() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // Checked again under the lock, because a remove() may have come in after update() looked.
  if (!is_removed()) callback_();
}

void UvrTimer::remove() {
  // The error-checking mutex refuses a second lock on the thread running the
  // callback instead of blocking: a timer cancelled from its own callback.
  qvutils::guard<qvutils::mutex> hold(mutex_);
  removed_.store(true, std::memory_order_release);
}

uint64_t UvrTimerManager::now_ms() { return g_clock.load(std::memory_order_acquire)(); }

void UvrTimerManager::set_clock_for_testing(ClockFn clock) {
  g_clock.store(clock != nullptr ? clock : &monotonic_ms, std::memory_order_release);
}

UvrTimerPtr UvrTimerManager::run_every(uint32_t interval_ms, qvutils::Function callback) {
  auto timer =
      qvutils::make_shared<UvrTimer>(interval_ms, std::move(callback), now_ms() + interval_ms);
  insert(timer);
  return timer;
}

UvrTimerPtr UvrTimerManager::run_after(uint32_t delay_ms, qvutils::Function callback) {
  auto timer = qvutils::make_shared<UvrTimer>(0, std::move(callback), now_ms() + delay_ms);
  insert(timer);
  return timer;
}

void UvrTimerManager::insert(const UvrTimerPtr& timer) {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    timers_.insert(Entry(timer->expiration(), timer));
  }
  UvrThread::instance()->wake_up();
}

void UvrTimerManager::cancel_timer(const UvrTimerPtr& timer) {
  if (!timer) return;
  // The flag goes up before the set is searched. If update() holds the timer at that moment, it
  // either sees the flag and does not re-arm it, or has already put it back, where the erase below
  // finds it.
  timer->remove();
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    timers_.erase(Entry(timer->expiration(), timer));
  }
  UvrThread::instance()->wake_up();
}

void UvrTimerManager::update() {
  std::vector<UvrTimerPtr> due;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    if (timers_.empty()) return;
    const uint64_t now = now_ms();
    auto it = timers_.begin();
    // The comparison is strict: a timer expiring at 100 runs once the clock reads 101.
    while (it != timers_.end() && it->first < now) {
      due.push_back(it->second);
      it = timers_.erase(it);
    }
  }
  if (due.empty()) return;
  for (const auto& t : due) {
    if (!t->is_removed()) t->run();
  }
  // The next interval counts from the end of all callbacks, so missed periods are not made up.
  // With interval 10, expiration 100 and callbacks finished at 108, the next expiration is 118.
  const uint64_t now = now_ms();
  qvutils::guard<qvutils::mutex> hold(mutex_);
  for (const auto& t : due) {
    if (!t->repeat() || t->is_removed()) continue;
    t->restart(now);
    timers_.insert(Entry(t->expiration(), t));
  }
}

int UvrTimerManager::get_timeout() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (timers_.empty()) return 10000;
  const uint64_t first = timers_.begin()->first;
  const uint64_t now = now_ms();
  if (first <= now) return 0;
  const uint64_t wait = first - now;
  // Capping before the cast keeps a distant expiration within int.
  return wait > 10000 ? 10000 : static_cast<int>(wait);
}

size_t UvrTimerManager::size() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  return timers_.size();
}

UvrTimerManager::TimerSet UvrTimerManager::take_all_for_testing() {
  TimerSet taken;
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    taken.swap(timers_);
  }
  UvrThread::instance()->wake_up();
  return taken;
}

void UvrTimerManager::restore_for_testing(TimerSet timers) {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    // A timer cancelled while it was out of the set comes back here still marked removed, and
    // update() drops it unrun when it expires.
    timers_.merge(timers);
  }
  UvrThread::instance()->wake_up();
}

}  // namespace uvr
