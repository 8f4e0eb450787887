// The one interface through which the jitter buffer decodes every codec, with
// the records that travel between a decoder and the rest of the buffer.
#ifndef QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_H_
#define QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libqvrtc/src/neteq/rtc_base/array_view.h"
#include "libqvrtc/src/neteq/rtc_base/buffer.h"

namespace qvrtc_webrtc {

class AudioDecoder {
 public:
  enum SpeechType : int32_t {
    kSpeech = 1,
    kComfortNoise = 2,
  };

  // An encoded frame that knows its duration and decodes itself.
  class EncodedAudioFrame {
   public:
    struct DecodeResult {
      DecodeResult() = default;
      DecodeResult(int samples, SpeechType type)
          : num_decoded_samples(static_cast<size_t>(static_cast<int64_t>(samples))),
            speech_type(type) {}

      size_t num_decoded_samples = 0;  // all channels, interleaved
      SpeechType speech_type = kSpeech;
    };

    virtual ~EncodedAudioFrame() = default;

    // Samples per channel.
    virtual size_t Duration() const = 0;
    virtual bool IsDtxPacket() const { return false; }
    // Decodes into `decoded`; on a decoding error sets `ok` to false and
    // returns (0, speech).
    virtual DecodeResult Decode(qvrtc_rtc::ArrayView<int16_t> decoded, bool& ok) const = 0;
  };

  struct ParseResult {
    ParseResult(uint32_t timestamp, int priority, std::unique_ptr<EncodedAudioFrame> frame);
    ParseResult(ParseResult&& other) noexcept;
    ParseResult& operator=(ParseResult&& other) noexcept;
    ~ParseResult();

    uint32_t timestamp;
    int priority;  // 0 is the highest; becomes the packet's codec level
    std::unique_ptr<EncodedAudioFrame> frame;
  };

  AudioDecoder() = default;
  virtual ~AudioDecoder() = default;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // The default wraps the whole payload (moved in) in one frame that decodes
  // through Decode().
  virtual std::vector<ParseResult> ParsePayload(qvrtc_rtc::Buffer&& payload, uint32_t timestamp);

  virtual bool HasDecodePlc() const;
  virtual size_t DecodePlc(size_t num_frames, int16_t* decoded);
  virtual void GeneratePlc(size_t requested_samples_per_channel,
                           qvrtc_rtc::BufferT<int16_t>* concealment_audio);
  virtual void Reset() = 0;
  virtual int IncomingPacket(const uint8_t* payload, size_t payload_len,
                             uint16_t rtp_sequence_number, uint32_t rtp_timestamp,
                             uint32_t arrival_timestamp);
  virtual int ErrorCode();
  // Samples per channel in the packet, or -2 when unknown.
  virtual int PacketDuration(const uint8_t* encoded, size_t encoded_len) const;
  virtual int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const;
  virtual bool PacketHasFec(const uint8_t* encoded, size_t encoded_len) const;
  virtual int SampleRateHz() const = 0;
  virtual size_t Channels() const = 0;

  // Returns the samples written (all channels), -1 when they would not fit in
  // `max_decoded_bytes`, or the negative error of DecodeInternal().
  int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
             size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type);

  static SpeechType ConvertSpeechType(int16_t type);

 protected:
  // Room at `decoded` for the DecodeInternal() call that Decode() makes, in
  // int16 values: decoders whose output size the duration check cannot
  // foresee (a host's decoder) keep within it.
  size_t decode_capacity() const { return decode_capacity_; }

  virtual int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                             int16_t* decoded, SpeechType* speech_type) = 0;
  virtual int DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                      int sample_rate_hz, int16_t* decoded,
                                      SpeechType* speech_type);

 private:
  size_t decode_capacity_ = SIZE_MAX;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_API_AUDIO_CODECS_AUDIO_DECODER_H_
