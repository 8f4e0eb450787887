/*
 * Fills gaps in the audio with concealment blocks derived from the last 32 ms in the sync buffer.
 * After a Reset, the first Process call runs AnalyzeSignal, which chooses the pitch lags and
 * stores voiced vectors, a noise filter, a voicing weight and a muting slope for each channel;
 * later calls reuse them. Each block is one pitch lag long and mixes the repeated period with
 * filtered noise, fading as the loss goes on. The two SetParameters methods freeze the fading and
 * send the next block back to the first lag. At the end are a factory and a logger that follows a
 * sample counter over fixed periods.
 */
#include "libqvrtc/src/neteq/expand.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/background_noise.h"
#include "libqvrtc/src/neteq/cross_correlation.h"
#include "libqvrtc/src/neteq/dsp_helper.h"
#include "libqvrtc/src/neteq/random_vector.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/sync_buffer.h"

namespace qvrtc_webrtc {

namespace {

// x shifted left by n (right by -n), wrapping as the fixed-point code does.
int32_t ShiftW32(int32_t x, int n) {
  // The left shift goes through uint32_t so that overflow wraps instead of being undefined for a
  // signed value. A negative n shifts right with the sign kept, so ShiftW32(5, -1) is 2.
  return n >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(x) << n) : x >> -n;
}

}  // namespace

Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
               RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
               size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      fs_hz_(fs),
      num_channels_(num_channels),
      background_noise_(background_noise),
      statistics_(statistics),
      overlap_length_(static_cast<size_t>(5 * fs / 8000)),
      channel_parameters_(new ChannelParameters[num_channels_]) {
  // The rest of the class relies on these rates: fs / 8000 must be exactly 1, 2, 4 or 6, and the
  // local arrays are sized from kMaxSampleRate.
  QV_NETEQ_CHECK(fs == 8000 || fs == 16000 || fs == 32000 || fs == 48000);
  QV_NETEQ_CHECK(fs <= static_cast<int>(kMaxSampleRate));
  QV_NETEQ_CHECK(num_channels_ > 0);
  Reset();
}

Expand::~Expand() = default;

// Setting first_expand_ is what makes the next Process analyse the signal again. The lag index,
// mute factors and mix factors are left alone here because AnalyzeSignal sets them through
// InitializeForAnExpandPeriod.
void Expand::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t ix = 0; ix < num_channels_; ++ix) {
    channel_parameters_[ix].expand_vector0.Clear();
    channel_parameters_[ix].expand_vector1.Clear();
  }
}

// Writes one block of expand_lags_[current_lag_index_] samples per channel, so the caller learns
// the length from the output and cannot choose it. It also alters the last overlap_length_ samples
// of the sync buffer when the join is smoothed.
int Expand::Process(AudioMultiVector* output) {
  int16_t random_vector[kMaxSampleRate / 8000 * 120 + 30];
  int16_t scaled_random_vector[kMaxSampleRate / 8000 * 125];
  static constexpr size_t kTempDataSize = 3600;
  int16_t temp_data[kTempDataSize];  // the voiced scratch, then the result
  int16_t* voiced_vector_storage = temp_data;
  // The first overlap_length_ samples of the storage are blended into the sync buffer, and the new
  // block starts after them. The result is later written from the start of the same array,
  // overlap_length_ samples behind the voiced input it is made from.
  int16_t* voiced_vector = &voiced_vector_storage[overlap_length_];
  static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  // One buffer serves two filters in turn, each needing its past outputs directly in front of its
  // samples. The unvoiced signal must therefore be mixed into temp_data before
  // GenerateBackgroundNoise overwrites it.
  int16_t unvoiced_array_memory[kNoiseLpcOrder + kMaxSampleRate / 8000 * 125];
  int16_t* unvoiced_vector = unvoiced_array_memory + kUnvoicedLpcOrder;
  int16_t* noise_vector = unvoiced_array_memory + kNoiseLpcOrder;

  const int fs_mult = fs_hz_ / 8000;

  if (first_expand_) {
    // The period's analysis.
    AnalyzeSignal(random_vector);
    first_expand_ = false;
    expand_duration_samples_ = 0;
  } else {
    // No block is longer than max_lag_, so this many random values cover whichever lag
    // UpdateLagIndex picks next.
    const size_t rand_length = max_lag_;
    QV_NETEQ_CHECK(rand_length <= kMaxSampleRate / 8000 * 120 + 30);
    GenerateRandomVector(2, rand_length, random_vector);
  }

  // This must follow AnalyzeSignal, which fills expand_lags_ and sets the index to -1, so that the
  // first block of a period uses lag 0.
  UpdateLagIndex();

  const size_t current_lag = expand_lags_[current_lag_index_];
  const size_t expansion_vector_length = max_lag_ + overlap_length_;
  // This equals max_lag_ - current_lag, so the copy takes the end of the stored vector. With
  // max_lag_ 80, an overlap of 5 and a current lag of 76, the vector holds 85 samples and
  // positions 4 to 84 are read.
  const size_t expansion_vector_position = expansion_vector_length - current_lag - overlap_length_;
  const size_t temp_length = current_lag + overlap_length_;

  for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
    ChannelParameters& parameters = channel_parameters_[channel_ix];
    if (current_lag_index_ == 0) {
      QV_NETEQ_CHECK(expansion_vector_position + temp_length <= parameters.expand_vector0.Size());
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position,
                                       voiced_vector_storage);
    } else if (current_lag_index_ <= 2) {
      QV_NETEQ_CHECK(expansion_vector_position + temp_length <= parameters.expand_vector0.Size());
      QV_NETEQ_CHECK(expansion_vector_position + temp_length <= parameters.expand_vector1.Size());
      std::unique_ptr<int16_t[]> temp_0(new int16_t[temp_length]);
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position, temp_0.get());
      std::unique_ptr<int16_t[]> temp_1(new int16_t[temp_length]);
      parameters.expand_vector1.CopyTo(temp_length, expansion_vector_position, temp_1.get());
      // Lag 1: 3/4 of the first vector and 1/4 of the second; lag 2: half of each.
      const bool lag_1 = current_lag_index_ == 1;
      qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(temp_0.get(), lag_1 ? 3 : 1, temp_1.get(), 1,
                                                  lag_1 ? 2 : 1, voiced_vector_storage,
                                                  temp_length);
    }

    // The windows are fetched again for every channel because the smoothing loop steps them along
    // as it runs.
    int16_t muting_window, muting_window_increment;
    int16_t unmuting_window, unmuting_window_increment;
    DspHelper::OverlapWindows(fs_hz_, &muting_window, &muting_window_increment, &unmuting_window,
                              &unmuting_window_increment);

    // Smooth the join unless the concealment is already quiet or mostly
    // unvoiced.
    if (parameters.mute_factor > 819 && parameters.current_voice_mix_factor > 8192) {
      // In Q14 the two limits above are 0.05 for the mute factor and 0.5 for the voiced share. The
      // new samples are scaled by the mute factor before blending, so that they meet the buffered
      // audio at the level the concealment has reached.
      const size_t start_ix = sync_buffer_->Size() - overlap_length_;
      for (size_t i = 0; i < overlap_length_; ++i) {
        int16_t& old = (*sync_buffer_)[channel_ix][start_ix + i];
        old = static_cast<int16_t>(
            (old * muting_window +
             ((parameters.mute_factor * voiced_vector_storage[i]) >> 14) * unmuting_window +
             16384) >>
            15);
        muting_window = static_cast<int16_t>(muting_window + muting_window_increment);
        unmuting_window = static_cast<int16_t>(unmuting_window + unmuting_window_increment);
      }
    }

    // Unvoiced part: scaled noise through the AR filter.
    std::memcpy(unvoiced_vector - kUnvoicedLpcOrder, parameters.ar_filter_state,
                sizeof(int16_t) * kUnvoicedLpcOrder);
    // This is half of the divisor, for rounding: a scale of 13 gives 4096. The test avoids a shift
    // by -1 when the scale is 0.
    const int32_t add_constant =
        parameters.ar_gain_scale > 0 ? 1 << (parameters.ar_gain_scale - 1) : 0;
    qvrtc_WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, parameters.ar_gain,
                                          add_constant, parameters.ar_gain_scale, current_lag);
    qvrtc_WebRtcSpl_FilterARFastQ12(scaled_random_vector, unvoiced_vector, parameters.ar_filter,
                                    kUnvoicedLpcOrder + 1, current_lag);
    // The last outputs become the filter's memory for the next block, so the noise runs on without
    // a break at the block boundary.
    std::memcpy(parameters.ar_filter_state, &unvoiced_vector[current_lag - kUnvoicedLpcOrder],
                sizeof(int16_t) * kUnvoicedLpcOrder);

    // Voiced into unvoiced: about 8, 16 or 32 ms from 1 to 0 for short,
    // medium and long lags.
    int temp_shift = (31 - qvrtc_WebRtcSpl_NormW32(static_cast<int32_t>(max_lag_))) - 5;
    int16_t mix_factor_increment = static_cast<int16_t>(256 >> temp_shift);
    if (stop_muting_) mix_factor_increment = 0;
    // The step is a power of two, so dividing by it is a shift by 8 minus the earlier one. With a
    // step of 64, going from 16384 to 8192 needs 8192 >> 6 = 128 samples; a lag of 80 caps that,
    // and the fade carries on in the next block.
    temp_shift = 8 - temp_shift;
    size_t cross_fade_length = static_cast<size_t>(static_cast<int64_t>(
        (parameters.current_voice_mix_factor - parameters.voice_mix_factor) >> temp_shift));
    cross_fade_length = std::min(cross_fade_length, current_lag);
    DspHelper::CrossFade(voiced_vector, unvoiced_vector, cross_fade_length,
                         &parameters.current_voice_mix_factor, mix_factor_increment, temp_data);
    if (cross_fade_length < current_lag) {
      // The rest at a fixed mix.
      if (mix_factor_increment != 0) {
        // The shift above can drop a remainder smaller than one step, so the factor is set to its
        // exact target once the fade is over. With the step at 0 the mix is being held and must
        // not jump.
        parameters.current_voice_mix_factor = parameters.voice_mix_factor;
      }
      const int16_t temp_scale = static_cast<int16_t>(16384 - parameters.current_voice_mix_factor);
      qvrtc_WebRtcSpl_ScaleAndAddVectorsWithRound(
          voiced_vector + cross_fade_length, parameters.current_voice_mix_factor,
          unvoiced_vector + cross_fade_length, temp_scale, 14, temp_data + cross_fade_length,
          current_lag - cross_fade_length);
    }

    // Long losses fade faster.
    if (consecutive_expands_ == 3) {
      // The counter is raised at the end of Process, so 3 means the fourth block. In Q20, 1049 is
      // about 0.001 per sample at 8 kHz and 2097 is about 0.002. Taking the maximum keeps a slope
      // that is already steeper.
      parameters.mute_slope = std::max(parameters.mute_slope, 1049 / fs_mult);
    }
    if (consecutive_expands_ == 7) {
      parameters.mute_slope = std::max(parameters.mute_slope, 2097 / fs_mult);
    }

    // Only the first block after an onset skips this, and so plays at full level with its mute
    // factor still at 16384.
    if (consecutive_expands_ != 0 || !parameters.onset) {
      // Down to the level reached, then on down the slope.
      qvrtc_WebRtcSpl_AffineTransformVector(temp_data, temp_data, parameters.mute_factor, 8192, 14,
                                            current_lag);
      if (!stop_muting_) {
        DspHelper::MuteSignal(temp_data, parameters.mute_slope, current_lag);
        // The slope is Q20 and the gain Q14, hence the shift by 6. With a lag of 80 and a slope of
        // 1049, (83920 + 8192) >> 6 is 1439, so the gain is 14945. Starting from 16384 the mute
        // factor becomes 14945, and after another such block 13632.
        int16_t gain = static_cast<int16_t>(
            16384 - ((static_cast<int64_t>(current_lag) * parameters.mute_slope + 8192) >> 6));
        gain = static_cast<int16_t>((gain * parameters.mute_factor + 8192) >> 14);
        // A gain that would not fall any more would hold a faint tone.
        if (consecutive_expands_ > 3 && gain >= parameters.mute_factor) {
          // Rounding can stall the decay: a factor of 5 with a gain of 14945 comes out as 5 again.
          // Setting 0 ends the fade and lets Muted report it. The test waits for the fifth block
          // because before the fourth a slope of 0 is valid and would also leave the factor
          // unchanged.
          parameters.mute_factor = 0;
        } else {
          parameters.mute_factor = gain;
        }
      }
    }

    GenerateBackgroundNoise(random_vector, channel_ix, parameters.mute_slope, TooManyExpands(),
                            current_lag, unvoiced_array_memory);
    for (size_t i = 0; i < current_lag; ++i) {
      temp_data[i] = static_cast<int16_t>(temp_data[i] + noise_vector[i]);
    }
    if (channel_ix == 0) {
      output->AssertSize(current_lag);
    } else {
      // Channel 0 has set the length, and the other channels must find exactly that length, since
      // the lag is shared by all of them.
      QV_NETEQ_CHECK(output->Size() == current_lag);
    }
    (*output)[channel_ix].OverwriteAt(temp_data, current_lag, 0);
  }

  // Both counters saturate, the duration at two seconds of samples, so a very long loss cannot
  // overflow them.
  consecutive_expands_ = std::min(consecutive_expands_ + 1, kMaxConsecutiveExpands);
  expand_duration_samples_ += output->Size();
  expand_duration_samples_ = std::min(expand_duration_samples_, static_cast<size_t>(fs_hz_) * 2);
  return 0;
}

// With direction 0 the next UpdateLagIndex stays at index 0 and then sets the direction back to 1.
// The outage is logged here from the duration that Process has added up, so this should be called
// once per finished loss.
void Expand::SetParametersForNormalAfterExpand() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;  // Do not mute signal any more.
  statistics_->LogDelayedPacketOutageEvent(static_cast<int>(expand_duration_samples_), fs_hz_);
}

// Like the normal case this leads to lag 0 and holds the mute and mix factors, but it logs no
// outage.
void Expand::SetParametersForMergeAfterExpand() {
  current_lag_index_ = -1;  // The next UpdateLagIndex makes it 0.
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

// True only when every channel has faded to exactly 0 while muting is still active. Before the
// first block the factors may be left from an earlier period, which is why first_expand_ is tested
// first.
bool Expand::Muted() const {
  if (first_expand_ || stop_muting_) return false;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    if (channel_parameters_[ch].mute_factor != 0) return false;
  }
  return true;
}

int16_t Expand::MuteFactor(size_t channel) const {
  QV_NETEQ_CHECK(channel < num_channels_);
  return channel_parameters_[channel].mute_factor;
}

// Called from AnalyzeSignal before anything draws random numbers, since it resets the seed
// increment that the analysis may then raise. With the background noise factor at 0,
// GenerateBackgroundNoise scales each sample to (0 + 8192) >> 14 = 0 while its filter state still
// advances.
void Expand::InitializeForAnExpandPeriod() {
  lag_index_direction_ = 1;
  current_lag_index_ = -1;
  stop_muting_ = false;
  random_vector_->set_seed_increment(1);
  consecutive_expands_ = 0;
  for (size_t ix = 0; ix < num_channels_; ++ix) {
    channel_parameters_[ix].current_voice_mix_factor = 16384;  // 1.0 in Q14
    channel_parameters_[ix].mute_factor = 16384;
    background_noise_->SetMuteFactor(ix, 0);
  }
}

// From -1 with direction 1 the index runs 0, 1, 2, 1, 0, 1 and so on. The index selects both the
// block length and the blend of the two voiced vectors, so neighbouring blocks are not built the
// same way.
void Expand::UpdateLagIndex() {
  current_lag_index_ = current_lag_index_ + lag_index_direction_;
  // Bounce between 0 and 2.
  if (current_lag_index_ <= 0) {
    lag_index_direction_ = 1;
  }
  if (current_lag_index_ >= static_cast<int>(kNumLags) - 1) {
    lag_index_direction_ = -1;
  }
}

// Goes from a coarse pitch search to an exact lag, then derives what Process needs for each
// channel. It also fills random_vector for the first block, which Process uses as it is.
void Expand::AnalyzeSignal(int16_t* random_vector) {
  int32_t auto_correlation[kUnvoicedLpcOrder + 1];
  int16_t reflection_coeff[kUnvoicedLpcOrder];
  int16_t correlation_vector[kMaxSampleRate / 8000 * 102];
  size_t best_correlation_index[kNumCorrelationCandidates];
  int16_t best_correlation[kNumCorrelationCandidates];
  size_t best_distortion_index[kNumCorrelationCandidates];
  int16_t best_distortion[kNumCorrelationCandidates];
  int32_t correlation_vector2[(99 * kMaxSampleRate / 8000) + 1];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  int16_t unvoiced_array_memory[kNoiseLpcOrder + kMaxSampleRate / 8000 * 125];
  int16_t* unvoiced_vector = unvoiced_array_memory + kUnvoicedLpcOrder;

  const int fs_mult = fs_hz_ / 8000;
  const size_t fs_mult_4 = static_cast<size_t>(fs_mult * 4);
  const size_t fs_mult_20 = static_cast<size_t>(fs_mult * 20);
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult * 120);
  const size_t fs_mult_dist_len = static_cast<size_t>(fs_mult) * kDistortionLength;
  const size_t fs_mult_lpc_analysis_len = static_cast<size_t>(fs_mult) * kLpcAnalysisLength;

  const size_t signal_length = static_cast<size_t>(256 * fs_mult);
  // The sync buffer must hold at least 256 samples per 8 kHz of rate, or this unsigned subtraction
  // would wrap.
  const size_t audio_history_position = sync_buffer_->Size() - signal_length;
  std::unique_ptr<int16_t[]> audio_history(new int16_t[signal_length]);
  (*sync_buffer_)[0].CopyTo(signal_length, audio_history_position, audio_history.get());

  InitializeForAnExpandPeriod();

  // Coarse pitch candidates at 4 kHz; the first 51 lags.
  const size_t correlation_length = 51;
  Correlation(audio_history.get(), signal_length, correlation_vector);
  DspHelper::PeakDetection(correlation_vector, correlation_length, kNumCorrelationCandidates,
                           fs_mult, best_correlation_index, best_correlation);
  // The correlation lags start at 2.5 ms.
  for (size_t& index : best_correlation_index) index += fs_mult_20;

  // Distortion around each candidate.
  int distortion_scale = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // The search reaches 0.5 ms to either side, kept within 2.5 ms and just under 15 ms. At 8 kHz
    // a candidate at 22 is searched from 20 to 26. The candidates already include the 2.5 ms
    // offset, so the subtraction does not go below zero.
    const size_t min_index = std::max(fs_mult_20, best_correlation_index[i] - fs_mult_4);
    const size_t max_index = std::min(fs_mult_120 - 1, best_correlation_index[i] + fs_mult_4);
    best_distortion_index[i] =
        DspHelper::MinDistortion(&audio_history[signal_length - fs_mult_dist_len], min_index,
                                 max_index, fs_mult_dist_len, &best_distortion_w32[i]);
    // One shift, the largest any candidate needs, is applied to all of them; separate shifts would
    // make the distortions impossible to compare.
    distortion_scale =
        std::max(16 - qvrtc_WebRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
  }
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(best_distortion, kNumCorrelationCandidates,
                                         best_distortion_w32, distortion_scale);

  // The candidate with the best correlation per distortion; candidate 0
  // when none beats the lowest ratio.
  int32_t best_ratio = std::numeric_limits<int32_t>::min();
  size_t best_index = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    if (best_distortion[i] > 0) {
      // The ratio is in Q16. A correlation of 20000 with distortion 400 gives 3276800 and loses to
      // 16000 with distortion 200, which gives 5242880. Zero distortion counts as the best
      // possible unless the correlation is zero too, and a tie keeps the earlier candidate.
      ratio = (best_correlation[i] * (1 << 16)) / best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = std::numeric_limits<int32_t>::max();
    }
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }

  const size_t distortion_lag = best_distortion_index[best_index];
  const size_t correlation_lag = best_correlation_index[best_index];
  // Block lengths will move between the two lags, so the stored vectors must be long enough for
  // the larger one.
  max_lag_ = std::max(distortion_lag, correlation_lag);

  // The exact best lag between the two.
  const size_t fine_length =
      std::max(std::min(distortion_lag + 10, fs_mult_120), static_cast<size_t>(60 * fs_mult));
  const size_t start_index = std::min(distortion_lag, correlation_lag);
  // The difference is unsigned and may wrap; the cast to int16_t restores its sign. Lags 76 and 80
  // give -4, so 5 lags are tested, 76 to 80 inclusive. The check below keeps the count within
  // correlation_vector2.
  const size_t correlation_lags =
      static_cast<size_t>(std::abs(static_cast<int16_t>(distortion_lag - correlation_lag)) + 1);
  QV_NETEQ_CHECK(correlation_lags <= static_cast<size_t>(99 * fs_mult + 1));

  for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
    ChannelParameters& parameters = channel_parameters_[channel_ix];
    const int16_t signal_max = qvrtc_WebRtcSpl_MaxAbsValueW16(
        &audio_history[signal_length - fine_length - start_index - correlation_lags],
        fine_length + start_index + correlation_lags - 1);
    // This is the bit length of the squared peak plus that of fine_length, less 31, which keeps
    // the sums within 32 bits. A peak of 16384 has a 29-bit square and a length of 90 has 7 bits,
    // so the products are shifted by 5.
    const int correlation_scale =
        std::max(0, 31 - qvrtc_WebRtcSpl_NormW32(signal_max * signal_max) -
                        qvrtc_WebRtcSpl_NormW32(static_cast<int32_t>(fine_length)));

    qvrtc_WebRtcSpl_CrossCorrelation(correlation_vector2,
                                     &audio_history[signal_length - fine_length],
                                     &audio_history[signal_length - fine_length - start_index],
                                     fine_length, correlation_lags, correlation_scale, -1);
    size_t best = qvrtc_WebRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
    int32_t max_correlation = correlation_vector2[best];
    // The correlation steps backwards one sample at a time, so index k stands for lag start_index
    // + k.
    best += start_index;

    int32_t energy1 = qvrtc_WebRtcSpl_DotProductWithScale(
        &audio_history[signal_length - fine_length], &audio_history[signal_length - fine_length],
        fine_length, correlation_scale);
    int32_t energy2 = qvrtc_WebRtcSpl_DotProductWithScale(
        &audio_history[signal_length - fine_length - best],
        &audio_history[signal_length - fine_length - best], fine_length, correlation_scale);

    // max_correlation / sqrt(energy1 x energy2), Q14.
    int32_t corr_coefficient = 0;
    if (energy1 > 0 && energy2 > 0) {
      int energy1_scale = std::max(16 - qvrtc_WebRtcSpl_NormW32(energy1), 0);
      const int energy2_scale = std::max(16 - qvrtc_WebRtcSpl_NormW32(energy2), 0);
      // An even total shift, for the square root.
      if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;
      const int32_t scaled_energy1 = energy1 >> energy1_scale;
      const int32_t scaled_energy2 = energy2 >> energy2_scale;
      const int16_t sqrt_energy_product =
          static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor(scaled_energy1 * scaled_energy2));
      // The square root halves the energy shifts, and 14 more bits give Q14. With both energies at
      // 2^24, each is shifted by 10 and the root is 16384; a correlation of 2^23 is then shifted
      // left by 4 and divided to give 8192, or 0.5.
      const int cc_shift = 14 - (energy1_scale + energy2_scale) / 2;
      max_correlation = ShiftW32(max_correlation, cc_shift);
      corr_coefficient = qvrtc_WebRtcSpl_DivW32W16(max_correlation, sqrt_energy_product);
      corr_coefficient = std::min(16384, corr_coefficient);
    }

    // The last period, and the same span one distortion lag earlier at the
    // same energy.
    const size_t expansion_length = max_lag_ + overlap_length_;
    const int16_t* vector1 = &audio_history[signal_length - expansion_length];
    const int16_t* vector2 = vector1 - distortion_lag;
    energy1 =
        qvrtc_WebRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
    energy2 =
        qvrtc_WebRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;  // Q13
    if (energy1 / 4 < energy2 && energy1 > energy2 / 4) {
      // Reached when the energies differ by less than a factor of about four. Energy 1 is shifted
      // 13 bits less than energy 2, so the quotient is Q13, and 13 more bits before the root keep
      // it Q13. An energy ratio of 2.25 gives 18432 and then 12288, an amplitude ratio of 1.5.
      const int32_t scaled_energy2 = std::max(16 - qvrtc_WebRtcSpl_NormW32(energy2), 0);
      const int32_t scaled_energy1 = scaled_energy2 - 13;
      const int32_t energy_ratio = qvrtc_WebRtcSpl_DivW32W16(
          ShiftW32(energy1, -scaled_energy1), static_cast<int16_t>(energy2 >> scaled_energy2));
      amplitude_ratio = static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor(ShiftW32(energy_ratio, 13)));
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      parameters.expand_vector1.Clear();
      if (parameters.expand_vector1.Size() < expansion_length) {
        parameters.expand_vector1.Extend(expansion_length - parameters.expand_vector1.Size());
      }
      std::unique_ptr<int16_t[]> temp_1(new int16_t[expansion_length]);
      qvrtc_WebRtcSpl_AffineTransformVector(temp_1.get(), vector2, amplitude_ratio, 4096, 13,
                                            expansion_length);
      parameters.expand_vector1.OverwriteAt(temp_1.get(), expansion_length, 0);
    } else {
      // Too different in level: only the last period.
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      parameters.expand_vector0.CopyTo(&parameters.expand_vector1);
      // These stand in for the measured ratio in Q13: 0.5 when the level fell or the earlier span
      // was silent, 2.0 when it rose. They steer the muting slope further down.
      amplitude_ratio = (energy1 / 4 < energy2 || energy2 == 0) ? 4096 : 16384;
    }

    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
    } else {
      // Lags 75 and 80 give 75, 77 and 78, while 80 and 75 give 80, 77 and 77.
      expand_lags_[0] = distortion_lag;
      expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
      // Rounding towards the correlation lag.
      expand_lags_[2] = distortion_lag > correlation_lag
                            ? (distortion_lag + correlation_lag - 1) / 2
                            : (distortion_lag + correlation_lag + 1) / 2;
    }

    // AR model of the unvoiced part, from the last 20 ms.
    {
      // The buffer starts zeroed, so the lagged products that reach before the analysis span meet
      // zeros instead of older audio.
      std::unique_ptr<int16_t[]> temp_signal(
          new int16_t[fs_mult_lpc_analysis_len + kUnvoicedLpcOrder]());
      std::memcpy(&temp_signal[kUnvoicedLpcOrder],
                  &audio_history[signal_length - fs_mult_lpc_analysis_len],
                  sizeof(int16_t) * fs_mult_lpc_analysis_len);
      CrossCorrelationWithAutoShift(&temp_signal[kUnvoicedLpcOrder],
                                    &temp_signal[kUnvoicedLpcOrder], fs_mult_lpc_analysis_len,
                                    kUnvoicedLpcOrder + 1, -1, auto_correlation);
    }
    if (auto_correlation[0] > 0) {
      const int16_t stability = qvrtc_WebRtcSpl_LevinsonDurbin(
          auto_correlation, parameters.ar_filter, reflection_coeff, kUnvoicedLpcOrder);
      if (stability != 1) {
        // An unstable filter would let the noise grow without limit. 4096 is 1.0 in Q12, and with
        // the other coefficients at zero the excitation passes through unshaped.
        parameters.ar_filter[0] = 4096;
        qvrtc_WebRtcSpl_MemSetW16(parameters.ar_filter + 1, 0, kUnvoicedLpcOrder);
      }
    }

    // The excitation is shared by all channels, so it is filled once. The first block always uses
    // lag 0, the distortion lag, so a length based on that lag is enough. A lag of 300 needs 330
    // values: 256 from the table and 74 generated.
    if (channel_ix == 0) {
      // The excitation of this first block.
      const size_t noise_length =
          distortion_lag < 40 ? 2 * distortion_lag + 30 : distortion_lag + 30;
      if (noise_length <= RandomVector::kRandomTableSize) {
        std::memcpy(random_vector, RandomVector::kRandomTable, sizeof(int16_t) * noise_length);
      } else {
        std::memcpy(random_vector, RandomVector::kRandomTable,
                    sizeof(int16_t) * RandomVector::kRandomTableSize);
        QV_NETEQ_CHECK(noise_length <= kMaxSampleRate / 8000 * 120 + 30);
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(noise_length - RandomVector::kRandomTableSize,
                                 &random_vector[RandomVector::kRandomTableSize]);
      }
    }

    // Filter state and gain of the unvoiced part, from the residual of the
    // last 128 samples.
    std::memcpy(parameters.ar_filter_state, &audio_history[signal_length - kUnvoicedLpcOrder],
                sizeof(int16_t) * kUnvoicedLpcOrder);
    std::memcpy(unvoiced_vector - kUnvoicedLpcOrder,
                &audio_history[signal_length - 128 - kUnvoicedLpcOrder],
                sizeof(int16_t) * kUnvoicedLpcOrder);
    qvrtc_WebRtcSpl_FilterMAFastQ12(&audio_history[signal_length - 128], unvoiced_vector,
                                    parameters.ar_filter, kUnvoicedLpcOrder + 1, 128);
    int unvoiced_max_abs = qvrtc_WebRtcSpl_MaxAbsValueW16(unvoiced_vector, 128);
    // The largest value may stand for -32768.
    if (unvoiced_max_abs == 32767) unvoiced_max_abs += 1;
    // Squares of values with b bits need 2b bits and summing 128 of them adds 7, so this shift
    // leaves at most 31. A peak of 20000 has 15 bits and gives 6; one of 4000 has 12 and gives 0.
    const int unvoiced_prescale = std::max(
        0, 2 * qvrtc_WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(unvoiced_max_abs)) - 24);
    int32_t unvoiced_energy = qvrtc_WebRtcSpl_DotProductWithScale(unvoiced_vector, unvoiced_vector,
                                                                  128, unvoiced_prescale);
    // To 28 or 29 bits, with an even total shift (7 shifts are the 128).
    int unvoiced_scale = qvrtc_WebRtcSpl_NormW32(unvoiced_energy) - 3;
    // Adds 1 when the shift is even. An odd shift plus 7, less the even prescale, is even and can
    // be halved exactly after the square root.
    unvoiced_scale += ((unvoiced_scale & 0x1) ^ 0x1);
    unvoiced_energy = ShiftW32(unvoiced_energy, unvoiced_scale);
    const int16_t unvoiced_gain = static_cast<int16_t>(qvrtc_WebRtcSpl_SqrtFloor(unvoiced_energy));
    // If every residual sample is 100, the energy is 1280000, the shift is 7, the gain is 12800
    // and the scale is 20. A random value of 8192 then becomes 8192 x 12800 >> 20 = 100, the level
    // of the residual.
    parameters.ar_gain_scale =
        static_cast<int16_t>(13 + (unvoiced_scale + 7 - unvoiced_prescale) / 2);
    parameters.ar_gain = unvoiced_gain;

    // Voicing weight from the correlation: a cubic over 0.48 .. 1.0.
    if (corr_coefficient > 7875) {
      // A coefficient of 0.75 is 12288, giving x2 = 9216 and x3 = 6912; the sum over 4096 is
      // 11874, a voiced share of about 0.72. At 1.0 the cubic reaches 16424, which the clamp
      // brings down to 16384.
      const int16_t x1 = static_cast<int16_t>(corr_coefficient);
      const int16_t x2 = static_cast<int16_t>((x1 * x1) >> 14);
      const int16_t x3 = static_cast<int16_t>((x1 * x2) >> 14);
      static constexpr int kCoefficients[4] = {-5179, 19931, -16422, 5776};
      int32_t temp_sum = kCoefficients[0] * 16384;
      temp_sum += kCoefficients[1] * x1;
      temp_sum += kCoefficients[2] * x2;
      temp_sum += kCoefficients[3] * x3;
      parameters.voice_mix_factor =
          static_cast<int16_t>(std::max(0, std::min(temp_sum / 4096, 16384)));
    } else {
      parameters.voice_mix_factor = 0;
    }

    // Muting slope from how the level moved over the last period.
    const int16_t slope = amplitude_ratio;
    if (slope > 12288) {
      // Rising fast (onset): (slope - 1) / (distortion lag x slope), Q20.
      const int64_t denominator = (static_cast<int64_t>(distortion_lag) * slope) >> 8;
      const int16_t denom =
          static_cast<int16_t>(std::min<int64_t>(denominator, std::numeric_limits<int16_t>::max()));
      const int temp_ratio = qvrtc_WebRtcSpl_DivW32W16((slope - 8192) << 12, denom);
      parameters.mute_slope = slope > 14746 ? (temp_ratio + 1) / 2 : (temp_ratio + 4) / 8;
      parameters.onset = true;
    } else {
      // (1 - slope) / distortion lag, Q20.
      parameters.mute_slope =
          qvrtc_WebRtcSpl_DivW32W16((8192 - slope) * 128, static_cast<int16_t>(distortion_lag));
      // A level that halved over a lag of 80 gives 6553, a fall of 0.5 over the next 80 samples. A
      // ratio above 1.0 makes the slope negative, and both branches here remove that. A strongly
      // voiced, steady signal gets 0 and is not muted until Process raises the slope on the fourth
      // block.
      if (parameters.voice_mix_factor <= 13107) {
        // From 1.0 to 0.9 in no more than 6.25 ms.
        parameters.mute_slope = std::max(5243 / fs_mult, parameters.mute_slope);
      } else if (slope > 8028) {
        parameters.mute_slope = 0;
      }
      parameters.onset = false;
    }
  }
}

// Writes 54 values for lags 10 to 63 at 4 kHz, scaled to share one shift, so only their relative
// sizes and signs carry meaning.
void Expand::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
  const int16_t* filter_coefficients;
  size_t num_coefficients;
  int16_t downsampling_factor;
  if (fs_hz_ == 8000) {
    num_coefficients = 3;
    downsampling_factor = 2;
    filter_coefficients = DspHelper::kDownsample8kHzTbl;
  } else if (fs_hz_ == 16000) {
    num_coefficients = 5;
    downsampling_factor = 4;
    filter_coefficients = DspHelper::kDownsample16kHzTbl;
  } else if (fs_hz_ == 32000) {
    num_coefficients = 7;
    downsampling_factor = 8;
    filter_coefficients = DspHelper::kDownsample32kHzTbl;
  } else {
    num_coefficients = 7;
    downsampling_factor = 12;
    filter_coefficients = DspHelper::kDownsample48kHzTbl;
  }

  // Lags 10 to 63 at 4 kHz over the last 60 samples.
  static constexpr size_t kNumCorrelationLags = 54;
  static constexpr size_t kCorrelationLength = 60;
  // That is 124 samples, or 31 ms, out of the 32 ms the caller passes. At 8 kHz it takes 248 of
  // 256 input samples, and the filter can reach back into the 8 in front.
  static constexpr size_t kDownsampledLength = kCorrelationLength + kNumCorrelationLags + 10;
  int16_t downsampled_input[kDownsampledLength];
  qvrtc_WebRtcSpl_DownsampleFast(input + input_length - kDownsampledLength * downsampling_factor,
                                 kDownsampledLength * downsampling_factor, downsampled_input,
                                 kDownsampledLength, filter_coefficients, num_coefficients,
                                 downsampling_factor, 0);

  // Use all 16 bits.
  const int16_t max_value = qvrtc_WebRtcSpl_MaxAbsValueW16(downsampled_input, kDownsampledLength);
  // A negative result shifts left: a peak of 1000 gives -5 and is raised to 32000.
  const int16_t norm_shift = static_cast<int16_t>(16 - qvrtc_WebRtcSpl_NormW32(max_value));
  qvrtc_WebRtcSpl_VectorBitShiftW16(downsampled_input, kDownsampledLength, downsampled_input,
                                    norm_shift);

  int32_t correlation[kNumCorrelationLags];
  CrossCorrelationWithAutoShift(&downsampled_input[kDownsampledLength - kCorrelationLength],
                                &downsampled_input[kDownsampledLength - kCorrelationLength - 10],
                                kCorrelationLength, kNumCorrelationLags, -1, correlation);

  const int32_t max_correlation = qvrtc_WebRtcSpl_MaxAbsValueW32(correlation, kNumCorrelationLags);
  // Brings the largest magnitude below 8192 before narrowing to 16 bits. A peak of 2^20 is shifted
  // by 8 to 4096, and smaller values that already fit are left alone.
  const int16_t norm_shift2 =
      static_cast<int16_t>(std::max(18 - qvrtc_WebRtcSpl_NormW32(max_correlation), 0));
  qvrtc_WebRtcSpl_VectorBitShiftW32ToW16(output, kNumCorrelationLags, correlation, norm_shift2);
}

void Expand::GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector) {
  // The table holds 256 values; longer runs raise the seed step per chunk.
  size_t samples_generated = 0;
  const size_t kMaxRandSamples = RandomVector::kRandomTableSize;
  while (samples_generated < length) {
    const size_t rand_length = std::min(length - samples_generated, kMaxRandSamples);
    // The increment is raised before each chunk, so 300 values come as 256 and 44 drawn with
    // different seed steps.
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(rand_length, &random_vector[samples_generated]);
    samples_generated += rand_length;
  }
}

// The buffer must have room for kNoiseLpcOrder samples of filter memory followed by the noise,
// which Process picks up at that same offset.
void Expand::GenerateBackgroundNoise(int16_t* random_vector, size_t channel, int /*mute_slope*/,
                                     bool /*too_many_expands*/, size_t num_noise_samples,
                                     int16_t* buffer) {
  static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  int16_t scaled_random_vector[kMaxSampleRate / 8000 * 125];
  QV_NETEQ_CHECK(num_noise_samples <= (kMaxSampleRate / 8000 * 125));
  int16_t* noise_samples = &buffer[kNoiseLpcOrder];
  // Without a noise estimate the output is silence, written explicitly because the buffer still
  // holds the unvoiced signal and Process adds whatever is there.
  if (!background_noise_->initialized()) {
    std::memset(noise_samples, 0, sizeof(int16_t) * num_noise_samples);
    return;
  }
  std::memcpy(noise_samples - kNoiseLpcOrder, background_noise_->FilterState(channel),
              sizeof(int16_t) * kNoiseLpcOrder);
  const int scale_shift = background_noise_->ScaleShift(channel);
  const int32_t dc_offset = scale_shift > 1 ? 1 << (scale_shift - 1) : 0;
  qvrtc_WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector,
                                        background_noise_->Scale(channel), dc_offset,
                                        static_cast<int16_t>(scale_shift), num_noise_samples);
  qvrtc_WebRtcSpl_FilterARFastQ12(scaled_random_vector, noise_samples,
                                  background_noise_->Filter(channel), kNoiseLpcOrder + 1,
                                  num_noise_samples);
  // The state is saved before the mute factor is applied. Saving it afterwards would feed the
  // attenuation back into the filter and shrink the noise from block to block.
  background_noise_->SetFilterState(channel, &noise_samples[num_noise_samples - kNoiseLpcOrder],
                                    kNoiseLpcOrder);
  const int16_t bgn_mute_factor = background_noise_->MuteFactor(channel);
  if (bgn_mute_factor < 16384) {
    qvrtc_WebRtcSpl_AffineTransformVector(noise_samples, noise_samples, bgn_mute_factor, 8192, 14,
                                          num_noise_samples);
  }
  background_noise_->SetMuteFactor(channel, bgn_mute_factor);
}

Expand* ExpandFactory::Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                              RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
                              size_t num_channels) const {
  // The object comes from plain new and ownership passes to the caller.
  return new Expand(background_noise, sync_buffer, random_vector, statistics, fs, num_channels);
}

namespace {

std::unique_ptr<TickTimer::Countdown> GetNewCountdown(const TickTimer& tick_timer,
                                                      int logging_period_s) {
  // The period is converted from seconds to ticks, so 10 s at 10 ms per tick is 1000 ticks.
  return tick_timer.GetNewCountdown(
      static_cast<uint64_t>(logging_period_s * 1000 / tick_timer.ms_per_tick()));
}

}  // namespace

// The tick timer is dereferenced at once and must not be null. The countdown is built from two
// other members, so those have to be declared before it.
ExpandUmaLogger::ExpandUmaLogger(std::string uma_name, int logging_period_s,
                                 const TickTimer* tick_timer)
    : uma_name_(std::move(uma_name)),
      logging_period_s_(logging_period_s),
      tick_timer_(*tick_timer),
      timer_(GetNewCountdown(tick_timer_, logging_period_s_)) {}

ExpandUmaLogger::~ExpandUmaLogger() = default;

// Expects a running total, not the samples added since the last call. The first total after a
// start or restart becomes the baseline, and the baseline moves up to the current total whenever
// the countdown has finished.
void ExpandUmaLogger::UpdateSampleCounter(uint64_t samples, int sample_rate_hz) {
  if ((last_logged_value_ && *last_logged_value_ > samples) || sample_rate_hz_ != sample_rate_hz) {
    // The counter went backwards or the rate changed: start over.
    last_logged_value_.reset();
  }
  last_value_ = samples;
  sample_rate_hz_ = sample_rate_hz;
  if (!last_logged_value_) last_logged_value_ = samples;
  if (!timer_->Finished()) return;
  // A rate in percent for a metrics service this system does not have.
  last_logged_value_ = last_value_;
  // The new period starts at the call that notices the end of the old one, so periods stretch when
  // calls are sparse.
  timer_ = GetNewCountdown(tick_timer_, logging_period_s_);
}

}  // namespace qvrtc_webrtc
