// The stream's correction parameters reach the display's corrections: a circle block (kind 80)
// moves the fisheye circle of every sub-port (render library, Metal engine), a lens block (kind
// 110) makes the lens correction and becomes its camera model.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "display_views.h"
#include "intel_info.h"
#include "ldc_correct.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "sr_api.h"
#include "video_display.h"

namespace {

class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

constexpr int kParameter = static_cast<int>(0x80000008);

class Quiet : public IDisplay {
 public:
  explicit Quiet(void* handle) : handle_(handle) {}
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int DisplayFrame(DATA_NODE*, _MP_RECT_*, _MP_RECT_*, int, int) override { return 0; }
  int SetRegionFlag(bool) override { return 0; }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int) override { return 0; }
  int SetRenderHandle(void*) override { return 0; }
  int SetFishEyeManager(tagFishEyeManager*) override { return 0; }
  int ConfigureDisplay(int) override { return 0; }
  int SetRotateEffect(RENDER_ROTATE_EFFECT) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* GetRenderHandle() override { return handle_; }
  void* handle_;
};

int Send(CVideoDisplay& d, uint32_t kind, std::vector<uint8_t> block) {
  INTEL_OUTPUT_RECORD rec{0, kind, 40, 0, 0, 0};
  return d.InputPrivateData(block.data(), static_cast<uint32_t>(block.size()), &rec);
}

// The decoder's circle record: left, right, top, bottom, picture width and height.
std::vector<uint8_t> Circle(float l, float r, float t, float b, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(24);
  const float c[4] = {l, r, t, b};
  const uint32_t size[2] = {w, h};
  memcpy(out.data(), c, sizeof c);
  memcpy(out.data() + sizeof c, size, sizeof size);
  return out;
}

// Gives the sub-port a window with a Metal view; its manager record with the render sub-port.
void SetMetalWindow(CVideoDisplay& d, int port, const std::shared_ptr<platform::View>& window,
                    tagFishEyeManager* m) {
  std::shared_ptr<MetalDisplayView> view;
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([&] {
    view = MetalDisplayView::Create({0, 0, 64, 64}, 4, 2);
    window->AddSubview(view);
  }));
  ASSERT_EQ(d.FEC_SetWnd(port, window.get()), 0);
  ASSERT_EQ(d.fisheye()->GetFishEyeManger(port, m), 0);
  ASSERT_GE(m->nValidSubPort, 0);
}

TEST(StreamCorrections, ACircleBlockMovesTheFisheyeCircle) {
  void* handle = SR_CreateHandle();
  ASSERT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_OK);
  {
    CVideoDisplay d(nullptr, 0, nullptr, 4);
    d.SetBackEndFactory([handle](int, _VIDEO_ENGINE_) { return new Quiet(handle); });
    int main_window = 0;
    ASSERT_EQ(d.SetVideoEngine(VIDEO_ENGINE_METAL), 0);
    // Without a correction yet the block is taken and goes nowhere.
    EXPECT_EQ(Send(d, INTEL_KIND_FISHEYE, Circle(0.2f, 0.8f, 0.1f, 0.9f, 1280, 720)), 0);
    ASSERT_EQ(d.SetVideoWindow(&main_window, 0), 0);
    ASSERT_NE(d.fisheye(), nullptr);
    d.fisheye()->SetBackEndFactory([handle](int, _VIDEO_ENGINE_) { return new Quiet(handle); });
    ASSERT_EQ(d.FEC_Enable(), 0);
    int ptz = 0;
    ASSERT_EQ(d.FEC_GetPort(2, 0x100, &ptz), 0);
    auto window = platform::View::Create({0, 0, 64, 64});
    tagFishEyeManager m{};
    ASSERT_NO_FATAL_FAILURE(SetMetalWindow(d, ptz, window, &m));
    struct Case {
      std::vector<uint8_t> block;
      float left, right, top, bottom;  // the circle afterwards
    };
    const Case cases[] = {
        {Circle(0.1f, 0.9f, 0.15f, 0.85f, 1280, 720), 0.1f, 0.9f, 0.15f, 0.85f},
        {Circle(0.3f, 0.7f, 0.35f, 0.65f, 1280, 720), 0.3f, 0.7f, 0.35f, 0.65f},
        // Upside down and short blocks leave the circle shown.
        {Circle(0.3f, 0.7f, 0.65f, 0.35f, 1280, 720), 0.3f, 0.7f, 0.35f, 0.65f},
        {std::vector<uint8_t>(23, 0), 0.3f, 0.7f, 0.35f, 0.65f},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Send(d, INTEL_KIND_FISHEYE, c.block), 0);
      tagSRFishParam fp{};
      ASSERT_EQ(SR_GetFishParam(handle, m.nValidSubPort, &fp), SR_OK);
      EXPECT_FLOAT_EQ(fp.fRXLeft, c.left);
      EXPECT_FLOAT_EQ(fp.fRXRight, c.right);
      EXPECT_FLOAT_EQ(fp.fRYTop, c.top);
      EXPECT_FLOAT_EQ(fp.fRYBottom, c.bottom);
    }
    ASSERT_EQ(d.FEC_SetWnd(ptz, nullptr), 0);
    ASSERT_EQ(d.FEC_Disable(), 0);
  }
  SR_DestroyHandle(handle);
}

// The stream's last good circle block is the circle of a sub-port window made after it went by,
// whether the correction was not there yet, not switched on, or had no window for it; a block
// the correction refuses after it does not replace it (nor shows the whole picture).
TEST(StreamCorrections, ALaterSubPortWindowTakesTheStreamsLastCircle) {
  enum class Before { kMainWindow, kEnable, kSubPortWindow };
  const struct {
    const char* name;
    Before block_before;
  } cases[] = {
      {"before the display's window", Before::kMainWindow},
      {"before the correction is switched on", Before::kEnable},
      {"before the sub-port has its window", Before::kSubPortWindow},
  };
  const struct {
    const char* name;
    std::vector<uint8_t> block;
  } refused[] = {
      {"nothing refused", {}},
      {"upside down refused", Circle(0.3f, 0.7f, 0.65f, 0.35f, 1280, 720)},
      {"left not below right refused", Circle(0.7f, 0.3f, 0.35f, 0.65f, 1280, 720)},
      {"width 0 refused", Circle(0.3f, 0.7f, 0.35f, 0.65f, 0, 720)},
      {"short refused", std::vector<uint8_t>(23, 0)},
  };
  const float left = 0.15f, right = 0.75f, top = 0.2f, bottom = 0.9f;
  for (const auto& c : cases) {
    for (const auto& bad : refused) {
      SCOPED_TRACE(std::string(c.name) + ", " + bad.name);
      void* handle = SR_CreateHandle();
      ASSERT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_OK);
      {
        CVideoDisplay d(nullptr, 0, nullptr, 4);
        d.SetBackEndFactory([handle](int, _VIDEO_ENGINE_) { return new Quiet(handle); });
        ASSERT_EQ(d.SetVideoEngine(VIDEO_ENGINE_METAL), 0);
        auto block = [&](Before at) {
          // An older circle first: the last block counts.
          if (at != c.block_before) return;
          EXPECT_EQ(Send(d, INTEL_KIND_FISHEYE, Circle(0.3f, 0.6f, 0.3f, 0.6f, 1280, 720)), 0);
          EXPECT_EQ(Send(d, INTEL_KIND_FISHEYE, Circle(left, right, top, bottom, 1280, 720)), 0);
          if (!bad.block.empty()) {
            EXPECT_EQ(Send(d, INTEL_KIND_FISHEYE, bad.block), 0);
          }
        };
        int main_window = 0;
        block(Before::kMainWindow);
        ASSERT_EQ(d.SetVideoWindow(&main_window, 0), 0);
        ASSERT_NE(d.fisheye(), nullptr);
        d.fisheye()->SetBackEndFactory([handle](int, _VIDEO_ENGINE_) { return new Quiet(handle); });
        block(Before::kEnable);
        ASSERT_EQ(d.FEC_Enable(), 0);
        int ptz = 0;
        ASSERT_EQ(d.FEC_GetPort(2, 0x100, &ptz), 0);
        block(Before::kSubPortWindow);
        auto window = platform::View::Create({0, 0, 64, 64});
        tagFishEyeManager m{};
        ASSERT_NO_FATAL_FAILURE(SetMetalWindow(d, ptz, window, &m));
        tagSRFishParam fp{};
        ASSERT_EQ(SR_GetFishParam(handle, m.nValidSubPort, &fp), SR_OK);
        EXPECT_FLOAT_EQ(fp.fRXLeft, left);
        EXPECT_FLOAT_EQ(fp.fRXRight, right);
        EXPECT_FLOAT_EQ(fp.fRYTop, top);
        EXPECT_FLOAT_EQ(fp.fRYBottom, bottom);
        ASSERT_EQ(d.FEC_SetWnd(ptz, nullptr), 0);
        ASSERT_EQ(d.FEC_Disable(), 0);
      }
      SR_DestroyHandle(handle);
    }
  }
}

// A lens block as the camera sends it: camera parameters, then the ratio record.
std::vector<uint8_t> LensBlock(int w, int h, float k1) {
  ZQALDC_CAMERA cam{};
  cam.fx = 0.9f * static_cast<float>(w);
  cam.fy = 0.9f * static_cast<float>(h);
  cam.cx = static_cast<float>(w) / 2;
  cam.cy = static_cast<float>(h) / 2;
  cam.k1 = k1;
  cam.k2 = cam.k3 = cam.p1 = cam.p2 = 1e-6f;
  ZQALDC_RATIO r{1.0f, {0, 0, 0}, 0};
  std::vector<uint8_t> b(kLdcBlockBytes);
  memcpy(b.data(), &cam, sizeof cam);
  memcpy(b.data() + sizeof cam, &r, sizeof r);
  return b;
}

// The camera model the correction builds its table from, after one picture of w x h.
float CorrectedWithK1(CLDCCorrect* c, int w, int h) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2, 100);
  DATA_NODE node{};
  node.pData = bytes.data();
  node.nDataLength = static_cast<uint32_t>(bytes.size());
  node.stRenderPara.nDataKind = 3;
  node.stRenderPara.nWidth = static_cast<uint32_t>(w);
  node.stRenderPara.nHeight = static_cast<uint32_t>(h);
  if (c->GetLDCInitFlag() == 0) {
    EXPECT_EQ(c->InitTolmiLDC(w, h), 0);
  }
  EXPECT_EQ(c->ProcessTolmiLDC(&node), 0);
  ZQALDC_CAMERA cam{};
  EXPECT_EQ(ZQALDC_GetConfig(c->handle(), ZQALDC_CFG_CAMERA, &cam, sizeof cam), ZQALDC_OK);
  return cam.k1;
}

TEST(StreamCorrections, ALensBlockMakesTheLensCorrectionAndIsItsModel) {
  CVideoDisplay d(nullptr, 0, nullptr, 4);
  EXPECT_EQ(d.lens_correct(), nullptr);
  // A short block makes the correction but is no parameter set.
  auto block = LensBlock(64, 64, -0.2f);
  EXPECT_EQ(Send(d, INTEL_KIND_LENS, std::vector<uint8_t>(block.begin(), block.end() - 1)),
            kParameter);
  ASSERT_NE(d.lens_correct(), nullptr);
  EXPECT_FALSE(d.lens_params_received());
  ASSERT_EQ(Send(d, INTEL_KIND_LENS, block), 0);
  EXPECT_TRUE(d.lens_params_received());
  CLDCCorrect* c = d.lens_correct();
  EXPECT_FLOAT_EQ(CorrectedWithK1(c, 64, 64), -0.2f);
  // A later block is the same object's next model; the lens-adjustment kind is not.
  ASSERT_EQ(Send(d, INTEL_KIND_LENS, LensBlock(64, 64, -0.05f)), 0);
  ASSERT_EQ(Send(d, INTEL_KIND_LENS_ADJUST, LensBlock(64, 64, -0.3f)), 0);
  EXPECT_EQ(d.lens_correct(), c);
  EXPECT_FLOAT_EQ(CorrectedWithK1(c, 64, 64), -0.05f);
}

}  // namespace
