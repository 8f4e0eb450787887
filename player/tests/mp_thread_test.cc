// The handle API under threads, meant for the ThreadSanitizer build as well:
// eight safe handles playing one stream at once while another thread pokes
// their controls, and safe handles made and destroyed from four threads; no
// thread outlives its handle.
#include <gtest/gtest.h>
#include <qv_testing/ffmpeg_rtp.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <qv_testing/threads.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manager_test_util.h"
#include "mp_api.h"
#include "tools/h264dec/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv_testing::RunShell;

class Handle {
 public:
  Handle() {
    EXPECT_EQ(MP_CreateHandle(&h_, 0, 3), MP_NOERROR);
    _MP_STREAM_PARA_ para{1, 1};
    EXPECT_EQ(MP_SetStreamMode(h_, &para), MP_NOERROR);
    EXPECT_EQ(MP_RegisterDisplayCB(h_, OnDisplay, this, 0, 0), MP_NOERROR);
    EXPECT_EQ(MP_RegisterPlayEndCB(h_, OnEnd, this), MP_NOERROR);
  }
  ~Handle() {
    MP_Stop(h_);
    EXPECT_EQ(MP_Close(h_), MP_NOERROR);
    EXPECT_EQ(MP_DestroyHandle(h_), MP_NOERROR);
  }
  void* h() const { return h_; }
  int ends() const { return ends_.load(); }
  std::vector<std::string> md5s() {
    std::lock_guard<std::mutex> l(mu_);
    return md5s_;
  }

  void Feed(const Bytes& data) {
    for (size_t at = 0; at < data.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, data.size() - at);
      _MP_STREAM_DATA_ d{0, static_cast<uint32_t>(n), const_cast<uint8_t*>(data.data() + at)};
      int r = 0;
      for (int tries = 0; tries < 30000; ++tries) {
        r = MP_InputData(h_, &d, 0);
        if (r != static_cast<int>(0x80000007)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(r, MP_NOERROR) << at;
    }
    _MP_STREAM_DATA_ end{0, 0, nullptr};
    EXPECT_EQ(MP_InputData(h_, &end, 0), MP_NOERROR);
  }

 private:
  static void OnDisplay(void*, _MP_FRAME_INFO_* info, void* user, int) {
    Handle* p = static_cast<Handle*>(user);
    qv_tools::Md5 md5;
    md5.Update(info->pData, info->nDataLength);
    std::lock_guard<std::mutex> l(p->mu_);
    p->md5s_.push_back(md5.HexDigest());
  }
  static void OnEnd(void*, void* user, int) { ++static_cast<Handle*>(user)->ends_; }

  void* h_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> md5s_;
  std::atomic<int> ends_{0};
};

TEST(HandleThreads, EightSafeHandlesPlayAtOnceWhileTheirControlsAreUsed) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string ts = dir.File("s.ts");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 "
                     "-preset veryfast -bf 0 -g 25 -c:a aac -ac 1 -b:a 64k -f mpegts '" +
                     ts + "'")
                .status,
            0);
  const std::string md5_path = dir.File("ref.framemd5");
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i '" + ts +
                     "' -map 0:v -pix_fmt yuv420p -f framemd5 '" + md5_path + "'")
                .status,
            0);
  std::vector<std::string> ref = qv_testing::Md5s(md5_path);
  for (std::string& m : ref) m.erase(0, m.find_first_not_of(' '));
  ASSERT_EQ(ref.size(), 25u);
  const std::string s = qv_testing::ReadFile(ts);
  const Bytes data(s.begin(), s.end());
  // A sanitizer's helper thread starts with the first thread made.
  std::thread([] {}).join();
  const std::set<int> before = qv_testing::ThreadIds();

  std::vector<std::unique_ptr<Handle>> handles;
  for (int i = 0; i < 8; ++i) {
    handles.push_back(std::make_unique<Handle>());
    Bytes header = mp_test::Header(3, 0x100, 0x2001, 1, 16, 48000);
    _MP_STREAM_DATA_ open{0, 40, header.data()};
    ASSERT_EQ(MP_OpenStream(handles.back()->h(), &open), MP_NOERROR);
    ASSERT_EQ(MP_Play(handles.back()->h()), MP_NOERROR);
  }
  std::atomic<bool> feeding{true};
  // Reads and harmless settings race the workers of every handle.
  std::thread poker([&] {
    while (feeding.load()) {
      for (auto& p : handles) {
        uint32_t value = 0;
        _MP_FRAME_INFO_ info{};
        int speed = 0;
        MP_GetBufferValue(p->h(), 3, &value, 0);
        MP_GetCurrentFrameInfo(p->h(), &info, 0);
        MP_GetPlaySpeed(p->h(), &speed);
        MP_SetPlaySpeed(p->h(), 1);
        int type = 0;
        MP_GetDisplayType(p->h(), &type);  // a redraw would show a picture twice
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> feeders;
  for (auto& p : handles) feeders.emplace_back([&data, q = p.get()] { q->Feed(data); });
  for (std::thread& t : feeders) t.join();
  for (auto& p : handles) {
    EXPECT_TRUE(mp_test::WaitUntil([&] { return p->ends() > 0; }, 120));
    EXPECT_EQ(p->md5s(), ref) << "every picture once, in order, as ffmpeg decodes it";
  }
  feeding = false;
  poker.join();
  for (auto& p : handles) EXPECT_EQ(p->ends(), 1);
  // Readers, displays and the decoders' workers of pictures really decoded end with their
  // handles.
  handles.clear();
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "a thread outlived its handle";
}

// Safe handles made, opened, played, stopped and destroyed from four threads
// for ten seconds; each destruction is carried out at a later creation.
TEST(HandleThreads, SafeHandlesMadeAndDestroyedFromFourThreads) {
  // A sanitizer's helper thread starts with the first thread made.
  std::thread([] {}).join();
  const std::set<int> before = qv_testing::ThreadIds();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> failures{0}, rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Bytes header = mp_test::Header(3, 0x100, 0, 0, 0, 0);
      Bytes junk(1500, 0x47);
      while (std::chrono::steady_clock::now() < until) {
        void* h = nullptr;
        if (MP_CreateHandle(&h, 0, t) != MP_NOERROR) {
          ++failures;
          continue;
        }
        _MP_STREAM_PARA_ para{1, static_cast<uint32_t>(t & 1)};
        _MP_STREAM_DATA_ open{0, 40, header.data()};
        _MP_STREAM_DATA_ in{0, static_cast<uint32_t>(junk.size()), junk.data()};
        if (MP_SetStreamMode(h, &para) != MP_NOERROR) ++failures;
        if (MP_OpenStream(h, &open) != MP_NOERROR) ++failures;
        if (MP_Play(h) != MP_NOERROR) ++failures;
        MP_InputData(h, &in, 0);
        MP_Pause(h, 1);
        MP_Pause(h, 0);
        if (MP_Stop(h) != MP_NOERROR) ++failures;
        if (MP_Close(h) != MP_NOERROR) ++failures;
        if (MP_DestroyHandle(h) != MP_NOERROR) ++failures;
        ++rounds;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rounds.load(), 4);
  // A joined worker can stay listed for a moment (see qv_testing/threads.h).
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "no worker outlives its handle";
}

}  // namespace
