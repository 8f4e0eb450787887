// The display back end and its OpenGL ES view on the EAGL stand-in, with the main queue run by
// a thread of its own (or stopped, where a test needs posted work to wait).
#include "opengl_display.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "display_views.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"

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

// Waits until the main queue has run everything posted before.
void Drain() {
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
}

void OnMain(std::function<void()> f) { ASSERT_TRUE(platform::MainQueue::Shared()->Sync(f)); }

struct Picture {
  std::vector<uint8_t> yv12;
  DATA_NODE node{};
  Picture(uint32_t w, uint32_t h, uint8_t y = 128, uint8_t v = 128, uint8_t u = 128) {
    yv12.resize(w * h * 3 / 2);
    memset(yv12.data(), y, w * h);
    memset(yv12.data() + w * h, v, w * h / 4);
    memset(yv12.data() + w * h * 5 / 4, u, w * h / 4);
    node.pData = yv12.data();
    node.nDataLength = static_cast<uint32_t>(yv12.size());
    node.stRenderPara.nDataKind = 3;
    node.stRenderPara.nWidth = w;
    node.stRenderPara.nHeight = h;
    node.stRenderPara.nTimeStamp = 40;
  }
};

TEST(DisplayBackEnd, FrameBeforeTheViewPassesPrivateDataOn) {
  COpenGLDisplay d(0, VIDEO_ENGINE_GLES);
  ASSERT_EQ(d.InitPrivateRender(), 0);
  Picture p(64, 48);
  uint8_t priv[32] = {};
  p.node.pExtra = priv;
  p.node.nExtraLength = sizeof priv;
  _MP_RECT_ src{}, dst{};
  EXPECT_EQ(d.DisplayFrame(&p.node, &src, &dst, 0, 1), MP_E_PARAMETER);
  EXPECT_EQ(d.private_renderer()->updates_, 1);
  EXPECT_EQ(d.private_renderer()->last_stamp_, 40u);
  EXPECT_EQ(d.DisplayFrame(nullptr, &src, &dst, 0, 1), MP_E_PARAMETER);
  EXPECT_EQ(d.DisplayFrame(&p.node, nullptr, &dst, 0, 1), MP_E_PARAMETER);
}

TEST(DisplayBackEnd, SettingsWithoutAView) {
  COpenGLDisplay d(1, VIDEO_ENGINE_GLES);
  EXPECT_EQ(d.SetVerticalFlip(1), 0);
  EXPECT_EQ(d.rotation_code(), 3);
  EXPECT_EQ(d.SetVerticalFlip(0), 0);
  EXPECT_EQ(d.rotation_code(), -1);
  EXPECT_EQ(d.SetVerticalFlip(2), MP_E_PARAMETER);
  EXPECT_EQ(d.SetImageCorrection(2), MP_E_PARAMETER);
  EXPECT_EQ(d.SetDecodeEngine(2), MP_E_PARAMETER);
  EXPECT_EQ(d.SetRotateAngle(4), MP_E_SUPPORT);
  EXPECT_EQ(d.SetRotateAngle(-2), MP_E_SUPPORT);
  EXPECT_EQ(d.SetRotateAngle(2), 0);
  EXPECT_EQ(d.KeepLastFrame(1), MP_E_NO_PROXY);
  EXPECT_EQ(d.SetScaleType(1), MP_E_ORDER);
  EXPECT_EQ(d.SetFlipEffect(1, true), MP_E_NO_PROXY);
  EXPECT_EQ(d.SetRotateEffect(1), MP_E_NO_PROXY);
  EXPECT_EQ(d.ConfigureDisplay(1), MP_E_NO_PROXY);
  EXPECT_EQ(d.GetFECDisplayParam(nullptr), MP_E_NO_PROXY);
  EXPECT_EQ(d.SetBaseContext(nullptr), MP_E_PARAMETER);
  EXPECT_EQ(d.SetConfig(1, nullptr), MP_E_PARAMETER);
  EXPECT_EQ(d.ReviseIntelParam(), MP_E_ORDER);  // no private-data renderer
  EXPECT_EQ(d.RegisterDrawCB(nullptr, nullptr, 0, 0), 0);
  // Defaults of the interface.
  EXPECT_EQ(d.StopRender(), MP_E_SUPPORT);
  EXPECT_EQ(d.SetRegionRect(nullptr), MP_E_SUPPORT);
  EXPECT_EQ(d.GetAndroidEGL(), nullptr);
  // A sub-display without the main display's context.
  platform::View* none = nullptr;
  EXPECT_EQ(d.InitDisplay(none, 0, 1), MP_E_PARAMETER);
  // Not a view.
  int not_a_view = 0;
  EXPECT_EQ(d.InitDisplay(&not_a_view, 0, 0), MP_E_PARAMETER);
  COpenGLDisplay metal(2, VIDEO_ENGINE_METAL);
  EXPECT_EQ(metal.SetBaseContext(&metal), MP_E_SUPPORT);
  EXPECT_EQ(metal.ClearGLRenderResource(), 0);
}

TEST(DisplayBackEnd, ViewMovesBetweenWindowsWithOneRenderHandle) {
  auto a = platform::View::Create({0, 0, 320, 240});
  auto b = platform::View::Create({0, 0, 160, 120});
  COpenGLDisplay d(3, VIDEO_ENGINE_GLES);
  ASSERT_EQ(d.InitPrivateRender(), 0);
  ASSERT_EQ(d.InitDisplay(a.get(), 0, 0), 0);
  Drain();
  auto v = d.view();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->superview(), a);
  void* handle = d.GetRenderHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(v->owns_render_handle());
  EXPECT_EQ(v->notification_registrations(), 3);
  EXPECT_EQ(d.SetVideoEngine(VIDEO_ENGINE_METAL), MP_E_SUPPORT);
  EXPECT_EQ(d.video_engine(), VIDEO_ENGINE_GLES);

  ASSERT_EQ(d.InitDisplay(b.get(), 0, 0), 0);
  Drain();
  EXPECT_EQ(d.view(), v);
  EXPECT_EQ(v->superview(), b);
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(d.GetRenderHandle(), handle);
  EXPECT_EQ(v->frame().width, 160);

  ASSERT_EQ(d.InitDisplay(nullptr, 0, 0), 0);
  Drain();
  EXPECT_EQ(d.view(), v);
  EXPECT_EQ(v->superview(), nullptr);
  EXPECT_FALSE(d.view_attached());
  ASSERT_EQ(d.InitDisplay(a.get(), 0, 0), 0);
  Drain();
  EXPECT_EQ(v->superview(), a);
  EXPECT_EQ(d.GetRenderHandle(), handle);
  EXPECT_EQ(d.KeepLastFrame(1), MP_E_NO_PROXY);
  EXPECT_TRUE(v->keep_last_frame());

  ASSERT_EQ(d.ReleaseDisplay(), 0);
  EXPECT_EQ(d.view(), nullptr);
  Drain();
  EXPECT_EQ(v->GetRenderHandle(), nullptr);
  EXPECT_EQ(v->notification_registrations(), 0);
  EXPECT_EQ(v->superview(), nullptr);
}

TEST(DisplayBackEnd, SourceRectangleAndOverlayRegion) {
  auto w = platform::View::Create({0, 0, 200, 100});
  COpenGLDisplay d(4, VIDEO_ENGINE_GLES);
  ASSERT_EQ(d.InitPrivateRender(), 0);
  ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
  Drain();
  Picture p(200, 100);
  auto* r = d.private_renderer();
  struct Case {
    bool region;
    int rotation;
    _MP_RECT_ src;
    uint32_t clip[4];
    float top, bottom;  // what the view was given, as its source rectangle
  } cases[] = {
      {false, -1, {0, 0, 0, 0}, {0, 0, 200, 100}, 0.0f, 1.0f},
      {true, -1, {10, 10, 25, 60}, {0, 0, 200, 100}, 0.1f, 0.6f},   // 15 wide
      {true, -1, {10, 10, 26, 26}, {10, 10, 16, 16}, 0.1f, 0.26f},  // 16 x 16
      {true, 3, {0, 10, 100, 60}, {0, 40, 100, 50}, 0.1f, 0.6f},    // flipped
      {true, -1, {-5, 0, 100, 60}, {0, 0, 200, 100}, 0.0f, 1.0f},   // negative: too large
      {true, -1, {0, 0, 300, 60}, {0, 0, 200, 100}, 0.0f, 1.0f},    // right beyond the frame
  };
  for (const Case& c : cases) {
    d.SetRegionFlag(c.region);
    d.SetRotateAngle(c.rotation);
    _MP_RECT_ src = c.src, dst{};
    ASSERT_EQ(d.DisplayFrame(&p.node, &src, &dst, 0, 1), 0);
    EXPECT_EQ(r->clip_[0], c.clip[0]);
    EXPECT_EQ(r->clip_[1], c.clip[1]);
    EXPECT_EQ(r->clip_[2], c.clip[2]);
    EXPECT_EQ(r->clip_[3], c.clip[3]);
    EXPECT_NEAR(d.view()->region_rect().fTop, c.top, 1e-6);
    EXPECT_NEAR(d.view()->region_rect().fBottom, c.bottom, 1e-6);
  }
}

TEST(DisplayBackEnd, PendingSettingsReachTheViewWithTheFirstFrame) {
  auto w = platform::View::Create({0, 0, 64, 64});
  COpenGLDisplay d(5, VIDEO_ENGINE_GLES);
  EXPECT_EQ(d.SetFECDisplayEffect(0x101), 0);
  EXPECT_EQ(d.SetVerticalFlip(1), 0);
  ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
  Drain();
  auto v = std::static_pointer_cast<OpenGLDisplayView>(d.view());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->fish_type(), 0);
  EXPECT_FALSE(v->is_flip());
  Picture p(64, 64);
  _MP_RECT_ src{}, dst{};
  ASSERT_EQ(d.DisplayFrame(&p.node, &src, &dst, 0, 1), 0);
  EXPECT_EQ(v->fish_type(), 2);
  EXPECT_TRUE(v->is_flip());
  EXPECT_EQ(v->eagl_layer()->presented_count(), 1u);
  // With a view the flip goes through at once; the same value again is refused by the view
  // and kept pending.
  EXPECT_EQ(d.SetVerticalFlip(0), 0);
  EXPECT_FALSE(v->is_flip());
  EXPECT_EQ(d.SetFECDisplayEffect(0x109), MP_E_PARAMETER);
}

// How many render ports are free: taken until none is left, then given back.
int FreeRenderPorts() {
  std::vector<void*> taken;
  while (void* h = SR_CreateHandle()) taken.push_back(h);
  for (void* h : taken) SR_DestroyHandle(h);
  return static_cast<int>(taken.size());
}

TEST(DisplayBackEnd, ClearGLRenderResourceReleasesTheRenderPort) {
  // Each round makes a view with its own render port and clears it: without the view's
  // teardown every round would keep one of the library's 500 ports.
  Drain();
  auto w = platform::View::Create({0, 0, 16, 16});
  COpenGLDisplay d(6, VIDEO_ENGINE_GLES);
  const int views_before = BasicDisplayView::LiveViews();
  const int free_before = FreeRenderPorts();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
    if (i % 2 == 0) Drain();  // half of the clears find the view made, half find it posted
    ASSERT_EQ(d.ClearGLRenderResource(), 0);
  }
  Drain();
  EXPECT_EQ(BasicDisplayView::LiveViews(), views_before);
  EXPECT_TRUE(w->subviews().empty());
  EXPECT_EQ(FreeRenderPorts(), free_before);
}

TEST(DisplayBackEnd, TenThousandWindowChangesLeaveNothingBehind) {
  // Window changes on and off the main queue, between two windows and none, then a release:
  // no view, render port or registration stays.
  Drain();
  auto a = platform::View::Create({0, 0, 32, 32});
  auto b = platform::View::Create({0, 0, 48, 16});
  const int views_before = BasicDisplayView::LiveViews();
  const int free_before = FreeRenderPorts();
  std::weak_ptr<BasicDisplayView> seen;
  {
    COpenGLDisplay d(9, VIDEO_ENGINE_GLES);
    platform::View* windows[3] = {a.get(), b.get(), nullptr};
    for (int i = 0; i < 10000; ++i) {
      platform::View* w = windows[i % 3];
      if ((i / 3) % 2 == 0) {
        ASSERT_EQ(d.InitDisplay(w, 0, 0), 0);
      } else {
        OnMain([&] { ASSERT_EQ(d.InitDisplay(w, 0, 0), 0); });
      }
      if (i % 1000 == 0) Drain();
    }
    Drain();
    seen = d.view();
    ASSERT_NE(seen.lock(), nullptr);
    EXPECT_EQ(BasicDisplayView::LiveViews(), views_before + 1);  // one view all along
    ASSERT_EQ(d.ReleaseDisplay(), 0);
    Drain();
  }
  Drain();
  EXPECT_EQ(seen.lock(), nullptr);
  EXPECT_EQ(BasicDisplayView::LiveViews(), views_before);
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_TRUE(b->subviews().empty());
  EXPECT_EQ(FreeRenderPorts(), free_before);
}

TEST(DisplayBackEnd, DestroyedWithWorkStillPosted) {
  // The main queue is stopped: creation and teardown are posted, the back end is gone before
  // they run, and nothing touches it afterwards (ASan would see it).
  auto w = platform::View::Create({0, 0, 32, 32});
  const int views_before = BasicDisplayView::LiveViews();
  platform::MainQueue::Shared()->StopThread();
  {
    auto* d = new COpenGLDisplay(7, VIDEO_ENGINE_GLES);
    d->InitPrivateRender();
    ASSERT_EQ(d->InitDisplay(w.get(), 0, 0), 0);
    delete d;
  }
  platform::MainQueue::Shared()->StartThread();
  Drain();
  EXPECT_TRUE(w->subviews().empty());
  EXPECT_EQ(BasicDisplayView::LiveViews(), views_before);
}

TEST(DisplayViews, FrameBeforeTheRenderHandleOnlyAskForAntiAliasing) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] { v = OpenGLDisplayView::Create({0, 0, 64, 64}, 0, 0, nullptr); });
  ASSERT_NE(v, nullptr);
  Picture p(64, 64);
  EXPECT_EQ(v->DisplayFameBuffer(p.yv12.data(), 64, 64, 0, 64, 0, 64, nullptr, true), 0);
  EXPECT_EQ(v->eagl_layer()->presented_count(), 0u);
  EXPECT_EQ(v->unhide_posts(), 0);
  EXPECT_TRUE(v->hidden());
  EXPECT_EQ(v->SetVerticalFlip(1), MP_E_NO_PROXY);
  EXPECT_EQ(v->SetFECDisplayEffect(0x100), MP_E_NO_PROXY);
  EXPECT_EQ(v->GetDisplayEffectParam(nullptr), MP_E_PARAMETER);
  EXPECT_EQ(v->SetConfig(1, nullptr), MP_E_PARAMETER);
  int wd = 0, ht = 0;
  EXPECT_EQ(v->GetRenderFrame(&wd, &ht), 0);
  EXPECT_EQ(wd, 64);
  EXPECT_EQ(v->GetRenderFrame(nullptr, &ht), MP_E_PARAMETER);
  OnMain([&] { v->DeInit(); });
}

TEST(DisplayViews, UnhidingIsPostedUntilTheMainQueueRan) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] {
    v = OpenGLDisplayView::Create({0, 0, 32, 32}, 0, 0, nullptr);
    v->Init();
  });
  ASSERT_NE(v, nullptr);
  platform::MainQueue::Shared()->StopThread();
  Picture p(32, 32);
  for (int i = 0; i < 3; ++i)
    v->DisplayFameBuffer(p.yv12.data(), 32, 32, 0, 32, 0, 32, nullptr, true);
  EXPECT_EQ(v->unhide_posts(), 3);
  EXPECT_TRUE(v->hidden());
  EXPECT_EQ(v->eagl_layer()->presented_count(), 3u);
  platform::MainQueue::Shared()->StartThread();
  Drain();
  EXPECT_FALSE(v->hidden());
  v->DisplayFameBuffer(p.yv12.data(), 32, 32, 0, 32, 0, 32, nullptr, true);
  EXPECT_EQ(v->unhide_posts(), 3);
  OnMain([&] { v->DeInit(); });
}

TEST(DisplayViews, SizeChangeRebuildsTheFramebufferOnce) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] {
    v = OpenGLDisplayView::Create({0, 0, 100, 50}, 0, 0, nullptr);
    v->Init();
  });
  EXPECT_EQ(v->framebuffer_builds(), 1);
  OnMain([&] { v->SetFrame({0, 0, 100, 50}); });
  EXPECT_EQ(v->framebuffer_builds(), 1);
  OnMain([&] { v->SetFrame({0, 0, 80, 60}); });
  EXPECT_EQ(v->framebuffer_builds(), 2);
  OnMain([&] { v->SetFrame({0, 0, 80, 60}); });
  EXPECT_EQ(v->framebuffer_builds(), 2);
  EXPECT_EQ(v->backing_width(), 80);
  EXPECT_EQ(v->backing_height(), 60);
  // A view wider than 1300 points draws at a reduced scale.
  OnMain([&] { v->SetFrame({0, 0, 2600, 100}); });
  EXPECT_EQ(v->backing_width(), 1300);
  EXPECT_EQ(v->backing_height(), 50);
  OnMain([&] { v->DeInit(); });
}

TEST(DisplayViews, ScaleTypeRectangles) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] {
    v = OpenGLDisplayView::Create({0, 0, 1000, 1000}, 0, 0, nullptr);
    v->Init();
  });
  // Scale type 3 (the initial value) sets nothing.
  EXPECT_EQ(v->scale_type(), 3);
  EXPECT_EQ(v->SetDSTDislayByScaleType(1920, 1080), 0);
  EXPECT_EQ(v->destination_rect_sets(), 0);
  v->SetScaleType(1);
  EXPECT_EQ(v->SetDSTDislayByScaleType(1920, 1080), 0);
  EXPECT_EQ(v->destination_rect_sets(), 1);
  EXPECT_NEAR(v->last_destination_rect().fTop, 0.219f, 1e-6);
  EXPECT_NEAR(v->last_destination_rect().fBottom, 0.781f, 1e-6);
  EXPECT_EQ(v->last_destination_rect().fLeft, 0.0f);
  EXPECT_EQ(v->last_destination_rect().fRight, 1.0f);
  // Taller than the window: side bands.
  EXPECT_EQ(v->SetDSTDislayByScaleType(1080, 1920), 0);
  EXPECT_NEAR(v->last_destination_rect().fLeft, 0.219f, 1e-6);
  EXPECT_NEAR(v->last_destination_rect().fRight, 0.781f, 1e-6);
  EXPECT_EQ(v->SetDSTDislayByScaleType(0, 1080), MP_E_NO_PROXY);
  v->SetScaleType(0);
  EXPECT_EQ(v->SetDSTDislayByScaleType(1920, 1080), 0);
  EXPECT_EQ(v->last_destination_rect().fTop, 0.0f);
  EXPECT_EQ(v->last_destination_rect().fBottom, 1.0f);
  OnMain([&] { v->DeInit(); });
}

TEST(DisplayViews, FlipAndFisheyeArguments) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] {
    v = OpenGLDisplayView::Create({0, 0, 64, 64}, 0, 0, nullptr);
    v->Init();
  });
  EXPECT_EQ(v->SetVerticalFlip(0), MP_E_ORDER);  // the current value
  EXPECT_EQ(v->SetVerticalFlip(1), 0);
  EXPECT_EQ(v->SetVerticalFlip(1), MP_E_ORDER);
  tagVRFishParam bad{{0.6f, 0.4f, 0.1f, 0.9f, 0, 1, 0.5f, 0.5f}};
  EXPECT_EQ(v->SetDisplayEffectParam(&bad), MP_E_ORDER);  // plain sub-port
  EXPECT_EQ(v->SetFECDisplayEffect(0x101), 0);
  EXPECT_EQ(v->fish_type(), 2);
  EXPECT_EQ(v->SetDisplayEffectParam(&bad), MP_E_PARAMETER);
  EXPECT_EQ(v->SetDisplayEffectParam(nullptr), MP_E_PARAMETER);
  tagVRFishParam good{{0.1f, 0.9f, 0.1f, 0.9f, 0, 0.3f, 0.5f, 0.5f}};
  EXPECT_EQ(v->SetDisplayEffectParam(&good), 0);
  tagVRFishParam back{};
  EXPECT_EQ(v->GetDisplayEffectParam(&back), 0);
  EXPECT_NEAR(back.f[0], 0.1f, 1e-6);
  EXPECT_NEAR(back.f[1], 0.9f, 1e-6);
  EXPECT_EQ(v->SetFECDisplayEffect(0xFF), MP_E_PARAMETER);
  OnMain([&] { v->DeInit(); });
}

TEST(DisplayViews, DrawsThePictureIntoTheLayer) {
  auto w = platform::View::Create({0, 0, 64, 32});
  COpenGLDisplay d(8, VIDEO_ENGINE_GLES);
  ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
  Drain();
  auto v = std::static_pointer_cast<OpenGLDisplayView>(d.view());
  ASSERT_NE(v, nullptr);
  // Mid grey in limited range: about 130 in every channel after conversion.
  Picture p(64, 32, 126, 128, 128);
  v->eagl_layer()->RequestCapture();
  _MP_RECT_ src{}, dst{};
  ASSERT_EQ(d.DisplayFrame(&p.node, &src, &dst, 0, 1), 0);
  platform::PresentedFrame f;
  ASSERT_TRUE(v->eagl_layer()->LastCapture(&f));
  ASSERT_EQ(f.width, 64);
  ASSERT_EQ(f.height, 32);
  for (int i : {0, 1, 2}) EXPECT_NEAR(f.rgba[(16 * 64 + 32) * 4 + i], 130, 4) << i;
}

}  // namespace

namespace {

TEST(DisplayViews, TeardownKeepsABorrowedRenderHandle) {
  // A sub-display borrows the main display's handle: its teardown must leave it alone.
  std::shared_ptr<OpenGLDisplayView> main_view, sub_view;
  OnMain([&] {
    main_view = OpenGLDisplayView::Create({0, 0, 32, 32}, 0, 0, nullptr);
    main_view->Init();
  });
  ASSERT_NE(main_view, nullptr);
  void* handle = main_view->GetRenderHandle();
  ASSERT_NE(handle, nullptr);
  OnMain([&] {
    sub_view = OpenGLDisplayView::Create({0, 0, 32, 32}, 0, 1, main_view->GetConText());
  });
  ASSERT_NE(sub_view, nullptr);
  EXPECT_EQ(sub_view->SetRenderHandle(handle, 0), 0);
  EXPECT_FALSE(sub_view->owns_render_handle());
  OnMain([&] { sub_view->DeInit(); });
  EXPECT_EQ(sub_view->GetRenderHandle(), nullptr);
  // Still the main view's: a sub-port can be added to it.
  int sub = -1;
  OnMain([&] {
    auto* c = static_cast<platform::EaglContext*>(main_view->GetConText());
    ASSERT_TRUE(platform::EaglContext::SetCurrent(c));
    EXPECT_EQ(SR_AddSubPort(handle, &sub, nullptr, 0), SR_OK);
    platform::EaglContext::SetCurrent(nullptr);
  });
  OnMain([&] { main_view->DeInit(); });
}

}  // namespace

namespace {

TEST(DisplayBackEnd, MetalViewStaysOnClearGLRenderResource) {
  auto w = platform::View::Create({0, 0, 64, 48});
  COpenGLDisplay d(10, VIDEO_ENGINE_METAL);
  ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
  Drain();
  auto v = std::dynamic_pointer_cast<MetalDisplayView>(d.view());
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v->getMetalLayer(), nullptr);
  EXPECT_NE(d.GetRenderHandle(), nullptr);
  EXPECT_EQ(d.GetConText(), nullptr);
  EXPECT_EQ(d.ClearGLRenderResource(), 0);
  Drain();
  EXPECT_EQ(d.view(), v);
  EXPECT_EQ(v->superview(), w);
  Picture p(64, 48);
  _MP_RECT_ src{}, dst{};
  ASSERT_EQ(d.DisplayFrame(&p.node, &src, &dst, 0, 1), 0);
  std::vector<uint8_t> rgba;
  int pw = 0, ph = 0;
  ASSERT_TRUE(v->ReadPresented(&rgba, &pw, &ph));
  EXPECT_EQ(pw, 64);
  EXPECT_EQ(ph, 48);
  EXPECT_EQ(d.ReleaseDisplay(), 0);
  Drain();
  EXPECT_EQ(v->GetRenderHandle(), nullptr);
}

}  // namespace

namespace {

TEST(DisplayViews, RegionDestinationSwitchedOff) {
  std::shared_ptr<OpenGLDisplayView> v;
  OnMain([&] {
    v = OpenGLDisplayView::Create({0, 0, 64, 64}, 0, 0, nullptr);
    v->Init();
  });
  EXPECT_EQ(v->SetRegionDST(false), 0);  // NO after NO: nothing set
  EXPECT_EQ(v->destination_rect_sets(), 0);
  EXPECT_EQ(v->SetRegionDST(true), 0);
  EXPECT_EQ(v->destination_rect_sets(), 0);
  EXPECT_EQ(v->SetRegionDST(false), 0);  // NO after YES: the whole window
  EXPECT_EQ(v->destination_rect_sets(), 1);
  const tagSRRectF r = v->last_destination_rect();
  EXPECT_EQ(r.fTop, 0.0f);
  EXPECT_EQ(r.fBottom, 1.0f);
  EXPECT_EQ(r.fLeft, 0.0f);
  EXPECT_EQ(r.fRight, 1.0f);
  OnMain([&] { v->DeInit(); });
}

}  // namespace

namespace {

TEST(DisplayBackEnd, FisheyeParametersPendingOnlyBehindAnEffect) {
  tagVRFishParam p{{0.1f, 0.9f, 0.1f, 0.9f, 0, 0.3f, 0.5f, 0.5f}};
  {
    // No view and no effect pending (0x100): the failure is returned, nothing kept.
    COpenGLDisplay d(11, VIDEO_ENGINE_GLES);
    EXPECT_EQ(d.SetFECDisplayParam(&p), MP_E_NO_PROXY);
    EXPECT_EQ(d.SetFECDisplayParam(nullptr), MP_E_NO_PROXY);
  }
  auto w = platform::View::Create({0, 0, 64, 64});
  COpenGLDisplay d(12, VIDEO_ENGINE_GLES);
  EXPECT_EQ(d.SetFECDisplayEffect(0x101), 0);
  EXPECT_EQ(d.SetFECDisplayParam(&p), 0);  // kept behind the pending effect
  EXPECT_EQ(d.GetFECDisplayParam(&p), MP_E_NO_PROXY);
  ASSERT_EQ(d.InitDisplay(w.get(), 0, 0), 0);
  Drain();
  Picture pic(64, 64);
  _MP_RECT_ src{}, dst{};
  ASSERT_EQ(d.DisplayFrame(&pic.node, &src, &dst, 0, 1), 0);
  tagVRFishParam back{};
  ASSERT_EQ(d.GetFECDisplayParam(&back), 0);
  EXPECT_NEAR(back.f[0], 0.1f, 1e-6);
  EXPECT_NEAR(back.f[5], 0.3f, 1e-6);
  // The PTZ point comes back in the render record's order (x, then y).
  EXPECT_NEAR(back.f[6], 0.5f, 1e-6);
  EXPECT_NEAR(back.f[7], 0.5f, 1e-6);
}

}  // namespace

// Pictures drawn by a display thread while the main queue makes the back end's view and moves
// it between windows. The draw callback asks the back end for its view from inside the view's
// locks (its context and the render port), which a main-queue step takes while it holds the
// back end's own lock: the callback must never wait for that lock. Under ThreadSanitizer the
// two orders are seen whatever the timing; elsewhere a deadlock ends the test by its deadline.
namespace {

// Ends the process when the test has not finished by the deadline: a deadlock fails the test
// instead of hanging it.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> l(mutex_);
          if (!done_cv_.wait_for(l, limit, [this] { return done_; })) {
            fprintf(stderr,
                    "no end within %lld s: display thread and main queue wait for each "
                    "other\n",
                    static_cast<long long>(limit.count()));
            fflush(stderr);
            _Exit(3);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(DisplayLockOrder, PicturesDrawnWhileTheViewIsMadeAndMoved) {
  const Deadline deadline(std::chrono::seconds(240));
  // Windows of one size: a move re-lays nothing out, so the view's own fields stay untouched.
  auto a = platform::View::Create({0, 0, 64, 48});
  auto b = platform::View::Create({0, 0, 64, 48});
  Picture p(64, 48);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (rounds < 3 || std::chrono::steady_clock::now() < until) {
    SCOPED_TRACE(rounds);
    COpenGLDisplay d(21, VIDEO_ENGINE_GLES);
    ASSERT_EQ(d.InitPrivateRender(), 0);  // with it, every drawn picture calls the back end back
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0};
    // The view is made on the main queue while the display thread already offers pictures.
    ASSERT_EQ(d.InitDisplay(a.get(), 0, 0), 0);
    std::thread display([&] {
      DATA_NODE node = p.node;
      while (!stop.load()) {
        _MP_RECT_ src{}, dst{};
        if (d.DisplayFrame(&node, &src, &dst, 0, 1) == 0) {
          drawn.fetch_add(1);
        } else {
          std::this_thread::yield();  // no view yet
        }
      }
    });
    // Moves while pictures are drawn: each re-registers the draw callback with the render port.
    for (int i = 1; i <= 24; ++i) {
      ASSERT_EQ(d.InitDisplay(i % 2 != 0 ? b.get() : a.get(), 0, 0), 0);
      if (i % 6 == 0) {
        Drain();
        const int before = drawn.load();
        while (drawn.load() == before) std::this_thread::yield();  // bounded by the deadline
      }
    }
    Drain();
    stop.store(true);
    display.join();
    auto v = d.view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->superview(), a);  // the last move wins
    EXPECT_TRUE(b->subviews().empty());
    EXPECT_TRUE(d.view_attached());
    EXPECT_GT(drawn.load(), 0);
    // The back end was called back for the pictures.
    EXPECT_GE(d.private_renderer()->draw_calls_, 1);
    ++rounds;
  }
}

}  // namespace
