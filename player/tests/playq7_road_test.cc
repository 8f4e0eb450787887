// The port table's states, the stream road (speed ladder, pause, windows,
// the re-open on a new media header run on the main queue), the parameter
// record's callbacks, the public error numbers and the port sound.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "manager_test_util.h"
#include "platform/dispatch_queue.h"
#include "playq7_api.h"

namespace {

// Tests change the audio code from 0x2001 to 0x3002 to get a header of the same length that
// differs from the one a port was opened with.
std::vector<uint8_t> RtpHeader(uint16_t video = 0x100, uint16_t audio = 0x2001) {
  return mp_test::Header(4, video, audio, 1, 16, 48000);
}

// Runs the main queue until everything queued so far has run.
void DrainMain() {
  // The flag is shared with the queued block, so it stays alive even if the wait times out and
  // this function returns first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  platform::MainQueue::Shared()->Async([done] { *done = true; });
  ASSERT_TRUE(
      platform::MainQueue::Shared()->RunUntil([done] { return done->load(); }, 20'000'000'000LL));
}

// These callbacks do nothing: the tests learn which one is registered from whether a competing
// setter is refused, not from calls.
void OnPlain(int32_t, char*, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {}
void OnEx(DISPLAY_INFO*) {}
void OnAddition(int32_t, AdditionDataInfo*, void*) {}
void OnEncrypt(int32_t, ENCRYPT_INFO*, void*, int32_t) {}
void OnAudio(int32_t, char*, int32_t, int32_t, void*) {}

class Road : public ::testing::Test {
 protected:
  // The queue is drained first, so that a re-open queued by a test cannot run during the next one.
  // The result of the free is ignored because a test may have freed its port already.
  void TearDown() override {
    DrainMain();
    for (int32_t p : taken_) PlayQ7_FreePort(p);
  }
  int32_t Take() {
    int32_t port = -1;
    EXPECT_EQ(PlayQ7_GetPort(&port), 1);
    taken_.push_back(port);
    return port;
  }
  // A port with a stream open by `header` (none: the handle collects the
  // data until it finds the stream), real-time (mode 0) or file-like (1).
  int32_t Open(std::vector<uint8_t> header = RtpHeader(), int mode = 0) {
    const int32_t port = Take();
    EXPECT_EQ(PlayQ7_SetStreamOpenMode(port, mode), 1);
    EXPECT_EQ(PlayQ7_OpenStream(port, header.empty() ? nullptr : header.data(),
                                static_cast<uint32_t>(header.size()), 2 << 20),
              1);
    return port;
  }
  // Steps up the ladder until the top refuses: how many steps were left.
  static int FastStepsLeft(int32_t port) {
    // Moves the port to its top speed and leaves the refused call's error behind, which callers
    // read next. The limit of 20 ends the loop if the ladder never refuses.
    int n = 0;
    while (PlayQ7_Fast(port) == 1 && n < 20) ++n;
    return n;
  }
  std::vector<int32_t> taken_;
};

TEST_F(Road, APortNamedBeforeItWasTakenIsTakenOnDemandAndSkipped) {
  // First in a fresh process: port 31 has never been taken.
  const int32_t fresh = PLAYQ7_MAX_PORTS - 1;
  EXPECT_EQ(PlayQ7_GetLastError(fresh), 0) << "a call takes the port on demand";
  std::vector<int32_t> got;
  int32_t port = -1;
  while (PlayQ7_GetPort(&port) == 1) got.push_back(port);
  // GetPort never handed out the port taken on demand, so it is added by hand; otherwise TearDown
  // would leave it in use for the following tests.
  taken_.insert(taken_.end(), got.begin(), got.end());
  taken_.push_back(fresh);
  for (int32_t p : got) EXPECT_NE(p, fresh) << "GetPort skips a port taken on demand";
  EXPECT_EQ(PlayQ7_GetPort(&port), 0) << "all 32 in use";
  EXPECT_EQ(PlayQ7_GetPort(nullptr), 0);
}

TEST_F(Road, PublicErrorNumbers) {
  const int32_t port = Take();
  const struct {
    uint32_t code;
    int number;
  } table[] = {
      {0, 0},           {0x8000000C, 0},  {0x80000008, 1},  {0x80000005, 2},  {0x8000000D, 2},
      {0x8000000A, 4},  {0x80000003, 6},  {0x80000002, 7},  {0x80000007, 11}, {0x8000000E, 11},
      {0x8000000F, 11}, {0x80000009, 19}, {0x8000000B, 22}, {0x80000006, 31}, {0x80000001, 32},
      {0x80000013, 33}, {0x80000015, 34}, {0x80000016, 35}, {0x500, 100},     {0x509, 109},
      {0x510, 110},     {0x515, 115},     {0x516, 1},       {0x517, 117},     {0x518, 118},
      {0x519, 2},       {0x80000004, 16}, {0x80000010, 16}, {0x50A, 16},      {0x1234, 16}};
  for (const auto& c : table) {
    JudgeReturnValue(port, 0x80000008);  // something else first
    // Only code 0 is judged a success. 0x8000000C returns 0 like other failures, although its
    // public number is also 0.
    EXPECT_EQ(JudgeReturnValue(port, static_cast<int>(c.code)), c.code == 0 ? 1 : 0);
    // A success leaves the stored error alone: for code 0 the number read is 1, put there by the
    // 0x80000008 call just before, and not the 0 in the table.
    EXPECT_EQ(PlayQ7_GetLastError(port), c.code == 0 ? 1 : c.number) << std::hex << c.code;
  }
  // Relies on 0x1234 being the last row, since that row left the 16 behind.
  EXPECT_EQ(PlayQ7_GetLastError(port), 16) << "reading does not clear it";
  EXPECT_EQ(PlayQ7_GetLastError(-1), PLAYQ7_INVALID_PORT);
  EXPECT_EQ(PlayQ7_GetLastError(32), PLAYQ7_INVALID_PORT);
}

TEST_F(Road, SpeedLadderPauseAndWindows) {
  const int32_t port = Open(RtpHeader(), 1);  // a real-time stream keeps speed 1
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  // Seven doublings lead from 1 to 128; the eighth call is refused and stores the error checked
  // next.
  EXPECT_EQ(FastStepsLeft(port), 7) << "1 -> 2 -> ... -> 128";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR) << "no step above 128";
  EXPECT_EQ(PlayQ7_SpeedNormal(port), 1);
  int down = 0;
  while (PlayQ7_Slow(port) == 1 && down < 20) ++down;
  EXPECT_EQ(down, 4) << "1 -> -2 -> -4 -> -8 -> -16";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
  // From -16 three steps up give -8, -4 and -2. The fourth goes straight to 1, with no -1 or 0
  // between, and the seven steps counted afterwards confirm that the port stood at 1.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PlayQ7_Fast(port), 1);  // back to -2
  EXPECT_EQ(PlayQ7_Fast(port), 1) << "-2 -> 1";
  EXPECT_EQ(FastStepsLeft(port), 7) << "at 1 again";
  EXPECT_EQ(PlayQ7_SpeedNormal(port), 1);

  EXPECT_EQ(PlayQ7_Pause(port, 2), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_Pause(port, 1), 1);
  EXPECT_EQ(PlayQ7_Pause(port, 0), 1);
  int view = 0;
  EXPECT_EQ(PlayQ7_SetVideoWindow(port, 2, &view), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_SetVideoWindow(port, 1, &view), 1);
  EXPECT_EQ(PlayQ7_SetVideoWindow(port, 1, nullptr), 1);
  EXPECT_EQ(PlayQ7_CloseFile(port), 0) << "a stream port has no file open";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
  EXPECT_EQ(PlayQ7_Stop(port), 1);
}

TEST_F(Road, ARepeatedHeaderDoesNothingAndOtherLengthsAreData) {
  const auto header = RtpHeader();
  const int32_t port = Open(header);
  ASSERT_EQ(PlayQ7_Play(port, nullptr), 1);
  EXPECT_EQ(PlayQ7_InputData(port, header.data(), 40), 1);
  // The content differs from the open header on purpose: had either of the two lengths been taken
  // for a header, it would have led to a re-open. The added byte makes 41 bytes readable.
  std::vector<uint8_t> longer = RtpHeader(0x100, 0x3002);
  longer.push_back(0);
  EXPECT_EQ(PlayQ7_InputData(port, longer.data(), 39), 1) << "39 bytes are data";
  EXPECT_EQ(PlayQ7_InputData(port, longer.data(), 41), 1) << "41 bytes are data";
  DrainMain();
  // The count means something only after the drain, because a re-open is queued and would not show
  // before.
  EXPECT_EQ(PlayQ7ReopenCount(port), 0);
}

// The handle takes a changed header in its stream itself while it plays one
// (its comparison answers "handled"); a port whose handle opened without a
// header, or cannot compare, is re-opened by the port layer.
TEST_F(Road, ANewHeaderReopensAfterTheCallKeepingItsCallbacks) {
  const int32_t port = Open({}, 1);
  int view = 0;
  ASSERT_EQ(PlayQ7_SetDisplayCallBack(port, OnPlain), 1);
  ASSERT_EQ(PlayQ7_SetAdditionDataCallBack(port, 6, OnAddition, nullptr), 1);
  ASSERT_EQ(PlayQ7_Play(port, &view), 1);
  std::vector<uint8_t> next = RtpHeader(0x100, 0x3002);
  const int before = PlayQ7ReopenCount(port);
  EXPECT_EQ(PlayQ7_InputData(port, next.data(), 40), 1);
  // Assigning 40 bytes to a vector that already holds 40 overwrites the same storage, so a late
  // read through the old pointer would find 0xEE instead of a header.
  next.assign(40, 0xEE);  // the caller's buffer is not read later
  EXPECT_EQ(PlayQ7ReopenCount(port), before) << "nothing runs before the main queue does";
  DrainMain();
  EXPECT_EQ(PlayQ7ReopenCount(port), before + 1);
  // The plain and the Ex display callback exclude each other, so this refusal proves that the
  // re-open put the plain one back.
  EXPECT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnEx, nullptr), 0) << "the plain callback is back";
  EXPECT_EQ(PlayQ7_CloseStream(port), 1) << "a stream is open";
}

TEST_F(Road, TheDisplayExCallbackOfTheBridgeSurvivesAReopen) {
  const int32_t port = Take();
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnEx, this), 1);
  // Opened without a header, so that the port layer does the re-open itself, and only after the
  // callback was set, so the callback has to last through both the open and the re-open.
  ASSERT_EQ(PlayQ7_OpenStream(port, nullptr, 0, 2 << 20), 1);
  const auto next = RtpHeader(0x100, 0x3002);
  const int before = PlayQ7ReopenCount(port);
  EXPECT_EQ(PlayQ7_InputData(port, next.data(), 40), 1);
  DrainMain();
  ASSERT_EQ(PlayQ7ReopenCount(port), before + 1);
  EXPECT_EQ(PlayQ7_SetDisplayCallBack(port, OnPlain), 0) << "the Ex callback is still set";
}

TEST_F(Road, QueuedStepsOfAFreedPortLeaveItsNextOwnerAlone) {
  const int32_t port = Open({});
  const auto next = RtpHeader(0x100, 0x3002);
  EXPECT_EQ(PlayQ7_InputData(port, next.data(), 40), 1);
  // The free comes before the queue has run, so the re-open is still pending under a port number
  // that is about to have a new owner.
  ASSERT_EQ(PlayQ7_FreePort(port), 1);
  // Take() records the same number again, so the old entry is dropped.
  taken_.clear();
  const int32_t again = Take();
  ASSERT_EQ(again, port) << "the lowest free port";
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(again, OnEx, nullptr), 1);
  const int before = PlayQ7ReopenCount(again);
  DrainMain();
  EXPECT_EQ(PlayQ7ReopenCount(again), before);
  // A stale re-open would have opened a stream here, and this close would then have returned 1.
  EXPECT_EQ(PlayQ7_CloseStream(again), 0) << "nothing was opened on it";
  EXPECT_EQ(PlayQ7_SetDisplayCallBack(again, OnPlain), 0) << "its callback is untouched";
}

TEST_F(Road, CallbackRulesAndWhatACloseKeeps) {
  const int32_t port = Open();
  ASSERT_EQ(PlayQ7_SetDisplayCallBackEx(port, OnEx, nullptr), 1);
  EXPECT_EQ(PlayQ7_SetDisplayCallBack(port, OnPlain), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
  EXPECT_EQ(PlayQ7_SetAdditionDataCallBack(port, 8, OnAddition, nullptr), 0);
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_NOT_SUPPORT);
  EXPECT_EQ(PlayQ7_SetAdditionDataCallBack(port, 258, OnAddition, nullptr), 1) << "an Ex kind";
  EXPECT_EQ(PlayQ7_SetDecCBStream(port, 0), 0);
  EXPECT_EQ(PlayQ7_SetDecCBStream(port, 4), 0);
  // Both 0 and 4 lie outside the accepted range; the error read here comes from the call with 4.
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_SetDecCBStream(port, 2), 1);
  ASSERT_EQ(PlayQ7_RegisterAudioDataCallBack(port, OnAudio, nullptr), 1);
  EXPECT_EQ(PlayQ7_SetJpegQuality(150), 1);
  // An out-of-range quality is not reported: the call with 150 returns 1, yet the port reads 80.
  EXPECT_EQ(PlayQ7JpegQuality(port), 80);
  EXPECT_EQ(PlayQ7_SetJpegQuality(30), 1);
  // The setter names no port and reaches all 32 entries, including ports that nobody has taken.
  // The close below sets back only its own port.
  for (int p = 0; p < PLAYQ7_MAX_PORTS; ++p) EXPECT_EQ(PlayQ7JpegQuality(p), 30) << p;
  ASSERT_EQ(PlayQ7_CloseStream(port), 1);
  EXPECT_EQ(PlayQ7JpegQuality(port), 80) << "a close sets the quality back";
  EXPECT_EQ(PlayQ7_SetDisplayCallBack(port, OnPlain), 1) << "the Ex callback went with the close";
  // Depends on the line before, which has just registered the plain callback that causes this
  // refusal.
  EXPECT_EQ(PlayQ7_SetEncryptTypeCallBack(port, 0, OnEncrypt, nullptr), 0)
      << "refused beside a plain display callback";
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_ORDER_ERROR);
  // The quality set above applies to every port and would outlast this test.
  PlayQ7_SetJpegQuality(80);
}

TEST_F(Road, ExclusiveAndSharedSound) {
  const int32_t a = Open(), b = Open(), c = Open();
  EXPECT_EQ(PlayQ7_StopSound(), 0) << "no exclusive port";
  ASSERT_EQ(PlayQ7_PlaySound(a), 1);
  EXPECT_EQ(PlayQ7_PlaySound(a), 1) << "twice";
  EXPECT_EQ(PlayQ7SoundPort(), a);
  ASSERT_EQ(PlayQ7_PlaySound(b), 1) << "equal priorities: the newer takes it";
  EXPECT_EQ(PlayQ7SoundPort(), b);
  EXPECT_EQ(PlayQ7SoundOn(a), 0);
  EXPECT_EQ(PlayQ7SoundOn(b), 1);
  // The holder is raised first, to 5, and the challenger then gets 3, so the next PlaySound
  // compares 3 with 5 and is refused.
  ASSERT_EQ(PlayQ7_SetAudioPriority(b, 5), 1);
  ASSERT_EQ(PlayQ7_SetAudioPriority(a, 3), 1);
  EXPECT_EQ(PlayQ7_PlaySound(a), 0) << "a lower priority is refused";
  // A caller cannot learn of this refusal from the error number, only from the return value.
  EXPECT_EQ(PlayQ7_GetLastError(a), 0) << "and reads as no error";
  EXPECT_EQ(PlayQ7SoundPort(), b);
  EXPECT_EQ(PlayQ7_StopSoundEx(a), 0) << "a does not hold it";
  EXPECT_EQ(PlayQ7_StopSoundEx(b), 1);
  EXPECT_EQ(PlayQ7SoundPort(), -1);
  EXPECT_EQ(PlayQ7_PlaySoundShare(a), 1);
  EXPECT_EQ(PlayQ7_PlaySoundShare(c), 1);
  EXPECT_EQ(PlayQ7SoundOn(a) + PlayQ7SoundOn(c), 2);
  EXPECT_EQ(PlayQ7SoundPort(), -1) << "shared sound leaves the exclusive port";
  // Unlike the exclusive call, which may be repeated, a second share on the same port is an error.
  EXPECT_EQ(PlayQ7_PlaySoundShare(a), 0);
  EXPECT_EQ(PlayQ7_GetLastError(a), PLAYQ7_ORDER_ERROR);
  EXPECT_EQ(PlayQ7_StopSoundShare(a), 1);
  EXPECT_EQ(PlayQ7_StopSoundShare(a), 0);
  // Port c still has shared sound on, so the check looks at the port itself and not at whether
  // anything is playing.
  EXPECT_EQ(PlayQ7_AdjustWaveAudio(a, 10), 0) << "no sound on";
  EXPECT_EQ(PlayQ7_GetLastError(a), PLAYQ7_ORDER_ERROR);
  // A priority of 40 is accepted and stored, and the call returns 1, but it also leaves a
  // parameter error behind.
  EXPECT_EQ(PlayQ7_SetAudioPriority(c, 40), 1);
  EXPECT_EQ(PlayQ7AudioPriority(c), 40);
  EXPECT_EQ(PlayQ7_GetLastError(c), PLAYQ7_PARA_OVER);
  EXPECT_EQ(PlayQ7_FreePort(c), 1);
  EXPECT_EQ(PlayQ7SoundOn(c), 0) << "freeing switches its shared sound off";
  int32_t again = -1;
  ASSERT_EQ(PlayQ7_GetPort(&again), 1);
  taken_.push_back(again);
  // Priority does not pass to a later owner: c was freed while holding 40, and a port taken
  // afterwards starts at 0.
  EXPECT_EQ(PlayQ7AudioPriority(again), 0);
  m_bInitSessionFlag = 0;
  EXPECT_EQ(PlayQ7_CloseAudioDevice(a), 0) << "no session set up";
  // The order error read here is still the one left by AdjustWaveAudio on port a.
  EXPECT_EQ(PlayQ7_GetLastError(a), PLAYQ7_ORDER_ERROR) << "and nothing stored";
  PlayQ7SetSystemForTest(14.0f, true);
  // With system 14.0 mode 1 is refused while mode 0 is accepted; with 13.5 mode 1 is accepted too.
  EXPECT_EQ(PlayQ7_SetAudioUnitMode(a, 1), 0);
  EXPECT_EQ(PlayQ7_GetLastError(a), PLAYQ7_NOT_SUPPORT);
  EXPECT_EQ(PlayQ7_SetAudioUnitMode(a, 0), 1);
  PlayQ7SetSystemForTest(13.5f, true);
  EXPECT_EQ(PlayQ7_SetAudioUnitMode(a, 1), 1);
  // The system setting belongs to no port and stays in force after the test, so the last call
  // decides what later tests run with.
  PlayQ7SetSystemForTest(16.0f, false);
}

TEST_F(Road, BadPortsTakeNoLockAndFreedPortsRefuse) {
  // These are the two numbers next to the valid range 0 to 31. GetDisplayBuf reports failure as
  // -1, where the other calls here return 0.
  for (int32_t bad : {-1, 32}) {
    EXPECT_EQ(PlayQ7_Pause(bad, 0), 0);
    EXPECT_EQ(PlayQ7_Fast(bad), 0);
    EXPECT_EQ(PlayQ7_StopSoundEx(bad), 0);
    EXPECT_EQ(PlayQ7_CloseAudioDevice(bad), 0);
    EXPECT_EQ(PlayQ7_GetDisplayBuf(bad), -1);
    EXPECT_EQ(PlayQ7_FreePort(bad), 0);
  }
  const int32_t port = Take();
  ASSERT_EQ(PlayQ7_FreePort(port), 1);
  taken_.clear();
  EXPECT_EQ(PlayQ7_FreePort(port), 0) << "twice";
  EXPECT_EQ(PlayQ7_Play(port, nullptr), 0);
  EXPECT_EQ(PlayQ7_PlaySound(port), 0);
  EXPECT_EQ(PlayQ7_SetDisplayCallBack(port, OnPlain), 0);
  // A freed port is not taken again by this call, unlike one that was never taken, which
  // GetLastError takes on demand.
  EXPECT_EQ(PlayQ7_GetLastError(port), PLAYQ7_INVALID_PORT);
}

// CollectLine reaches the test's vector through this pointer and drops lines while it is null.
std::vector<std::string>* g_lines = nullptr;
void CollectLine(int, int, int, const char* text, int) {
  if (g_lines != nullptr) g_lines->push_back(text);
}

TEST_F(Road, TheSecretKeyIsLoggedByKindAndLengthOnly) {
  const int32_t port = Open({});
  std::vector<std::string> lines;
  g_lines = &lines;
  ASSERT_EQ(PlayQ7_OpenDebugLogByCB(0, CollectLine, nullptr), 1);
  // Sixteen characters of 8 bits make the 128 passed as the length.
  const char key[] = "0123456789abcdef";
  PlayQ7_SetSecretKey(port, 1, key, 128);
  // The callback is removed before the pointer is cleared and the lines are read, as the vector
  // has no lock of its own.
  PlayQ7_OpenDebugLogByCB(0, nullptr, nullptr);
  g_lines = nullptr;
  bool seen = false;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find(key), std::string::npos) << l;
    // Without this check the test would also pass if nothing had been logged at all.
    seen = seen || l.find("Zozorudiv PlayQ7_SetSecretKey key type:1") != std::string::npos;
  }
  EXPECT_TRUE(seen) << "the line is written, without the key";
}

}  // namespace
