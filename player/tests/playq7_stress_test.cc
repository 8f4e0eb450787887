// Random port calls from 8 threads on 8 ports at once (open, data, new
// headers, play, stop, sound, free) while the main queue runs the re-opens:
// under ThreadSanitizer no race and no lock-order inversion, under
// AddressSanitizer no leak, and every thread finishes (no deadlock).
// PLAYQ7_STRESS_SECONDS sets how long (a few seconds unless set).
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "platform/dispatch_queue.h"
#include "playq7_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

double Seconds() {
  const char* s = std::getenv("PLAYQ7_STRESS_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 0;
  return v > 0 ? v : 4;
}

std::atomic<int64_t> g_pictures{0}, g_sound{0};
void OnPlain(int32_t, char*, int32_t, int32_t, int32_t, int32_t, int32_t, void*) { ++g_pictures; }
void OnEx(DISPLAY_INFO*) { ++g_pictures; }
void OnAudio(int32_t, char*, int32_t, int32_t, void*) { ++g_sound; }
void OnAddition(int32_t, AdditionDataInfo*, void*) {}

struct Stream {
  Bytes header;
  Bytes data;
};

// One thread's life: its own port (taken again after it frees it) and
// random calls on it; the sound calls reach the other ports too.
void Churn(int seed, const std::vector<Stream>& streams, std::chrono::steady_clock::time_point end,
           std::atomic<int64_t>* calls) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  int32_t port = -1;
  const Stream* stream = &streams[0];
  size_t at = 0;
  while (std::chrono::steady_clock::now() < end) {
    int op = pick(1000);
    if (port < 0) {
      if (PlayQ7_GetPort(&port) != 1) {
        port = -1;
        continue;
      }
      op = 0;  // a port taken is opened and played, as the bridge does
    }
    ++*calls;
    // Mostly data, as a port gets; now and then one of the other calls.
    switch (op >= 16 ? 2 : op) {
      case 0:
      case 1: {
        stream = &streams[pick(static_cast<int>(streams.size()))];
        at = 0;
        PlayQ7_SetStreamOpenMode(port, pick(2));
        // Opening an open port closes it first, and a close clears the callbacks.
        PlayQ7_OpenStream(port, stream->header.data(), 40, 2 << 20);
        if (pick(2) == 0) {
          PlayQ7_SetDisplayCallBack(port, OnPlain);
        } else {
          PlayQ7_SetDisplayCallBackEx(port, OnEx, nullptr);
        }
        PlayQ7_SetAdditionDataCallBack(port, 6, OnAddition, nullptr);
        PlayQ7_RegisterAudioDataCallBack(port, OnAudio, nullptr);
        if (op == 0) PlayQ7_Play(port, nullptr);
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5: {  // the next block of the stream, at about its pace (a pass a second)
        const size_t n = std::min(stream->data.size() / 200 + pick(64), stream->data.size() - at);
        PlayQ7_InputData(port, stream->data.data() + at, static_cast<uint32_t>(n));
        at = at + n >= stream->data.size() ? 0 : at + n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      }
      case 6: {  // a header: the same one, another one, or one of a wrong length
        const Stream& next = streams[pick(static_cast<int>(streams.size()))];
        const uint32_t length = pick(4) == 0 ? 39 + pick(3) : 40;
        Bytes header = next.header;
        header.push_back(0);
        PlayQ7_InputData(port, header.data(), length);
        if (length == 40) stream = &next, at = 0;
        break;
      }
      case 7:
        PlayQ7_Play(port, nullptr);
        break;
      case 8:
        PlayQ7_Stop(port);
        break;
      case 9:
        PlayQ7_PlaySound(port);
        break;
      case 10:
        if (pick(2) == 0) {
          PlayQ7_PlaySoundShare(port);
        } else {
          PlayQ7_StopSoundShare(port);
        }
        break;
      case 11:
        if (pick(2) == 0) {
          PlayQ7_StopSound();
        } else {
          PlayQ7_SetAudioPriority(port, pick(8));
        }
        break;
      case 12:
        switch (pick(4)) {
          case 0:
            PlayQ7_Fast(port);
            break;
          case 1:
            PlayQ7_Slow(port);
            break;
          case 2:
            PlayQ7_Pause(port, pick(2));
            break;
          default:
            PlayQ7_SetVolume(port, static_cast<uint16_t>(pick(0xFFFF)));
        }
        break;
      case 13:
        PlayQ7_CloseStream(port);
        break;
      case 14:
        PlayQ7_GetLastError(port);
        PlayQ7_GetBufferValue(port, 1 + pick(6));
        break;
      default:
        if (pick(3) == 0) {
          PlayQ7_FreePort(port);
          port = -1;
        } else {
          PlayQ7_CloseAudioDevice(port);
        }
    }
  }
  if (port >= 0) {
    PlayQ7_Stop(port);
    PlayQ7_FreePort(port);
  }
}

TEST(PortStress, RandomCallsFromEightThreadsOnEightPorts) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  // Small real streams, so that the decoders, display and sound run too.
  std::vector<Stream> streams;
  const struct {
    const char* format;
    uint16_t system;
    const char* size;
  } kinds[] = {{"mpegts", 3, "160x120"}, {"mpegts", 3, "176x144"}};
  for (const auto& k : kinds) {
    const std::string out = dir.File(std::string(k.size) + ".ts");
    ASSERT_EQ(qv_testing::RunShell(
                  std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + k.size +
                  ":rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
                  "-c:v libx264 -preset veryfast -bf 0 -g 25 -c:a aac -ac 1 -b:a 64k "
                  "-f " +
                  k.format + " '" + out + "'")
                  .status,
              0);
    const std::string s = qv_testing::ReadFile(out);
    ASSERT_FALSE(s.empty());
    streams.push_back(
        {mp_test::Header(k.system, 0x100, 0x2001, 1, 16, 48000), Bytes(s.begin(), s.end())});
  }
  // A header no stream is opened with: data of the wrong kind after it.
  streams.push_back({mp_test::Header(2, 0x100, 0x2001, 2, 16, 48000), streams[0].data});

  platform::MainQueue::Shared()->StartThread();
  const double seconds = Seconds();
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::atomic<int64_t> calls{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Churn(1000 + i, streams, end, &calls);
      ++finished;
    });
  }
  // Every thread ends soon after the time is up; one stuck in a lock fails the test (a
  // deadlock would otherwise hang it).
  const bool all =
      mp_test::WaitUntil([&] { return finished.load() == 8; }, static_cast<int>(seconds) + 120);
  if (!all) {
    ADD_FAILURE() << "a thread did not finish: deadlock";
    fflush(stdout);
    std::_Exit(1);
  }
  for (std::thread& t : threads) t.join();
  platform::MainQueue::Shared()->StopThread();
  printf("%lld calls, %lld pictures, %lld sound blocks in %.0f s\n",
         static_cast<long long>(calls.load()), static_cast<long long>(g_pictures.load()),
         static_cast<long long>(g_sound.load()), seconds);
  EXPECT_GT(calls.load(), 0);
  EXPECT_GT(g_pictures.load(), 0) << "the ports played";
  // Every port can be taken again: none was left in use.
  std::vector<int32_t> ports;
  int32_t port = -1;
  while (PlayQ7_GetPort(&port) == 1) ports.push_back(port);
  EXPECT_EQ(ports.size(), static_cast<size_t>(PLAYQ7_MAX_PORTS));
  for (int32_t p : ports) EXPECT_EQ(PlayQ7_FreePort(p), 1);
}

// Two ports taking the exclusive sound from each other, over and over: each
// call switches off the other port's sound, and none waits for the other.
TEST(PortStress, TwoPortsTakingTheSoundFromEachOtherNeverWaitForEachOther) {
  const Bytes header = mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000);
  int32_t ports[2];
  for (int32_t& port : ports) {
    ASSERT_EQ(PlayQ7_GetPort(&port), 1);
    ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
    ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int32_t port : ports) {
    threads.emplace_back([port, &finished] {
      for (int i = 0; i < 3000; ++i) {
        PlayQ7_PlaySound(port);
        if (i % 7 == 0) PlayQ7_CloseAudioDevice(port);
      }
      ++finished;
    });
  }
  if (!mp_test::WaitUntil([&] { return finished.load() == 2; }, 120)) {
    ADD_FAILURE() << "the two ports wait for each other: deadlock";
    fflush(stdout);
    std::_Exit(1);
  }
  for (std::thread& t : threads) t.join();
  const int holder = PlayQ7SoundPort();
  EXPECT_TRUE(holder == ports[0] || holder == ports[1] || holder == -1);
  EXPECT_LE(PlayQ7SoundOn(ports[0]) + PlayQ7SoundOn(ports[1]), 1) << "one exclusive sound";
  for (int32_t port : ports) {
    PlayQ7_Stop(port);
    EXPECT_EQ(PlayQ7_FreePort(port), 1);
  }
}

}  // namespace
