// Millisecond timers of the transport thread. Every expiration, activity tick
// and wait reads the monotonic clock (a wall-clock step must neither fire nor
// stall timers); tests install a clock of their own and run update() by hand.
#ifndef LIBUVR_SRC_UVR_TIMER_H_
#define LIBUVR_SRC_UVR_TIMER_H_

#include <stdint.h>

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "qvutils/callback.h"
#include "qvutils/mutex.h"
#include "qvutils/singleton.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace uvr {

class UvrTimer {
 public:
  // interval 0: one shot.
  UvrTimer(uint32_t interval, qvutils::Function callback, uint64_t expiration);

  // Under the timer mutex, unless removed, runs the callback.
  void run();
  // Sets removed. A callback running on another thread finishes first; from
  // inside its own callback this returns at once.
  void remove();
  void restart(uint64_t now) { expiration_ = repeat() ? now + interval_ : 0; }

  uint64_t expiration() const { return expiration_; }
  bool repeat() const { return interval_ != 0; }
  bool is_removed() const { return removed_.load(std::memory_order_acquire); }

 private:
  const uint32_t interval_;
  const qvutils::Function callback_;
  uint64_t expiration_;  // changed only while the timer is out of the manager's set
  std::atomic<bool> removed_{false};
  qvutils::mutex mutex_;
};

using UvrTimerPtr = qvutils::shared_ptr<UvrTimer>;

class UvrTimerManager : public qvutils::singleton<UvrTimerManager> {
 public:
  using ClockFn = uint64_t (*)();

  // Milliseconds of the monotonic clock (or of the installed test clock).
  static uint64_t now_ms();
  // The 32-bit tick of activity stamps and KCP times.
  static uint32_t cur_tick() { return static_cast<uint32_t>(now_ms()); }
  // Null restores the monotonic clock.
  static void set_clock_for_testing(ClockFn clock);

  UvrTimerPtr run_every(uint32_t interval_ms, qvutils::Function callback);
  UvrTimerPtr run_after(uint32_t delay_ms, qvutils::Function callback);
  void cancel_timer(const UvrTimerPtr& timer);

  // Runs every timer that expired before now; re-arms the repeating ones.
  void update();
  // Milliseconds until the earliest expiration: 10000 without timers.
  int get_timeout();
  size_t size();

  // Tests: the pending timers taken out and put back, so that a check can
  // run on a manager that other tests left no timer in.
  using TimerSet = std::set<std::pair<uint64_t, UvrTimerPtr>>;
  TimerSet take_all_for_testing();
  void restore_for_testing(TimerSet timers);

 private:
  friend class qvutils::singleton<UvrTimerManager>;
  UvrTimerManager() = default;

  using Entry = TimerSet::value_type;
  void insert(const UvrTimerPtr& timer);

  TimerSet timers_;
  qvutils::mutex mutex_;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_UVR_TIMER_H_
