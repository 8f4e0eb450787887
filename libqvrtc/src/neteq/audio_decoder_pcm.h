// G.711 µ-law and A-law at 8 kHz, expanded in the jitter buffer.
#ifndef QV_NETEQ_AUDIO_DECODER_PCM_H_
#define QV_NETEQ_AUDIO_DECODER_PCM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"

namespace qvrtc_webrtc {

// Holds what the two G.711 laws share. A subclass hands its expansion function to the protected
// constructor and DecodeInternal calls it through the pointer, so the subclasses need no
// overrides.
class AudioDecoderPcm : public AudioDecoder {
 public:
  // Payloads split into 20-40 ms frames.
  std::vector<ParseResult> ParsePayload(qvrtc_rtc::Buffer&& payload, uint32_t timestamp) override;
  void Reset() override;
  // Samples per channel, derived from the byte count alone; 0 when there are no channels.
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return 8000; }
  size_t Channels() const override { return channels_; }

 protected:
  using Expander = size_t (*)(const uint8_t*, size_t, int16_t*, int16_t*);
  AudioDecoderPcm(size_t num_channels, Expander expand);

  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     int16_t* decoded, SpeechType* speech_type) override;

 private:
  const size_t channels_;
  // Fixed at construction and called without a null check, so a subclass must pass a real
  // function.
  const Expander expand_;
};

class AudioDecoderPcmU final : public AudioDecoderPcm {
 public:
  explicit AudioDecoderPcmU(size_t num_channels);
};

class AudioDecoderPcmA final : public AudioDecoderPcm {
 public:
  explicit AudioDecoderPcmA(size_t num_channels);
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_DECODER_PCM_H_
