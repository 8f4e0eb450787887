/*
 * Checks the fixed-point square root and the two speech detectors used by the gain control,
 * feeding them silence, seeded noise and a synthetic voice. The detectors carry history from block
 * to block, so each detector test starts from a freshly initialised state and depends on the order
 * of its blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "agc_vad.h"
#include "vek_spl.h"

namespace {

// A voiced-speech-like block: 150 Hz harmonics with a falling spectrum.
std::vector<int16_t> Voiced(int n, int rate, double amp, int offset) {
  // The 20 harmonics reach 3000 Hz, each weighted by 1/h. Their sum stays below 2, so halving it
  // keeps the samples within amp and the int16_t cast in range.
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int h = 1; h <= 20; ++h) s += std::sin(2 * M_PI * 150 * h * (i + offset) / rate) / h;
    v[i] = static_cast<int16_t>(amp * s / 2);
  }
  return v;
}

TEST(AgcVadTest, SquareRootReadsBackSquares) {
  for (int k = 0; k <= 200; ++k) EXPECT_EQ(vek::SqrtFixed(k * k), k);
  // v is 64-bit because the last v * 3 + 7 passes INT32_MAX before the loop condition ends the
  // run.
  for (int64_t v = 1; v < INT32_MAX; v = v * 3 + 7) {
    EXPECT_NEAR(vek::SqrtFixed(static_cast<int32_t>(v)), std::sqrt(double(v)), std::sqrt(double(v)) * 0.002 + 1);
  }
}

TEST(AgcVadTest, LevelDetectorOnSilence) {
  vek::LevelVad st;
  vek::AGC_init_vad(&st);
  const std::vector<int16_t> zeros(160, 0);
  vek::AGC_process_vad(&st, zeros.data(), 160);
  // dB = -32768 (31 leading zeros) pulls the short-term mean down by a 16th.
  EXPECT_EQ(st.mean_short, (15 * 15360 - 32768) >> 4);
  EXPECT_EQ(st.counter, 4);
  EXPECT_LT(st.log_ratio, 0);
}

TEST(AgcVadTest, FrameDetectorHangover) {
  // Runs of 1 and 6 speech blocks earn one extra speech result, runs of 7 and 30 earn two; the
  // silent block after those must give 0.
  struct Case {
    int speech_blocks;
    int hangover;
  } cases[] = {{1, 1}, {6, 1}, {7, 2}, {30, 2}};
  for (const Case& c : cases) {
    vek::FrameVad st;
    vek::AGC_VAD_InitCore(&st);
    for (int b = 0; b < c.speech_blocks; ++b) ASSERT_EQ(vek::AGC_VAD_Hangover(&st, 1), 1);
    for (int b = 0; b < c.hangover; ++b) EXPECT_EQ(vek::AGC_VAD_Hangover(&st, 0), 1);
    EXPECT_EQ(vek::AGC_VAD_Hangover(&st, 0), 0) << c.speech_blocks;
  }
}

TEST(AgcVadTest, FrameDetectorSpeechAndSilence) {
  vek::FrameVad st;
  vek::AGC_VAD_InitCore(&st);
  const std::vector<int16_t> zeros(160, 0);
  EXPECT_EQ(vek::AGC_VAD_Process(&st, 16000, zeros.data(), 160), 0);
  const std::vector<int16_t> floor = vek_test::Noise(160 * 50, 3, 1);
  for (int b = 0; b < 50; ++b) vek::AGC_VAD_Process(&st, 16000, floor.data() + 160 * b, 160);
  const std::vector<int16_t> v = Voiced(160, 16000, 12000, 0);
  EXPECT_EQ(vek::AGC_VAD_Process(&st, 16000, v.data(), 160), 1);
  // Silence again: at most the filters' ring and the hangover report speech.
  int reported = 0;
  for (int b = 0; b < 10; ++b) reported += vek::AGC_VAD_Process(&st, 16000, zeros.data(), 160);
  EXPECT_LE(reported, 3);
  EXPECT_EQ(vek::AGC_VAD_Process(&st, 16000, zeros.data(), 160), 0);
}

TEST(AgcVadTest, FrameDetectorCallsNoiseFloorNotSpeech) {
  vek::FrameVad st;
  vek::AGC_VAD_InitCore(&st);
  const std::vector<int16_t> noise = vek_test::Noise(80 * 400, 30, 2);
  int speech = 0;
  // At b == 100 the first 100 blocks, one second at 8 kHz, go through uncounted to let the
  // detector adapt. Of the 300 counted blocks at most 29 may then be called speech.
  for (int b = 100; b < 400; ++b) {
    if (b == 100) {
      for (int w = 0; w < 100; ++w) vek::AGC_VAD_Process(&st, 8000, noise.data() + 80 * w, 80);
    }
    speech += vek::AGC_VAD_Process(&st, 8000, noise.data() + 80 * b, 80);
  }
  EXPECT_LT(speech, 30);
}

}  // namespace
