/*
 * Learns, per channel, an LPC filter and a gain that describe the noise at the end of the sync
 * buffer. Update measures the energy of that segment, decides whether it is noise, derives a
 * filter from its autocorrelation and hands the result to SaveParameters if the residual is strong
 * enough. Segments that are too loud go to IncrementEnergyThreshold instead, which slowly raises
 * the bar so that a louder background is learned in time. The energy threshold ties these steps
 * together: a quieter segment lowers it and an accepted one sets it. Until a segment is accepted,
 * the accessors return the values from Reset, apart from what the setters change.
 */
#include "libqvrtc/src/neteq/background_noise.h"

#include <algorithm>
#include <cstring>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/cross_correlation.h"
#include "libqvrtc/src/neteq/post_decode_vad.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {

void BackgroundNoise::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter_state, 0, sizeof(filter_state));
  std::memset(filter, 0, sizeof(filter));
  // 4096 is 1.0 in Q12: with the other taps zero, the filter passes its input unchanged until a
  // model is learned.
  filter[0] = 4096;
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels), channel_parameters_(new ChannelParameters[num_channels]) {
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

void BackgroundNoise::Reset() {
  initialized_ = false;
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    channel_parameters_[channel].Reset();
  }
}

void BackgroundNoise::Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad) {
  if (vad.running() && vad.active_speech()) return;  // nothing to learn from speech

  const size_t channels = std::min(num_channels_, sync_buffer.Channels());
  for (size_t channel = 0; channel < channels; ++channel) {
    ChannelParameters& parameters = Channel(channel);

    // Eight zeros in front of the segment: the autocorrelation and the
    // inverse filter read that far back.
    int16_t vector[kMaxLpcOrder + kVecLen] = {};
    int16_t* const segment = &vector[kMaxLpcOrder];
    // A shorter buffer fills the end of the segment and leaves zeros in front: with 100 samples
    // the copy starts at segment + 156.
    const size_t available = std::min(kVecLen, sync_buffer.Size());
    sync_buffer[channel].CopyTo(available, sync_buffer.Size() - available,
                                segment + (kVecLen - available));

    int32_t auto_correlation[kMaxLpcOrder + 1];
    const int correlation_scale = CrossCorrelationWithAutoShift(
        segment, segment, kVecLen, kMaxLpcOrder + 1, -1, auto_correlation);
    // Average energy per sample.
    const int energy_shift = kLogVecLen - correlation_scale;
    // Entry 0 is the sum of squares already shifted right by correlation_scale, so dividing by 256
    // takes just the rest of the eight bits: a scale of 3 leaves a shift of 5.
    const int32_t sample_energy = energy_shift >= 0 ? auto_correlation[0] >> energy_shift
                                                    : auto_correlation[0] << -energy_shift;

    // Without a running detector the energy threshold decides. With one, active speech has already
    // returned above, so what gets here counts as noise whatever its energy.
    const bool counts_as_noise =
        (!vad.running() && sample_energy < parameters.energy_update_threshold) ||
        (vad.running() && !vad.active_speech());
    if (!counts_as_noise) {
      IncrementEnergyThreshold(channel, sample_energy);
      continue;
    }

    if (auto_correlation[0] <= 0) return;  // silence teaches nothing

    // The bar drops to a quieter segment straight away, even if the model is rejected below. The
    // floor of 1 matters because growth is proportional: 0 with no fraction would not grow by
    // itself.
    if (sample_energy < parameters.energy_update_threshold) {
      parameters.energy_update_threshold = std::max(sample_energy, 1);
      parameters.low_energy_update_threshold = 0;
    }

    int16_t lpc_coefficients[kMaxLpcOrder + 1];
    int16_t reflection_coefficients[kMaxLpcOrder];
    if (qvrtc_WebRtcSpl_LevinsonDurbin(auto_correlation, lpc_coefficients, reflection_coefficients,
                                       kMaxLpcOrder) != 1) {
      return;  // unstable: keep the model in force
    }

    // Residual of the inverse filter over the last samples.
    int16_t filter_output[kResidualLength];
    // The filter also reads the eight samples before its input; they lie inside the segment
    // because the residual covers just its last 64 samples.
    qvrtc_WebRtcSpl_FilterMAFastQ12(&segment[kVecLen - kResidualLength], filter_output,
                                    lpc_coefficients, kMaxLpcOrder + 1, kResidualLength);
    const int32_t residual_energy =
        qvrtc_WebRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);

    // Only segments whose residual keeps at least 1/20 of the energy per
    // sample are accepted; more predictable ones are tones, not noise.
    if (sample_energy > 0 && int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
      SaveParameters(channel, lpc_coefficients, &segment[kVecLen - kMaxLpcOrder], sample_energy,
                     residual_energy);
    }
  }
}

int32_t BackgroundNoise::Energy(size_t channel) const { return Channel(channel).energy; }

void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) {
  Channel(channel).mute_factor = value;
}

int16_t BackgroundNoise::MuteFactor(size_t channel) const { return Channel(channel).mute_factor; }

const int16_t* BackgroundNoise::Filter(size_t channel) const { return Channel(channel).filter; }

const int16_t* BackgroundNoise::FilterState(size_t channel) const {
  return Channel(channel).filter_state;
}

void BackgroundNoise::SetFilterState(size_t channel, const int16_t* input, size_t length) {
  ChannelParameters& parameters = Channel(channel);
  // A shorter input replaces the first entries and leaves the others as they were.
  length = std::min(length, kMaxLpcOrder);
  std::memcpy(parameters.filter_state, input, length * sizeof(int16_t));
}

int16_t BackgroundNoise::Scale(size_t channel) const { return Channel(channel).scale; }

int16_t BackgroundNoise::ScaleShift(size_t channel) const { return Channel(channel).scale_shift; }

// Reached when no detector runs and the segment was too loud. The product of increment and
// threshold is formed in parts, since in one piece it would overflow 32 bits for thresholds above
// about 9.3 million.
void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  // Grows the threshold by about 0.35 % per call in 16.16 fixed point, the
  // fraction carried over.
  ChannelParameters& parameters = Channel(channel);
  // The fraction and the lower 16 bits are multiplied first, because the lines further down change
  // the threshold. From 500000 with no fraction the low word becomes 9445792; the high part then
  // adds 229 * 7 = 1603 and the carry 144, giving 501747 and a fraction of 8608.
  int32_t temp_energy = (kThresholdIncrement * parameters.low_energy_update_threshold) >> 16;
  temp_energy += kThresholdIncrement * (parameters.energy_update_threshold & 0xFF);
  temp_energy += (kThresholdIncrement * ((parameters.energy_update_threshold >> 8) & 0xFF)) << 8;
  parameters.low_energy_update_threshold += temp_energy;

  parameters.energy_update_threshold +=
      kThresholdIncrement * (parameters.energy_update_threshold >> 16);
  parameters.energy_update_threshold += parameters.low_energy_update_threshold >> 16;
  parameters.low_energy_update_threshold = parameters.low_energy_update_threshold & 0x0FFFF;

  // Never more than 60 dB below the slowly decaying maximum.
  parameters.max_energy = parameters.max_energy - (parameters.max_energy >> 10);
  if (sample_energy > parameters.max_energy) parameters.max_energy = sample_energy;
  // The shift by 20 divides by about a million, which is 60 dB, and 524288 rounds to nearest: a
  // maximum of 100 million gives a floor of 95.
  const int32_t energy_update_threshold = (parameters.max_energy + 524288) >> 20;
  if (energy_update_threshold > parameters.energy_update_threshold) {
    parameters.energy_update_threshold = energy_update_threshold;
  }
}

void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                                     const int16_t* filter_state, int32_t sample_energy,
                                     int32_t residual_energy) {
  ChannelParameters& parameters = Channel(channel);
  std::memcpy(parameters.filter, lpc_coefficients, (kMaxLpcOrder + 1) * sizeof(int16_t));
  std::memcpy(parameters.filter_state, filter_state, kMaxLpcOrder * sizeof(int16_t));
  parameters.energy = std::max(sample_energy, 1);
  // When no detector runs, a later segment that is no quieter than this one fails the noise test
  // until the increments have caught up with it.
  parameters.energy_update_threshold = parameters.energy;
  parameters.low_energy_update_threshold = 0;

  // An even normalising shift, so that the square root halves it exactly.
  int16_t norm_shift = static_cast<int16_t>(qvrtc_WebRtcSpl_NormW32(residual_energy) - 1);
  // Taking one off the norm keeps the shifted energy below 2^30, so that its root fits 16 bits. A
  // residual of 3200 has norm 19 and is shifted by 18.
  if (norm_shift & 0x1) norm_shift = static_cast<int16_t>(norm_shift - 1);
  residual_energy =
      norm_shift >= 0 ? residual_energy << norm_shift : residual_energy >> -norm_shift;

  // For that residual the root is 28963 and the shift below is 13 + (6 + 18) / 2 = 25: a random
  // value of 1.0, 8192 in Q13, becomes about 7.07, the square root of 3200 / 64.
  parameters.scale = static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor(residual_energy));
  // 13 for the Q13 random table.
  parameters.scale_shift = static_cast<int16_t>(13 + ((kLogResidualLength + norm_shift) / 2));
  // One learned channel is enough to set this flag for the whole object.
  initialized_ = true;
}

const BackgroundNoise::ChannelParameters& BackgroundNoise::Channel(size_t channel) const {
  QV_NETEQ_CHECK(channel < num_channels_);
  return channel_parameters_[channel];
}

BackgroundNoise::ChannelParameters& BackgroundNoise::Channel(size_t channel) {
  QV_NETEQ_CHECK(channel < num_channels_);
  return channel_parameters_[channel];
}

}  // namespace qvrtc_webrtc
