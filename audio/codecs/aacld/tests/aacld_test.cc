/*
 * Checks the codec against fixed expectations and against its own decoder. One group calls the C
 * API for sizes, parameter limits and refusals; the other encodes generated signals, decodes them
 * and compares signal-to-noise ratios or exact samples. Sub-frames and window shape are set
 * through the encoder core directly. A Decoder keeps its configuration and pending sub-frames
 * between calls, so a stream must be decoded in order from its first element, which carries the
 * configuration.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "aacld_codec.h"
#include "aacld_test_util.h"
#include "audio_codec_testing.h"
#include "ld_encoder.h"

namespace qv::aacld {
namespace {

using acodec::testing::SnrDb;
using testing::Block;
using testing::Decoder;
using testing::Encoder;
using testing::MakeMusic;

// Channel `ch` of interleaved PCM.
std::vector<int16_t> Channel(const std::vector<int16_t>& pcm, int channels, int ch) {
  std::vector<int16_t> out;
  for (size_t i = ch; i < pcm.size(); i += channels) out.push_back(pcm[i]);
  return out;
}

TEST(AacLdApi, SizesVersionAndParameterChecks) {
  _AUDIOENCInfo info{};
  EXPECT_EQ(VEK_AACLDENC_GetInfoParam(&info), AUDIOCODEC_S_OK);
  EXPECT_EQ(info.in_frame_size, 960u);
  EXPECT_EQ(VEK_AACLDENC_GetInfoParam(nullptr), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_CODECAACLD_GetVersion(), 0x0120230Fu);

  struct Case {
    uint32_t rate, channels, bitrate;
    int32_t result;
  };
  // The refused rates and bit rates lie one step outside the accepted range. InitEncoder itself
  // would take 15999 and 256001 bit/s here, since its limit at 48000 Hz is 576000 per channel, so
  // these rows hold the API's narrower check.
  const Case cases[] = {
      {48000, 1, 64000, AUDIOCODEC_S_OK},         {8000, 2, 16000, AUDIOCODEC_S_OK},
      {48000, 3, 64000, AUDIOCODEC_E_CHANNELS},   {48000, 0, 64000, AUDIOCODEC_E_CHANNELS},
      {7999, 1, 64000, AUDIOCODEC_E_SAMPLE_RATE}, {48001, 1, 64000, AUDIOCODEC_E_SAMPLE_RATE},
      {48000, 1, 15999, AUDIOCODEC_E_BITRATE},    {48000, 2, 256001, AUDIOCODEC_E_BITRATE},
  };
  for (const Case& c : cases) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = c.rate;
    p.num_channels = c.channels;
    p.bitrate = c.bitrate;
    _MEM_TAB mem{};
    EXPECT_EQ(VEK_AACLDENC_GetMemSize(&p, &mem), c.result) << c.rate << " " << c.channels;
    if (c.result == AUDIOCODEC_S_OK) {
      // Literal numbers, not the header's constants, so that a changed size or alignment shows
      // here.
      EXPECT_EQ(mem.size, 92360u);
      EXPECT_EQ(mem.alignment, 128u);
    }
  }
  _AUDIODEC_PARAM_ dp{};
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_AACLDDEC_GetMemSize(&dp, &mem), AUDIOCODEC_S_OK);
  EXPECT_EQ(mem.size, 92168u);
  EXPECT_EQ(mem.alignment, 128u);
  EXPECT_EQ(VEK_AACLDDEC_GetMemSize(nullptr, &mem), AUDIOCODEC_E_NULL_POINTER);
}

TEST(AacLdApi, CreateDemandsTheExactBlock) {
  // The spare 256 bytes keep the block shifted by 64 inside the allocation, so only its alignment
  // is wrong.
  Block big(AACLDENC_MEM_SIZE + 256, 128);
  uint8_t* base = static_cast<uint8_t*>(big.get());
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = 48000;
  p.num_channels = 1;
  p.bitrate = 64000;
  void* handle = nullptr;
  _MEM_TAB short_block{base, AACLDENC_MEM_SIZE - 1, 128, 0, 0};
  EXPECT_EQ(VEK_AACLDENC_Create(&p, &short_block, &handle), AUDIOCODEC_E_MEM_TAB);
  _MEM_TAB misaligned{base + 64, AACLDENC_MEM_SIZE, 128, 0, 0};
  EXPECT_EQ(VEK_AACLDENC_Create(&p, &misaligned, &handle), AUDIOCODEC_E_MEM_TAB);
  _MEM_TAB no_base{nullptr, AACLDENC_MEM_SIZE, 128, 0, 0};
  EXPECT_EQ(VEK_AACLDENC_Create(&p, &no_base, &handle), AUDIOCODEC_E_NULL_POINTER);

  _AUDIODEC_PARAM_ dp{};
  _MEM_TAB dec_short{base, AACLDDEC_MEM_SIZE - 1, 128, 0, 0};
  EXPECT_EQ(VEK_AACLDDEC_Create(&dp, &dec_short, &handle), AUDIOCODEC_E_MEM_TAB);
  _MEM_TAB dec_misaligned{base + 64, AACLDDEC_MEM_SIZE, 128, 0, 0};
  EXPECT_EQ(VEK_AACLDDEC_Create(&dp, &dec_misaligned, &handle), AUDIOCODEC_E_MEM_TAB);
}

// 46000 Hz lies between the limits tested above but is no standard AAC rate, so a range check
// alone would let it pass.
TEST(AacLdApi, TheCoreRefusesRatesOutsideItsList) {
  EXPECT_EQ(Encoder(44100, 2, 96000).result(), AUDIOCODEC_S_OK);
  EXPECT_EQ(Encoder(46000, 2, 96000).result(), AUDIOCODEC_E_SAMPLE_RATE);
  EXPECT_EQ(Encoder(12000, 1, 16000).result(), AUDIOCODEC_S_OK);
}

// The word counts the bytes of one channel's frame: 960 for 480 samples of 16 bits, 1024 for 512.
// With no value given the encoder has to report 960 back.
TEST(AacLdApi, FrameLengthFollowsTheFirstReservedWord) {
  Encoder e480(48000, 1, 64000);
  ASSERT_EQ(e480.result(), AUDIOCODEC_S_OK);
  EXPECT_EQ(e480.reserved0(), 960);
  Encoder e512(48000, 1, 64000, 1024);
  ASSERT_EQ(e512.result(), AUDIOCODEC_S_OK);
  EXPECT_EQ(e512.reserved0(), 1024);
  for (Encoder* e : {&e480, &e512}) {
    const auto elements = e->EncodeAll(MakeMusic(48000, 1, 2048));
    ASSERT_FALSE(elements.empty());
    Decoder d;
    std::vector<int16_t> pcm;
    uint32_t consumed = 0;
    ASSERT_EQ(d.Decode(elements[0], &pcm, &consumed), AUDIOCODEC_S_OK);
    EXPECT_EQ(pcm.size(), static_cast<size_t>(e->frame_length()));
    EXPECT_EQ(consumed, elements[0].size());
  }
}

TEST(AacLdDecoder, RefusesBadPackets) {
  Decoder d;
  ASSERT_EQ(d.result(), AUDIOCODEC_S_OK);
  std::vector<int16_t> pcm;
  // 19 and 8193 bytes are one outside the accepted packet sizes of 20 to 8192.
  EXPECT_EQ(d.Decode(std::vector<uint8_t>(19, 0), &pcm, nullptr), AUDIOCODEC_E_LENGTH);
  EXPECT_EQ(d.Decode(std::vector<uint8_t>(8193, 0), &pcm, nullptr), AUDIOCODEC_E_LENGTH);
  // useSameStreamMux before any configuration.
  EXPECT_EQ(d.Decode(std::vector<uint8_t>(20, 0x80), &pcm, nullptr), AACLD_E_NO_CONFIG);
  // A configuration of another object type.
  std::vector<uint8_t> lc(24, 0);
  lc[0] = 0x20;  // config follows; version 0; same time framing; ...
  lc[1] = 0x00;
  // The mux fields before the AudioSpecificConfig take exactly 16 bits, so it starts in this byte;
  // the top five bits of 0x10 are 00010, which is 2.
  lc[2] = 0x10;  // object type 2 (AAC-LC) in the AudioSpecificConfig
  EXPECT_NE(d.Decode(lc, &pcm, nullptr), AUDIOCODEC_S_OK);

  _AUDIODEC_PROCESS_PARAM_ proc{};
  EXPECT_EQ(VEK_AACLDDEC_Decode(d.handle(), &proc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_EQ(VEK_AACLDDEC_Decode(nullptr, &proc), AUDIOCODEC_E_NULL_POINTER);
  EXPECT_TRUE(pcm.empty());
}

struct RoundTrip {
  uint32_t rate, channels, bitrate;
  int32_t reserved0;
  double min_snr;
};

TEST(AacLdRoundTrip, EncodeLatmDecode) {
  const RoundTrip cases[] = {
      {48000, 1, 64000, 0, 16},    {48000, 2, 128000, 1024, 16}, {44100, 2, 96000, 0, 16},
      {32000, 1, 48000, 1024, 18}, {24000, 1, 32000, 0, 15},     {16000, 1, 24000, 0, 15},
      {8000, 1, 16000, 1024, 12},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bitrate);
    Encoder e(c.rate, c.channels, c.bitrate, c.reserved0);
    ASSERT_EQ(e.result(), AUDIOCODEC_S_OK);
    const int n = e.frame_length();
    const std::vector<int16_t> input = MakeMusic(static_cast<int>(c.rate), c.channels, n * 60);
    const auto elements = e.EncodeAll(input);
    ASSERT_EQ(elements.size(), 60u);
    size_t total = 0;
    for (const auto& el : elements) total += el.size();
    // 60 frames of 480 samples at 48000 Hz last 0.6 s, so 4800 bytes give 64 kbit/s. The 25 %
    // margin below leaves room for the rate control, which corrects a surplus only over later
    // frames.
    const double kbps = total * 8.0 / (60.0 * n / c.rate) / 1000;
    EXPECT_LT(kbps, c.bitrate / 1000.0 * 1.25);

    Decoder d;
    const std::vector<int16_t> output = d.DecodeAll(elements);
    ASSERT_EQ(output.size(), input.size());
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      // Decoded samples lag by one frame, because overlap-add completes a frame only when the next
      // one arrives; n is that lag. Each channel is judged alone so that a good one cannot hide a
      // bad one.
      const double snr = SnrDb(Channel(input, c.channels, ch), Channel(output, c.channels, ch), n);
      EXPECT_GT(snr, c.min_snr) << "channel " << ch << " at " << kbps << " kbit/s";
      std::printf("%u Hz %u ch %u bit/s, %d lines: %.1f kbit/s, channel %u SNR %.1f dB\n", c.rate,
                  c.channels, c.bitrate, n, kbps, ch, snr);
    }
  }
}

// Frames gathered into elements of `sub_frames` through the core.
std::vector<std::vector<uint8_t>> EncodeWithSubFrames(const std::vector<int16_t>& pcm, int channels,
                                                      int sub_frames, WindowShape shape) {
  LdEncoderSettings s;
  s.sample_rate = 48000;
  s.channels = channels;
  s.bitrate = 64000 * channels;
  s.frame_length = 480;
  s.sub_frames = sub_frames;
  s.window_shape = shape;
  auto e = std::make_unique<LdEncoder>();
  EXPECT_EQ(InitEncoder(e.get(), s), aac::kOk);
  std::vector<std::vector<uint8_t>> elements;
  uint8_t out[kMaxElementBytes];
  // Samples after the last whole frame are dropped, and a call that only stores a block returns 0
  // bytes and adds no element.
  for (size_t i = 0; i + 480 * channels <= pcm.size(); i += 480 * channels) {
    size_t bytes = 0;
    EXPECT_EQ(EncodeFrame(e.get(), reinterpret_cast<const uint8_t*>(pcm.data() + i), out, &bytes),
              aac::kOk);
    if (bytes != 0) elements.emplace_back(out, out + bytes);
  }
  return elements;
}

// Both calls get the same packet, but the second continues with the decoder's stored copy.
// consumed stays 0 until the last sub-frame, then gives the whole size; starting it at 99 shows
// that the first call really writes the 0.
TEST(AacLdRoundTrip, TwoSubFramesTakeTwoCalls) {
  const std::vector<int16_t> input = MakeMusic(48000, 2, 480 * 20);
  const auto single = EncodeWithSubFrames(input, 2, 1, kSineWindow);
  const auto paired = EncodeWithSubFrames(input, 2, 2, kSineWindow);
  ASSERT_EQ(single.size(), 20u);
  ASSERT_EQ(paired.size(), 10u);

  Decoder d;
  std::vector<int16_t> pcm;
  for (const auto& element : paired) {
    uint32_t consumed = 99;
    ASSERT_EQ(d.Decode(element, &pcm, &consumed), AUDIOCODEC_S_OK);
    EXPECT_EQ(consumed, 0u);
    ASSERT_EQ(d.Decode(element, &pcm, &consumed), AUDIOCODEC_S_OK);
    EXPECT_EQ(consumed, element.size());
  }
  // The same raw blocks in other framing give the same PCM.
  Decoder one;
  // Holds because the rate control charges the same overhead in both framings, so the qualities
  // agree while each block fits the tighter cap of 1000 bytes for two sub-frames (1536 for one).
  EXPECT_EQ(pcm, one.DecodeAll(single));
}

// Cutting the end leaves the first sub-frame whole, so the first call succeeds and the second
// fails. That failure must clear the pending sub-frame but keep the configuration: elements 1 and
// 2 carry none, as the encoder writes it once in ten.
TEST(AacLdRoundTrip, ABrokenLaterSubFrameDropsItsElementOnly) {
  const std::vector<int16_t> input = MakeMusic(48000, 2, 480 * 6);
  const auto paired = EncodeWithSubFrames(input, 2, 2, kSineWindow);
  ASSERT_EQ(paired.size(), 3u);
  // The second sub-frame's payload runs past the end of a truncated element.
  std::vector<uint8_t> cut(paired[0].begin(), paired[0].end() - 8);

  Decoder d;
  std::vector<int16_t> pcm;
  uint32_t consumed = 99;
  ASSERT_EQ(d.Decode(cut, &pcm, &consumed), AUDIOCODEC_S_OK);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(d.Decode(cut, &pcm, &consumed), AACLD_E_LATM);
  // The next element is read from its own packet and decodes whole.
  for (size_t i = 1; i < paired.size(); ++i) {
    ASSERT_EQ(d.Decode(paired[i], &pcm, &consumed), AUDIOCODEC_S_OK);
    EXPECT_EQ(consumed, 0u);
    ASSERT_EQ(d.Decode(paired[i], &pcm, &consumed), AUDIOCODEC_S_OK);
    EXPECT_EQ(consumed, paired[i].size());
  }
  // One frame from the cut element and two from each of the others: 1 + 4 = 5.
  EXPECT_EQ(pcm.size(), 5u * 480 * 2);
}

// Exact zeros are expected, without tolerance. The padding EncodeFrame adds to reach 20 bytes must
// not disturb the decoder.
TEST(AacLdRoundTrip, SilenceStillMakesPacketsTheDecoderTakes) {
  Encoder e(48000, 1, 16000);
  ASSERT_EQ(e.result(), AUDIOCODEC_S_OK);
  const auto elements = e.EncodeAll(std::vector<int16_t>(480 * 12, 0));
  ASSERT_EQ(elements.size(), 12u);
  for (const auto& el : elements) EXPECT_GE(el.size(), 20u);
  Decoder d;
  const std::vector<int16_t> out = d.DecodeAll(elements);
  EXPECT_EQ(out, std::vector<int16_t>(480 * 12, 0));
}

// The decoder gets no setting for the shape; it reads it from the one bit in each frame's
// ics_info.
TEST(AacLdRoundTrip, LowOverlapWindow) {
  const std::vector<int16_t> input = MakeMusic(48000, 1, 480 * 40);
  const auto elements = EncodeWithSubFrames(input, 1, 1, kLowOverlapWindow);
  Decoder d;
  const std::vector<int16_t> output = d.DecodeAll(elements);
  ASSERT_EQ(output.size(), input.size());
  EXPECT_GT(SnrDb(input, output, 480), 16.0);
}

}  // namespace
}  // namespace qv::aacld
