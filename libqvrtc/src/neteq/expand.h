// Packet-loss concealment: extrapolates the recent output by repeating pitch
// periods (voiced) and filtered noise (unvoiced), cross-faded by a voicing
// factor, muted as the loss goes on, plus background noise.
#ifndef QV_NETEQ_EXPAND_H_
#define QV_NETEQ_EXPAND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libqvrtc/src/neteq/audio_vector.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class AudioMultiVector;
class BackgroundNoise;
class RandomVector;
class StatisticsCalculator;
class SyncBuffer;

class Expand {
 public:
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
         StatisticsCalculator* statistics, int fs, size_t num_channels);
  virtual ~Expand();
  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  // The next Process starts a new expand period with a fresh analysis.
  virtual void Reset();
  // One block of `current_lag` samples per channel into the (empty) output;
  // may rewrite the last overlap samples of the sync buffer. Returns 0.
  virtual int Process(AudioMultiVector* output);
  // Real audio resumes: muting stops.
  virtual void SetParametersForNormalAfterExpand();
  virtual void SetParametersForMergeAfterExpand();
  virtual size_t overlap_length() const { return overlap_length_; }

  bool TooManyExpands() const { return consecutive_expands_ >= kMaxConsecutiveExpands; }
  // Faded to silence (and still fading).
  bool Muted() const;
  int16_t MuteFactor(size_t channel) const;
  size_t max_lag() const { return max_lag_; }
  int consecutive_expands() const { return consecutive_expands_; }
  // The three lags the voiced part cycles through.
  size_t expand_lag(int index) const { return expand_lags_[index]; }

 protected:
  static constexpr int kMaxConsecutiveExpands = 200;
  static constexpr size_t kMaxSampleRate = 48000;

  void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);
  void GenerateBackgroundNoise(int16_t* random_vector, size_t channel, int mute_slope,
                               bool too_many_expands, size_t num_noise_samples, int16_t* buffer);
  void InitializeForAnExpandPeriod();

 private:
  static constexpr size_t kUnvoicedLpcOrder = 6;
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kDistortionLength = 20;
  static constexpr size_t kLpcAnalysisLength = 160;
  static constexpr size_t kNumLags = 3;

  struct ChannelParameters {
    int16_t mute_factor = 16384;                    // Q14
    int16_t ar_filter[kUnvoicedLpcOrder + 1] = {};  // Q12
    int16_t ar_filter_state[kUnvoicedLpcOrder] = {};
    int16_t ar_gain = 0;
    int16_t ar_gain_scale = 0;
    int16_t voice_mix_factor = 0;          // Q14
    int16_t current_voice_mix_factor = 0;  // Q14
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset = false;
    int mute_slope = 0;  // Q20
  };

  void AnalyzeSignal(int16_t* random_vector);
  // Coarse pitch correlation at 4 kHz: 54 lags.
  void Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
  void UpdateLagIndex();

  RandomVector* const random_vector_;
  SyncBuffer* const sync_buffer_;
  bool first_expand_ = true;
  const int fs_hz_;
  const size_t num_channels_;
  int consecutive_expands_ = 0;
  BackgroundNoise* const background_noise_;
  StatisticsCalculator* const statistics_;
  const size_t overlap_length_;
  size_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {};
  int lag_index_direction_ = 0;
  int current_lag_index_ = 0;
  bool stop_muting_ = false;
  size_t expand_duration_samples_ = 0;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
};

class ExpandFactory {
 public:
  ExpandFactory() = default;
  virtual ~ExpandFactory() = default;
  virtual Expand* Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                         RandomVector* random_vector, StatisticsCalculator* statistics, int fs,
                         size_t num_channels) const;
};

// Periodic expand-rate meter. Nothing in this system receives its rate.
class ExpandUmaLogger {
 public:
  ExpandUmaLogger(std::string uma_name, int logging_period_s, const TickTimer* tick_timer);
  ~ExpandUmaLogger();
  ExpandUmaLogger(const ExpandUmaLogger&) = delete;
  ExpandUmaLogger& operator=(const ExpandUmaLogger&) = delete;

  void UpdateSampleCounter(uint64_t samples, int sample_rate_hz);

 private:
  const std::string uma_name_;
  const int logging_period_s_;
  const TickTimer& tick_timer_;
  std::unique_ptr<TickTimer::Countdown> timer_;
  std::optional<uint64_t> last_logged_value_;
  uint64_t last_value_ = 0;
  int sample_rate_hz_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_EXPAND_H_
