/*
 * Checks the voice activity detector both through its handle functions and by calling the core's
 * steps directly, against fixed expected numbers. Most of the tests create and initialise a
 * handle, cast it to the core's struct to read or set its state, and feed it square waves or
 * zeros. The core adapts with each frame it processes, so the order and number of frames decide
 * the results. Where features are inspected without disturbing the run, they are computed on a
 * byte copy of the state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/vad/vad_core.h"
#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so the free function gets only real handles,
// also when an ASSERT leaves a test early.
struct VadDeleter {
  void operator()(qvrtc_VadInst* vad) const { qvrtc_WebRtcVad_Free(vad); }
};
using VadPtr = std::unique_ptr<qvrtc_VadInst, VadDeleter>;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
VadPtr NewVad() {
  VadPtr vad(qvrtc_WebRtcVad_Create());
  EXPECT_TRUE(vad);
  EXPECT_EQ(qvrtc_WebRtcVad_Init(vad.get()), 0);
  return vad;
}

// Sample t of a stream: +amplitude for t mod 20 < 10, else -amplitude.
std::vector<int16_t> SquareFrame(size_t first_sample, size_t length, int16_t amplitude) {
  // first_sample keeps the wave in phase from one frame to the next; the period of 20 samples is
  // 400 Hz at 8 kHz.
  std::vector<int16_t> frame(length);
  for (size_t i = 0; i < length; ++i) {
    // Negation promotes to int, hence the cast back.
    frame[i] = ((first_sample + i) % 20) < 10 ? amplitude : static_cast<int16_t>(-amplitude);
  }
  return frame;
}

TEST(Vad, ValidRatesAndFrameLengths) {
  const int rates[] = {8000, 16000, 32000, 48000};
  for (int rate : rates) {
    for (size_t ms : {10, 20, 30}) {
      EXPECT_EQ(
          qvrtc_WebRtcVad_ValidRateAndFrameLength(rate, ms * static_cast<size_t>(rate) / 1000), 0)
          << rate << " " << ms;
    }
    EXPECT_EQ(qvrtc_WebRtcVad_ValidRateAndFrameLength(rate, 0), -1);
    // rate / 25 is 40 ms, a whole number of 10 ms blocks but longer than the 30 ms limit.
    EXPECT_EQ(qvrtc_WebRtcVad_ValidRateAndFrameLength(rate, static_cast<size_t>(rate) / 25), -1);
  }
  // 100 samples are 12.5 ms at 8 kHz. The next line has a proper 10 ms length, so there the rate
  // alone is refused.
  EXPECT_EQ(qvrtc_WebRtcVad_ValidRateAndFrameLength(8000, 100), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_ValidRateAndFrameLength(44100, 441), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_ValidRateAndFrameLength(-8000, 80), -1);
}

TEST(Vad, RefusesBadHandlesFramesAndModes) {
  std::vector<int16_t> frame(160, 0);
  EXPECT_EQ(qvrtc_WebRtcVad_Init(nullptr), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_set_mode(nullptr, 0), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_Process(nullptr, 8000, frame.data(), 80), -1);

  // Created without NewVad, because the next checks need a handle that has not been initialised.
  VadPtr vad(qvrtc_WebRtcVad_Create());
  ASSERT_TRUE(vad);
  EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), 8000, frame.data(), 80), -1);  // before Init
  EXPECT_EQ(qvrtc_WebRtcVad_set_mode(vad.get(), 1), -1);
  ASSERT_EQ(qvrtc_WebRtcVad_Init(vad.get()), 0);
  EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), 8000, nullptr, 80), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), 8000, frame.data(), 100), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), 44100, frame.data(), 441), -1);

  // Mode 3 is set first so that the two refused modes have something to overwrite; the thresholds
  // read below show that they did not.
  EXPECT_EQ(qvrtc_WebRtcVad_set_mode(vad.get(), 3), 0);
  EXPECT_EQ(qvrtc_WebRtcVad_set_mode(vad.get(), 4), -1);
  EXPECT_EQ(qvrtc_WebRtcVad_set_mode(vad.get(), -1), -1);
  const auto* core = reinterpret_cast<const qvrtc_VadInstT*>(vad.get());
  EXPECT_EQ(core->global_threshold[0], 1100);  // mode 3 kept
  EXPECT_EQ(core->hangover_short_speech[0], 6);
}

TEST(Vad, AllZeroFrameChangesNothing) {
  VadPtr vad = NewVad();
  auto* core = reinterpret_cast<qvrtc_VadInstT*>(vad.get());
  qvrtc_VadInstT before;
  std::memcpy(&before, core, sizeof(before));

  std::vector<int16_t> zeros(240, 0);
  // Computing features changes the filter state, so it is done on a copy and the real state stays
  // as created.
  qvrtc_VadInstT probe;
  std::memcpy(&probe, core, sizeof(probe));
  int16_t features[kNumChannels];
  EXPECT_EQ(qvrtc_WebRtcVad_CalculateFeatures(&probe, zeros.data(), 240, features), 0);
  // With no energy in a band the feature is just that band's offset, and the total energy is 0.
  const int16_t offsets[kNumChannels] = {368, 368, 272, 176, 176, 176};
  for (int c = 0; c < kNumChannels; ++c) EXPECT_EQ(features[c], offsets[c]) << c;

  EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), 8000, zeros.data(), 240), 0);
  // The frame is not counted and the model is not updated, so long silence cannot pull the noise
  // estimate down.
  EXPECT_EQ(core->frame_count, 0);
  EXPECT_EQ(std::memcmp(core->noise_means, before.noise_means, sizeof(before.noise_means)), 0);
  EXPECT_EQ(std::memcmp(core->speech_stds, before.speech_stds, sizeof(before.speech_stds)), 0);
  EXPECT_EQ(std::memcmp(core->noise_floor, before.noise_floor, sizeof(before.noise_floor)), 0);
}

TEST(Vad, GaussianProbability) {
  struct Case {
    int16_t input;
    int32_t probability;
    int16_t delta;
  };
  // The input has 4 fraction bits, mean and deviation have 7. Input 100 is the mean, as 100 x 8 =
  // 800, which gives the peak and delta 0. Input 120 is 160 / 128 = 1.25 away, and 1.25 / 3.125^2
  // = 0.128, or 262 with 11 fraction bits. Far out the probability is cut to 0, yet delta is still
  // set.
  const Case cases[] = {{100, 335872, 0}, {120, 316848, 262}, {150, 214840, 656}, {300, 0, 2626}};
  for (const Case& c : cases) {
    // No case expects -1, so an output left unwritten would show.
    int16_t delta = -1;
    EXPECT_EQ(qvrtc_WebRtcVad_GaussianProbability(c.input, 800, 400, &delta), c.probability)
        << c.input;
    EXPECT_EQ(delta, c.delta) << c.input;
  }
}

TEST(Vad, FindMinimumTracksTheNoiseFloor) {
  VadPtr vad = NewVad();
  auto* core = reinterpret_cast<qvrtc_VadInstT*>(vad.get());
  const int16_t inputs[] = {500, 500, 500, 500, 400, 900};
  // After frame 0 each result is a fifth of the last plus four fifths of 500: 320 + 400 = 720,
  // then 144 + 400 = 544. The single 400 does not pull the floor down, nor does the 900 lift it.
  const int16_t expected[] = {1600, 720, 544, 509, 502, 500};
  for (int i = 0; i < 6; ++i) {
    // Set by hand, since no whole frame is processed here.
    core->frame_count = i;
    EXPECT_EQ(qvrtc_WebRtcVad_FindMinimum(core, inputs[i], 0), expected[i]) << i;
  }
  // Values age out after 100 frames.
  VadPtr fresh = NewVad();
  auto* f = reinterpret_cast<qvrtc_VadInstT*>(fresh.get());
  f->frame_count = 5;
  qvrtc_WebRtcVad_FindMinimum(f, 300, 1);
  // The 300 outlives these 99 calls and goes with the one after them. Index 16 is the smallest
  // value kept for channel 1.
  for (int i = 0; i < 99; ++i) qvrtc_WebRtcVad_FindMinimum(f, 2000, 1);
  EXPECT_EQ(f->smallest_values[16], 300);
  qvrtc_WebRtcVad_FindMinimum(f, 2000, 1);
  EXPECT_EQ(f->smallest_values[16], 2000);
}

TEST(Vad, DownsamplingHalvesTheRate) {
  int32_t state[2] = {0, 0};
  const std::vector<int16_t> in(160, 1000);
  std::vector<int16_t> out(80);
  // 160 samples become 80; state holds the filter memory, which starts at zero and so needs time
  // to settle.
  qvrtc_WebRtcVad_Downsampling(in.data(), out.data(), state, in.size());
  // DC passes with a gain near 1 once the all-passes settle.
  EXPECT_NEAR(out.back(), 1000, 20);
}

// The square-wave case: loud for frames 0-9, faint after. Bit-exact features
// and the decisions, with the hangover after the speech.
TEST(Vad, SquareWaveEndToEnd) {
  VadPtr vad = NewVad();
  auto* core = reinterpret_cast<qvrtc_VadInstT*>(vad.get());
  std::vector<int> decisions;
  for (int frame_index = 0; frame_index < 32; ++frame_index) {
    const int16_t amplitude = frame_index < 10 ? 4000 : 100;
    const auto frame = SquareFrame(static_cast<size_t>(frame_index) * 80, 80, amplitude);

    qvrtc_VadInstT probe;
    // The copy is taken before the core sees the frame, so both work from the same state.
    std::memcpy(&probe, core, sizeof(probe));
    int16_t features[kNumChannels];
    const int16_t total = qvrtc_WebRtcVad_CalculateFeatures(&probe, frame.data(), 80, features);
    if (frame_index == 0) {
      EXPECT_EQ(std::vector<int16_t>(features, features + 6),
                (std::vector<int16_t>{1355, 1578, 1257, 1384, 1254, 1274}));
      EXPECT_EQ(total, 11);
    }
    if (frame_index == 11) {
      EXPECT_EQ(std::vector<int16_t>(features, features + 6),
                (std::vector<int16_t>{1150, 1182, 712, 880, 750, 762}));
      // The faint frame's total is far above the loud frame's 11, so the total must not be read as
      // loudness.
      EXPECT_EQ(total, 4868);
    }
    decisions.push_back(qvrtc_WebRtcVad_CalcVad8khz(core, frame.data(), 80));
  }
  // Frames 0 to 13 are speech, the last four of them faint. Then come 14 hangover frames, reported
  // as 2 plus what remains: 16 = 2 + 14 down to 3 = 2 + 1. Frames 28 to 31 are 0.
  std::vector<int> expected(14, 1);
  for (int h = 16; h >= 3; --h) expected.push_back(h);
  expected.resize(32, 0);
  EXPECT_EQ(decisions, expected);
}

TEST(Vad, ProcessReportsHangoverAsSpeech) {
  VadPtr vad = NewVad();
  std::vector<int> results;
  for (int frame_index = 0; frame_index < 30; ++frame_index) {
    const auto frame =
        SquareFrame(static_cast<size_t>(frame_index) * 80, 80, frame_index < 10 ? 4000 : 100);
    results.push_back(qvrtc_WebRtcVad_Process(vad.get(), 8000, frame.data(), 80));
  }
  // The same input as in the end-to-end case, but the hangover values 16 to 3 come out as 1.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], 1) << i;
  EXPECT_EQ(results[28], 0);
}

TEST(Vad, ShortSpeechGetsTheShortHangover) {
  VadPtr vad = NewVad();
  auto* core = reinterpret_cast<qvrtc_VadInstT*>(vad.get());
  // A fresh model calls loud frames speech; keep the run at most six frames.
  for (int i = 0; i < 3; ++i) {
    const auto frame = SquareFrame(static_cast<size_t>(i) * 80, 80, 4000);
    ASSERT_EQ(qvrtc_WebRtcVad_CalcVad8khz(core, frame.data(), 80), 1);
  }
  std::vector<int16_t> zeros(80, 0);
  int decision = 1;
  int frames = 3;
  // Zero frames run until the decision leaves 1; the limit also ends the loop if it never does.
  while (decision == 1 && frames < 6) {
    decision = qvrtc_WebRtcVad_CalcVad8khz(core, zeros.data(), 80);
    ++frames;
  }
  // 2 plus the short hangover of 8, where the longer run of speech above got 14. The next frame
  // counts down by one.
  EXPECT_EQ(decision, 2 + 8);
  EXPECT_EQ(qvrtc_WebRtcVad_CalcVad8khz(core, zeros.data(), 80), 2 + 7);
}

// Every rate reaches the 8 kHz core with the right length; a 48 kHz frame of
// 20 ms is converted in two 10 ms halves, the resampler state carrying over.
TEST(Vad, AllRatesAndLengths) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t ms : {10, 20, 30}) {
      // A new detector for each pair, so no result depends on the frames of another.
      VadPtr vad = NewVad();
      const size_t length = ms * static_cast<size_t>(rate) / 1000;
      std::vector<int16_t> frame(length);
      for (size_t i = 0; i < length; ++i) {
        // The index is mapped to 8 kHz time, so the wave is 400 Hz at each rate: at 48 kHz,
        // samples 0 to 59 are high and 60 to 119 low.
        frame[i] = (i * 8000 / static_cast<size_t>(rate)) % 20 < 10 ? 4000 : -4000;
      }
      EXPECT_EQ(qvrtc_WebRtcVad_Process(vad.get(), rate, frame.data(), length), 1)
          << rate << " " << ms;
    }
  }
  // Two 10 ms calls at 48 kHz convert exactly as one 20 ms call does.
  VadPtr one = NewVad();
  VadPtr two = NewVad();
  std::vector<int16_t> frame(960);
  // The subtraction is unsigned and wraps; the cast brings it back, so i = 1 gives 37 - 1000 =
  // -963.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  qvrtc_WebRtcVad_Process(one.get(), 48000, frame.data(), 960);
  qvrtc_WebRtcVad_Process(two.get(), 48000, frame.data(), 480);
  qvrtc_WebRtcVad_Process(two.get(), 48000, frame.data() + 480, 480);
  const auto* a = reinterpret_cast<const qvrtc_VadInstT*>(one.get());
  const auto* b = reinterpret_cast<const qvrtc_VadInstT*>(two.get());
  // Only the resampler is compared: the model has taken one 20 ms frame in one detector and two 10
  // ms frames in the other.
  EXPECT_EQ(std::memcmp(&a->resampler_48_to_8, &b->resampler_48_to_8, sizeof(a->resampler_48_to_8)),
            0);
}

TEST(Vad, InitRestoresEverything) {
  VadPtr vad = NewVad();
  auto* core = reinterpret_cast<qvrtc_VadInstT*>(vad.get());
  qvrtc_VadInstT fresh;
  std::memcpy(&fresh, core, sizeof(fresh));
  for (int i = 0; i < 20; ++i) {
    const auto frame = SquareFrame(static_cast<size_t>(i) * 160, 160, i < 10 ? 3000 : 50);
    qvrtc_WebRtcVad_Process(vad.get(), 16000, frame.data(), 160);
  }
  ASSERT_EQ(qvrtc_WebRtcVad_set_mode(vad.get(), 2), 0);
  // Shows that frames and mode did change the state, without which the last comparison would prove
  // nothing.
  EXPECT_NE(std::memcmp(&fresh, core, sizeof(fresh)), 0);
  ASSERT_EQ(qvrtc_WebRtcVad_Init(vad.get()), 0);
  EXPECT_EQ(std::memcmp(&fresh, core, sizeof(fresh)), 0);
}

}  // namespace
