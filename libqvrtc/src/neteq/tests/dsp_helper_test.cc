/*
 * Checks fixed-point audio helpers on small inputs whose results can be worked out by hand. Gains
 * are in Q14, where 16384 is 1, while ramp steps are in Q20, so a step of 64 moves the gain by 1.
 * The peak helpers report positions on a grid 2 * fs_mult times finer than the input index,
 * fs_mult being the sample rate over 8000. Tests share no state, but later calls within a test
 * often reuse buffers that earlier calls wrote.
 */
#include "libqvrtc/src/neteq/dsp_helper.h"

#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/src/neteq/cross_correlation.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {
namespace {

TEST(DspHelper, RampSignal) {
  const std::vector<int16_t> in = {1000, -2000, 32767, -32768, 5};
  std::vector<int16_t> out(in.size());
  EXPECT_EQ(DspHelper::RampSignal(in.data(), in.size(), 16384, 0, out.data()), 16384);
  EXPECT_EQ(out, in);

  const int increment = 3000;
  // The Q20 gain starts at 32 for rounding, so five steps of 3000 give 15032, and 15032 >> 6
  // returns 234.
  EXPECT_EQ(DspHelper::RampSignal(in.data(), in.size(), 0, increment, out.data()),
            std::min(16384, (32 + 5 * increment) >> 6));
  EXPECT_EQ(out[0], 0);
  // The second sample has gain 3032 >> 6 = 47, and (47 * -2000 + 8192) >> 14 is -6 because the
  // shift rounds down.
  EXPECT_EQ(out[1], static_cast<int16_t>((((32 + increment) >> 6) * -2000 + 8192) >> 14));

  // The gain stays within 0 and 1.
  std::vector<int16_t> signal(100, 10000);
  // A step of 1 << 20 is a whole unit of gain, so the clamp acts from the second sample on.
  // Without an output argument the signal is scaled in place.
  EXPECT_EQ(DspHelper::RampSignal(signal.data(), signal.size(), 16000, 1 << 20), 16384);
  EXPECT_EQ(signal.back(), 10000);
  EXPECT_EQ(DspHelper::RampSignal(signal.data(), signal.size(), 100, -(1 << 20)), 0);
  EXPECT_EQ(signal.back(), 0);
}

TEST(DspHelper, MuteSignal) {
  std::vector<int16_t> signal = {100, 200, 300};
  DspHelper::MuteSignal(signal.data(), 0, signal.size());
  EXPECT_EQ(signal, (std::vector<int16_t>{100, 200, 300}));

  // Unclamped: once the factor turns negative the samples change sign.
  std::vector<int16_t> ramp(6, 1000);
  // 1048608 is 16384 * 64 + 32, full gain in Q20 with rounding, so half of it brings the gain to 0
  // in two steps.
  const int slope = 1048608 / 2;
  DspHelper::MuteSignal(ramp.data(), slope, ramp.size());
  EXPECT_EQ(ramp[0], 1000);
  EXPECT_EQ(ramp[1], 500);
  EXPECT_EQ(ramp[2], 0);
  EXPECT_LT(ramp[3], 0);
}

TEST(DspHelper, UnmuteAndCrossFade) {
  const std::vector<int16_t> in = {1, 2, 3, -4};
  std::vector<int16_t> out(4);
  int16_t factor = 16384;
  DspHelper::UnmuteSignal(in.data(), in.size(), &factor, 500, out.data());
  EXPECT_EQ(factor, 16384);
  EXPECT_EQ(out, in);

  factor = 0;
  const std::vector<int16_t> loud(4, 16384);
  // Each step adds 1000 to the Q14 gain: the samples get 0, 1000, 2000 and 3000, and the factor
  // comes back as 4000 for a following block.
  DspHelper::UnmuteSignal(loud.data(), loud.size(), &factor, 64 * 1000, out.data());
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], (1000 * 16384 + 8192) >> 14);
  EXPECT_EQ(factor, 4000);

  const std::vector<int16_t> other = {100, 100, 100, 100};
  int16_t mix = 16384;
  DspHelper::CrossFade(in.data(), other.data(), in.size(), &mix, 0, out.data());
  EXPECT_EQ(out, in);
  EXPECT_EQ(mix, 16384);
  mix = 16384;
  // The first input is weighted 16384, 12288, 8192, 4096 and the second gets the rest up to 16384.
  // The last sample is (-16384 + 1228800 + 8192) >> 14 = 74.
  DspHelper::CrossFade(in.data(), other.data(), in.size(), &mix, 4096, out.data());
  EXPECT_EQ(mix, 0);
  EXPECT_EQ(out[3], (4096 * -4 + 12288 * 100 + 8192) >> 14);
}

TEST(DspHelper, MinDistortion) {
  // A period of 5 repeats exactly.
  std::vector<int16_t> signal(40);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<int16_t>((i % 5) * 100);
  int32_t distortion = -1;
  EXPECT_EQ(DspHelper::MinDistortion(&signal[20], 3, 8, 10, &distortion), 5u);
  EXPECT_EQ(distortion, 0);
  // The lowest lag lies above the highest, so no lag is tried: the result is 0 and the distortion
  // stays at the largest int32_t.
  EXPECT_EQ(DspHelper::MinDistortion(&signal[20], 9, 8, 10, &distortion), 0u);
  EXPECT_EQ(distortion, 2147483647);
}

TEST(DspHelper, ParabolicFitOfASymmetricPeakStaysAtTheCentre) {
  for (int fs_mult : {1, 2, 4, 6}) {
    int16_t points[] = {100, 500, 100};
    size_t index = 3;
    int16_t value = 0;
    DspHelper::ParabolicFit(points, fs_mult, &index, &value);
    EXPECT_EQ(index, 3u * 2 * static_cast<size_t>(fs_mult)) << fs_mult;
    EXPECT_EQ(value, 500);
  }
}

TEST(DspHelper, ParabolicFitMovesTowardsTheLargerNeighbour) {
  for (int fs_mult : {1, 2, 4, 6}) {
    int16_t right[] = {0, 1000, 900};
    size_t index = 10;
    int16_t value = 0;
    DspHelper::ParabolicFit(right, fs_mult, &index, &value);
    EXPECT_GT(index, 10u * 2 * static_cast<size_t>(fs_mult)) << fs_mult;
    EXPECT_GE(value, 1000);

    int16_t left[] = {900, 1000, 0};
    index = 10;
    DspHelper::ParabolicFit(left, fs_mult, &index, &value);
    EXPECT_LT(index, 10u * 2 * static_cast<size_t>(fs_mult)) << fs_mult;
  }
  // The 8 kHz fit between two equal points lands halfway: the last row.
  int16_t halfway[] = {0, 1000, 1000};
  // The parabola through 0, 1000, 1000 peaks at offset 1.5, so position 10.5 becomes 21 on the
  // doubled grid. Its height is (-288000 + 576000) / 256 = 1125, above all three points.
  size_t index = 10;
  int16_t value = 0;
  DspHelper::ParabolicFit(halfway, 1, &index, &value);
  EXPECT_EQ(index, 21u);
  EXPECT_EQ(value, (-1000 * 288 + 3000 * 192 + 0) / 256);
}

TEST(DspHelper, PeakDetection) {
  // The maximum at index 0.
  std::vector<int16_t> data = {900, 100, 50, 20, 10, 5, 0};
  size_t index[2];
  int16_t value[2];
  DspHelper::PeakDetection(data.data(), data.size() - 1, 1, 1, index, value);
  EXPECT_EQ(index[0], 0u);
  EXPECT_EQ(value[0], 900);

  // Two peaks: the five samples around the first are zeroed before the second.
  std::vector<int16_t> two = {0, 10, 20, 30, 1000, 30, 20, 10, 0, 5, 400, 5, 0, 0};
  DspHelper::PeakDetection(two.data(), two.size(), 2, 2, index, value);
  EXPECT_EQ(index[0], 4u * 4);
  EXPECT_EQ(value[0], 1000);
  EXPECT_EQ(index[1], 10u * 4);
  EXPECT_EQ(value[1], 400);
  for (size_t i = 2; i <= 6; ++i) EXPECT_EQ(two[i], 0) << i;
  EXPECT_EQ(two[1], 10);

  // A single peak on the last sample is refined with the extra one behind it.
  std::vector<int16_t> last = {0, 10, 20, 500, 600};
  // Only the first four samples are searched, so 500 wins although 600 follows. The result is the
  // midpoint: 3.5 * 2 = 7, with value (500 + 600) / 2.
  DspHelper::PeakDetection(last.data(), 4, 1, 1, index, value);
  EXPECT_EQ(index[0], (3u * 2 + 1) * 1);
  EXPECT_EQ(value[0], 550);

  // Nothing to search: outputs untouched.
  index[0] = 77;
  DspHelper::PeakDetection(data.data(), 0, 1, 1, index, value);
  EXPECT_EQ(index[0], 77u);
}

TEST(DspHelper, DownsampleTo4kHz) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    const int fs_mult = rate / 8000;
    const size_t out_length = 20;
    // Each output sample consumes 2 * fs_mult input samples; the 8 extra ones leave room for the
    // filter.
    const size_t in_length = out_length * 2 * static_cast<size_t>(fs_mult) + 8;
    std::vector<int16_t> in(in_length, 1000);
    std::vector<int16_t> out(out_length);
    for (bool compensate : {false, true}) {
      ASSERT_EQ(DspHelper::DownsampleTo4kHz(in.data(), in_length, out_length, rate, compensate,
                                            out.data()),
                0)
          << rate;
      // The filters' DC gain is about 1.
      for (int16_t v : out) EXPECT_NEAR(v, 1000, 20) << rate;
    }
    EXPECT_EQ(DspHelper::DownsampleTo4kHz(in.data(), 4, out_length, rate, true, out.data()), -1);
    EXPECT_EQ(DspHelper::DownsampleTo4kHz(in.data(), 0, out_length, rate, true, out.data()), -1);
  }
  int16_t out[4];
  const int16_t in[100] = {};
  EXPECT_EQ(DspHelper::DownsampleTo4kHz(in, 100, 4, 44100, false, out), -1);
}

TEST(CrossCorrelationWithAutoShift, PicksTheScaling) {
  std::vector<int16_t> zeros(120, 0);
  int32_t cc[5];
  EXPECT_EQ(CrossCorrelationWithAutoShift(&zeros[10], &zeros[10], 100, 5, 1, cc), 0);
  for (int32_t v : cc) EXPECT_EQ(v, 0);

  // Both maxima 32767, 100 samples: factor 1073676289 / 21474836 = 49, scaling 6.
  std::vector<int16_t> loud(120, 32767);
  EXPECT_EQ(CrossCorrelationWithAutoShift(&loud[10], &loud[10], 100, 5, 1, cc), 6);
  EXPECT_EQ(cc[0], static_cast<int32_t>((100LL * 32767 * 32767) >> 6));

  // Step -1 looks before sequence 2 for its maximum.
  std::vector<int16_t> seq2(120, 1);
  // With step -1 the five lags start at indices 10 down to 6, so only the last one reaches this
  // sample. With step 1 the maximum is 1, and 32767 / 21474836 = 0 needs no scaling.
  seq2[6] = 32767;
  std::vector<int16_t> seq1(100, 32767);
  EXPECT_EQ(CrossCorrelationWithAutoShift(seq1.data(), &seq2[10], 100, 5, -1, cc), 6);
  EXPECT_EQ(CrossCorrelationWithAutoShift(seq1.data(), &seq2[10], 100, 5, 1, cc), 0);

  EXPECT_EQ(CrossCorrelationWithAutoShift(seq1.data(), seq2.data(), 0, 3, 1, cc), 0);
  EXPECT_EQ(cc[0], 0);
}

}  // namespace
}  // namespace qvrtc_webrtc
