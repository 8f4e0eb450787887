/*
 * Exercises the locks, semaphore, thread wrapper and singletons through what their callers see:
 * return codes, counters, flags and pointers. Misuse such as a second lock by the owner must come
 * back as an error code instead of blocking. Worker threads are joined before their final results
 * are compared, which is what makes plain variables readable from the test thread.
 */
#include "qvutils/thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qvutils/mutex.h"
#include "qvutils/sem.h"
#include "qvutils/singleton.h"

namespace qvutils {
namespace {

// ThreadSanitizer reports an unlock by a non-owner as an error even when the
// error-checking mutex refuses it; that case is only checked without it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCheckForeignUnlock = false;
#else
constexpr bool kCheckForeignUnlock = true;
#endif

TEST(Mutex, SecondLockFromOwnerFailsInsteadOfBlocking) {
  mutex m;
  ASSERT_EQ(m.lock(), 0);
  // The owner gets EDEADLK for a second lock, and unlocking a mutex it no longer holds gives
  // EPERM.
  EXPECT_EQ(m.lock(), EDEADLK);
  EXPECT_EQ(m.unlock(), 0);
  if (kCheckForeignUnlock) {
    EXPECT_EQ(m.unlock(), EPERM);
  }
}

TEST(Mutex, NestedGuardKeepsTheOuterHold) {
  mutex m;
  {
    guard<mutex> outer(m);
    EXPECT_TRUE(outer.owns_lock());
    {
      // This lock is refused because the thread already holds m. The guard must remember that, or
      // its destructor would release the outer hold.
      guard<mutex> inner(m);
      EXPECT_FALSE(inner.owns_lock());
    }
    // Still held by this thread: unlocking works exactly once.
    EXPECT_EQ(m.lock(), EDEADLK);
  }
  if (kCheckForeignUnlock) {
    EXPECT_EQ(m.unlock(), EPERM);
  }
  EXPECT_EQ(m.lock(), 0);
  EXPECT_EQ(m.unlock(), 0);
}

TEST(Mutex, GuardsSerializeThreads) {
  mutex m;
  // Not atomic, so the total of 4 x 10000 depends on the mutex keeping the threads apart.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        guard<mutex> hold(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Sem, WaitTakesOnePostEach) {
  sem s;
  s.post();
  EXPECT_TRUE(s.wait());
  std::atomic<bool> returned{false};
  // The wait above used up the first post, so this one starts from zero.
  std::thread waiter([&] {
    s.wait();
    returned = true;
  });
  // The waiter cannot return before the post below.
  EXPECT_FALSE(returned);
  s.post();
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(Thread, RunsTheBodyAndJoinsOnce) {
  std::atomic<int> runs{0};
  pthread_t body_tid{};
  thread t(Function([&] {
    body_tid = thread::get_tid();
    ++runs;
  }));
  EXPECT_TRUE(t.started());
  t.join();
  // joined_ turns this into a no-op; a second pthread_join on the same thread would be undefined.
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(pthread_equal(body_tid, thread::get_tid()));
}

TEST(Thread, DestructorWaitsForTheBody) {
  std::atomic<bool> done{false};
  {
    // Declared before t, so it is destroyed only after t's destructor has waited for the body that
    // uses it.
    sem go;
    thread t(Function([&] {
      go.wait();
      done = true;
    }));
    go.post();
  }
  EXPECT_TRUE(done);
}

struct Counted : singleton<Counted> {
  static inline std::atomic<int> constructions{0};
  Counted() { ++constructions; }
};

TEST(Singleton, ConcurrentFirstUseBuildsOnce) {
  std::atomic<bool> go{false};
  std::vector<Counted*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Spinning lets the eight threads reach instance() close together; each writes its own
      // element of seen.
      while (!go) {
      }
      seen[t] = singleton<Counted>::instance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::constructions, 1);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
}

struct Flaky : singleton<Flaky> {
  static inline int attempts = 0;
  Flaky() {
    // The throw leaves no object behind, so the next call constructs again and attempts ends at 2.
    if (++attempts == 1) throw std::runtime_error("first attempt fails");
  }
};

TEST(Singleton, FailedCreationIsRetried) {
  EXPECT_THROW(singleton<Flaky>::instance(), std::runtime_error);
  // The creation lock was released: another thread gets through.
  Flaky* from_other = nullptr;
  std::thread([&] { from_other = singleton<Flaky>::instance(); }).join();
  ASSERT_NE(from_other, nullptr);
  EXPECT_EQ(singleton<Flaky>::instance(), from_other);
  EXPECT_EQ(Flaky::attempts, 2);
}

}  // namespace
}  // namespace qvutils
