// Code 256 end to end through SWD_*: x264 clips with B-frames, fed in
// decoding order with ffprobe's time stamps, come out in display order
// equal to ffmpeg's pictures with -skip_loop_filter noref (B pictures that
// are not references stay unfiltered, as the decoder does by default); at
// 1, 2 and 4 threads, concealment off and on, while a display thread
// holds pictures back. A damaged frame reaches the error callback and the
// handle gives nothing until the next IDR, then ffmpeg's pictures again.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/video_judges.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_codec_testing.h"
#include "avc264_decoder.h"
#include "avc_access_unit.h"
#include "avc_decoder.h"
#include "swd_api.h"

namespace {

using qv::acodec::testing::ReadBytes;
using qv::acodec::testing::RunCommand;
using qv::acodec::testing::TempDir;

bool HaveJudges() {
  return qv_testing::HaveProgram("x264") && qv_testing::HaveProgram("ffmpeg") &&
         qv_testing::HaveProgram("ffprobe");
}

struct Clip {
  std::vector<qv::AvcAccessUnit> units;
  std::vector<int32_t> pts;        // per unit, decoding order
  std::vector<uint8_t> reference;  // ffmpeg's I420 pictures, display order
  int width = 0, height = 0;
  size_t frame_bytes() const { return static_cast<size_t>(width) * height * 3 / 2; }
};

// Makes a clip with x264 (Matroska keeps the time stamps), its Annex-B
// stream, ffprobe's presentation stamps and ffmpeg's pictures.
Clip MakeClip(const TempDir& dir, const std::string& name, const std::string& x264_args) {
  Clip c;
  c.width = 176;
  c.height = 144;
  const std::string src = dir.File("src.y4m");
  if (RunCommand("test -f " + src) != 0) {
    RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
        "-frames:v 26 -pix_fmt yuv420p " +
        src);
  }
  const std::string mkv = dir.File(name + ".mkv"), es = dir.File(name + ".264");
  EXPECT_EQ(
      RunCommand("x264 --quiet --no-progress --threads 1 " + x264_args + " -o " + mkv + " " + src),
      0);
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + mkv +
                       " -c copy -bsf:v h264_mp4toannexb -f h264 " + es),
            0);
  std::istringstream stamps(qv_testing::Capture(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + mkv));
  for (std::string line; std::getline(stamps, line);) {
    if (!line.empty()) c.pts.push_back(std::stoi(line));
  }
  const std::string yuv = dir.File(name + ".yuv");
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y -skip_loop_filter noref -i " + es +
                       " -f rawvideo -pix_fmt yuv420p " + yuv),
            0);
  c.reference = ReadBytes(yuv);
  const std::vector<uint8_t> bytes = ReadBytes(es);
  qv::AvcAccessUnitSplitter split;
  split.Push(bytes.data(), bytes.size());
  split.Finish();
  for (qv::AvcAccessUnit au; split.Next(&au);) {
    if (au.has_picture) c.units.push_back(au);
  }
  return c;
}

int32_t FrameType(const std::vector<uint8_t>& au) {
  int32_t t = 0;
  if (AVC_GetFrameType(au.data(), static_cast<int32_t>(au.size()), &t) != 1) return SWD_FRAME_P;
  return t == 0 ? SWD_FRAME_I : t == 2 ? SWD_FRAME_B : SWD_FRAME_P;
}

// A display thread: copies each picture out as I420 and returns it once
// more than `hold` pictures wait.
class Display {
 public:
  Display(void* handle, int width, int height, size_t hold)
      : handle_(handle), width_(width), height_(height), hold_(hold), thread_([this] { Run(); }) {}
  ~Display() { Finish(); }
  void Push(uint8_t* picture) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(picture);
    cv_.notify_all();
  }
  // Waits until the display thread has dealt with every picture pushed;
  // false when it had none to deal with.
  bool WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    if (queue_.empty() && !busy_) return false;
    cv_.wait(l, [&] { return queue_.empty() && !busy_; });
    return true;
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::vector<uint8_t> pictures;

 private:
  void Run() {
    std::deque<uint8_t*> held;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      while (!queue_.empty()) {
        uint8_t* p = queue_.front();
        queue_.pop_front();
        busy_ = true;
        l.unlock();
        Copy(p);
        held.push_back(p);
        while (held.size() > hold_) {
          SWD_ReturnYUVBuf(handle_, held.front());
          held.pop_front();
        }
        l.lock();
        busy_ = false;
        cv_.notify_all();
      }
      if (done_) break;
    }
    l.unlock();
    for (uint8_t* p : held) SWD_ReturnYUVBuf(handle_, p);
  }
  void Copy(const uint8_t* p) {
    const size_t luma = static_cast<size_t>(width_) * height_;
    const size_t length = luma * 3 / 2;
    pictures.insert(pictures.end(), p, p + luma);
    pictures.insert(pictures.end(), p + length * 5 / 6, p + length);          // U
    pictures.insert(pictures.end(), p + length * 2 / 3, p + length * 5 / 6);  // V
  }

  void* handle_;
  int width_, height_;
  size_t hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t*> queue_;
  bool busy_ = false;  // a picture is being written or given back
  bool done_ = false;
  std::thread thread_;
};

struct RunResult {
  std::vector<uint8_t> pictures;
  std::vector<int32_t> errors;
};

void OnError(tagSWDDecodeErrorInfor* info, void* user) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static_cast<std::vector<int32_t>*>(user)->push_back(info->error_code);
}

// An H.264 handle probed on the clip's first unit and started with `p` and the probed size.
void* OpenHandle(Clip* c, tagSWDInitParam* p) {
  void* h = nullptr;
  EXPECT_EQ(SWD_CreateHandle(&h, SWD_CODEC_H264, 0), SWD_OK);
  tagSWDDecodeParam probe{};
  probe.frame_type = SWD_FRAME_I;
  probe.data = c->units[0].bytes.data();
  probe.length = static_cast<uint32_t>(c->units[0].bytes.size());
  tagSWDVideoInfor info{};
  EXPECT_EQ(SWD_CheckSpecData(h, &probe, &info), SWD_OK);
  EXPECT_EQ(info.width, static_cast<uint32_t>(c->width));
  p->width = info.width;
  p->height = info.height;
  EXPECT_EQ(SWD_InitDecoder(h, p, 0), SWD_OK);
  return h;
}

RunResult Decode(Clip c, uint32_t threads, uint32_t conceal, size_t hold, int32_t wait = 0) {
  RunResult result;
  tagSWDInitParam p{};
  p.thread_count = threads;
  p.conceal_mode = conceal;
  // The pool covers what the display thread holds beside the decoder's needs.
  p.picture_count = static_cast<uint32_t>(8 + threads + hold);
  p.error_callback = OnError;
  p.user = &result.errors;
  void* h = OpenHandle(&c, &p);
  {
    Display display(h, c.width, c.height, hold);
    auto call = [&](tagSWDDecodeParam* f, int32_t length) {
      tagVDecodeOutInfor out{};
      out.picture_length = length;
      const int32_t r = SWD_DecodeFrame(h, f, &out);
      if (out.picture != nullptr) display.Push(out.picture);
      return std::make_pair(r, out.picture != nullptr);
    };
    for (size_t i = 0; i < c.units.size(); ++i) {
      tagSWDDecodeParam f{};
      f.frame_type = FrameType(c.units[i].bytes);
      f.data = c.units[i].bytes.data();
      f.length = static_cast<uint32_t>(c.units[i].bytes.size());
      f.time_stamp = i < c.pts.size() ? c.pts[i] : 0;
      f.frame_number = static_cast<uint32_t>(i);
      f.wait_time = wait;
      for (int tries = 0; tries < 1000; ++tries) {
        const auto [r, got] = call(&f, 0);
        if (r == SWD_NEED_BUFFER) {
          // Every picture is out: with the display thread, or with the
          // decoder, whose pictures are then taken first.
          if (display.WaitIdle()) continue;
          EXPECT_EQ(SWD_OperateDecodeThreads(h), SWD_OK);
          if (!call(nullptr, 0).second) {
            ADD_FAILURE() << "no picture to take: the pool is too small";
            break;
          }
          continue;
        }
        if (r == SWD_TAKE_PICTURES) {
          if (!call(nullptr, 0).second) call(nullptr, -1);
          continue;
        }
        EXPECT_EQ(r, SWD_OK);
        break;
      }
    }
    EXPECT_EQ(SWD_OperateDecodeThreads(h), SWD_OK);
    for (;;) {
      if (call(nullptr, 0).second) continue;
      if (!call(nullptr, -1).second) break;
    }
    display.Finish();
    result.pictures = std::move(display.pictures);
  }
  EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
  return result;
}

class SwdOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveJudges()) return;
    dir_ = new TempDir();
    const std::string b = "--bframes 3 --b-adapt 0 --ref 3 --qp 28 ";
    clips_ = new std::vector<Clip>{MakeClip(*dir_, "none", b + "--b-pyramid none"),
                                   MakeClip(*dir_, "normal", b + "--b-pyramid normal"),
                                   MakeClip(*dir_, "idr8", b + "--keyint 8 --min-keyint 8")};
  }
  static void TearDownTestSuite() {
    delete clips_;
    delete dir_;
    clips_ = nullptr;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::vector<Clip>* clips_;
};
TempDir* SwdOracle::dir_ = nullptr;
std::vector<Clip>* SwdOracle::clips_ = nullptr;

TEST_F(SwdOracle, BFramesComeOutInDisplayOrderEqualToFfmpeg) {
  QV_REQUIRE_JUDGE(HaveJudges(), "x264, ffmpeg and ffprobe");
  for (const Clip& c : *clips_) {
    ASSERT_EQ(c.units.size(), c.pts.size());
    ASSERT_EQ(c.reference.size(), c.units.size() * c.frame_bytes());
    for (uint32_t threads : {1u, 2u, 4u}) {
      for (uint32_t conceal : {0u, 1u}) {
        for (size_t hold : {size_t{0}, size_t{3}}) {
          SCOPED_TRACE(::testing::Message()
                       << "threads " << threads << " conceal " << conceal << " hold " << hold);
          const RunResult r = Decode(c, threads, conceal, hold);
          EXPECT_TRUE(r.errors.empty());
          ASSERT_EQ(r.pictures.size(), c.reference.size());
          for (size_t k = 0; k < c.units.size(); ++k) {
            const size_t n = c.frame_bytes();
            ASSERT_TRUE(std::equal(r.pictures.begin() + k * n, r.pictures.begin() + (k + 1) * n,
                                   c.reference.begin() + k * n))
                << "picture " << k;
          }
        }
      }
    }
  }
}

TEST_F(SwdOracle, ADamagedFrameWaitsForTheNextIdr) {
  QV_REQUIRE_JUDGE(HaveJudges(), "x264, ffmpeg and ffprobe");
  const Clip& clean = (*clips_)[2];
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Clip c = clean;
    // Noise over most of the second unit (a P picture of the first GOP).
    std::vector<uint8_t>& bytes = c.units[1].bytes;
    ASSERT_EQ(FrameType(bytes), SWD_FRAME_P);
    uint32_t seed = 12345;
    for (size_t i = bytes.size() / 4; i + 1 < bytes.size(); ++i) {
      seed = seed * 1103515245 + 12345;
      bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    const RunResult r = Decode(c, threads, 0, 1, -1);
    ASSERT_FALSE(r.errors.empty());
    // From the next IDR (display position 8) on, ffmpeg's pictures again.
    // With frame threads the failure may be found only after that IDR went
    // to the old decoder: then the one after it (16) starts over.
    const size_t n = c.frame_bytes();
    const size_t after = c.units.size() - (threads == 1 ? 8 : 16);
    ASSERT_GE(r.pictures.size(), after * n);
    ASSERT_LT(r.pictures.size(), c.reference.size());
    EXPECT_TRUE(
        std::equal(r.pictures.end() - after * n, r.pictures.end(), c.reference.end() - after * n));
  }
}

}  // namespace

// B pictures typed P in their records on four frame threads, with a display that keeps the
// picture it shows: the handle holds decoded pictures back for order while others are still in
// decode, and answers a frame SWD_TAKE_PICTURES. A caller that then takes what it can and offers
// the frame again (as the decoder module does) is made to wait for a picture decoded or handed
// back: its turns that got nothing stay few (answered at once, it asked again tens of thousands of
// times, a core busy). Every picture comes out.
TEST_F(SwdOracle, TakePicturesWaitsWhilePicturesAreInDecode) {
  QV_REQUIRE_JUDGE(HaveJudges(), "x264, ffmpeg and ffprobe");
  for (Clip c : *clips_) {
    tagSWDInitParam p{};
    p.thread_count = 4;
    void* h = OpenHandle(&c, &p);
    ASSERT_NE(h, nullptr);
    size_t pictures = 0;
    uint8_t* shown = nullptr;
    // The display keeps the picture it shows until the next comes.
    auto show = [&](uint8_t* picture) {
      if (picture == nullptr) return false;
      if (shown != nullptr) SWD_ReturnYUVBuf(h, shown);
      shown = picture;
      ++pictures;
      return true;
    };
    // Takes a picture the handle gives now (`last`: also one held back at the end).
    auto take = [&](bool last) {
      tagVDecodeOutInfor out{};
      out.picture_length = last ? -1 : 0;
      SWD_DecodeFrame(h, nullptr, &out);
      return show(out.picture);
    };
    int takes = 0, idle = 0;
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.units.size(); ++i) {
      for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), start + std::chrono::seconds(120))
            << "frame " << i << " never went in";
        tagSWDDecodeParam f{};
        const int32_t type = FrameType(c.units[i].bytes);
        f.frame_type = type == SWD_FRAME_B ? SWD_FRAME_P : type;
        f.data = c.units[i].bytes.data();
        f.length = static_cast<uint32_t>(c.units[i].bytes.size());
        f.time_stamp = c.pts[i];
        tagVDecodeOutInfor out{};
        const int32_t r = SWD_DecodeFrame(h, &f, &out);
        show(out.picture);
        if (r == SWD_TAKE_PICTURES) {
          ++takes;
          if (!take(false)) ++idle;
          continue;
        }
        if (r == SWD_NEED_BUFFER) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ASSERT_EQ(r, SWD_OK) << "frame " << i;
        break;
      }
    }
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    EXPECT_EQ(SWD_OperateDecodeThreads(h), SWD_OK);
    while (take(false) || take(true)) {
    }
    if (shown != nullptr) SWD_ReturnYUVBuf(h, shown);
    EXPECT_EQ(pictures, c.units.size());
    printf(
        "SWD_TAKE_PICTURES %d times, %d with no picture to take; %.0f ms, the caller's CPU "
        "%.1f ms\n",
        takes, idle, wall_ms, cpu_ms);
    // Each turn that got nothing waited for a picture decoded or handed back (a few a frame),
    // or for the wait's bound.
    EXPECT_LE(idle, static_cast<int>(4 * c.units.size() + wall_ms / 5))
        << "the caller was answered at once";
    EXPECT_EQ(SWD_DestroyHandle(h), SWD_OK);
  }
}

// The reorder depth read from a clip's SPS is the one ffmpeg takes from it (has_b_frames), with
// and without B pyramids, with HRD parameters before it, and 0 where pictures keep their order.
TEST(SwdSps, ReorderDepthIsTheOneFfmpegReads) {
  QV_REQUIRE_JUDGE(HaveJudges(), "x264, ffmpeg and ffprobe");
  TempDir dir;
  const std::string src = dir.File("src.y4m");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                       "-frames:v 12 -pix_fmt yuv420p " +
                       src),
            0);
  const char* cases[] = {
      "--bframes 0",
      "--profile baseline",
      "--bframes 2 --b-pyramid none",
      "--bframes 3 --b-pyramid strict",
      "--bframes 8",
      "--bframes 8 --nal-hrd vbr --vbv-maxrate 800 --vbv-bufsize 800",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    const std::string es = dir.File("clip.264");
    ASSERT_EQ(RunCommand("x264 --quiet --no-progress --threads 1 " + std::string(args) + " -o " +
                         es + " " + src),
              0);
    const std::string want =
        qv_testing::Capture("ffprobe -v error -show_entries stream=has_b_frames -of csv=p=0 " + es);
    ASSERT_FALSE(want.empty());
    const std::vector<uint8_t> bytes = ReadBytes(es);
    EXPECT_EQ(qv::swd::H264SpsReorderDepth(bytes.data(), static_cast<uint32_t>(bytes.size())),
              std::stoi(want));
  }
}
