// Threaded ends under load: data keeps coming from one thread while another
// switches modules and changes their parameters, and the workers process and
// deliver through callbacks. Run under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "zq_audio_process.h"

namespace {

// Feeds both ends from the test thread while a second thread changes switches and parameters, then
// waits until enough output has been delivered. Counter is where the threads meet: its static
// callbacks recover it from the user pointer and add lengths under the mutex, and WaitFor sleeps
// until both totals are reached. It must outlive the callbacks, so the handle is released while it
// is still in scope.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int bytes[2] = {0, 0};
  static void Rec(const unsigned char*, int length, int, int, const void* user) {
    Add(user, 0, length);
  }
  static void Play(const unsigned char*, int length, int, int, const void* user) {
    Add(user, 1, length);
  }
  static void Add(const void* user, int end, int length) {
    // The callback signature makes the pointer const, but the object behind it is a plain local,
    // so writing to it is valid.
    auto* c = static_cast<Counter*>(const_cast<void*>(user));
    std::lock_guard<std::mutex> lock(c->m);
    c->bytes[end] += length;
    c->cv.notify_all();
  }
  bool WaitFor(int rec, int play) {
    std::unique_lock<std::mutex> lock(m);
    // The predicate is checked under the lock before sleeping, so bytes that arrived earlier
    // count. After 60 seconds, lost output becomes a false result instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return bytes[0] >= rec && bytes[1] >= play; });
  }
};

TEST(ThreadedTest, SwitchesAndParametersChangeWhileWorkersRun) {
  void* h = nullptr;
  ASSERT_EQ(AUDIOPROCESS_CreateHandle(&h), APM_OK);
  const AUDIO_FORMAT f{16000, 1};
  ASSERT_EQ(AUDIOPROCESS_Init(h, BOTH_END, &f, nullptr, 1), APM_OK);
  AGC_CONFIG_PARAM agc{10, 1, 30};
  ASSERT_EQ(AUDIOPROCESS_SetParam(h, BOTH_END, AGC_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&agc)),
            APM_OK);
  Counter counter;
  ASSERT_EQ(AUDIOPROCESS_RegisterRecordEndDataCB(h, Counter::Rec, &counter, 0), APM_OK);
  ASSERT_EQ(AUDIOPROCESS_RegisterPlayEndDataCB(h, Counter::Play, &counter, 1024), APM_OK);
  constexpr int kFrames = 150;
  const std::vector<int16_t> pcm = vek_test::Noise(256 * kFrames, 2000, 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());

  std::atomic<bool> feeding{true};
  std::thread changer([&] {
    const uint64_t words[] = {0x0000000100010100ull, 0x100, 0x0000000100000000ull, 0,
                              0x0000000000010100ull};
    int i = 0;
    while (feeding.load()) {
      MODULE_SWITCH s;
      // Copies a raw bit pattern over the struct, which therefore must not be larger than one
      // 8-byte word.
      std::memcpy(&s, &words[i % 5], sizeof(s));
      // The cycle of five words and the alternation of two ends have no common factor, so ten
      // rounds give each word to both ends.
      AUDIOPROCESS_SetModuleSwitch(h, i % 2 ? PLAY_END : RECORD_END, s);
      ANR_CONFIG_PARAM anr{i % 6, i % 2, (i / 2) % 2};
      AUDIOPROCESS_SetParam(h, BOTH_END, ANR_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&anr));
      ALC_CONFIG_PARAM alc{1 + i % 100};
      AUDIOPROCESS_SetParam(h, BOTH_END, ALC_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&alc));
      MODULE_SWITCH q;
      AUDIOPROCESS_IsOpen(h, BOTH_END, &q);
      AUDIOPROCESS_SetDebugSwitch(h, 0, nullptr);
      ++i;
      std::this_thread::yield();
    }
  });
  // Odd block sizes make the input buffer compact and grow under the workers.
  for (size_t pos = 0; pos < pcm.size() * 2;) {
    // Sizes run from 700 to 1599 bytes: the first three are 700, 1400 and 1000. The minimum trims
    // the last block to what is left.
    const int n = static_cast<int>(std::min<size_t>(700 + pos % 900, pcm.size() * 2 - pos));
    ASSERT_EQ(AUDIOPROCESS_ProcessRecordEndData(h, bytes + pos, n), APM_OK);
    ASSERT_EQ(AUDIOPROCESS_ProcessPlayEndData(h, bytes + pos, n), APM_OK);
    pos += static_cast<size_t>(n);
  }
  // Every frame comes out; the play end delivers 1024 bytes one frame late.
  EXPECT_TRUE(counter.WaitFor(512 * kFrames, 512 * (kFrames - 2)));
  // Changes continue until the output has arrived. The join must come before the release, because
  // the changer still uses h.
  feeding = false;
  changer.join();
  EXPECT_EQ(AUDIOPROCESS_ReleaseHandle(h), APM_OK);
}

}  // namespace
