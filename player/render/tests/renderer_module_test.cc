// The renderer module: store, forward, replay at creation and defaults after Close for every
// audio and video setting (one table), the frame routing of the input pins and the module's own
// answers. Recording proxies stand in both slots unless a test needs the audio renderer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_play.h"
#include "mp_modules.h"
#include "platform/audio_unit.h"
#include "platform/documents.h"
#include "renderer_module_testing.h"

namespace {

constexpr int kNoObject = static_cast<int>(0x80000005);
constexpr int kBadArg = static_cast<int>(0x80000008);
constexpr int kNoProxy = static_cast<int>(0x8000000D);

using Calls = std::vector<std::vector<double>>;

void PcmCallback(void*, uint8_t*, uint32_t, uint32_t, void*, int) {}
int g_view_a = 0, g_view_b = 0, g_user = 0;

double P(const void* p) { return static_cast<double>(reinterpret_cast<uintptr_t>(p)); }

// Sends one audio frame through the audio pin: the audio proxy is made by it.
int AudioFrame(CRenderer& r) {
  CBaseInput* pin = r.GetInput(1);
  const _PIN_PROP_ audio = 1;
  pin->SetPinProp(&audio);
  static uint8_t pcm[640] = {};
  _WAVE_INFO_TAG f{};
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.nAvgBytesPerSec = 16000;
  return pin->InputData(pcm, sizeof pcm, &f);
}

int VideoFrame(CRenderer& r, uint32_t kind = 3) {
  CBaseInput* pin = r.GetInput(0);
  const _PIN_PROP_ video = 3;
  pin->SetPinProp(&video);
  static uint8_t picture[64] = {};
  RENDER_PARA para{};
  para.nDataKind = kind;
  return pin->InputData(picture, sizeof picture, &para);
}

Calls Recorded(CRenderer& r, int stream, const char* name) {
  return RecordedCalls(RendererSlotProxy(&r, stream), name);
}

// One row a setting: what sets it, the call that carries it to the proxy with the values set
// and with the default (empty: the default is not replayed), and which slot's proxy gets it.
struct Setting {
  const char* name;
  std::function<int(CRenderer&)> set;
  const char* call;
  std::vector<double> set_values;
  std::vector<double> default_values;
  int stream;
};

const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"volume", [](CRenderer& r) { return r.SetVolume(1234); }, "SetVolume", {1234}, {0x7FFF}, 1},
      {"noise reduction",
       [](CRenderer& r) { return r.SetANRParam(0, 5); },
       "SetANRParam",
       {0, 5},
       {1, 3},
       1},
      {"gain control",
       [](CRenderer& r) { return r.SetAGCParam(1, 9); },
       "SetAGCParam",
       {1, 9},
       {0, 0},
       1},
      {"howling",
       [](CRenderer& r) { return r.SetHSParamShell(1, 3, 400); },
       "SetHSuppressParam",
       {1, 3, 400},
       {0, 4, 500},
       1},
      {"wave",
       [](CRenderer& r) { return r.AdjustWaveAudio(-40); },
       "AdjustWaveAudio",
       {-40},
       {0},
       1},
      {"sync to audio", [](CRenderer& r) { return r.SyncToAudio(0); }, "SyncToAudio", {0}, {1}, 1},
      {"session set-up",
       [](CRenderer& r) { return r.SetInitAudioSession(0); },
       "SetInitAudioSession",
       {0},
       {1},
       1},
      {"unit mode",
       [](CRenderer& r) { return r.SetInitAudiounitMode(1); },
       "SetInitAudiounitMode",
       {1},
       {0},
       1},
      {"category",
       [](CRenderer& r) { return r.SetAudioSessionCategory(0); },
       "SetAudioSessionCategory",
       {0},
       {},
       1},
      {"track",
       [](CRenderer& r) { return r.SetAudioTrackParam(2, 3); },
       "SetAudioTrackParam",
       {2, 3},
       {},
       1},
      {"audio dump",
       [](CRenderer& r) { return r.SwitchToWriteData(1, 4); },
       "SwitchToWriteData",
       {1, 4},
       {},
       1},
      {"pcm callback",
       [](CRenderer& r) { return r.RegisterAudioDataCallBack(PcmCallback, &g_user); },
       "RegisterAudioDataCallBack",
       {P(reinterpret_cast<const void*>(PcmCallback)), P(&g_user)},
       {},
       1},
      // The two engines survive Close, like the owner and the port.
      {"audio engine",
       [](CRenderer& r) { return r.SetAudioEngine(5); },
       "SetAudioEngine",
       {5},
       {5},
       1},
      {"audio stream mode",
       [](CRenderer& r) { return r.SetStreamMode(1); },
       "SetStreamMode",
       {1},
       {-1},
       1},
      {"audio buffer",
       [](CRenderer& r) { return r.SetBufferValue(4, 30, 1); },
       "SetBufferValue",
       {4, 15},
       {4294967295.0, 6},
       1},
      {"audio display mode",
       [](CRenderer& r) { return r.SetDisplayMode(1, 1); },
       "SetDisplayMode",
       {1},
       {0},
       1},
      {"video engine",
       [](CRenderer& r) { return r.SetVideoEngine(4); },
       "SetVideoEngine",
       {4},
       {4},
       0},
      {"decode engine",
       [](CRenderer& r) { return r.SetDecodeEngine(1); },
       "SetDecodeEngine",
       {1},
       {0},
       0},
      {"video dump",
       [](CRenderer& r) { return r.SwitchToWriteData(1, 5); },
       "SwitchToWriteData",
       {1, 5},
       {},
       0},
      {"video stream mode",
       [](CRenderer& r) { return r.SetStreamMode(0); },
       "SetStreamMode",
       {0},
       {-1},
       0},
      {"video buffer",
       [](CRenderer& r) { return r.SetBufferValue(2, 60, 0); },
       "SetBufferValue",
       {2, 6},
       {4294967295.0, 6},
       0},
  };
  return table;
}

// Makes the slot's proxy: an audio frame for slot 1, a window for slot 0.
void MakeProxy(CRenderer& r, int stream) {
  if (stream == 1) {
    ASSERT_EQ(AudioFrame(r), 0);
  } else {
    ASSERT_EQ(r.SetVideoWindow(&g_view_a, 0, 0), 0);
  }
  ASSERT_NE(RendererSlotProxy(&r, stream), nullptr);
}

class RendererModule : public ::testing::Test {
 protected:
  void SetUp() override { RendererRecordAudioSlot(true); }
  void TearDown() override { RendererRecordAudioSlot(false); }
  CRenderer r_{nullptr, 4};
};

TEST_F(RendererModule, EverySettingIsStoredForwardedReplayedAndResetByClose) {
  for (const Setting& s : Table()) {
    SCOPED_TRACE(s.name);
    r_.Close();
    // Stored while there is no proxy, replayed when it is made.
    ASSERT_EQ(s.set(r_), 0);
    MakeProxy(r_, s.stream);
    Calls calls = Recorded(r_, s.stream, s.call);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), s.set_values);
    // Forwarded to the proxy that exists (the audio engine is refused once the proxy exists;
    // the stream mode then reaches the display only).
    const size_t before = calls.size();
    const int again = s.set(r_);
    if (std::string(s.name) == "audio engine") {
      EXPECT_EQ(again, kNoObject);
    } else if (std::string(s.name) != "audio stream mode") {
      EXPECT_EQ(Recorded(r_, s.stream, s.call).size(), before + 1);
    }
    // Close brings the default back: replayed as the default, or not at all.
    r_.Close();
    EXPECT_EQ(RendererSlotProxy(&r_, s.stream), nullptr);
    MakeProxy(r_, s.stream);
    calls = Recorded(r_, s.stream, s.call);
    if (s.default_values.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), s.default_values);
    }
  }
}

// The settings table driven in random orders with random values, frames and Close between
// (under ASan in CI): nothing crashes, and Close always brings the defaults back.
TEST_F(RendererModule, RandomOrdersAndValues) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    switch (rng() % 12) {
      case 0:
        r_.Close();
        break;
      case 1:
        AudioFrame(r_);
        break;
      case 2:
        VideoFrame(r_, rng() % 12);
        break;
      case 3:
        r_.SetVideoWindow(rng() % 2 ? &g_view_a : nullptr, static_cast<int>(rng() % 8) - 1,
                          static_cast<int>(rng() % 4));
        break;
      case 4:
        r_.SetVideoEffect(static_cast<int>(rng() % 10), static_cast<int>(rng() % 300) - 20,
                          static_cast<int>(rng() % 7), static_cast<int>(rng() % 4));
        break;
      case 5:
        r_.SetBufferValue(rng() % 6, rng() % 80, static_cast<int>(rng() % 4));
        break;
      case 6: {
        _MP_RECT_ rect{1, 2, 3, 4};
        r_.SetDisplayRegion(rng() % 2 ? &rect : nullptr, static_cast<int>(rng() % 7),
                            static_cast<int>(rng() % 4));
        break;
      }
      case 7:
        r_.RenderData(0, static_cast<int>(rng() % 4));
        break;
      case 8:
        r_.SwitchToWriteData(static_cast<int>(rng() % 2), static_cast<int>(rng() % 8));
        break;
      default: {
        const Setting& s = Table()[rng() % Table().size()];
        s.set(r_);
        break;
      }
    }
  }
  r_.Close();
  uint16_t volume = 0;
  EXPECT_EQ(r_.GetVolume(&volume), 0);
  EXPECT_EQ(volume, 0x7FFF);
  MakeProxy(r_, 1);
  EXPECT_EQ(Recorded(r_, 1, "SetANRParam").back(), (std::vector<double>{1, 3}));
}

TEST_F(RendererModule, VideoFramesWaitForAWindow) {
  EXPECT_EQ(VideoFrame(r_), kNoObject);
  EXPECT_EQ(RendererSlotProxy(&r_, 0), nullptr) << "not queued: no display";
  ASSERT_EQ(r_.SetVideoWindow(&g_view_b, 0, 0), 0);
  IRenderer* display = RendererSlotProxy(&r_, 0);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(RecordedView(display), &g_view_b);
  EXPECT_EQ(VideoFrame(r_), 0);
  EXPECT_EQ(Recorded(r_, 0, "InputData"), (Calls{{64, 3}}));
  // Kind 0 is private data; 5, 6 and 10 are pictures or markers; other kinds are dropped.
  EXPECT_EQ(VideoFrame(r_, 0), 0);
  EXPECT_EQ(Recorded(r_, 0, "InputPrivateData").size(), 1u);
  for (uint32_t kind : {5u, 6u, 10u}) EXPECT_EQ(VideoFrame(r_, kind), 0);
  EXPECT_EQ(VideoFrame(r_, 7), 0);
  EXPECT_EQ(Recorded(r_, 0, "InputData").size(), 4u);
  // A pin of another media type is refused.
  const _PIN_PROP_ other = 2;
  r_.GetInput(2)->SetPinProp(&other);
  uint8_t b[4] = {};
  EXPECT_EQ(r_.GetInput(2)->InputData(b, 4, nullptr), kNoObject);
  EXPECT_EQ(r_.GetInput(3), nullptr);
}

// The display joins while video frames arrive: the decode thread and the host thread may both
// find the video slot empty. One proxy is made and keeps every frame that was accepted.
TEST_F(RendererModule, DisplayJoiningDuringVideoFramesMakesOneProxy) {
  for (int round = 0; round < 300; ++round) {
    r_.Close();
    r_.GetInput(0);
    std::atomic<int> ready{0};
    int accepted = 0;
    std::thread decode([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (int k = 0; k < 20; ++k) accepted += VideoFrame(r_) == 0 ? 1 : 0;
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    ASSERT_EQ(r_.SetVideoWindow(&g_view_a, 0, 0), 0);
    decode.join();
    ASSERT_NE(RendererSlotProxy(&r_, 0), nullptr);
    ASSERT_EQ(Recorded(r_, 0, "InputData").size(), static_cast<size_t>(accepted))
        << "round " << round;
    ASSERT_EQ(Recorded(r_, 0, "SetVideoWindow").size(), 1u) << "round " << round;
  }
}

TEST_F(RendererModule, PictureEffects) {
  ASSERT_EQ(r_.SetVideoWindow(&g_view_a, 2, 0), 0);
  EXPECT_EQ(r_.SetVideoEffect(0, 200, 2, 0), 0);
  int value = 0;
  EXPECT_EQ(r_.GetVideoEffect(0, &value, 2, 0), 0);
  EXPECT_EQ(value, 64);
  EXPECT_EQ(Recorded(r_, 0, "SetVideoEffect").back(), (std::vector<double>{0, 200, 2}));
  EXPECT_EQ(r_.SetVideoEffect(4, 3, 2, 0), 0);
  const Calls calls = Recorded(r_, 0, "SetVideoEffect");
  ASSERT_EQ(calls.size(), 7u);
  for (int w = 0; w < 6; ++w) EXPECT_EQ(calls[1 + w], (std::vector<double>{4, 3, double(w)}));
  ASSERT_EQ(r_.SetVideoWindow(&g_view_a, 5, 0), 0);
  EXPECT_EQ(r_.GetVideoEffect(4, &value, 5, 0), 0);
  EXPECT_EQ(value, 3) << "kind 4 is stored for all six windows";
  EXPECT_EQ(r_.SetVideoEffect(4, 7, 2, 0), kBadArg);
  EXPECT_EQ(r_.SetVideoEffect(8, 1, 2, 0), static_cast<int>(0x80000004));
  EXPECT_EQ(r_.GetVideoEffect(0, &value, 3, 0), kNoObject) << "window 3 has no view";
  EXPECT_EQ(r_.SetVideoEffect(0, 1, 6, 0), kBadArg);
  // Effects are replayed when the window is set again, in kind order 0..4, 7, 5, 6.
  r_.SetVideoEffect(7, 1, 2, 0);
  r_.SetVideoEffect(5, 9, 2, 0);
  const size_t before = Recorded(r_, 0, "SetVideoEffect").size();
  ASSERT_EQ(r_.SetVideoWindow(&g_view_b, 2, 0), 0);
  const Calls replay = Recorded(r_, 0, "SetVideoEffect");
  ASSERT_EQ(replay.size(), before + 3);
  EXPECT_EQ(replay[before], (std::vector<double>{4, 3, 2}));
  EXPECT_EQ(replay[before + 1], (std::vector<double>{7, 1, 2}));
  EXPECT_EQ(replay[before + 2], (std::vector<double>{5, 9, 2}));
  // While hardware decoding, effects are not supported.
  r_.SetDecodeEngine(1);
  EXPECT_EQ(r_.SetVideoEffect(0, 1, 2, 0), static_cast<int>(0x80000004));
}

// The display's own settings, given while a display exists, reach a display made after them
// (another stream's slot: the module makes its displays again only there, Close forgets all).
TEST_F(RendererModule, DisplaySettingsReachADisplayMadeLater) {
  struct Row {
    const char* name;
    std::function<void(CRenderer&)> set;
    const char* call;
    std::vector<double> values;
  };
  const std::vector<Row> rows = {
      {"keep last frame",
       [](CRenderer& r) { EXPECT_EQ(r.KeepLastFrame(1), 0); },
       "KeepLastFrame",
       {1}},
      {"overlay switch",
       [](CRenderer& r) { EXPECT_EQ(r.RenderPrivateData(0x20, 1), 0); },
       "RenderPrivateData",
       {0x20, 1}},
      {"overlay sub-kinds",
       [](CRenderer& r) {
         EXPECT_EQ(r.RenderPrivateData(0x10, 1), 0);
         EXPECT_EQ(r.RenderPrivateDataEx(0x10, 0xF, 1), 0);
       },
       "RenderPrivateDataEx",
       {0x10, 0xF, 1}},
      {"scale type", [](CRenderer& r) { r.SetScaleType(1); }, "SetScaleType", {1}},
      {"flip", [](CRenderer& r) { r.SetFlipEffect(1, true); }, "SetFlipEffect", {1, 1}},
      {"rotate", [](CRenderer& r) { r.SetRotateEffect(2); }, "SetRotateEffect", {2}},
      {"position box colour",
       [](CRenderer& r) { r.SetPosBGRectColor(0xFF00, 0); },
       "SetPosBGRectColor",
       {0xFF00}},
      {"decode engine", [](CRenderer& r) { r.SetDecodeEngine(1); }, "SetDecodeEngine", {1}},
      {"lens correction", [](CRenderer& r) { r.SetLDCFlag(1); }, "SetLDCFlag", {1}},
      // All six values are replayed in index order, each without keep: index 5's comes last.
      {"enhancement region",
       [](CRenderer& r) { EXPECT_EQ(r.ConfigureVistrelEffect(5, 1, 0), 0); },
       "ConfigureVistrelEffect",
       {5, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r_.Close();
    ASSERT_EQ(r_.SetVideoWindow(&g_view_a, 0, 0), 0);
    row.set(r_);
    EXPECT_EQ(Recorded(r_, 0, row.call).back(), row.values) << "forwarded";
    ASSERT_EQ(r_.SetVideoWindow(&g_view_b, 0, 2), 0);
    const Calls calls = Recorded(r_, 2, row.call);
    ASSERT_FALSE(calls.empty()) << "not replayed";
    EXPECT_EQ(calls.back(), row.values);
  }
}

// Overlay switches are replayed so that the new display ends as the calls left the first:
// each kind once with its last value, later calls last, and the sub-kind state right after
// the last switch that is on (the display takes it only then).
TEST_F(RendererModule, OverlaySwitchesReplayInTheirOrder) {
  ASSERT_EQ(r_.RenderPrivateData(0x08, 1), 0);  // makes the display first
  ASSERT_NE(RendererSlotProxy(&r_, 0), nullptr);
  ASSERT_EQ(r_.RenderPrivateData(0x28, 0), 0);
  ASSERT_EQ(r_.RenderPrivateData(0x20, 1), 0);
  ASSERT_EQ(r_.RenderPrivateDataEx(0x20, 7, 1), 0);
  ASSERT_EQ(r_.RenderPrivateData(0x08, 1), 0);
  ASSERT_EQ(r_.RenderPrivateData(0x04, 0), 0);
  // Refused by the display while the last switch is off: not kept.
  ASSERT_EQ(r_.RenderPrivateDataEx(0x10, 1, 1), 0);
  ASSERT_EQ(r_.SetVideoWindow(&g_view_b, 0, 2), 0);
  EXPECT_EQ(Recorded(r_, 2, "RenderPrivateData"),
            (Calls{{0x28, 0}, {0x20, 1}, {0x08, 1}, {0x04, 0}}));
  EXPECT_EQ(Recorded(r_, 2, "RenderPrivateDataEx"), (Calls{{0x20, 7, 1}}));
  std::vector<std::string> order;
  for (const std::string& name : RecordedOrder(RendererSlotProxy(&r_, 2))) {
    if (name.rfind("RenderPrivateData", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"RenderPrivateData", "RenderPrivateData", "RenderPrivateData",
                                      "RenderPrivateDataEx", "RenderPrivateData"}));
  r_.Close();
  ASSERT_EQ(r_.SetVideoWindow(&g_view_a, 0, 0), 0);
  EXPECT_TRUE(Recorded(r_, 0, "RenderPrivateData").empty()) << "Close forgets them";
  EXPECT_TRUE(Recorded(r_, 0, "KeepLastFrame").empty());
}

// A sub-kind state taken while a switch was on stays on when every switch is off by now: the new
// display gets it while a switch is on, and each kind still ends with its last value.
TEST_F(RendererModule, ASubKindStateOutlivesItsSwitchGoingOff) {
  ASSERT_EQ(r_.RenderPrivateData(0x20, 1), 0);
  ASSERT_NE(RendererSlotProxy(&r_, 0), nullptr);
  ASSERT_EQ(r_.RenderPrivateDataEx(0x20, 7, 1), 0);
  ASSERT_EQ(r_.RenderPrivateData(0x20, 0), 0);
  ASSERT_EQ(r_.SetVideoWindow(&g_view_b, 0, 2), 0);
  EXPECT_EQ(Recorded(r_, 2, "RenderPrivateData"), (Calls{{0x20, 1}, {0x20, 0}}));
  EXPECT_EQ(Recorded(r_, 2, "RenderPrivateDataEx"), (Calls{{0x20, 7, 1}}));
  std::vector<std::string> order;
  for (const std::string& name : RecordedOrder(RendererSlotProxy(&r_, 2))) {
    if (name.rfind("RenderPrivateData", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"RenderPrivateData", "RenderPrivateDataEx",
                                             "RenderPrivateData"}));
}

TEST_F(RendererModule, AudioSlotAnswers) {
  uint16_t volume = 0;
  EXPECT_EQ(r_.GetVolume(&volume), 0);
  EXPECT_EQ(volume, 0x7FFF);
  EXPECT_EQ(r_.GetVolume(nullptr), kBadArg);
  ASSERT_EQ(r_.SetBufferValue(4, 30, 1), 0);
  uint32_t value = 0;
  EXPECT_EQ(r_.GetBufferValue(4, &value, 1), 0);
  EXPECT_EQ(value, 15u);
  EXPECT_EQ(r_.SwitchToWriteData(1, 6), kNoProxy);
  EXPECT_EQ(r_.AdjustWaveAudio(101), kBadArg);
  EXPECT_EQ(r_.SetSoundMute(1), kNoObject);
  ASSERT_EQ(AudioFrame(r_), 0);
  EXPECT_EQ(r_.SetAudioEngine(1), kNoObject);
  int engine = 0;
  EXPECT_EQ(r_.GetAudioEngine(&engine), 0);
  EXPECT_EQ(engine, 3);
  EXPECT_EQ(r_.GetVolume(&volume), 0);
  EXPECT_EQ(volume, 0x1234) << "the proxy's answer";
  EXPECT_EQ(r_.RenderData(0, 1), kNoObject);
  EXPECT_EQ(Recorded(r_, 1, "RenderData").size(), 1u) << "rendered, yet 0x80000005";
  EXPECT_EQ(r_.RenderData(0, 3), kBadArg);
  EXPECT_EQ(r_.ClearHandNode(2), kBadArg);
  EXPECT_EQ(r_.FEC_Disable(), 1281);
  EXPECT_EQ(r_.VIE_SetModuConfig(0, 0), static_cast<int>(0x80000004));
}

// With the audio renderer itself in the slot: the first audio frame makes it, the stored
// settings reach it, and the block goes to the audio output.
TEST(RendererModuleAudio, FirstAudioFrameMakesTheAudioRenderer) {
  char tmpl[] = "/tmp/renderer_module_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  platform::SetDocumentDirectory(tmpl);
  platform::AudioUnit::SetManualTick(true);
  {
    CRenderer r(nullptr, 1);
    ASSERT_EQ(r.AdjustWaveAudio(100), 0);
    ASSERT_EQ(r.SetVolume(77), 0);
    ASSERT_EQ(AudioFrame(r), 0);
    auto* play = dynamic_cast<CAudioPlay*>(RendererSlotProxy(&r, 1));
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->level_control_level(), 100);
    uint16_t volume = 0;
    EXPECT_EQ(r.GetVolume(&volume), 0);
    EXPECT_EQ(volume, 77);
    EXPECT_EQ(r.RenderData(0, 1), kNoObject);
    uint32_t used = 9;
    EXPECT_EQ(r.GetNodeCount(&used, nullptr, 1), 0);
    EXPECT_EQ(used, 0u) << "the block went to the output";
    EXPECT_EQ(r.SetAudioEngine(2), kNoObject);
  }
  platform::AudioUnit::SetManualTick(false);
  ASSERT_EQ(system((std::string("rm -rf '") + tmpl + "'").c_str()), 0);
}

}  // namespace
