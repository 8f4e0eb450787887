// The built-in decoders, their payload splitting and the host's decode hook.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libqvrtc/src/neteq/audio_decoder_aac.h"
#include "libqvrtc/src/neteq/audio_decoder_handle.h"
#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/audio_decoder_pcm.h"
#include "libqvrtc/src/neteq/g711.h"
#include "libqvrtc/src/neteq/legacy_encoded_audio_frame.h"

namespace qvrtc_webrtc {
namespace {

// The fill is skipped for n = 0 because memset needs a valid pointer even when it writes nothing.
qvrtc_rtc::Buffer Bytes(size_t n, uint8_t fill = 0xFF) {
  qvrtc_rtc::Buffer b(n);
  if (n) std::memset(b.data(), fill, n);
  return b;
}

TEST(G711, ExpandsTheEdgeCodes) {
  // The top bit of a code carries the sign, and set means positive: 0x00 and 0x80 are the same
  // magnitude with opposite signs. In mu-law both 0xFF and 0x7F expand to zero, while A-law has no
  // zero and its smallest values are 8 and -8.
  const uint8_t in[] = {0xFF, 0x7F, 0x00, 0x80};
  int16_t out[4];
  int16_t type = 0;
  EXPECT_EQ(g711_decodeU(in, 4, out, &type), 4u);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], -32124);
  EXPECT_EQ(out[3], 32124);
  const uint8_t a[] = {0xD5, 0x55, 0xAA};
  EXPECT_EQ(g711_decodeA(a, 3, out, &type), 3u);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], -8);
  EXPECT_EQ(out[2], 32256);
}

TEST(G711Decoder, SplitsIntoTwentyToFortyMsChunks) {
  struct Case {
    size_t channels;
    size_t bytes;
    std::vector<size_t> sizes;
    std::vector<uint32_t> timestamps;
  };
  // One byte is one sample at 8 kHz, so 160 bytes per channel last 20 ms. The sizes follow from
  // halving until a chunk is below 40 ms: 1000 goes to 500 and then 250, while 200 stays whole.
  // Timestamps advance in samples per channel, so a stereo chunk of 320 bytes adds 160.
  const Case cases[] = {
      {1, 160, {160}, {1000}},
      {1, 320, {160, 160}, {1000, 1160}},
      {1, 480, {240, 240}, {1000, 1240}},
      {1, 200, {200}, {1000}},
      {1, 500, {250, 250}, {1000, 1250}},
      {2, 640, {320, 320}, {1000, 1160}},
      {1, 1000, {250, 250, 250, 250}, {1000, 1250, 1500, 1750}},
  };
  for (const Case& c : cases) {
    AudioDecoderPcmU decoder(c.channels);
    auto results = decoder.ParsePayload(Bytes(c.bytes), 1000);
    ASSERT_EQ(results.size(), c.sizes.size()) << c.bytes;
    for (size_t i = 0; i < results.size(); ++i) {
      const auto* frame = static_cast<const LegacyEncodedAudioFrame*>(results[i].frame.get());
      EXPECT_EQ(frame->payload().size(), c.sizes[i]);
      EXPECT_EQ(results[i].timestamp, c.timestamps[i]);
      EXPECT_EQ(results[i].priority, 0);
      EXPECT_EQ(frame->Duration(), c.sizes[i] / c.channels);
    }
  }
}

TEST(G711Decoder, DecodesThroughItsFramesWithinTheView) {
  AudioDecoderPcmA decoder(1);
  auto results = decoder.ParsePayload(Bytes(160, 0xD5), 0);
  std::vector<int16_t> out(160);
  // The flag starts at the opposite of the expected answer, here and in the decode checks below,
  // so a Decode() that leaves it alone fails the test.
  bool ok = false;
  const auto r = results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.num_decoded_samples, 160u);
  EXPECT_EQ(out[159], 8);
  // Stereo with an odd byte count: the duration check counts one byte less
  // than would be written.
  AudioDecoderPcmU stereo(2);
  // 161 bytes over two channels round down to 80 samples each, 160 in all, which seems to fit the
  // view. The extra element behind the view shows that the 161st sample is not written.
  auto odd = stereo.ParsePayload(Bytes(161), 0);
  std::vector<int16_t> room(160 + 1, 0x1234);
  ok = true;
  odd[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(room.data(), 160), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(room[160], 0x1234);
}

TEST(OpusDecoder, PacketDurationFromTheTocByte) {
  AudioDecoderOpusImpl decoder(1);
  struct Case {
    std::vector<uint8_t> packet;
    int duration;
  };
  // The first byte's upper five bits select mode and frame length, and its lowest two bits are the
  // code that says how many frames follow. Durations are in samples at 48 kHz. For {0x7B, 0x06}
  // the code is 3, so the second byte gives six frames of 960, or 5760: exactly 120 ms and still
  // allowed.
  const Case cases[] = {
      {{0xF8, 0}, 960},      // CELT 20 ms, code 0
      {{0xE0, 0}, 120},      // CELT 2.5 ms
      {{0x01, 0, 0}, 960},   // two SILK 10 ms frames, code 1
      {{}, 0},               // empty
      {{0x03}, 0},           // code 3 without its count byte
      {{0x03, 0x00}, 0},     // code 3 declaring no frames
      {{0x1B, 0x03}, 0},     // 3 x 60 ms is over 120 ms
      {{0x7B, 0x06}, 5760},  // 6 x 20 ms hybrid
      {{0xE3, 0x02}, 240},   // 2 x 2.5 ms CELT
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoder.PacketDuration(c.packet.data(), c.packet.size()), c.duration)
        << static_cast<int>(c.packet.empty() ? -1 : c.packet[0]);
  }
}

TEST(OpusDecoder, RefusesPacketsBeyondItsBuffer) {
  AudioDecoderOpusImpl decoder(1);
  // Without a handle the decodes below would fail as well, and the test would prove nothing about
  // packet size.
  ASSERT_TRUE(decoder.has_handle());
  std::vector<int16_t> out(5760);
  // 100 ms: five 20 ms CELT frames (code 3, CBR).
  std::vector<uint8_t> long_packet = {0xFB, 0x05};
  // Two header bytes and five frames of 20 bytes. The 4800 samples would fit the output view of
  // 5760, so the view is not what makes this fail.
  long_packet.resize(2 + 5 * 20, 0);
  auto results = decoder.ParsePayload(qvrtc_rtc::Buffer(long_packet.data(), long_packet.size()), 0);
  bool ok = true;
  results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
  EXPECT_FALSE(ok);
  // More bytes than the codec takes.
  std::vector<uint8_t> huge(8193, 0);
  huge[0] = 0xF8;
  results = decoder.ParsePayload(qvrtc_rtc::Buffer(huge.data(), huge.size()), 0);
  ok = true;
  results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
  EXPECT_FALSE(ok);
}

TEST(AacDecoder, RebuildsAdtsFrames) {
  struct Case {
    size_t channels;
    size_t payload;
    std::vector<uint8_t> header;
    bool ok;
  };
  // The payload's first 4 bytes give way to a 7-byte header, so the frame is 3 bytes longer. That
  // length sits in 13 bits across header bytes 3 to 5: 104 gives 107, stored as 0x0D and the top
  // three bits of 0x7F. Payload 8188 gives 8191, the largest length that fits, and 8189 is
  // refused. Payloads under 4 bytes have nothing to replace.
  const Case cases[] = {
      {1, 104, {0xFF, 0xF9, 0x60, 0x40, 0x0D, 0x7F, 0xFC}, true},
      {1, 4, {0xFF, 0xF9, 0x60, 0x40, 0x00, 0xFF, 0xFC}, true},
      {2, 300, {0xFF, 0xF9, 0x60, 0x80, 0x25, 0xFF, 0xFC}, true},
      {1, 8188, {0xFF, 0xF9, 0x60, 0x43, 0xFF, 0xFF, 0xFC}, true},
      {1, 3, {}, false},
      {1, 0, {}, false},
      {1, 8189, {}, false},
  };
  for (const Case& c : cases) {
    AudioDecoderAACImpl decoder(c.channels);
    std::vector<uint8_t> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(decoder.PrepareAdtsFrame(payload.data(), payload.size()), c.ok) << c.payload;
    if (!c.ok) continue;
    const auto& frame = decoder.adts_frame();
    ASSERT_EQ(frame.size(), c.payload + 3);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 7), c.header) << c.payload;
    if (c.payload > 4) {
      // Payload bytes equal their index, so the first byte after the header is 4 and the last is
      // the payload's own last byte.
      EXPECT_EQ(frame[7], 4);
      EXPECT_EQ(frame[frame.size() - 1], static_cast<uint8_t>(c.payload - 1));
    }
  }
}

TEST(AacDecoder, ShortOrHeaderOnlyPayloadsFailToDecode) {
  AudioDecoderAACImpl decoder(1);
  EXPECT_EQ(decoder.PacketDuration(nullptr, 0), 1024);
  std::vector<int16_t> out(2048);
  // Sizes 0 and 2 are too short to rebuild. Size 4 does give a frame, but one holding a header and
  // no audio, so it fails later, in decoding.
  for (size_t n : {0u, 2u, 4u}) {
    auto results = decoder.ParsePayload(Bytes(n, 0), 0);
    bool ok = true;
    results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
    EXPECT_FALSE(ok) << n;
  }
}

TEST(AlignedMalloc, AlignsAndKeepsRoomBelow) {
  for (uint32_t alignment : {1u, 8u, 128u, 4096u}) {
    void* p = aligned_malloc(8192, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    // Writing the full size before freeing would overwrite any bookkeeping kept inside the block
    // that aligned_free needs.
    std::memset(p, 0x5A, 8192);
    aligned_free(p);
  }
  aligned_free(nullptr);
  // An alignment that is not a power of two is refused with null.
  EXPECT_EQ(aligned_malloc(16, 3), nullptr);
}

// A host decoder that records its calls and answers as told.
struct HookLog {
  int calls = 0;
  int32_t codec = 0, rate = 0, channels = 0, capacity = 0;
  size_t length = 0;
  int32_t result = 0;
  int32_t bytes = 0;  // what it claims to have written
};
// Global because the callback's signature has no context argument through which a test could pass
// its own state.
HookLog g_hook;

int32_t FakeHook(int32_t codec, int32_t rate, int32_t channels, const uint8_t*, size_t length,
                 uint8_t* out, int32_t* out_bytes) {
  ++g_hook.calls;
  g_hook.codec = codec;
  g_hook.rate = rate;
  g_hook.channels = channels;
  g_hook.capacity = *out_bytes;
  g_hook.length = length;
  // Writing is limited to the capacity received in *out_bytes, while the count handed back is the
  // raw one. A test can thus claim 48001 bytes without the fake overrunning the buffer.
  const int32_t n = std::min(std::max(g_hook.bytes, 0), *out_bytes);
  for (int32_t i = 0; i + 1 < n; i += 2) reinterpret_cast<int16_t*>(out)[i / 2] = 7;
  *out_bytes = g_hook.bytes;
  return g_hook.result;
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hook = HookLog();
    // Installed before a test builds its decoders, since a decoder takes up the hook, or the
    // built-in codec, when it is constructed.
    kx_device_set_audio_decode_callback(FakeHook);
  }
  void TearDown() override { kx_device_set_audio_decode_callback(nullptr); }

  // Returns the number of decoded samples, or -1 when decoding fails, so that a failure differs
  // from a count of zero.
  static int DecodeOne(AudioDecoder& decoder, size_t payload_bytes, std::vector<int16_t>& out) {
    auto results = decoder.ParsePayload(Bytes(payload_bytes, 0xF8), 0);
    bool ok = false;
    const auto r = results[0].frame->Decode(qvrtc_rtc::ArrayView<int16_t>(out), ok);
    return ok ? static_cast<int>(r.num_decoded_samples) : -1;
  }
};

TEST_F(HookTest, PassesCodecRateChannelsAndCapacity) {
  AudioDecoderOpusImpl opus(1);
  AudioDecoderAACImpl aac(2);
  std::vector<int16_t> out(5760);
  // 1920 bytes are 960 16-bit samples. The count covers all channels together, so the stereo AAC
  // decoder below reports 960 as well.
  g_hook.bytes = 1920;
  EXPECT_EQ(DecodeOne(opus, 40, out), 960);
  EXPECT_EQ(g_hook.codec, 2);
  EXPECT_EQ(g_hook.rate, 48000);
  EXPECT_EQ(g_hook.channels, 1);
  EXPECT_EQ(g_hook.capacity, 48000);
  EXPECT_EQ(g_hook.length, 40u);
  EXPECT_EQ(out[959], 7);
  EXPECT_EQ(DecodeOne(aac, 104, out), 960);
  EXPECT_EQ(g_hook.codec, 1);
  EXPECT_EQ(g_hook.rate, 16000);
  EXPECT_EQ(g_hook.channels, 2);
  // The AAC buffer grows with the channels: 32000 bytes for two, 16000 for one.
  EXPECT_EQ(g_hook.capacity, 32000);
  EXPECT_EQ(g_hook.length, 107u);  // the rebuilt ADTS frame
}

TEST_F(HookTest, BadCountsAndFailuresAreDecodeErrorsAndTheNextGoodCallDecodes) {
  AudioDecoderOpusImpl opus(1);
  std::vector<int16_t> out(5760, 0x1111);
  struct Case {
    int32_t result;
    int32_t bytes;
  };
  const Case bad[] = {
      {1, 1920},      // the hook reports failure
      {0, -2},        // a negative count
      {0, 48001},     // beyond the handle's buffer
      {0, 2 * 5761},  // within the buffer, beyond the decode view
  };
  for (const Case& c : bad) {
    g_hook.result = c.result;
    g_hook.bytes = c.bytes;
    // The good call at the end of each round leaves sevens in the output, so it is refilled.
    // Finding 0x1111 after a failure shows that the hook's samples go to the handle's own buffer
    // first and are copied only on success.
    std::fill(out.begin(), out.end(), 0x1111);
    EXPECT_EQ(DecodeOne(opus, 40, out), -1) << c.result << " " << c.bytes;
    EXPECT_EQ(out[0], 0x1111);
    g_hook.result = 0;
    g_hook.bytes = 1920;
    EXPECT_EQ(DecodeOne(opus, 40, out), 960);
  }
}

TEST_F(HookTest, CountBeyondTheHandlesBufferFailsAlsoWithRoomInTheView) {
  AudioDecoderAACImpl aac(1);  // 16000 bytes: 8000 samples
  std::vector<int16_t> out(10000);
  // 16002 bytes are 8001 samples, which the view of 10000 could take, so only the handle's limit
  // can refuse them. Exactly 16000 bytes is still accepted.
  g_hook.bytes = 16002;
  EXPECT_EQ(DecodeOne(aac, 104, out), -1);
  g_hook.bytes = 16000;
  EXPECT_EQ(DecodeOne(aac, 104, out), 8000);
}

TEST_F(HookTest, RemovedHookFailsHookBackedDecodersOnly) {
  AudioDecoderOpusImpl hooked(1);
  kx_device_set_audio_decode_callback(nullptr);
  AudioDecoderOpusImpl builtin(1);
  std::vector<int16_t> out(5760);
  // A decoder built with the hook does not fall back to the built-in codec once the hook is gone;
  // it fails without calling anything.
  EXPECT_EQ(DecodeOne(hooked, 40, out), -1);
  EXPECT_EQ(g_hook.calls, 0);
  // A later hook reaches the hook-backed decoder, not the built-in one.
  kx_device_set_audio_decode_callback(FakeHook);
  g_hook.bytes = 1920;
  EXPECT_EQ(DecodeOne(hooked, 40, out), 960);
  EXPECT_EQ(g_hook.calls, 1);
  // The result is ignored because only the call count matters: it must stay at 1, showing that the
  // choice made at construction holds.
  DecodeOne(builtin, 40, out);
  EXPECT_EQ(g_hook.calls, 1);
}

}  // namespace
}  // namespace qvrtc_webrtc
