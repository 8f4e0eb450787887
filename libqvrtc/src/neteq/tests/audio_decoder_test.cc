/*
 * Tests the base-class behaviour of AudioDecoder through a small fake whose output can be
 * predicted from its input bytes. The fake supplies only the required overrides, so payload
 * wrapping, output size checks and optional operations come from the code under test. Its call
 * counter shows whether a request was refused before it reached the decoder. The last test covers
 * comparison and assignment of SdpAudioFormat and needs no decoder.
 */
#include "libqvrtc/src/neteq/api/audio_codecs/audio_decoder.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/api/audio_codecs/audio_format.h"

namespace qvrtc_webrtc {
namespace {

// Decodes every byte into one sample of its value, on each channel.
class FakeDecoder : public AudioDecoder {
 public:
  FakeDecoder(int duration, size_t channels) : duration_(duration), channels_(channels) {}

  void Reset() override {}
  int PacketDuration(const uint8_t*, size_t) const override { return duration_; }
  int SampleRateHz() const override { return 48000; }
  size_t Channels() const override { return channels_; }

  // Public so that a test can tell a refusal by the base class, which leaves this at 0, from an
  // error returned by DecodeInternal.
  int internal_calls = 0;
  int16_t reported_type = 1;

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int, int16_t* decoded,
                     SpeechType* speech_type) override {
    ++internal_calls;
    // An empty payload serves as the way to provoke a decoder error.
    if (encoded_len == 0) return -5;
    for (size_t i = 0; i < encoded_len; ++i) decoded[i] = encoded[i];
    *speech_type = ConvertSpeechType(reported_type);
    return static_cast<int>(encoded_len);
  }

 private:
  const int duration_;
  const size_t channels_;
};

TEST(AudioDecoder, DefaultParsePayloadWrapsTheWholePayload) {
  FakeDecoder decoder(3, 1);
  const uint8_t bytes[] = {10, 20, 30};
  qvrtc_rtc::Buffer payload(bytes, sizeof(bytes));
  // The payload is moved into the returned frame, which is why the buffer is expected to be empty
  // afterwards.
  auto results = decoder.ParsePayload(std::move(payload), 4242);
  EXPECT_TRUE(payload.empty());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].timestamp, 4242u);
  EXPECT_EQ(results[0].priority, 0);
  ASSERT_TRUE(results[0].frame);
  EXPECT_EQ(results[0].frame->Duration(), 3u);
  EXPECT_FALSE(results[0].frame->IsDtxPacket());

  int16_t out[8] = {};
  bool ok = false;
  const auto result = results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out, 8), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(result.num_decoded_samples, 3u);
  EXPECT_EQ(result.speech_type, AudioDecoder::kSpeech);
  // The last input byte, 30, arrives as the third sample, so the whole payload reached the
  // decoder.
  EXPECT_EQ(out[2], 30);
}

TEST(AudioDecoder, FrameReportsDecodeErrorsAndTooSmallOutput) {
  FakeDecoder decoder(3, 1);
  const uint8_t bytes[] = {1, 2, 3};
  auto results = decoder.ParsePayload(qvrtc_rtc::Buffer(bytes, 3), 0);
  int16_t out[2];
  // Starts as true so that the expectation below proves Decode wrote the failure.
  bool ok = true;
  // One channel with a duration of 3 needs room for 3 samples and only 2 are offered, so the
  // decoder must not be called at all.
  const auto result = results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out, 2), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(result.num_decoded_samples, 0u);
  EXPECT_EQ(decoder.internal_calls, 0);

  // A negative result of the decoder itself.
  auto empty = decoder.ParsePayload(qvrtc_rtc::Buffer(), 0);
  int16_t big[8];
  ok = true;
  // Room for 8 samples passes the size check, so this time the fake is reached and its -5 has to
  // come back as a failure with no crash.
  empty[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(big, 8), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(decoder.internal_calls, 1);
}

TEST(AudioDecoder, DecodeChecksTheOutputSize) {
  FakeDecoder decoder(480, 2);
  std::vector<int16_t> out(960);
  const uint8_t bytes[] = {1};
  AudioDecoder::SpeechType type;
  // The limit is in bytes: 480 samples on 2 channels at 2 bytes each need 1920, so 1919 is one
  // short and 1920 is just enough. The successful call returns 1 because the fake makes one sample
  // from its single byte.
  EXPECT_EQ(decoder.Decode(bytes, 1, 48000, 1919, out.data(), &type), -1);
  EXPECT_EQ(decoder.internal_calls, 0);
  EXPECT_EQ(decoder.Decode(bytes, 1, 48000, 1920, out.data(), &type), 1);
  EXPECT_EQ(decoder.internal_calls, 1);

  // An unknown duration skips the check.
  FakeDecoder unknown(-2, 2);
  // With a negative duration there is no size to compare against, so even a limit of 0 bytes is
  // accepted. The frame made from the same decoder reports that duration as 0.
  EXPECT_EQ(unknown.Decode(bytes, 1, 48000, 0, out.data(), &type), 1);
  auto results = unknown.ParsePayload(qvrtc_rtc::Buffer(bytes, 1), 0);
  EXPECT_EQ(results[0].frame->Duration(), 0u);
}

TEST(AudioDecoder, DefaultsOfOptionalOperations) {
  FakeDecoder decoder(10, 1);
  EXPECT_FALSE(decoder.HasDecodePlc());
  int16_t out[4] = {7, 7, 7, 7};
  EXPECT_EQ(decoder.DecodePlc(2, out), 0u);
  // The sample keeps its initial 7, showing that the default DecodePlc writes nothing as well as
  // returning 0.
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(decoder.IncomingPacket(nullptr, 0, 1, 2, 3), 0);
  EXPECT_EQ(decoder.ErrorCode(), 0);
  EXPECT_EQ(decoder.PacketDurationRedundant(nullptr, 0), -2);
  EXPECT_FALSE(decoder.PacketHasFec(nullptr, 0));
  qvrtc_rtc::BufferT<int16_t> plc;
  decoder.GeneratePlc(80, &plc);
  // The default leaves the buffer empty even though 80 samples were requested.
  EXPECT_TRUE(plc.empty());
}

TEST(AudioDecoder, ConvertSpeechType) {
  EXPECT_EQ(AudioDecoder::ConvertSpeechType(0), AudioDecoder::kSpeech);
  EXPECT_EQ(AudioDecoder::ConvertSpeechType(1), AudioDecoder::kSpeech);
  EXPECT_EQ(AudioDecoder::ConvertSpeechType(2), AudioDecoder::kComfortNoise);
  // A value outside the known types must end the process. EXPECT_DEATH runs the call in a child
  // process and matches the text against its error output.
  EXPECT_DEATH(AudioDecoder::ConvertSpeechType(3), "check failed");
}

TEST(AudioDecoder, DecodeResultWidensWithSign) {
  const AudioDecoder::EncodedAudioFrame::DecodeResult result(160, AudioDecoder::kComfortNoise);
  EXPECT_EQ(result.num_decoded_samples, 160u);
  EXPECT_EQ(result.speech_type, AudioDecoder::kComfortNoise);
  // A default result means zero samples of speech, not an undefined type.
  const AudioDecoder::EncodedAudioFrame::DecodeResult defaulted;
  EXPECT_EQ(defaulted.num_decoded_samples, 0u);
  EXPECT_EQ(defaulted.speech_type, AudioDecoder::kSpeech);
}

TEST(SdpAudioFormat, Equality) {
  const SdpAudioFormat opus("opus", 48000, 2);
  EXPECT_EQ(opus, SdpAudioFormat("Opus", 48000, 2));
  EXPECT_EQ(opus, SdpAudioFormat("OPUS", 48000, 2));
  // From here each format differs from the first in a single field, so every field is shown to
  // matter on its own.
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 1));
  EXPECT_NE(opus, SdpAudioFormat("opus", 16000, 2));
  EXPECT_NE(opus, SdpAudioFormat("opusx", 48000, 2));
  EXPECT_NE(opus, SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}));
  // Codec names compare without regard to case, but parameter names do not.
  EXPECT_NE(SdpAudioFormat("opus", 48000, 2, {{"Stereo", "1"}}),
            SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}));
  SdpAudioFormat copy = SdpAudioFormat("PCMU", 8000, 1, {{"a", "b"}});
  // The old parameters must be replaced too; a leftover entry would make the comparison below
  // fail.
  copy = opus;
  EXPECT_EQ(copy, opus);
}

}  // namespace
}  // namespace qvrtc_webrtc
