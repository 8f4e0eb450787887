#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc {
namespace {

using qvutils::Function;

TEST(Timestamp, ArithmeticAndTimeouts) {
  EXPECT_FALSE(Timestamp().valid());
  EXPECT_FALSE(Timestamp::invalid().valid());
  EXPECT_TRUE(Timestamp::now().valid());
  EXPECT_EQ(add_millisecond(Timestamp(1000), 2.5).microseconds_since_epoch(), 3500);
  EXPECT_EQ(add_millisecond(Timestamp(1000), 0.0019).microseconds_since_epoch(), 1001);
  EXPECT_EQ(add_millisecond(Timestamp(1000), -0.0019).microseconds_since_epoch(), 999);
  const Timestamp now(10000000);
  struct Case {
    int64_t due_in_us;
    int timeout_ms;
  };
  for (const Case& c : {Case{500, 1}, Case{-5000, 1}, Case{0, 1}, Case{2900, 2}, Case{20000, 20}}) {
    EXPECT_EQ(time_from_now(Timestamp(now.microseconds_since_epoch() + c.due_in_us), now),
              c.timeout_ms)
        << c.due_in_us;
  }
}

// A loop thread whose timers run on a manual clock.
class ManualTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = thread_.start_loop();
    ASSERT_NE(loop_, nullptr);
    loop_->wait(Function([this] { loop_->set_clock(&clock_); }));
    start_ = clock_.now();
  }

  // Moves time to `ms` after the start and lets the loop run what is due.
  void at(double ms) {
    clock_.set(add_millisecond(start_, ms));
    loop_->sync();
  }

 public:
  void record() {
    runs_.push_back((clock_.now().microseconds_since_epoch() - start_.microseconds_since_epoch()) /
                    1000.0);
  }

 protected:
  // Observed on the test thread after sync(), written on the loop thread.
  std::vector<double> runs_ms() {
    std::vector<double> copy;
    loop_->wait(Function([&] { copy = runs_; }));
    return copy;
  }

  ManualClock clock_;
  EventLoopThread thread_;
  EventLoop* loop_ = nullptr;
  Timestamp start_;
  std::vector<double> runs_;
};

TEST_F(ManualTimers, RepeatingTimerKeepsItsPlannedSchedule) {
  TimerPtr timer = loop_->run_every(20, Function(this, &ManualTimers::record));
  at(19.999);
  EXPECT_TRUE(runs_ms().empty());
  at(20);  // due exactly now: not yet
  EXPECT_TRUE(runs_ms().empty());
  at(25);
  // Re-armed from its due time (40), not from when it ran (45).
  at(41);
  EXPECT_EQ(runs_ms(), (std::vector<double>{25, 41}));
  at(59.5);
  EXPECT_EQ(runs_ms().size(), 2u);
  // Behind by several intervals: once per turn until it catches up.
  at(130);
  at(130);
  at(130);
  at(130);
  EXPECT_EQ(runs_ms(), (std::vector<double>{25, 41, 130, 130, 130, 130}));
  at(130);
  EXPECT_EQ(runs_ms().size(), 6u);  // due times 60..120 used up; next is 140
  loop_->cancel_timer(timer);
  at(500);
  EXPECT_EQ(runs_ms().size(), 6u);
}

TEST_F(ManualTimers, OneShotTimersRunOnce) {
  loop_->run_at(add_millisecond(start_, 10), Function(this, &ManualTimers::record));
  loop_->run_at(add_millisecond(start_, -10), Function(this, &ManualTimers::record));  // past
  loop_->run_every(0, Function(this, &ManualTimers::record));   // one-shot, due now
  loop_->run_every(-5, Function(this, &ManualTimers::record));  // one-shot, due before now
  at(0.001);  // the three already due may also have run at 0 in the loop's own turn
  EXPECT_EQ(runs_ms().size(), 3u);
  at(10);
  EXPECT_EQ(runs_ms().size(), 3u);
  at(10.5);
  at(100);
  ASSERT_EQ(runs_ms().size(), 4u);
  EXPECT_EQ(runs_ms().back(), 10.5);
  loop_->wait(Function([this] { EXPECT_EQ(EventLoopTestPeer::timer_queue(loop_)->size(), 0u); }));
}

TEST_F(ManualTimers, CallbackCancelsItsOwnRepeatingTimer) {
  TimerPtr timer;
  int runs = 0;
  loop_->wait(Function([&] {
    timer = loop_->run_every(5, Function([&] {
                               if (++runs == 2) loop_->cancel_timer(timer);
                             }));
  }));
  for (int ms = 6; ms < 60; ms += 5) at(ms);
  loop_->wait(Function([&] { EXPECT_EQ(runs, 2); }));
}

TEST_F(ManualTimers, CancelledInTheSameTurnStillRunsOnce) {
  std::vector<int> order;
  TimerPtr second;
  loop_->wait(Function([&] {
    loop_->run_at(add_millisecond(start_, 1), Function([&] {
                    order.push_back(1);
                    loop_->cancel_timer(second);
                  }));
    second = loop_->run_every(1, Function([&] { order.push_back(2); }));
  }));
  at(1.5);
  at(10);
  loop_->wait(Function([&] {
    // Same due time: address order decides which runs first.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(std::count(order.begin(), order.end(), 2), 1);
  }));
}

TEST(TimerQueue, TimeoutsAndAddressOrderOfEqualDueTimes) {
  EventLoop loop;  // owned by this thread: timer operations run inline
  TimerQueue queue(&loop);
  const Timestamp now(50000000);
  EXPECT_EQ(queue.get_timeout(now), 500);
  std::vector<Timer*> ran;
  TimerPtr a, b;
  a = queue.add_timer(Function([&] { ran.push_back(a.get()); }), add_millisecond(now, 2.9), 0);
  EXPECT_EQ(queue.get_timeout(now), 2);
  b = queue.add_timer(Function([&] { ran.push_back(b.get()); }), add_millisecond(now, 2.9), 0);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue.get_expired(add_millisecond(now, 2.9)).empty());  // equal: not due
  std::vector<TimerQueue::Entry> expired = queue.get_expired(add_millisecond(now, 3));
  ASSERT_EQ(expired.size(), 2u);
  for (const auto& e : expired) e.second->run();
  Timer* first = std::min(a.get(), b.get(), std::less<Timer*>());
  EXPECT_EQ(ran.front(), first);
  EXPECT_EQ(queue.get_timeout(now), 500);
  queue.add_timer(Function([] {}), add_millisecond(now, 0.5), 0);
  EXPECT_EQ(queue.get_timeout(now), 1);
}

TEST(TimerQueue, WakeTimeoutFindsTheTimerDueAndWaitsForThoseShortlyAfter) {
  EventLoop loop;  // owned by this thread: timer operations run inline
  const Timestamp now(50000000);
  struct Case {
    std::vector<double> due_ms;
    int timeout_ms;
  };
  const Case cases[] = {
      {{}, 500},
      {{2.9}, 3},            // rounded up: a wake after 2 ms would find nothing due
      {{3.0}, 3},            // the poll sleeps at least its time-out: due by then
      {{0.5}, 1},            // at least 1
      {{-4.0}, 1},           // overdue
      {{2.9, 4.4}, 5},       // within the slack: one turn for both
      {{2.9, 4.9}, 5},       // the slack's edge
      {{2.9, 5.0}, 3},       // beyond it: the first one's own turn
      {{1.0, 2.5, 3.5}, 3},  // the window is counted from the earliest
      {{40.0, 2000.0}, 40},
  };
  for (const Case& c : cases) {
    TimerQueue queue(&loop);
    for (double ms : c.due_ms) queue.add_timer(Function([] {}), add_millisecond(now, ms), 0);
    EXPECT_EQ(queue.get_wake_timeout(now, 2), c.timeout_ms) << testing::PrintToString(c.due_ms);
  }
}

TEST(TimerQueue, RepeatingTimersWaitUpToAThirdOfTheirIntervalForATurn) {
  EventLoop loop;
  const Timestamp now(50000000);
  struct Case {
    std::vector<std::pair<double, double>> due_and_interval_ms;
    int timeout_ms;
  };
  const Case cases[] = {
      {{{3.0, 15}, {7.9, 0}}, 8},             // a 15 ms step waits 5 ms for a frame's timer
      {{{3.0, 15}, {8.1, 0}}, 3},             // not longer
      {{{3.0, 0}, {7.9, 15}}, 3},             // a one-shot timer still waits 2 ms only
      {{{3.0, 15}, {4.5, 0}, {7.9, 15}}, 5},  // the one-shot timer's own 2 ms bound it
      {{{3.0, 50}, {12.9, 50}}, 13},          // at most 10 ms, however long the interval
      {{{3.0, 2000}, {13.1, 0}}, 3},
      {{{3.0, 3}, {4.9, 0}, {5.1, 0}}, 5},  // short intervals keep the 2 ms
      {{{3.0, 15}, {3.0, 15}}, 3},          // the same phase needs no wait
  };
  for (const Case& c : cases) {
    TimerQueue queue(&loop);
    for (const auto& [due, interval] : c.due_and_interval_ms) {
      queue.add_timer(Function([] {}), add_millisecond(now, due), interval);
    }
    EXPECT_EQ(queue.get_wake_timeout(now, 2), c.timeout_ms)
        << testing::PrintToString(c.due_and_interval_ms);
  }
}

TEST(TimerQueue, CancelFromAnotherThreadStopsEveryLaterRun) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> runs{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ran_after_cancel{false};
    TimerPtr timer = loop->run_every(0.2, Function([&] {
                                       if (cancelled) ran_after_cancel = true;
                                       ++runs;
                                     }));
    ASSERT_TRUE(wait_until([&] { return runs >= 2; }));
    loop->cancel_timer(timer);
    cancelled = true;
    loop->sync();
    loop->sync();
    EXPECT_FALSE(ran_after_cancel);
  }
}

using TimerQueueDeathTest = ::testing::Test;

TEST_F(TimerQueueDeathTest, BrokenSetOrderStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventLoop loop;
        TimerQueue queue(&loop);
        const Timestamp now(50000000);
        queue.add_timer(Function([] {}), add_millisecond(now, -10), 0);
        // A split point at an entry due before now breaks the set's contract.
        TimerQueueTestPeer::take_before_first(&queue, now);
      },
      "Assertion failed: \\(timers_.end\\(\\) == iter \\|\\| now <= iter->first\\), function "
      "get_expired, file libqvrtc/network/timer_queue, line [0-9]+");
}

}  // namespace
}  // namespace qvrtc
