// Time stretching by whole pitch periods: accelerate removes one period,
// preemptive expand repeats one. Both analyse the first channel at 4 kHz and
// stretch silence and background noise always, speech only where two
// periods around the 15 ms point are alike.
#ifndef QV_NETEQ_TIME_STRETCH_H_
#define QV_NETEQ_TIME_STRETCH_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

class AudioMultiVector;
class BackgroundNoise;

class TimeStretch {
 public:
  enum ReturnCodes {
    kSuccess = 0,
    kSuccessLowEnergy = 1,
    kNoStretch = 2,
    kError = -1,
  };

  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
  virtual ~TimeStretch() = default;
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // The shared analysis; `length_change_samples` is the pitch period for
  // results 0 and 1, else 0.
  ReturnCodes Process(const int16_t* input, size_t input_len, bool fast_mode,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  // Best correlation and pitch period for a segment that is not speech.
  virtual void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                             size_t* peak_index) const = 0;
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                              size_t peak_index, int16_t best_correlation,
                                              bool active_speech, bool fast_mode,
                                              AudioMultiVector* output) const = 0;

  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kLogCorrelationLen = 6;  // >= log2(kCorrelationLen)
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

  const int sample_rate_hz_;
  const int fs_mult_;  // sample rate / 8000
  const size_t num_channels_;
  const size_t master_channel_ = 0;
  const BackgroundNoise& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLen];
  // One value more than the 50 lags: the single-peak search looks there.
  int16_t auto_correlation_[kCorrelationLen + 1];

 private:
  void AutoCorrelation();
  // Whether (energy1 + energy2) / (2 x peak index) exceeds 8 x the
  // background energy.
  bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                       int scaling) const;
};

class Accelerate : public TimeStretch {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

  // `input_len` counts all channels. -1 (input copied) under 30 ms less one
  // sample per 8 kHz.
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;
};

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
                   size_t overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise),
        overlap_samples_(overlap_samples) {}

  // `old_data_length` samples per channel at the start of the input have
  // already been played and stay as they are.
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                     size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;

 private:
  size_t old_data_length_per_channel_ = 0;
  const size_t overlap_samples_;
};

class AccelerateFactory {
 public:
  AccelerateFactory() = default;
  virtual ~AccelerateFactory() = default;
  virtual Accelerate* Create(int sample_rate_hz, size_t num_channels,
                             const BackgroundNoise& background_noise) const;
};

class PreemptiveExpandFactory {
 public:
  PreemptiveExpandFactory() = default;
  virtual ~PreemptiveExpandFactory() = default;
  virtual PreemptiveExpand* Create(int sample_rate_hz, size_t num_channels,
                                   const BackgroundNoise& background_noise,
                                   size_t overlap_samples) const;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_TIME_STRETCH_H_
