/*
 * Works on caller-owned sample arrays in integer arithmetic and keeps no state between calls;
 * gains that must carry over to the next block are returned or written back. The gain loops hold
 * the gain in Q20, so that slopes finer than one Q14 step add up, and shift it down by 6 bits for
 * each sample. The peak search works on a decimated signal and hands its maxima to ParabolicFit,
 * which converts them to full-rate positions.
 */
#include "libqvrtc/src/neteq/dsp_helper.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {

// For a position x, where 0 is the left neighbour and 1 the maximum, a row holds 240x, 128x² and
// 128x. The rows run from x = 0.5 to x = 1.5, and the middle row {240, 128, 128} reproduces the
// maximum itself.
const int16_t DspHelper::kParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},
    {200, 89, 107},  {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139},
    {270, 162, 144}, {280, 174, 149}, {300, 200, 160}, {320, 228, 171}, {330, 242, 176},
    {340, 257, 181}, {360, 288, 192}};

// The taps of each filter add up to about 4096, which is unity gain in Q12.
const int16_t DspHelper::kDownsample8kHzTbl[3] = {1229, 1638, 1229};
const int16_t DspHelper::kDownsample16kHzTbl[5] = {614, 819, 1229, 819, 614};
const int16_t DspHelper::kDownsample32kHzTbl[7] = {584, 512, 625, 667, 625, 512, 584};
const int16_t DspHelper::kDownsample48kHzTbl[7] = {1019, 390, 427, 440, 427, 390, 1019};

void DspHelper::OverlapWindows(int fs_hz, int16_t* muting_window, int16_t* muting_window_increment,
                               int16_t* unmuting_window, int16_t* unmuting_window_increment) {
  // At each rate the two start values add up to 32768, and the steps are opposite, so the sum
  // holds along the overlap. The muting window gets close to 0 after 5 steps at 8 kHz (27307 - 5 *
  // 5461 = 2), 10 at 16 kHz, 20 at 32 kHz and 30 at the default rate.
  switch (fs_hz) {
    case 8000:
      *muting_window = 27307;
      *unmuting_window = 5461;
      *unmuting_window_increment = 5461;
      break;
    case 16000:
      *muting_window = 29789;
      *unmuting_window = 2979;
      *unmuting_window_increment = 2979;
      break;
    case 32000:
      *muting_window = 31208;
      *unmuting_window = 1560;
      *unmuting_window_increment = 1560;
      break;
    default:
      *muting_window = 31711;
      *unmuting_window = 1057;
      *unmuting_window_increment = 1057;
      break;
  }
  *muting_window_increment = static_cast<int16_t>(-*unmuting_window_increment);
}

int DspHelper::RampSignal(const int16_t* input, size_t length, int factor, int increment,
                          int16_t* output) {
  // Q14 to Q20; the 32 is half a Q14 step, so the later shift by 6 rounds instead of truncating.
  int factor_q20 = (factor << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    // Adding 8192, half of 16384, rounds the product to the nearest sample.
    output[i] = static_cast<int16_t>((factor * input[i] + 8192) >> 14);
    factor_q20 = std::max(factor_q20 + increment, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  // In-place use works because each sample is read before the same index is written.
  return RampSignal(signal, length, factor, increment, signal);
}

void DspHelper::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                              size_t* peak_index, int16_t* peak_value) {
  if (data_length == 0) return;
  size_t min_index = 0;
  size_t max_index = 0;

  for (size_t i = 0; i < num_peaks; ++i) {
    if (num_peaks == 1) {
      // A single peak may also sit on the last sample; the search then looks
      // one sample further.
      data_length++;
    }

    // The search stops one sample before data_length, so that a maximum at the end still has a
    // right neighbour to compare with.
    size_t peak = qvrtc_WebRtcSpl_MaxIndexW16(data, data_length - 1);

    // The range to clear is fixed now, because the steps below replace peak with its full-rate
    // position.
    if (i != num_peaks - 1) {
      min_index = peak > 2 ? peak - 2 : 0;
      max_index = std::min(data_length - 1, peak + 2);
    }

    if (peak != 0 && peak != data_length - 2) {
      ParabolicFit(&data[peak - 1], fs_mult, &peak, &peak_value[i]);
    } else if (peak == data_length - 2 && peak > 0 && data[peak] > data[peak + 1]) {
      ParabolicFit(&data[peak - 1], fs_mult, &peak, &peak_value[i]);
    } else if (peak == data_length - 2 && data[peak] <= data[peak + 1]) {
      // Between the last two samples: a linear estimate.
      peak_value[i] = static_cast<int16_t>((data[peak] + data[peak + 1]) >> 1);
      // One decimated sample spans 2 * fs_mult full-rate samples, so this is the midpoint: peak 10
      // at fs_mult 2 gives 42, between 40 and 44.
      peak = (peak * 2 + 1) * static_cast<size_t>(fs_mult);
    } else {
      peak_value[i] = data[peak];
      peak = peak * 2 * static_cast<size_t>(fs_mult);
    }
    peak_index[i] = peak;

    if (i != num_peaks - 1) {
      // Clears up to two samples on either side, so the next round finds a different maximum. The
      // caller's data is changed by this.
      std::fill(&data[min_index], &data[max_index] + 1, 0);
    }
  }
}

void DspHelper::ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index,
                             int16_t* peak_value) {
  QV_NETEQ_CHECK(fs_mult == 1 || fs_mult == 2 || fs_mult == 4 || fs_mult == 6);
  // Rows of kParabolaCoefficients for the 2 × fs_mult + 1 positions.
  static const uint16_t kFit8kHz[3] = {0, 8, 16};
  static const uint16_t kFit16kHz[5] = {0, 4, 8, 12, 16};
  static const uint16_t kFit32kHz[9] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
  static const uint16_t kFit48kHz[13] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};
  const uint16_t* fit_index = fs_mult == 1   ? kFit8kHz
                              : fs_mult == 2 ? kFit16kHz
                              : fs_mult == 4 ? kFit32kHz
                                             : kFit48kHz;

  const int32_t p0 = signal_points[0];
  const int32_t p1 = signal_points[1];
  const int32_t p2 = signal_points[2];
  // The parabola through the points is p0 + (numerator * x + denominator * x²) / 2, with its top
  // at x = -numerator / (2 * denominator). Comparing numerator * 120 with -denominator * 240x
  // places the top without a division. Points 100, 200, 150 give 350 and -150; at fs_mult 2 the
  // product 42000 lies between 40500 and 49500, so the result is one position right of the centre,
  // with value 51600 / 256 = 201.
  const int32_t numerator = -3 * p0 + 4 * p1 - p2;
  const int32_t denominator = p0 - 2 * p1 + p2;
  const int32_t temp = numerator * 120;

  auto c0 = [&](int k) -> int32_t { return kParabolaCoefficients[fit_index[k]][0]; };
  auto value_at = [&](int k) -> int16_t {
    const int32_t v = denominator * kParabolaCoefficients[fit_index[k]][1] +
                      numerator * kParabolaCoefficients[fit_index[k]][2] + p0 * 256;
    return static_cast<int16_t>(v / 256);
  };

  // The spacing of the candidates next to the centre, in units of 240x; start is the border
  // halfway to the left one. For fs_mult 2 the step is 60 and the centre covers 210 to 270.
  const int16_t step = static_cast<int16_t>(c0(fs_mult) - c0(fs_mult - 1));
  const int16_t start = static_cast<int16_t>((c0(fs_mult) + c0(fs_mult - 1)) / 2);
  const size_t centre = *peak_index * 2 * static_cast<size_t>(fs_mult);

  if (temp < -denominator * start) {
    // Left of the centre.
    int32_t limit = start - step;
    // The last flag is accepted without a test, so a top beyond the outermost candidate is held at
    // half a decimated sample from the centre.
    for (int flag = 1; flag <= fs_mult; ++flag) {
      if (flag == fs_mult || temp > -denominator * limit) {
        *peak_value = value_at(fs_mult - flag);
        *peak_index = centre - static_cast<size_t>(flag);
        return;
      }
      limit -= step;
    }
  } else if (temp > -denominator * (start + step)) {
    // Right of the centre.
    int32_t limit = start + 2 * step;
    for (int flag = 1; flag <= fs_mult; ++flag) {
      if (flag == fs_mult || temp < -denominator * limit) {
        *peak_value = value_at(fs_mult + flag);
        *peak_index = centre + static_cast<size_t>(flag);
        return;
      }
      limit += step;
    }
  }
  *peak_value = signal_points[1];
  *peak_index = centre;
}

size_t DspHelper::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag,
                                size_t length, int32_t* distortion_value) {
  size_t best_index = 0;
  int32_t min_distortion = std::numeric_limits<int32_t>::max();
  for (size_t i = min_lag; i <= max_lag; ++i) {
    int32_t sum_diff = 0;
    const int16_t* data1 = signal;
    const int16_t* data2 = signal - i;
    for (size_t j = 0; j < length; ++j) {
      sum_diff = qvrtc_SplAddWrap(sum_diff, std::abs(data1[j] - data2[j]));
    }
    // The strict comparison lets the smallest lag win a tie.
    if (sum_diff < min_distortion) {
      best_index = i;
      min_distortion = sum_diff;
    }
  }
  *distortion_value = min_distortion;
  return best_index;
}

void DspHelper::CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                          int16_t* mix_factor, int16_t factor_decrement, int16_t* output) {
  int16_t factor = *mix_factor;
  // The two weights add up to 16384 for each sample. Neither is clamped, so the caller must choose
  // a decrement that keeps the factor within 0 and 16384 over the length.
  int16_t complement_factor = static_cast<int16_t>(16384 - factor);
  for (size_t i = 0; i < length; ++i) {
    output[i] =
        static_cast<int16_t>((factor * input1[i] + complement_factor * input2[i] + 8192) >> 14);
    factor = static_cast<int16_t>(factor - factor_decrement);
    complement_factor = static_cast<int16_t>(complement_factor + factor_decrement);
  }
  *mix_factor = factor;
}

void DspHelper::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                             int16_t* output) {
  uint16_t factor_16b = static_cast<uint16_t>(*factor);
  int32_t factor_32b = (static_cast<int32_t>(factor_16b) << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor_16b * input[i] + 8192) >> 14);
    // The floor applies to the Q20 value, the ceiling only to the gain derived from it.
    factor_32b = std::max(factor_32b + increment, 0);
    factor_16b = static_cast<uint16_t>(std::min(16384, factor_32b >> 6));
  }
  *factor = static_cast<int16_t>(factor_16b);
}

void DspHelper::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  // Starts at 1.0 in Q20 plus the rounding half. A slope of 10486 brings the gain to 0 after 100
  // samples.
  int32_t factor = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    // Products past 32 bits wrap, as the fixed-point arithmetic would.
    const int32_t scaled = qvrtc_SplMulWrap(factor >> 6, signal[i]);
    signal[i] = static_cast<int16_t>(qvrtc_SplAddWrap(scaled, 8192) >> 14);
    factor = qvrtc_SplSubWrap(factor, mute_slope);
  }
}

int DspHelper::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output) {
  const int16_t* filter_coefficients;
  size_t filter_length;
  int factor;
  int filter_delay;
  switch (input_rate_hz) {
    case 8000:
      filter_length = 3;
      factor = 2;
      filter_coefficients = kDownsample8kHzTbl;
      // The delay is that of the symmetric filter, (filter_length - 1) / 2 input samples, plus
      // one.
      filter_delay = 1 + 1;
      break;
    case 16000:
      filter_length = 5;
      factor = 4;
      filter_coefficients = kDownsample16kHzTbl;
      filter_delay = 2 + 1;
      break;
    case 32000:
      filter_length = 7;
      factor = 8;
      filter_coefficients = kDownsample32kHzTbl;
      filter_delay = 3 + 1;
      break;
    case 48000:
      filter_length = 7;
      factor = 12;
      filter_coefficients = kDownsample48kHzTbl;
      filter_delay = 3 + 1;
      break;
    default:
      return -1;
  }
  if (!compensate_delay) filter_delay = 0;
  // The filter reads filter_length - 1 samples of history in front of the
  // first output, so those come from the start of the input.
  if (input_length < filter_length - 1) return -1;
  // The length check above keeps this unsigned subtraction from wrapping. At 8 kHz, 100 input
  // samples are passed on as 98, starting at input[2].
  return qvrtc_WebRtcSpl_DownsampleFast(&input[filter_length - 1], input_length - filter_length + 1,
                                        output, output_length, filter_coefficients, filter_length,
                                        factor, static_cast<size_t>(filter_delay));
}

}  // namespace qvrtc_webrtc
