/*
 * Supplies the default behaviour of AudioDecoder, so that a codec class has to implement only the
 * pure virtual methods. ParsePayload() wraps a payload whole in one frame tied to this decoder;
 * Decode() later checks the expected output size and hands over to the codec's DecodeInternal().
 * The remaining defaults report that concealment, FEC and packet duration are not available.
 */
#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"

#include <utility>

#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"
#include "libqvrtc/src/neteq/rtc_base/checks.h"

namespace qvrtc_webrtc {

namespace {

// Wraps a whole payload for decoders that don't split their payloads.
class OldStyleEncodedFrame final : public LegacyEncodedAudioFrame {
 public:
  using LegacyEncodedAudioFrame::LegacyEncodedAudioFrame;
};

}  // namespace

AudioDecoder::ParseResult::ParseResult(uint32_t timestamp, int priority,
                                       std::unique_ptr<EncodedAudioFrame> frame)
    : timestamp(timestamp), priority(priority), frame(std::move(frame)) {}

AudioDecoder::ParseResult::ParseResult(ParseResult&& other) noexcept = default;

AudioDecoder::ParseResult& AudioDecoder::ParseResult::operator=(ParseResult&& other) noexcept =
    default;

AudioDecoder::ParseResult::~ParseResult() = default;

// The frame decodes through this decoder, which must therefore still exist when the frame is
// decoded.
std::vector<AudioDecoder::ParseResult> AudioDecoder::ParsePayload(qvrtc_rtc::Buffer&& payload,
                                                                  uint32_t timestamp) {
  std::vector<ParseResult> results;
  results.emplace_back(timestamp, 0,
                       std::make_unique<OldStyleEncodedFrame>(this, std::move(payload)));
  return results;
}

bool AudioDecoder::HasDecodePlc() const { return false; }

size_t AudioDecoder::DecodePlc(size_t /*num_frames*/, int16_t* /*decoded*/) { return 0; }

void AudioDecoder::GeneratePlc(size_t /*requested_samples_per_channel*/,
                               qvrtc_rtc::BufferT<int16_t>* /*concealment_audio*/) {}

int AudioDecoder::IncomingPacket(const uint8_t* /*payload*/, size_t /*payload_len*/,
                                 uint16_t /*rtp_sequence_number*/, uint32_t /*rtp_timestamp*/,
                                 uint32_t /*arrival_timestamp*/) {
  return 0;
}

int AudioDecoder::ErrorCode() { return 0; }

// The negative value lets Decode() tell an unknown duration from a real one and skip its size
// check.
int AudioDecoder::PacketDuration(const uint8_t* /*encoded*/, size_t /*encoded_len*/) const {
  return -2;
}

int AudioDecoder::PacketDurationRedundant(const uint8_t* /*encoded*/,
                                          size_t /*encoded_len*/) const {
  return -2;
}

bool AudioDecoder::PacketHasFec(const uint8_t* /*encoded*/, size_t /*encoded_len*/) const {
  return false;
}

// The size is worked out in 64 bits so that the product cannot overflow an int. With 960 samples
// per channel, 2 channels and 2 bytes each, 3840 bytes are needed; a limit of 3839 returns -1
// before anything is decoded.
int AudioDecoder::Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                         size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
  const int duration = PacketDuration(encoded, encoded_len);
  if (duration >= 0 && static_cast<uint64_t>(duration) * Channels() * sizeof(int16_t) >
                           static_cast<uint64_t>(max_decoded_bytes)) {
    return -1;
  }
  // Must be set before DecodeInternal(), which may read it through decode_capacity(). It counts
  // values over all channels, not per channel: 3840 bytes give 1920.
  decode_capacity_ = max_decoded_bytes / sizeof(int16_t);
  return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
}

// Treats a redundant payload like a primary one unless the codec overrides this.
int AudioDecoder::DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                          int sample_rate_hz, int16_t* decoded,
                                          SpeechType* speech_type) {
  return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
}

AudioDecoder::SpeechType AudioDecoder::ConvertSpeechType(int16_t type) {
  switch (type) {
    case 0:
    case 1:
      return kSpeech;
    case 2:
      return kComfortNoise;
    default:
      // The cases above take 0 to 2, so the condition is false for whatever value gets here and
      // the check always fails.
      QV_NETEQ_CHECK(type >= 0 && type <= 2);
      return kSpeech;
  }
}

}  // namespace qvrtc_webrtc
