// Runs the voice activity detector over freshly decoded audio and tells
// whether the last decoded audio held active speech.
#ifndef QV_NETEQ_POST_DECODE_VAD_H_
#define QV_NETEQ_POST_DECODE_VAD_H_

#include <cstddef>
#include <cstdint>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "libqvrtc/src/neteq/vad/webrtc_vad.h"

namespace qvrtc_webrtc {

class PostDecodeVad {
 public:
  PostDecodeVad() = default;
  virtual ~PostDecodeVad();
  PostDecodeVad(const PostDecodeVad&) = delete;
  PostDecodeVad& operator=(const PostDecodeVad&) = delete;

  // Creates the detector on first use; stays disabled if that fails.
  void Enable();
  void Disable();
  // Restarts the detector in its least aggressive mode.
  void Init();
  // `sid_frame` tells that the audio came from a comfort-noise descriptor.
  void Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type, bool sid_frame,
              int fs_hz);

  bool enabled() const { return enabled_; }
  bool running() const { return running_; }
  bool active_speech() const { return active_speech_; }

 private:
  // Updates without running after which the detector restarts by itself.
  static constexpr int kVadAutoEnable = 3000;

  bool enabled_ = false;
  bool running_ = false;
  bool active_speech_ = true;
  int sid_interval_counter_ = 0;
  qvrtc_VadInst* vad_instance_ = nullptr;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_POST_DECODE_VAD_H_
