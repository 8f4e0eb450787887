// Opus at 48 kHz through a decoder handle (the built-in codec or the host's
// decoder).
#ifndef QV_NETEQ_AUDIO_DECODER_OPUS_H_
#define QV_NETEQ_AUDIO_DECODER_OPUS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "qvrtc_audio_decode.h"

namespace qvrtc_webrtc {

class AudioDecoderOpusImpl final : public AudioDecoder {
 public:
  explicit AudioDecoderOpusImpl(size_t num_channels);
  ~AudioDecoderOpusImpl() override;

  std::vector<ParseResult> ParsePayload(qvrtc_rtc::Buffer&& payload, uint32_t timestamp) override;
  void Reset() override;
  // From the table-of-contents byte; 0 when unreadable or outside 120-5760.
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return 48000; }
  size_t Channels() const override { return channels_; }

  bool has_handle() const { return handle_ != nullptr; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     int16_t* decoded, SpeechType* speech_type) override;

 private:
  const size_t channels_;
  audio_decoder_handle* const handle_;  // may be null
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_DECODER_OPUS_H_
