// The port table and the port calls that need no stream: taking and freeing
// ports, refusals of bad and freed ports, error numbers, headers the live
// road hands to the handle, settings, and what a port answers before its first picture.
#include <gtest/gtest.h>

#include <vector>

#include "manager_test_util.h"
#include "playq7_api.h"

namespace {

// The tests pass 40 as the length of this header, so the vector must hold at least that many
// bytes. The defaults suit tests to which the formats don't matter; a second argument of 0x3002
// swaps in another audio format.
std::vector<uint8_t> RtpHeader(uint16_t video = 0x100, uint16_t audio = 0x2001) {
  return mp_test::Header(4, video, audio, 1, 16, 48000);
}

// Ports come from one table shared by the whole process, so a port left taken by one test would
// shift the numbers the next one gets. Each port from Take is recorded here and given back in
// TearDown.
class Ports : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result is ignored because a test may already have freed a recorded port itself.
    for (int32_t p : taken_) PlayQ7_FreePort(p);
  }
  int32_t Take() {
    int32_t port = -1;
    EXPECT_EQ(PlayQ7_GetPort(&port), 1);
    taken_.push_back(port);
    return port;
  }
  std::vector<int32_t> taken_;
};

TEST_F(Ports, ThirtyTwoPortsThenNoneAndAFreedPortComesBack) {
  // Relies on an empty table at the start: ports are handed out lowest first, so the i-th call
  // gets number i.
  for (int i = 0; i < PLAYQ7_MAX_PORTS; ++i) EXPECT_EQ(Take(), i);
  int32_t port = -1;
  EXPECT_EQ(PlayQ7_GetPort(&port), 0) << "the 33rd port";
  EXPECT_EQ(port, -1);
  ASSERT_EQ(PlayQ7_FreePort(5), 1);
  EXPECT_EQ(PlayQ7_FreePort(5), 0) << "freed twice";
  // Port 5 is the only free one, so it must be the one handed out. Its number is still in taken_
  // from the loop, so TearDown frees it although Take was not used.
  EXPECT_EQ(PlayQ7_GetPort(&port), 1);
  EXPECT_EQ(port, 5);
  EXPECT_EQ(PlayQ7_GetPort(nullptr), 0);
}

TEST_F(Ports, AFreedPortRefusesEveryCallAndBadPortsAreRefusedToo) {
  const int32_t port = Take();
  ASSERT_EQ(PlayQ7_FreePort(port), 1);
  taken_.clear();
  int32_t w = 0, h = 0;
  const std::vector<uint8_t> header = RtpHeader();
  EXPECT_EQ(PlayQ7_Play(port, nullptr), 0);
  EXPECT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 0);
  EXPECT_EQ(PlayQ7_InputData(port, header.data(), 40), 0);
  EXPECT_EQ(PlayQ7_GetPictureSize(port, &w, &h), 0);
  // The error call returns the invalid-port code as its own result, since a freed port has no
  // state to ask.
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_INVALID_PORT);
  for (int32_t bad : {-1, 32, 1000}) {
    EXPECT_EQ(PlayQ7_Play(bad, nullptr), 0) << bad;
    // The refusal is -1 here and not 0, because 0 is a valid open mode.
    EXPECT_EQ(PlayQ7_GetStreamOpenMode(bad), -1) << bad;
    EXPECT_EQ(PlayQ7_GetLastError(bad), PLAYQ7_INVALID_PORT) << bad;
  }
}

TEST_F(Ports, TheHandleJudgesHeadersAndThePortTheBufferSize) {
  const int32_t port = Take();
  // What a header holds is the handle's to judge: any system format opens.
  for (uint16_t system : {2, 3, 4}) {
    // From the second pass on, the port is still open from the pass before, and opening succeeds
    // without a close.
    const auto header = mp_test::Header(system, 0x100, 0x2001);
    EXPECT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1) << system;
  }
  const std::vector<uint8_t> good = RtpHeader();
  // 50 KiB is 51200 bytes, so 51199 is one too few; 51200 is accepted below. The upper limit is
  // tried the same way, with 102400001 refused and 102400000 accepted.
  EXPECT_EQ(PlayQ7_OpenStream(port, good.data(), 40, 51199), 0) << "buffer below 50 KiB";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_OpenStream(port, good.data(), 40, 102400001), 0) << "buffer above the top";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_OpenStream(port, good.data(), 40, 51200), 1);
  EXPECT_EQ(PlayQ7_OpenStream(port, RtpHeader(0x100, 0x3002).data(), 40, 102400000), 1)
      << "an open port closes and opens again (Opus)";
  // Opens are not counted: one close ends the stream after five successful opens, and the second
  // finds nothing to close.
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 0) << "nothing open";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
}

TEST_F(Ports, BeforeItsFirstPictureAPortAnswersCifAndHasNoSnapshot) {
  const int32_t port = Take();
  const std::vector<uint8_t> header = RtpHeader();
  ASSERT_EQ(PlayQ7_SetStreamOpenMode(port, 0), 1);
  EXPECT_EQ(PlayQ7_GetStreamOpenMode(port), 0);
  ASSERT_EQ(PlayQ7_OpenStream(port, header.data(), 40, 2 << 20), 1);
  // Display buffers are set between open and play.
  EXPECT_EQ(PlayQ7_SetDisplayBuf(port, 1), 1);
  EXPECT_EQ(PlayQ7_GetDisplayBuf(port), 1);
  EXPECT_EQ(PlayQ7_SetDisplayBuf(port, 4), 1);
  // Setting 4 returned success, so only reading the count back shows that 6 was stored.
  EXPECT_EQ(PlayQ7_GetDisplayBuf(port), 6) << "a count other than 1, 6 and 15 is kept as 6";
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  int32_t w = 0, h = 0;
  // Success here does not prove that a picture was decoded.
  EXPECT_EQ(PlayQ7_GetPictureSize(port, &w, &h), 1);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);
  uint8_t buf[64];
  uint32_t n = 0;
  EXPECT_EQ(PlayQ7_GetJPEG(port, buf, sizeof buf, &n), 0);
  EXPECT_EQ(PlayQ7_RefreshPlay(port), 0);
  EXPECT_EQ(PLAYQ7_GetDecodeEngine(port), 1);
  // The same header again changes nothing; junk is data the demuxer drops.
  EXPECT_EQ(PlayQ7_InputData(port, header.data(), 40), 1);
  const uint8_t junk[100] = {1, 2, 3};
  EXPECT_EQ(PlayQ7_InputData(port, junk, sizeof junk), 1);
  // Null data is the handle's end of input.
  EXPECT_EQ(PlayQ7_InputData(port, nullptr, 10), 1);
  EXPECT_EQ(PlayQ7_Stop(port), 1);
  EXPECT_EQ(PlayQ7_CloseStream(port), 1);
}

TEST_F(Ports, SettingsAreCheckedAndKept) {
  const int32_t port = Take();
  EXPECT_EQ(PlayQ7_SetScaleType(port, 11), 1);
  EXPECT_EQ(PlayQ7_SetScaleType(port, 5), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_SetRotateEffect(port, 3), 1);
  EXPECT_EQ(PlayQ7_SetRotateEffect(port, 4), 0);
  EXPECT_EQ(PlayQ7_SetVideoWindow(port, 2, nullptr), 0);
  const PLAYQ7_RECT empty{10, 10, 10, 20};
  EXPECT_EQ(PlayQ7_SetDisplayRegion(port, 0, &empty, nullptr, 1), 0);
  // A null region is accepted where an empty rectangle is refused.
  EXPECT_EQ(PlayQ7_SetDisplayRegion(port, 0, nullptr, nullptr, 1), 1);
  // Kinds are single bits taken one at a time: 3, which is 1 and 2 together, is refused.
  EXPECT_EQ(PlayQ7_RenderPrivateData(port, 3, 0), 0);
  for (int kind : {1, 2, 4, 8, 16, 32}) EXPECT_EQ(PlayQ7_RenderPrivateData(port, kind, 0), 1);
  EXPECT_EQ(PlayQ7_SetAVCExtendSPSFlag(port, 1), 1);
  EXPECT_EQ(PlayQ7_SetDisplayEngine(port, 8), 1);
  EXPECT_EQ(PlayQ7_SetAudioSessionInit(port, 0), 1);
  EXPECT_EQ(PlayQ7_SetAudioUnitMode(port, 1), 1);
  EXPECT_EQ(PlayQ7_SetDecodeERC(port, 1), 1);
  EXPECT_EQ(PlayQ7_SetAbsTimeFlag(port, 1), 1);
  EXPECT_EQ(PlayQ7_SetJpegQuality(150), 1);
  EXPECT_EQ(PlayQ7_OpenDebugLogByCB(5, nullptr, nullptr), 0);
  EXPECT_EQ(PlayQ7_OpenDebugLogByCB(4, nullptr, nullptr), 1);
  EXPECT_EQ(PlayQ7_GetSdkVersion(), static_cast<uint32_t>(PLAYQ7_SDK_VERSION));
}

}  // namespace
