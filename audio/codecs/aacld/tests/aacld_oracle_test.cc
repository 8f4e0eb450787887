// FFmpeg's AAC decoder, which reads AAC-LD in LOAS/LATM, judges our encoder
// and our decoder. ffprobe reads the stream from a file; the PCM comes from
// the same decoder through libavcodec, since for error-resilient object
// types in LATM it leaves the output rate to the container, and a LOAS file
// has none to give. FFmpeg 5.1 runs its 512-line transform on every AAC-LD
// frame, so only 512-sample streams can be judged sample by sample; it
// still recognises the 480-sample configuration.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "aac_filterbank.h"
#include "aacld_codec.h"
#include "aacld_test_util.h"
#include "audio_codec_testing.h"
#include "ld_encoder.h"
#include "ld_transform.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qv::aacld {
namespace {

using acodec::testing::Distance;
using acodec::testing::PcmDistance;
using acodec::testing::ReadBytes;
using acodec::testing::ReadPcm;
using acodec::testing::RunCommand;
using acodec::testing::SnrDb;
using acodec::testing::TempDir;
using acodec::testing::WriteBytes;

// AudioSyncStream: each AudioMuxElement behind an 11-bit sync word and a
// 13-bit length, the framing ffmpeg's LATM reader expects.
std::vector<uint8_t> Loas(const std::vector<std::vector<uint8_t>>& elements) {
  std::vector<uint8_t> out;
  for (const auto& e : elements) {
    out.push_back(0x56);
    out.push_back(static_cast<uint8_t>(0xE0 | (e.size() >> 8)));
    out.push_back(static_cast<uint8_t>(e.size() & 0xFF));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// FFmpeg's LATM decoder over LOAS-framed elements, told the rate as a
// container would; 16-bit interleaved output.
std::vector<int16_t> FfmpegDecode(const std::vector<std::vector<uint8_t>>& elements, int rate) {
  std::vector<int16_t> pcm;
  const AVCodec* codec = avcodec_find_decoder_by_name("aac_latm");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ctx->sample_rate = rate;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const auto& e : elements) {
      const std::vector<uint8_t> loas = Loas({e});
      if (av_new_packet(packet, static_cast<int>(loas.size())) != 0) break;
      std::copy(loas.begin(), loas.end(), packet->data);
      const int sent = avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      if (sent != 0) break;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const int channels = frame->ch_layout.nb_channels;
        for (int i = 0; i < frame->nb_samples; ++i) {
          for (int c = 0; c < channels; ++c) {
            const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i] * 32768.0f;
            pcm.push_back(static_cast<int16_t>(std::clamp(std::lrint(v), -32768L, 32767L)));
          }
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return pcm;
}

struct Case {
  uint32_t rate, channels, bitrate;
  int32_t reserved0;
};

// Every case on each transform kernel the CPU has: plain, SSE4.1, AVX2.
class AacLdOracleKernels : public ::testing::TestWithParam<aac::Dct4Kernel> {
 protected:
  void SetUp() override {
    // Recorded before anything may skip: a kernel this CPU lacks shows as a
    // skipped oracle test, which scripts/oracle-summary fails under CI.
    QV_JUDGED_BY_LIBRARY("libavcodec");
    if (!aac::ForceDct4KernelForTesting(GetParam())) {
      GTEST_SKIP() << "the CPU lacks the " << aac::Dct4KernelName(GetParam()) << " kernel";
    }
  }
  void TearDown() override { aac::ForceDct4KernelForTesting(aac::ChosenDct4Kernel()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, AacLdOracleKernels, ::testing::ValuesIn(aac::kAllDct4Kernels),
                         [](const ::testing::TestParamInfo<aac::Dct4Kernel>& info) {
                           return aac::Dct4KernelName(info.param);
                         });

TEST_P(AacLdOracleKernels, FfmpegDecodesOurStreamLikeOurDecoder) {
  QV_REQUIRE_PROGRAM("ffprobe");
  QV_JUDGED_BY_LIBRARY("libavcodec");
  const Case cases[] = {
      {48000, 1, 64000, 1024}, {48000, 2, 128000, 1024}, {44100, 2, 96000, 1024},
      {24000, 1, 32000, 1024}, {48000, 1, 64000, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << c.channels << " ch");
    testing::Encoder e(c.rate, c.channels, c.bitrate, c.reserved0);
    ASSERT_EQ(e.result(), AUDIOCODEC_S_OK);
    const int n = e.frame_length();
    const std::vector<int16_t> input = testing::MakeMusic(c.rate, c.channels, n * 50);
    const auto elements = e.EncodeAll(input);
    ASSERT_EQ(elements.size(), 50u);
    const std::string loas = dir.File("ld.loas");
    WriteBytes(loas, Loas(elements));

    const std::string probe = dir.File("probe.txt");
    ASSERT_EQ(RunCommand("(ffprobe -v error -show_entries stream=profile,channels "
                         "-of default=nw=1 '" +
                         loas + "' > '" + probe + "')"),
              0);
    const std::vector<uint8_t> text = ReadBytes(probe);
    const std::string p(text.begin(), text.end());
    EXPECT_NE(p.find("profile=LD"), std::string::npos) << p;
    EXPECT_NE(p.find("channels=" + std::to_string(c.channels)), std::string::npos) << p;
    if (n != 512) continue;

    const std::vector<int16_t> judged = FfmpegDecode(elements, static_cast<int>(c.rate));
    testing::Decoder d;
    const std::vector<int16_t> ours = d.DecodeAll(elements);
    ASSERT_EQ(ours.size(), input.size());
    ASSERT_EQ(judged.size(), ours.size());
    // Ours in fixed point, FFmpeg's in floating point: at most a step of
    // rounding apart, as often one way as the other.
    const PcmDistance dist = Distance(judged, ours);
    EXPECT_LE(dist.max_diff, 1);
    EXPECT_LT(std::fabs(dist.mean_diff), 0.05);
    const double snr = SnrDb(input, judged, static_cast<size_t>(n) * c.channels);
    EXPECT_GT(snr, 15.0);
    std::printf("%u Hz %u ch: ffmpeg vs ours max %d LSB, mean %+.4f, ffmpeg SNR %.1f dB\n", c.rate,
                c.channels, dist.max_diff, dist.mean_diff, snr);
  }
}

TEST_P(AacLdOracleKernels, FfmpegReadsTheLowOverlapWindow) {
  QV_JUDGED_BY_LIBRARY("libavcodec");
  LdEncoderSettings s;
  s.sample_rate = 48000;
  s.channels = 1;
  s.bitrate = 64000;
  s.frame_length = 512;
  s.window_shape = kLowOverlapWindow;
  auto e = std::make_unique<LdEncoder>();
  ASSERT_EQ(InitEncoder(e.get(), s), aac::kOk);
  const std::vector<int16_t> input = testing::MakeMusic(48000, 1, 512 * 40);
  std::vector<std::vector<uint8_t>> elements;
  uint8_t out[kMaxElementBytes];
  for (size_t i = 0; i < input.size(); i += 512) {
    size_t bytes = 0;
    ASSERT_EQ(EncodeFrame(e.get(), reinterpret_cast<const uint8_t*>(input.data() + i), out, &bytes),
              aac::kOk);
    elements.emplace_back(out, out + bytes);
  }
  testing::Decoder ours;
  const std::vector<int16_t> decoded = ours.DecodeAll(elements);
  const std::vector<int16_t> judged = FfmpegDecode(elements, 48000);
  ASSERT_EQ(judged.size(), decoded.size());
  const PcmDistance d = Distance(judged, decoded);
  EXPECT_LE(d.max_diff, 1);
  EXPECT_LT(std::fabs(d.mean_diff), 0.05);
  EXPECT_GT(SnrDb(input, judged, 512), 15.0);
}

}  // namespace
}  // namespace qv::aacld
