/*
 * Shortens or lengthens about 30 ms of audio by whole pitch periods, joined with cross-fades. The
 * derived classes check the input length and hand over to TimeStretch::Process, which finds the
 * period on a 4 kHz copy of one channel and measures how alike two neighbouring periods are. It
 * then calls back into the derived class, which decides and writes the output. The decision and
 * the period from that one channel apply to all channels. The analysis buffers are members
 * overwritten by each call, so one object must not serve two calls at once.
 */
#include "libqvrtc/src/neteq/time_stretch.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/cross_correlation.h"
#include "libqvrtc/src/neteq/dsp_helper.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {

namespace {

// Shifts left for n >= 0 and right otherwise. The left shift goes through unsigned, so a negative
// x is no special case; n must stay below 32 either way.
int32_t ShiftW32(int32_t x, int n) {
  return n >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << n) : x >> -n;
}

constexpr size_t k15ms = 120;  // samples at 8 kHz

}  // namespace

// fs_mult_ becomes 1, 2, 4 or 6, the factor that turns 8 kHz sample counts into counts at the real
// rate.
TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels,
                         const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise),
      downsampled_input_(),
      auto_correlation_() {
  QV_NETEQ_CHECK(sample_rate_hz_ == 8000 || sample_rate_hz_ == 16000 || sample_rate_hz_ == 32000 ||
                 sample_rate_hz_ == 48000);
  QV_NETEQ_CHECK(num_channels_ > 0);
  QV_NETEQ_CHECK(master_channel_ < num_channels_);
}

// input is interleaved and input_len counts the samples of all channels. The callers must already
// have made sure of about 30 ms per channel, since the two periods compared below reach that far.
TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len,
                                              bool fast_mode, AudioMultiVector* output,
                                              size_t* length_change_samples) {
  // 15 ms per channel: 120 samples at 8 kHz, 720 at 48 kHz.
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;

  // The first channel alone is analysed.
  const int16_t* signal;
  std::unique_ptr<int16_t[]> signal_array;
  size_t signal_len;
  if (num_channels_ == 1) {
    signal = input;
    signal_len = input_len;
  } else {
    // From here on lengths are per channel: 480 stereo samples give 240, picked at every second
    // index.
    signal_len = input_len / num_channels_;
    signal_array.reset(new int16_t[signal_len]);
    signal = signal_array.get();
    size_t j = master_channel_;
    for (size_t i = 0; i < signal_len; ++i) {
      signal_array[i] = input[j];
      j += num_channels_;
    }
  }

  max_input_value_ = qvrtc_WebRtcSpl_MaxAbsValueW16(signal, signal_len);
  // Has to run before AutoCorrelation, which reads downsampled_input_, and that before the peak
  // search.
  DspHelper::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true,
                              downsampled_input_);
  AutoCorrelation();

  size_t peak_index = 0;
  int16_t peak_value;
  // The peak comes back in samples at the full rate, counted from the smallest lag. One step at 4
  // kHz is two samples at 8 kHz, so the smallest lag of 10 adds 20 samples there and 120 at 48
  // kHz.
  DspHelper::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index,
                           &peak_value);
  // The correlation lags start at kMinLag at 4 kHz.
  peak_index += kMinLag * static_cast<size_t>(fs_mult_) * 2;

  // So that peak_index squared samples sum without overflow.
  const int scaling =
      std::max(0, 31 - qvrtc_WebRtcSpl_NormW32(max_input_value_ * max_input_value_) -
                      qvrtc_WebRtcSpl_NormW32(static_cast<int32_t>(peak_index)));

  // One pitch period before 15 ms, and the one from 15 ms.
  const int16_t* vec1 = &signal[fs_mult_120 - peak_index];
  // With a period of 80 at 8 kHz, vec1 is samples 40 to 119 and vec2 is 120 to 199.
  const int16_t* vec2 = &signal[fs_mult_120];
  // All three products use the same scaling, so it cancels out in the correlation below.
  const int32_t vec1_energy = qvrtc_WebRtcSpl_DotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy = qvrtc_WebRtcSpl_DotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross_corr = qvrtc_WebRtcSpl_DotProductWithScale(vec1, vec2, peak_index, scaling);

  const bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);

  int16_t best_correlation;
  if (!active_speech) {
    // Here the derived class may also shorten peak_index, which then sets the length of the
    // stretch.
    SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    // cross_corr / sqrt(vec1_energy x vec2_energy), Q14.
    int energy1_scale = std::max(0, 16 - qvrtc_WebRtcSpl_NormW32(vec1_energy));
    // Brings each energy into 16 bits: 2^20 has 10 spare bits, so it is shifted by 6 to 2^14.
    const int energy2_scale = std::max(0, 16 - qvrtc_WebRtcSpl_NormW32(vec2_energy));
    // The square root halves the total shift, so an odd total would leave half a bit that no shift
    // can undo.
    if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;  // an even total
    const int16_t vec1_energy_int16 = static_cast<int16_t>(vec1_energy >> energy1_scale);
    const int16_t vec2_energy_int16 = static_cast<int16_t>(vec2_energy >> energy2_scale);
    const int16_t sqrt_energy_prod =
        static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor(vec1_energy_int16 * vec2_energy_int16));
    // Undoes the root's share of the shifts and adds 14 fraction bits. Two equal periods of energy
    // 2^20 are each shifted by 6, so the root is 2^14 and this is 8: 2^20 becomes 2^28, and 2^28 /
    // 2^14 = 16384, a correlation of 1.
    const int temp_scale = 14 - (energy1_scale + energy2_scale) / 2;
    cross_corr = ShiftW32(cross_corr, temp_scale);
    cross_corr = std::max(0, cross_corr);  // a negative correlation is none
    // A zero root gives the largest value, -1 as 16 bits: no stretch.
    best_correlation =
        static_cast<int16_t>(qvrtc_WebRtcSpl_DivW32W16(cross_corr, sqrt_energy_prod));
    // The energies were rounded down, so the quotient can slightly exceed 1.
    best_correlation = std::min<int16_t>(16384, best_correlation);
  }

  // Writes the output in each case; when the criteria are not met, the input goes out unchanged.
  const ReturnCodes return_value = CheckCriteriaAndStretch(
      input, input_len, peak_index, best_correlation, active_speech, fast_mode, output);
  *length_change_samples =
      (return_value == kSuccess || return_value == kSuccessLowEnergy) ? peak_index : 0;
  return return_value;
}

// Fills auto_correlation_ from downsampled_input_ and scales it to 16 bits for the peak search.
void TimeStretch::AutoCorrelation() {
  // Lags 10 to 59 at 4 kHz over the last 50 samples.
  int32_t auto_corr[kCorrelationLen];
  // The step of -1 moves the second pointer back one sample per lag. It starts at index 50 for lag
  // 10 and ends at index 1 for lag 59, still inside the buffer.
  CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag],
                                &downsampled_input_[kMaxLag - kMinLag], kCorrelationLen,
                                kMaxLag - kMinLag, -1, auto_corr);
  const int32_t max_corr = qvrtc_WebRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLen);
  // Shifts the largest value below 2^14, which leaves a spare bit in 16; smaller values are not
  // scaled up.
  const int scaling = std::max(0, 17 - qvrtc_WebRtcSpl_NormW32(max_corr));
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLen, auto_corr, scaling);
}

// Compares the mean energy of the two periods, with a margin, to the background noise. The result
// decides whether the correlation counts at all.
bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                  int scaling) const {
  // (vec1_energy + vec2_energy) / 16 > peak_index x background energy.
  int32_t left_side = static_cast<int32_t>(std::clamp<int64_t>(
      (static_cast<int64_t>(vec1_energy) + vec2_energy) / 16, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max()));
  // Before the noise is known, a fixed floor.
  int32_t right_side =
      background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
  // Cuts the noise energy to 16 bits so that its product with peak_index fits in 32. The floor of
  // 75000 is shifted by 2 to 18750, and a period of 80 makes it 1500000. The left side gets the
  // same shift, which keeps the comparison fair.
  const int right_scale = std::max(0, 16 - qvrtc_WebRtcSpl_NormW32(right_side));
  left_side = left_side >> right_scale;
  right_side = static_cast<int32_t>(peak_index) * (right_side >> right_scale);

  // The energies carry twice the sample scaling.
  if (qvrtc_WebRtcSpl_NormW32(left_side) < 2 * scaling) {
    // When the left side lacks room for the whole shift, the rest is taken from the right. With
    // scaling 3 and room for 4 bits, left goes up by 4 and right down by 2.
    const int temp_scale = qvrtc_WebRtcSpl_NormW32(left_side);
    left_side = ShiftW32(left_side, temp_scale);
    right_side = right_side >> (2 * scaling - temp_scale);
  } else {
    left_side = ShiftW32(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

// The least length is 239 samples per channel at 8 kHz. Shorter input is passed on whole, so no
// audio is lost, but *length_change_samples is left unwritten: do not read it after kError.
TimeStretch::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length,
                                             bool fast_accelerate, AudioMultiVector* output,
                                             size_t* length_change_samples) {
  // About 30 ms are needed.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_)) {
    output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, input_length));
    return kError;
  }
  return TimeStretch::Process(input, input_length, fast_accelerate, output, length_change_samples);
}

// The period stays as found, so quiet input is shortened by a full period too.
void Accelerate::SetParametersForPassiveSpeech(size_t /*input_length*/, int16_t* best_correlation,
                                               size_t* /*peak_index*/) const {
  // Without speech the correlation does not matter.
  *best_correlation = 0;
}

TimeStretch::ReturnCodes Accelerate::CheckCriteriaAndStretch(const int16_t* input,
                                                             size_t input_length, size_t peak_index,
                                                             int16_t best_correlation,
                                                             bool active_speech, bool fast_mode,
                                                             AudioMultiVector* output) const {
  // 8192 is a correlation of 0.5 with 14 fraction bits.
  const int correlation_threshold = fast_mode ? 8192 : kCorrelationThreshold;
  if (best_correlation > correlation_threshold || !active_speech) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
    if (fast_mode) {
      // As many periods as fit in 15 ms (and in the input).
      const size_t period = peak_index;
      // A period of 50 at 8 kHz fits twice into 120, so 100 samples are taken.
      peak_index = (fs_mult_120 / period) * period;
      // Whole periods are dropped until 15 ms plus the cut lie inside the input. With 239 mono
      // samples and a period of 60, 120 + 120 is one too many, so 60 remains.
      while (peak_index > period && (fs_mult_120 + peak_index) * num_channels_ > input_length) {
        peak_index -= period;
      }
    }
    // 0 to 15 ms as they are; the period from 15 ms faded onto its end.
    output->PushBackInterleaved(
        qvrtc_rtc::ArrayView<const int16_t>(input, fs_mult_120 * num_channels_));
    AudioMultiVector temp_vector(num_channels_);
    temp_vector.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(
        &input[fs_mult_120 * num_channels_], peak_index * num_channels_));
    // The fade covers all of temp_vector, so output does not grow. With 240 mono samples and a
    // period of 80, samples 40 to 119 fade into 120 to 199 and then 200 to 239 follow: 160
    // samples, one period less.
    output->CrossFade(temp_vector, peak_index);
    // The rest after 15 ms plus the period.
    const size_t rest_start = (fs_mult_120 + peak_index) * num_channels_;
    output->PushBackInterleaved(
        qvrtc_rtc::ArrayView<const int16_t>(&input[rest_start], input_length - rest_start));
    // Both codes mean that the audio was shortened; they differ only in whether speech was found.
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, input_length));
  return kNoStretch;
}

// old_data_length is per channel, while input_length counts all channels. As in Accelerate, kError
// passes the input on and leaves *length_change_samples unwritten.
TimeStretch::ReturnCodes PreemptiveExpand::Process(const int16_t* input, size_t input_length,
                                                   size_t old_data_length, AudioMultiVector* output,
                                                   size_t* length_change_samples) {
  // Stored before the base class runs, because the two hooks it calls read the value from here.
  old_data_length_per_channel_ = old_data_length;
  // About 30 ms, of which more than the overlap new.
  if (num_channels_ == 0 ||
      input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_) ||
      old_data_length >= input_length / num_channels_ - overlap_samples_) {
    output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, input_length));
    return kError;
  }
  return TimeStretch::Process(input, input_length, false, output, length_change_samples);
}

// input_length is per channel here, unlike in the other hook. With 240 samples of which 180 are
// old, the period is cut to at most 60.
void PreemptiveExpand::SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                                     size_t* peak_index) const {
  *best_correlation = 0;
  // A low-energy expansion never repeats more than the new data.
  *peak_index = std::min(*peak_index, input_length - old_data_length_per_channel_);
}

// Inserts one period by writing it twice, with the seam hidden in a cross-fade. Stretching speech
// needs both a strong correlation and old data of no more than 15 ms.
TimeStretch::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(
    const int16_t* input, size_t input_length, size_t peak_index, int16_t best_correlation,
    bool active_speech, bool /*fast_mode*/, AudioMultiVector* output) const {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
  // Strong correlation with at least 15 ms of new data, or no speech.
  if ((best_correlation > kCorrelationThreshold && old_data_length_per_channel_ <= fs_mult_120) ||
      !active_speech) {
    // What has been played stays; the period before the head is faded in
    // after the head's copy of itself.
    const size_t unmodified_length = std::max(old_data_length_per_channel_, fs_mult_120);
    output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(
        input, (unmodified_length + peak_index) * num_channels_));
    AudioMultiVector temp_vector(num_channels_);
    temp_vector.PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(
        &input[(unmodified_length - peak_index) * num_channels_], peak_index * num_channels_));
    // With 240 mono samples, 100 of them old, and a period of 80, output holds samples 0 to 199.
    // Its last 80 fade into samples 40 to 119.
    output->CrossFade(temp_vector, peak_index);
    // Goes on from sample 120, which follows 119 in the input, so the fade's end joins without a
    // jump. The total is 200 + 120 = 320 samples, one period more.
    output->PushBackInterleaved(
        qvrtc_rtc::ArrayView<const int16_t>(&input[unmodified_length * num_channels_],
                                            input_length - unmodified_length * num_channels_));
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, input_length));
  return kNoStretch;
}

// The caller owns the returned object and has to delete it.
Accelerate* AccelerateFactory::Create(int sample_rate_hz, size_t num_channels,
                                      const BackgroundNoise& background_noise) const {
  return new Accelerate(sample_rate_hz, num_channels, background_noise);
}

// overlap_samples is per channel, as Process compares it with per-channel lengths. The caller owns
// the result here too.
PreemptiveExpand* PreemptiveExpandFactory::Create(int sample_rate_hz, size_t num_channels,
                                                  const BackgroundNoise& background_noise,
                                                  size_t overlap_samples) const {
  return new PreemptiveExpand(sample_rate_hz, num_channels, background_noise, overlap_samples);
}

}  // namespace qvrtc_webrtc
