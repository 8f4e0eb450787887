// Pictures shown by the video display in off-screen views, judged against ffmpeg's own RGB
// pictures of the same decoded clip (at 1:1 and scaled), and the black bands of an aspect fit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "opengl_display.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "qv_testing/judge.h"
#include "video_display.h"

namespace {

// Checks what the video display really presents. The fixture has ffmpeg encode a short clip and
// decode it again to raw planes. Each test reorders those planes into the display's layout, feeds
// one picture at a time through InputData and RenderData, and captures the result from the view's
// layer or by reading the view back. Captures are compared with ffmpeg's RGB output, with a second
// view, or with the other render engine. Views are made on the main queue, so its thread must run
// for the whole program and queued work must finish before a view is fetched.
class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    // At scale 1 a view of w x h points presents w x h pixels, which the size checks and the pixel
    // indexing below rely on.
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
// Registered during static initialisation, so the queue thread is running before the first test;
// gtest owns and deletes the environment.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

// The empty task returns only once it has had its turn on the main queue, so view creation queued
// earlier is finished by then.
void Drain() {
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

// A file that cannot be opened gives an empty vector; callers notice through their size checks.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

bool Shell(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// These must agree with the size written out in the ffmpeg command in SetUp. Both are even, so
// each chroma plane is exactly 160 x 90.
constexpr int kW = 320, kH = 180, kFrames = 8;

class DisplayOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAM("ffmpeg");
    char tmpl[] = "/tmp/qv_display_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clip_ = dir_ + "/clip.mp4";
    // The encoding is lossy, so the source pattern is no reference. Both the display's input and
    // the RGB reference are decoded from this one clip, which leaves only conversion and scaling
    // to differ.
    ASSERT_TRUE(Shell("ffmpeg -y -f lavfi -i testsrc2=size=320x180:rate=25 -frames:v " +
                      std::to_string(kFrames) + " -c:v libx264 -pix_fmt yuv420p " + clip_));
    ASSERT_TRUE(
        Shell("ffmpeg -y -i " + clip_ + " -f rawvideo -pix_fmt yuv420p " + dir_ + "/clip.yuv"));
    yuv_ = ReadAll(dir_ + "/clip.yuv");
    // One picture is 320 * 180 * 3 / 2 = 86400 bytes, so eight make 691200; picture i starts at
    // 86400 * i.
    ASSERT_EQ(yuv_.size(), static_cast<size_t>(kW * kH * 3 / 2 * kFrames));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stops early, and dir_ is still empty if no directory was made.
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }

  // ffmpeg's pictures of the clip in a W x H view, RGB.
  std::vector<uint8_t> Reference(int w, int h) {
    const std::string out = dir_ + "/ref.rgb";
    const std::string vf = w == kW && h == kH ? "format=rgb24"
                                              : "scale=" + std::to_string(w) + ":" +
                                                    std::to_string(h) + ",format=rgb24";
    // Chroma interpolated as the display's shader does (measured lowest PSNR: 38.2 dB at
    // 1:1, 40.3 dB at half size, 38.6 dB at 1.5x; nearest-neighbour chroma gives 27 dB).
    const std::string sws = " -sws_flags bicubic+full_chroma_int+accurate_rnd+full_chroma_inp";
    // A non-fatal check, because gtest's fatal ones need a function returning void; a failed run
    // shows up again in the caller's size check.
    EXPECT_TRUE(Shell("ffmpeg -y -i " + clip_ + sws + " -vf " + vf + " -f rawvideo " + out));
    return ReadAll(out);
  }

  // Shows every picture of the clip in a view of w x h points and keeps what was presented.
  std::vector<platform::PresentedFrame> Show(int w, int h, int scale_type) {
    auto window = platform::View::Create({0, 0, static_cast<double>(w), static_cast<double>(h)});
    CVideoDisplay display(nullptr, 0, nullptr, 0);
    EXPECT_EQ(display.SetVideoWindow(window.get(), 0), 0);
    Drain();
    auto* back = static_cast<COpenGLDisplay*>(display.back_end(0));
    auto view = std::static_pointer_cast<OpenGLDisplayView>(back->view());
    std::vector<platform::PresentedFrame> frames;
    if (view == nullptr) {
      ADD_FAILURE() << "no view";
      return frames;
    }
    // A negative scale_type leaves the back end's own default in place.
    if (scale_type >= 0) back->SetScaleType(scale_type);
    std::mutex m;
    // The observer captures m and frames by reference, so it has to be removed before this
    // function returns.
    view->eagl_layer()->SetObserver([&](const platform::PresentedFrame& f) {
      std::lock_guard<std::mutex> l(m);
      frames.push_back(f);
    });
    const size_t size = kW * kH * 3 / 2;
    // Kept outside the loop so that each buffer handed to InputData stays valid through the later
    // renders.
    std::vector<std::vector<uint8_t>> pictures(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      // The display takes YV12: Y, then V, then U.
      const uint8_t* src = &yuv_[size * i];
      auto& p = pictures[i];
      p.resize(size);
      memcpy(p.data(), src, kW * kH);
      // The source is Y, U, V: U starts at 57600 and V at 72000, 14400 bytes each. V therefore
      // moves to 57600 and U to 72000.
      memcpy(p.data() + kW * kH, src + kW * kH * 5 / 4, kW * kH / 4);
      memcpy(p.data() + kW * kH * 5 / 4, src + kW * kH, kW * kH / 4);
      VIDEO_DIS r{};
      r.nDataKind = 3;
      r.nWidth = kW;
      r.nHeight = kH;
      // Milliseconds: 1000 / 25 = 40 per picture.
      r.nTimeStamp = 40 * i;
      r.nFrameNum = i;
      r.fFrameRate = 25;
      EXPECT_EQ(display.InputData(p.data(), static_cast<uint32_t>(size), &r), 0);
      // One render follows each input, so that frames[i] can be matched with picture i.
      EXPECT_EQ(display.RenderData(0), 0);
    }
    view->eagl_layer()->SetObserver(nullptr);
    return frames;
  }

  std::string dir_, clip_;
  std::vector<uint8_t> yuv_;
};

// Alpha is skipped. Equal pictures give 99 instead of a division by zero; an error of 8 in every
// channel gives a mean square of 64, about 30.1 dB.
double Psnr(const std::vector<uint8_t>& rgba, const uint8_t* rgb, int pixels) {
  double se = 0;
  for (int i = 0; i < pixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(rgba[4 * i + c]) - double(rgb[3 * i + c]);
      se += d * d;
    }
  }
  const double mse = se / (3.0 * pixels);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(DisplayOracle, PicturesMatchFfmpegAtOneToOneAndScaled) {
  struct Case {
    int w, h;
  } cases[] = {{kW, kH}, {160, 90}, {480, 270}};
  for (const Case& c : cases) {
    const auto frames = Show(c.w, c.h, 0);
    const auto ref = Reference(c.w, c.h);
    // Both sizes are checked before the loop indexes into either buffer.
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames)) << c.w;
    ASSERT_EQ(ref.size(), static_cast<size_t>(c.w * c.h * 3 * kFrames));
    double worst = 99;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(frames[i].width, c.w);
      ASSERT_EQ(frames[i].height, c.h);
      worst = std::min(worst, Psnr(frames[i].rgba, &ref[c.w * c.h * 3 * i], c.w * c.h));
    }
    RecordProperty("psnr_min_" + std::to_string(c.w) + "x" + std::to_string(c.h),
                   std::to_string(worst));
    printf("view %dx%d: lowest PSNR %.2f dB\n", c.w, c.h, worst);
    // The floor lies between the 38 dB measured for interpolated chroma and the 27 dB of
    // nearest-neighbour chroma, so a drop to the latter fails.
    EXPECT_GE(worst, 30.0) << c.w << "x" << c.h;
  }
}

TEST_F(DisplayOracle, AspectFitLeavesBlackBands) {
  // 320 x 180 in 200 x 200: fitted height 112, margin (200 - 112 + 1) / 2 = 44.
  const auto frames = Show(200, 200, 1);
  ASSERT_FALSE(frames.empty());
  const auto& f = frames.back();
  // Takes the brightest colour channel in the row, so a low maximum proves that the whole row is
  // dark.
  auto row_max = [&](int y) {
    int m = 0;
    for (int x = 0; x < 200; ++x) {
      for (int c = 0; c < 3; ++c) m = std::max(m, int(f.rgba[(y * 200 + x) * 4 + c]));
    }
    return m;
  };
  // The picture covers rows 44 to 155. The checks stay clear of both edges, where scaling may
  // blend picture and band, and allow a level of 2 for rounding.
  for (int y = 0; y < 43; ++y) EXPECT_LE(row_max(y), 2) << "top band row " << y;
  for (int y = 157; y < 200; ++y) EXPECT_LE(row_max(y), 2) << "bottom band row " << y;
  for (int y = 46; y < 154; y += 10) EXPECT_GT(row_max(y), 40) << "picture row " << y;
}

}  // namespace

namespace {

TEST_F(DisplayOracle, SecondViewShowsTheSamePictures) {
  auto w0 = platform::View::Create({0, 0, kW, kH});
  auto w1 = platform::View::Create({0, 0, kW, kH});
  CVideoDisplay display(nullptr, 0, nullptr, 0);
  // From the main queue: the views are made at once, so the second one finds the first.
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([&] {
    EXPECT_EQ(display.SetVideoWindow(w0.get(), 0), 0);
    EXPECT_EQ(display.SetVideoWindow(w1.get(), 1), 0);
  }));
  // Gives null for a region without a back end, so the assertions below fail instead of the test
  // crashing.
  auto view_of = [&](int region) {
    auto* back = static_cast<COpenGLDisplay*>(display.back_end(region));
    return back != nullptr ? std::static_pointer_cast<OpenGLDisplayView>(back->view()) : nullptr;
  };
  auto v0 = view_of(0), v1 = view_of(1);
  ASSERT_NE(v0, nullptr);
  ASSERT_NE(v1, nullptr);
  // The second view draws with the first one's render handle, so only one of them may own it.
  EXPECT_FALSE(v1->owns_render_handle());
  std::mutex m;
  std::vector<platform::PresentedFrame> f0, f1;
  v0->eagl_layer()->SetObserver([&](const platform::PresentedFrame& f) {
    std::lock_guard<std::mutex> l(m);
    f0.push_back(f);
  });
  v1->eagl_layer()->SetObserver([&](const platform::PresentedFrame& f) {
    std::lock_guard<std::mutex> l(m);
    f1.push_back(f);
  });
  const size_t size = kW * kH * 3 / 2;
  std::vector<std::vector<uint8_t>> pictures(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* src = &yuv_[size * i];
    auto& p = pictures[i];
    p.resize(size);
    memcpy(p.data(), src, kW * kH);
    memcpy(p.data() + kW * kH, src + kW * kH * 5 / 4, kW * kH / 4);
    memcpy(p.data() + kW * kH * 5 / 4, src + kW * kH, kW * kH / 4);
    VIDEO_DIS r{};
    r.nDataKind = 3;
    r.nWidth = kW;
    r.nHeight = kH;
    r.nTimeStamp = 40 * i;
    r.nFrameNum = i;
    r.fFrameRate = 25;
    ASSERT_EQ(display.InputData(p.data(), static_cast<uint32_t>(size), &r), 0);
    // A single call for region 0 has to present in both views; the two frame counts below check
    // that.
    ASSERT_EQ(display.RenderData(0), 0);
  }
  v0->eagl_layer()->SetObserver(nullptr);
  v1->eagl_layer()->SetObserver(nullptr);
  ASSERT_EQ(f0.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(f1.size(), static_cast<size_t>(kFrames));
  int worst = 0;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(f0[i].rgba.size(), f1[i].rgba.size());
    // Compares all bytes, alpha included.
    for (size_t k = 0; k < f0[i].rgba.size(); ++k) {
      worst = std::max(worst, std::abs(int(f0[i].rgba[k]) - int(f1[i].rgba[k])));
    }
  }
  printf("second view: largest difference %d\n", worst);
  EXPECT_LE(worst, 2);
}

}  // namespace

namespace {

TEST_F(DisplayOracle, MetalPicturesEqualTheOpenGlEsOnes) {
  const auto gles = Show(kW, kH, 0);
  ASSERT_EQ(gles.size(), static_cast<size_t>(kFrames));
  auto window = platform::View::Create({0, 0, kW, kH});
  CVideoDisplay display(nullptr, 0, nullptr, 0);
  // Chosen before the window is set, because setting the window makes the back end.
  ASSERT_EQ(display.SetVideoEngine(VIDEO_ENGINE_METAL), 0);
  ASSERT_EQ(display.SetVideoWindow(window.get(), 0), 0);
  Drain();
  auto* back = static_cast<COpenGLDisplay*>(display.back_end(0));
  // The dynamic cast gives null for any other kind of view, so the assertion proves that the Metal
  // engine was really used.
  auto view = std::dynamic_pointer_cast<MetalDisplayView>(back->view());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(back->GetConText(), nullptr);
  back->SetScaleType(0);
  const size_t size = kW * kH * 3 / 2;
  int worst = 0;
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* src = &yuv_[size * i];
    std::vector<uint8_t> p(size);
    memcpy(p.data(), src, kW * kH);
    memcpy(p.data() + kW * kH, src + kW * kH * 5 / 4, kW * kH / 4);
    memcpy(p.data() + kW * kH * 5 / 4, src + kW * kH, kW * kH / 4);
    VIDEO_DIS r{};
    r.nDataKind = 3;
    r.nWidth = kW;
    r.nHeight = kH;
    r.nTimeStamp = 40 * i;
    r.nFrameNum = i;
    r.fFrameRate = 25;
    ASSERT_EQ(display.InputData(p.data(), static_cast<uint32_t>(size), &r), 0);
    ASSERT_EQ(display.RenderData(0), 0);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    // Read back after each render, so picture i is compared with the OpenGL ES capture of the same
    // picture.
    ASSERT_TRUE(view->ReadPresented(&rgba, &w, &h));
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    // Steps by whole RGBA pixels and leaves alpha out of the comparison.
    for (size_t k = 0; k < rgba.size(); k += 4) {
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::abs(int(rgba[k + c]) - int(gles[i].rgba[k + c])));
      }
    }
  }
  printf("metal against gles: largest difference %d\n", worst);
  EXPECT_LE(worst, 2);
}

}  // namespace
