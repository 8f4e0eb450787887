/*
 * Supplies the process's nanosecond time from the monotonic system clock, or from a hand-moved
 * value while a test clock object lives.
 */
#include "platform/host_clock.h"

#include <time.h>

#include <atomic>
#include <cassert>

namespace platform {

namespace {
std::atomic<bool> g_test_installed{false};
std::atomic<int64_t> g_test_now{0};
}  // namespace

int64_t HostTimeNs() {
  if (g_test_installed.load(std::memory_order_acquire)) {
    return g_test_now.load(std::memory_order_acquire);
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

HostTimeBase GetHostTimeBase() { return HostTimeBase{1, 1}; }

bool TestClockInstalled() { return g_test_installed.load(std::memory_order_acquire); }

TestClock::TestClock(int64_t start_ns) {
  // Stored before the flag is raised, so a reader that sees the flag also sees this start value
  // and not an earlier one.
  g_test_now.store(start_ns, std::memory_order_release);
  const bool was = g_test_installed.exchange(true, std::memory_order_acq_rel);
  assert(!was && "one test clock at a time");
  (void)was;
}

TestClock::~TestClock() { g_test_installed.store(false, std::memory_order_release); }

int64_t TestClock::Now() const { return g_test_now.load(std::memory_order_acquire); }

void TestClock::Advance(int64_t ns) {
  // Zero and negative steps are ignored, so advancing can't move time backwards.
  if (ns > 0) g_test_now.fetch_add(ns, std::memory_order_acq_rel);
}

}  // namespace platform
