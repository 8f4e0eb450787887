// The still image of the last picture: with keep-last-frame on, the picture on the screen when
// the display lets it go becomes an image view in region 0's window when the display is
// released; its pixels are the integer YUV rule applied to the picture (NV12 and YV12 alike).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/image_view.h"
#include "platform/main_screen.h"
#include "qv_testing/judge.h"
#include "qv_testing/shell.h"
#include "video_display.h"

namespace {

class QuietBackEnd : public IDisplay {
 public:
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int DisplayFrame(DATA_NODE*, _MP_RECT_*, _MP_RECT_*, int, int) override { return 0; }
  int SetRegionFlag(bool) override { return 0; }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int KeepLastFrame(int) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* GetRenderHandle() override { return nullptr; }
};

class HeldDisplay : public CVideoDisplay {
 public:
  explicit HeldDisplay(void* window) : CVideoDisplay(nullptr, 0, window, 5) {
    SetBackEndFactory([](int, _VIDEO_ENGINE_) { return new QuietBackEnd(); });
  }
  void ReturnDecodedFrame(void*, uint8_t*, int) override {}
  void Show(std::vector<uint8_t>& pic, uint32_t w, uint32_t h, uint32_t kind) {
    VIDEO_DIS r{};
    r.nDataKind = kind;
    r.nWidth = w;
    r.nHeight = h;
    r.nTimeStamp = stamp_ += 40;
    r.nFrameNum = ++frame_;
    r.fFrameRate = 25;
    ASSERT_EQ(InputData(pic.data(), static_cast<uint32_t>(pic.size()), &r), 0);
    ASSERT_EQ(RenderData(0), 0);
  }
  uint32_t stamp_ = 0, frame_ = 0;
};

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::vector<uint8_t> p(n);
  std::mt19937 rng(seed);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// The rule, written out here: YV12 planes Y, V, U to R, G, B, 255.
std::vector<uint8_t> RuleRgba(const std::vector<uint8_t>& yv12, int w, int h) {
  std::vector<uint8_t> out(size_t(4) * w * h);
  const uint8_t* v = yv12.data() + w * h;
  const uint8_t* u = v + w * h / 4;
  auto c = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int y = yv12[i * w + j], U = u[(i / 2) * (w / 2) + j / 2] - 128,
                V = v[(i / 2) * (w / 2) + j / 2] - 128;
      uint8_t* p = &out[4 * (size_t(i) * w + j)];
      p[0] = c(y + V + ((V * 103) >> 8));
      p[1] = c(y - ((U * 88) >> 8) - ((V * 183) >> 8));
      p[2] = c(y + U + ((U * 198) >> 8));
      p[3] = 255;
    }
  }
  return out;
}

std::vector<uint8_t> ToNv12(const std::vector<uint8_t>& yv12, int w, int h) {
  std::vector<uint8_t> n(yv12.size());
  memcpy(n.data(), yv12.data(), size_t(w) * h);
  const uint8_t* v = yv12.data() + w * h;
  const uint8_t* u = v + w * h / 4;
  for (int k = 0; k < w * h / 4; ++k) {
    n[w * h + 2 * k] = u[k];
    n[w * h + 2 * k + 1] = v[k];
  }
  return n;
}

// The image views of a window once the main queue has run what was posted to it before (a
// marker posted now runs after it).
std::vector<std::shared_ptr<platform::ImageView>> Stills(const platform::View& window) {
  const auto& main = platform::MainQueue::Shared();
  auto done = std::make_shared<bool>(false);
  main->Async([done] { *done = true; });
  EXPECT_TRUE(main->RunUntil([done] { return *done; }, 60'000'000'000LL));
  std::vector<std::shared_ptr<platform::ImageView>> out;
  for (const auto& v : window.subviews()) {
    if (auto iv = std::dynamic_pointer_cast<platform::ImageView>(v)) out.push_back(iv);
  }
  return out;
}

TEST(VideoDisplayStill, TheLastPictureStaysInTheWindowWithItsColours) {
  constexpr int kW = 64, kH = 48;
  struct Case {
    const char* name;
    uint32_t kind;
    bool closed;  // the port's close: the windows are forgotten before the release
  };
  for (const Case& c : {Case{"YV12", 3, false}, Case{"NV12", 5, false}, Case{"NV12", 5, true}}) {
    SCOPED_TRACE(c.name);
    auto window = platform::View::Create({10, 20, 320, 240});
    const auto first = Random(kW * kH * 3 / 2, 1), last = Random(kW * kH * 3 / 2, 2);
    auto a = c.kind == 5 ? ToNv12(first, kW, kH) : first;
    auto b = c.kind == 5 ? ToNv12(last, kW, kH) : last;
    {
      HeldDisplay d(window.get());
      ASSERT_EQ(d.KeepLastFrame(1), 0);
      d.Show(a, kW, kH, c.kind);
      d.Show(b, kW, kH, c.kind);
      // The port stops: the held picture is let go; the decoder may reuse its buffer.
      ASSERT_EQ(d.ClearBuffer(MP_BUFFER_VIDEO_DISPLAY), 0);
      ASSERT_EQ(d.ClearHandNode(), 0);
      std::fill(b.begin(), b.end(), 0);
      if (c.closed) {
        ASSERT_EQ(d.ResetModual(), 0);
      }
    }
    const auto stills = Stills(*window);
    ASSERT_EQ(stills.size(), 1u);
    const auto image = stills[0]->image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), kW);
    EXPECT_EQ(image->height(), kH);
    EXPECT_EQ(image->scale(), platform::MainScreen().scale);
    EXPECT_TRUE(image->rgba() == RuleRgba(last, kW, kH));
    EXPECT_EQ(stills[0]->frame().width, 320);
    EXPECT_EQ(stills[0]->frame().height, 240);
  }
}

TEST(VideoDisplayStill, NoStillImageWithoutKeepLastAWindowOrAPicture) {
  constexpr int kW = 64, kH = 48;
  auto pic = Random(kW * kH * 3 / 2, 3);
  auto off = platform::View::Create({0, 0, 64, 48});
  {
    HeldDisplay d(off.get());
    d.Show(pic, kW, kH, 3);
    d.ClearHandNode();
  }
  auto nothing = platform::View::Create({0, 0, 64, 48});
  {
    HeldDisplay d(nothing.get());
    d.KeepLastFrame(1);
  }
  // Switched off again before the release: the copy is dropped.
  auto later_off = platform::View::Create({0, 0, 64, 48});
  {
    HeldDisplay d(later_off.get());
    d.KeepLastFrame(1);
    d.Show(pic, kW, kH, 3);
    d.ClearHandNode();
    d.KeepLastFrame(0);
  }
  {
    HeldDisplay d(nullptr);
    d.KeepLastFrame(1);
    d.Show(pic, kW, kH, 3);
  }
  // Let go while off, switched on afterwards: nothing was copied, so nothing is left.
  auto on_after = platform::View::Create({0, 0, 64, 48});
  {
    HeldDisplay d(on_after.get());
    d.Show(pic, kW, kH, 3);
    ASSERT_EQ(d.ClearBuffer(MP_BUFFER_VIDEO_DISPLAY), 0);
    ASSERT_EQ(d.ClearHandNode(), 0);
    d.KeepLastFrame(1);
  }
  EXPECT_TRUE(Stills(*off).empty());
  EXPECT_TRUE(Stills(*nothing).empty());
  EXPECT_TRUE(Stills(*later_off).empty());
  EXPECT_TRUE(Stills(*on_after).empty()) << "a picture was copied while keep-last was off";
}

// Keep-last switched from the host thread while the decode thread shows pictures and ends its
// stream (each end lets the picture go, copying it while keep-last is on): the flag, the copy
// and the window are only touched under the display's locks (ThreadSanitizer in the tsan build).
TEST(VideoDisplayStill, KeepLastSwitchedWhilePicturesComeAndGo) {
  constexpr int kW = 32, kH = 16;
  auto window = platform::View::Create({0, 0, 64, 48});
  const auto last = Random(kW * kH * 3 / 2, 9);
  auto copy = last;  // outlives the display, which reads it when released
  {
    HeldDisplay d(window.get());
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::thread decode([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int k = 0; k < 300; ++k) {
        auto pic = Random(kW * kH * 3 / 2, 100 + k);
        d.Show(pic, kW, kH, k % 2 == 0 ? 3 : 5);
        EXPECT_EQ(d.InputData(nullptr, 0, nullptr), 0);  // end of stream
      }
      done = true;
    });
    std::thread host([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int k = 0; !done.load(); ++k) d.KeepLastFrame(k % 2);
    });
    decode.join();
    host.join();
    // The last picture shown with keep-last on stays in the window.
    ASSERT_EQ(d.KeepLastFrame(1), 0);
    d.Show(copy, kW, kH, 3);
  }
  const auto stills = Stills(*window);
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_TRUE(stills[0]->image()->rgba() == RuleRgba(last, kW, kH));
}

// The still image of an NV12 stream judged by ffmpeg: its RGB of the same picture read as
// full-range BT.601 with each chroma sample spread over its 2 x 2 pixels.
TEST(VideoDisplayStill, AnNv12StillImageHasFfmpegsColours) {
  QV_REQUIRE_PROGRAM("ffmpeg");
  constexpr int kW = 320, kH = 240;
  qv_testing::ScratchDir dir;
  const std::string src = "ffmpeg -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 ";
  ASSERT_EQ(
      qv_testing::RunShell(src + "-f rawvideo -pix_fmt nv12 " + dir.File("pic.nv12") + " 2>&1")
          .status,
      0);
  ASSERT_EQ(qv_testing::RunShell("ffmpeg -y -f rawvideo -pix_fmt nv12 -s 320x240 -i " +
                                 dir.File("pic.nv12") +
                                 " -vf scale=in_range=full:out_range=full:flags=neighbor+"
                                 "accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 " +
                                 dir.File("ref.rgb") + " 2>&1")
                .status,
            0);
  std::ifstream nf(dir.File("pic.nv12"), std::ios::binary),
      rf(dir.File("ref.rgb"), std::ios::binary);
  std::vector<uint8_t> nv12((std::istreambuf_iterator<char>(nf)), {});
  const std::vector<uint8_t> ref((std::istreambuf_iterator<char>(rf)), {});
  ASSERT_EQ(nv12.size(), size_t{kW} * kH * 3 / 2);
  ASSERT_EQ(ref.size(), size_t{kW} * kH * 3);
  auto window = platform::View::Create({0, 0, kW, kH});
  {
    HeldDisplay d(window.get());
    ASSERT_EQ(d.KeepLastFrame(1), 0);
    d.Show(nv12, kW, kH, 5);
  }
  const auto stills = Stills(*window);
  ASSERT_EQ(stills.size(), 1u);
  const auto image = stills[0]->image();
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width(), kW);
  ASSERT_EQ(image->height(), kH);
  const auto& rgba = image->rgba();
  ASSERT_EQ(rgba.size(), size_t{4} * kW * kH);
  int worst = 0;
  size_t off_by_more_than_one = 0;
  for (size_t i = 0; i < size_t{kW} * kH; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int diff = std::abs(int(rgba[4 * i + c]) - int(ref[3 * i + c]));
      worst = std::max(worst, diff);
      off_by_more_than_one += diff > 1 ? 1 : 0;
    }
    ASSERT_EQ(rgba[4 * i + 3], 255);
  }
  std::printf("still vs ffmpeg: max diff %d, %zu samples off by more than 1\n", worst,
              off_by_more_than_one);
  EXPECT_LE(worst, 2);
}

}  // namespace
