/*
 * Pairs an encoded payload with the decoder that understands it, so that duration and samples are
 * worked out only on request. SplitBySamples cuts a long payload into several such frames, which
 * share one decoder pointer and carry timestamps a fixed step apart.
 */
#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace qvrtc_webrtc {

LegacyEncodedAudioFrame::LegacyEncodedAudioFrame(AudioDecoder* decoder, qvrtc_rtc::Buffer&& payload)
    : decoder_(decoder), payload_(std::move(payload)) {}

LegacyEncodedAudioFrame::~LegacyEncodedAudioFrame() = default;

size_t LegacyEncodedAudioFrame::Duration() const {
  const int ret = decoder_->PacketDuration(payload_.data(), payload_.size());
  return ret < 0 ? 0 : static_cast<size_t>(ret);
}

AudioDecoder::EncodedAudioFrame::DecodeResult LegacyEncodedAudioFrame::Decode(
    qvrtc_rtc::ArrayView<int16_t> decoded, bool& ok) const {
  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  // The room is given in bytes, hence the sizeof. speech_type starts as kSpeech, which stands if
  // the decoder does not set it.
  const int ret = decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                                   decoded.size() * sizeof(int16_t), decoded.data(), &speech_type);
  if (ret < 0) {
    ok = false;
    return DecodeResult();
  }
  ok = true;
  return DecodeResult(ret, speech_type);
}

std::vector<AudioDecoder::ParseResult> LegacyEncodedAudioFrame::SplitBySamples(
    AudioDecoder* decoder, qvrtc_rtc::Buffer&& payload, uint32_t timestamp, size_t bytes_per_ms,
    uint32_t timestamps_per_ms) {
  std::vector<AudioDecoder::ParseResult> results;
  const size_t min_chunk_size = bytes_per_ms * 20;  // 20 ms
  if (bytes_per_ms == 0 || min_chunk_size >= payload.size()) {
    results.emplace_back(timestamp, 0,
                         std::make_unique<LegacyEncodedAudioFrame>(decoder, std::move(payload)));
    return results;
  }
  // The largest halving of the payload under 40 ms.
  size_t split_size_bytes = payload.size();
  while (split_size_bytes >= 2 * min_chunk_size) split_size_bytes >>= 1;
  // The product is formed in 64 bits before the division. At 8 bytes and 8 timestamps per ms, 480
  // bytes (60 ms) halve once to 240, which gives two 30 ms chunks 240 timestamps apart.
  const uint32_t timestamps_per_chunk = static_cast<uint32_t>(
      static_cast<uint64_t>(split_size_bytes) * timestamps_per_ms / bytes_per_ms);
  size_t byte_offset = 0;
  uint32_t timestamp_offset = 0;
  while (byte_offset < payload.size()) {
    // Halving rounds down, so the last chunk is limited to what the payload still holds.
    const size_t chunk = std::min(split_size_bytes, payload.size() - byte_offset);
    qvrtc_rtc::Buffer chunk_payload(payload.data() + byte_offset, chunk);
    results.emplace_back(
        timestamp + timestamp_offset, 0,
        std::make_unique<LegacyEncodedAudioFrame>(decoder, std::move(chunk_payload)));
    byte_offset += chunk;
    timestamp_offset += timestamps_per_chunk;
  }
  return results;
}

}  // namespace qvrtc_webrtc
