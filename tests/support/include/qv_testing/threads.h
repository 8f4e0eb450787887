// The threads of this process by id (/proc/self/task). A joined thread can
// stay listed for a moment after pthread_join returns (the kernel wakes the
// joiner when it clears the thread's id, and unlists the thread later, later
// still on a loaded machine), and a thread of an earlier test may still be
// leaving: a test compares ids with a snapshot and waits for joined threads
// to go, instead of counting right after a join.
#ifndef QV_TESTS_SUPPORT_QV_TESTING_THREADS_H_
#define QV_TESTS_SUPPORT_QV_TESTING_THREADS_H_

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <thread>

namespace qv_testing {

inline std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

// How many threads are listed now that `before` did not list.
inline size_t ThreadsStartedSince(const std::set<int>& before) {
  size_t n = 0;
  for (int id : ThreadIds()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// Waits until at most `n` threads that `before` did not list are left (every
// one started since, by default); false after `seconds`.
inline bool WaitForThreadsSince(const std::set<int>& before, size_t n = 0, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ThreadsStartedSince(before) <= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Nothing signals a thread's leaving the list: poll it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qv_testing

#endif  // QV_TESTS_SUPPORT_QV_TESTING_THREADS_H_
