// AAC-LC at 16 kHz: each RTP payload (one access unit behind a 4-byte
// AU-header section) is rebuilt as an ADTS frame and decoded through a
// decoder handle (the built-in codec or the host's decoder).
#ifndef QV_NETEQ_AUDIO_DECODER_AAC_H_
#define QV_NETEQ_AUDIO_DECODER_AAC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"
#include "qvrtc_audio_decode.h"

namespace qvrtc_webrtc {

class AudioDecoderAACImpl final : public AudioDecoder {
 public:
  // The AU-header section the payload starts with.
  static constexpr size_t kAuHeaderSectionBytes = 4;
  // The largest payload whose ADTS frame length fits 13 bits.
  static constexpr size_t kMaxPayloadBytes = 8191 - 3;

  explicit AudioDecoderAACImpl(size_t num_channels);
  ~AudioDecoderAACImpl() override;

  std::vector<ParseResult> ParsePayload(qvrtc_rtc::Buffer&& payload, uint32_t timestamp) override;
  void Reset() override;
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override;
  int SampleRateHz() const override { return 16000; }
  size_t Channels() const override { return channels_; }

  // Rebuilds the payload as one ADTS frame (no CRC) in the reused buffer;
  // false, with nothing built, for a payload the frame cannot carry.
  bool PrepareAdtsFrame(const uint8_t* data, size_t length);
  const qvrtc_rtc::Buffer& adts_frame() const { return adts_; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                     int16_t* decoded, SpeechType* speech_type) override;

 private:
  const size_t channels_;
  audio_decoder_handle* const handle_;  // may be null
  qvrtc_rtc::Buffer adts_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_AUDIO_DECODER_AAC_H_
