/*
 * Joins newly decoded audio to the concealment that was played during a loss. Process borrows the
 * unplayed samples of the sync buffer, has Expand lengthen them, and looks for the lag at which
 * the new audio lines up best, using copies of both signals at 4 kHz. It then matches the level of
 * the new audio, cross-fades the overlap at that lag, and returns the borrowed samples to the sync
 * buffer in merged form. The lag comes from the first channel and serves all of them, which keeps
 * the channels aligned and equally long.
 */
#include "libqvrtc/src/neteq/merge.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "libqvrtc/src/neteq/cross_correlation.h"
#include "libqvrtc/src/neteq/dsp_helper.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/sync_buffer.h"

namespace qvrtc_webrtc {

namespace {

// Shifts left for positive n and right for negative n. The left shift goes through uint32_t, as
// shifting a negative or overflowing signed value may be undefined.
int32_t ShiftW32(int32_t x, int n) {
  return n >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << n) : x >> -n;
}

}  // namespace

Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz_ / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz_ / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_downsampled_(),
      input_downsampled_(),
      expanded_(num_channels_) {
  QV_NETEQ_CHECK(num_channels_ > 0);
}

Merge::~Merge() = default;

// input_length counts the interleaved samples of all channels, while the return value is per
// channel and leaves out the borrowed samples, which the sync buffer already holds.
size_t Merge::Process(int16_t* input, size_t input_length, AudioMultiVector* output) {
  QV_NETEQ_CHECK(fs_hz_ == 8000 || fs_hz_ == 16000 || fs_hz_ == 32000 || fs_hz_ == 48000);
  size_t old_length;
  size_t expand_period;
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  AudioMultiVector input_vector(num_channels_);
  input_vector.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, input_length));
  const size_t input_length_per_channel = input_vector.Size();

  size_t best_correlation_index = 0;
  size_t output_length = 0;
  // The extra element keeps &input_channel[interpolation_length] inside the array when the overlap
  // covers the whole input.
  std::unique_ptr<int16_t[]> input_channel(new int16_t[input_length_per_channel + 1]);
  std::unique_ptr<int16_t[]> expanded_channel(new int16_t[expanded_length]);
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    input_vector[channel].CopyTo(input_length_per_channel, 0, input_channel.get());
    expanded_[channel].CopyTo(expanded_length, 0, expanded_channel.get());

    const int16_t new_mute_factor = std::min<int16_t>(
        16384,
        SignalScaling(input_channel.get(), input_length_per_channel, expanded_channel.get()));

    // One lag for all channels, from the first.
    if (channel == 0) {
      // Fills the two 4 kHz buffers that CorrelateAndPeakSearch reads, so it has to run first.
      Downsample(input_channel.get(), input_length_per_channel, expanded_channel.get(),
                 expanded_length);
      // Limiting the lag to expanded_length keeps the unsigned subtraction for the overlap below
      // from wrapping.
      best_correlation_index =
          std::min(CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period),
                   expanded_length);
    }

    // temp_data_ holds best_correlation_index samples of pure concealment followed by the new
    // audio. decoded_output points into it, so it is taken only after the resize.
    temp_data_.SetSize(input_length_per_channel + best_correlation_index);
    int16_t* decoded_output = temp_data_.data() + best_correlation_index;

    // The overlap with the expanded signal.
    size_t interpolation_length = std::min(kMaxCorrelationLength * static_cast<size_t>(fs_mult_),
                                           expanded_length - best_correlation_index);
    interpolation_length = std::min(interpolation_length, input_length_per_channel);

    // The louder of two gains wins: the level to which the concealment had faded, and the gain
    // that brings the new audio down to the concealment's energy.
    int16_t mute_factor = std::max(expand_->MuteFactor(channel), new_mute_factor);
    if (mute_factor < 16384) {
      // Fade the new audio in: 0.004 per sample for 8 kHz, less above.
      int increment = 4194 / fs_mult_;
      if (input_length_per_channel > 0) {
        // The step is in Q20, so << 6 lifts the Q14 gap to that scale, and dividing by the length
        // gives the slope that closes the gap within this block. From 8192 at 8 kHz, 80 samples
        // need 524288 / 80 = 6553, which beats 4194; 160 samples need only 3276, so 4194 is used.
        increment = std::max(
            increment, ((16384 - mute_factor) << 6) / static_cast<int>(input_length_per_channel));
      }
      // The overlap is ramped in place because the cross-fade still has to read it from
      // input_channel. The rest continues from the gain reached here and goes straight to the
      // output.
      mute_factor = static_cast<int16_t>(
          DspHelper::RampSignal(input_channel.get(), interpolation_length, mute_factor, increment));
      DspHelper::UnmuteSignal(&input_channel[interpolation_length],
                              input_length_per_channel - interpolation_length, &mute_factor,
                              increment, &decoded_output[interpolation_length]);
    } else if (input_length_per_channel > interpolation_length) {
      std::memmove(&decoded_output[interpolation_length], &input_channel[interpolation_length],
                   sizeof(int16_t) * (input_length_per_channel - interpolation_length));
    }

    // Cross-fade the overlap.
    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));  // Q14
    // Weight of the concealment, falling by one increment per sample. An overlap of 7 gives steps
    // of 2048, so the weight runs from 14336 (7/8) to 2048 (1/8) and neither end of the fade
    // repeats a pure signal.
    int16_t local_mute_factor = static_cast<int16_t>(16384 - increment);
    if (best_correlation_index > 0) {
      std::memmove(temp_data_.data(), expanded_channel.get(),
                   sizeof(int16_t) * best_correlation_index);
    }
    DspHelper::CrossFade(&expanded_channel[best_correlation_index], input_channel.get(),
                         interpolation_length, &local_mute_factor, increment, decoded_output);

    output_length = best_correlation_index + input_length_per_channel;
    if (channel == 0) {
      output->AssertSize(output_length);
    } else {
      QV_NETEQ_CHECK(output->Size() == output_length);
    }
    (*output)[channel].OverwriteAt(temp_data_.data(), output_length, 0);
  }

  // The borrowed samples go back into the sync buffer.
  const size_t given_back = std::min(old_length, output->Size());
  // This must happen before PopFront drops the same samples. With 30 borrowed, a lag of 50 and 160
  // new samples, the output is 210 long: 30 go back and 180 are returned.
  sync_buffer_->ReplaceAtIndex(*output, given_back, sync_buffer_->next_index());
  output->PopFront(old_length);
  // Too short an input for the borrowed span (no lag search) adds nothing.
  return output_length > old_length ? output_length - old_length : 0;
}

size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  // Expand may rewrite the last overlap samples of the sync buffer, so at least that many must
  // still be unplayed.
  QV_NETEQ_CHECK(*old_length >= expand_->overlap_length());
  expand_->SetParametersForMergeAfterExpand();

  constexpr size_t kMaxOldLength = 210 * kMaxSampleRate / 8000;
  if (*old_length >= kMaxOldLength) {
    // All of it is concealment: keep its start, shifted towards the end.
    const size_t length_diff = *old_length - kMaxOldLength;
    sync_buffer_->InsertZerosAtIndex(length_diff, sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }

  AudioMultiVector expanded_temp(num_channels_);
  expand_->Process(&expanded_temp);
  *expand_period = expanded_temp.Size();
  // An empty block would keep the padding loop below from ever ending.
  QV_NETEQ_CHECK(*expand_period > 0);

  expanded_.Clear();
  // Copied only after Expand has run, since that call may change the end of the sync buffer.
  expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
  // More concealment to correlate with (not to interpolate with).
  const size_t required_length = static_cast<size_t>((120 + 80 + 2) * fs_mult_);
  // Repeats the same block, then trims. At 8 kHz, 50 borrowed samples and blocks of 60 grow to 230
  // and are cut to 202. If more than the required length was borrowed, the surplus stays in
  // expanded_ but the caller does not use it.
  if (expanded_.Size() < required_length) {
    while (expanded_.Size() < required_length) expanded_.PushBack(expanded_temp);
    expanded_.PopBack(expanded_.Size() - required_length);
  }
  return required_length;
}

// Compares the energies of both signals over at most their first 8 ms. Returns the Q14 gain that
// brings the input down to the concealment's level, or 16384 when the input is empty or no louder.
int16_t Merge::SignalScaling(const int16_t* input, size_t input_length,
                             const int16_t* expanded_signal) const {
  const size_t mod_input_length = std::min(64 * static_cast<size_t>(fs_mult_), input_length);
  if (mod_input_length == 0) return 16384;
  const int32_t products_limit =
      std::numeric_limits<int32_t>::max() / static_cast<int32_t>(mod_input_length);

  const int16_t expanded_max = qvrtc_WebRtcSpl_MaxAbsValueW16(expanded_signal, mod_input_length);
  // factor tells how far the largest square exceeds what each term may contribute to an int32 sum,
  // and its bit count becomes the shift. For 64 samples with a peak of 32767, factor is 31 and the
  // shift 5; 64 such squares then come to 2147352578, just under the limit.
  int32_t factor = (expanded_max * expanded_max) / products_limit;
  const int expanded_shift = factor == 0 ? 0 : 31 - qvrtc_WebRtcSpl_NormW32(factor);
  int32_t energy_expanded = qvrtc_WebRtcSpl_DotProductWithScale(expanded_signal, expanded_signal,
                                                                mod_input_length, expanded_shift);

  const int16_t input_max = qvrtc_WebRtcSpl_MaxAbsValueW16(input, mod_input_length);
  factor = (input_max * input_max) / products_limit;
  const int input_shift = factor == 0 ? 0 : 31 - qvrtc_WebRtcSpl_NormW32(factor);
  int32_t energy_input =
      qvrtc_WebRtcSpl_DotProductWithScale(input, input, mod_input_length, input_shift);

  // The same domain for both.
  if (input_shift > expanded_shift) {
    // The energies may have been scaled by different shifts, so the one shifted less is brought
    // down to match the other before they are compared.
    energy_expanded = energy_expanded >> (input_shift - expanded_shift);
  } else {
    energy_input = energy_input >> (expanded_shift - input_shift);
  }

  if (energy_input <= energy_expanded) return 16384;
  // sqrt(expanded / input) in Q14.
  const int temp_shift = qvrtc_WebRtcSpl_NormW32(energy_input) - 17;
  // Leaves the input energy with 14 significant bits, so it cannot be 0 as a divisor, and the
  // other energy gets 14 more bits for the quotient. If the input has four times the energy, the
  // quotient is 4096, and the root of 4096 << 14 is 8192, a gain of one half.
  energy_input = ShiftW32(energy_input, temp_shift);
  energy_expanded = ShiftW32(energy_expanded, temp_shift + 14);
  return static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor((energy_expanded / energy_input) << 14));
}

// Filters and decimates both signals to 4 kHz, by 2, 4, 8 or 12 depending on the rate, into the
// member buffers used by the lag search.
void Merge::Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                       size_t expanded_length) {
  const int16_t* filter_coefficients;
  size_t num_coefficients;
  const int decimation_factor = fs_hz_ / 4000;
  const size_t length_limit = static_cast<size_t>(fs_hz_ / 100);  // 10 ms
  if (fs_hz_ == 8000) {
    filter_coefficients = DspHelper::kDownsample8kHzTbl;
    num_coefficients = 3;
  } else if (fs_hz_ == 16000) {
    filter_coefficients = DspHelper::kDownsample16kHzTbl;
    num_coefficients = 5;
  } else if (fs_hz_ == 32000) {
    filter_coefficients = DspHelper::kDownsample32kHzTbl;
    num_coefficients = 7;
  } else {
    filter_coefficients = DspHelper::kDownsample48kHzTbl;
    num_coefficients = 7;
  }
  // The filter reads this many samples before the position it is given, so both signals start that
  // far in. At 8 kHz, 202 concealment samples leave 200, enough for 100 values.
  const size_t signal_offset = num_coefficients - 1;
  qvrtc_WebRtcSpl_DownsampleFast(&expanded_signal[signal_offset], expanded_length - signal_offset,
                                 expanded_downsampled_, kExpandDownsampLength, filter_coefficients,
                                 num_coefficients, decimation_factor, 0);
  if (input_length <= length_limit) {
    // Short input: what there is, zero-filled. A block no longer than the
    // filter's history gives nothing but zeros.
    size_t downsamp_temp_len = 0;
    if (input_length > signal_offset) {
      const size_t temp_len = input_length - signal_offset;
      // At 8 kHz, 80 input samples leave 78 after the offset, enough for 39 values; the memset
      // below clears the remainder so that no values from an earlier call take part in the
      // correlation.
      downsamp_temp_len =
          std::min(temp_len / static_cast<size_t>(decimation_factor), kInputDownsampLength);
      if (downsamp_temp_len > 0) {
        qvrtc_WebRtcSpl_DownsampleFast(&input[signal_offset], temp_len, input_downsampled_,
                                       downsamp_temp_len, filter_coefficients, num_coefficients,
                                       decimation_factor, 0);
      }
    }
    std::memset(&input_downsampled_[downsamp_temp_len], 0,
                sizeof(int16_t) * (kInputDownsampLength - downsamp_temp_len));
  } else {
    qvrtc_WebRtcSpl_DownsampleFast(&input[signal_offset], input_length - signal_offset,
                                   input_downsampled_, kInputDownsampLength, filter_coefficients,
                                   num_coefficients, decimation_factor, 0);
  }
}

// Returns the lag, in samples at the full rate, at which the input fits the concealment best.
// start_position is the number of borrowed samples.
size_t Merge::CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                     size_t /*expand_period*/) const {
  // Converts the longest pitch lag to 4 kHz, with + 1 so that this lag itself is tried: a
  // max_lag() of 100 at 8 kHz gives 51 lags, 0 to 50.
  const size_t stop_position_downsamp =
      std::min(kMaxCorrelationLength, expand_->max_lag() / (static_cast<size_t>(fs_mult_) * 2) + 1);

  int32_t correlation[kMaxCorrelationLength];
  CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_, kInputDownsampLength,
                                stop_position_downsamp, 1, correlation);

  // 14 bits in a padded 16-bit array; one more zero at its end for the peak
  // search, which looks one value past its range.
  const size_t pad_length = expand_->overlap_length() - 1;
  const size_t correlation_buffer_size = 2 * pad_length + kMaxCorrelationLength + 1;
  // The trailing () zeroes the array, so a search window that runs past the computed lags finds
  // zeros there.
  std::unique_ptr<int16_t[]> correlation16(new int16_t[correlation_buffer_size]());
  int16_t* correlation_ptr = &correlation16[pad_length];
  const int32_t max_correlation =
      qvrtc_WebRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
  // Shifts right only as far as 14 bits require, and never left. A peak of 2^20 has a norm of 10,
  // so the shift is 7 and the peak becomes 8192.
  const int norm_shift = std::max(0, 17 - qvrtc_WebRtcSpl_NormW32(max_correlation));
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation,
                                         norm_shift);

  // The merged audio must reach past 10 ms plus the overlap and past the
  // borrowed samples.
  size_t start_index = timestamps_per_call_ + expand_->overlap_length();
  start_index = std::max(start_position, start_index);
  // The smallest lag that makes the output long enough. At 8 kHz with an overlap of 5 and 30
  // borrowed samples, the output must reach 85: an input of 80 starts the search at lag 5, one of
  // 160 at lag 0.
  start_index = input_length > start_index ? 0 : start_index - input_length;
  const size_t start_index_downsamp = start_index / (static_cast<size_t>(fs_mult_) * 2);
  // This test also keeps the unsigned subtraction in the next step from wrapping.
  if (start_index_downsamp > kMaxCorrelationLength + pad_length) {
    // A block far shorter than the borrowed span: nothing to search.
    return 0;
  }

  // Shortens the window so that, from its shifted start, it ends within the padding.
  const size_t modified_stop_pos =
      std::min(stop_position_downsamp, kMaxCorrelationLength + pad_length - start_index_downsamp);
  size_t best_correlation_index = 0;
  int16_t best_correlation;
  DspHelper::PeakDetection(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1, fs_mult_,
                           &best_correlation_index, &best_correlation);
  // The peak position is relative to the start of the window, so the full-rate start is added
  // back.
  return best_correlation_index + start_index;
}

// 10 ms of audio counted over all channels, for example 160 samples for stereo at 8 kHz.
size_t Merge::RequiredFutureSamples() { return static_cast<size_t>(fs_hz_ / 100) * num_channels_; }

}  // namespace qvrtc_webrtc
