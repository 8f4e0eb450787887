/*
 * Runs a callback periodically on a thread of its own, or measures elapsed milliseconds as a
 * stop-watch. The C functions at the end wrap a heap-allocated CMyTimer as an opaque handle.
 * CreateTimer starts the handler thread, which loops while run_ is set and reads the interval
 * afresh for each period. RemoveTimer clears run_ and joins that thread before the object may be
 * deleted. A timer destroyed inside its own callback can't join itself, so the handler deletes it
 * once the callback returns.
 */
#include "my_timer.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <new>

#include "apple_platform.h"

namespace {

constexpr int32_t kSliceMs = 50;
constexpr int32_t kMaxSlices = 320;
// The longest rest that fits the slice limit: 320 * 50 + 49.
constexpr int32_t kLongestRestMs = 16049;

// The timer whose callback runs on this thread, if any.
thread_local const CMyTimer* calling_back = nullptr;

void MonotonicNow(int64_t* sec, int32_t* usec) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *sec = ts.tv_sec;
  *usec = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps until `until_us` on the monotonic clock; at once when it has passed.
void SleepUntilUs(int64_t until_us) {
  const timespec ts{static_cast<time_t>(until_us / 1000000),
                    static_cast<long>(until_us % 1000000) * 1000L};
  // The deadline is absolute, so sleeping again after a signal doesn't lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

constexpr CMyTimer::ClockHooks kMonotonic{&MonotonicUs, &SleepUntilUs};
std::atomic<const CMyTimer::ClockHooks*> clock_hooks{&kMonotonic};

int64_t NowUs() { return clock_hooks.load()->now_us(); }
void SleepUntil(int64_t until_us) { clock_hooks.load()->sleep_until_us(until_us); }

}  // namespace

// Swaps the clock for the handler threads of all timers; null restores the monotonic one. Just the
// pointer is kept, so the hooks must outlive their use. The stop-watch reads the system clock
// directly and ignores them.
void CMyTimer::SetClockHooks(const ClockHooks* hooks) {
  clock_hooks.store(hooks != nullptr ? hooks : &kMonotonic);
}

CMyTimer::CMyTimer() = default;

// Doesn't join the thread. A running timer has to go through RemoveTimer first, or its handler
// would use a dead object.
CMyTimer::~CMyTimer() { ResetFields(); }

void CMyTimer::Init() { ResetFields(); }

void CMyTimer::ResetFields() {
  run_.store(false);
  precision_ = TIMER_PRECISION_NONE;
  start_sec_ = 0;
  start_usec_ = 0;
  interval_ms_.store(0);
  callback_ = nullptr;
  user_ = nullptr;
  thread_ = pthread_t{};
  has_thread_ = false;
}

bool CMyTimer::CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms,
                           ZQ_TIMER_CALLBACK callback, void* user) {
  precision_ = precision;
  if (precision == TIMER_PRECISION_STOPWATCH) {
    start_sec_ = 0;
    start_usec_ = 0;
    return true;
  }
  interval_ms_.store(static_cast<int32_t>(interval_ms));
  callback_ = callback;
  user_ = user;
  // Set before the thread starts, as are the callback and interval. The handler would otherwise
  // find run_ false and end at once.
  run_.store(true);
  if (pthread_create(&thread_, nullptr, &CMyTimer::handler, this) != 0) {
    ResetFields();
    printf("*******************pthread_create fail \n");
    return false;
  }
  has_thread_ = true;
  return true;
}

// Splits a rest into 50 ms slices and a remainder: 130 gives 2 slices and 30 ms. Above 16049 ms
// the slices are capped but the remainder stays, so 20030 gives 320 slices and 30 ms, 16030 ms in
// all.
CMyTimer::Pause CMyTimer::SplitRest(int32_t rest_ms) {
  Pause pause{rest_ms / kSliceMs, rest_ms - kSliceMs * (rest_ms / kSliceMs)};
  if (rest_ms > kLongestRestMs) pause.slices = kMaxSlices;
  return pause;
}

void* CMyTimer::handler(void* arg) {
  auto* timer = static_cast<CMyTimer*>(arg);
  // When the call under way was due. Each pause ends at the next due time
  // on the monotonic clock rather than a rest's length after the callback:
  // a loaded machine wakes a sleeper late, and timed from the callback that
  // lateness added up period after period.
  int64_t due_us = NowUs();
  while (timer->run_.load()) {
    if (timer->callback_ != nullptr) {
      calling_back = timer;
      timer->callback_(timer->user_);
      calling_back = nullptr;
      // Set by EndFromOwnCallback on this same thread. The object is gone after the delete, so the
      // loop must not look at it again.
      if (timer->end_after_callback_) {
        delete timer;
        return nullptr;
      }
    }
    const int64_t now_us = NowUs();
    // A changed interval counts from here on; a pause already under way keeps its length.
    int64_t next_us = due_us + int64_t{timer->interval_ms_.load()} * 1000;
    if (now_us >= next_us) {
      // The callback took the whole period (or the thread woke that late):
      // the next call follows at once, and the periods count from it.
      due_us = now_us;
      continue;
    }
    // Rounded down to whole milliseconds. The last sleep runs to next_us itself and so makes up
    // the lost fraction.
    const auto rest_ms =
        static_cast<int32_t>(std::min<int64_t>((next_us - now_us) / 1000, INT32_MAX));
    const Pause pause = SplitRest(rest_ms);
    if (rest_ms > kLongestRestMs) {
      // The due time has to follow the capped pause, because the last sleep and the next period
      // both count from it.
      next_us = now_us + (int64_t{pause.slices} * kSliceMs + pause.remainder_ms) * 1000;
    }
    if (pause.slices > 0 && timer->run_.load()) {
      for (int32_t i = 0; i < pause.slices; ++i) {
        SleepUntil(NowUs() + kSliceMs * 1000);
        // Checking between slices lets RemoveTimer's join return without waiting out a long
        // interval. After the last slice the check below does the same job.
        if (i + 1 < pause.slices && !timer->run_.load()) break;
      }
    }
    if (timer->run_.load()) {
      SleepUntil(next_us);
    } else {
      // When stopped, only the remainder is slept, which is under 50 ms, instead of the time up to
      // the next call.
      SleepUntil(NowUs() + pause.remainder_ms * 1000);
    }
    due_us = next_us;
  }
  return nullptr;
}

bool CMyTimer::RemoveTimer() {
  // Must come before the join, which would otherwise wait on a loop that never ends.
  run_.store(false);
  if (precision_ == TIMER_PRECISION_STOPWATCH) {
    ResetFields();
    return true;
  }
  if (!has_thread_) return true;
  if (pthread_join(thread_, nullptr) != 0) {
    printf("timer remove fail \n");
    return false;
  }
  ResetFields();
  return true;
}

bool CMyTimer::InOwnCallback() const { return calling_back == this; }

// Detaches the thread because it can't join itself, and leaves the delete to the handler. The
// object stays valid until the callback returns.
void CMyTimer::EndFromOwnCallback() {
  run_.store(false);
  pthread_detach(pthread_self());
  has_thread_ = false;
  end_after_callback_ = true;
}

bool CMyTimer::ChangeInterval(uint32_t interval_ms) {
  interval_ms_.store(static_cast<int32_t>(interval_ms));
  return true;
}

bool CMyTimer::StartMsTimer() {
  if (precision_ != TIMER_PRECISION_STOPWATCH) return false;
  MonotonicNow(&start_sec_, &start_usec_);
  return true;
}

bool CMyTimer::ResetMsTimer() { return StartMsTimer(); }

// Fails if the clock reads earlier than the start. The microsecond difference may be negative:
// from 1 s 900000 us to 3 s 100000 us is 2000 - 800 = 1200 ms.
bool CMyTimer::GetMsTimerWalked(uint32_t* walked_ms) {
  if (walked_ms == nullptr || precision_ != TIMER_PRECISION_STOPWATCH) return false;
  int64_t sec;
  int32_t usec;
  MonotonicNow(&sec, &usec);
  if (sec < start_sec_ || (sec == start_sec_ && usec < start_usec_)) return false;
  // 64-bit sum: a 32-bit product overflowed after 24.8 days; the result wraps
  // like a 32-bit millisecond counter instead.
  const int64_t ms = (sec - start_sec_) * 1000 + (usec - start_usec_) / 1000;
  *walked_ms = static_cast<uint32_t>(ms);
  return true;
}

extern "C" {

void* APPLE_CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms, ZQ_TIMER_CALLBACK callback,
                        void* user) {
  auto* timer = new (std::nothrow) CMyTimer();
  if (timer == nullptr) return nullptr;
  if (!timer->CreateTimer(precision, interval_ms, callback, user)) {
    delete timer;
    return nullptr;
  }
  return timer;
}

int APPLE_DestroyTimer(void* timer) {
  if (timer == nullptr) return 1;
  auto* t = static_cast<CMyTimer*>(timer);
  // Joining from the timer's own thread can't work, so this case hands the cleanup to the handler.
  // The caller must treat the handle as dead either way.
  if (t->InOwnCallback()) {
    t->EndFromOwnCallback();
    return 0;
  }
  t->RemoveTimer();
  delete t;
  return 0;
}

int APPLE_ChangeInterval(void* timer, uint32_t interval_ms) {
  if (timer == nullptr) return 1;
  static_cast<CMyTimer*>(timer)->ChangeInterval(interval_ms);
  return 0;
}

// Returns 1 for a periodic timer, which already runs from its creation.
int APPLE_StartTimer(void* timer) {
  if (timer == nullptr) return 1;
  return static_cast<CMyTimer*>(timer)->StartMsTimer() ? 0 : 1;
}

int APPLE_ResetTimer(void* timer) {
  if (timer == nullptr) return 1;
  return static_cast<CMyTimer*>(timer)->ResetMsTimer() ? 0 : 1;
}

int APPLE_GetTimerWalked(void* timer, uint32_t* walked_ms) {
  if (timer == nullptr) return 1;
  return static_cast<CMyTimer*>(timer)->GetMsTimerWalked(walked_ms) ? 0 : 1;
}

}  // extern "C"
