// The audio renderer over the real audio output, whose unit is driven by hand (nothing plays
// unless a test ticks it).
#include "audio_play.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio_manager.h"
#include "platform/audio_session.h"
#include "platform/audio_unit.h"
#include "platform/c_audio_session.h"
#include "platform/documents.h"
#include "playq7_log.h"

namespace {

constexpr int kNoObject = static_cast<int>(0x80000005);
constexpr int kBadArg = static_cast<int>(0x80000008);

_WAVE_INFO_TAG Format(uint32_t rate, uint16_t channels, uint64_t stamp = 0) {
  _WAVE_INFO_TAG f{};
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<uint16_t>(2 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.nTimeStamp = stamp;
  return f;
}

std::vector<uint8_t> Tone(uint32_t bytes, uint32_t rate, uint32_t channels, uint32_t first_frame,
                          bool right_silent = false) {
  std::vector<uint8_t> out(bytes);
  const uint32_t frames = bytes / (2 * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      int16_t s = static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * (first_frame + i) / rate));
      if (c == 1 && right_silent) s = 0;
      memcpy(&out[2 * (i * channels + c)], &s, 2);
    }
  }
  return out;
}

std::vector<std::string>* g_lines = nullptr;
void CollectLog(int, int, int, const char* text, int) {
  if (g_lines != nullptr) g_lines->push_back(text);
}

class AudioPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/audio_play_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::SetDocumentDirectory(dir_);
    platform::AudioUnit::SetOutputSinkDirectory("");
    platform::AudioUnit::SetManualTick(true);
    platform::AudioSession::Shared().Reset();
    platform::CAudioSessionReset();
    g_lines = &lines_;
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetCallback(CollectLog, nullptr);
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetLevelSwitch(0);
  }
  void TearDown() override {
    play_.reset();
    PLAYQ7_LOG::LogWrapper::GetInstance()->SetCallback(nullptr, nullptr);
    g_lines = nullptr;
    platform::AudioUnit::SetManualTick(false);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  int Feed(uint32_t bytes, uint32_t rate, uint16_t channels = 1, uint64_t stamp = 0) {
    std::vector<uint8_t> pcm = Tone(bytes, rate, channels, 0);
    _WAVE_INFO_TAG f = Format(rate, channels, stamp);
    return play_->InputData(pcm.data(), bytes, &f);
  }
  COpenAL* Output() { return static_cast<CAudioManager*>(play_->output_handle())->output(); }
  bool Logged(const std::string& text) const {
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::string dir_;
  std::vector<std::string> lines_;
  std::unique_ptr<CAudioPlay> play_ = std::make_unique<CAudioPlay>(nullptr, 1, nullptr, 2);
};

TEST_F(AudioPlayTest, FirstBlockSetsUpAndAnotherRateSetsUpAgain) {
  EXPECT_EQ(play_->output_handle(), nullptr);
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_NE(play_->output_handle(), nullptr);
  EXPECT_EQ(play_->setups(), 1);
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(play_->ready_instances(kind), 1) << kind;
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_EQ(play_->setups(), 1) << "same format: no new set-up";
  ASSERT_EQ(Feed(640, 16000), 0);
  EXPECT_EQ(play_->setups(), 2);
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(play_->ready_instances(kind), 1) << kind;
}

TEST_F(AudioPlayTest, ListSizeFollowsTheBlockDuration) {
  const struct {
    uint32_t bytes, rate, nodes;
  } kCases[] = {{640, 8000, 15}, {800, 8000, 15}, {816, 8000, 5}, {2048, 16000, 5}};
  for (const auto& c : kCases) {
    play_ = std::make_unique<CAudioPlay>(nullptr, 1, nullptr, 2);
    ASSERT_EQ(Feed(c.bytes, c.rate), 0);
    EXPECT_EQ(play_->list_nodes(), c.nodes) << c.bytes;
    uint32_t value = 0;
    EXPECT_EQ(play_->GetBufferValue(MP_BUFFER_AUDIO_DISPLAY, &value), 0);
    EXPECT_EQ(value, c.nodes);
    EXPECT_EQ(play_->GetBufferValue(MP_BUFFER_AUDIO_WAITING, &value), 0);
    EXPECT_EQ(value, 1u);
  }
}

TEST_F(AudioPlayTest, PausedBlockIsDroppedAfterSetUp) {
  EXPECT_EQ(play_->PauseSound(1), kNoObject);
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_NE(play_->output_handle(), nullptr);
  EXPECT_EQ(play_->ready_instances(1), 1);
  uint32_t used = 9, spare = 0;
  ASSERT_EQ(play_->GetNodeCount(&used, &spare), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(play_->PauseSound(0), 0);
  ASSERT_EQ(Feed(640, 8000), 0);
  ASSERT_EQ(play_->GetNodeCount(&used, &spare), 0);
  EXPECT_EQ(used, 1u);
}

TEST_F(AudioPlayTest, FullListAnswersAndLogs) {
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Feed(640, 8000), 0) << i;
  EXPECT_EQ(Feed(640, 8000), static_cast<int>(0x80000007));
  EXPECT_TRUE(Logged("Zozorudiv audio data list is full, might block video"));
}

TEST_F(AudioPlayTest, SmallSettings) {
  const struct {
    long wave;
    int level;
  } kWaves[] = {{-100, 1}, {-99, 1}, {0, 50}, {51, 75}, {100, 100}};
  for (const auto& w : kWaves) {
    EXPECT_EQ(play_->AdjustWaveAudio(w.wave), 0);
    EXPECT_EQ(play_->level_control_level(), w.level) << w.wave;
  }
  EXPECT_EQ(play_->SetBufferValue(MP_BUFFER_AUDIO_DISPLAY, 40), 0);
  EXPECT_EQ(play_->SetBufferValue(MP_BUFFER_VIDEO_DISPLAY, 40), kBadArg);
  int engine = 0;
  EXPECT_EQ(play_->SetAudioEngine(1), 0);
  EXPECT_EQ(play_->GetAudioEngine(&engine), 0);
  EXPECT_EQ(engine, 3);
  EXPECT_EQ(play_->SetStreamMode(2), kBadArg);
  uint16_t volume = 0;
  EXPECT_EQ(play_->GetVolume(&volume), kNoObject);
  EXPECT_EQ(play_->SetVolume(100), kNoObject);
  uint32_t t = 0;
  float speed = 0;
  EXPECT_EQ(play_->GetTimeStamp(t, speed), static_cast<int>(0x8000000D));
  EXPECT_EQ(play_->RenderData(0), kNoObject);
  EXPECT_EQ(play_->PushRemainData(), kNoObject);
  EXPECT_EQ(play_->GetNeedDisplay(), 1);
  EXPECT_EQ(play_->SetVideoWindow(nullptr, 0), static_cast<int>(0x80000004));
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_EQ(play_->SetAudioEngine(1), kNoObject);
  EXPECT_EQ(play_->GetVolume(&volume), 0);
  EXPECT_EQ(volume, 100) << "the stored volume reached the output at set-up";
}

TEST_F(AudioPlayTest, BadBlocksGetTheirCodes) {
  _WAVE_INFO_TAG f = Format(8000, 1);
  uint8_t pcm[640] = {};
  EXPECT_EQ(play_->InputData(nullptr, 640, &f), kBadArg);
  EXPECT_EQ(play_->InputData(pcm, 0, &f), kBadArg);
  EXPECT_EQ(play_->InputData(pcm, 640, nullptr), kBadArg);
  f.nSamplesPerSec = 0;
  EXPECT_EQ(play_->InputData(pcm, 640, &f), kBadArg);
  EXPECT_EQ(play_->output_handle(), nullptr);
}

// Stream mode 0 (real time): an output overflow empties the output's ring and plays the block;
// stream mode 1: the block waits at the head of the list.
TEST_F(AudioPlayTest, OutputOverflowByStreamMode) {
  for (int mode : {0, 1}) {
    play_ = std::make_unique<CAudioPlay>(nullptr, 1, nullptr, 2);
    ASSERT_EQ(play_->SetStreamMode(mode), 0);
    // 23 blocks of 640 bytes fill the 15,360-byte ring; the 24th overflows.
    for (int i = 0; i < 23; ++i) {
      ASSERT_EQ(Feed(640, 8000, 1, i), 0);
      ASSERT_EQ(play_->RenderData(0), 0);
    }
    ASSERT_EQ(Output()->queued_bytes(), 23u * 640);
    ASSERT_EQ(Feed(640, 8000, 1, 23), 0);
    EXPECT_EQ(play_->RenderData(0), 0);
    EXPECT_TRUE(Logged("Zozorudiv audio play AR_InputData MP_E_AUDIOOVER"));
    uint32_t used = 0, spare = 0;
    ASSERT_EQ(play_->GetNodeCount(&used, &spare), 0);
    if (mode == 0) {
      EXPECT_EQ(used, 0u);
      EXPECT_EQ(Output()->queued_bytes(), 640u);
    } else {
      EXPECT_EQ(used, 1u);
      EXPECT_EQ(Output()->queued_bytes(), 23u * 640);
      // PushRemainData offers it once: refused, it stays.
      EXPECT_EQ(play_->PushRemainData(), static_cast<int>(0x80000002));
      ASSERT_EQ(play_->GetNodeCount(&used, &spare), 0);
      EXPECT_EQ(used, 1u);
    }
    lines_.clear();
  }
}

TEST_F(AudioPlayTest, HowlingSettingsBeforeTheFirstBlockWaitForIt) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(play_->SetHSuppressParam(1, 4, 500), kBadArg);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("HS switch set failed"), std::string::npos);
  ASSERT_EQ(Feed(640, 8000), 0);
  int created[3];
  play_->hs_created_with(created);
  EXPECT_EQ(created[0], 1);
  EXPECT_EQ(created[1], 4);
  EXPECT_EQ(created[2], 500);
  EXPECT_EQ(play_->SetHSuppressParam(1, 3, 400), 0);
  EXPECT_EQ(play_->SetHSuppressParam(0, 99, 99), 0) << "switch 0 stores nothing else";
  EXPECT_EQ(play_->SetANRParam(1, 2), 0);
  EXPECT_EQ(play_->SetANRParam(1, 99), static_cast<int>(0x8000000D));
}

// Audio clock: the oldest block's stamp is the clock; ThrowOneFrameData drops one block.
TEST_F(AudioPlayTest, AudioClockReadsTheOldestBlock) {
  ASSERT_EQ(Feed(640, 8000, 1, 0x100000040ull), 0);
  ASSERT_EQ(Feed(640, 8000, 1, 80), 0);
  uint32_t t = 0;
  float speed = 7;
  ASSERT_EQ(play_->GetTimeStamp(t, speed), 0);
  EXPECT_EQ(t, 0x40u) << "low 32 bits";
  EXPECT_EQ(speed, 7) << "speed is not written";
  play_->ThrowOneFrameData();
  ASSERT_EQ(play_->GetTimeStamp(t, speed), 0);
  EXPECT_EQ(t, 80u);
  play_->ThrowOneFrameData();
  EXPECT_EQ(play_->GetTimeStamp(t, speed), static_cast<int>(0x80000007));
  play_->ThrowOneFrameData();  // nothing left: nothing happens
  EXPECT_EQ(Output()->queued_bytes(), 0u) << "dropped blocks never reach the output";
}

struct PcmSeen {
  std::vector<uint8_t> pcm;
};
void CollectPcm(void*, uint8_t* pcm, uint32_t length, uint32_t, void* user, int) {
  auto* seen = static_cast<PcmSeen*>(user);
  seen->pcm.insert(seen->pcm.end(), pcm, pcm + length);
}

// A stream that just stops (a live one: no end is ever signalled) stops the pictures too, and the
// clock that renders the held blocks with them stands still. Once the stream has stalled past the
// hold, the clock's poll hands the held blocks to the output in order, no faster than it plays
// them; the block the full list refused, offered again as the decoder does, follows them (its
// offers alone are no sign of the stream going on). Before its first sound a stream is left
// alone: the player may still wait for its first picture.
TEST_F(AudioPlayTest, HeldBlocksPlayOnceTheStreamStalls) {
  PcmSeen seen;
  play_->RegisterAudioDataCallBack(CollectPcm, &seen);
  ASSERT_EQ(play_->SetANRParam(0, 3), 0);
  const uint32_t kBlock = 2048;  // 1,024 samples of 48 kHz mono: a list of 15
  std::vector<std::vector<uint8_t>> blocks;
  for (uint32_t i = 0; i < 17; ++i) blocks.push_back(Tone(kBlock, 48000, 1, i * 1024));
  auto feed = [&](uint32_t i) {
    _WAVE_INFO_TAG f = Format(48000, 1, i * 21);
    return play_->InputData(blocks[i].data(), kBlock, &f);
  };
  uint32_t t = 0, used = 0;
  float speed = 0;
  ASSERT_EQ(feed(0), 0);
  ASSERT_EQ(play_->RenderData(0), 0);
  ASSERT_EQ(feed(1), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::AudioUnit::ManualOutputCount() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  // Nothing played yet: however long the stream waits, its block stays held.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(play_->GetTimeStamp(t, speed), 0);
  EXPECT_EQ(t, 21u);
  ASSERT_EQ(play_->GetNodeCount(&used, nullptr), 0);
  EXPECT_EQ(used, 1u);
  ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);  // the stream's first sound
  for (uint32_t i = 2; i <= 15; ++i) ASSERT_EQ(feed(i), 0) << i;
  ASSERT_EQ(feed(16), static_cast<int>(0x80000007)) << "the list is full";
  uint32_t most_queued = 0;
  bool refused = true;
  while (seen.pcm.size() < blocks.size() * kBlock && std::chrono::steady_clock::now() < end) {
    if (refused) refused = feed(16) != 0;
    play_->GetTimeStamp(t, speed);
    most_queued = std::max(most_queued, Output()->queued_bytes());
    ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(seen.pcm.size(), blocks.size() * kBlock) << "not all held blocks reached the output";
  for (uint32_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(std::equal(blocks[i].begin(), blocks[i].end(), seen.pcm.begin() + i * kBlock))
        << "block " << i;
  }
  EXPECT_LE(most_queued, 3 * kBlock) << "paced by the output";
  uint64_t dropped = 1;
  ASSERT_EQ(play_->GetPlayStatistics(nullptr, nullptr, nullptr, nullptr, &dropped), 0);
  EXPECT_EQ(dropped, 0u);
}

// Noise reduction (on by default) runs per channel: a tone on the left leaves the right silent.
TEST_F(AudioPlayTest, StereoIsProcessedPerChannel) {
  PcmSeen seen;
  ASSERT_EQ(play_->SyncToAudio(0), 0);  // push mode: each block reaches the output at once
  play_->RegisterAudioDataCallBack(CollectPcm, &seen);
  const uint32_t kBlock = 1920;  // 10 ms of 48 kHz stereo
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<uint8_t> pcm = Tone(kBlock, 48000, 2, i * 480, /*right_silent=*/true);
    _WAVE_INFO_TAG f = Format(48000, 2, i * 10);
    ASSERT_EQ(play_->InputData(pcm.data(), kBlock, &f), 0) << i;
    // One period of the unit takes the block again (once its dispatched start has run).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::AudioUnit::ManualOutputCount() == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);
  }
  EXPECT_EQ(play_->ready_instances(1), 2) << "one noise reducer per channel";
  ASSERT_EQ(seen.pcm.size(), 40u * kBlock);
  double left = 0;
  for (size_t i = 0; i < seen.pcm.size() / 4; ++i) {
    int16_t l, r;
    memcpy(&l, &seen.pcm[4 * i], 2);
    memcpy(&r, &seen.pcm[4 * i + 2], 2);
    ASSERT_EQ(r, 0) << "frame " << i;
    left += static_cast<double>(l) * l;
  }
  EXPECT_GT(left / (seen.pcm.size() / 4), 1e5) << "the left tone passes";
}

// The host's PCM callback unregisters itself on the decode thread, inside the call.
struct SelfRemoving {
  CAudioPlay* play = nullptr;
  int calls = 0;
};
void RemoveSelf(void*, uint8_t*, uint32_t, uint32_t, void* user, int) {
  auto* s = static_cast<SelfRemoving*>(user);
  ++s->calls;
  s->play->RegisterAudioDataCallBack(nullptr, nullptr);
}

TEST_F(AudioPlayTest, PcmCallbackMayUnregisterItself) {
  SelfRemoving s{play_.get()};
  ASSERT_EQ(play_->SyncToAudio(0), 0);  // push mode: each block reaches the output at once
  play_->RegisterAudioDataCallBack(RemoveSelf, &s);
  ASSERT_EQ(Feed(320, 8000), 0);
  ASSERT_EQ(Feed(320, 8000), 0);
  EXPECT_EQ(s.calls, 1) << "unregistered by the first call";
}

TEST_F(AudioPlayTest, ResetModualAndClearBuffer) {
  ASSERT_EQ(Feed(640, 8000), 0);
  ASSERT_EQ(play_->RenderData(0), 0);
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_EQ(play_->ClearBuffer(MP_BUFFER_VIDEO_DISPLAY), kBadArg);
  ASSERT_EQ(play_->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY), 0);
  EXPECT_EQ(Output()->queued_bytes(), 0u);
  uint32_t used = 9;
  ASSERT_EQ(play_->GetNodeCount(&used, nullptr), 0);
  EXPECT_EQ(used, 0u);
  ASSERT_EQ(play_->ResetModual(), 0);
  EXPECT_EQ(play_->GetNodeCount(&used, nullptr), static_cast<int>(0x8000000D));
  ASSERT_EQ(Feed(640, 8000), 0);
  EXPECT_EQ(play_->list_nodes(), 15u);
}

}  // namespace

// What tools print: ms played summed over every output the renderer made, and what still waits.
TEST_F(AudioPlayTest, PlayStatisticsSumEveryOutput) {
  ASSERT_EQ(play_->SyncToAudio(0), 0);  // push mode: each block reaches the output at once
  auto tick_out = [](int periods) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::AudioUnit::ManualOutputCount() == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    for (int i = 0; i < periods; ++i) ASSERT_EQ(platform::AudioUnit::TickOutputs(), 1);
  };
  uint64_t ms = 1, underruns = 1;
  uint32_t blocks = 1, bytes = 1;
  ASSERT_EQ(play_->GetPlayStatistics(&ms, &underruns, &blocks, &bytes), 0);
  EXPECT_EQ(ms + underruns + blocks + bytes, 0u) << "nothing before the first block";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(320, 8000), 0) << i;  // 5 x 20 ms
  ASSERT_EQ(play_->GetPlayStatistics(&ms, &underruns, &blocks, &bytes), 0);
  EXPECT_EQ(bytes, 1600u);
  EXPECT_EQ(blocks, 0u) << "push mode keeps nothing in the list";
  ASSERT_NO_FATAL_FAILURE(tick_out(10));  // 10 periods of 10 ms
  ASSERT_EQ(play_->GetPlayStatistics(&ms, &underruns, &blocks, &bytes), 0);
  EXPECT_EQ(ms, 100u);
  EXPECT_EQ(bytes, 0u);
  // Another rate makes another output; the first one's time stays counted.
  ASSERT_EQ(Feed(640, 16000), 0);
  EXPECT_EQ(play_->setups(), 2);
  ASSERT_NO_FATAL_FAILURE(tick_out(2));
  ASSERT_EQ(play_->GetPlayStatistics(&ms, &underruns, &blocks, &bytes), 0);
  EXPECT_EQ(ms, 120u);
  EXPECT_EQ(underruns, 0u);
}

// What the renderer throws away to keep up is counted in sound time, each path once: 640-byte
// blocks at 8 kHz are 40 ms each.
TEST_F(AudioPlayTest, DroppedSoundIsCountedOnEveryPath) {
  auto dropped = [&] {
    uint64_t ms = ~0ull;
    EXPECT_EQ(play_->GetPlayStatistics(nullptr, nullptr, nullptr, nullptr, &ms), 0);
    return ms;
  };
  EXPECT_EQ(dropped(), 0u);
  ASSERT_EQ(Feed(640, 8000, 1, 0), 0);
  ASSERT_EQ(play_->RenderData(0), 0);  // one block in the output's ring
  ASSERT_EQ(Feed(640, 8000, 1, 1), 0);
  ASSERT_EQ(Feed(640, 8000, 1, 2), 0);  // two in the list
  EXPECT_EQ(dropped(), 0u) << "nothing thrown yet";
  ASSERT_EQ(play_->ClearBuffer(MP_BUFFER_AUDIO_DISPLAY), 0);
  EXPECT_EQ(dropped(), 120u) << "the list and the ring emptied";
  ASSERT_EQ(Feed(640, 8000, 1, 3), 0);
  play_->ThrowOneFrameData();
  EXPECT_EQ(dropped(), 160u) << "a block thrown";
  // A full list refuses; the same block offered again is no drop, another one instead is.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Feed(640, 8000, 1, 10 + i), 0) << i;
  EXPECT_EQ(Feed(640, 8000, 1, 25), static_cast<int>(0x80000007));
  EXPECT_EQ(Feed(640, 8000, 1, 25), static_cast<int>(0x80000007));
  EXPECT_EQ(dropped(), 160u) << "refused, offered again";
  play_->ThrowOneFrameData();
  ASSERT_EQ(Feed(640, 8000, 1, 26), 0);
  EXPECT_EQ(dropped(), 240u) << "a block thrown, the refused one given up";
  ASSERT_EQ(play_->ResetModual(), 0);
  EXPECT_EQ(dropped(), 840u) << "15 blocks in the list";
  // Stream mode 0: an overflowing output drops its ring (23 blocks) and plays the block.
  ASSERT_EQ(play_->SetStreamMode(0), 0);
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(Feed(640, 8000, 1, 100 + i), 0);
    ASSERT_EQ(play_->RenderData(0), 0);
  }
  EXPECT_EQ(Output()->queued_bytes(), 640u);
  EXPECT_EQ(dropped(), 1760u);
  ASSERT_EQ(play_->PauseSound(1), 0);
  ASSERT_EQ(Feed(640, 8000, 1, 200), 0);
  EXPECT_EQ(dropped(), 1800u) << "a block while paused";
}
