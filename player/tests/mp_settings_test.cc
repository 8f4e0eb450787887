// The settings of the handle API that the manager checks and hands to its
// modules: the answers of a bad handle, the checks made before forwarding in
// each state, what reaches the stand-in modules, the two window slots and
// frame doubling.
#include <gtest/gtest.h>
#include <qv_testing/threads.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "manager_test_util.h"
#include "module_doubles.h"
#include "mp_api.h"
#include "splitter.h"

namespace {

// The API returns int, while its error codes have the top bit set and so don't fit in one. The
// casts turn them into the negative values the API hands back, which lets the tests compare ints
// directly.
constexpr int kBadHandle = static_cast<int>(0x80000001);
constexpr int kParameter = static_cast<int>(0x80000008);
constexpr int kOrder = static_cast<int>(0x80000005);
constexpr int kSupport = static_cast<int>(0x80000004);

// One row of the null-handle table. The call takes no argument because the null handle is already
// written into each lambda. The code is kept as uint32_t so that rows can spell it as 0x80000001
// without a cast, and the loop casts the result to match.
struct NullCase {
  const char* name;
  std::function<int()> call;
  uint32_t want;
};

// Every argument after the handle is {}, so pointers are null and numbers are zero, and a row
// shows which check comes first. Most rows expect 0x80000001 even though their other pointers are
// null too. Three rows, MP_GetVideoEngine, MP_GetAudioEngine and MP_GetFECCaptureData, expect
// 0x80000008 because there a null pointer is reported before the null handle. Swapping the two
// checks in a function would change its answer here.
TEST(HandleSettings, EveryFunctionRefusesANullHandleAndANullCheckedPointerFirst) {
  const std::vector<NullCase> cases = {
      {"MP_SetVideoWindow", [] { return MP_SetVideoWindow(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_SearchRegionIdInWindowIndex",
       [] { return MP_SearchRegionIdInWindowIndex(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetVideoDisplayRegion", [] { return MP_SetVideoDisplayRegion(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_SetVideoDisplayRegionDST",
       [] { return MP_SetVideoDisplayRegionDST(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_SetDisplayType", [] { return MP_SetDisplayType(nullptr, {}); }, 0x80000001},
      {"MP_GetDisplayType", [] { return MP_GetDisplayType(nullptr, {}); }, 0x80000001},
      {"MP_SurfaceChanged", [] { return MP_SurfaceChanged(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetVideoEngine", [] { return MP_SetVideoEngine(nullptr, {}); }, 0x80000001},
      {"MP_GetVideoEngine", [] { return MP_GetVideoEngine(nullptr, {}); }, 0x80000008},
      {"MP_SetAudioEngine", [] { return MP_SetAudioEngine(nullptr, {}); }, 0x80000001},
      {"MP_GetAudioEngine", [] { return MP_GetAudioEngine(nullptr, {}); }, 0x80000008},
      {"MP_SetInitAudiounitMode", [] { return MP_SetInitAudiounitMode(nullptr, {}); }, 0x80000001},
      {"MP_SetInitAudioSession", [] { return MP_SetInitAudioSession(nullptr, {}); }, 0x80000001},
      {"MP_SetAudioSessionCategory", [] { return MP_SetAudioSessionCategory(nullptr, {}); },
       0x80000001},
      {"MP_AdjustWaveAudio", [] { return MP_AdjustWaveAudio(nullptr, {}); }, 0x80000001},
      {"MP_GetStreamAdditionalInfo",
       [] { return MP_GetStreamAdditionalInfo(nullptr, {}, {}, {}, {}); }, 0x80000001},
      {"MP_SetRotateAngle", [] { return MP_SetRotateAngle(nullptr, {}, {}); }, 0x80000001},
      {"MP_GetCropPictureData", [] { return MP_GetCropPictureData(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterDisplayInnerCB", [] { return MP_RegisterDisplayInnerCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterDrawCB", [] { return MP_RegisterDrawCB(nullptr, {}, {}, {}, {}); }, 0x80000001},
      {"MP_RegisterIVSDrawFunCB", [] { return MP_RegisterIVSDrawFunCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterVideoDimensionCB",
       [] { return MP_RegisterVideoDimensionCB(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_RegisterFECDisplayCB", [] { return MP_RegisterFECDisplayCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterRealTimeRenderFrameRateCB",
       [] { return MP_RegisterRealTimeRenderFrameRateCB(nullptr, {}, {}); }, 0x80000001},
      {"MP_RegisterWatermarkCB", [] { return MP_RegisterWatermarkCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterEncryptTypeCB", [] { return MP_RegisterEncryptTypeCB(nullptr, {}, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterAdditionDataCB",
       [] { return MP_RegisterAdditionDataCB(nullptr, {}, {}, {}, {}); }, 0x80000001},
      {"MP_RegisterVideoFrameCB", [] { return MP_RegisterVideoFrameCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterPreRecordCB", [] { return MP_RegisterPreRecordCB(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_RegisterRunTimeInfoCBEx",
       [] { return MP_RegisterRunTimeInfoCBEx(nullptr, {}, {}, {}, {}); }, 0x80000001},
      {"MP_SetPreRecordFlag", [] { return MP_SetPreRecordFlag(nullptr, {}); }, 0x80000001},
      {"MP_SetAbsTimeFlag", [] { return MP_SetAbsTimeFlag(nullptr, {}); }, 0x80000001},
      {"MP_SetDemuxParam", [] { return MP_SetDemuxParam(nullptr, {}); }, 0x80000001},
      {"MP_SetTargetStreamPID", [] { return MP_SetTargetStreamPID(nullptr, {}); }, 0x80000001},
      {"MP_SetDecodeThreadNumber", [] { return MP_SetDecodeThreadNumber(nullptr, {}); },
       0x80000001},
      {"MP_SetResetHardDecodeFlag", [] { return MP_SetResetHardDecodeFlag(nullptr, {}); },
       0x80000001},
      {"MP_SetCheckMultiSliceFlag", [] { return MP_SetCheckMultiSliceFlag(nullptr, {}); },
       0x80000001},
      {"MP_SetAVCExtendSPSFlag", [] { return MP_SetAVCExtendSPSFlag(nullptr, {}); }, 0x80000001},
      {"MP_SetDecodeERC", [] { return MP_SetDecodeERC(nullptr, {}); }, 0x80000001},
      {"MP_SetMaxHDSize", [] { return MP_SetMaxHDSize(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetIFrameDecInterval", [] { return MP_SetIFrameDecInterval(nullptr, {}, {}); },
       0x80000001},
      {"MP_SwitchToHard", [] { return MP_SwitchToHard(nullptr); }, 0x80000001},
      {"MP_SwitchToSoft", [] { return MP_SwitchToSoft(nullptr); }, 0x80000001},
      {"MP_SwitchToWriteData", [] { return MP_SwitchToWriteData(nullptr, {}, {}); }, 0x80000001},
      {"MP_RenderPrivateData", [] { return MP_RenderPrivateData(nullptr, {}, {}); }, 0x80000001},
      {"MP_RenderPrivateDataEx", [] { return MP_RenderPrivateDataEx(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_SetOverlayPriInfoFlag", [] { return MP_SetOverlayPriInfoFlag(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_FEC_Enable", [] { return MP_FEC_Enable(nullptr); }, 0x80000001},
      {"MP_FEC_Disable", [] { return MP_FEC_Disable(nullptr); }, 0x80000001},
      {"MP_FEC_SetAnimation", [] { return MP_FEC_SetAnimation(nullptr, {}, {}, {}, {}); },
       0x80000001},
      {"MP_FEC_GetPort", [] { return MP_FEC_GetPort(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_FEC_DelPort", [] { return MP_FEC_DelPort(nullptr, {}); }, 0x80000001},
      {"MP_FEC_SetWnd", [] { return MP_FEC_SetWnd(nullptr, {}, {}); }, 0x80000001},
      {"MP_FEC_SetCallBack", [] { return MP_FEC_SetCallBack(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_FEC_Scan", [] { return MP_FEC_Scan(nullptr, {}, {}, {}, {}, {}); }, 0x80000001},
      {"MP_FEC_GetCurrentPTZPort", [] { return MP_FEC_GetCurrentPTZPort(nullptr, {}, {}, {}, {}); },
       0x80000001},
      {"MP_FEC_SetCurrentPTZPort", [] { return MP_FEC_SetCurrentPTZPort(nullptr, {}); },
       0x80000001},
      {"MP_FEC_SetPTZOutLineShowMode", [] { return MP_FEC_SetPTZOutLineShowMode(nullptr, {}); },
       0x80000001},
      {"MP_FEC_3DRotate", [] { return MP_FEC_3DRotate(nullptr, {}, {}); }, 0x80000001},
      {"MP_FEC_3DRotateAbs", [] { return MP_FEC_3DRotateAbs(nullptr, {}, {}); }, 0x80000001},
      {"MP_FEC_3DRotateSpecialView", [] { return MP_FEC_3DRotateSpecialView(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_FEC_Get3DRotate", [] { return MP_FEC_Get3DRotate(nullptr, {}, {}); }, 0x80000001},
      {"MP_FEC_GetCapPicSize", [] { return MP_FEC_GetCapPicSize(nullptr, {}, {}, {}, {}); },
       0x80000001},
      {"MP_GetFECCaptureData",
       [] { return MP_GetFECCaptureData(nullptr, {}, {}, {}, {}, {}, {}, {}, {}); }, 0x80000008},
      {"MP_SetFECDisplayEffect", [] { return MP_SetFECDisplayEffect(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_SetFECDisplayParam", [] { return MP_SetFECDisplayParam(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_GetFECDisplayParam", [] { return MP_GetFECDisplayParam(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_KeepLastFrame", [] { return MP_KeepLastFrame(nullptr, {}); }, 0x80000001},
      {"MP_SetImageCorrection", [] { return MP_SetImageCorrection(nullptr, {}); }, 0x80000001},
      {"MP_GetCurrentRegionRect", [] { return MP_GetCurrentRegionRect(nullptr, {}, {}); },
       0x80000001},
      {"MP_VerticalFlip", [] { return MP_VerticalFlip(nullptr, {}); }, 0x80000001},
      {"MP_SetExpectedFrameRate", [] { return MP_SetExpectedFrameRate(nullptr, {}, {}); },
       0x80000001},
      {"MP_SetHSParam", [] { return MP_SetHSParam(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_SetImagePostProcessParameter",
       [] { return MP_SetImagePostProcessParameter(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetAntialiasFlag", [] { return MP_SetAntialiasFlag(nullptr, {}); }, 0x80000001},
      {"MP_ClearGLRenderResource", [] { return MP_ClearGLRenderResource(nullptr); }, 0x80000001},
      {"MP_GetFishEyeNotSupportHDec", [] { return MP_GetFishEyeNotSupportHDec(nullptr, {}); },
       0x80000001},
      {"MP_SetAudioTrackParam", [] { return MP_SetAudioTrackParam(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetAGCParam", [] { return MP_SetAGCParam(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetANRParam", [] { return MP_SetANRParam(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetLDCFlag", [] { return MP_SetLDCFlag(nullptr, {}); }, 0x80000001},
      {"MP_SetScaleType", [] { return MP_SetScaleType(nullptr, {}); }, 0x80000001},
      {"MP_ConfigureVistrelEffect", [] { return MP_ConfigureVistrelEffect(nullptr, {}, {}, {}); },
       0x80000001},
      {"MP_SetPosBGRectColor", [] { return MP_SetPosBGRectColor(nullptr, {}, {}); }, 0x80000001},
      {"MP_SetPrivateFatio", [] { return MP_SetPrivateFatio(nullptr, {}); }, 0x80000001},
      {"MP_VIE_SetModuConfig", [] { return MP_VIE_SetModuConfig(nullptr, {}, {}); }, 0x80000001},
      {"MP_VIE_SetRegion", [] { return MP_VIE_SetRegion(nullptr, {}, {}, {}); }, 0x80000001},
      {"MP_VIE_GetModuConfig", [] { return MP_VIE_GetModuConfig(nullptr, {}); }, 0x80000001},
      {"MP_VIE_SetParaConfig", [] { return MP_VIE_SetParaConfig(nullptr, {}); }, 0x80000001},
      {"MP_VIE_GetParaConfig", [] { return MP_VIE_GetParaConfig(nullptr, {}); }, 0x80000001},
      {"MP_ReleaseWndFlag", [] { return MP_ReleaseWndFlag(nullptr, {}); }, 0x80000001},
      {"MP_SetWindowTransparent", [] { return MP_SetWindowTransparent(nullptr, {}); }, 0x80000001},
      {"MP_SetHDSurface", [] { return MP_SetHDSurface(nullptr, {}); }, 0x80000001},
      {"MP_GetNotSupportHDec", [] { return MP_GetNotSupportHDec(nullptr, {}); }, 0x80000001},
      {"MP_GetHDJPEG", [] { return MP_GetHDJPEG(nullptr, {}); }, 0x80000001},
      {"MP_GetSyncNotSupportHDec", [] { return MP_GetSyncNotSupportHDec(nullptr, {}); },
       0x80000001},
      {"MP_GetSupportSwitchSoftDecode", [] { return MP_GetSupportSwitchSoftDecode(nullptr, {}); },
       0x80000001},
      {"MP_MotionFlow", [] { return MP_MotionFlow(nullptr, {}); }, 0x80000001},
      {"MP_GetMpOffset", [] { return MP_GetMpOffset(nullptr, {}, {}); }, 0x80000001},
      {"MP_GetNotSupportReversPlay", [] { return MP_GetNotSupportReversPlay(nullptr, {}); },
       0x80000001},
  };
  // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run lists each
  // function that answers differently. The name is the only thing that tells the rows apart in the
  // output.
  for (const NullCase& c : cases) EXPECT_EQ(static_cast<uint32_t>(c.call()), c.want) << c.name;
  uint32_t size = 0;
  // The next two calls differ only in the size pointer. Null gives 0x80000008 and &size gives
  // 0x80000001, so the size pointer is checked before the handle. The picture buffer is null in
  // both calls and does not get in ahead of the handle.
  EXPECT_EQ(MP_GetPictureData(nullptr, 0, 24, nullptr, nullptr, 0, 0, 0, 0), kParameter);
  EXPECT_EQ(MP_GetPictureData(nullptr, 0, 24, nullptr, &size, 0, 0, 0, 0), kBadHandle);
  EXPECT_EQ(MP_GetPictureFile(nullptr, 0, 24, "x", 0, 0), kBadHandle);
}

// One plain handle in a chosen state: 1 closed, 0 opened, 2 playing.
class Settings : public ::testing::Test {
 protected:
  // A new handle starts closed, which is state 1. A failed ASSERT here makes gtest skip the test
  // body, though TearDown still runs.
  void SetUp() override { ASSERT_EQ(MP_CreateHandle(&h_, 1, 0), MP_NOERROR); }
  // A test may leave the handle playing, opened or closed, so the results of stop and close are
  // ignored and only the destroy must succeed. The order undoes Enter from the last step back.
  void TearDown() override {
    MP_Stop(h_);
    MP_Close(h_);
    EXPECT_EQ(MP_DestroyHandle(h_), MP_NOERROR);
  }
  // Enter only moves a closed handle forward: 1 does nothing, 0 opens the stream, 2 opens it and
  // then plays. To go back, the caller must stop and close first. The ASSERT lines return from
  // Enter alone, not from the test that called it, so a failed step is recorded but the test goes
  // on in the wrong state.
  void Enter(int state) {
    if (state == 1) return;
    _MP_STREAM_PARA_ para{1, 1};
    // The stream mode is set while the handle is still closed, before the open that depends on the
    // header below.
    ASSERT_EQ(MP_SetStreamMode(h_, &para), MP_NOERROR);
    std::vector<uint8_t> header = mp_test::Header(3, 0x100, 0);
    // The length 40 is given apart from the vector, so it has to stay in step with what
    // mp_test::Header builds.
    _MP_STREAM_DATA_ open{0, 40, header.data()};
    ASSERT_EQ(MP_OpenStream(h_, &open), MP_NOERROR);
    if (state == 2) {
      ASSERT_EQ(MP_Play(h_), MP_NOERROR);
    }
  }
  // The handle is a void* and static_cast from it adjusts nothing, so this holds only as long as
  // MP_CreateHandle hands out the address of a CMPManager itself. It lets tests look behind the
  // handle API at the modules.
  CMPManager* m() const { return static_cast<CMPManager*>(h_); }
  std::vector<double> R(const char* name) const { return MPDoubleSetting(m()->renderer(), name); }
  std::vector<double> D(const char* name) const { return MPDoubleSetting(m()->decoder(), name); }

  void* h_ = nullptr;
};

// One row of the checks table. Unlike NullCase, its call receives a live handle, which the loop
// has first brought into the given state with the numbers that Enter uses.
struct CheckCase {
  const char* what;
  int state;
  std::function<int(void*)> call;
  int want;
};

// The rows run in order on one handle, and what a row sets stays for the following rows until the
// state changes. A row must not stop, close or play the handle itself, because the loop tracks the
// state only from the table.
TEST_F(Settings, ChecksBeforeForwarding) {
  // These locals are captured by reference, which is fine because the table is used only within
  // this scope. The 127 in demux is the value its row expects to be refused. The zeroed rect is
  // there as a valid address, so the idle rows that pass it are answered by the state check and
  // not by a null check.
  DemuxParam demux{1, 127};
  _MP_RECT_ rect{};
  int out = -1;
  // Many refused values lie one past a limit whose other side is covered in
  // ValuesReachTheModulesUnchanged: AGC level 31 against 30, ERC 5 against 4, 9 decode threads
  // against 8. Some pairs show the order of checks instead. On a closed handle, I-frame interval
  // 65 gives kParameter while 4 gives kOrder, so the range is looked at before the stream
  // condition.
  const std::vector<CheckCase> cases = {
      {"video engine outside state 1", 0, [](void* h) { return MP_SetVideoEngine(h, 3); }, kOrder},
      {"audio unit mode 2", 1, [](void* h) { return MP_SetInitAudiounitMode(h, 2); }, kParameter},
      {"audio session 2", 1, [](void* h) { return MP_SetInitAudioSession(h, 2); }, kParameter},
      {"session category -1", 1, [](void* h) { return MP_SetAudioSessionCategory(h, -1); },
       kParameter},
      {"wave audio 101", 1, [](void* h) { return MP_AdjustWaveAudio(h, 101); }, kParameter},
      {"additional info when idle", 0,
       [](void* h) {
         // A real word is passed so that kOrder can be put down to the idle state and not to this
         // pointer being null.
         uint32_t n = 0;
         return MP_GetStreamAdditionalInfo(h, 0, nullptr, &n, 0);
       },
       kOrder},
      {"encrypt type kind 2", 1,
       [](void* h) { return MP_RegisterEncryptTypeCB(h, 2, nullptr, nullptr, 0); }, kParameter},
      {"pre-record of a file-less closed handle", 1,
       [](void* h) { return MP_SetPreRecordFlag(h, 1); }, kSupport},
      {"pre-record on 2", 0, [](void* h) { return MP_SetPreRecordFlag(h, 2); }, kParameter},
      {"abs time 2", 1, [](void* h) { return MP_SetAbsTimeFlag(h, 2); }, kParameter},
      {"demux param null", 1, [](void* h) { return MP_SetDemuxParam(h, nullptr); }, kParameter},
      {"demux param 127", 1, [&](void* h) { return MP_SetDemuxParam(h, &demux); }, kParameter},
      {"hard-decode flag with software decoding", 1,
       [](void* h) { return MP_SetResetHardDecodeFlag(h, 1); }, kSupport},
      {"multi-slice flag with software decoding", 1,
       [](void* h) { return MP_SetCheckMultiSliceFlag(h, 1); }, kSupport},
      {"extend SPS 2", 1, [](void* h) { return MP_SetAVCExtendSPSFlag(h, 2); }, kParameter},
      {"ERC 5", 1, [](void* h) { return MP_SetDecodeERC(h, 5); }, kParameter},
      {"thread number 9", 1, [](void* h) { return MP_SetDecodeThreadNumber(h, 9); }, kParameter},
      {"max HD size negative", 1, [](void* h) { return MP_SetMaxHDSize(h, -1, 4); }, kParameter},
      {"I-frame interval 65", 1, [](void* h) { return MP_SetIFrameDecInterval(h, 65, 0); },
       kParameter},
      {"I-frame interval without type 6", 1,
       [](void* h) { return MP_SetIFrameDecInterval(h, 4, 0); }, kOrder},
      {"write data on 2", 1, [](void* h) { return MP_SwitchToWriteData(h, 2, 0); }, kParameter},
      {"write data module 6", 1, [](void* h) { return MP_SwitchToWriteData(h, 1, 6); }, kParameter},
      {"private data type 0", 1, [](void* h) { return MP_RenderPrivateData(h, 0, 1); }, kParameter},
      {"private data type 128", 1, [](void* h) { return MP_RenderPrivateData(h, 128, 1); },
       kParameter},
      {"private data on 2", 1, [](void* h) { return MP_RenderPrivateData(h, 1, 2); }, kParameter},
      {"private data ex without 0x30 bits", 1,
       [](void* h) { return MP_RenderPrivateDataEx(h, 1, 1, 1); }, kParameter},
      {"private data ex sub 16", 1, [](void* h) { return MP_RenderPrivateDataEx(h, 0x10, 16, 1); },
       kParameter},
      {"overlay empty text", 1, [](void* h) { return MP_SetOverlayPriInfoFlag(h, 1, 1, ""); },
       kParameter},
      {"overlay while playing", 2, [](void* h) { return MP_SetOverlayPriInfoFlag(h, 1, 1, "a"); },
       kOrder},
      {"outline mode 3", 1, [](void* h) { return MP_FEC_SetPTZOutLineShowMode(h, 3); }, kParameter},
      {"special view 2", 1, [](void* h) { return MP_FEC_3DRotateSpecialView(h, 0, 2, nullptr); },
       kParameter},
      {"fisheye display effect when idle", 0,
       [](void* h) { return MP_SetFECDisplayEffect(h, 2, 1, 0); }, kOrder},
      {"fisheye display param when idle", 0,
       [](void* h) { return MP_SetFECDisplayParam(h, 2, nullptr, 0); }, kOrder},
      {"keep last frame when idle", 0, [](void* h) { return MP_KeepLastFrame(h, 1); }, kOrder},
      {"image correction when idle", 0, [](void* h) { return MP_SetImageCorrection(h, 1); },
       kOrder},
      {"region rect null", 2, [](void* h) { return MP_GetCurrentRegionRect(h, 0, nullptr); },
       kParameter},
      {"region rect when idle", 0, [&](void* h) { return MP_GetCurrentRegionRect(h, 0, &rect); },
       kOrder},
      {"vertical flip 2", 2, [](void* h) { return MP_VerticalFlip(h, 2); }, kParameter},
      {"vertical flip when idle", 0, [](void* h) { return MP_VerticalFlip(h, 1); }, kOrder},
      {"expected rate when idle", 0, [](void* h) { return MP_SetExpectedFrameRate(h, 25, 1); },
       kOrder},
      {"expected rate on 2", 2, [](void* h) { return MP_SetExpectedFrameRate(h, 25, 2); },
       kParameter},
      {"track param -2", 1, [](void* h) { return MP_SetAudioTrackParam(h, 0, -2); }, kParameter},
      {"AGC level 31", 1, [](void* h) { return MP_SetAGCParam(h, 1, 31); }, kParameter},
      {"ANR level 6", 1, [](void* h) { return MP_SetANRParam(h, 1, 6); }, kParameter},
      {"ANR on 2", 1, [](void* h) { return MP_SetANRParam(h, 2, 1); }, kParameter},
      {"LDC 2", 1, [](void* h) { return MP_SetLDCFlag(h, 2); }, kParameter},
      {"scale type 2", 1, [](void* h) { return MP_SetScaleType(h, 2); }, kParameter},
      {"vistrel b 2", 1, [](void* h) { return MP_ConfigureVistrelEffect(h, 0, 1, 2); }, kParameter},
      {"background colour 101", 1, [](void* h) { return MP_SetPosBGRectColor(h, 0x165, 0); },
       kParameter},
      {"ratio 0", 1, [](void* h) { return MP_SetPrivateFatio(h, 0.0f); }, kParameter},
      {"ratio 2.5", 1, [](void* h) { return MP_SetPrivateFatio(h, 2.5f); }, kParameter},
      {"VIE not offered", 1, [](void* h) { return MP_VIE_SetModuConfig(h, 0, 1); }, kSupport},
      {"VIE params not offered", 1, [](void* h) { return MP_VIE_GetParaConfig(h, nullptr); },
       kSupport},
      {"window flag when idle", 0, [](void* h) { return MP_ReleaseWndFlag(h, 1); }, kOrder},
      {"window flag while playing", 2, [](void* h) { return MP_ReleaseWndFlag(h, 1); }, 0},
      {"transparent", 1, [](void* h) { return MP_SetWindowTransparent(h, 1); }, 0},
      {"HD surface", 1, [](void* h) { return MP_SetHDSurface(h, nullptr); }, 0},
      {"no hardware decoding", 1, [&](void* h) { return MP_GetNotSupportHDec(h, &out); }, kSupport},
      {"no hardware JPEG", 1, [&](void* h) { return MP_GetHDJPEG(h, &out); }, kSupport},
      {"fisheye hardware answer without display", 1,
       [&](void* h) { return MP_GetFishEyeNotSupportHDec(h, &out); }, kOrder},
      {"display type when idle", 0, [](void* h) { return MP_SetDisplayType(h, 1); }, kOrder},
      {"display type 3", 2, [](void* h) { return MP_SetDisplayType(h, 3); }, kParameter},
      {"display type 16", 2, [](void* h) { return MP_SetDisplayType(h, 16); }, kParameter},
      {"display region when idle", 0,
       [&](void* h) { return MP_SetVideoDisplayRegion(h, &rect, 0, 0); }, kOrder},
      {"run-time module 4", 1,
       [](void* h) { return MP_RegisterRunTimeInfoCBEx(h, 4, nullptr, nullptr, 0); }, kSupport},
      // Play starts the read thread, which hands the header on and so makes
      // the demultiplexer; until then the answer is 0x80000005.
      {"offset in a stream that is not MP4", 2,
       [&](void* h) {
         int r = kOrder;
         // Keeps asking until the answer is no longer kOrder. If the wait runs out, r is still
         // kOrder and the row fails with that value. The two offset rows after this one rely on
         // the wait: they stay in state 2, so the handle is not reopened and the demultiplexer is
         // already there for them. Moving them ahead of this row would make them race with the
         // read thread.
         mp_test::WaitUntil([&] { return (r = MP_GetMpOffset(h, 0, &out)) != kOrder; });
         return r;
       },
       kSupport},
      {"offset past the probed duration", 2, [&](void* h) { return MP_GetMpOffset(h, 1, &out); },
       kParameter},
      {"offset into a null word", 2, [&](void* h) { return MP_GetMpOffset(h, 0, nullptr); },
       kParameter},
      {"frame doubling closed", 1, [](void* h) { return MP_MotionFlow(h, 1); }, kOrder},
      {"frame doubling type 3", 0, [](void* h) { return MP_MotionFlow(h, 3); }, kParameter},
  };
  // Matches the closed handle that SetUp leaves. The first row wants state 0, so the loop changes
  // state before its first call.
  int state = 1;
  for (const CheckCase& c : cases) {
    // Consecutive rows with the same state share one opening, so grouping rows by state saves work
    // but also lets them see each other's settings. On a change the handle goes all the way back
    // to closed, since Enter can only start from there. Going from 2 to 1, for example, is a stop
    // and a close, after which Enter(1) does nothing.
    if (c.state != state) {
      MP_Stop(h_);
      MP_Close(h_);
      Enter(c.state);
      state = c.state;
    }
    EXPECT_EQ(c.call(h_), c.want) << c.what;
  }
  // Opened, not playing: no read thread has made a demultiplexer yet.
  MP_Stop(h_);
  // Earlier rows have played this handle, so it is closed and opened afresh to get a stream for
  // which no read thread has run. The results are ignored because stopping is only a precaution
  // here.
  MP_Close(h_);
  Enter(0);
  uint64_t at = 7;
  // Asks the splitter directly, without the handle API and its own checks in between, to show that
  // the splitter itself answers kOrder. The starting value of at is not looked at afterwards; it
  // only has to be a valid place to write to.
  EXPECT_EQ(m()->splitter()->GetMpOffset(0, &at), kOrder) << "offset without a demultiplexer";
}

// The overlay flag reaches the renderer as given: 0 turns the overlay off.
TEST_F(Settings, OverlayFlagReachesTheRendererAsGiven) {
  // Opened but not playing, because the same call on a playing handle is refused with kOrder in
  // the checks table.
  Enter(0);
  // On first, then off. The record is read after each call, so a renderer that was told nothing
  // about the 0 would still show the 1 and fail the second round.
  for (int flag : {1, 0}) {
    EXPECT_EQ(MP_SetOverlayPriInfoFlag(h_, 3, flag, "ab"), MP_NOERROR);
    // The third number, 2, equals the length of "ab"; the record holds only doubles, so the text
    // itself is not compared. double(flag) is written out because a brace list does not allow an
    // int variable to narrow to double.
    EXPECT_EQ(R("SetOverlayPriInfoFlag"), (std::vector<double>{3, double(flag), 2}));
  }
}

TEST_F(Settings, ValuesReachTheModulesUnchanged) {
  // The handle has to be playing, since the flip, the expected frame rate and the display region
  // are refused with kOrder when idle.
  Enter(2);
  _MP_RECT_ rect{1, 2, 300, 200};
  int value = 0;
  EXPECT_EQ(MP_SetAGCParam(h_, 1, 30), MP_NOERROR);
  EXPECT_EQ(R("SetAGCParam"), (std::vector<double>{1, 30}));
  EXPECT_EQ(MP_SetHSParam(h_, 1, 2, 3), MP_NOERROR);
  EXPECT_EQ(R("SetHSParamShell"), (std::vector<double>{1, 2, 3}));
  // 2.0 is accepted where 2.5 is refused. Both 2.0f and the 12.5f further down convert to double
  // exactly, so plain equality works; a value such as 0.1f would not equal 0.1.
  EXPECT_EQ(MP_SetPrivateFatio(h_, 2.0f), MP_NOERROR);
  EXPECT_EQ(R("SetPrivateFatio"), (std::vector<double>{2.0}));
  // The low byte 0x64 is 100 and passes, while the refused 0x165 in the checks table ends in 0x65,
  // which is 101. The 0xFF higher up shows that the limit of 100 does not apply to that byte.
  EXPECT_EQ(MP_SetPosBGRectColor(h_, 0xFF0064, 0), MP_NOERROR);
  EXPECT_EQ(R("SetPosBGRectColor"), (std::vector<double>{0xFF0064, 0}));
  EXPECT_EQ(MP_VerticalFlip(h_, 1), MP_NOERROR);
  EXPECT_EQ(R("SetVerticalFlip"), (std::vector<double>{1}));
  EXPECT_EQ(MP_SetExpectedFrameRate(h_, 12.5f, 1), MP_NOERROR);
  EXPECT_EQ(R("SetExpectedFrameRate"), (std::vector<double>{12.5, 1}));
  // The type must have a bit of 0x30 set: 0x21 & 0x30 is 0x20, so it passes, while type 1 gives 0
  // and is refused. The sub value 15 is the largest accepted, as 16 is refused.
  EXPECT_EQ(MP_RenderPrivateDataEx(h_, 0x21, 15, 0), MP_NOERROR);
  EXPECT_EQ(R("RenderPrivateDataEx"), (std::vector<double>{0x21, 15, 0}));
  EXPECT_EQ(MP_SetVideoDisplayRegion(h_, &rect, 0, 0), MP_NOERROR);
  // The rectangle arrives spread into its four numbers, 1, 2, 300 and 200, after the two zeros.
  EXPECT_EQ(R("SetDisplayRegion"), (std::vector<double>{0, 0, 1, 2, 300, 200}));
  EXPECT_EQ(MP_FEC_3DRotateSpecialView(h_, 3, 1, &rect), MP_NOERROR);
  // Only the second entry is compared, the 1 passed after the 3. A 2 in that place is refused in
  // the checks table.
  EXPECT_EQ(R("FEC_3DRotateSpecialView")[1], 1);
  EXPECT_EQ(MP_SetDecodeERC(h_, 4), MP_NOERROR);
  EXPECT_EQ(D("SetDecodeERC"), (std::vector<double>{4}));
  EXPECT_EQ(MP_SetDecodeThreadNumber(h_, 8), MP_NOERROR);
  EXPECT_EQ(D("SetDecodeThreadNumber"), (std::vector<double>{8}));
  // The last argument picks the module that gets the call: 2 goes to the decoder and 4, below, to
  // the renderer, which is why one is read with D and the other with R. A 6 there is refused.
  EXPECT_EQ(MP_SwitchToWriteData(h_, 1, 2), MP_NOERROR);
  EXPECT_EQ(D("SwitchToWriteData"), (std::vector<double>{1, 2}));
  EXPECT_EQ(MP_SwitchToWriteData(h_, 1, 4), MP_NOERROR);
  EXPECT_EQ(R("SwitchToWriteData"), (std::vector<double>{1, 4}));
  // Module 3 is taken to the renderer, where the record's name has no Ex. Module 4 answers
  // kSupport in the checks table.
  EXPECT_EQ(MP_RegisterRunTimeInfoCBEx(h_, 3, nullptr, &value, 1), MP_NOERROR);
  EXPECT_EQ(R("RegisterRunTimeInfoCB")[2], 1);
  EXPECT_EQ(MP_RegisterAdditionDataCB(h_, 2049, nullptr, &value, 0), MP_NOERROR);
  EXPECT_EQ(R("RegisterAdditionDataCB")[0], 2049);
  uint32_t size = 77;
  uint8_t buffer[4];
  EXPECT_EQ(MP_GetPictureData(h_, 1, 90, buffer, &size, 5, 6, 7, 8), MP_NOERROR);
  const std::vector<double> pic = R("GetPictureData");
  // Eight entries, one for each argument after the handle, so entries 4 to 7 are the trailing 5,
  // 6, 7 and 8. This is an ASSERT because indexing a shorter vector below would be undefined
  // behaviour. Entries 2 and 3 belong to the buffer and the size pointer and are not compared.
  ASSERT_EQ(pic.size(), 8u);
  EXPECT_EQ(pic[0], 1);
  EXPECT_EQ(pic[1], 90);
  EXPECT_EQ(pic[4], 5);
  EXPECT_EQ(pic[7], 8);
  // The same variable is read while playing and again after the pause. It goes from 1 to 0, so the
  // second call must really have written its answer. The pause comes last because it changes the
  // state the settings above were made in.
  EXPECT_EQ(MP_GetSupportSwitchSoftDecode(h_, &value), MP_NOERROR);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(MP_Pause(h_, 1), MP_NOERROR);
  EXPECT_EQ(MP_GetSupportSwitchSoftDecode(h_, &value), MP_NOERROR);
  EXPECT_EQ(value, 0) << "not while paused";
}

// Runs on the closed handle from SetUp without Enter, because setting the video engine is accepted
// only in state 1; an opened handle answers kOrder.
TEST_F(Settings, VideoEngineAndSyncAnswers) {
  int engine = 0;
  EXPECT_EQ(MP_SetVideoEngine(h_, 4), MP_NOERROR) << "closed";
  EXPECT_EQ(MP_GetVideoEngine(h_, &engine), MP_NOERROR);
  EXPECT_EQ(engine, 4);
  EXPECT_EQ(MP_GetVideoEngine(h_, nullptr), kParameter);
  // Starts at -1 so that the 0 below proves the call wrote it. This query succeeds on a closed
  // handle with software decoding, unlike MP_GetNotSupportHDec, which answers kSupport there.
  int no_hard = -1;
  EXPECT_EQ(MP_GetSyncNotSupportHDec(h_, &no_hard), MP_NOERROR);
  EXPECT_EQ(no_hard, 0);
}

TEST_F(Settings, TwoWindowSlotsShareTheDisplayRegions) {
  // The three ints serve only for their distinct addresses, which stand for three different
  // windows.
  int a = 0, b = 0, c = 0;
  int slot = -1;
  // Slot 1 first: it takes region 0; slot 0 then takes region 1.
  EXPECT_EQ(MP_SetVideoWindow(h_, &a, 1, 0), MP_NOERROR);
  EXPECT_EQ(MP_SetVideoWindow(h_, &b, 0, 0), MP_NOERROR);
  // The search goes from region to slot: the second argument is the region index and the answer is
  // the slot whose window it holds. Regions are filled in the order windows arrive, whatever their
  // slot numbers, so after these two calls region 0 holds slot 1 and region 1 holds slot 0.
  EXPECT_EQ(MP_SearchRegionIdInWindowIndex(h_, 0, &slot), MP_NOERROR);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(MP_SearchRegionIdInWindowIndex(h_, 1, &slot), MP_NOERROR);
  EXPECT_EQ(slot, 0);
  // Removing region 0's window moves region 1's window there.
  EXPECT_EQ(MP_SetVideoWindow(h_, nullptr, 1, 0), MP_NOERROR);
  // With slot 1's window gone, one window is left and it must sit in region 0, so regions stay
  // packed from the front. Code that remembers a region index across a removal would therefore
  // point at the wrong window.
  EXPECT_EQ(MP_SearchRegionIdInWindowIndex(h_, 0, &slot), MP_NOERROR);
  EXPECT_EQ(slot, 0) << "slot 0 now owns region 0";
  // A different window for slot 0 replaces the old one in region 0.
  EXPECT_EQ(MP_SetVideoWindow(h_, &c, 0, 0), MP_NOERROR);
  // The answer names the slot and not the window, so this shows that the replacement kept slot 0
  // in region 0 and did not append a second region for it.
  EXPECT_EQ(MP_SearchRegionIdInWindowIndex(h_, 0, &slot), MP_NOERROR);
  EXPECT_EQ(slot, 0);
  // The freed slot 1 takes region 1 again.
  EXPECT_EQ(MP_SetVideoWindow(h_, &a, 1, 0), MP_NOERROR);
  EXPECT_EQ(MP_SearchRegionIdInWindowIndex(h_, 1, &slot), MP_NOERROR);
  EXPECT_EQ(slot, 1);
  // Only slots 0 and 1 exist, so 2 is refused even with a valid window.
  EXPECT_EQ(MP_SetVideoWindow(h_, &a, 2, 0), kParameter);
}

TEST_F(Settings, DisplayTypeKeepsItsBitsOnlyBesideAnother) {
  // Setting a display type needs a playing handle; when idle it is refused with kOrder.
  Enter(2);
  int type = 0;
  EXPECT_EQ(MP_GetDisplayType(h_, &type), MP_NOERROR);
  // Without any earlier call the type is 1.
  EXPECT_EQ(type, 1);
  // 2 and 4 are kept together and read back as 6. By contrast 1 | 2, which is 3, is refused in the
  // checks table, and so is 16.
  EXPECT_EQ(MP_SetDisplayType(h_, 2 | 4), MP_NOERROR);
  EXPECT_EQ(MP_GetDisplayType(h_, &type), MP_NOERROR);
  EXPECT_EQ(type, 6);
  // Starting from 6, an 8 on its own changes the stored value instead of replacing it: the 4 goes,
  // the 2 stays and the 8 is not stored, so the result is 2 and not 8.
  EXPECT_EQ(MP_SetDisplayType(h_, 8), MP_NOERROR);
  EXPECT_EQ(MP_GetDisplayType(h_, &type), MP_NOERROR);
  EXPECT_EQ(type, 2) << "bit 4 cleared beside 8; 8 alone is not kept";
  EXPECT_EQ(MP_GetDisplayType(h_, nullptr), kParameter);
}

TEST_F(Settings, FrameDoublingStartsAndEndsItsThread) {
  Enter(0);
  // Starts and ends a throwaway thread first, so that anything the process sets up along with a
  // thread start is already part of the snapshot below and isn't counted as the doubling thread.
  std::thread([] {}).join();
  // Taken after the open, so threads that belong to the opened stream are in the baseline and
  // later counts show only what came after it.
  const std::set<int> before = qv_testing::ThreadIds();
  EXPECT_EQ(MP_MotionFlow(h_, 1), MP_NOERROR);
  EXPECT_EQ(R("SetMotionFlowType"), (std::vector<double>{1}));
  EXPECT_EQ(qv_testing::ThreadsStartedSince(before), 1u);
  // Changing from type 1 to type 2 while doubling is on must reuse the running thread; the count
  // against the same baseline stays at 1, where a second start would make it 2.
  EXPECT_EQ(MP_MotionFlow(h_, 2), MP_NOERROR) << "already on";
  EXPECT_EQ(qv_testing::ThreadsStartedSince(before), 1u);
  EXPECT_EQ(MP_MotionFlow(h_, 0), MP_NOERROR);
  EXPECT_EQ(R("SetMotionFlowType"), (std::vector<double>{0}));
  // Waits for the thread list to return to the baseline instead of looking once, since a thread
  // that has ended may still be listed for a moment.
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "the doubling thread outlived its end";
  ASSERT_EQ(MP_Play(h_), MP_NOERROR);
  // A second baseline is needed because playing starts threads of its own, such as the read
  // thread, which would otherwise be added to the count of 1.
  const std::set<int> playing = qv_testing::ThreadIds();
  EXPECT_EQ(MP_MotionFlow(h_, 1), MP_NOERROR);
  EXPECT_EQ(qv_testing::ThreadsStartedSince(playing), 1u);
  EXPECT_EQ(MP_Stop(h_), MP_NOERROR);
  // Nothing called MP_MotionFlow with 0 this time, so the recorded 0 must come from the stop
  // itself.
  EXPECT_EQ(R("SetMotionFlowType"), (std::vector<double>{0})) << "stop ends frame doubling";
  // Compared with the first baseline and not with the playing one, so the threads that playing
  // started must be gone as well as the doubling thread.
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(before)) << "a thread outlived the stop";
  // The engine is switched after the stop, and the same type 1 that worked twice above is now
  // answered with kSupport.
  EXPECT_EQ(MP_SetDecodeEngine(h_, 1), MP_NOERROR);
  EXPECT_EQ(MP_MotionFlow(h_, 1), kSupport) << "hardware decoding";
}

}  // namespace
