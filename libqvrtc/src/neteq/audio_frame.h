// The 10 ms output frame. While muted its content is silence, whatever the
// sample array holds; the array is cleared only on the first write after.
#ifndef QV_NETEQ_AUDIO_FRAME_H_
#define QV_NETEQ_AUDIO_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

class AudioFrame {
 public:
  // Bounds samples per channel × channels.
  static constexpr size_t kMaxDataSizeSamples = 7680;
  static constexpr size_t kMaxDataSizeBytes = kMaxDataSizeSamples * sizeof(int16_t);

  enum SpeechType : int32_t {
    kNormalSpeech = 0,
    kPLC = 1,
    kCNG = 2,
    kPLCCNG = 3,
    kUndefined = 4,
  };

  enum VADActivity : int32_t {
    kVadActive = 0,
    kVadPassive = 1,
    kVadUnknown = 2,
  };

  AudioFrame();
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // Fields back to their defaults; samples and the muted flag untouched.
  void ResetWithoutMuting();
  void Reset();

  const int16_t* data() const;
  // Clears the samples first if the frame was muted.
  int16_t* mutable_data();
  void Mute() { muted_ = true; }
  bool muted() const { return muted_; }

  // Shared silence, kMaxDataSizeSamples long, never freed.
  static const int16_t* empty_data();

  uint32_t timestamp_ = 0;
  int64_t elapsed_time_ms_ = -1;
  int64_t ntp_time_ms_ = -1;
  size_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  SpeechType speech_type_ = kUndefined;
  VADActivity vad_activity_ = kVadUnknown;
  int64_t reserved_ = 0;

 private:
  int16_t data_[kMaxDataSizeSamples];
  bool muted_ = true;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_FRAME_H_
