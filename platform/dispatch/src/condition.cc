/*
 * Blocks a thread that already holds the condition's mutex, releasing that mutex during the sleep
 * and holding it again on return, and keeps a separately locked count of the threads in a wait.
 */
#include "platform/condition.h"

#include <algorithm>
#include <chrono>

#include "platform/host_clock.h"

namespace platform {

namespace {
// The lock the caller already holds, adopted for the wait and handed back unlocked-by-us.
struct Adopted {
  std::mutex& m;
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
};
}  // namespace

void Condition::Wait() {
  {
    std::lock_guard<std::mutex> g(count_mutex_);
    ++waiting_;
  }
  Adopted held{mutex_};
  cv_.wait(held);
  std::lock_guard<std::mutex> g(count_mutex_);
  --waiting_;
}

bool Condition::WaitUntilHostTime(int64_t deadline_ns) {
  {
    std::lock_guard<std::mutex> g(count_mutex_);
    ++waiting_;
  }
  Adopted held{mutex_};
  const int64_t now = HostTimeNs();
  bool in_time = now < deadline_ns;
  if (in_time) {
    // Moving the test clock signals no condition, so under it the wait lasts at most about 1 ms of
    // real time. A true result says only that the deadline is still ahead, perhaps without a
    // signal, so callers loop.
    const auto slice = TestClockInstalled()
                           ? std::chrono::nanoseconds(1'000'000)
                           : std::chrono::nanoseconds(std::min(deadline_ns - now, kMaxWaitSliceNs));
    cv_.wait_for(held, slice);
    in_time = HostTimeNs() < deadline_ns;
  }
  std::lock_guard<std::mutex> g(count_mutex_);
  --waiting_;
  return in_time;
}

int Condition::waiting() const {
  std::lock_guard<std::mutex> g(count_mutex_);
  return waiting_;
}

}  // namespace platform
