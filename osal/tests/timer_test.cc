#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "my_timer.h"
#include "zq_osal.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TimerSplit, RestIsCutIntoSlices) {
  struct Case {
    int32_t rest, slices, remainder;
  };
  const Case cases[] = {
      {0, 0, 0},        {30, 0, 30},     {70, 1, 20},     {100, 2, 0},
      {16049, 320, 49}, {16050, 320, 0}, {60000, 320, 0}, {60049, 320, 49},
  };
  for (const Case& c : cases) {
    const CMyTimer::Pause p = CMyTimer::SplitRest(c.rest);
    EXPECT_EQ(p.slices, c.slices) << c.rest;
    EXPECT_EQ(p.remainder_ms, c.remainder) << c.rest;
  }
}

// Records when each callback starts and ends.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts, ends;
  milliseconds work{0};

  static void Callback(void* self) {
    auto* r = static_cast<Recorder*>(self);
    const auto start = Clock::now();
    if (r->work.count() > 0) std::this_thread::sleep_for(r->work);
    std::lock_guard<std::mutex> lock(r->mu);
    r->starts.push_back(start);
    r->ends.push_back(Clock::now());
    r->cv.notify_all();
  }

  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return starts.size() >= n; });
  }
};

TEST(PeriodicTimer, FiresAtItsInterval) {
  Recorder rec;
  rec.work = milliseconds(30);
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 100, &Recorder::Callback, &rec);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(rec.WaitForCalls(11));
  EXPECT_EQ(ZQ_DestroyTimer(timer), 0);

  std::lock_guard<std::mutex> lock(rec.mu);
  std::vector<double> periods_ms;
  for (size_t i = 1; i < 11; ++i) {
    periods_ms.push_back(
        std::chrono::duration<double, std::milli>(rec.starts[i] - rec.starts[i - 1]).count());
  }
  std::sort(periods_ms.begin(), periods_ms.end());
  const double median_ms = (periods_ms[4] + periods_ms[5]) / 2;
  // The rest of each period is slept, so calls start about 100 ms apart: not
  // 130 (interval after the callback) and not back to back. The median of
  // ten periods: a loaded machine wakes the thread late now and then (once
  // 175 ms at load 18), which lengthens one period and shortens the next.
  EXPECT_GT(median_ms, 90.0);
  EXPECT_LT(median_ms, 125.0);
}

// Driven time: sleeps return at once, the clock jumps to where they end.
// One wake-up comes 75 ms late; the calls after it keep the 100 ms grid
// (0, 155, 200, 300) instead of carrying the lateness on (0, 155, 255, 355).
namespace driven {
std::atomic<int64_t> now_us{0};
std::atomic<int64_t> late_us{0};  // added to the next sleep, once
std::mutex mu;
std::vector<int64_t> calls_us;
int64_t Now() { return now_us.load(); }
void SleepUntil(int64_t until_us) {
  now_us.store(std::max(now_us.load(), until_us) + late_us.exchange(0));
}
void Callback(void*) {
  std::lock_guard<std::mutex> lock(mu);
  if (calls_us.size() < 4) {
    calls_us.push_back(now_us.load());
    if (calls_us.size() == 1) late_us.store(75000);
    now_us.fetch_add(30000);  // the callback's own work
  } else {
    std::this_thread::sleep_for(milliseconds(1));  // done: idle till destroyed
  }
}
}  // namespace driven

TEST(PeriodicTimer, ALateWakeUpIsNotCarriedIntoLaterPeriods) {
  static const CMyTimer::ClockHooks hooks{&driven::Now, &driven::SleepUntil};
  CMyTimer::SetClockHooks(&hooks);
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 100, &driven::Callback, nullptr);
  ASSERT_NE(timer, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(driven::mu);
      if (driven::calls_us.size() >= 4) break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(ZQ_DestroyTimer(timer), 0);
  CMyTimer::SetClockHooks(nullptr);
  std::lock_guard<std::mutex> lock(driven::mu);
  EXPECT_EQ(driven::calls_us, (std::vector<int64_t>{0, 155000, 200000, 300000}));
}

TEST(PeriodicTimer, SlowCallbackIsCalledAgainAtOnce) {
  Recorder rec;
  rec.work = milliseconds(150);
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 100, &Recorder::Callback, &rec);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(rec.WaitForCalls(3));
  ZQ_DestroyTimer(timer);
  std::lock_guard<std::mutex> lock(rec.mu);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_LT(rec.starts[i] - rec.ends[i - 1], milliseconds(50)) << "no pause after an overrun";
  }
}

TEST(PeriodicTimer, ChangedIntervalTakesEffect) {
  Recorder rec;
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 400, &Recorder::Callback, &rec);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(rec.WaitForCalls(1));  // the first call comes at once
  EXPECT_EQ(ZQ_ChangeInterval(timer, 40), 0);
  EXPECT_EQ(ZQ_ChangeInterval(nullptr, 40), 1);
  // The pause under way may still be the old one; the ones after use 40 ms.
  ASSERT_TRUE(rec.WaitForCalls(5));
  EXPECT_EQ(ZQ_DestroyTimer(timer), 0);
  std::lock_guard<std::mutex> lock(rec.mu);
  for (size_t i = 3; i < 5; ++i) EXPECT_LT(rec.starts[i] - rec.starts[i - 1], milliseconds(250));
}

TEST(PeriodicTimer, DestroyDuringLongPauseReturnsWithinASlice) {
  Recorder rec;
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 60000, &Recorder::Callback, &rec);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(rec.WaitForCalls(1));
  const auto start = Clock::now();
  EXPECT_EQ(ZQ_DestroyTimer(timer), 0);
  // One 50 ms slice plus scheduling slack, far from the 16 s pause.
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.starts.size(), 1u) << "no call after destroy returned";
}

// Destroys its own timer from inside the callback, once the handle is known.
struct SelfDestroyer {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<void*> timer{nullptr};
  int calls = 0;
  int calls_at_destroy = -1;
  int destroy_result = -1;

  static void Callback(void* self) {
    auto* d = static_cast<SelfDestroyer*>(self);
    std::lock_guard<std::mutex> lock(d->mu);
    ++d->calls;
    void* timer = d->timer.load();
    if (timer == nullptr || d->calls_at_destroy >= 0) return;
    d->destroy_result = ZQ_DestroyTimer(timer);
    d->calls_at_destroy = d->calls;
    d->cv.notify_all();
  }
};

TEST(PeriodicTimer, DestroyFromItsOwnCallbackEndsIt) {
  SelfDestroyer d;
  void* timer = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 2, &SelfDestroyer::Callback, &d);
  ASSERT_NE(timer, nullptr);
  d.timer.store(timer);
  std::unique_lock<std::mutex> lock(d.mu);
  ASSERT_TRUE(
      d.cv.wait_for(lock, std::chrono::seconds(20), [&] { return d.calls_at_destroy > 0; }));
  EXPECT_EQ(d.destroy_result, 0);
  // The thread frees the timer after that callback; it never calls back again.
  EXPECT_FALSE(
      d.cv.wait_for(lock, milliseconds(100), [&] { return d.calls > d.calls_at_destroy; }));
}

TEST(StopWatch, MeasuresElapsedMilliseconds) {
  void* sw = ZQ_CreateTimer(TIMER_PRECISION_STOPWATCH, 0, nullptr, nullptr);
  ASSERT_NE(sw, nullptr);
  uint32_t walked = 12345;
  ASSERT_EQ(ZQ_StartTimer(sw), 0);
  std::this_thread::sleep_for(milliseconds(120));
  ASSERT_EQ(ZQ_GetTimerWalked(sw, &walked), 0);
  EXPECT_GE(walked, 120u);
  EXPECT_LT(walked, 5000u);

  ASSERT_EQ(ZQ_ResetTimer(sw), 0);
  ASSERT_EQ(ZQ_GetTimerWalked(sw, &walked), 0);
  EXPECT_LT(walked, 100u);
  EXPECT_EQ(ZQ_GetTimerWalked(sw, nullptr), 1);
  EXPECT_EQ(ZQ_DestroyTimer(sw), 0);
}

TEST(StopWatch, RefusalsOnWrongKindsAndNull) {
  Recorder rec;
  void* periodic = ZQ_CreateTimer(TIMER_PRECISION_PERIODIC, 50, &Recorder::Callback, &rec);
  ASSERT_NE(periodic, nullptr);
  uint32_t walked = 7;
  EXPECT_EQ(ZQ_StartTimer(periodic), 1);
  EXPECT_EQ(ZQ_ResetTimer(periodic), 1);
  EXPECT_EQ(ZQ_GetTimerWalked(periodic, &walked), 1);
  EXPECT_EQ(walked, 7u);
  ZQ_DestroyTimer(periodic);

  EXPECT_EQ(ZQ_DestroyTimer(nullptr), 1);
  EXPECT_EQ(ZQ_StartTimer(nullptr), 1);
  EXPECT_EQ(ZQ_ResetTimer(nullptr), 1);
  EXPECT_EQ(ZQ_GetTimerWalked(nullptr, &walked), 1);
}

}  // namespace
