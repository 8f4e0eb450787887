// Round trip of synthetic speech at every rate and call length, and FFmpeg's
// siren decoder (libavcodec) on our frames where its framing matches the
// coder's (16 kbit/s; it reads the bits from the first byte on, so the
// frames go to it with each word's bytes swapped).
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <qv_testing/judge.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio_codec_testing.h"
#include "g7221_codec.h"

namespace {

using qv::acodec::testing::MakeSpeech;
using qv::acodec::testing::SnrDb;
using qv::acodec::testing::TempDir;

constexpr int kFrame = 320;        // samples per 20 ms
constexpr size_t kDelay = kFrame;  // the transform's delay

const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> speech = [] {
    TempDir dir;
    return MakeSpeech(16000, 10.0, dir);
  }();
  return speech;
}

struct Block {
  explicit Block(uint32_t size) : p(std::aligned_alloc(128, (size + 127) / 128 * 128)) {}
  ~Block() { std::free(p); }
  void* p;
};

std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm, uint32_t bitrate, bool twenty_ms) {
  _AUDIOENC_PARAM_ param{};
  param.sample_rate = 16000;
  param.num_channels = 1;
  param.bitrate = bitrate;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G722ENC_GetMemSize(&param, &mem), 1);
  Block block(mem.size);
  mem.base = block.p;
  void* handle = nullptr;
  EXPECT_EQ(VEK_G722ENC_Create(&param, &mem, &handle), 1);
  const size_t call = twenty_ms ? kFrame : 2 * kFrame;
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(2 * bitrate / 400);
  for (size_t pos = 0; pos + call <= pcm.size(); pos += call) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + pos));
    proc.out_buf = buf.data();
    proc.reserved[2] = twenty_ms ? 1 : 0;
    EXPECT_EQ(VEK_G722ENC_Encode(handle, &proc), 1);
    EXPECT_EQ(proc.out_frame_size, (twenty_ms ? 1u : 2u) * bitrate / 400);
    out.insert(out.end(), buf.begin(), buf.begin() + proc.out_frame_size);
  }
  return out;
}

std::vector<int16_t> Decode(const std::vector<uint8_t>& stream, uint32_t bitrate, bool twenty_ms) {
  _AUDIODEC_PARAM_ param{};
  param.param[0] = bitrate;
  param.param[2] = twenty_ms ? 1 : 0;
  _MEM_TAB mem{};
  EXPECT_EQ(VEK_G722DEC_GetMemSize(&param, &mem), 1);
  Block block(mem.size);
  mem.base = block.p;
  void* handle = nullptr;
  EXPECT_EQ(VEK_G722DEC_Create(&param, &mem, &handle), 1);
  std::vector<int16_t> pcm;
  std::vector<int16_t> buf(2 * kFrame);
  size_t pos = 0;
  for (;;) {
    _AUDIODEC_PROCESS_PARAM_ proc{};
    proc.in_buf = const_cast<uint8_t*>(stream.data() + pos);
    proc.in_data_size = static_cast<uint32_t>(stream.size() - pos);
    proc.out_buf = reinterpret_cast<uint8_t*>(buf.data());
    if (VEK_G722DEC_Decode(handle, &proc) != 1) break;
    pos += proc.proc_data_size;
    pcm.insert(pcm.end(), buf.begin(), buf.begin() + proc.out_data_size / 2);
  }
  return pcm;
}

// FFmpeg's siren decoder, one packet per 20 ms frame.
std::vector<int16_t> SirenDecode(const std::vector<uint8_t>& stream, size_t frame_bytes,
                                 bool swap_words) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SIREN);
  EXPECT_NE(codec, nullptr);
  if (codec == nullptr) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 16000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<int16_t> pcm;
  for (size_t pos = 0; pos + frame_bytes <= stream.size(); pos += frame_bytes) {
    av_new_packet(pkt, static_cast<int>(frame_bytes));
    for (size_t i = 0; i < frame_bytes; ++i) {
      pkt->data[i] = stream[pos + (swap_words ? (i ^ 1) : i)];
    }
    if (avcodec_send_packet(ctx, pkt) == 0) {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const float* s = reinterpret_cast<const float*>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i) {
          const float v = s[i] * 32768.0f;
          pcm.push_back(static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v));
        }
      }
    } else {
      pcm.insert(pcm.end(), kFrame, 0);  // a refused packet: keep the timing
    }
    av_packet_unref(pkt);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

struct Mode {
  uint32_t bitrate;
  bool twenty_ms;
  double min_snr_db;  // measured floor, rounded down
};

class G7221RoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(G7221RoundTrip, SpeechMeetsItsSnrFloor) {
  const Mode mode = GetParam();
  const auto& speech = Speech();
  ASSERT_EQ(speech.size(), 160000u) << "espeak-ng or sox failed";
  const auto stream = Encode(speech, mode.bitrate, mode.twenty_ms);
  ASSERT_EQ(stream.size(), speech.size() / kFrame * mode.bitrate / 400);
  const auto decoded = Decode(stream, mode.bitrate, mode.twenty_ms);
  ASSERT_EQ(decoded.size(), speech.size());
  for (int16_t s : decoded) ASSERT_EQ(s & 3, 0);
  const double snr = SnrDb(speech, decoded, kDelay);
  std::printf("G.722.1 %u bit/s %s: speech SNR %.2f dB\n", mode.bitrate,
              mode.twenty_ms ? "20 ms" : "40 ms", snr);
  EXPECT_GE(snr, mode.min_snr_db);
  // The two call lengths code the same frames.
  EXPECT_EQ(stream, Encode(speech, mode.bitrate, !mode.twenty_ms));
}

INSTANTIATE_TEST_SUITE_P(Modes, G7221RoundTrip,
                         // Measured 14.8, 17.7 and 18.3 dB.
                         ::testing::Values(Mode{16000, true, 14.0}, Mode{16000, false, 14.0},
                                           Mode{24000, true, 17.0}, Mode{24000, false, 17.0},
                                           Mode{32000, true, 17.5}, Mode{32000, false, 17.5}),
                         [](const auto& info) {
                           return std::to_string(info.param.bitrate) +
                                  (info.param.twenty_ms ? "_20ms" : "_40ms");
                         });

// FFmpeg's siren decoder shares the coder's framing at 16 kbit/s only (its
// categorisation lacks the adjustment for more bits per frame). There it
// must decode our frames as our decoder does (measured 32.9 dB apart, the
// rest being its own noise fill), and only with each word's bytes swapped
// into reading order: as stored, low byte first, it gets noise.
TEST(G7221Siren, FfmpegDecodesOurFramesLikeOurDecoder) {
  QV_JUDGED_BY_LIBRARY("libavcodec siren");
  QV_REQUIRE_PROGRAM("espeak-ng");
  QV_REQUIRE_PROGRAM("sox");
  const auto& speech = Speech();
  ASSERT_EQ(speech.size(), 160000u);
  const auto stream = Encode(speech, 16000, true);
  const auto ours = Decode(stream, 16000, true);
  const auto swapped = SirenDecode(stream, 40, true);
  const auto as_stored = SirenDecode(stream, 40, false);
  ASSERT_EQ(swapped.size(), ours.size());
  const double agreement = SnrDb(ours, swapped);
  const double theirs = SnrDb(speech, swapped, kDelay);
  const double wrong_order = SnrDb(ours, as_stored);
  std::printf("siren 16000: vs ours %.2f dB, vs input %.2f dB; low byte first vs ours %.2f dB\n",
              agreement, theirs, wrong_order);
  EXPECT_GE(agreement, 30.0);
  EXPECT_GE(theirs, 14.0);
  EXPECT_LT(wrong_order, 3.0);
}

}  // namespace
