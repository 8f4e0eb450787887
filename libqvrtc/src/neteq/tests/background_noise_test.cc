/*
 * Tests the background noise estimator together with two parts it works with: the voice detector,
 * whose state gates learning, and the random table that the noise scale is matched to. A noise
 * test builds a buffer whose tail is a chosen signal, passes it to Update() with a detector, and
 * then reads whether a model was learned and with what parameters. A detector that was not enabled
 * leaves the decision to signal energy and predictability. The remaining tests cover the
 * detector's start, stop and restart, and the generator's seed arithmetic.
 */
#include "libqvrtc/src/neteq/background_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/post_decode_vad.h"
#include "libqvrtc/src/neteq/random_vector.h"

namespace qvrtc_webrtc {
namespace {

// A sync buffer stand-in of `channels` channels ending in `tail`.
std::unique_ptr<AudioMultiVector> Buffer(size_t channels, const std::vector<int16_t>& tail) {
  // The 100 leading zeros per channel stand for older audio, so a model that matches the tail
  // shows that Update() reads from the end. Each channel gets the same samples: a tail of {5, 6}
  // in stereo is pushed as 5, 5, 6, 6.
  auto v = std::make_unique<AudioMultiVector>(channels, 100);
  std::vector<int16_t> interleaved;
  for (int16_t s : tail) {
    for (size_t c = 0; c < channels; ++c) interleaved.push_back(s);
  }
  v->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(interleaved));
  return v;
}

std::vector<int16_t> WhiteNoise(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<int16_t> v(n);
  // Clamping comes before rounding, because converting an out-of-range value to int16_t would not
  // keep its sign or size.
  for (auto& s : v) s = static_cast<int16_t>(std::lround(std::clamp(dist(rng), -32768.0, 32767.0)));
  return v;
}

TEST(BackgroundNoise, StartsFromItsResetModel) {
  BackgroundNoise noise(2);
  EXPECT_FALSE(noise.initialized());
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(noise.Energy(c), 2500);
    EXPECT_EQ(noise.MuteFactor(c), 0);
    EXPECT_EQ(noise.Scale(c), 20000);
    EXPECT_EQ(noise.ScaleShift(c), 24);
    EXPECT_EQ(noise.Filter(c)[0], 4096);
    // The filter has one coefficient more than its order, the leading one, while the state has
    // exactly as many entries as the order. Hence the different loop bounds.
    for (size_t i = 1; i <= BackgroundNoise::kMaxLpcOrder; ++i) EXPECT_EQ(noise.Filter(c)[i], 0);
    for (size_t i = 0; i < BackgroundNoise::kMaxLpcOrder; ++i) {
      EXPECT_EQ(noise.FilterState(c)[i], 0);
    }
  }
  noise.SetMuteFactor(1, 8000);
  EXPECT_EQ(noise.MuteFactor(1), 8000);
  const int16_t state[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Ten values are offered, and the surplus two are dropped rather than written past the state.
  noise.SetFilterState(0, state, 10);  // only eight fit
  EXPECT_EQ(noise.FilterState(0)[7], 8);
  noise.Reset();
  EXPECT_EQ(noise.MuteFactor(1), 0);
  EXPECT_EQ(noise.FilterState(0)[7], 0);
}

TEST(BackgroundNoise, ChannelOutOfRangeStops) {
  BackgroundNoise noise(1);
  // Valid channels run from 0, so 1 is the first bad index for a single channel. EXPECT_DEATH runs
  // the call in a child process and matches the text it prints as it dies.
  EXPECT_DEATH(noise.Energy(1), "channel < num_channels_");
}

TEST(BackgroundNoise, LearnsQuietWhiteNoise) {
  BackgroundNoise noise(1);
  PostDecodeVad vad;  // not running: the energy threshold decides
  // An rms of 300 is an energy of about 90000 per sample, well below the 500000 threshold.
  const auto segment = WhiteNoise(256, 300.0, 1);
  noise.Update(*Buffer(1, segment), vad);
  ASSERT_TRUE(noise.initialized());
  double energy = 0;
  for (int16_t s : segment) energy += static_cast<double>(s) * s;
  EXPECT_NEAR(noise.Energy(0), energy / 256, energy / 256 * 0.02);
  // The filter state is the segment's last eight samples.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(noise.FilterState(0)[i], segment[248 + i]);
  // White noise: the LPC filter is nearly flat.
  EXPECT_EQ(noise.Filter(0)[0], 4096);
  for (size_t i = 1; i <= 8; ++i) EXPECT_LT(std::abs(noise.Filter(0)[i]), 600) << i;
  // scale / 2^scale_shift × the Q13 table's rms of 8192 ≈ the noise rms.
  const double level = noise.Scale(0) * 8192.0 / std::ldexp(1.0, noise.ScaleShift(0));
  EXPECT_NEAR(level, std::sqrt(energy / 256), std::sqrt(energy / 256) * 0.2);
}

TEST(BackgroundNoise, SilenceTeachesNothing) {
  BackgroundNoise noise(1);
  PostDecodeVad vad;
  // Zero energy is below the threshold too, but it must not replace the reset model: there is
  // nothing to fit a filter to.
  noise.Update(*Buffer(1, std::vector<int16_t>(256, 0)), vad);
  EXPECT_FALSE(noise.initialized());
  EXPECT_EQ(noise.Energy(0), 2500);
}

TEST(BackgroundNoise, APredictableToneIsNotNoise) {
  BackgroundNoise noise(1);
  PostDecodeVad vad;
  std::vector<int16_t> tone(256);
  for (size_t i = 0; i < tone.size(); ++i) {
    // Amplitude 400 is an energy of about 80000, quiet enough to pass the threshold, so it is the
    // tone's predictability that rejects it. Repeating the update must not wear that verdict down.
    tone[i] = static_cast<int16_t>(400 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000));
  }
  for (int i = 0; i < 20; ++i) noise.Update(*Buffer(1, tone), vad);
  EXPECT_FALSE(noise.initialized());
}

TEST(BackgroundNoise, LoudSignalRaisesTheThresholdSlowly) {
  BackgroundNoise noise(1);
  PostDecodeVad vad;
  // Loud white noise is above the 500000 threshold: not noise.
  const auto loud = WhiteNoise(256, 3000.0, 2);
  // An rms of 3000 is an energy near 9000000, about 18 times the threshold. Fifty updates must not
  // lift the threshold far enough to accept it.
  for (int i = 0; i < 50; ++i) noise.Update(*Buffer(1, loud), vad);
  EXPECT_FALSE(noise.initialized());
  // The same quiet noise is learned afterwards.
  noise.Update(*Buffer(1, WhiteNoise(256, 300.0, 3)), vad);
  EXPECT_TRUE(noise.initialized());
}

TEST(BackgroundNoise, ActiveSpeechChangesNothing) {
  BackgroundNoise noise(2);
  PostDecodeVad vad;
  // The same kind of noise is learned when the detector is off. Enabling it starts with active
  // speech assumed, and that alone must block learning.
  vad.Enable();
  ASSERT_TRUE(vad.running());
  ASSERT_TRUE(vad.active_speech());
  noise.Update(*Buffer(2, WhiteNoise(256, 300.0, 4)), vad);
  EXPECT_FALSE(noise.initialized());
  EXPECT_EQ(noise.Energy(1), 2500);
}

TEST(BackgroundNoise, LearnsEveryChannel) {
  BackgroundNoise noise(2);
  PostDecodeVad vad;
  noise.Update(*Buffer(2, WhiteNoise(256, 200.0, 5)), vad);
  // Both channels carry identical samples, so their energies must match; the second check rules
  // out both merely keeping the reset value.
  EXPECT_EQ(noise.Energy(0), noise.Energy(1));
  EXPECT_NE(noise.Energy(1), 2500);
}

TEST(PostDecodeVad, Lifecycle) {
  PostDecodeVad vad;
  EXPECT_FALSE(vad.enabled());
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  vad.Enable();
  EXPECT_TRUE(vad.enabled());
  EXPECT_TRUE(vad.running());
  vad.Disable();
  EXPECT_FALSE(vad.enabled());
  EXPECT_FALSE(vad.running());
  vad.Enable();
  EXPECT_TRUE(vad.running());
}

TEST(PostDecodeVad, DisabledIgnoresEveryUpdate) {
  PostDecodeVad vad;
  std::vector<int16_t> silence(160, 0);
  vad.Enable();
  // Silence turns the initial verdict of speech to false, so the next check can tell a kept
  // verdict from a fresh one.
  vad.Update(silence.data(), silence.size(), AudioDecoder::kSpeech, false, 16000);
  EXPECT_FALSE(vad.active_speech());
  vad.Disable();
  vad.Update(silence.data(), silence.size(), AudioDecoder::kComfortNoise, true, 8000);
  EXPECT_FALSE(vad.active_speech());
}

TEST(PostDecodeVad, StopsForComfortNoiseAndHighRatesAndRestartsLater) {
  PostDecodeVad vad;
  vad.Enable();
  std::vector<int16_t> silence(480, 0);
  // At 48000 Hz the detector stops, and with no verdict available speech is assumed.
  vad.Update(silence.data(), 480, AudioDecoder::kSpeech, false, 48000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  vad.Update(silence.data(), 80, AudioDecoder::kComfortNoise, false, 8000);
  EXPECT_FALSE(vad.running());
  // 3000 updates without running restart the detector by itself.
  for (int i = 0; i < 2999; ++i) {
    vad.Update(silence.data(), 80, AudioDecoder::kSpeech, false, 8000);
    ASSERT_FALSE(vad.running()) << i;
  }
  // This is the 3000th speech update since the comfort noise one, which itself does not count. The
  // call that restarts the detector also judges its own frame, so silence is reported at once.
  vad.Update(silence.data(), 80, AudioDecoder::kSpeech, false, 8000);
  EXPECT_TRUE(vad.running());
  EXPECT_FALSE(vad.active_speech());
}

TEST(PostDecodeVad, JudgesSpeechFrames) {
  PostDecodeVad vad;
  vad.Enable();
  // A freshly initialised detector calls the first loud frames speech.
  std::vector<int16_t> loud(320);
  // A square wave with a period of 20 samples, which is 400 Hz at 8000 Hz, lasting 40 ms.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 20) < 10 ? 4000 : -4000;
  vad.Update(loud.data(), loud.size(), AudioDecoder::kSpeech, false, 8000);
  EXPECT_TRUE(vad.active_speech());
  vad.Update(loud.data(), 0, AudioDecoder::kSpeech, false, 8000);
  EXPECT_TRUE(vad.active_speech());  // nothing examined
}

TEST(RandomVector, GeneratesFromTheTable) {
  RandomVector rv;
  int16_t out[3];
  rv.Generate(3, out);
  // The seed starts at 777 and is advanced before each lookup, so the first index is 778 % 256 =
  // 10 and the third is 12.
  EXPECT_EQ(out[0], RandomVector::kRandomTable[778 % 256]);
  EXPECT_EQ(out[2], RandomVector::kRandomTable[780 % 256]);
  rv.IncreaseSeedIncrement(9);
  rv.Generate(1, out);
  // The increment is now 1 + 9 = 10, so the seed goes from 780 to 790 and the index is 22.
  EXPECT_EQ(out[0], RandomVector::kRandomTable[(780 + 10) % 256]);
  // Reset must restore the increment as well as the seed; with an increment of 10 left over, the
  // index would be 19 instead of 10.
  rv.Reset();
  rv.Generate(1, out);
  EXPECT_EQ(out[0], RandomVector::kRandomTable[778 % 256]);
}

TEST(RandomVector, SeedAndIncrementWrap) {
  RandomVector rv;
  rv.set_seed_increment(255);
  // 255 + 2 = 257 wraps to 1 modulo 256.
  rv.IncreaseSeedIncrement(2);
  int16_t out[1];
  rv.Generate(1, out);  // increment 1
  EXPECT_EQ(out[0], RandomVector::kRandomTable[778 % 256]);
  // From seed 777: an increment of -778 reaches 4294967295, then +1 wraps to 0.
  rv.Reset();
  rv.set_seed_increment(-778);
  rv.Generate(1, out);
  EXPECT_EQ(out[0], RandomVector::kRandomTable[255]);
  rv.set_seed_increment(1);
  rv.Generate(1, out);
  EXPECT_EQ(out[0], RandomVector::kRandomTable[0]);
}

TEST(RandomVector, TableIsUnitVarianceInQ13) {
  double sum2 = 0;
  int16_t lo = 0, hi = 0;
  for (int16_t v : RandomVector::kRandomTable) {
    sum2 += static_cast<double>(v) * v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // In Q13, 1.0 is 8192, so an rms of 8192 means unit variance.
  EXPECT_NEAR(std::sqrt(sum2 / 256), 8192, 2);
  EXPECT_EQ(lo, -22969);
  EXPECT_EQ(hi, 24340);
  const int16_t start[] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  // The rms and the extremes do not depend on order, so the first entries are checked one by one.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RandomVector::kRandomTable[i], start[i]);
}

}  // namespace
}  // namespace qvrtc_webrtc
