// Stands in for the host clock (mach_absolute_time with its time base): CLOCK_MONOTONIC in
// nanoseconds, which a test may replace with a clock it advances by hand.
#ifndef PLATFORM_DISPATCH_INCLUDE_PLATFORM_HOST_CLOCK_H_
#define PLATFORM_DISPATCH_INCLUDE_PLATFORM_HOST_CLOCK_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// Host time now, in nanoseconds (the test clock's time while one is installed).
int64_t HostTimeNs();

// Host ticks to nanoseconds: ns = ticks * numer / denom. Host ticks are nanoseconds here.
struct HostTimeBase {
  uint32_t numer;
  uint32_t denom;
};
HostTimeBase GetHostTimeBase();

// While alive, HostTimeNs() reads this clock and every wait on the host clock follows it:
// Advance() moves time on and wakes the waits whose deadline has come. One at a time.
class TestClock {
 public:
  explicit TestClock(int64_t start_ns = 1'000'000'000);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  int64_t Now() const;
  void Advance(int64_t ns);
};

bool TestClockInstalled();

inline constexpr int64_t kMaxWaitSliceNs = 3600LL * 1'000'000'000;

// Waits on `cv` (with `lock` held) until `done()` or the host time reaches `deadline_ns`.
// Returns done(). Under a test clock the wait re-reads the clock every millisecond of real
// time, so a deadline is met soon after Advance() passes it.
template <class Pred>
bool WaitUntilHostTime(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       int64_t deadline_ns, Pred done) {
  while (!done()) {
    const int64_t now = HostTimeNs();
    if (now >= deadline_ns) return done();
    if (TestClockInstalled()) {
      cv.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      // Capped, so that a far deadline cannot overflow the clock's arithmetic.
      const int64_t left = deadline_ns - now;
      cv.wait_for(lock, std::chrono::nanoseconds(left < kMaxWaitSliceNs ? left : kMaxWaitSliceNs));
    }
  }
  return true;
}

}  // namespace platform

#endif  // PLATFORM_DISPATCH_INCLUDE_PLATFORM_HOST_CLOCK_H_
