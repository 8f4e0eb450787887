// Helpers of the talk-layer tests: a recording owner of the talk callbacks
// and the records the session client hands up.
#ifndef QV_SDK_BRIDGE_TESTS_TALK_TEST_UTIL_H_
#define QV_SDK_BRIDGE_TESTS_TALK_TEST_UTIL_H_

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_mox.h"

namespace talk_test {

// One message as the owner heard it, with its own copy of the data, so it can be examined after
// the callback returned.
struct Event {
  int type, code, length, client;
  std::vector<uint8_t> data;
  size_t inputs_before;  // MoxInputData calls made before the owner heard it
};

// Records messages that may arrive on other threads, with mu guarding events. Its address is
// passed as the callback's user, so it must outlive the talk object.
struct Owner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;

  // The input count is taken first, at the moment the message arrives. Missing or empty data gives
  // an empty vector.
  static int OnMessage(int type, int code, void* data, int length, long long user, int client) {
    Owner* o = reinterpret_cast<Owner*>(user);
    Event e{type, code, length, client, {}, fake_mox::Count("MoxInputData")};
    if (data != nullptr && length > 0) {
      const uint8_t* p = static_cast<const uint8_t*>(data);
      e.data.assign(p, p + length);
    }
    std::lock_guard<std::mutex> g(o->mu);
    o->events.push_back(std::move(e));
    o->cv.notify_all();
    return 0;
  }
  // Returns a copy, so the caller reads it without the lock.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
  std::vector<Event> WithCode(int code) {
    std::vector<Event> out;
    for (const auto& e : Events()) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  // The condition is checked before waiting too, so messages that came earlier count. Gives false
  // after 20 seconds.
  bool WaitFor(int code, size_t count = 1) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] {
      size_t n = 0;
      for (const auto& e : events) n += e.code == code ? 1 : 0;
      return n >= count;
    });
  }
};

// Packs the words in host byte order: Words({0, 77}) is 8 bytes, with 77 at offset 4.
inline std::vector<uint8_t> Words(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t i = 0;
  for (int32_t w : words) memcpy(out.data() + 4 * i++, &w, 4);
  return out;
}

// A valid 40-byte header with its codec bytes, 12 and 13, left zero.
inline std::vector<uint8_t> MediaHeader() {
  std::vector<uint8_t> h(40, 0);
  memcpy(h.data(), "IMQZ", 4);
  h[8] = 4;
  h[11] = 1;
  return h;
}

}  // namespace talk_test

#endif  // QV_SDK_BRIDGE_TESTS_TALK_TEST_UTIL_H_
