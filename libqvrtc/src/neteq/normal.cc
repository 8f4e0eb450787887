/*
 * Passes decoded audio to the output and hides the join with whatever was played before. Process
 * first appends the input, then edits the output in place according to the previous mode. After an
 * expand, every channel is scaled to a matching level, ramped up to full gain and cross-faded from
 * new concealment. After RFC 3389 comfort noise only channel 0 is cross-faded, and in other modes
 * the samples stay as decoded. Gains and fade weights are Q14, where 16384 is 1.0.
 */
#include "libqvrtc/src/neteq/normal.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/expand.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {

namespace {

// Shifts left for n >= 0 and right by -n otherwise. The unsigned cast avoids left-shifting a
// negative signed value.
int32_t ShiftW32(int32_t x, int n) {
  return n >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << n) : x >> -n;
}

// Fades `channel` in over the first millisecond (fewer samples when `limit`
// is lower, with a steeper slope) from `from`, in Q14.
template <typename Source>
void FadeInFrom(const Source& from, size_t samples_per_ms, int16_t default_slope_Q14, size_t limit,
                AudioVector& channel) {
  size_t win_length = samples_per_ms;
  int16_t win_slope_Q14 = default_slope_Q14;
  if (win_length > limit) {
    win_length = limit;
    // The limit must not be 0 here. With a limit of 5 the slope is 3276, so the last weight is
    // 16380, just under 1.0.
    win_slope_Q14 = static_cast<int16_t>(16384 / static_cast<int16_t>(win_length));
  }
  int16_t win_up_Q14 = 0;
  for (size_t i = 0; i < win_length; ++i) {
    // Stepped before use, so at 8 kHz the weights run from 2048 to 16384 and the eighth sample is
    // purely the new audio.
    win_up_Q14 = static_cast<int16_t>(win_up_Q14 + win_slope_Q14);
    channel[i] = static_cast<int16_t>(
        (win_up_Q14 * channel[i] + (16384 - win_up_Q14) * from[i] + 8192) >> 14);
  }
}

}  // namespace

// The slope is computed from samples_per_ms_, which is computed from fs_hz_, so the header must
// keep declaring them in that order.
Normal::Normal(int fs_hz, DecoderDatabase* decoder_database,
               const BackgroundNoise& background_noise, Expand* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(static_cast<size_t>(fs_hz_ / 1000)),
      default_win_slope_Q14_(static_cast<int16_t>(16384 / static_cast<int>(samples_per_ms_))) {}

int Normal::Process(const int16_t* input, size_t length, Modes last_mode,
                    AudioMultiVector* output) {
  // Rejecting zero also protects the later divisions by the per-channel length and the fade
  // length.
  if (length == 0 || length % output->Channels() != 0) {
    output->Clear();
    return 0;
  }
  output->PushBackInterleaved(qvrtc_rtc::ArrayView<const int16_t>(input, length));

  const int fs_mult = fs_hz_ / 8000;
  const int fs_shift = 30 - qvrtc_WebRtcSpl_NormW32(fs_mult);  // 0, 1, 2 or 2

  if (last_mode == kModeExpand) {
    // A fresh piece of concealment to fade from.
    AudioMultiVector expanded(output->Channels());
    expand_->SetParametersForNormalAfterExpand();
    expand_->Process(&expanded);
    // Decoded audio is back, so the concealment run ends once its last piece has been taken.
    expand_->Reset();

    const size_t length_per_channel = length / output->Channels();
    // Contiguous scratch copy, reused for each channel, because the signal routines take raw
    // pointers.
    std::unique_ptr<int16_t[]> signal(new int16_t[length_per_channel]);
    for (size_t channel_ix = 0; channel_ix < output->Channels(); ++channel_ix) {
      // Start at the level the concealment had reached, or at the level of the
      // background noise, whichever is higher.
      int16_t mute_factor = expand_->MuteFactor(channel_ix);
      (*output)[channel_ix].CopyTo(length_per_channel, 0, signal.get());
      const int16_t decoded_max = qvrtc_WebRtcSpl_MaxAbsValueW16(signal.get(), length_per_channel);
      // At most 8 ms, for example 128 samples at 16 kHz.
      const size_t energy_length = std::min(static_cast<size_t>(fs_mult * 64), length_per_channel);
      // Shifts products down before summing. At 16 kHz with a peak of 32767, the square has one
      // spare bit, so scaling is 6 + 1 - 1 = 6.
      const int scaling =
          std::max(6 + fs_shift - qvrtc_WebRtcSpl_NormW32(decoded_max * decoded_max), 0);
      int32_t energy =
          qvrtc_WebRtcSpl_DotProductWithScale(signal.get(), signal.get(), energy_length, scaling);
      // Shifting the length equally cancels the scaling, leaving mean energy per sample. If the
      // length shifts to 0, energy becomes 0 and the gain stays at 1.0.
      const int32_t scaled_energy_length = static_cast<int32_t>(energy_length >> scaling);
      energy = scaled_energy_length > 0 ? energy / scaled_energy_length : 0;

      int local_mute_factor = 16384;  // 1.0 in Q14
      if (energy != 0 && energy > background_noise_.Energy(channel_ix)) {
        // sqrt(background energy / decoded energy), Q14.
        const int scale = qvrtc_WebRtcSpl_NormW32(energy) - 16;
        // The extra 14 bits make the ratio Q14. Energy 4000000 over background 40000 gives scale
        // -7, 5120000 / 31250 = 163, and a square root of 1634, about 0.1.
        const int32_t bgn_energy = ShiftW32(background_noise_.Energy(channel_ix), scale + 14);
        const int16_t energy_scaled = static_cast<int16_t>(ShiftW32(energy, scale));
        const int32_t ratio = qvrtc_WebRtcSpl_DivW32W16(bgn_energy, energy_scaled);
        local_mute_factor = std::min(
            local_mute_factor, static_cast<int>(qvrtc_WebRtcSpl_SqrtFloor(ShiftW32(ratio, 14))));
      }
      mute_factor = static_cast<int16_t>(std::max<int>(mute_factor, local_mute_factor));

      // Ramp up to full gain, at least 64 / fs_mult per sample.
      const int increment =
          std::max(64 / fs_mult, (16384 - mute_factor) / static_cast<int>(length_per_channel));
      int32_t gain = mute_factor;
      for (size_t i = 0; i < length_per_channel; ++i) {
        (*output)[channel_ix][i] =
            static_cast<int16_t>(((*output)[channel_ix][i] * gain + 8192) >> 14);
        // Capped at 1.0. From gain 0 over 480 samples at 48 kHz, the increment is max(10, 34) =
        // 34, nearly reaching full gain by the end.
        gain = std::min<int32_t>(gain + increment, 16384);
      }

      // Cross-fade the first millisecond from the concealment.
      FadeInFrom(expanded[channel_ix], samples_per_ms_, default_win_slope_Q14_, output->Size(),
                 (*output)[channel_ix]);
    }
  } else if (last_mode == kModeRfc3389Cng) {
    // Cross-fade the first millisecond from comfort noise, on channel 0.
    static constexpr size_t kCngLength = 48;
    int16_t cng_output[kCngLength];
    if (ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder()) {
      // On failure the fade starts from silence instead of uninitialised stack memory.
      if (!cng_decoder->Generate(qvrtc_rtc::ArrayView<int16_t>(cng_output, kCngLength), false)) {
        std::memset(cng_output, 0, sizeof(cng_output));
      }
    } else {
      // No comfort noise: the decoded audio fades with itself.
      (*output)[0].CopyTo(static_cast<size_t>(fs_mult) * 8, 0, cng_output);
    }
    // The limit keeps the fade inside both the 48-sample noise array and the output.
    FadeInFrom(cng_output, samples_per_ms_, default_win_slope_Q14_,
               std::min(kCngLength, output->Size()), (*output)[0]);
  }
  // Counts samples over all channels, not per channel.
  return static_cast<int>(length);
}

}  // namespace qvrtc_webrtc
