#include <atomic>
#include <vector>

#include "libuvr/src/uvr_thread.h"
#include "libuvr/src/uvr_timer.h"
#include "libuvr/tests/uvr_test_util.h"

namespace uvr {
namespace {

using uvr_test::ManualTime;
using uvr_test::wait_until;

using TimerTest = ManualTime;

UvrTimerManager* manager() { return UvrTimerManager::instance(); }

// Sets aside the timers other tests left pending (sessions still being
// deleted, their engines' updates) while it lives.
class OnlyOurTimers {
 public:
  OnlyOurTimers() : others_(manager()->take_all_for_testing()) {}
  ~OnlyOurTimers() { manager()->restore_for_testing(std::move(others_)); }
  // A repeating timer the running loop had taken out to run comes back
  // after it ran: it is set aside too.
  void again() { others_.merge(manager()->take_all_for_testing()); }

 private:
  UvrTimerManager::TimerSet others_;
};

TEST_F(TimerTest, FiresAfterExpirationNotAtIt) {
  int runs = 0;
  auto t = manager()->run_after(50, qvutils::Function([&] { ++runs; }));
  advance(50, 50);  // exactly at the expiration: waits for the next pass
  EXPECT_EQ(runs, 0);
  advance(1, 1);
  EXPECT_EQ(runs, 1);
  advance(200);
  EXPECT_EQ(runs, 1);  // one shot
}

TEST_F(TimerTest, RepeatingTimerReArmsFromItsPass) {
  std::vector<uint64_t> at;
  auto t =
      manager()->run_every(30, qvutils::Function([&] { at.push_back(uvr_test::g_manual_ms); }));
  // A stall of 200 ms gives one run, not a burst of catch-up runs.
  advance(200, 200);
  ASSERT_EQ(at.size(), 1u);
  advance(31, 31);
  EXPECT_EQ(at.size(), 2u);
  manager()->cancel_timer(t);
}

TEST_F(TimerTest, CancelledBeforeExpiryNeverRuns) {
  int runs = 0;
  auto t = manager()->run_after(20, qvutils::Function([&] { ++runs; }));
  manager()->cancel_timer(t);
  advance(100);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(t->is_removed());
}

TEST_F(TimerTest, CancelledInsideItsOwnCallbackIsNotReArmed) {
  int runs = 0;
  UvrTimerPtr t;
  t = manager()->run_every(10, qvutils::Function([&] {
                             ++runs;
                             manager()->cancel_timer(t);  // must not wait for itself
                           }));
  advance(100);
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, SameExpirationBothRunInOnePass) {
  int a = 0, b = 0;
  auto t1 = manager()->run_after(40, qvutils::Function([&] { ++a; }));
  auto t2 = manager()->run_after(40, qvutils::Function([&] { ++b; }));
  advance(41, 41);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST_F(TimerTest, TimeoutTracksTheEarliestTimer) {
  // One another test left pending, due before ours.
  auto left = manager()->run_after(100, qvutils::Function([] {}));
  {
    const OnlyOurTimers only;
    auto t = manager()->run_after(500, qvutils::Function([] {}));
    EXPECT_EQ(manager()->get_timeout(), 500);
    advance(500, 500);
    EXPECT_EQ(manager()->get_timeout(), 0);
    advance(1, 1);
    EXPECT_EQ(manager()->get_timeout(), 10000);
  }
  manager()->cancel_timer(left);
}

// The real thread: a timer inserted while the loop sleeps its 10 s wakes it.
TEST(TimerThreadTest, InsertionWakesTheSleepingLoop) {
  uvr_init();
  ASSERT_TRUE(wait_until([] { return UvrThread::instance()->looping(); }));
  std::atomic<int> runs{0};
  auto t = manager()->run_after(5, qvutils::Function([&] { ++runs; }));
  EXPECT_TRUE(wait_until([&] { return runs.load() == 1; }, 5));
}

TEST(TimerThreadTest, IdleLoopSleepsTenSeconds) {
  uvr_init();
  // One another test left pending, which the loop sleeps for.
  auto left = manager()->run_after(6000, qvutils::Function([] {}));
  ASSERT_TRUE(wait_until([] { return UvrThread::instance()->last_timeout() < 10000; }, 5));
  {
    OnlyOurTimers only;
    // Setting them aside wakes it, so that it recomputes its timeout with no
    // timer.
    EXPECT_TRUE(wait_until(
        [&] {
          only.again();
          return UvrThread::instance()->last_timeout() == 10000;
        },
        5));
  }
  manager()->cancel_timer(left);
}

TEST(TimerThreadTest, StopEndsTheLoopAndInitStartsANewOne) {
  uvr_fini();
  ASSERT_TRUE(wait_until([] { return !UvrThread::instance()->looping(); }));
  std::atomic<int> runs{0};
  auto t = manager()->run_after(1, qvutils::Function([&] { ++runs; }));
  uvr_init();
  EXPECT_TRUE(wait_until([&] { return runs.load() == 1; }, 5));
}

}  // namespace
}  // namespace uvr
