// The play end's speed stage: Sonic time-stretching of whole blocks.
#ifndef QV_ZQ_AUDIO_PROCESS_AUDIO_SPEED_H_
#define QV_ZQ_AUDIO_PROCESS_AUDIO_SPEED_H_

#include <sonic.h>

#include <cstdint>

#include "zq_audio_process.h"

namespace ZQ_APM {

class CVekAudioSpeed {
 public:
  static constexpr int kOutBytes = 96000;  // 48000 samples of stretched audio

  CVekAudioSpeed() = default;
  ~CVekAudioSpeed() { Deinit(); }
  CVekAudioSpeed(const CVekAudioSpeed&) = delete;
  CVekAudioSpeed& operator=(const CVekAudioSpeed&) = delete;

  // (Re)creates the stream for blocks of `input_bytes`, with the speed set so far.
  uint32_t Init(int rate, int channels, int input_bytes);
  void Deinit();
  // Stretches `in` (input_bytes) into `out` when the speed is outside
  // 0.9..1.1; *out_bytes is then the stretched length (0 while Sonic is still
  // gathering its first periods). Otherwise nothing is written.
  uint32_t Process(const uint8_t* in, uint8_t* out, int* out_bytes);
  uint32_t SetParam(const AUDIOSPEED_CONFIG_PARAM* cfg);
  uint32_t GetParam(AUDIOSPEED_CONFIG_PARAM* cfg);
  float factor() const { return factor_; }
  bool stretching() const { return stream_ != nullptr && (factor_ < 0.9f || factor_ > 1.1f); }

 private:
  sonicStream stream_ = nullptr;
  int16_t* out_ = nullptr;  // kOutBytes, created at the first stretch
  float factor_ = 1.0f;
  float setting_ = 1.0f;
  int channels_ = 0;
  int rate_ = 0;
  int input_bytes_ = 0;
};

}  // namespace ZQ_APM

#endif  // QV_ZQ_AUDIO_PROCESS_AUDIO_SPEED_H_
