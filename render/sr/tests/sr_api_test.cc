/*
 * Checks the error codes and state rules of the SR_* calls, first on bare handles, then on handles
 * with an OpenGL ES back end. The working order is SR_CreateHandle, SR_Init, SR_AddSubPort,
 * SR_SetWndResolution, SR_UpdateFrameData, SR_Display, and a display or capture tried too early
 * must give SR_ERR_ORDER. One table of calls is replayed against destroyed, null, foreign and
 * engine-less handles. Handles come from a shared table of 500 ports, so tests give back what they
 * create. The log tests share one global list, which they clear first and detach from the library
 * at the end.
 */
#include "sr_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gl_fixture.h"
#include "gles_render.h"
#include "port_table.h"

namespace {

// Every handle-taking call, with harmless arguments.
std::vector<std::pair<const char*, std::function<int(void*)>>> HandleCalls() {
  // The arguments are static because the returned lambdas run after this function has ended;
  // static locals also need no capture, so each lambda takes only the handle.
  static int sub = 0;
  static tagSRRectF rect{0, 1, 0, 1};
  static tagSRPointF point{0.5f, 0.5f};
  static tagSRColorF colour{1, 1, 1, 1};
  static tagSRLineParam line{&point, 1, false, &colour, 1};
  static tagSRFishParam fish{};
  static float value = 0;
  static int w = 0, h = 0, bytes = 0;
  static unsigned texture = 0;
  static uint8_t byte = 0;
  static wchar_t text[] = L"a";
  return {
      {"Init", [](void* p) { return SR_Init(p, SR_PF_I420, SR_RE_OPENGLES); }},
      {"AddSubPort", [](void* p) { return SR_AddSubPort(p, &sub, nullptr, 0); }},
      {"SetRenderMode", [](void* p) { return SR_SetRenderMode(p, 0, 0, true); }},
      {"DelSubPort", [](void* p) { return SR_DelSubPort(p, 0); }},
      {"UpdateFrameData",
       [](void* p) { return SR_UpdateFrameData(p, &byte, 16, 16, nullptr, nullptr, &sub); }},
      {"Display", [](void* p) { return SR_Display(p, 0); }},
      {"SetDisplayRect", [](void* p) { return SR_SetDisplayRect(p, 0, &rect, SR_RT_SOURCE); }},
      {"SetCallBack", [](void* p) { return SR_SetCallBack(p, 0, nullptr, nullptr, 0); }},
      {"SetAntialias", [](void* p) { return SR_SetAntialias(p, 0, true); }},
      {"DrawLines",
       [](void* p) { return SR_DrawLines(p, 0, &point, 1, false, &colour, 1, false); }},
      {"DrawLinesEx", [](void* p) { return SR_DrawLinesEx(p, 0, &line, 1, 1, false); }},
      {"SetFontPath", [](void* p) { return SR_SetFontPath(p, 0, "x"); }},
      {"DrawFont",
       [](void* p) { return SR_DrawFont(p, 0, text, &point, &colour, 8, 8, false, &colour, 0); }},
      {"DrawFontEx", [](void* p) { return SR_DrawFontEx(p, 0, nullptr, 0); }},
      {"DrawImage", [](void* p) { return SR_DrawImage(p, 0, &byte, 1, 1, &rect, SR_PF_RGBA, 1); }},
      {"DrawMosaic", [](void* p) { return SR_DrawMosaic(p, 0, &rect, 8); }},
      {"SetFishParam", [](void* p) { return SR_SetFishParam(p, 0, &fish); }},
      {"GetFishParam", [](void* p) { return SR_GetFishParam(p, 0, &fish); }},
      {"SetPTZPort", [](void* p) { return SR_SetPTZPort(p, 0); }},
      {"GetPTZPort", [](void* p) { return SR_GetPTZPort(p, 0.5f, 0.5f, &sub); }},
      {"SetPTZColor", [](void* p) { return SR_SetPTZColor(p, 0, &colour); }},
      {"GetPTZColor", [](void* p) { return SR_GetPTZColor(p, 0, &colour); }},
      {"SetPTZDisplayMode", [](void* p) { return SR_SetPTZDisplayMode(p, 1); }},
      {"SetViewParam", [](void* p) { return SR_SetViewParam(p, 0, SR_VT_ZOOM, 1); }},
      {"GetViewParam", [](void* p) { return SR_GetViewParam(p, 0, SR_VT_ZOOM, &value); }},
      {"GetSpecialViewParam",
       [](void* p) { return SR_GetSpecialViewParam(p, 0, 1, SR_VT_ZOOM, &value); }},
      {"SetImagePostProcess",
       [](void* p) { return SR_SetImagePostProcess(p, 0, SR_PPT_BRIGHTNESS, 0.1f); }},
      {"GetImagePostProcess",
       [](void* p) { return SR_GetImagePostProcess(p, 0, SR_PPT_BRIGHTNESS, &value); }},
      {"GetCaptureSize", [](void* p) { return SR_GetCaptureSize(p, 0, &w, &h, &bytes); }},
      {"CaptureScreen", [](void* p) { return SR_CaptureScreen(p, 0, &byte); }},
      {"SetRenderState", [](void* p) { return SR_SetRenderState(p, 0, SR_RST_ROTATE, 90); }},
      {"Set3DModelParam", [](void* p) { return SR_Set3DModelParam(p, 0, 1, 1); }},
      {"SetAnimation", [](void* p) { return SR_SetAnimation(p, 0, 1, 0, 10); }},
      {"GetHWDTexture", [](void* p) { return SR_GetHWDTexture(p, &texture); }},
      {"SetWndResolution", [](void* p) { return SR_SetWndResolution(p, 0, 64, 64); }},
      {"SetPixelFormatTranslation",
       [](void* p) { return SR_SetPixelFormatTranslation(p, SR_PF_NV12); }},
      {"SetIOSFlutterFlag", [](void* p) { return SR_SetIOSFlutterFlag(p); }},
  };
}

// Needs all 500 ports free at the start: a handle still open from elsewhere in the process would
// make the loop come up short.
TEST(SrPortTable, FiveHundredHandlesThenNullAndTheLowestFreedPortIsReused) {
  std::vector<void*> handles;
  for (int i = 0; i < 500; ++i) {
    void* h = SR_CreateHandle();
    ASSERT_NE(h, nullptr) << i;
    handles.push_back(h);
  }
  EXPECT_EQ(SR_CreateHandle(), nullptr);
  // With the table full, giving back one handle leaves port 17 as the single free number, so the
  // next handle has to land there.
  ASSERT_EQ(SR_DestroyHandle(handles[17]), SR_OK);
  void* again = SR_CreateHandle();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(RenderPorts().HandleToPort(again), 17);
  // The new handle takes the old one's slot, so the last loop destroys each open handle exactly
  // once.
  handles[17] = again;
  EXPECT_EQ(SR_CreateHandle(), nullptr);
  for (void* h : handles) EXPECT_EQ(SR_DestroyHandle(h), SR_OK);
}

// The count of ports in use takes none: with one port left it counts 499 and the last port is
// still there for the next handle.
TEST(SrPortTable, PortsInUseAreCountedWithoutTakingAPort) {
  // Counting starts from the ports already taken, so handles open elsewhere do not upset the sums;
  // the final check returns to this same number.
  const int before = SRRenderPortsInUse();
  std::vector<void*> handles;
  // Fills the table up to 499 ports, leaving exactly one for the loop below to take and give back.
  for (int i = before; i < 499; ++i) handles.push_back(SR_CreateHandle());
  ASSERT_EQ(std::count(handles.begin(), handles.end(), nullptr), 0);
  std::atomic<bool> counting{true};
  // Holds the highest count seen so far. Only the counter thread writes it, so the separate load
  // and store lose no update.
  std::atomic<int> counted{0};
  std::thread counter([&] {
    while (counting) counted = std::max(counted.load(), SRRenderPortsInUse());
  });
  // Every try of the last port while the count runs finds it free.
  // (No fatal check while the counter runs: its thread must be joined first.)
  for (int i = 0; i < 2000; ++i) {
    // If counting borrowed a port even for a moment, this call could find the table full and
    // return null.
    void* last = SR_CreateHandle();
    EXPECT_NE(last, nullptr) << i;
    if (last == nullptr || SR_DestroyHandle(last) != SR_OK) {
      ADD_FAILURE() << "the last port, try " << i;
      break;
    }
  }
  // The flag must drop before the join, or the counter would loop forever and the join would never
  // return.
  counting = false;
  counter.join();
  // The peak is 499 when the counts fell between two tries, and 500 when one of them ran while the
  // last port was held.
  EXPECT_GE(counted.load(), 499);
  EXPECT_LE(counted.load(), 500);
  EXPECT_EQ(SRRenderPortsInUse(), 499);
  for (void* h : handles) EXPECT_EQ(SR_DestroyHandle(h), SR_OK);
  EXPECT_EQ(SRRenderPortsInUse(), before);
}

// A bad handle must be recognised before anything else is looked at: the same arguments that pass
// here with SR_ERR_HANDLE give SR_ERR_ORDER on a live handle without a back end.
TEST(SrPortTable, DestroyedAndNullHandlesAreRefusedByEveryCall) {
  void* h = SR_CreateHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SR_DestroyHandle(h), SR_OK);
  // A second destroy is refused like any other use of a dead handle, and so is a null one.
  EXPECT_EQ(SR_DestroyHandle(h), SR_ERR_HANDLE);
  EXPECT_EQ(SR_DestroyHandle(nullptr), SR_ERR_HANDLE);
  int stack_object = 0;  // never a handle: the drawing calls must not use it as one
  for (auto& [name, call] : HandleCalls()) {
    EXPECT_EQ(call(h), SR_ERR_HANDLE) << name;
    EXPECT_EQ(call(nullptr), SR_ERR_HANDLE) << name;
    EXPECT_EQ(call(&stack_object), SR_ERR_HANDLE) << name;
  }
}

// A failed SR_Init leaves a handle that is still registered but has no back end, so the calls
// answer SR_ERR_ORDER and not SR_ERR_HANDLE.
TEST(SrManager, AnUnknownEngineLeavesTheHandleWithoutBackEnd) {
  void* h = SR_CreateHandle();
  EXPECT_EQ(SR_Init(h, SR_PF_YV12, static_cast<tagSRRenderEngine>(5)), SR_ERR_SUPPORT);
  for (auto& [name, call] : HandleCalls()) {
    // Init has to be skipped: the table's entry asks for OpenGL ES, which would give the handle a
    // back end and change the answers that follow.
    if (std::string(name) == "Init") continue;
    EXPECT_EQ(call(h), SR_ERR_ORDER) << name;
  }
  tagSRLineParam line{};
  // The sub-port number is checked before the back end: 40 gives the range error, while the
  // table's call with number 0 gave SR_ERR_ORDER.
  EXPECT_EQ(SR_DrawLinesEx(h, 40, &line, 1, 1, false), SR_ERR_PARAM_RANGE);
  EXPECT_EQ(SR_SetVerticalSync(h, true), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_DestroyHandle(h), SR_OK);
}

TEST(SrManager, VersionAndLogSwitchChecks) {
  const char* version = nullptr;
  EXPECT_EQ(SR_GetSDKVersion(nullptr), SR_ERR_PARAM);
  EXPECT_EQ(SR_GetSDKVersion(&version), SR_OK);
  EXPECT_STREQ(version, "V2.2.0.20,build20230414_svn81101");
  // The log switches answer 1 for accepted and 0 for refused, not SR_* codes. The three file calls
  // each depart in one argument from (0, true, 0, path, 512000): the first value 2, the third
  // value 5, and the size -1.
  EXPECT_EQ(SR_OpenDebugLogByCB(5, nullptr, nullptr), 0);
  EXPECT_EQ(SR_OpenDebugLogByFile(2, true, 0, "/tmp/x", 512000), 0);
  EXPECT_EQ(SR_OpenDebugLogByFile(0, true, 5, "/tmp/x", 512000), 0);
  EXPECT_EQ(SR_OpenDebugLogByFile(0, true, 0, "/tmp/x", -1), 0);
}

// Gives each test a fresh handle that has not been initialised, since the tests differ in the
// pixel format and engine they pass to SR_Init. The handle lives inside the base fixture's
// lifetime: made after its SetUp and destroyed before its TearDown.
class SrGles : public GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    handle_ = SR_CreateHandle();
    ASSERT_NE(handle_, nullptr);
  }
  // Google Test runs this even when SetUp stopped at a fatal check. The handle is then null, and
  // the destroy call just returns an error that is ignored.
  void TearDown() override {
    SR_DestroyHandle(handle_);
    GlTest::TearDown();
  }
  void* handle_ = nullptr;
};

TEST_F(SrGles, TheFirstEngineIsKeptAndABadFormatIsRetried) {
  // A refused format must not use up the handle: the next call with YV12 still succeeds.
  EXPECT_EQ(SR_Init(handle_, SR_PF_RGBA, SR_RE_OPENGLES), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_Init(handle_, SR_PF_YV12, SR_RE_OPENGLES), SR_OK);
  // A later SR_Init naming another engine reports success but does not switch, which the window
  // size call below proves.
  EXPECT_EQ(SR_Init(handle_, SR_PF_NV12, SR_RE_METAL), SR_OK);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  // Still OpenGL ES: the Metal engine would refuse the window size as unsupported.
  EXPECT_EQ(SR_SetWndResolution(handle_, sub, 64, 64), SR_OK);
  // The control case: on a fresh handle the same Metal request does take effect, and a null
  // window, fine for OpenGL ES above, is now a bad parameter.
  void* metal = SR_CreateHandle();
  EXPECT_EQ(SR_Init(metal, SR_PF_NV12, SR_RE_METAL), SR_OK);
  // A Metal sub-port needs a layer.
  EXPECT_EQ(SR_AddSubPort(metal, &sub, nullptr, 0), SR_ERR_PARAM);
  SR_DestroyHandle(metal);
}

struct LogLine {
  int port, level, module, error;
  std::string text;
};
// A global, because the callback is a plain function and has nowhere else to put its lines. Tests
// clear it before they register Collect.
std::vector<LogLine> g_lines;
// The library passes the text before the error code while LogLine holds them the other way round,
// so keep the order in the braces when changing either. The text is copied, so a line outlasts the
// call that delivered it.
void Collect(int port, int level, int module, const char* text, int error) {
  g_lines.push_back({port, level, module, error, text});
}
// Compares whole messages, so a change of one character in the library's log text fails the tests
// that use it.
bool Logged(const std::string& text) {
  for (const LogLine& l : g_lines) {
    if (l.text == text) return true;
  }
  return false;
}

// Walks one handle through its sub-port limits. The order matters: render modes come before the
// first sub-port, then the table is filled, and number 5 is freed and taken again.
TEST_F(SrGles, SubPortLimitsAndOrderRules) {
  g_lines.clear();
  ASSERT_EQ(SR_RegisterLogCallBack(Collect, nullptr), 1);
  ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  // Valid modes stop below 32. Mode 1 is accepted here only because no sub-port exists yet; once
  // there are some, even mode 0 is refused further down.
  EXPECT_EQ(SR_SetRenderMode(handle_, 32, 0, false), SR_ERR_PARAM);
  EXPECT_EQ(SR_SetRenderMode(handle_, 1, 0, false), SR_OK);
  EXPECT_EQ(SR_AddSubPort(handle_, nullptr, nullptr, 0), SR_ERR_PARAM);
  int sub = -1;
  // Numbers are handed out from 0 upwards, so 32 successes use up 0 to 31 and the next request
  // finds none.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
    EXPECT_EQ(sub, i);
  }
  EXPECT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_ERR_NO_PORT);
  EXPECT_TRUE(Logged("Add Sub Port Failed. The Port is -1"));
  EXPECT_EQ(SR_SetRenderMode(handle_, 0, 0, false), SR_ERR_ORDER);
  EXPECT_EQ(SR_DelSubPort(handle_, 5), SR_OK);
  // Deleting an empty slot is an order error, not a parameter error, because 5 is still a number
  // in range.
  EXPECT_EQ(SR_DelSubPort(handle_, 5), SR_ERR_ORDER);
  EXPECT_TRUE(Logged("OpenGL Del Sub Port Failed. m_pSubRender nPort is NULL."));
  // An effect OpenGL ES does not draw is refused, and the number is free.
  EXPECT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 11), SR_ERR_SUPPORT);
  // Getting 5 back shows that the refused effect before it did not keep the slot.
  EXPECT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  EXPECT_EQ(sub, 5);
  EXPECT_EQ(SR_SetWndResolution(handle_, 0, 0, 720), SR_ERR_PARAM);
  EXPECT_TRUE(Logged("OpenGL Set Wnd Resolution Failed. Input Param Error."));
  unsigned texture = 0;
  EXPECT_EQ(SR_GetHWDTexture(handle_, &texture), SR_ERR_SUPPORT);
  // The null check comes before the check for support, so the two calls fail with different codes.
  EXPECT_EQ(SR_GetHWDTexture(handle_, nullptr), SR_ERR_PARAM);
  tagSRPointF point{0, 0};
  EXPECT_EQ(SR_DrawLines(handle_, 32, &point, 1, false, nullptr, 1, false), SR_ERR_PARAM);
  EXPECT_TRUE(Logged("OpenGL Draw Lines Failed. nPort is Over the Border."));
  // The same bad number 32 gives SR_ERR_PARAM from SR_DrawLines but SR_ERR_PARAM_RANGE here, and
  // the range error wins over the null line pointer.
  EXPECT_EQ(SR_DrawLinesEx(handle_, 32, nullptr, 1, 1, false), SR_ERR_PARAM_RANGE);
  EXPECT_EQ(SR_DrawMosaic(handle_, 1, nullptr, 8), SR_ERR_SUPPORT);
  EXPECT_TRUE(Logged("Draw Mosaic Failed. Render To Tex is Supported."));
  EXPECT_EQ(SR_SetIOSFlutterFlag(handle_), SR_ERR_ORDER);
  // Whatever was refused above, each collected line must carry level 4, module 1 and port -1.
  for (const LogLine& l : g_lines) {
    EXPECT_EQ(l.level, 4);
    EXPECT_EQ(l.module, 1);
    EXPECT_EQ(l.port, -1);
  }
  // Detaches Collect, so failures provoked by later tests do not reach g_lines.
  SR_RegisterLogCallBack(nullptr, nullptr);
}

TEST_F(SrGles, ADisplayAfterAFailedUploadIsRefusedUntilAnUploadSucceeds) {
  g_lines.clear();
  ASSERT_EQ(SR_OpenDebugLogByCB(4, Collect, nullptr), 1);
  ASSERT_NE(View(64, 32), nullptr);
  ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  // Sub-port 0 is in range but has not been added, hence the order error.
  EXPECT_EQ(SR_Display(handle_, 0), SR_ERR_ORDER);
  EXPECT_TRUE(Logged("OpenGL Display Failed. m_pSubRender nPort is NULL."));
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  ASSERT_EQ(SR_SetWndResolution(handle_, sub, 64, 32), SR_OK);
  // I420 holds one luma byte per pixel and two quarter-size chroma planes: 2048 + 512 + 512 = 3072
  // bytes.
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 128);
  EXPECT_EQ(SR_Display(handle_, sub), SR_ERR_ORDER);
  EXPECT_TRUE(Logged("OpenGL Display Failed. m_pRTTex is NULL."));
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 32, nullptr, nullptr, &sub), SR_OK);
  EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
  // A width of 0 fails the upload and also withdraws the good picture uploaded before it.
  EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), 0, 32, nullptr, nullptr, &sub), SR_ERR_PARAM);
  EXPECT_EQ(SR_Display(handle_, sub), SR_ERR_ORDER);
  // Asked twice on purpose: a refused display must not clear the failed state, only a good upload
  // does.
  EXPECT_EQ(SR_Display(handle_, sub), SR_ERR_ORDER);
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 32, nullptr, nullptr, &sub), SR_OK);
  EXPECT_EQ(SR_Display(handle_, sub), SR_OK);
  SR_OpenDebugLogByCB(0, nullptr, nullptr);
}

TEST_F(SrGles, BadFramesGiveTheirCodes) {
  ASSERT_EQ(SR_Init(handle_, SR_PF_YV12, SR_RE_OPENGLES), SR_OK);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  std::vector<uint8_t> frame(64 * 32 * 3 / 2, 100);
  int bad_sub = 32, negative = -1;
  // Crop rows, traced: 16 to 72 is 56 wide like the frame, but 72 passes the full width of 64.
  // Rows 8 to 40 are 32 high, but 40 passes the full height of 32. The fitting one spans 8 to 64
  // and 8 to 32, which is exactly the 56 x 24 frame.
  const struct {
    const char* what;
    uint8_t* data;
    int w, h;
    tagSRCropInfo crop;
    bool use_crop;
    int* sub;
    int expected;
  } cases[] = {
      {"null data", nullptr, 64, 32, {}, false, &sub, SR_ERR_PARAM},
      {"negative width", frame.data(), -64, 32, {}, false, &sub, SR_ERR_PARAM},
      {"huge", frame.data(), 1 << 30, 1 << 30, {}, false, &sub, SR_ERR_PARAM},
      {"null sub-port", frame.data(), 64, 32, {}, false, nullptr, SR_ERR_PARAM},
      {"sub-port 32", frame.data(), 64, 32, {}, false, &bad_sub, SR_ERR_PARAM},
      {"sub-port -1", frame.data(), 64, 32, {}, false, &negative, SR_ERR_PARAM},
      // full width, full height, bottom, left, right, top
      {"crop past the right",
       frame.data(),
       56,
       32,
       {64, 32, 32, 16, 72, 0},
       true,
       &sub,
       SR_ERR_PARAM},
      {"crop past the bottom",
       frame.data(),
       56,
       32,
       {64, 32, 40, 0, 56, 8},
       true,
       &sub,
       SR_ERR_PARAM},
      {"negative left", frame.data(), 56, 32, {64, 32, 32, -8, 48, 0}, true, &sub, SR_ERR_PARAM},
      {"empty crop", frame.data(), 56, 32, {64, 32, 10, 0, 56, 10}, true, &sub, SR_ERR_PARAM},
      {"frame wider than its crop",
       frame.data(),
       64,
       32,
       {64, 32, 32, 8, 64, 0},
       true,
       &sub,
       SR_ERR_PARAM},
      {"fitting crop", frame.data(), 56, 24, {64, 32, 32, 8, 64, 8}, true, &sub, SR_OK},
  };
  for (auto c : cases) {
    tagSRCropInfo crop = c.crop;
    EXPECT_EQ(
        SR_UpdateFrameData(handle_, c.data, c.w, c.h, c.use_crop ? &crop : nullptr, nullptr, c.sub),
        c.expected)
        << c.what;
  }
  // The refused format is not simply ignored: the next upload, good in itself, fails until a
  // supported format is set.
  EXPECT_EQ(SR_SetPixelFormatTranslation(handle_, SR_PF_RGBA), SR_ERR_SUPPORT);
  EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 32, nullptr, nullptr, &sub),
            SR_ERR_PARAM);
  // NV21 needs as many bytes as YV12, 3072 for 64 x 32, so the same buffer serves.
  EXPECT_EQ(SR_SetPixelFormatTranslation(handle_, SR_PF_NV21), SR_OK);
  EXPECT_EQ(SR_UpdateFrameData(handle_, frame.data(), 64, 32, nullptr, nullptr, &sub), SR_OK);
}

TEST_F(SrGles, CaptureSizesFollowTheSourceRectangle) {
  ASSERT_NE(View(64, 64), nullptr);
  ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  ASSERT_EQ(SR_SetWndResolution(handle_, sub, 64, 64), SR_OK);
  std::vector<uint8_t> frame(200 * 100 * 3 / 2, 90);
  ASSERT_EQ(SR_UpdateFrameData(handle_, frame.data(), 200, 100, nullptr, nullptr, &sub), SR_OK);
  ASSERT_EQ(SR_Display(handle_, sub), SR_OK);
  // Zero width and height ask for the default size, which comes from the 200 x 100 source and not
  // from the 64 x 64 window.
  int w = 0, h = 0, bytes = 0;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_OK);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  EXPECT_EQ(bytes, 200 * 100 * 4);
  tagSRRectF half{0.25f, 0.75f, 0.1f, 0.6f};
  ASSERT_EQ(SR_SetDisplayRect(handle_, sub, &half, SR_RT_SOURCE), SR_OK);
  // The sizes are read as well as written, so they must go back to 0 or the old 200 x 100 would
  // count as a request.
  w = h = 0;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_OK);
  EXPECT_EQ(w, 100);  // 0.5 x 200
  EXPECT_EQ(h, 50);
  // A size given by the caller replaces the default: width 17 is lowered to 16 and the byte count
  // follows the lowered width, 16 x 20 x 4 = 1280.
  w = 17, h = 20;
  ASSERT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_OK);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(bytes, 16 * 20 * 4);
  w = 15, h = 20;
  EXPECT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_ERR_PARAM);
  // Width 0 beside height 5 is refused, not filled in from the source rectangle.
  w = 0, h = 5;
  EXPECT_EQ(SR_GetCaptureSize(handle_, sub, &w, &h, &bytes), SR_ERR_PARAM);
  EXPECT_EQ(SR_GetCaptureSize(handle_, sub, nullptr, &h, &bytes), SR_ERR_PARAM);
  EXPECT_EQ(SR_CaptureScreen(handle_, sub, nullptr), SR_ERR_PARAM);
}

TEST_F(SrGles, CaptureWithoutASizeIsRefused) {
  ASSERT_EQ(SR_Init(handle_, SR_PF_I420, SR_RE_OPENGLES), SR_OK);
  int sub = -1;
  ASSERT_EQ(SR_AddSubPort(handle_, &sub, nullptr, 0), SR_OK);
  uint8_t byte = 0;
  // The refusal has to come before any pixel is written, as the buffer is a single byte.
  EXPECT_EQ(SR_CaptureScreen(handle_, sub, &byte), SR_ERR_ORDER);
}

}  // namespace
