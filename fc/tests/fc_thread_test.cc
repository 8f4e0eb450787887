// A conversion's threads under load from the caller's side: a feeder thread
// pushes a stream while the caller pauses and resumes, the callbacks record
// what arrives; meant for ThreadSanitizer as much as for its assertions.
// Also what the pull side takes from an encoder whose parts lie apart.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fc_api.h"
#include "fc_pull_thread.h"
#include "fc_push_thread.h"

namespace {

struct Seen {
  void* handle = nullptr;
  std::atomic<int> demuxed{0}, stops{0};
  std::atomic<uint32_t> own_call{0};
  std::mutex mutex;
  std::condition_variable demuxed_cv;
  std::string bytes;  // the target's pieces, in order
  std::atomic<int> pieces{0};
};

void OnMessage(FC_MSGCB_INFO_STRU* info, void* user) {
  Seen* seen = static_cast<Seen*>(user);
  if (info->nWord[1] == FC_MSG_DEMUX && seen->demuxed++ == 0) {
    // A call on the handle from its own callback is refused, not blocked.
    float progress = 0;
    seen->own_call = FC_GetProgress(seen->handle, &progress);
  }
  if (info->nWord[1] == FC_MSG_STOP) seen->stops++;
  if (info->nWord[1] == FC_MSG_DEMUX) {
    std::lock_guard<std::mutex> g(seen->mutex);
    seen->demuxed_cv.notify_all();
  }
}

void OnData(unsigned, unsigned type, unsigned char* data, unsigned length, void* user) {
  Seen* seen = static_cast<Seen*>(user);
  if (data == nullptr || length == 0 || type == 8) return;
  std::lock_guard<std::mutex> g(seen->mutex);
  seen->bytes.append(reinterpret_cast<const char*>(data), length);
  seen->pieces++;
}

uint32_t FeedAll(void* h, const std::string& bytes, size_t from, size_t to, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t at = from; at < to;) {
    const size_t n = std::min(to - at, 1 + rng() % 4096);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    uint32_t r;
    while ((r = FC_InputSourceData(h, 0, p, static_cast<unsigned>(n))) == FC_E_OVERFLOW) {
      std::this_thread::yield();
    }
    if (r != FC_OK) return r;
    at += n;
  }
  return FC_OK;
}

// Two seconds of H.264 and AAC in a TS, made by ffmpeg; empty on failure.
// `video` adds options of the video encoder.
std::string MakeSource(const qv_testing::ScratchDir& dir, const std::string& video = "") {
  const std::string src = dir.File("src.ts");
  if (qv_testing::RunShell(
          "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi "
          "-i sine=sample_rate=48000 -t 2 -c:v libx264 -g 10 -bf 0 " +
          video + " -c:a aac -f mpegts '" + src + "'")
          .status != 0) {
    return "";
  }
  return qv_testing::ReadFile(src);
}

// A handle for that stream with a TS target in callback mode (its pieces
// make a playable stream as they come), the callbacks recording into `seen`.
void* OpenSession(Seen* seen, uint32_t mask) {
  std::vector<uint8_t> header(40, 0);
  memcpy(header.data(), "IMQZ\x02\x01", 6);
  header[8] = 3;
  header[10] = 0x00, header[11] = 0x01;
  header[12] = 0x01, header[13] = 0x20;
  header[14] = 1, header[15] = 16, header[16] = 0x80, header[17] = 0xBB;
  void* h = FC_CreateHandle();
  if (h == nullptr) return nullptr;
  seen->handle = h;
  FC_SESSION_INFO_STRU session{1, 40, header.data()};
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 3;
  target.nVideoNum = 1;
  target.stVideoInfo[0].enCodec = 0x100;
  if (FC_SetSourceSessionInfo(h, 1, &session) != FC_OK ||
      FC_SetTargetMediaInfo(h, &target) != FC_OK ||
      FC_RegisterMsgCallBack(h, mask, OnMessage, seen) != FC_OK ||
      FC_RegisterTargetDataCallback(h, OnData, seen) != FC_OK) {
    FC_DestroyHandle(h);
    return nullptr;
  }
  return h;
}

TEST(FcThreads, FeedPauseResumeAndStopWithCallbacks) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string bytes = MakeSource(dir);
  ASSERT_GT(bytes.size(), 10000u);
  Seen seen;
  void* h = OpenSession(&seen, FC_MSG_DEMUX | FC_MSG_STOP | FC_MSG_ERROR);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FC_Start(h, nullptr, nullptr), FC_OK);

  const size_t half = bytes.size() / 2;
  std::atomic<uint32_t> fed{FC_OK};
  std::thread feeder([&] { fed = FeedAll(h, bytes, 0, half, 1); });
  EXPECT_EQ(FC_Pause(h, 1), FC_OK);
  EXPECT_EQ(FC_Pause(h, 1), FC_E_CALLORDER) << "paused already";
  EXPECT_EQ(FC_Pause(h, 0), FC_OK);
  feeder.join();
  EXPECT_EQ(fed.load(), FC_OK);
  std::thread rest([&] { fed = FeedAll(h, bytes, half, bytes.size(), 2); });
  rest.join();
  EXPECT_EQ(fed.load(), FC_OK);
  EXPECT_EQ(FC_Stop(h), FC_OK);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);

  EXPECT_EQ(seen.stops.load(), 1);
  EXPECT_GT(seen.demuxed.load(), 50);
  EXPECT_EQ(seen.own_call.load(), FC_E_CALLORDER);
  ASSERT_GT(seen.pieces.load(), 10);
  const std::string out = dir.File("out.ts");
  {
    FILE* f = fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(seen.bytes.data(), 1, seen.bytes.size(), f);
    fclose(f);
  }
  const auto frames = qv_testing::RunShell(
      "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of "
      "csv=p=0 '" +
      out + "'");
  // The stream is listed once more under its program.
  EXPECT_EQ(frames.out.substr(0, frames.out.find('\n')), "50")
      << "every picture from the key frame";
}

// The worker looks for input, finds none and is about to wait when input
// arrives: the wake-up must not be lost. The seam holds the worker between
// its look and its wait while the input goes in, and makes the wait ten
// minutes, so a lost wake-up shows as no packet within the deadline.
struct IdleGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
};

void HoldOnce(void* user) {
  IdleGate* gate = static_cast<IdleGate*>(user);
  std::unique_lock<std::mutex> g(gate->mutex);
  if (gate->entered) return;
  gate->entered = true;
  gate->cv.notify_all();
  gate->cv.wait(g, [&] { return gate->released; });
}

TEST(FcThreads, InputArrivingJustBeforeTheWorkerWaitsWakesIt) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  qv_testing::ScratchDir dir;
  const std::string bytes = MakeSource(dir);
  ASSERT_GT(bytes.size(), 10000u);
  Seen seen;
  void* h = OpenSession(&seen, FC_MSG_DEMUX);
  ASSERT_NE(h, nullptr);

  IdleGate gate;
  fc::push_test::idle_user = &gate;
  fc::push_test::idle_wait_ms = 600000;
  fc::push_test::idle_hook = HoldOnce;
  ASSERT_EQ(FC_Start(h, nullptr, nullptr), FC_OK);
  {
    std::unique_lock<std::mutex> g(gate.mutex);
    ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(20), [&] { return gate.entered; }));
  }
  EXPECT_EQ(FC_InputSourceData(h, 0, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned>(bytes.size())),
            FC_OK);
  {
    std::lock_guard<std::mutex> g(gate.mutex);
    gate.released = true;
  }
  gate.cv.notify_all();
  {
    std::unique_lock<std::mutex> g(seen.mutex);
    seen.demuxed_cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.demuxed.load() > 0; });
  }
  EXPECT_GT(seen.demuxed.load(), 0) << "the worker slept through the input";
  fc::push_test::idle_hook = nullptr;
  fc::push_test::idle_wait_ms = 0;
  EXPECT_EQ(FC_Stop(h), FC_OK);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
}

// An encoder may hand a picture in parts that lie in buffers of their own.
// This one goes around the pull side's own encoder and hands each picture
// back in three parts, each in a buffer of its exact size, with an empty part
// between the first two. The re-encoded stream holds every picture, decodes
// cleanly and is the source's (measured 41.4 dB against the source).
class PartsApart final : public VudevU::VideoEncoderBase {
 public:
  explicit PartsApart(VudevU::VideoEncoderBase* own) : own_(own) {}
  ~PartsApart() override { delete own_; }
  uint32_t Init(FC_VENC_INIT_PARAM_STRU* param) override { return own_->Init(param); }
  uint32_t EncodeFrame(VudevU::_DECODEDDATA_INFO_* picture, VudevU::_VENC_BUFF_* out, void* unused,
                       int key_frame) override {
    VudevU::_VENC_BUFF_ whole{};
    const uint32_t r = own_->EncodeFrame(picture, &whole, unused, key_frame);
    if (r != 0) return r;
    std::string bytes;
    for (uint32_t i = 0; i < whole.nCount && i < 10; ++i) {
      bytes.append(reinterpret_cast<const char*>(whole.pBuf[i]), whole.nLen[i]);
    }
    if (bytes.size() < 3) return FC_E_PARAMETER;
    const size_t cut[4] = {0, bytes.size() / 3, bytes.size() * 2 / 3, bytes.size()};
    *out = VudevU::_VENC_BUFF_{};
    for (int p = 0; p < 3; ++p) {
      parts_[p].assign(bytes.begin() + cut[p], bytes.begin() + cut[p + 1]);
      parts_[p].shrink_to_fit();
      const int slot = p == 0 ? 0 : p + 1;  // slot 1 stays empty
      out->pBuf[slot] = parts_[p].data();
      out->nLen[slot] = static_cast<uint32_t>(parts_[p].size());
    }
    out->nCount = 4;
    out->bKeyFrame = whole.bKeyFrame;
    ++pictures;
    return 0;
  }
  uint32_t ResetParam(FC_VENC_RESET_PARAM_STRU* param) override { return own_->ResetParam(param); }
  uint32_t Deinit() override { return own_->Deinit(); }

  static std::atomic<int> pictures;

 private:
  VudevU::VideoEncoderBase* own_;
  std::vector<uint8_t> parts_[3];
};
std::atomic<int> PartsApart::pictures{0};

VudevU::VideoEncoderBase* WrapInPartsApart(VudevU::VideoEncoderBase* own) {
  return new PartsApart(own);
}

TEST(FcThreads, EncodedPartsInBuffersOfTheirOwnAreJoined) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  QV_REQUIRE_PROGRAM("ffprobe");
  qv_testing::ScratchDir dir;
  const std::string bytes = MakeSource(dir, "-pix_fmt yuv420p");  // what the decoder reads
  ASSERT_GT(bytes.size(), 10000u);
  Seen seen;
  void* h = OpenSession(&seen, FC_MSG_STOP);
  ASSERT_NE(h, nullptr);
  FC_EXTEND_INFO_STRU extend{};
  extend.nWord[2] = 2;  // every picture decoded and encoded again
  ASSERT_EQ(FC_SetExtendInfo(h, &extend), FC_OK);
  PartsApart::pictures = 0;
  fc::pull_test::wrap_encoder = WrapInPartsApart;
  ASSERT_EQ(FC_Start(h, nullptr, nullptr), FC_OK);
  EXPECT_EQ(FeedAll(h, bytes, 0, bytes.size(), 3), FC_OK);
  EXPECT_EQ(FC_Stop(h), FC_OK);
  EXPECT_EQ(FC_DestroyHandle(h), FC_OK);
  fc::pull_test::wrap_encoder = nullptr;
  EXPECT_EQ(PartsApart::pictures.load(), 50) << "every picture came in parts";
  const std::string out = dir.File("parts.ts");
  ASSERT_TRUE(qv_testing::WriteFile(out, seen.bytes));
  const auto frames = qv_testing::RunShell(
      "ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of "
      "csv=p=0 '" +
      out + "'");
  EXPECT_EQ(frames.out.substr(0, frames.out.find('\n')), "50");
  EXPECT_EQ(qv_testing::RunShell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1").out,
            "");
  const auto psnr = qv_testing::RunShell(
      "ffmpeg -nostdin -i '" + out + "' -i '" + dir.File("src.ts") +
      "' -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*' | cut -d: -f2");
  ASSERT_FALSE(psnr.out.empty());
  printf("parts apart: %.1f dB\n", std::stod(psnr.out));
  EXPECT_GT(std::stod(psnr.out), 35.0);
}

// The end notice (data type 8) goes out once when the input has ended and
// the ring is empty, not at every idle turn of the worker: Stop waits until
// the worker has seen the ring idle for several turns.
struct EndNotices {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

void OnEnd(unsigned, unsigned type, unsigned char*, unsigned, void* user) {
  if (type != 8) return;
  EndNotices* n = static_cast<EndNotices*>(user);
  std::lock_guard<std::mutex> g(n->mutex);
  ++n->count;
  n->cv.notify_all();
}

TEST(FcThreads, EndNoticeGoesOutOnce) {
  CFCBufCtrl ring;
  ASSERT_EQ(ring.Init(4, 8, 4), 0u);
  FC_MEDIA_INFO_STRU target{};
  target.enSysFormat = 3;
  std::atomic<uint32_t> ended{1};
  EndNotices notices;
  CFCPullThread pull;
  FC_EXTEND_INFO_STRU info{};
  info.nWord[5] = 1;
  ASSERT_EQ(pull.SetExtendInfo(&info), FC_OK);
  _FC_PULL_PARAM_ p;
  p.data_cb = OnEnd;
  p.data_user = &notices;
  p.target = &target;
  p.ring = &ring;
  p.input_ended = &ended;
  ASSERT_EQ(pull.Start(&p), FC_OK);
  {
    std::unique_lock<std::mutex> g(notices.mutex);
    ASSERT_TRUE(
        notices.cv.wait_for(g, std::chrono::seconds(20), [&] { return notices.count > 0; }));
  }
  EXPECT_EQ(pull.Stop(), FC_OK);
  std::lock_guard<std::mutex> g(notices.mutex);
  EXPECT_EQ(notices.count, 1);
}

}  // namespace
