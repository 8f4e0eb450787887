// Per-channel model of the background noise of the played-out signal: its
// energy, an order-8 LPC filter and the gain that turns random excitation
// into noise of that level. Learned from the end of the sync buffer.
#ifndef QV_NETEQ_BACKGROUND_NOISE_H_
#define QV_NETEQ_BACKGROUND_NOISE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvrtc_webrtc {

class AudioMultiVector;
class PostDecodeVad;

class BackgroundNoise {
 public:
  static constexpr size_t kMaxLpcOrder = 8;

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();
  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  void Reset();

  // Learns from the last 256 samples of each channel unless the detector
  // reports active speech.
  void Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  int16_t MuteFactor(size_t channel) const;
  // kMaxLpcOrder + 1 coefficients in Q12.
  const int16_t* Filter(size_t channel) const;
  // The last kMaxLpcOrder outputs of the synthesis filter, oldest first.
  const int16_t* FilterState(size_t channel) const;
  // Copies at most kMaxLpcOrder samples.
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;
  bool initialized() const { return initialized_; }

 private:
  static constexpr int kThresholdIncrement = 229;  // 0.0035 in Q16
  static constexpr size_t kVecLen = 256;
  static constexpr int kLogVecLen = 8;  // log2(kVecLen)
  static constexpr size_t kResidualLength = 64;
  static constexpr int16_t kLogResidualLength = 6;  // log2(kResidualLength)

  struct ChannelParameters {
    ChannelParameters() { Reset(); }

    void Reset();

    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;  // fraction carried between increments
    int16_t filter_state[kMaxLpcOrder];
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients, const int16_t* filter_state,
                      int32_t sample_energy, int32_t residual_energy);

  const ChannelParameters& Channel(size_t channel) const;
  ChannelParameters& Channel(size_t channel);

  const size_t num_channels_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_ = false;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_BACKGROUND_NOISE_H_
