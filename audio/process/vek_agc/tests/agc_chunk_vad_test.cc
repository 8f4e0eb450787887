/*
 * Checks the chunk voice detector from its buffering up to its decisions. The first tests feed
 * 160-sample chunks and inspect the state directly: when an analysis runs, what a silent frame
 * leaves untouched, and how posteriors enter the prior. The last one compares mean probabilities
 * of synthesised speech and pink noise, using external programs to make the audio. Each test
 * starts from a freshly initialised detector, since results depend on earlier chunks.
 */
#include "agc_chunk_vad.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../../../tools/audio_process/wav_file.h"
#include "../../testing/apa_test_util.h"

namespace {

std::unique_ptr<vek::ChunkVad> NewDetector() {
  auto st = std::make_unique<vek::ChunkVad>();
  vek::AGC_VadAudioProc_Init(st.get());
  return st;
}

TEST(AgcChunkVadTest, FirstAnalysisOnTheThirdChunk) {
  auto st = NewDetector();
  const std::vector<int16_t> x = vek_test::Noise(160 * 3, 2000, 1);
  vek::AGC_VAD_ProcessChunk(st.get(), x.data());
  vek::AGC_VAD_ProcessChunk(st.get(), x.data() + 160);
  EXPECT_EQ(st->sub_prob[0], 0.0f);
  // The buffer starts with 80 samples, so the third chunk brings it to 560; the analysis then uses
  // up 480 and leaves 80 again.
  EXPECT_EQ(st->fill, 80 + 2 * 160);
  vek::AGC_VAD_ProcessChunk(st.get(), x.data() + 320);
  EXPECT_EQ(st->fill, 80);
  for (float p : st->sub_prob) {
    EXPECT_GE(p, 0.01f);
    EXPECT_LE(p, 0.99f);
  }
}

TEST(AgcChunkVadTest, SilentFrameLeavesThePriorAlone) {
  auto st = NewDetector();
  // Two silent sub-frames and a loud one: one sub-frame under an RMS of 1 is
  // enough to make the whole frame silent.
  std::vector<int16_t> x(160 * 3, 0);
  const std::vector<int16_t> loud = vek_test::Noise(160, 2000, 3);
  std::copy(loud.begin(), loud.end(), x.begin() + 320);
  // A value no silent frame yields, so the check below proves that the probabilities are
  // overwritten and not merely left over.
  st->sub_prob[1] = 0.5f;
  for (int c = 0; c < 3; ++c) vek::AGC_VAD_ProcessChunk(st.get(), x.data() + 160 * c);
  for (float p : st->sub_prob) EXPECT_FLOAT_EQ(p, 0.01f);
  EXPECT_EQ(st->ring_index, 0);
  // An exact zero shows that no update ran, because an update with low posteriors would leave the
  // prior at 0.01.
  EXPECT_EQ(st->prior, 0.0f);
  // The next frame is loud throughout and is scored.
  const std::vector<int16_t> more = vek_test::Noise(160 * 3, 2000, 4);
  for (int c = 0; c < 3; ++c) vek::AGC_VAD_ProcessChunk(st.get(), more.data() + 160 * c);
  // One ring entry for each of the three sub-frames.
  EXPECT_EQ(st->ring_index, 3);
}

TEST(AgcChunkVadTest, IsolatedPosteriorLeavesThePrior) {
  auto st = NewDetector();
  // Fills entries 0 to 19, so the burst that follows lands in 20 and 21.
  for (int i = 0; i < 20; ++i) vek::AGC_VAD_UpdatePrior(st.get(), 0.1f);
  vek::AGC_VAD_UpdatePrior(st.get(), 0.9f);
  vek::AGC_VAD_UpdatePrior(st.get(), 0.9f);
  EXPECT_FLOAT_EQ(st->ring[21], 0.9f);
  vek::AGC_VAD_UpdatePrior(st.get(), 0.1f);  // the burst ends within 8 entries
  EXPECT_EQ(st->ring[20], 0.0f);
  EXPECT_EQ(st->ring[21], 0.0f);
  // Low posteriors clear themselves and the eight before them, so nothing is left.
  EXPECT_NEAR(st->ring_sum, 0.0, 1e-6);
  EXPECT_FLOAT_EQ(st->prior, 0.01f);
  // A long run of speech stays.
  for (int i = 0; i < 12; ++i) vek::AGC_VAD_UpdatePrior(st.get(), 0.9f);
  // The divisor is the number of updates so far, 20 + 2 + 1 + 12 = 35; cleared entries still
  // count. The expected prior is 10.8 / 35, about 0.309.
  EXPECT_NEAR(st->prior, 0.9 * 12 / 35, 1e-4);
}

// espeak-ng speech scores higher than sox noise at the same level.
TEST(AgcChunkVadOracleTest, SpeechOutscoresNoise) {
  QV_REQUIRE_PROGRAM("espeak-ng");
  QV_REQUIRE_PROGRAM("sox");
  const std::string dir = std::string(QV_BINARY_DIR) + "/vek_agc_chunk_oracle";
  const std::string cmd =
      "mkdir -p " + dir + " && cd " + dir +
      " && espeak-ng -w raw.wav 'Is anyone there? I can hear you clearly now.' && "
      "sox raw.wav -r 16000 -b 16 speech.wav gain -n -20 && "
      "sox -n -r 16000 -b 16 noise.wav synth 3 pinknoise gain -n -20";
  // The steps are chained with &&, so a failure in one of them stops the test here before a
  // missing or stale file is read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  double mean[2];
  const char* names[2] = {"speech.wav", "noise.wav"};
  for (int k = 0; k < 2; ++k) {
    qv_tools::Wav wav;
    std::string error;
    ASSERT_TRUE(qv_tools::ReadWav(dir + "/" + names[k], &wav, &error)) << error;
    auto st = NewDetector();
    double sum = 0;
    int n = 0;
    for (size_t pos = 0; pos + 160 <= wav.samples.size(); pos += 160) {
      vek::AGC_VAD_ProcessChunk(st.get(), wav.samples.data() + pos);
      // A fill of 80 means this chunk completed a frame. Summing after the other chunks too would
      // count the same probabilities repeatedly.
      if (st->fill == 80) {
        for (float p : st->sub_prob) sum += p, ++n;
      }
    }
    mean[k] = sum / n;
  }
  EXPECT_GT(mean[0], 0.3);
  EXPECT_LT(mean[1], 0.1);
  EXPECT_GT(mean[0], 3 * mean[1]);
}

}  // namespace
