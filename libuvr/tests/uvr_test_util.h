// Shared helpers of the transport's tests: a log capture, a clock the test
// moves by hand (with the transport thread stopped, the test runs the timers
// itself), and a wire that queues each session's datagrams until pumped.
#ifndef LIBUVR_TESTS_UVR_TEST_UTIL_H_
#define LIBUVR_TESTS_UVR_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libuvr/src/uvr_session.h"
#include "libuvr/src/uvr_thread.h"
#include "libuvr/src/uvr_timer.h"
#include "tools/uvr_pingpong/udp_shim.h"
#include "uvr.h"

namespace uvr_test {

using Bytes = std::vector<uint8_t>;

// Every line the transport logs while it lives (at the given level).
class LogLines {
 public:
  explicit LogLines(int level = 5) {
    take();
    uvr_set_log_callback(level, &LogLines::collect);
  }
  ~LogLines() { uvr_set_log_callback(0, nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(mutex());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }
  // Lines that contain `needle`, taken or not.
  size_t count(const std::string& needle) {
    std::lock_guard<std::mutex> hold(mutex());
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void collect(const char* line) {
    std::lock_guard<std::mutex> hold(mutex());
    lines().push_back(line);
  }
};

inline std::atomic<uint64_t> g_manual_ms{1000};
inline uint64_t manual_clock() { return g_manual_ms.load(); }

template <class Pred>
bool wait_until(Pred pred, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Stops the transport thread and hands time to the test: advance() moves the
// clock in steps and runs the due timers after each, as the loop would.
class ManualTime : public ::testing::Test {
 protected:
  void SetUp() override {
    uvr_fini();
    ASSERT_TRUE(wait_until([] { return !uvr::UvrThread::instance()->looping(); }));
    g_manual_ms = 1000;
    uvr::UvrTimerManager::set_clock_for_testing(&manual_clock);
  }
  void TearDown() override {
    // Lets destroyed sessions be deleted before the real clock returns.
    advance(300);
    uvr::UvrTimerManager::set_clock_for_testing(nullptr);
    uvr_init();
  }
  static void advance(uint64_t ms, uint64_t step = 10) {
    for (uint64_t done = 0; done < ms; done += step) {
      g_manual_ms += step < ms - done ? step : ms - done;
      uvr::UvrTimerManager::instance()->update();
    }
  }
};

// Queues what each session outputs; pump() delivers it to the other side.
class Wire {
 public:
  explicit Wire(uvr_handle a, uvr_handle b = nullptr) : a_(a), b_(b) {
    uvr_set_output_callback(a, &Wire::out_a, this);
    if (b != nullptr) uvr_set_output_callback(b, &Wire::out_b, this);
  }
  std::deque<Bytes> from_a, from_b;
  std::function<bool(const Bytes&)> drop;  // true: lose this datagram

  // Delivers everything queued, including what the deliveries produce.
  void pump() {
    while (!from_a.empty() || !from_b.empty()) {
      while (!from_a.empty()) {
        Bytes d = std::move(from_a.front());
        from_a.pop_front();
        if (b_ != nullptr && !(drop && drop(d)))
          uvr_input(b_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()));
      }
      while (!from_b.empty()) {
        Bytes d = std::move(from_b.front());
        from_b.pop_front();
        if (!(drop && drop(d)))
          uvr_input(a_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()));
      }
    }
  }

 private:
  static int out_a(const char* d, int n, void* self) {
    static_cast<Wire*>(self)->from_a.emplace_back(d, d + n);
    return 0;
  }
  static int out_b(const char* d, int n, void* self) {
    static_cast<Wire*>(self)->from_b.emplace_back(d, d + n);
    return 0;
  }
  uvr_handle a_;
  uvr_handle b_;
};

// Collects whole reliable messages of a session.
struct Inbox {
  std::vector<Bytes> messages;
  void attach(uvr_handle s) { uvr_set_recv_reliable_callback(s, &Inbox::got, this); }
  static int got(const char* d, int n, void* self) {
    static_cast<Inbox*>(self)->messages.emplace_back(d, d + n);
    return 0;
  }
};

struct Errors {
  std::vector<int> codes;
  void attach(uvr_handle s) { uvr_set_error_callback(s, &Errors::got, this); }
  static int got(UvrError e, void* self) {
    static_cast<Errors*>(self)->codes.push_back(e);
    return 0;
  }
};

inline uvr::UvrSession* session(uvr_handle h) { return static_cast<uvr::UvrSession*>(h); }

inline Bytes pattern(size_t n, uint32_t seed) { return uvr_tools::pattern(n, seed); }

}  // namespace uvr_test

#endif  // LIBUVR_TESTS_UVR_TEST_UTIL_H_
