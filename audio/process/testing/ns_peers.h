// The two outside noise suppressors our noise reducer is measured against,
// behind one shape: int16 frames in, the same frames out.
#ifndef QV_AUDIO_PROCESS_TESTING_NS_PEERS_H_
#define QV_AUDIO_PROCESS_TESTING_NS_PEERS_H_

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace vek_test {

// speexdsp's preprocessor with only its denoiser on, at the given floor (dB),
// in 10-ms frames unless told otherwise.
class SpeexDenoiser {
 public:
  SpeexDenoiser(int rate, int floor_db, int frame = 0) : frame_(frame > 0 ? frame : rate / 100) {
    st_ = speex_preprocess_state_init(frame_, rate);
    int on = 1, off = 0;
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &floor_db);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  }
  ~SpeexDenoiser() { speex_preprocess_state_destroy(st_); }
  SpeexDenoiser(const SpeexDenoiser&) = delete;
  SpeexDenoiser& operator=(const SpeexDenoiser&) = delete;
  int frame() const { return frame_; }
  void Process(int16_t* frame) { speex_preprocess_run(st_, frame); }

 private:
  int frame_;
  SpeexPreprocessState* st_;
};

// libwebrtc-audio-processing's noise suppressor alone.
class WebrtcSuppressor {
 public:
  WebrtcSuppressor(int rate,
                   webrtc::NoiseSuppression::Level level = webrtc::NoiseSuppression::kHigh)
      : apm_(webrtc::AudioProcessing::Create()) {
    apm_->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono,
                     webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    apm_->high_pass_filter()->Enable(false);
    apm_->noise_suppression()->Enable(true);
    apm_->noise_suppression()->set_level(level);
    frame_.sample_rate_hz_ = rate;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = static_cast<size_t>(rate / 100);
  }
  int frame() const { return static_cast<int>(frame_.samples_per_channel_); }
  void Process(int16_t* frame) {
    std::copy(frame, frame + this->frame(), frame_.data_);
    apm_->ProcessStream(&frame_);
    std::copy(frame_.data_, frame_.data_ + this->frame(), frame);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::AudioFrame frame_;
};

// Runs a peer over whole 10-ms frames of `in`.
template <typename Peer>
std::vector<int16_t> RunPeer(Peer& peer, std::vector<int16_t> in) {
  const size_t n = static_cast<size_t>(peer.frame());
  for (size_t pos = 0; pos + n <= in.size(); pos += n) peer.Process(in.data() + pos);
  return in;
}

}  // namespace vek_test

#endif  // QV_AUDIO_PROCESS_TESTING_NS_PEERS_H_
