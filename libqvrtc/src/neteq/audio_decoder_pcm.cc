/*
 * Expands G.711 payloads, one byte per sample, into 16-bit PCM. The base class does the splitting,
 * the timing and the bounds check; the µ-law and A-law classes only supply the expansion function
 * it calls.
 */
#include "libqvrtc/src/neteq/audio_decoder_pcm.h"

#include <utility>

#include "libqvrtc/src/neteq/g711.h"
#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"

namespace qvrtc_webrtc {

AudioDecoderPcm::AudioDecoderPcm(size_t num_channels, Expander expand)
    : channels_(num_channels), expand_(expand) {}

std::vector<AudioDecoder::ParseResult> AudioDecoderPcm::ParsePayload(qvrtc_rtc::Buffer&& payload,
                                                                     uint32_t timestamp) {
  // At 8 kHz a channel takes 8 bytes and 8 timestamp units per millisecond, so stereo passes 16
  // and 8.
  return LegacyEncodedAudioFrame::SplitBySamples(this, std::move(payload), timestamp, 8 * channels_,
                                                 8);
}

void AudioDecoderPcm::Reset() {}

int AudioDecoderPcm::PacketDuration(const uint8_t* /*encoded*/, size_t encoded_len) const {
  // Each sample takes one byte per channel: 320 stereo bytes last 160 samples, or 20 ms. The zero
  // test avoids a division by zero.
  return channels_ == 0 ? 0 : static_cast<int>(encoded_len / channels_);
}

int AudioDecoderPcm::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                    int /*sample_rate_hz*/, int16_t* decoded,
                                    SpeechType* speech_type) {
  // A multi-channel payload whose length is not a whole number of sample
  // frames passes the duration check with one byte more than it counted.
  if (encoded_len > decode_capacity()) return -2;
  int16_t temp_type = 1;
  const size_t ret = expand_(encoded, encoded_len, decoded, &temp_type);
  *speech_type = ConvertSpeechType(temp_type);
  return static_cast<int>(ret);
}

AudioDecoderPcmU::AudioDecoderPcmU(size_t num_channels)
    : AudioDecoderPcm(num_channels, g711_decodeU) {}

AudioDecoderPcmA::AudioDecoderPcmA(size_t num_channels)
    : AudioDecoderPcm(num_channels, g711_decodeA) {}

}  // namespace qvrtc_webrtc
