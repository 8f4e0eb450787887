/*
 * Decodes Opus packets through a C handle and works out their length from the packet header alone,
 * without decoding. ParsePayload keeps a packet whole even when it holds several Opus frames.
 * PacketDuration multiplies the frame count by the samples per frame, both read from the leading
 * bytes, while DecodeInternal copies the handle's output into the caller's array.
 */
#include "libqvrtc/src/neteq/audio_decoder_opus.h"

#include <memory>
#include <utility>

#include "libqvrtc/src/neteq/audio_decoder_handle.h"
#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"

namespace qvrtc_webrtc {

namespace {

int OpusPacketNbFrames(const uint8_t* packet, size_t len) {
  if (len < 1) return -1;
  // The low two bits give the packing: 0 is one frame, 1 and 2 are two frames, and 3 puts the
  // count in the low six bits of the second byte.
  const int code = packet[0] & 3;
  if (code == 0) return 1;
  if (code != 3) return 2;
  if (len < 2) return -4;
  return packet[1] & 0x3F;
}

int OpusPacketSamplesPerFrame(const uint8_t* packet, int fs) {
  const uint8_t toc = packet[0];
  // At 48 kHz, size bits 0 to 3 give 120, 240, 480 or 960 samples, which is 2.5 to 20 ms.
  if (toc & 0x80) return (fs << ((toc >> 3) & 3)) / 400;               // CELT
  if ((toc & 0x60) == 0x60) return (toc & 0x08) ? fs / 50 : fs / 100;  // hybrid
  const int size = (toc >> 3) & 3;                                     // SILK
  return size == 3 ? fs * 60 / 1000 : (fs << size) / 100;
}

}  // namespace

AudioDecoderOpusImpl::AudioDecoderOpusImpl(size_t num_channels)
    : channels_(num_channels),
      handle_(create_opus_decoder(48000, static_cast<int32_t>(num_channels))) {}

AudioDecoderOpusImpl::~AudioDecoderOpusImpl() {
  if (handle_ != nullptr) handle_->release(handle_);
}

std::vector<AudioDecoder::ParseResult> AudioDecoderOpusImpl::ParsePayload(
    qvrtc_rtc::Buffer&& payload, uint32_t timestamp) {
  std::vector<ParseResult> results;
  results.emplace_back(timestamp, 0, std::make_unique<OpusFrame>(this, std::move(payload)));
  return results;
}

void AudioDecoderOpusImpl::Reset() {}

int AudioDecoderOpusImpl::PacketDuration(const uint8_t* encoded, size_t encoded_len) const {
  const int frames = OpusPacketNbFrames(encoded, encoded_len);
  // Has to come before the samples-per-frame call, which reads packet[0] without a length check.
  if (frames < 0) return 0;
  const int duration = frames * OpusPacketSamplesPerFrame(encoded, 48000);
  // A code 3 packet can claim 0 to 63 frames, so the product may be 0 or far above 120 ms (5760
  // samples).
  if (duration < 120 || duration > 5760) return 0;
  return duration;
}

int AudioDecoderOpusImpl::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                         int /*sample_rate_hz*/, int16_t* decoded,
                                         SpeechType* speech_type) {
  if (handle_ == nullptr) return 0;
  int16_t* out = nullptr;
  const int n = handle_->decode(handle_, encoded, encoded_len, &out);
  *speech_type = ConvertSpeechType(1);
  return CopyHandleOutput(n, out, decode_capacity(), decoded);
}

}  // namespace qvrtc_webrtc
