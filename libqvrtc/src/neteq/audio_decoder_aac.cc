/*
 * Rebuilds each AAC payload as an ADTS frame and decodes it through a C handle whose kind, hook or
 * built-in, is settled at construction. ParsePayload wraps a whole payload as one frame.
 * DecodeInternal has PrepareAdtsFrame fill the reused buffer, passes that to the handle and copies
 * the samples out. The buffer's content lasts only until the next payload is prepared.
 */
#include "libqvrtc/src/neteq/audio_decoder_aac.h"

#include <cstring>
#include <memory>
#include <utility>

#include "libqvrtc/src/neteq/audio_decoder_handle.h"
#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"

namespace qvrtc_webrtc {

AudioDecoderAACImpl::AudioDecoderAACImpl(size_t num_channels)
    : channels_(num_channels),
      handle_(create_aac_decoder(16000, static_cast<int32_t>(num_channels))),
      adts_(size_t{0}, size_t{1024}) {}

AudioDecoderAACImpl::~AudioDecoderAACImpl() {
  if (handle_ != nullptr) handle_->release(handle_);
}

std::vector<AudioDecoder::ParseResult> AudioDecoderAACImpl::ParsePayload(
    qvrtc_rtc::Buffer&& payload, uint32_t timestamp) {
  std::vector<ParseResult> results;
  results.emplace_back(timestamp, 0, std::make_unique<AACFrame>(this, std::move(payload)));
  return results;
}

void AudioDecoderAACImpl::Reset() {}

int AudioDecoderAACImpl::PacketDuration(const uint8_t* /*encoded*/, size_t /*encoded_len*/) const {
  return 1024;
}

bool AudioDecoderAACImpl::PrepareAdtsFrame(const uint8_t* data, size_t length) {
  // Under the AU-header section there is nothing to carry; over 13 bits of
  // frame length the header cannot say how long the frame is.
  if (length < kAuHeaderSectionBytes || length > kMaxPayloadBytes) return false;
  // Drops the 4 AU-header bytes and adds a 7-byte ADTS header: a 204-byte payload carries 200
  // bytes of AAC and gives a 207-byte frame.
  const size_t frame_length = length + 3;
  const size_t channels = channels_;
  adts_.Clear();
  adts_.SetSize(frame_length);
  uint8_t* p = adts_.data();
  p[0] = 0xFF;                                                // syncword
  p[1] = 0xF9;                                                // MPEG-2, layer 0, no CRC
  p[2] = static_cast<uint8_t>(0x60 | ((channels >> 2) & 1));  // LC, 16 kHz
  // The 13-bit frame length spans three bytes: its top 2 bits go here, the middle 8 in p[4] and
  // the low 3 in p[5]. For 207 these are 0, 0x19 and 7, so p[5] becomes 0xFF.
  p[3] = static_cast<uint8_t>(((channels << 6) & 0xC0) | (frame_length >> 11));
  p[4] = static_cast<uint8_t>((frame_length >> 3) & 0xFF);
  p[5] = static_cast<uint8_t>(((frame_length << 5) & 0xE0) | 0x1F);  // fullness 0x7FF
  p[6] = 0xFC;                                                       // one raw data block
  if (length > kAuHeaderSectionBytes) {
    std::memcpy(p + 7, data + kAuHeaderSectionBytes, length - kAuHeaderSectionBytes);
  }
  return true;
}

int AudioDecoderAACImpl::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                        int /*sample_rate_hz*/, int16_t* decoded,
                                        SpeechType* speech_type) {
  // No handle counts as zero samples, not as an error; both early returns leave speech_type
  // unwritten.
  if (handle_ == nullptr) return 0;
  if (!PrepareAdtsFrame(encoded, encoded_len)) return -2;
  int16_t* out = nullptr;
  const int n = handle_->decode(handle_, adts_.data(), adts_.size(), &out);
  *speech_type = ConvertSpeechType(1);
  return CopyHandleOutput(n, out, decode_capacity(), decoded);
}

}  // namespace qvrtc_webrtc
