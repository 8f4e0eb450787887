#include "libqvrtc/network/event_loop.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvutils/sem.h"

namespace qvrtc {
namespace {

using qvutils::Function;

TEST(EventLoop, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  ASSERT_NE(loop, nullptr);

  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> off_loop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop->run(Function([&, t, i] {
          if (!loop->is_in_loop_thread()) off_loop = true;
          seen[t].push_back(i);  // loop thread only
        }));
      }
    });
  }
  for (auto& p : producers) p.join();
  loop->wait(Function([] {}));  // everything posted before has run
  EXPECT_FALSE(off_loop);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

// Urgent work goes ahead of what is queued, also of the rest of a turn
// already under way: posted while the loop runs the first of 8192 queued
// callbacks, it runs before the second.
TEST(EventLoop, UrgentWorkRunsAheadOfQueuedWork) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  constexpr int kQueued = 8192;
  std::vector<int> order;  // loop thread only
  qvutils::sem entered, release;
  loop->run(Function([&] {
    entered.post();
    release.wait();
  }));
  entered.wait();  // the loop is inside the first callback of a turn
  for (int i = 0; i < kQueued; ++i) loop->run(Function([&, i] { order.push_back(i); }));
  // From a second thread, the way a control call arrives during a flood.
  std::thread control([&] {
    loop->run_urgent(Function([&] { order.push_back(-1); }));
    loop->run_urgent(Function([&] { order.push_back(-2); }));
  });
  control.join();
  release.post();
  loop->wait(Function([] {}));
  ASSERT_EQ(order.size(), static_cast<size_t>(kQueued + 2));
  EXPECT_EQ(order[0], -1);
  EXPECT_EQ(order[1], -2);
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(order[i + 2], i);

  // Posted during a long turn: it runs between two callbacks of that turn.
  order.clear();
  std::atomic<bool> urgent_posted{false};
  loop->run(Function([&] {
    entered.post();
    release.wait();
  }));
  entered.wait();
  for (int i = 0; i < kQueued; ++i) {
    loop->run(Function([&, i] {
      if (i == 0) {
        entered.post();
        // Holds the turn until the urgent call is queued behind the others.
        while (!urgent_posted.load()) sched_yield();
      }
      order.push_back(i);
    }));
  }
  release.post();
  entered.wait();  // the turn has started on the queued callbacks
  loop->run_urgent(Function([&] { order.push_back(-1); }));
  urgent_posted = true;
  loop->wait(Function([] {}));
  ASSERT_EQ(order.size(), static_cast<size_t>(kQueued + 1));
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], -1);
}

TEST(EventLoop, RunOnTheLoopThreadIsInlineAndNests) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  std::vector<int> order;
  loop->wait(Function([&] {
    order.push_back(1);
    loop->run(Function([&] { order.push_back(2); }));
    order.push_back(3);
    loop->wait(Function([&] { order.push_back(4); }));
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoop, WaitReturnsAfterTheCallableRan) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  int value = 0;  // written on the loop thread, read here after wait
  pthread_t ran_on{};
  loop->wait(Function([&] {
    value = 42;
    ran_on = pthread_self();
  }));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(pthread_equal(ran_on, pthread_self()));
}

// A chain of calls, each queued by the previous one from the loop thread.
struct QueueChain {
  EventLoop* loop;
  int left;
  std::atomic<bool> done{false};
  void hop() {
    if (--left == 0) {
      done = true;
    } else {
      loop->queue_in_loop(Function(this, &QueueChain::hop));
    }
  }
};

TEST(EventLoop, QueueFromTheLoopThreadRunsWithoutWaitingForTheTimeout) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  // Nothing else wakes this loop: a call queued from its own thread that
  // waited for the 500 ms idle poll would make the 20 hops take 10 s, twice
  // the deadline, where each hop should cost one turn.
  constexpr int kHops = 20;
  QueueChain chain{loop, kHops};
  loop->run(Function(&chain, &QueueChain::hop));
  EXPECT_TRUE(wait_until([&] { return chain.done.load(); }, std::chrono::seconds(5)));
  // A slow chain still ends before `chain` goes.
  ASSERT_TRUE(wait_until([&] { return chain.done.load(); }));
}

TEST(EventLoop, QuitFinishesTheTurnAndEndsTheLoop) {
  EventLoop* loop = nullptr;
  qvutils::sem built;
  std::atomic<int> after_quit{0};
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    EventLoop own;
    ASSERT_TRUE(own.init_wakeup_event());
    loop = &own;
    built.post();
    own.loop();
    returned = true;
  });
  built.wait();
  qvutils::sem hold, entered;
  // Hold the loop in a callback so that quit and the next post land together
  // in the following turn.
  loop->run(Function([&] {
    entered.post();
    hold.wait();
  }));
  entered.wait();
  loop->quit();
  loop->run(Function([&] { ++after_quit; }));
  hold.post();
  runner.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(after_quit, 1);
}

// Sets its flag when the last copy of the callback holding it goes.
struct TeardownMark {
  explicit TeardownMark(std::atomic<bool>* flag) : flag(flag) {}
  ~TeardownMark() { *flag = true; }
  std::atomic<bool>* flag;
};

TEST(EventLoop, DestructionWaitsForAPosterStillSendingItsWakeUp) {
  // A quit posted from another thread may run, end the loop and start its
  // destruction while the poster is still in its wake-up send: hold that send
  // back and let the loop's own 500 ms time-out run the quit.
  EventLoop* loop = nullptr;
  qvutils::sem built;
  std::atomic<bool> loop_returned{false};
  std::atomic<bool> teardown_started{false};
  int quiet[2];
  ASSERT_EQ(pipe(quiet), 0);
  std::thread runner([&] {
    EventLoop own;
    ASSERT_TRUE(own.init_wakeup_event());
    // Released with the poller, that is once destruction is under way; a
    // silent pipe leaves the loop's idle time-out as it is.
    auto mark = std::make_shared<TeardownMark>(&teardown_started);
    auto handle = qvutils::make_shared<EventHandle>(&own, quiet[0]);
    handle->set_read_callback(Function([mark] {}));
    handle->enable_reading();
    handle.reset();
    mark.reset();
    loop = &own;
    built.post();
    own.loop();
    loop_returned = true;
  });
  built.wait();
  // A fresh turn: the loop is now in a full-length idle poll.
  loop->wait(Function([] {}));
  ASSERT_TRUE(wait_until([&] { return EventLoopTestPeer::sleeping(loop); }));
  WakeUpEvent* pair = EventLoopTestPeer::wakeup_event(loop);
  WakeUpEventTestPeer::hold_sends(pair);
  std::thread poster([&] { loop->quit(); });
  ASSERT_TRUE(wait_until([&] { return loop_returned.load(); }));
  // Destruction would release the timer at once; it must wait for the send.
  EXPECT_FALSE(wait_until([&] { return teardown_started.load(); }, std::chrono::seconds(1)));
  WakeUpEventTestPeer::release_sends(pair);
  poster.join();
  runner.join();
  EXPECT_TRUE(teardown_started);
  close(quiet[0]);
  close(quiet[1]);
}

TEST(EventLoopThread, StartLoopReturnsABuiltRunningLoop) {
  EventLoopThread thread;
  EventLoop* loop = thread.start_loop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(thread.start_loop(), loop);
  EXPECT_FALSE(loop->is_in_loop_thread());
  // The wake-up pair exists before the loop is handed out.
  EXPECT_GE(WakeUpEventTestPeer::connect_fd(EventLoopTestPeer::wakeup_event(loop)), 0);
  thread.join();
  thread.join();
}

TEST(EventLoopThread, JoinRightAfterConstructionEndsTheThread) { EventLoopThread thread; }

using EventLoopDeathTest = ::testing::Test;

TEST_F(EventLoopDeathTest, LoopThreadOnlyOperationsStopOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventLoopThread thread;
        thread.start_loop()->assert_in_loop_thread();
      },
      "Assertion failed: \\(is_in_loop_thread\\(\\)\\), function assert_in_loop_thread, file "
      "libqvrtc/network/event_loop, line [0-9]+");
}

}  // namespace
}  // namespace qvrtc
