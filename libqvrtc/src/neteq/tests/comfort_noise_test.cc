/*
 * Tests the comfort-noise decoder alone first, then the ComfortNoise class that finds it through a
 * decoder database. The decoder tests hand raw SID bytes to UpdateSid and read back target energy,
 * order and coefficients, or the samples and used energy that Generate leaves. The fixture tests
 * register payload types, pass a SID packet to UpdateParameters and then call Generate, which
 * fills an output vector and, on the first block of a period, also alters the end of the sync
 * buffer. A SID packet has to be accepted before that Generate can succeed.
 */
#include "libqvrtc/src/neteq/comfort_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/audio_multi_vector.h"
#include "libqvrtc/src/neteq/decoder_database.h"
#include "libqvrtc/src/neteq/packet.h"
#include "libqvrtc/src/neteq/sync_buffer.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {
namespace {

void Sid(ComfortNoiseDecoder& cng, std::vector<uint8_t> sid) {
  cng.UpdateSid(qvrtc_rtc::ArrayView<const uint8_t>(sid.data(), sid.size()));
}

TEST(ComfortNoiseDecoder, ReadsBothSidForms) {
  ComfortNoiseDecoder cng;
  // Level beyond the table uses its last entry (1).
  Sid(cng, {127});
  EXPECT_EQ(cng.target_energy(), 0);  // (1 >> 1) + (1 >> 3)
  EXPECT_EQ(cng.order(), 0u);
  Sid(cng, {0});
  EXPECT_EQ(cng.target_energy(), (1081109975 >> 1) + ((1081109975 >> 1) >> 2));
  // Thirteen bytes or more: signed Q7 coefficients, the rest ignored.
  std::vector<uint8_t> full(14, 0x7F);
  // 0x80 read as a signed byte is -128, and -128 x 256 gives -32768; 0x7F gives 127 x 256 = 32512.
  full[1] = 0x80;
  Sid(cng, full);
  EXPECT_EQ(cng.order(), 12u);
  EXPECT_EQ(cng.target_reflection_coefficients()[0], -32768);
  EXPECT_EQ(cng.target_reflection_coefficients()[11], 32512);
  // Twelve bytes: offset coding around 127.
  std::vector<uint8_t> short_form(12, 0x7F);
  // (128 - 127) x 256 gives 256, while 0x7F gives 0. Twelve bytes carry eleven coefficients, so
  // index 11 must be cleared of the 32512 left by the long form.
  short_form[1] = 0x80;
  Sid(cng, short_form);
  EXPECT_EQ(cng.order(), 11u);
  EXPECT_EQ(cng.target_reflection_coefficients()[0], 256);
  EXPECT_EQ(cng.target_reflection_coefficients()[1], 0);
  EXPECT_EQ(cng.target_reflection_coefficients()[11], 0);
  // One byte: white noise.
  Sid(cng, {40});
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(cng.target_reflection_coefficients()[i], 0);
  // Empty: ignored.
  const int32_t before = cng.target_energy();
  Sid(cng, {});
  EXPECT_EQ(cng.target_energy(), before);
  EXPECT_EQ(cng.order(), 0u);
}

TEST(ComfortNoiseDecoder, EnergyMovesHalfWayPerBlockAndTooLongIsRefused) {
  ComfortNoiseDecoder cng;
  Sid(cng, {20});
  const int32_t target = cng.target_energy();
  std::vector<int16_t> out(160);
  ASSERT_TRUE(cng.Generate(out, true));
  // A new period starts from zero energy. With a target of 1000 the first block would use 500 and
  // the second 250 + 500 = 750.
  EXPECT_EQ(cng.used_energy(), target >> 1);
  ASSERT_TRUE(cng.Generate(out, false));
  EXPECT_EQ(cng.used_energy(), (target >> 2) + (target >> 1));
  std::vector<int16_t> too_long(641, 3);
  EXPECT_FALSE(cng.Generate(too_long, false));
  EXPECT_EQ(too_long[0], 3);
  EXPECT_EQ(cng.used_energy(), (target >> 2) + (target >> 1));
  // The same generator from the same state continues identically.
  ComfortNoiseDecoder a, b;
  Sid(a, {30});
  Sid(b, {30});
  std::vector<int16_t> oa(640), ob(640);
  a.Generate(oa, true);
  std::vector<int16_t> skip(641);
  b.Generate(skip, true);  // refused: nothing moves
  b.Generate(ob, true);
  EXPECT_EQ(oa, ob);
}

TEST(ComfortNoiseDecoder, LouderSidGivesLouderNoise) {
  double rms[2];
  const uint8_t levels[2] = {60, 30};
  for (int i = 0; i < 2; ++i) {
    ComfortNoiseDecoder cng;
    Sid(cng, {levels[i]});
    std::vector<int16_t> out(160);
    double energy = 0;
    for (int block = 0; block < 50; ++block) {
      cng.Generate(out, block == 0);
      // Energy closes half the gap per block, so after ten blocks about 1/1024 of it is left and
      // the ramp hardly weighs on the average.
      if (block < 10) continue;
      for (int16_t s : out) energy += static_cast<double>(s) * s;
    }
    rms[i] = std::sqrt(energy / (40 * 160));
  }
  // 30 dB apart.
  EXPECT_NEAR(20 * std::log10(rms[1] / rms[0]), 30.0, 2.0);
}

// The database and sync buffer are passed by pointer to each ComfortNoise, so they live in the
// fixture and outlast the test's local objects.
class ComfortNoiseTest : public ::testing::Test {
 protected:
  ComfortNoiseTest() : db_(CreateBuiltinAudioDecoderFactory(), nullptr), sync_(1, 800) {
    EXPECT_EQ(db_.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
    EXPECT_EQ(db_.RegisterPayload(0, SdpAudioFormat("PCMU", 8000, 1)), 0);
  }
  Packet SidPacket(uint8_t pt, uint8_t level) {
    Packet p;
    p.payload_type = pt;
    p.payload.SetData(&level, 1);
    return p;
  }
  DecoderDatabase db_;
  SyncBuffer sync_;
};

TEST_F(ComfortNoiseTest, FirstBlockCrossFadesIntoTheSyncBuffer) {
  ComfortNoise cn(8000, &db_, &sync_);
  AudioMultiVector out(1);
  EXPECT_EQ(cn.Generate(80, &out), ComfortNoise::kUnknownPayloadType);
  EXPECT_EQ(cn.UpdateParameters(SidPacket(99, 20)), ComfortNoise::kUnknownPayloadType);
  ASSERT_EQ(cn.UpdateParameters(SidPacket(13, 70)), ComfortNoise::kOK);  // quiet
  // A constant signal makes a sample touched by the cross-fade stand out.
  for (size_t i = 0; i < sync_.Size(); ++i) sync_[0][i] = 1000;
  EXPECT_EQ(cn.Generate(80, &out), ComfortNoise::kOK);
  EXPECT_EQ(out.Size(), 80u);
  // The last five samples of the sync buffer moved towards the noise; the
  // first of them keeps 27307/32768 of the old signal.
  const size_t end = sync_.Size();
  EXPECT_EQ(sync_[0][end - 6], 1000);
  EXPECT_NE(sync_[0][end - 5], 1000);
  // 1000 x 27307 / 32768 is 833; the margin of 40 leaves room for the quiet noise mixed in.
  EXPECT_NEAR(sync_[0][end - 5], 1000 * 27307 / 32768, 40);
  // Later blocks leave the sync buffer alone.
  for (size_t i = 0; i < sync_.Size(); ++i) sync_[0][i] = 1000;
  AudioMultiVector next(1);
  EXPECT_EQ(cn.Generate(80, &next), ComfortNoise::kOK);
  EXPECT_EQ(sync_[0][end - 1], 1000);
}

TEST_F(ComfortNoiseTest, FailuresAnswerWithTheirCodes) {
  ComfortNoise cn(8000, &db_, &sync_);
  ASSERT_EQ(cn.UpdateParameters(SidPacket(13, 20)), ComfortNoise::kOK);
  AudioMultiVector stereo(2);
  EXPECT_EQ(cn.Generate(80, &stereo), ComfortNoise::kMultiChannelNotSupported);
  AudioMultiVector out(1);
  EXPECT_EQ(cn.Generate(640, &out), ComfortNoise::kInternalError);  // 640 + 5 overlap
  // The failed call still leaves a block of the requested length, and its first sample is zero.
  EXPECT_EQ(out.Size(), 640u);
  EXPECT_EQ(out[0][0], 0);
  // Still the first call of the period.
  for (size_t i = 0; i < sync_.Size(); ++i) sync_[0][i] = 1000;
  EXPECT_EQ(cn.Generate(80, &out), ComfortNoise::kOK);
  // A changed last sample shows that the failed call did not use up the cross-fade.
  EXPECT_NE(sync_[0][sync_.Size() - 1], 1000);
}

}  // namespace
}  // namespace qvrtc_webrtc
