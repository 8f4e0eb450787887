#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/condition.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/host_clock.h"
#include "platform/once.h"

namespace platform {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kLong = 30'000 * kMs;  // generous deadline for waits on real work

// Waits (on the real clock) until `pred` holds; false after 30 s.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every serial-queue rule holds for both kinds: a thread per queue, and the shared pool.
class SerialQueueTest : public testing::TestWithParam<bool> {
 protected:
  static std::shared_ptr<DispatchQueue> Make(const char* label) {
    return GetParam() ? DispatchQueue::CreateSerialPooled(label)
                      : DispatchQueue::CreateSerial(label);
  }
};
INSTANTIATE_TEST_SUITE_P(Kinds, SerialQueueTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pooled" : "OwnThread"; });

TEST_P(SerialQueueTest, RunsInOrderAndSyncWaits) {
  auto q = Make("test.serial");
  std::vector<int> seen;
  for (int i = 0; i < 1000; ++i) q->Async([&, i] { seen.push_back(i); });
  ASSERT_TRUE(q->Sync([] {}));
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST_P(SerialQueueTest, SyncOntoTheCallingQueueIsRefused) {
  auto q = Make("test.self");
  auto other = Make("test.other");
  bool refused = false, nested_ran = false, other_ran = false, current = false;
  q->Sync([&] {
    current = q->IsCurrent();
    refused = !q->Sync([&] { nested_ran = true; });
    other_ran = other->Sync([&] {});
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(nested_ran);
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(q->IsCurrent());
}

TEST_P(SerialQueueTest, QueuedWorkRunsWhenTheLastReferenceGoes) {
  std::atomic<int> ran{0};
  {
    auto q = Make("test.drain");
    for (int i = 0; i < 100; ++i) q->Async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
  // The last reference dropped inside the queue's own work does not wait for itself.
  auto q = Make("test.selfdrop");
  std::atomic<bool> done{false};
  auto* holder = new std::shared_ptr<DispatchQueue>(q);
  q.reset();
  (*holder)->Async([holder, &done] {
    delete holder;
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
}

// What an item holds is released once it has run, before the next item: a Sync behind a job
// that owns an object returns after that object is gone.
TEST_P(SerialQueueTest, AnItemIsReleasedBeforeTheNextOneRuns) {
  auto q = Make("test.release");
  // Held shut, so that both items below are taken in one batch.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  q->Async([&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
  });
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> seen = owned;
  q->Async([owned = std::move(owned)] {});
  bool gone_next = false;
  q->Async([&] { gone_next = seen.expired(); });
  {
    std::lock_guard<std::mutex> g(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_TRUE(gone_next);
  EXPECT_TRUE(seen.expired());
}

// AsyncOrRunHere runs the work at once on the calling thread only where that keeps the queue's
// order and its one-at-a-time rule: on an idle pooled queue. Behind queued or running work, and
// on a queue with a thread of its own, it queues as Async does.
TEST_P(SerialQueueTest, AsyncOrRunHereRunsInPlaceOnlyOnAnIdlePooledQueue) {
  auto q = Make("test.here");
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bool current = false;
  q->AsyncOrRunHere([&] {
    ran_on = std::this_thread::get_id();
    current = q->IsCurrent();
  });
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_TRUE(current);
  EXPECT_EQ(ran_on == caller, GetParam()) << "pooled: in place; own thread: on that thread";

  // Busy: the earlier item is held running; the new one waits for it, off this thread.
  std::mutex m;
  std::condition_variable cv;
  bool open = false, started = false;
  std::vector<int> order;
  q->Async([&] {
    std::unique_lock<std::mutex> l(m);
    started = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return open; });
    order.push_back(1);
  });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return started; }));
  }
  q->AsyncOrRunHere([&] {
    order.push_back(2);
    ran_on = std::this_thread::get_id();
  });
  {
    std::lock_guard<std::mutex> g(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(ran_on, caller);
}

// Work posted by an item that runs in place comes after it, in order, on the pool.
TEST(PooledSerialQueueTest, WorkPostedFromInPlaceWorkFollowsIt) {
  auto q = DispatchQueue::CreateSerialPooled("test.here.posted");
  std::vector<int> order;
  q->AsyncOrRunHere([&] {
    for (int i = 1; i <= 3; ++i) q->Async([&, i] { order.push_back(i); });
    q->AsyncOrRunHere([&] { order.push_back(4); });
    order.push_back(0);
  });
  ASSERT_TRUE(q->Sync([] {}));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Queues made one after another reuse the pool's threads instead of a thread each.
TEST(PooledSerialQueueTest, ShortLivedQueuesShareThreads) {
  std::mutex m;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 200; ++i) {
    auto q = DispatchQueue::CreateSerialPooled("test.short");
    q->Sync([&] {
      std::lock_guard<std::mutex> g(m);
      if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
        ids.push_back(std::this_thread::get_id());
    });
  }
  EXPECT_LT(ids.size(), 20u);
}

// A queue that keeps getting work stays on the thread that runs it: more work after a batch
// goes back to the line for that thread, not to another one woken or made for it.
TEST(PooledSerialQueueTest, ABusyQueueKeepsItsThread) {
  auto q = DispatchQueue::CreateSerialPooled("test.busy");
  std::thread::id last;
  int switches = 0;  // only the queue's work touches these, one step at a time
  std::atomic<bool> done{false};
  std::function<void(int)> step = [&](int left) {
    if (left < 1000 && std::this_thread::get_id() != last) ++switches;
    last = std::this_thread::get_id();
    if (left == 0) {
      done = true;
      return;
    }
    q->Async([&step, left] { step(left - 1); });  // arrives while this batch runs
  };
  q->Async([&] { step(1000); });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_LT(switches, 5);
}

// Work that waits for another queue's work cannot use up the pool: a thread is made while
// every one is busy.
TEST(PooledSerialQueueTest, BlockedWorkDoesNotStarveOtherQueues) {
  constexpr int kBlocked = 64;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> passed{0};
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int i = 0; i < kBlocked; ++i) {
    queues.push_back(DispatchQueue::CreateSerialPooled("test.blocked"));
    queues.back()->Async([&] {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; })) ++passed;
    });
  }
  auto opener = DispatchQueue::CreateSerialPooled("test.opener");
  opener->Async([&] {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  });
  EXPECT_TRUE(Eventually([&] { return passed.load() == kBlocked; }));
}

TEST(DispatchQueueTest, GlobalPoolRunsConcurrentlyAndSyncRunsInline) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i) DispatchQueue::Global()->Async([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran.load() == 64; }));
  bool inline_ran = false;
  EXPECT_TRUE(DispatchQueue::Global()->Sync([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran);
}

// Work coming due after the last release never runs: what it captured may be gone.
TEST_P(SerialQueueTest, AsyncAfterDueAfterTheLastReleaseIsDropped) {
  TestClock clock;
  std::atomic<int> ran{0};
  {
    auto q = Make("test.late");
    q->AsyncAfter(50 * kMs, [&] { ran += 1; });
  }
  clock.Advance(50 * kMs);
  // A queue made now runs after the late item would have been queued.
  auto probe = Make("test.probe");
  probe->AsyncAfter(50 * kMs, [&] { ran += 2; });
  clock.Advance(50 * kMs);
  EXPECT_TRUE(Eventually([&] { return ran.load() >= 2; }));
  EXPECT_EQ(ran.load(), 2);
}

TEST_P(SerialQueueTest, AsyncAfterFollowsTheTestClock) {
  TestClock clock;
  auto q = Make("test.after");
  std::atomic<int> ran{0};
  q->AsyncAfter(50 * kMs, [&] { ran = 1; });
  q->AsyncAfter(100 * kMs, [&] { ran = 2; });
  clock.Advance(49 * kMs);
  q->Sync([] {});
  EXPECT_EQ(ran.load(), 0);
  clock.Advance(1 * kMs);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  clock.Advance(50 * kMs);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
}

TEST(DispatchTimerTest, IntervalSuspendResumeAndCancel) {
  TestClock clock;
  auto q = DispatchQueue::CreateSerial("test.timer");
  auto timer = DispatchTimer::Create(q);
  std::atomic<int> fires{0};
  timer->SetEventHandler([&] { ++fires; });
  timer->SetTimer(clock.Now() + 10 * kMs, 10 * kMs, kMs);
  clock.Advance(20 * kMs);
  q->Sync([] {});
  EXPECT_EQ(fires.load(), 0) << "a new source is suspended";
  timer->SetTimer(clock.Now() + 10 * kMs, 10 * kMs, kMs);
  timer->Resume();
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(10 * kMs);
    ASSERT_TRUE(Eventually([&] { return fires.load() == i; })) << i;
  }
  timer->Suspend();
  clock.Advance(100 * kMs);
  q->Sync([] {});
  EXPECT_EQ(fires.load(), 3);
  // Resumed after its time: it fires for the missed periods once, not ten times.
  timer->Resume();
  ASSERT_TRUE(Eventually([&] { return fires.load() == 4; }));
  timer->Cancel();
  const int at_cancel = fires.load();
  clock.Advance(100 * kMs);
  q->Sync([] {});
  EXPECT_EQ(fires.load(), at_cancel);
  EXPECT_LE(at_cancel, 5);
}

TEST(DispatchTimerTest, CancelledFromItsOwnHandler) {
  TestClock clock;
  auto q = DispatchQueue::CreateSerial("test.selfcancel");
  auto timer = DispatchTimer::Create(q);
  std::atomic<int> fires{0};
  DispatchTimer* raw = timer.get();
  timer->SetEventHandler([&] {
    if (++fires == 2) raw->Cancel();  // must not wait for itself
  });
  timer->SetTimer(clock.Now() + 5 * kMs, 5 * kMs, 0);
  timer->Resume();
  for (int i = 1; i <= 2; ++i) {
    clock.Advance(5 * kMs);
    ASSERT_TRUE(Eventually([&] { return fires.load() == i; })) << i;
  }
  EXPECT_TRUE(Eventually([&] { return timer->IsCancelled(); }));
  clock.Advance(50 * kMs);
  q->Sync([] {});
  EXPECT_EQ(fires.load(), 2);
}

TEST(DispatchTimerTest, NoHandlerRunsAfterCancelReturns) {
  // Real clock, a 1 ms period, a handler that lingers: Cancel() from another thread waits for
  // the run in progress, and nothing starts after it returns.
  auto q = DispatchQueue::CreateSerial("test.cancelrace");
  for (int round = 0; round < 20; ++round) {
    auto timer = DispatchTimer::Create(q);
    std::atomic<bool> cancelled{false};
    std::atomic<int> late{0}, fires{0};
    timer->SetEventHandler([&] {
      if (cancelled) ++late;
      ++fires;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    timer->SetTimer(HostTimeNs(), kMs, 0);
    timer->Resume();
    ASSERT_TRUE(Eventually([&] { return fires.load() >= 2; }));
    timer->Cancel();
    cancelled = true;
    q->Sync([] {});
    EXPECT_EQ(late.load(), 0);
  }
}

TEST(MainQueueTest, HostRunsTheMainQueue) {
  auto& main = MainQueue::Shared();
  std::atomic<int> ran{0};
  main->Async([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0) << "nothing runs it until the host does";
  EXPECT_TRUE(main->RunUntil([&] { return ran.load() == 1; }, kLong));
  // A worker posts to main and waits for the answer while the host runs it.
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    bool on_main = false;
    EXPECT_TRUE(main->Sync([&] { on_main = main->IsCurrent(); }));
    EXPECT_TRUE(on_main);
    answered = true;
  });
  EXPECT_TRUE(main->RunUntil([&] { return answered.load(); }, kLong));
  worker.join();
  bool refused = false;
  main->Async([&] { refused = !main->Sync([] {}); });
  main->DrainFor(1);
  EXPECT_TRUE(main->RunUntil([&] { return refused; }, kLong));
  // Or a thread of its own.
  main->StartThread();
  std::atomic<bool> threaded{false};
  main->Async([&] { threaded = true; });
  EXPECT_TRUE(Eventually([&] { return threaded.load(); }));
  main->StopThread();
}

// Runs `body` on a thread of its own, which plays the host. A body still running after `limit`
// is stuck for good (a lock it can never take, which later tests would need too): the failure
// is reported and the program ends, rather than the run hanging.
void RunOrEnd(const std::function<void()>& body, std::chrono::seconds limit) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread host([state, body] {
    body();
    std::lock_guard<std::mutex> g(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(state->m);
  if (!state->cv.wait_for(l, limit, [&] { return state->done; })) {
    ADD_FAILURE() << "still running after " << limit.count() << " s: stuck for good";
    fflush(stdout);
    std::_Exit(1);
  }
  l.unlock();
  host.join();
}

// An item may hold the last owner of an object whose release runs the main queue (an engine
// draining its work as it goes): the release must not find the queue still locked.
TEST(MainQueueTest, AnItemsReleaseMayRunTheMainQueue) {
  RunOrEnd(
      [] {
        auto& main = MainQueue::Shared();
        struct DrainsOnRelease {
          explicit DrainsOnRelease(std::atomic<bool>* r) : released(r) {}
          DrainsOnRelease(const DrainsOnRelease&) = delete;
          ~DrainsOnRelease() {
            MainQueue::Shared()->DrainFor(1);
            *released = true;
          }
          std::atomic<bool>* released;
        };
        std::atomic<bool> released{false};
        auto holder = std::make_shared<DrainsOnRelease>(&released);
        main->Async([h = std::move(holder)] {});
        EXPECT_TRUE(main->RunUntil([&] { return released.load(); }, kLong));
      },
      std::chrono::seconds(20));
}

TEST(MainQueueTest, RunStopsOnRequest) {
  auto& main = MainQueue::Shared();
  main->Async([&] { main->Stop(); });
  main->Run();  // returns: the posted work stopped it
  SUCCEED();
}

TEST(OnceFlagTest, RunsOnceUntilReset) {
  OnceFlag once;
  int calls = 0;
  EXPECT_TRUE(once.Call([&] { ++calls; }));
  EXPECT_FALSE(once.Call([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  once.Reset();
  EXPECT_FALSE(once.done());
  EXPECT_TRUE(once.Call([&] { ++calls; }));
  EXPECT_EQ(calls, 2);
}

TEST(ConditionTest, CountsWaitersAndWakesThem) {
  Condition c;
  bool ready = false;
  std::thread t([&] {
    std::unique_lock<Condition> lock(c);
    while (!ready) c.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return c.waiting() == 1; }));
  {
    std::lock_guard<Condition> g(c);
    ready = true;
    c.Broadcast();
  }
  t.join();
  EXPECT_EQ(c.waiting(), 0);
  std::unique_lock<Condition> lock(c);
  const int64_t deadline = HostTimeNs() + kMs;
  while (c.WaitUntilHostTime(deadline)) {
  }
  EXPECT_GE(HostTimeNs(), deadline);
}

}  // namespace
}  // namespace platform
