#include "libqvrtc/src/neteq/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/background_noise.h"

namespace qvrtc_webrtc {
namespace {

// A loud periodic signal with the given period in samples: active speech to
// the detector, perfectly correlated one period apart.
std::vector<int16_t> Periodic(size_t samples, size_t period, double amplitude = 12000) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double phase = 2 * M_PI * static_cast<double>(i % period) / static_cast<double>(period);
    out[i] = static_cast<int16_t>(amplitude * (0.7 * std::sin(phase) + 0.3 * std::sin(3 * phase)));
  }
  return out;
}

// Uncorrelated values from -half_range to half_range - 1.
std::vector<int16_t> Noise(size_t samples, uint32_t seed, int32_t half_range) {
  std::vector<int16_t> out(samples);
  for (auto& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % (2 * half_range) - half_range);
  }
  return out;
}

std::vector<int16_t> Channel(const AudioMultiVector& v, size_t channel) {
  std::vector<int16_t> out(v.Size());
  v[channel].CopyTo(v.Size(), 0, out.data());
  return out;
}

TEST(Accelerate, ShortInputIsCopied) {
  BackgroundNoise noise(1);
  Accelerate accelerate(8000, 1, noise);
  const auto input = Periodic(238, 50);
  AudioMultiVector out(1);
  size_t change = 1234;
  EXPECT_EQ(accelerate.Process(input.data(), input.size(), false, &out, &change),
            TimeStretch::kError);
  EXPECT_EQ(change, 1234u);  // not written
  EXPECT_EQ(Channel(out, 0), input);
}

TEST(Accelerate, RemovesOnePitchPeriodOfActiveSpeech) {
  struct Case {
    size_t period;
    bool fast;
    size_t removed;
  };
  const Case cases[] = {
      {50, false, 50}, {70, false, 70}, {50, true, 100}, {70, true, 70}, {40, true, 120}};
  for (const Case& c : cases) {
    BackgroundNoise noise(1);
    Accelerate accelerate(8000, 1, noise);
    const auto input = Periodic(240, c.period);
    AudioMultiVector out(1);
    size_t change = 0;
    ASSERT_EQ(accelerate.Process(input.data(), input.size(), c.fast, &out, &change),
              TimeStretch::kSuccess)
        << c.period;
    EXPECT_EQ(change, c.period) << c.period;  // one period, also when more went
    ASSERT_EQ(out.Size(), 240 - c.removed) << c.period;
    const auto got = Channel(out, 0);
    // Up to 15 ms less what is removed, the input as it is.
    for (size_t i = 0; i + c.removed < 120; ++i)
      ASSERT_EQ(got[i], input[i]) << c.period << " " << i;
  }
}

TEST(Accelerate, QuietSegmentsAreStretchedAsLowEnergy) {
  BackgroundNoise noise(1);
  Accelerate accelerate(16000, 1, noise);
  // Uncorrelated and quiet: under 8 x the fixed background energy.
  const std::vector<int16_t> input = Noise(480, 7, 100);
  AudioMultiVector out(1);
  size_t change = 0;
  EXPECT_EQ(accelerate.Process(input.data(), input.size(), false, &out, &change),
            TimeStretch::kSuccessLowEnergy);
  EXPECT_EQ(out.Size(), input.size() - change);
}

TEST(Accelerate, UncorrelatedSpeechIsNotStretched) {
  BackgroundNoise noise(1);
  Accelerate accelerate(8000, 1, noise);
  const std::vector<int16_t> input = Noise(240, 3, 10000);
  AudioMultiVector out(1);
  size_t change = 99;
  EXPECT_EQ(accelerate.Process(input.data(), input.size(), false, &out, &change),
            TimeStretch::kNoStretch);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(Channel(out, 0), input);
}

TEST(Accelerate, BothChannelsAreCutAtTheSamePlace) {
  BackgroundNoise noise(2);
  Accelerate accelerate(8000, 2, noise);
  const auto left = Periodic(240, 40);
  std::vector<int16_t> interleaved(480);
  for (size_t i = 0; i < 240; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = static_cast<int16_t>(i);  // a ramp shows where the cut is
  }
  AudioMultiVector out(2);
  size_t change = 0;
  ASSERT_EQ(accelerate.Process(interleaved.data(), interleaved.size(), false, &out, &change),
            TimeStretch::kSuccess);
  ASSERT_EQ(change, 40u);
  const auto right = Channel(out, 1);
  ASSERT_EQ(right.size(), 200u);
  // The tail after 15 ms plus the period continues the ramp 40 samples on.
  for (size_t i = 120; i < 200; ++i) ASSERT_EQ(right[i], static_cast<int16_t>(i + 40));
}

TEST(PreemptiveExpand, OldDataDecidesWhatMayBeStretched) {
  BackgroundNoise noise(1);
  const size_t overlap = 5;
  const auto speech = Periodic(240, 50);
  {
    // Too little new data behind the old.
    PreemptiveExpand pe(8000, 1, noise, overlap);
    AudioMultiVector out(1);
    size_t change = 7;
    EXPECT_EQ(pe.Process(speech.data(), speech.size(), 240 - overlap, &out, &change),
              TimeStretch::kError);
    EXPECT_EQ(out.Size(), 240u);
  }
  {
    // Active speech with more than 15 ms already played: no stretch.
    PreemptiveExpand pe(8000, 1, noise, overlap);
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(pe.Process(speech.data(), speech.size(), 130, &out, &change),
              TimeStretch::kNoStretch);
  }
  {
    // Active speech with at least 15 ms new: one period longer.
    PreemptiveExpand pe(8000, 1, noise, overlap);
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(pe.Process(speech.data(), speech.size(), 0, &out, &change), TimeStretch::kSuccess);
    EXPECT_EQ(change, 50u);
    EXPECT_EQ(out.Size(), 290u);
    const auto got = Channel(out, 0);
    for (size_t i = 0; i < 120; ++i) ASSERT_EQ(got[i], speech[i]);
  }
  {
    // Quiet audio with 150 samples played: the head is what was played, the
    // repeat no longer than the new data.
    PreemptiveExpand pe(8000, 1, noise, overlap);
    const auto quiet = Periodic(240, 110, 40);
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(pe.Process(quiet.data(), quiet.size(), 150, &out, &change),
              TimeStretch::kSuccessLowEnergy);
    EXPECT_LE(change, 90u);
    EXPECT_EQ(out.Size(), 240 + change);
    const auto got = Channel(out, 0);
    for (size_t i = 0; i < 150; ++i) ASSERT_EQ(got[i], quiet[i]);
  }
}

}  // namespace
}  // namespace qvrtc_webrtc
