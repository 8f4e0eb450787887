#include <gtest/gtest.h>

#include <vector>

#include "../../testing/apa_test_util.h"
#include "audio_speed.h"
#include "module_wrappers.h"
#include "vek_modules.h"

namespace ZQ_APM {
namespace {

constexpr AUDIO_FORMAT k16k{16000, 1};

TEST(ModulesTest, WrapperInitChecks) {
  VekAnrWrapper anr;
  EXPECT_EQ(anr.Init(RECORD_END, nullptr), APM_ERR_PARAM);
  EXPECT_EQ(anr.Init(RECORD_END, &k16k), APM_ERR_STATE);  // switched off
  anr.rec_switch = 1;
  const AUDIO_FORMAT odd{44100, 1};
  EXPECT_EQ(anr.Init(RECORD_END, &odd), APM_ERR_PARAM);
  ASSERT_EQ(anr.Init(RECORD_END, &k16k), APM_OK);
  EXPECT_EQ(anr.Init(RECORD_END, &k16k), APM_ERR_STATE);  // already
  // The module frame: 16 ms, 512 bytes at 16 kHz.
  std::vector<int16_t> pcm = vek_test::Noise(256, 1000, 1);
  AudioFrame frame(16000, 1, 0);
  frame.UpdataFrame(reinterpret_cast<uint8_t*>(pcm.data()), 512, 0, 0);
  EXPECT_EQ(anr.ProcessRecordEndData(&frame), APM_OK);
  EXPECT_EQ(frame.GetFrameLen(), 512u);
  EXPECT_NE(frame.GetData(), reinterpret_cast<uint8_t*>(pcm.data()));  // the module's output
  // A frame of another length is refused and left as it is.
  frame.UpdataFrame(reinterpret_cast<uint8_t*>(pcm.data()), 320, 0, 0);
  EXPECT_EQ(anr.ProcessRecordEndData(&frame), APM_ERR_PARAM);
  EXPECT_EQ(frame.GetData(), reinterpret_cast<uint8_t*>(pcm.data()));
  EXPECT_EQ(anr.ProcessRecordEndData(nullptr), APM_ERR_UNAVAILABLE);
  EXPECT_EQ(anr.ProcessPlayEndData(&frame), APM_ERR_STATE);  // play end off
  AudioFrame empty(16000, 1, 512);
  EXPECT_EQ(anr.ProcessRecordEndData(&empty), APM_ERR_PARAM);
  VekAgcWrapper agc;
  agc.rec_switch = 1;
  EXPECT_EQ(agc.ProcessRecordEndData(nullptr), APM_ERR_STATE);
}

// A failing end is undone alone; the end that already runs keeps its instance.
TEST(ModulesTest, FailingEndLeavesTheOtherRunning) {
  VekAgcWrapper agc;
  agc.rec_switch = agc.play_switch = 1;
  const AGC_CONFIG_PARAM good{10, 1, 30};
  ASSERT_EQ(agc.SetParam(RECORD_END, &good), APM_OK);
  ASSERT_EQ(agc.Init(RECORD_END, &k16k), APM_OK);
  // The play end has no valid configuration: its maximum gain 0 is refused.
  EXPECT_EQ(agc.Init(BOTH_END, &k16k), static_cast<uint32_t>(0x81F00004));
  EXPECT_EQ(agc.CheckIsInited(RECORD_END), APM_OK);
  EXPECT_EQ(agc.CheckIsInited(PLAY_END), APM_ERR_STATE);
  std::vector<int16_t> pcm = vek_test::Noise(256, 1000, 2);
  AudioFrame frame(16000, 1, 0);
  frame.UpdataFrame(reinterpret_cast<uint8_t*>(pcm.data()), 512, 0, 0);
  EXPECT_EQ(agc.ProcessRecordEndData(&frame), APM_OK);
  AGC_CONFIG_PARAM back{};
  EXPECT_EQ(agc.GetParam(RECORD_END, &back), APM_OK);
  EXPECT_EQ(back.target_level, 10);
  EXPECT_EQ(back.max_gain, 30);
  // Once configured, the play end comes up beside the running record end.
  ASSERT_EQ(agc.SetParam(PLAY_END, &good), APM_OK);
  EXPECT_EQ(agc.Init(BOTH_END, &k16k), APM_OK);
  EXPECT_EQ(agc.CheckIsInited(BOTH_END), APM_OK);
}

TEST(ModulesTest, InstanceParameters) {
  CVekANR anr;
  ANR_CONFIG_PARAM a{3, 1, 0};
  EXPECT_EQ(anr.GetParam(&a), APM_ERR_STATE);
  ANR_CONFIG_PARAM bad{6, 0, 0};
  EXPECT_EQ(anr.SetParam(&bad), APM_ERR_PARAM);
  bad = {3, 2, 0};
  EXPECT_EQ(anr.SetParam(&bad), APM_ERR_PARAM);
  bad = {-1, 0, 0};
  EXPECT_EQ(anr.SetParam(&bad), APM_ERR_PARAM);
  EXPECT_EQ(anr.SetParam(&a), APM_OK);
  EXPECT_EQ(anr.Init(16000, 2, 512), APM_ERR_PARAM);
  EXPECT_EQ(anr.Init(16000, 1, 0), APM_ERR_PARAM);
  EXPECT_EQ(anr.Init(44100, 1, 512), APM_ERR_ANR_INIT);
  ASSERT_EQ(anr.Init(16000, 1, 512), APM_OK);
  ANR_CONFIG_PARAM back{};
  ASSERT_EQ(anr.GetParam(&back), APM_OK);
  EXPECT_EQ(back.level, 3);
  EXPECT_EQ(back.adaptive, 1);

  CVekALC alc;
  ALC_CONFIG_PARAM level{101};
  EXPECT_EQ(alc.SetParam(&level), APM_ERR_PARAM);
  level.level = 0;  // before initialisation: the library's default stays
  EXPECT_EQ(alc.SetParam(&level), APM_OK);
  ASSERT_EQ(alc.Init(16000, 512, 1), APM_OK);
  ALC_CONFIG_PARAM got{};
  ASSERT_EQ(alc.GetParam(&got), APM_OK);
  EXPECT_GT(got.level, 0);
  level.level = 80;
  EXPECT_EQ(alc.SetParam(&level), APM_OK);
  ASSERT_EQ(alc.GetParam(&got), APM_OK);
  EXPECT_EQ(got.level, 80);

  CVekAGC agc;
  EXPECT_EQ(agc.InitAGC(16000, 1, 512), APM_OK);  // its own defaults 30, 1, 60 are valid
  AGC_CONFIG_PARAM c{};
  EXPECT_EQ(agc.SetParam(&c), APM_ERR_AGC);
}

TEST(ModulesTest, SpeedSettings) {
  CVekAudioSpeed speed;
  AUDIOSPEED_CONFIG_PARAM cfg{1, 16000, -2};
  AUDIOSPEED_CONFIG_PARAM got{};
  EXPECT_EQ(speed.GetParam(&got), APM_ERR_STATE);
  // Given before there is a stream: kept and applied when the stream is made.
  ASSERT_EQ(speed.SetParam(&cfg), APM_OK);
  EXPECT_FLOAT_EQ(speed.factor(), 0.5f);
  ASSERT_EQ(speed.Init(16000, 1, 640), APM_OK);
  EXPECT_TRUE(speed.stretching());
  cfg.speed = -4;
  ASSERT_EQ(speed.SetParam(&cfg), APM_OK);
  EXPECT_FLOAT_EQ(speed.factor(), 0.25f);
  cfg.speed = 1;  // changes nothing
  ASSERT_EQ(speed.SetParam(&cfg), APM_OK);
  EXPECT_FLOAT_EQ(speed.factor(), 0.25f);
  for (int bad : {0, 5, -5}) {
    cfg.speed = bad;
    EXPECT_EQ(speed.SetParam(&cfg), APM_ERR_PARAM) << bad;
  }
  EXPECT_FLOAT_EQ(speed.factor(), 0.25f);
  cfg.speed = 2;
  ASSERT_EQ(speed.SetParam(&cfg), APM_OK);
  EXPECT_FLOAT_EQ(speed.factor(), 2.0f);
  cfg.speed = -1;
  ASSERT_EQ(speed.SetParam(&cfg), APM_OK);
  EXPECT_FLOAT_EQ(speed.factor(), 1.0f);
  ASSERT_EQ(speed.GetParam(&got), APM_OK);
  EXPECT_EQ(got.speed, -1);
  EXPECT_EQ(got.sample_rate, 16000);
  // At normal speed the stage passes blocks through untouched.
  std::vector<int16_t> in(320, 5), out(320, 0);
  int bytes = -7;
  EXPECT_EQ(speed.Process(reinterpret_cast<uint8_t*>(in.data()),
                          reinterpret_cast<uint8_t*>(out.data()), &bytes),
            APM_OK);
  EXPECT_EQ(bytes, -7);
  EXPECT_EQ(speed.Process(nullptr, reinterpret_cast<uint8_t*>(out.data()), &bytes), APM_ERR_PARAM);
}

// A block whose stretch could not fit the 96000-byte buffer is refused
// before Sonic sees it.
TEST(ModulesTest, SpeedRefusesABlockThatCannotFit) {
  CVekAudioSpeed speed;
  AUDIOSPEED_CONFIG_PARAM quarter{1, 48000, -4};
  ASSERT_EQ(speed.SetParam(&quarter), APM_OK);
  ASSERT_EQ(speed.Init(48000, 1, 24002), APM_OK);
  std::vector<int16_t> in = vek_test::Sine(12001, 300, 48000, 8000);
  std::vector<uint8_t> out(CVekAudioSpeed::kOutBytes);
  int bytes = -1;
  EXPECT_EQ(speed.Process(reinterpret_cast<uint8_t*>(in.data()), out.data(), &bytes),
            APM_ERR_PARAM);
  EXPECT_EQ(bytes, -1);
  // Small blocks go through, and no read passes the buffer.
  ASSERT_EQ(speed.Init(48000, 1, 3840), APM_OK);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(speed.Process(reinterpret_cast<uint8_t*>(in.data()), out.data(), &bytes), APM_OK);
    EXPECT_LE(bytes, CVekAudioSpeed::kOutBytes);
  }
}

}  // namespace
}  // namespace ZQ_APM
