#ifndef QV_OSAL_MY_TIMER_H_
#define QV_OSAL_MY_TIMER_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "zq_osal.h"

// A periodic timer (a thread that calls back and sleeps the rest of each period
// in 50 ms slices, so that a stop is noticed quickly) or a stop-watch.
// Methods return true on success, the opposite sense of the C API.
class CMyTimer {
 public:
  CMyTimer();
  virtual ~CMyTimer();
  CMyTimer(const CMyTimer&) = delete;
  CMyTimer& operator=(const CMyTimer&) = delete;

  void Init();
  bool CreateTimer(TIMER_PRECISION precision, uint32_t interval_ms, ZQ_TIMER_CALLBACK callback,
                   void* user);
  bool RemoveTimer();
  bool ChangeInterval(uint32_t interval_ms);
  bool StartMsTimer();
  bool ResetMsTimer();
  bool GetMsTimerWalked(uint32_t* walked_ms);

  static void* handler(void* timer);
  // True on the timer's own thread while its callback runs.
  bool InOwnCallback() const;
  // Destruction asked for by the timer's own callback: the thread can't join
  // itself, so it stops, detaches and frees the timer once the callback returns.
  void EndFromOwnCallback();

  // Splits the rest of a period into 50 ms slices and a remainder; no single
  // pause exceeds 320 slices plus the remainder.
  struct Pause {
    int32_t slices;
    int32_t remainder_ms;
  };
  static Pause SplitRest(int32_t rest_ms);

  // The clock periodic timers read and sleep on (microseconds). Tests drive
  // their own; null puts the monotonic clock back. Set it while no periodic
  // timer runs.
  struct ClockHooks {
    int64_t (*now_us)();
    void (*sleep_until_us)(int64_t until_us);
  };
  static void SetClockHooks(const ClockHooks* hooks);

 private:
  void ResetFields();

  // Shared with the timer thread, hence atomic.
  std::atomic<bool> run_{false};
  TIMER_PRECISION precision_ = TIMER_PRECISION_NONE;
  // Stop-watch start, from the monotonic clock: callers only see elapsed time.
  int64_t start_sec_ = 0;
  int32_t start_usec_ = 0;
  std::atomic<int32_t> interval_ms_{0};
  ZQ_TIMER_CALLBACK callback_ = nullptr;
  void* user_ = nullptr;
  pthread_t thread_{};
  bool has_thread_ = false;
  // Timer thread only: set by EndFromOwnCallback.
  bool end_after_callback_ = false;
};

#endif  // QV_OSAL_MY_TIMER_H_
