#include "audio_speed.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ZQ_APM {

namespace {

constexpr int kOutSamples = CVekAudioSpeed::kOutBytes / 2;
constexpr int kMaxRead = 48000;
constexpr int kMinPitchHz = 65;  // Sonic's lowest pitch: it holds up to two periods of it

}  // namespace

uint32_t CVekAudioSpeed::Init(int rate, int channels, int input_bytes) {
  if (input_bytes <= 0 || rate <= 0) return APM_ERR_PARAM;
  rate_ = rate;
  channels_ = channels;
  input_bytes_ = input_bytes;
  if (stream_ != nullptr) sonicDestroyStream(stream_);
  stream_ = sonicCreateStream(rate_, 1);
  if (stream_ == nullptr) return APM_ERR_RESOURCE;
  if (factor_ != 1.0f) sonicSetSpeed(stream_, factor_);
  return APM_OK;
}

void CVekAudioSpeed::Deinit() {
  if (stream_ != nullptr) sonicDestroyStream(stream_);
  stream_ = nullptr;
  delete[] out_;
  out_ = nullptr;
}

uint32_t CVekAudioSpeed::Process(const uint8_t* in, uint8_t* out, int* out_bytes) {
  if (in == nullptr || out == nullptr || out_bytes == nullptr) return APM_ERR_PARAM;
  if (!stretching()) return APM_OK;
  if (out_ == nullptr) {
    out_ = new (std::nothrow) int16_t[kOutSamples];
    if (out_ == nullptr) return APM_ERR_RESOURCE;
  }
  // Everything Sonic can hand back after this block must fit the buffer:
  // what it holds, the block and the periods it keeps back, all stretched.
  const int samples = input_bytes_ / 2;
  const double bound =
      sonicSamplesAvailable(stream_) + (samples + 2.0 * rate_ / kMinPitchHz + 1) / factor_;
  if (bound > kOutSamples) return APM_ERR_PARAM;
  std::memcpy(out_, in,
              static_cast<size_t>(samples) * 2);  // Sonic's writer takes a mutable pointer
  if (sonicWriteShortToStream(stream_, out_, samples) == 0) return APM_ERR_RESOURCE;
  int got = 0;
  while (got < kOutSamples) {
    const int n =
        sonicReadShortFromStream(stream_, out_ + got, std::min(kMaxRead, kOutSamples - got));
    if (n <= 0) break;
    got += n;
  }
  std::memcpy(out, out_, static_cast<size_t>(got) * 2);
  *out_bytes = got * 2;
  return APM_OK;
}

uint32_t CVekAudioSpeed::SetParam(const AUDIOSPEED_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  const int s = cfg->speed;
  // 0 would be a factor of 0, which Sonic divides by.
  if (s < -4 || s > 4 || s == 0) return APM_ERR_PARAM;
  if (s == 1 || static_cast<float>(s) == setting_) return APM_OK;
  factor_ = s >= 2 ? static_cast<float>(s) : s == -2 ? 0.5f : s == -4 ? 0.25f : 1.0f;
  setting_ = static_cast<float>(s);
  // Before the first block there is no stream yet (and no rate): the factor
  // is applied when the stream is made.
  if (stream_ == nullptr) return APM_OK;
  sonicDestroyStream(stream_);
  stream_ = sonicCreateStream(rate_, 1);
  if (stream_ == nullptr) return APM_ERR_RESOURCE;
  sonicSetSpeed(stream_, factor_);
  return APM_OK;
}

uint32_t CVekAudioSpeed::GetParam(AUDIOSPEED_CONFIG_PARAM* cfg) {
  if (cfg == nullptr) return APM_ERR_PARAM;
  if (stream_ == nullptr) return APM_ERR_STATE;
  cfg->channels = channels_;
  cfg->sample_rate = rate_;
  cfg->speed = static_cast<int32_t>(setting_);
  return APM_OK;
}

}  // namespace ZQ_APM
