// The AR_* output against the audio unit stand-in: manual ticks drive the unit's periods, the
// sink's WAV files show what the unit played.
#include "ar_api.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_manager.h"
#include "open_al.h"
#include "platform/audio_session.h"
#include "platform/audio_unit.h"
#include "platform/c_audio_session.h"
#include "platform/documents.h"

namespace {

// The codes lie above INT_MAX, so the casts make them the negative ints that the AR_* calls
// return. kNotSetUp also answers input while the output is paused.
constexpr int kFull = static_cast<int>(0x8000000F);
constexpr int kNotSetUp = static_cast<int>(0x8000000D);
constexpr int kNullHandle = static_cast<int>(0x80000000);

// Polls pred until it holds or 30 seconds pass; the yield lets the thread that changes the state
// run.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// 16-bit PCM takes 2 bytes a channel per frame, so 16,000 Hz mono is 32,000 bytes a second and a
// 10 ms period of the unit takes 320.
WAVEFORMATEX_PCM Format(uint32_t rate, uint16_t channels) {
  WAVEFORMATEX_PCM f{};
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<uint16_t>(2 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Steps by 7 modulo 256: 1, 8, 15 and so on. As 7 and 256 share no factor, a value returns only
// after 256 bytes, so a shift by fewer bytes shows in a comparison.
std::vector<uint8_t> Ramp(size_t n, uint8_t start = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
  return v;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Keeps one handle and one temporary directory per test; the dumps and the unit's WAV files both
// land there. AR_DestroyHandle clears h_, so a test may destroy the handle and create another.
class ArOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ar_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::SetDocumentDirectory(dir_);
    platform::AudioUnit::SetOutputSinkDirectory(dir_);
    platform::AudioUnit::SetManualTick(true);
    // Session state outlives a handle. These three resets keep one test's category and its set-up
    // flag from deciding what the next test sees.
    platform::AudioSession::Shared().Reset();
    platform::CAudioSessionReset();
    COpenAL::ResetSessionFlagForTesting();
  }
  void TearDown() override {
    // The handle goes before its directory does. If the test has already destroyed it, this call
    // just returns the null-handle code, which is ignored here.
    AR_DestroyHandle(&h_);
    platform::AudioUnit::SetManualTick(false);
    platform::AudioUnit::SetOutputSinkDirectory("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // The 3 is the port, seen again as Channel03 in the dump names. A failed ASSERT returns from
  // this helper only, not from the calling test.
  void Open(uint32_t rate = 16000, uint16_t channels = 1) {
    ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 3, 2), 0);
    const WAVEFORMATEX_PCM f = Format(rate, channels);
    ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
  }
  COpenAL* Out() { return static_cast<CAudioManager*>(h_)->output(); }
  // The dispatched first start has run: the unit waits for ticks.
  void WaitStarted() {
    ASSERT_TRUE(Eventually([] { return platform::AudioUnit::ManualOutputCount() > 0; }));
  }
  // Exactly one unit must be running at each tick, so call WaitStarted() first: the unit's first
  // start is dispatched and may not have run yet.
  void Tick(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);
  }
  // The PCM of the one unit's sink file, once the handle is gone.
  std::vector<uint8_t> Played() {
    // Destroying the handle ends the unit's writing before the file is read, so Played() has to be
    // the last use of h_ in a test. The 44 bytes dropped below are the WAV header.
    AR_DestroyHandle(&h_);
    std::vector<uint8_t> wav;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "unit-", 5) == 0) {
        EXPECT_TRUE(wav.empty()) << "one unit only";
        wav = ReadFile(dir_ + "/" + e->d_name);
      }
    }
    closedir(d);
    if (wav.size() < 44) return {};
    return std::vector<uint8_t>(wav.begin() + 44, wav.end());
  }

  std::string dir_;
  void* h_ = nullptr;
};

// From 640 bytes up the expected ring is 24 times the first block: 640 * 24 = 15,360 and 3,200 *
// 24 = 76,800. Below that it is 5,120, so 639 and 640 pin the boundary. Each case needs a new
// handle, because the first block settles the size.
TEST_F(ArOutput, RingIsSizedByTheFirstBlock) {
  const struct {
    int first;
    uint32_t ring;
  } kCases[] = {{600, 5120}, {639, 5120}, {640, 15360}, {3200, 76800}};
  for (const auto& c : kCases) {
    Open();
    const auto block = Ramp(c.first);
    EXPECT_EQ(AR_InputData(h_, block.data(), c.first), 0);
    EXPECT_EQ(Out()->ring_size(), c.ring) << c.first;
    // A later, larger block keeps the size.
    const auto big = Ramp(c.first * 2);
    AR_InputData(h_, big.data(), c.first * 2);
    EXPECT_EQ(Out()->ring_size(), c.ring);
    AR_DestroyHandle(&h_);
  }
}

// Equal read and write positions mean an empty ring. A completely full one would look the same, so
// the ring takes at most its size less one.
TEST_F(ArOutput, OneByteAlwaysStaysFree) {
  Open();
  const auto first = Ramp(100);
  ASSERT_EQ(AR_InputData(h_, first.data(), 100), 0);  // ring 5120
  WaitStarted();
  Tick(1);  // 320 bytes wanted: the ring is empty again, positions at 100
  ASSERT_EQ(Out()->queued_bytes(), 0u);
  const auto all = Ramp(5120);
  EXPECT_EQ(AR_InputData(h_, all.data(), 5120), kFull);
  EXPECT_EQ(Out()->queued_bytes(), 0u) << "nothing of a refused block is written";
  // Both positions are at 100, so 5,119 bytes wrap the write position to (100 + 5,119) % 5,120 =
  // 99, just behind the read position.
  EXPECT_EQ(AR_InputData(h_, all.data(), 5119), 0);
  EXPECT_EQ(Out()->queued_bytes(), 5119u);
  const auto one = Ramp(1);
  EXPECT_EQ(AR_InputData(h_, one.data(), 1), kFull);
  // A block as large as the ring or larger is refused whatever the ring holds.
  AR_EmptyBuffer(h_);
  const auto huge = Ramp(6000);
  EXPECT_EQ(AR_InputData(h_, huge.data(), 6000), kFull);
}

TEST_F(ArOutput, BlocksWrapAtTheRingsEndAndPlayInOrder) {
  Open();  // 16 kHz mono: 320 bytes a period
  std::vector<uint8_t> sent;
  const auto a = Ramp(600, 1);
  ASSERT_EQ(AR_InputData(h_, a.data(), 600), 0);  // ring 5120
  sent.insert(sent.end(), a.begin(), a.end());
  WaitStarted();
  // 4,000 bytes then 1,000 more: the second block crosses the end of the ring.
  const auto b = Ramp(4000, 50);
  ASSERT_EQ(AR_InputData(h_, b.data(), 4000), 0);
  sent.insert(sent.end(), b.begin(), b.end());
  Tick(14);  // 4,480 bytes played, 120 left
  const auto c = Ramp(1000, 90);
  // The write position is 4,600, so 520 bytes go up to the ring's end and 480 to its start. With
  // only 120 bytes still queued, nothing unread is overwritten.
  ASSERT_EQ(AR_InputData(h_, c.data(), 1000), 0);
  sent.insert(sent.end(), c.begin(), c.end());
  Tick(6);
  const std::vector<uint8_t> played = Played();
  // Twenty periods take 6,400 bytes and 5,600 were sent, so the last 800 must be silence.
  ASSERT_EQ(played.size(), 20u * 320);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), played.begin()));
  for (size_t i = sent.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
}

// Calls the render callback directly instead of ticking, so the test can choose the buffer: 1,024
// frames, or 2,048 bytes, against 500 queued. The 0xAB filling exposes a tail that the callback
// leaves untouched.
TEST_F(ArOutput, ShortRingIsFilledWithSilence) {
  Open();
  const auto block = Ramp(500);
  ASSERT_EQ(AR_InputData(h_, block.data(), 500), 0);
  std::vector<uint8_t> out(2048, 0xAB);
  platform::AudioBufferList list;
  list.number_buffers = 1;
  list.buffers[0].number_channels = 1;
  list.buffers[0].data_byte_size = 2048;
  list.buffers[0].data = out.data();
  ASSERT_EQ(COpenAL::SAudioUnitPlayCB(Out(), nullptr, nullptr, 0, 1024, &list), 0);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin()));
  for (size_t i = 500; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(Out()->queued_bytes(), 0u);
  EXPECT_EQ(COpenAL::SAudioUnitPlayCB(nullptr, nullptr, nullptr, 0, 1024, &list),
            static_cast<int>(0x80000001));
  EXPECT_EQ(COpenAL::SAudioUnitPlayCB(Out(), nullptr, nullptr, 0, 1024, nullptr),
            static_cast<int>(0x80000008));
}

TEST_F(ArOutput, InputIsRefusedBeforeSetUpAndWhilePausedYetQueuedBytesPlay) {
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  const auto block = Ramp(640);
  EXPECT_EQ(AR_InputData(h_, block.data(), 640), kNotSetUp);
  const WAVEFORMATEX_PCM f = Format(16000, 1);
  ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
  ASSERT_EQ(AR_InputData(h_, block.data(), 640), 0);
  // Pausing closes the input while the unit keeps running: the 640 queued bytes fill two periods
  // and the third is silent, 960 bytes in all.
  ASSERT_EQ(AR_Stop(h_), 0);
  EXPECT_EQ(AR_InputData(h_, block.data(), 640), kNotSetUp);
  WaitStarted();
  Tick(3);
  const std::vector<uint8_t> played = Played();
  ASSERT_EQ(played.size(), 960u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), played.begin()));
  for (size_t i = 640; i < played.size(); ++i) ASSERT_EQ(played[i], 0);
}

TEST_F(ArOutput, BadBlocksGetTheirCodes) {
  Open();
  const auto block = Ramp(64);
  EXPECT_EQ(AR_InputData(h_, block.data(), 0), static_cast<int>(0x80000008));
  EXPECT_EQ(AR_InputData(h_, block.data(), -5), static_cast<int>(0x80000008));
  EXPECT_EQ(AR_InputData(h_, nullptr, 64), static_cast<int>(0x80000008));
  AR_DestroyHandle(&h_);
  // A zero rate cannot set up the unit.
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  WAVEFORMATEX_PCM f = Format(0, 1);
  EXPECT_EQ(AR_SetParam(h_, &f, 0), static_cast<int>(0x80000008));
  EXPECT_EQ(AR_SetParam(h_, nullptr, 0), kNotSetUp);
  AR_DestroyHandle(&h_);
  // A first block whose ring would be absurdly large is refused, not allocated.
  Open();
  // Only 64 bytes stand behind this pointer, so the length must be refused before anything is
  // copied. At 24 times the block, the ring would need about 51.5 billion bytes, more than its
  // 32-bit size can express.
  EXPECT_EQ(AR_InputData(h_, block.data(), 0x7FFFFFFF), static_cast<int>(0x80000003));
}

// Each injected failure is used up by one AR_SetParam call, first in finding the unit, then in
// creating it. Neither spoils the handle: the third call succeeds on the same one.
TEST_F(ArOutput, UnitFailuresAreReported) {
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  const WAVEFORMATEX_PCM f = Format(8000, 1);
  platform::AudioUnit::InjectFindFailure(1);
  EXPECT_EQ(AR_SetParam(h_, &f, 0), static_cast<int>(0x80000003));
  platform::AudioUnit::InjectNewFailure(1);
  EXPECT_EQ(AR_SetParam(h_, &f, 0), static_cast<int>(0x80000003));
  // The format stays the first one given; the next try sets up.
  EXPECT_EQ(AR_SetParam(h_, &f, 0), 0);
  AR_DestroyHandle(&h_);
  // A format the unit cannot play (three channels) is refused, not played as another.
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  const WAVEFORMATEX_PCM three = Format(8000, 3);
  EXPECT_EQ(AR_SetParam(h_, &three, 0), static_cast<int>(0x80000008));
}

// Choice 0 gives playback without the speaker override. Choice 1, the out-of-range 7 and no choice
// at all (-1 skips the setter) give play-and-record with it. The C session record and the shared
// session object must agree.
TEST_F(ArOutput, SessionCategoryFollowsTheGivenChoice) {
  const struct {
    int given;  // -1 none
    uint32_t category;
    uint32_t speaker;
    platform::AudioSessionCategory shared;
  } kCases[] = {
      {0, platform::kAudioSessionCategory_MediaPlayback, 0,
       platform::AudioSessionCategory::kPlayback},
      {1, platform::kAudioSessionCategory_PlayAndRecord, 1,
       platform::AudioSessionCategory::kPlayAndRecord},
      {7, platform::kAudioSessionCategory_PlayAndRecord, 1,
       platform::AudioSessionCategory::kPlayAndRecord},
      {-1, platform::kAudioSessionCategory_PlayAndRecord, 1,
       platform::AudioSessionCategory::kPlayAndRecord},
  };
  for (const auto& c : kCases) {
    platform::AudioSession::Shared().Reset();
    platform::CAudioSessionReset();
    COpenAL::ResetSessionFlagForTesting();
    ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
    if (c.given >= 0) {
      ASSERT_EQ(AR_SetAudioSessionCategory(h_, c.given), 0);
    }
    const WAVEFORMATEX_PCM f = Format(8000, 1);
    ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
    const platform::CAudioSessionRecord r = platform::CAudioSessionState();
    EXPECT_EQ(r.category, c.category) << c.given;
    EXPECT_EQ(r.speaker_override, c.speaker) << c.given;
    EXPECT_EQ(r.bluetooth_override, 1u);
    EXPECT_TRUE(r.active);
    EXPECT_EQ(platform::AudioSession::Shared().category(), c.shared);
    AR_DestroyHandle(&h_);
    // The session is set up once a process.
    ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
    ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
    EXPECT_EQ(platform::CAudioSessionState().category_sets, 1);
    AR_DestroyHandle(&h_);
  }
}

TEST_F(ArOutput, SessionWithoutTheOutputsOwnSetUpIsLeftAlone) {
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  // Has to come before AR_SetParam, since that call is where the session gets set up.
  ASSERT_EQ(AR_SetInitAudioSession(h_, 0), 0);
  const WAVEFORMATEX_PCM f = Format(8000, 1);
  ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
  EXPECT_EQ(platform::CAudioSessionState().category_sets, 0);
}

// The reset acts only when the shared session's category no longer matches the output's choice.
// category_sets shows which happened: it stays 1 while nothing has changed and reaches 2 after the
// switch to ambient.
TEST_F(ArOutput, CategoryChangedOutsideIsSetUpAgain) {
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  ASSERT_EQ(AR_SetAudioSessionCategory(h_, 1), 0);
  const WAVEFORMATEX_PCM f = Format(8000, 1);
  ASSERT_EQ(AR_SetParam(h_, &f, 0), 0);
  ASSERT_EQ(platform::CAudioSessionState().category_sets, 1);
  // Unchanged: nothing happens.
  ASSERT_EQ(AR_ResetAudioSessionCategory(h_), 0);
  EXPECT_EQ(platform::CAudioSessionState().category_sets, 1);
  platform::AudioSession::Shared().SetCategory(platform::AudioSessionCategory::kAmbient, 0);
  ASSERT_EQ(AR_ResetAudioSessionCategory(h_), 0);
  EXPECT_EQ(platform::CAudioSessionState().category_sets, 2);
  EXPECT_EQ(platform::AudioSession::Shared().category(),
            platform::AudioSessionCategory::kPlayAndRecord);
  EXPECT_EQ(platform::CAudioSessionState().speaker_override, 1u);
}

TEST_F(ArOutput, VersionVolumeAndSmallCalls) {
  // AR_GetVersion wants a pointer to a string pointer that is itself not null, so v starts as "x";
  // null_text below is refused just like a null argument.
  const char* v = "x";
  EXPECT_EQ(AR_GetVersion(&v), 0);
  EXPECT_STREQ(v, "Audio_1.0.1.4");
  const char* null_text = nullptr;
  EXPECT_EQ(AR_GetVersion(&null_text), static_cast<int>(0x80000003));
  EXPECT_EQ(AR_GetVersion(nullptr), static_cast<int>(0x80000003));
  EXPECT_EQ(AR_CreateHandle(nullptr, nullptr, 0, 2), static_cast<int>(0x80000003));
  EXPECT_EQ(AR_CreateHandle(&h_, nullptr, 0, 1), static_cast<int>(0x80000003));
  ASSERT_EQ(AR_CreateHandle(&h_, nullptr, 0, 2), 0);
  uint16_t vol = 0;
  EXPECT_EQ(AR_GetVolume(h_, &vol), 0);
  EXPECT_EQ(vol, 0x7FFF);
  EXPECT_EQ(AR_SetVolume(h_, 1234), 0);
  EXPECT_EQ(AR_GetVolume(h_, &vol), 0);
  EXPECT_EQ(vol, 1234);
  EXPECT_EQ(AR_GetVolume(h_, nullptr), static_cast<int>(0x80000008));
  uint32_t size = 0;
  EXPECT_EQ(AR_GetBufferDataSize(h_, &size), static_cast<int>(0x80000008));
  EXPECT_EQ(AR_GetBufferDataSize(h_, nullptr), static_cast<int>(0x80000003));
  EXPECT_EQ(AR_AdjustWaveAudio(h_, 10), 0);
  _SOUNDCARDINFO_* devices = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(AR_QueryDevice(&h_, &devices, &count), 0);
  EXPECT_EQ(count, 1u);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->bytes[0], 0);
  EXPECT_EQ(AR_RestartAudioUnit(h_), 0);  // no unit yet
}

// The handle must be checked before the other arguments: several calls also pass null or
// uninitialised ones, yet each has to return the null-handle code. AR_QueryDevice is tried both
// with a null pointer and with a pointer to a null handle.
TEST_F(ArOutput, EveryHandleCallRefusesANullHandle) {
  uint16_t vol;
  uint32_t size;
  uint64_t a, b;
  const WAVEFORMATEX_PCM f = Format(8000, 1);
  const uint8_t pcm[4] = {};
  void* null_handle = nullptr;
  const int results[] = {
      AR_QueryDevice(&null_handle, nullptr, nullptr),
      AR_QueryDevice(nullptr, nullptr, nullptr),
      AR_DestroyHandle(&null_handle),
      AR_SetParam(nullptr, &f, 0),
      AR_InputData(nullptr, pcm, 4),
      AR_EmptyBuffer(nullptr),
      AR_GetBufferDataSize(nullptr, &size),
      AR_Play(nullptr),
      AR_Stop(nullptr),
      AR_AdjustWaveAudio(nullptr, 0),
      AR_SetVolume(nullptr, 1),
      AR_GetVolume(nullptr, &vol),
      AR_RegisterAudioDataCallBack(nullptr, nullptr, nullptr, nullptr),
      AR_SwitchToWriteData(nullptr, 1, 4),
      AR_SetInitAudiounitMode(nullptr, 1),
      AR_SetInitAudioSession(nullptr, 1),
      AR_RestartAudioUnit(nullptr),
      AR_SetAudioSessionCategory(nullptr, 1),
      AR_ResetAudioSessionCategory(nullptr),
      AR_GetPlayStatistics(nullptr, &a, &b),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    EXPECT_EQ(results[i], kNullHandle) << i;
  }
}

// pcm gathers the bytes of all calls, so a callback made for a refused block would show as extra
// bytes; the other fields keep the latest call's values.
struct CallbackRecord {
  void* play = nullptr;
  std::vector<uint8_t> pcm;
  int rate = 0;
  const void* user = nullptr;
  int flag = 0;
};

void RecordPcm(void* play, const char* pcm, int length, int rate, const void* user, int flag) {
  auto* r = static_cast<CallbackRecord*>(const_cast<void*>(user));
  r->play = play;
  r->pcm.insert(r->pcm.end(), pcm, pcm + length);
  r->rate = rate;
  r->user = user;
  r->flag = flag;
}

TEST_F(ArOutput, PcmCallbackSeesAcceptedBlocksOnly) {
  Open(8000, 1);
  CallbackRecord rec;
  int play_handle = 0;
  ASSERT_EQ(AR_RegisterAudioDataCallBack(h_, &play_handle, RecordPcm, &rec), 0);
  const auto block = Ramp(700);
  ASSERT_EQ(AR_InputData(h_, block.data(), 700), 0);  // ring 16,800
  const auto big = Ramp(20000);
  // The first block of 700 bytes made a ring of 24 * 700 = 16,800, so 20,000 cannot fit. The
  // record must still equal the first block alone.
  ASSERT_EQ(AR_InputData(h_, big.data(), 20000), kFull);
  EXPECT_EQ(rec.pcm, block);
  EXPECT_EQ(rec.play, &play_handle);
  EXPECT_EQ(rec.rate, 8000);
  EXPECT_EQ(rec.flag, 1);
}

// The host's PCM callback may unregister itself from inside the call.
struct SelfRemoving {
  void* handle = nullptr;
  int calls = 0;
};

// Unregisters while AR_InputData is still inside this callback. The test would hang if the output
// held, during the call, a non-recursive lock that registration also needs.
void RemoveSelf(void*, const char*, int, int, const void* user, int) {
  auto* s = static_cast<SelfRemoving*>(const_cast<void*>(user));
  ++s->calls;
  AR_RegisterAudioDataCallBack(s->handle, nullptr, nullptr, nullptr);
}

TEST_F(ArOutput, PcmCallbackMayUnregisterItself) {
  Open(8000, 1);
  SelfRemoving s{h_};
  ASSERT_EQ(AR_RegisterAudioDataCallBack(h_, nullptr, RemoveSelf, &s), 0);
  const auto block = Ramp(100);
  ASSERT_EQ(AR_InputData(h_, block.data(), 100), 0);
  ASSERT_EQ(AR_InputData(h_, block.data(), 100), 0);
  EXPECT_EQ(s.calls, 1) << "unregistered by the first call";
}

// Of the three blocks, only the middle one is sent with dumping on, so the input dumps must hold
// it alone. The output dump gets the one period ticked in that time: 80 frames of 2 bytes, 160 in
// all.
TEST_F(ArOutput, DumpsOnlyWhileSwitchedOnAndPrivate) {
  Open(8000, 1);
  const auto block = Ramp(320);
  ASSERT_EQ(AR_InputData(h_, block.data(), 320), 0);
  const std::string in0 = dir_ + "/ZozoruDIV_AudioRender_InPCM_0_Channel03.pcm";
  const std::string in1 = dir_ + "/ZozoruDIV_AudioRender_InPCM_1_Channel03.pcm";
  const std::string out = dir_ + "/ZozoruDIV_AudioRender_OutPCM_Channel03.pcm";
  struct stat st;
  EXPECT_NE(stat(in0.c_str(), &st), 0) << "no dump while switched off";
  ASSERT_EQ(AR_SwitchToWriteData(h_, 1, 4), 0);
  ASSERT_EQ(AR_InputData(h_, block.data(), 320), 0);
  WaitStarted();
  Tick(1);
  ASSERT_EQ(AR_SwitchToWriteData(h_, 0, 4), 0);
  ASSERT_EQ(AR_InputData(h_, block.data(), 320), 0);
  Tick(1);
  for (const std::string& p : {in0, in1, out}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // The handle is still open here; the files can be compared because PcmDumpWrite flushes after
  // each block.
  EXPECT_EQ(ReadFile(in0), block);
  EXPECT_EQ(ReadFile(in1), block);
  EXPECT_EQ(ReadFile(out).size(), 160u) << "one period of 8 kHz mono";
}

// A 3 s tone written in 100 ms blocks comes out of the sink byte-equal, then only zeros.
TEST_F(ArOutput, ToneComesOutOfTheSinkByteEqual) {
  // The 96,000 bytes go in as 30 blocks of 3,200, and ten ticks of 320 drain exactly one block, so
  // no period runs short. The first block makes a ring of 76,800 bytes, whose end the tone reaches
  // after block 24.
  Open(16000, 1);
  std::vector<uint8_t> tone(3 * 16000 * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    const int16_t s = static_cast<int16_t>(12000 * sin(2 * M_PI * 440 * i / 16000.0));
    memcpy(&tone[2 * i], &s, 2);
  }
  for (size_t off = 0; off < tone.size(); off += 3200) {
    ASSERT_EQ(AR_InputData(h_, tone.data() + off, 3200), 0);
    if (off == 0) WaitStarted();
    Tick(10);
  }
  // No write follows these five silent periods, so they must not count as underruns.
  Tick(5);
  // underruns starts at 9 so that a call which never writes it cannot pass for zero.
  uint64_t played = 0, underruns = 9;
  ASSERT_EQ(AR_GetPlayStatistics(h_, &played, &underruns), 0);
  EXPECT_EQ(played, tone.size());
  EXPECT_EQ(underruns, 0u);
  const std::vector<uint8_t> out = Played();
  ASSERT_EQ(out.size(), tone.size() + 5 * 320);
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), out.begin()));
  for (size_t i = tone.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

// A short period counts as an underrun only when more data follows it: the second tick finds the
// ring empty, and the next block makes that one underrun. Played bytes leave out the silence, so
// three periods of 160 give 320, not 480.
TEST_F(ArOutput, GapsBetweenBlocksCountAsUnderruns) {
  Open(8000, 1);
  const auto block = Ramp(160);  // one period
  ASSERT_EQ(AR_InputData(h_, block.data(), 160), 0);
  WaitStarted();
  Tick(2);  // the second period is short
  ASSERT_EQ(AR_InputData(h_, block.data(), 160), 0);
  Tick(1);
  uint64_t played = 0, underruns = 0;
  AR_GetPlayStatistics(h_, &played, &underruns);
  EXPECT_EQ(played, 320u);
  EXPECT_EQ(underruns, 1u);
}

// On the unit's own I/O thread: destroying a handle while its first start is pending or while
// the thread is in the render callback neither crashes nor leaks (ASan sees both).
TEST(ArOutputThreads, DestroyWhileStartPendingOrPlaying) {
  platform::AudioUnit::SetManualTick(false);
  platform::AudioUnit::SetOutputSinkDirectory("");
  const WAVEFORMATEX_PCM f = Format(48000, 2);
  // At 48,000 Hz stereo a frame is 4 bytes, so 3,840 bytes are 960 frames, or 20 ms.
  const auto block = Ramp(3840);
  for (int i = 0; i < 50; ++i) {
    void* h = nullptr;
    ASSERT_EQ(AR_CreateHandle(&h, nullptr, 0, 2), 0);
    ASSERT_EQ(AR_SetParam(h, &f, 0), 0);
    ASSERT_EQ(AR_InputData(h, block.data(), 3840), 0);
    // Odd rounds destroy the handle after the I/O thread has played something; even rounds destroy
    // it at once, when the dispatched start may still be pending. Repeating this 50 times varies
    // the timing.
    if (i % 2 == 1) {
      // Wait until the I/O thread has pulled bytes: it is running its periods.
      ASSERT_TRUE(Eventually([h] {
        uint64_t played = 0;
        AR_GetPlayStatistics(h, &played, nullptr);
        return played > 0;
      }));
    }
    ASSERT_EQ(AR_DestroyHandle(&h), 0);
    EXPECT_EQ(h, nullptr);
  }
}

}  // namespace
