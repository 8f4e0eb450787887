// Frame threads: callbacks in submission order whatever order the workers
// finish in, the fifth submission to four workers waiting for the first
// callback, an access unit without a picture failing the decoder for good,
// a reference that stops publishing rows failing its waiter after the
// (shortened) timeout, a thread that cannot be started leaving none behind,
// and destroy right after create joining every worker.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/threads.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "h265_pcm_writer.h"
#include "h265_test_util.h"
#include "hevc_decoder.h"
#include "threads.h"

namespace qv::h265test {
namespace {

constexpr int32_t kStream = static_cast<int32_t>(0x80000004);
constexpr int32_t kMem = static_cast<int32_t>(0x80000002);

// Access units of a byte stream.
std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& stream) {
  qv::HevcAccessUnitSplitter s;
  s.Push(stream.data(), stream.size());
  s.Finish();
  std::vector<std::vector<uint8_t>> out;
  for (qv::HevcAccessUnit au; s.Next(&au);) out.push_back(au.bytes);
  return out;
}

// A decoder through HEVCDEC_* with frame threads; callbacks logged in the
// order they come.
class Threaded {
 public:
  Threaded(int threads, int w, int h, int log2_ctb) : w_(w), h_(h) {
    HEVC_DECODER_ABILITY ab{6, 0, log2_ctb, 1, 1};
    uint32_t sizes[2] = {};
    HEVC_DECODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.ability = &ab;
    p.sizes = sizes;
    p.thread_count = threads;
    EXPECT_EQ(HEVCDEC_GetDecoderMemSize(&p), 1);
    mem_.resize(sizes[0]);
    void* blocks[2] = {mem_.data(), work_.data()};
    p.blocks = blocks;
    create_result = HEVCDEC_CreateDecoder(&p, &handle);
    if (handle != nullptr) {
      EXPECT_EQ(HEVCDEC_SetPostDecodeCallBack(handle, OnPicture, this), 1);
    }
  }
  ~Threaded() {
    if (handle != nullptr) HEVCDEC_WaitThreadsAndDestroy(handle);
  }

  // Submits an access unit (its bytes and picture stay until destruction).
  int32_t Decode(const std::vector<uint8_t>& au) {
    auto j = std::make_unique<Job>();
    j->bytes = au;
    j->mem.resize(static_cast<size_t>(w_) * h_ * 3 / 2 + 64);
    auto* y = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(j->mem.data()) + 15) &
                                         ~uintptr_t{15});
    j->rec.luma = y;
    j->rec.cb = y + w_ * h_;
    j->rec.cr = j->rec.cb + w_ * h_ / 4;
    j->rec.stream = j->bytes.data();
    j->rec.stream_length = static_cast<int32_t>(j->bytes.size());
    j->rec.status = &j->status;
    j->rec.released = &j->released;
    j->index = static_cast<int>(jobs_.size());
    Job* raw = j.get();
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(j));
    }
    const int32_t r = HEVCDEC_DecodeOneFrame(handle, &raw->rec);
    std::lock_guard<std::mutex> l(mu_);
    events.push_back("submitted " + std::to_string(raw->index));
    return r;
  }

  struct Done {
    int index;
    int32_t status;
    std::string md5;
  };
  std::vector<Done> done;
  std::vector<std::string> events;
  void* handle = nullptr;
  int32_t create_result = 0;

 private:
  struct Job {
    std::vector<uint8_t> bytes, mem;
    HEVC_DECODE_FRAME_PARAM rec{};
    AVC_DECODE_STATUS status{};
    AVC_RELEASED_BUFFERS released{};
    int index = 0;
  };
  static int OnPicture(int32_t status, HEVC_DECODE_FRAME_PARAM* rec, void*, int32_t, void* user) {
    auto* t = static_cast<Threaded*>(user);
    std::lock_guard<std::mutex> l(t->mu_);
    for (auto& j : t->jobs_) {
      if (&j->rec != rec) continue;
      std::string md5;
      if (status == 1) {
        std::vector<uint8_t> pic(rec->luma, rec->luma + t->w_ * t->h_ * 3 / 2);
        md5 = Md5Hex(pic);
      }
      t->done.push_back({j->index, status, md5});
      t->events.push_back("callback " + std::to_string(j->index));
    }
    return 0;
  }
  int w_, h_;
  std::vector<uint8_t> mem_, work_ = std::vector<uint8_t>(256);
  std::mutex mu_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

// Test hooks set for one test and cleared after it.
struct HookScope {
  explicit HookScope(H265D_ThreadTestHook hook, int wait_ms = 2000) {
    H265D_THREAD_SetTestHook(hook);
    H265D_THREAD_SetWaitTimeoutForTest(wait_ms);
  }
  ~HookScope() {
    H265D_THREAD_SetTestHook(nullptr);
    H265D_THREAD_SetWaitTimeoutForTest(2000);
    H265D_THREAD_SetCreateFailureForTest(0);
  }
};

// Worker 0 finishes last: it waits until workers 1 to 3 have decoded their
// access units of the first round.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int decoded_by_others = 0;
  bool released = false;
};
Latch g_latch;

void HoldWorkerZero(int32_t event, int32_t worker, int32_t) {
  if (event != kHookDecoded) return;
  std::unique_lock<std::mutex> l(g_latch.mu);
  if (worker != 0) {
    ++g_latch.decoded_by_others;
    g_latch.cv.notify_all();
    return;
  }
  if (g_latch.released) return;
  g_latch.cv.wait(l, [] { return g_latch.decoded_by_others >= 3; });
  g_latch.released = true;
}

std::vector<uint8_t> PcmPictures(int pictures) {
  PcmStreamSpec s;
  s.width = 128;
  s.height = 96;
  s.pictures = pictures;
  return PcmStream(s);
}

TEST(H265DecFrameThreads, CallbacksFollowSubmissionOrder) {
  HookScope hooks(HoldWorkerZero);
  g_latch.decoded_by_others = 0;
  g_latch.released = false;
  const auto units = Units(PcmPictures(8));
  ASSERT_EQ(units.size(), 8u);
  std::vector<std::string> single;
  {
    Threaded one(1, 128, 96, 4);
    for (const auto& u : units) ASSERT_EQ(one.Decode(u), 1);
    for (const auto& d : one.done) single.push_back(d.md5);
  }
  Threaded t(4, 128, 96, 4);
  for (const auto& u : units) EXPECT_EQ(t.Decode(u), 1);
  EXPECT_EQ(HEVCDEC_WaitAllThreadsDone(t.handle), 1);
  ASSERT_EQ(t.done.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(t.done[i].index, i);
    EXPECT_EQ(t.done[i].status, 1);
    EXPECT_EQ(t.done[i].md5, single[i]);
  }
  // The fifth submission went to worker 0 again: it returned only after
  // worker 0's first callback, which came after the others had decoded.
  const auto at = [&](const std::string& e) {
    return std::find(t.events.begin(), t.events.end(), e) - t.events.begin();
  };
  EXPECT_LT(at("callback 0"), at("submitted 4"));
  EXPECT_EQ(g_latch.decoded_by_others >= 3, true);
}

TEST(H265DecFrameThreads, AccessUnitWithoutAPictureFailsForGood) {
  const auto units = Units(PcmPictures(3));
  Threaded t(2, 128, 96, 4);
  EXPECT_EQ(t.Decode(units[0]), 1);
  // An SEI alone (a user-data-unregistered payload of one byte).
  EXPECT_EQ(t.Decode({0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x01, 0xAA, 0x80}), 1);
  EXPECT_EQ(HEVCDEC_WaitAllThreadsDone(t.handle), 1);
  EXPECT_EQ(t.Decode(units[1]), kStream);
  EXPECT_EQ(t.Decode(units[2]), kStream);
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_EQ(t.done[0].status, 1);
  EXPECT_EQ(t.done[1].status, kStream);
}

// Threads are told apart by id, and a joined one is waited for to leave the
// task list (see qv_testing/threads.h).
TEST(H265DecFrameThreads, StartFailureLeavesNoThreadAndDestroyJoinsAll) {
  const std::set<int> before = qv_testing::ThreadIds();
  {
    HookScope hooks(nullptr);
    H265D_THREAD_SetCreateFailureForTest(3);
    Threaded t(4, 128, 96, 4);
    EXPECT_EQ(t.create_result, kMem);
    EXPECT_EQ(t.handle, nullptr);
    EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "a worker outlived the failed start";
  }
  for (size_t n : {2, 3, 8}) {
    SCOPED_TRACE(n);
    {
      Threaded t(static_cast<int>(n), 128, 96, 4);
      EXPECT_EQ(t.create_result, 1);
      EXPECT_EQ(qv_testing::ThreadsStartedSince(before), n);
    }
    EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "a worker outlived its decoder";
  }
}

// A reference that publishes no rows past the first: the P picture waiting
// on it fails after the timeout (50 ms here), the reference is released once
// the P picture has given up, and the decoder fails for good.
std::mutex g_stall_mu;
std::condition_variable g_stall_cv;
bool g_stall_release = false;

void StallReference(int32_t event, int32_t worker, int32_t value) {
  std::unique_lock<std::mutex> l(g_stall_mu);
  if (event == kHookProgress && worker == 0) {
    g_stall_cv.wait(l, [] { return g_stall_release; });
  } else if (event == kHookDecoded && worker == 1) {
    EXPECT_EQ(value, kStream);
    g_stall_release = true;
    g_stall_cv.notify_all();
  }
}

TEST(H265DecFrameThreads, StalledReferenceFailsItsWaiterAfterTheTimeout) {
  QV_REQUIRE_JUDGE(
      qv_testing::HaveProgram("ffmpeg") &&
          Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos,
      "ffmpeg with libx265");
  TempDir dir;
  const std::string path = dir.File("p.hevc");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 4 -c:v libx265 -x265-params "
                       "log-level=0:bframes=0:keyint=50:ctu=16:pools=none:frame-threads=1 " +
                       path),
            0);
  const auto units = Units(ReadBytes(path));
  ASSERT_EQ(units.size(), 4u);
  g_stall_release = false;
  HookScope hooks(StallReference, 50);
  Threaded t(2, 176, 144, 4);
  EXPECT_EQ(t.Decode(units[0]), 1);
  EXPECT_EQ(t.Decode(units[1]), 1);
  EXPECT_EQ(HEVCDEC_WaitAllThreadsDone(t.handle), 1);
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_EQ(t.done[0].status, 1);
  EXPECT_EQ(t.done[1].status, kStream);
  EXPECT_EQ(t.Decode(units[2]), kStream);
}

// An end of sequence after the last picture of one clip, then a clip cut
// at a CRA: the CRA starts a new coded video sequence on whichever worker
// decodes it, so its RASL pictures are skipped as with one thread.
TEST(H265DecFrameThreads, EndOfSequenceReachesTheNextWorker) {
  QV_REQUIRE_JUDGE(
      qv_testing::HaveProgram("ffmpeg") &&
          Capture("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos,
      "ffmpeg with libx265");
  TempDir dir;
  const std::string a = dir.File("a.hevc"), b = dir.File("b.hevc");
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 ";
  const std::string x265 = "-c:v libx265 -x265-params log-level=0:pools=none:frame-threads=1:";
  ASSERT_EQ(RunCommand(make + "-frames:v 6 " + x265 + "bframes=0:keyint=50 " + a), 0);
  ASSERT_EQ(RunCommand(make + "-frames:v 24 " + x265 +
                       "bframes=3:keyint=12:min-keyint=12:scenecut=0:open-gop=1 " + b),
            0);
  std::vector<uint8_t> stream = ReadBytes(a);
  Append(&stream, {0, 0, 1, 0x48, 0x01});  // end of sequence
  const std::vector<uint8_t> second = ReadBytes(b);
  size_t cut = 0;  // the second VPS: the CRA of the second GOP
  for (size_t i = 4, seen = 0; i + 4 < second.size(); ++i) {
    if (second[i] == 0 && second[i + 1] == 0 && second[i + 2] == 1 && second[i + 3] == 0x40 &&
        ++seen == 1) {
      cut = second[i - 1] == 0 ? i - 1 : i;
      break;
    }
  }
  ASSERT_GT(cut, 0u);
  stream.insert(stream.end(), second.begin() + static_cast<std::ptrdiff_t>(cut), second.end());
  const auto units = Units(stream);
  std::vector<std::pair<int32_t, std::string>> want;
  {
    Threaded one(1, 176, 144, 6);
    for (const auto& u : units) ASSERT_EQ(one.Decode(u), 1);
    for (const auto& d : one.done) want.push_back({d.status, d.md5});
  }
  int skipped = 0;
  for (const auto& w : want) {
    EXPECT_TRUE(w.first == 1 || w.first == H265D_SKIPPED_RASL) << w.first;
    skipped += w.first == H265D_SKIPPED_RASL;
  }
  EXPECT_GE(skipped, 1);
  Threaded four(4, 176, 144, 6);
  for (const auto& u : units) EXPECT_EQ(four.Decode(u), 1);
  EXPECT_EQ(HEVCDEC_WaitAllThreadsDone(four.handle), 1);
  ASSERT_EQ(four.done.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(four.done[i].status, want[i].first) << i;
    EXPECT_EQ(four.done[i].md5, want[i].second) << i;
  }
}

}  // namespace
}  // namespace qv::h265test
