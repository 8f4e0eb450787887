// Small helpers of the manager and handle tests.
#ifndef QV_PLAYER_TESTS_MANAGER_TEST_UTIL_H_
#define QV_PLAYER_TESTS_MANAGER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mp_test {

// A 40-byte media header.
inline std::vector<uint8_t> Header(uint16_t system, uint16_t video, uint16_t audio,
                                   uint8_t channels = 0, uint8_t bits = 0, uint32_t rate = 0) {
  std::vector<uint8_t> h(40, 0);
  h[0] = 'I', h[1] = 'M', h[2] = 'Q', h[3] = 'Z';
  h[8] = system & 0xFF, h[9] = system >> 8;
  h[10] = video & 0xFF, h[11] = video >> 8;
  h[12] = audio & 0xFF, h[13] = audio >> 8;
  h[14] = channels;
  h[15] = bits;
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<uint8_t>(rate >> (8 * i));
  return h;
}

// Polls `done` until it holds or the deadline passes.
template <typename F>
bool WaitUntil(F done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `call` on a thread of its own; a call that does not return within a
// minute is a deadlock: the test fails and the process ends (the stuck
// threads cannot be cleaned up).
inline int ReturnsWithin(const std::string& what, const std::function<int()>& call) {
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  std::thread t([&] {
    result = call();
    done = true;
  });
  if (!WaitUntil([&] { return done.load(); }, 60)) {
    ADD_FAILURE() << what << " did not return: deadlock";
    fflush(stdout);
    std::_Exit(1);
  }
  t.join();
  return result;
}

// A real-time player lets late pictures go: those shown must be `want`'s,
// once each and in order.
inline bool InOrderSubsequence(const std::vector<std::string>& got,
                               const std::vector<std::string>& want) {
  size_t w = 0;
  for (const std::string& g : got) {
    while (w < want.size() && want[w] != g) ++w;
    if (w == want.size()) return false;
    ++w;
  }
  return true;
}

}  // namespace mp_test

#endif  // QV_PLAYER_TESTS_MANAGER_TEST_UTIL_H_
