// The video display's windows and settings: region rectangles and their rotation, picture
// effects, windows by region, and the fisheye operations forwarded to the correction (on the
// render library's Metal engine, with a Metal view in each sub-port window).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "display_views.h"
#include "platform/dispatch_queue.h"
#include "platform/main_screen.h"
#include "sr_api.h"
#include "video_display.h"

namespace {

// The main queue's thread has to run before a test hands work to it, and it stops only after the
// last test. The fixed scale keeps the results independent of the machine's screen.
class MainQueueThread : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::SetMainScreenScale(1.0);
    platform::MainQueue::Shared()->StartThread();
  }
  void TearDown() override { platform::MainQueue::Shared()->StopThread(); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. googletest owns the environment and deletes it, so nothing here may.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MainQueueThread);

// Returned below for a region, effect kind or operation that the display does not serve.
constexpr int kSupport = static_cast<int>(0x80000004);
// Returned below when something that has to come first is absent, such as a window or a shown
// picture.
constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kParameter = static_cast<int>(0x80000008);
// Returned by the fisheye operations while there is no correction object, and by the stamp and
// system time queries before any picture has arrived.
constexpr int kNoProxy = static_cast<int>(0x8000000D);

// Only its address is used, as a render handle that is not null. A test that needs a working
// handle passes its own to Display.
int g_token = 0;

class Recording : public IDisplay {
 public:
  explicit Recording(void* handle) : handle_(handle) {}
  int InitPrivateRender() override { return 0; }
  int InitDisplay(void*, tagVRDisplayEffect, int) override { return 0; }
  int DisplayFrame(DATA_NODE*, _MP_RECT_*, _MP_RECT_*, int, int) override {
    ++shown;
    return 0;
  }
  int SetRegionFlag(bool) override { return 0; }
  int SetRegionDSTFlag(bool) override { return 0; }
  int SetDecodeEngine(uint32_t) override { return 0; }
  int SetDirirOderuzObserver(DirirOderuzObserver*) override { return 0; }
  int SetRotateAngle(int a) override {
    angle = a;
    return 0;
  }
  int SetVerticalFlip(uint32_t v) override {
    flip = static_cast<int>(v);
    return 0;
  }
  int SetRenderHandle(void*) override { return 0; }
  int SetFishEyeManager(tagFishEyeManager*) override { return 0; }
  int ConfigureDisplay(int) override { return 0; }
  int SetRotateEffect(RENDER_ROTATE_EFFECT) override { return 0; }
  int ReleaseDisplay() override { return 0; }
  void* GetRenderHandle() override { return handle_; }
  void* handle_;
  // The starting values of angle and flip are ones the tests never set, so an untouched back end
  // can be told from one that was given a value. For angle, -1 would not do, as it is a valid
  // setting.
  int shown = 0, angle = -2, flip = -1;
};

// No window is set here, unlike in the lens tests, so that a test can check the calls made before
// one exists. The factory captures this, so a Display must not be copied or moved.
struct Display {
  void* handle;
  std::vector<Recording*> made;  // owned by the display or the correction
  CVideoDisplay d{nullptr, 0, nullptr, 4};
  explicit Display(void* h = &g_token) : handle(h) {
    d.SetBackEndFactory([this](int, _VIDEO_ENGINE_) {
      made.push_back(new Recording(handle));
      return made.back();
    });
  }
  // Shows one YV12 picture of w x h in region 0.
  void Show(uint32_t w, uint32_t h) {
    // The buffer is a member because the display keeps using its address after this function
    // returns. Each call refills it, so a picture from an earlier call must no longer be needed.
    picture.assign(static_cast<size_t>(w) * h * 3 / 2, 128);
    VIDEO_DIS rec{};
    rec.nDataKind = 3;
    rec.nWidth = w;
    rec.nHeight = h;
    rec.nTimeStamp = 40;
    rec.fFrameRate = 25;
    ASSERT_EQ(d.InputData(picture.data(), static_cast<uint32_t>(picture.size()), &rec), 0);
    ASSERT_EQ(d.RenderData(0), 0);
  }
  std::vector<uint8_t> picture;
};

TEST(DisplayWindows, RectanglesNeedAPictureSize) {
  Display x;
  int window = 0;
  ASSERT_EQ(x.d.SetVideoWindow(&window, 0), 0);
  _MP_RECT_ r{0, 0, 64, 64};
  // The rectangle is valid in itself; it is refused because no picture has yet given the size to
  // check it against.
  EXPECT_EQ(x.d.SetDisplayRegion(&r, 0), kParameter);
  x.Show(1280, 720);
  EXPECT_EQ(x.made[0]->shown, 1);
  EXPECT_EQ(x.d.SetDisplayRegion(&r, 0), 0);
  struct Case {
    _MP_RECT_ rect;
    int want;
  };
  // Each side must be at least 16 and the rectangle must lie inside the 1280 x 720 picture: 15
  // fails and 16 passes, right edge 1280 passes and 1281 fails, bottom edge 721 fails. A left edge
  // beyond the right one is refused as well.
  const Case cases[] = {
      {{0, 0, 15, 64}, kParameter},  {{0, 0, 64, 15}, kParameter},   {{0, 0, 16, 16}, 0},
      {{-1, 0, 64, 64}, kParameter}, {{0, 0, 1281, 64}, kParameter}, {{0, 0, 1280, 720}, 0},
      {{10, 0, 5, 64}, kParameter},  {{0, 0, 64, 721}, kParameter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x.d.SetDisplayRegion(&c.rect, 0), c.want) << c.rect.left << "," << c.rect.right;
  }
  // Valid regions are 0 to 5, so both neighbours of that range are tried.
  EXPECT_EQ(x.d.SetDisplayRegion(&r, 6), kParameter);
  EXPECT_EQ(x.d.SetDisplayRegion(&r, -1), kParameter);
  // A null rectangle is not an error: it switches the region off and clears the stored rectangle,
  // as the checks below confirm.
  EXPECT_EQ(x.d.SetDisplayRegion(nullptr, 0), 0);
  bool on = true;
  const _MP_RECT_ off = x.d.region_rect(0, &on);
  EXPECT_FALSE(on);
  EXPECT_EQ(off.right, 0);
  // Destination rectangles: no size limit, but ordered edges.
  const _MP_RECT_ dst_good{0, 0, 5000, 3000}, dst_flat{10, 10, 10, 20}, dst_neg{-1, 0, 5, 5};
  EXPECT_EQ(x.d.SetDisplayRegionDST(&dst_good, 0), 0);
  // Equal left and right edges count as unordered, so a destination without width is refused.
  EXPECT_EQ(x.d.SetDisplayRegionDST(&dst_flat, 0), kParameter);
  EXPECT_EQ(x.d.SetDisplayRegionDST(&dst_neg, 0), kParameter);
  // Regions 2 to 5 take rectangles only for panoramas and the uncorrected picture.
  EXPECT_EQ(x.d.SetDisplayRegion(&r, 3), kSupport);
  _MP_RECT_ got{};
  EXPECT_EQ(x.d.GetCurrentRegionRect(0, nullptr), kParameter);
  EXPECT_EQ(x.d.GetCurrentRegionRect(1, &got), kOrder);  // no window
}

TEST(DisplayWindows, SourceRectanglesFollowTheRotation) {
  struct Case {
    int angle;
    _MP_RECT_ want;
  };
  // The given rectangle is 100, 50, 420, 290 in a 1280 x 720 picture. Angle 2 mirrors both axes:
  // left is 1280 - 420 = 860 and top 720 - 290 = 430. Angle 1 swaps the axes and measures the old
  // x from the bottom: top is 720 - 420 = 300 and bottom 720 - 100 = 620. Angle 0 swaps them and
  // measures the old y from the right: left is 1280 - 290 = 990. Angle -1 changes nothing.
  const Case cases[] = {
      {2, {860, 430, 1180, 670}},
      {1, {50, 300, 290, 620}},
      {0, {990, 100, 1230, 420}},
      {-1, {100, 50, 420, 290}},
  };
  for (const Case& c : cases) {
    Display x;
    int window = 0;
    ASSERT_EQ(x.d.SetVideoWindow(&window, 0), 0);
    // A picture has to be shown first, since both the size check and the turning need its width
    // and height.
    x.Show(1280, 720);
    // The parameter is unsigned, so -1 travels as 0xFFFFFFFF, and the back end must still receive
    // it as -1.
    ASSERT_EQ(x.d.SetRotateAngle(0, static_cast<uint32_t>(c.angle)), 0);
    EXPECT_EQ(x.made[0]->angle, c.angle);
    const _MP_RECT_ r{100, 50, 420, 290};
    ASSERT_EQ(x.d.SetDisplayRegion(&r, 0), 0);
    bool on = false;
    const _MP_RECT_ got = x.d.region_rect(0, &on);
    EXPECT_TRUE(on);
    EXPECT_EQ(got.left, c.want.left) << c.angle;
    EXPECT_EQ(got.top, c.want.top) << c.angle;
    EXPECT_EQ(got.right, c.want.right) << c.angle;
    EXPECT_EQ(got.bottom, c.want.bottom) << c.angle;
    // The query gives back the turned rectangle, not the one the caller passed in.
    _MP_RECT_ current{};
    ASSERT_EQ(x.d.GetCurrentRegionRect(0, &current), 0);
    EXPECT_EQ(current.left, c.want.left);
  }
  Display x;
  EXPECT_EQ(x.d.SetRotateAngle(6, 0), kParameter);
  // The accepted angles run from -1 to 2; this value and the next lie just outside.
  EXPECT_EQ(x.d.SetRotateAngle(0, 3), kParameter);
  EXPECT_EQ(x.d.SetRotateAngle(0, static_cast<uint32_t>(-2)), kParameter);
  EXPECT_EQ(x.d.SetRotateAngle(0, 1), 0);  // kept for a back end made later
}

TEST(DisplayWindows, PictureEffects) {
  Display x;
  struct Case {
    int kind, value, region, want;
    float stored;
  };
  // Kinds 0 and 3 are stored divided by 128, so 64 becomes 0.5 and 32 becomes 0.25. Kind 6 is
  // stored as given. For kind 4, 6 is kept while 9 and -1 become 0 and still report success. Kinds
  // 5 and 7 fail with the order error on this display, which has no window.
  const Case cases[] = {
      {4, 9, 0, 0, 0.0f},     {4, 6, 0, 0, 6.0f},       {4, -1, 0, 0, 0.0f},
      {0, 64, 0, 0, 0.5f},    {3, 32, 2, 0, 0.25f},     {6, 77, 1, 0, 77.0f},
      {8, 1, 0, kSupport, 0}, {0, 1, 6, kParameter, 0}, {-1, 1, 0, kSupport, 0},
      {5, 1, 0, kOrder, 0},   {7, 1, 0, kOrder, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x.d.SetVideoEffect(c.kind, c.value, c.region), c.want) << c.kind << " " << c.value;
    if (c.want == 0) {
      EXPECT_FLOAT_EQ(x.d.region_effect(c.region, c.kind), c.stored) << c.kind;
    }
  }
  // The table sets only kind 6 in region 1, so kind 0 there is untouched.
  EXPECT_FLOAT_EQ(x.d.region_effect(1, 0), 0.5f);  // the starting value
  int value = 0;
  EXPECT_EQ(x.d.GetVideoEffect(0, &value, 0), kParameter);  // no back end
}

TEST(DisplayWindows, WindowsByRegion) {
  Display x;
  int a = 0, b = 0;
  EXPECT_EQ(x.d.SetVideoWindow(&a, 6), kParameter);
  EXPECT_EQ(x.d.SetVideoWindow(&a, 1), kOrder);  // region 0 has no window yet
  ASSERT_EQ(x.d.SetVideoWindow(&a, 0), 0);
  // Fisheye regions get their back ends through the correction: the window is kept.
  EXPECT_EQ(x.d.SetVideoWindow(&b, 3), kParameter);
  _MP_RECT_ r{};
  // Success here shows that region 3 kept its window although the call above returned an error; a
  // region without a window would give the order error.
  EXPECT_EQ(x.d.GetCurrentRegionRect(3, &r), 0);
  EXPECT_EQ(x.d.DisableDisplayWindow(6), kParameter);
  EXPECT_EQ(x.d.DisableDisplayWindow(0), 0);
  // Display-wide settings reach back ends made later.
  EXPECT_EQ(x.d.SetVerticalFlip(1), 0);
  // The window of region 0 was disabled above, yet its back end still receives the setting, so
  // disabling a window does not remove the back end.
  EXPECT_EQ(x.made[0]->flip, 1);
  _VIDEO_ENGINE_ e = 0;
  EXPECT_EQ(x.d.GetVideoEngine(nullptr), kParameter);
  EXPECT_EQ(x.d.GetVideoEngine(&e), 0);
  // No engine was chosen in this test, so this is the default.
  EXPECT_EQ(e, VIDEO_ENGINE_GLES);
}

TEST(DisplayWindows, FisheyeOperationsNeedTheCorrection) {
  Display x;
  int n = 0;
  EXPECT_EQ(x.d.RegisterFECDisplayCB(1, nullptr, nullptr), kNoProxy);
  EXPECT_EQ(x.d.FEC_Enable(), kNoProxy);
  EXPECT_EQ(x.d.FEC_GetPort(2, 0x100, &n), kNoProxy);
  EXPECT_EQ(x.d.SetFECDisplayEffect(257, 0), kNoProxy);
  int window = 0;
  // The engine is chosen before the window is set; with Metal in place, setting the window of
  // region 0 brings the correction into being.
  ASSERT_EQ(x.d.SetVideoEngine(VIDEO_ENGINE_METAL), 0);
  ASSERT_EQ(x.d.SetVideoWindow(&window, 0), 0);
  ASSERT_NE(x.d.fisheye(), nullptr);
  // The failures below show the order of the checks: first the port number, where 1 is too low,
  // then whether the correction is enabled, and last whether the port has been handed out.
  EXPECT_EQ(x.d.RegisterFECDisplayCB(1, nullptr, nullptr), FEC_E_PORT_NUMBER);
  EXPECT_EQ(x.d.RegisterFECDisplayCB(2, nullptr, nullptr), FEC_E_NOT_ENABLED);
  ASSERT_EQ(x.d.FEC_Enable(), 0);
  int on = 0;
  // This answer follows the enabled state: 1 after FEC_Enable and 0 again after FEC_Disable.
  ASSERT_EQ(x.d.GetFishEyeNotSupportHDec(on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(x.d.RegisterFECDisplayCB(2, nullptr, nullptr), FEC_E_NO_PORT);
  ASSERT_EQ(x.d.FEC_GetPort(2, 0x100, &n), 0);
  EXPECT_EQ(x.d.RegisterFECDisplayCB(n, nullptr, nullptr), 0);
  // The same call gave kNoProxy before the correction existed, so a caller can tell a missing
  // correction from a step out of order.
  EXPECT_EQ(x.d.SetFECDisplayEffect(257, 0), kOrder);
  EXPECT_EQ(x.d.FEC_SetCallBack(n, nullptr, nullptr), FEC_E_NO_PORT);
  EXPECT_EQ(x.d.FEC_Scan(n, 0, nullptr, nullptr, 0), 0);
  ASSERT_EQ(x.d.FEC_Disable(), 0);
  ASSERT_EQ(x.d.GetFishEyeNotSupportHDec(on), 0);
  EXPECT_EQ(on, 0);
}

TEST(DisplayWindows, QueriesOfThePictureOnTheScreenAndTheNext) {
  Display x;
  _MP_FRAME_INFO_ info{};
  uint32_t stamp = 0;
  float speed = 0;
  _MP_SYSTEM_TIME_ when{};
  EXPECT_EQ(x.d.GetCurrentFrameInfo(&info), kOrder);
  EXPECT_EQ(x.d.GetTimeStamp(stamp, speed), kNoProxy);
  EXPECT_EQ(x.d.GetSystemTime(when), kNoProxy);
  EXPECT_EQ(x.d.SetStreamMode(2), kParameter);
  // In this mode the queries about the next picture report nRawTimeStamp instead of nTimeStamp.
  ASSERT_EQ(x.d.SetStreamMode(1), 0);
  int window = 0;
  ASSERT_EQ(x.d.SetVideoWindow(&window, 0), 0);
  // Both pictures are queued before either is shown, so each needs a buffer of its own that lasts
  // to the end of the test.
  std::vector<uint8_t> pictures[2];
  for (int i = 0; i < 2; ++i) {
    pictures[i].assign(64 * 48 * 3 / 2, 0);
    VIDEO_DIS rec{};
    rec.nDataKind = 3;
    rec.nWidth = 64;
    rec.nHeight = 48;
    rec.nTimeStamp = 40u * (i + 1);
    rec.nRawTimeStamp = 700u + i;
    rec.nFrameNum = static_cast<uint32_t>(i);
    rec.nFlags = 2;
    rec.bKeyFrame = i == 0 ? 1 : 0;
    rec.fFrameRate = 20;
    rec.stSysTime.wYear = static_cast<uint16_t>(2020 + i);
    const float play_speed = 2.0f + static_cast<float>(i);
    // The play speed travels as the bits of a float inside a reserved integer word. An assignment
    // would convert the number instead of keeping its bits. The two pictures carry 2.0 and 3.0.
    memcpy(&rec.nReserved25[1], &play_speed, sizeof play_speed);
    ASSERT_EQ(x.d.InputData(pictures[i].data(), static_cast<uint32_t>(pictures[i].size()), &rec),
              0);
  }
  EXPECT_EQ(x.d.GetCurrentDataFrameInfo(&info), kOrder);  // nothing shown yet
  ASSERT_EQ(x.d.RenderData(0), 0);
  ASSERT_EQ(x.d.GetCurrentFrameInfo(&info), 0);
  EXPECT_EQ(info.nKind, 3u);
  EXPECT_EQ(info.bKeyFrame, 1u);
  // The picture on the screen reports its ordinary stamp, 40 and not 700, even in stream mode.
  EXPECT_EQ(info.nTimeStamp, 40u);
  // The interval comes from the frame rate: 1000 / 20 = 50 milliseconds.
  EXPECT_EQ(info.nFrameInterval, 50u);
  EXPECT_EQ(info.nWidth, 64u);
  EXPECT_EQ(info.nDataLength, 64u * 48 * 3 / 2);
  // The same address comes back, so the picture is passed through without a copy and the caller's
  // buffer must stay valid.
  EXPECT_EQ(info.pData, pictures[0].data());
  // The next picture: its alternative time stamp in stream mode, its speed and system time.
  ASSERT_EQ(x.d.GetTimeStamp(stamp, speed), 0);
  EXPECT_EQ(stamp, 701u);
  EXPECT_FLOAT_EQ(speed, 3.0f);
  ASSERT_EQ(x.d.GetSystemTime(when), 0);
  EXPECT_EQ(when.wYear, 2021);
  ASSERT_EQ(x.d.GetCurrentDataFrameInfo(&info), 0);
  EXPECT_EQ(info.nTimeStamp, 701u);
  EXPECT_EQ(info.nFrameNum, 1u);
  // Nothing left to show: the picture on the screen answers, with 0x80000007.
  ASSERT_EQ(x.d.RenderData(0), 0);
  // The outputs are still filled in together with this code, so a caller must not treat it as a
  // failure without a value.
  EXPECT_EQ(x.d.GetTimeStamp(stamp, speed), static_cast<int>(0x80000007));
  EXPECT_EQ(stamp, 701u);
  EXPECT_EQ(x.d.GetCurrentPlaySpeed(speed), static_cast<int>(0x80000007));
  EXPECT_FLOAT_EQ(speed, 3.0f);
  EXPECT_EQ(x.d.GetSystemTime(when), static_cast<int>(0x80000007));
  // Unlike the stamp, speed and system time queries, this one does not fall back on the picture on
  // the screen.
  EXPECT_EQ(x.d.GetCurrentDataFrameInfo(&info), kOrder);
  EXPECT_EQ(x.d.GetCurrentFrameInfo(nullptr), kParameter);
  // Audio operations are not the display's.
  EXPECT_EQ(x.d.SetVolume(1), kSupport);
  EXPECT_EQ(x.d.OpenSound(), kSupport);
}

TEST(DisplayWindows, AFisheyeWindowBecomesARegion) {
  // The handle is made outside the inner block and destroyed after it, so the display and the back
  // ends holding it are gone first.
  void* handle = SR_CreateHandle();
  ASSERT_EQ(SR_Init(handle, SR_PF_I420, SR_RE_METAL), SR_OK);
  {
    Display x(handle);
    int main_window = 0;
    ASSERT_EQ(x.d.SetVideoEngine(VIDEO_ENGINE_METAL), 0);
    ASSERT_EQ(x.d.SetVideoWindow(&main_window, 0), 0);
    // The correction makes the back ends of its sub-ports through a factory of its own, which has
    // to be replaced before FEC_SetWnd asks for one. Both factories add to the same list, so made
    // covers region 0 and the sub-ports.
    x.d.fisheye()->SetBackEndFactory([&](int, _VIDEO_ENGINE_) {
      x.made.push_back(new Recording(handle));
      return x.made.back();
    });
    ASSERT_EQ(x.d.FEC_Enable(), 0);
    int ptz = 0, pano = 0;
    ASSERT_EQ(x.d.FEC_GetPort(2, 0x100, &ptz), 0);
    ASSERT_EQ(x.d.FEC_GetPort(2, 0x300, &pano), 0);
    std::vector<std::shared_ptr<platform::View>> windows;
    std::vector<std::shared_ptr<MetalDisplayView>> views;
    for (int i = 0; i < 2; ++i) {
      auto w = platform::View::Create({0, 0, 64, 64});
      // The views are created and attached on the main queue's thread. Sync returns only when the
      // block is done, so capturing the locals by reference is sound and views.back() is ready
      // afterwards.
      ASSERT_TRUE(platform::MainQueue::Shared()->Sync([&] {
        views.push_back(MetalDisplayView::Create({0, 0, 64, 64}, 4, 2 + i));
        w->AddSubview(views.back());
      }));
      // FEC_SetWnd gets a bare pointer, so this list is what keeps the windows alive while they
      // are in use.
      windows.push_back(w);
    }
    ASSERT_EQ(x.d.FEC_SetWnd(ptz, windows[0].get()), 0);
    ASSERT_EQ(x.d.FEC_SetWnd(pano, windows[1].get()), 0);
    IDisplay* sub = nullptr;
    ASSERT_EQ(x.d.fisheye()->GetOpenGLDisplay(pano, &sub), 0);
    // The port number doubles as the region number, and the display's region holds the very object
    // the correction made, not a second back end.
    EXPECT_EQ(x.d.back_end(pano), sub);
    // The picture is drawn in region 0 and both sub-ports.
    x.Show(128, 96);
    for (Recording* r : x.made) EXPECT_EQ(r->shown, 1);
    // Rectangles: the panorama takes one, the PTZ view does not.
    const _MP_RECT_ r{0, 0, 64, 48};
    EXPECT_EQ(x.d.SetDisplayRegion(&r, pano), 0);
    EXPECT_EQ(x.d.SetDisplayRegion(&r, ptz), kSupport);
    // There are two ways to let a region go, deleting the port or giving it a null window, and
    // both must clear the display's pointer. The pointers in made may be stale from here on, so
    // the list is not read again.
    EXPECT_EQ(x.d.FEC_DelPort(pano), 0);
    EXPECT_EQ(x.d.back_end(pano), nullptr);
    EXPECT_EQ(x.d.FEC_SetWnd(ptz, nullptr), 0);
    EXPECT_EQ(x.d.back_end(ptz), nullptr);
  }
  SR_DestroyHandle(handle);
}

}  // namespace
