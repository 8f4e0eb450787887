// An encoded frame that holds its payload and decodes through the decoder
// that made it; with the splitter of sample-based payloads into 20-40 ms
// chunks.
#ifndef QV_NETEQ_LEGACY_ENCODED_AUDIO_FRAME_H_
#define QV_NETEQ_LEGACY_ENCODED_AUDIO_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"

namespace qvrtc_webrtc {

class LegacyEncodedAudioFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  LegacyEncodedAudioFrame(AudioDecoder* decoder, qvrtc_rtc::Buffer&& payload);
  ~LegacyEncodedAudioFrame() override;

  // Chunks of at least 20 ms and under 40 ms; a payload of 20 ms or less
  // stays whole.
  static std::vector<AudioDecoder::ParseResult> SplitBySamples(AudioDecoder* decoder,
                                                               qvrtc_rtc::Buffer&& payload,
                                                               uint32_t timestamp,
                                                               size_t bytes_per_ms,
                                                               uint32_t timestamps_per_ms);

  // The decoder's PacketDuration of the payload; 0 when unknown.
  size_t Duration() const override;
  DecodeResult Decode(qvrtc_rtc::ArrayView<int16_t> decoded, bool& ok) const override;

  const qvrtc_rtc::Buffer& payload() const { return payload_; }

 private:
  AudioDecoder* const decoder_;  // outlives its frames
  const qvrtc_rtc::Buffer payload_;
};

// The frames of the Opus and AAC decoders behave alike.
class OpusFrame final : public LegacyEncodedAudioFrame {
 public:
  using LegacyEncodedAudioFrame::LegacyEncodedAudioFrame;
};

class AACFrame final : public LegacyEncodedAudioFrame {
 public:
  using LegacyEncodedAudioFrame::LegacyEncodedAudioFrame;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_LEGACY_ENCODED_AUDIO_FRAME_H_
