// The built-in decoder factory and the decoder database.
#include "libqvrtc/src/neteq/decoder_database.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/api/audio_codecs/builtin_audio_decoder_factory.h"
#include "libqvrtc/src/neteq/audio_decoder_aac.h"
#include "libqvrtc/src/neteq/audio_decoder_opus.h"
#include "libqvrtc/src/neteq/audio_decoder_pcm.h"
#include "libqvrtc/src/neteq/webrtc_cng.h"

namespace qvrtc_webrtc {
namespace {

// IsSupportedDecoder and MakeAudioDecoder are asked about the same formats and must agree: a
// supported format yields a decoder, an unsupported one yields null.
TEST(BuiltinAudioDecoderFactory, MakesWhatItKnows) {
  auto factory = CreateBuiltinAudioDecoderFactory();
  struct Case {
    SdpAudioFormat format;
    bool supported;
    size_t channels;
    int rate;
  };
  // Names match in either case. Opus reports one channel at 48000 Hz even when the format says
  // 8000 or two channels, and aac likewise reports mono at 16000 Hz for a 44100 Hz stereo format.
  // PCMU takes its channel count from the format, but a 16000 Hz clock or zero channels is
  // refused.
  const Case cases[] = {
      {{"opus", 48000, 2}, true, 1, 48000}, {{"Opus", 8000, 1}, true, 1, 48000},
      {{"PCMU", 8000, 2}, true, 2, 8000},   {{"pcma", 8000, 1}, true, 1, 8000},
      {{"PCMU", 16000, 1}, false, 0, 0},    {{"PCMA", 8000, 0}, false, 0, 0},
      {{"aac", 44100, 2}, true, 1, 16000},  {{"G722", 16000, 1}, false, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(factory->IsSupportedDecoder(c.format), c.supported) << c.format.name;
    auto decoder = factory->MakeAudioDecoder(c.format, nullptr);
    ASSERT_EQ(decoder != nullptr, c.supported) << c.format.name;
    if (!decoder) continue;
    EXPECT_EQ(decoder->Channels(), c.channels);
    EXPECT_EQ(decoder->SampleRateHz(), c.rate);
  }
}

class DecoderDatabaseTest : public ::testing::Test {
 protected:
  DecoderDatabase db_{CreateBuiltinAudioDecoderFactory(), nullptr};
};

TEST_F(DecoderDatabaseTest, RegistrationCodes) {
  // Valid payload types run from 0 to 127, so -1 and 128 are the nearest values outside, and
  // neither may leave an entry behind.
  EXPECT_EQ(db_.RegisterPayload(-1, {"PCMU", 8000, 1}), DecoderDatabase::kInvalidRtpPayloadType);
  EXPECT_EQ(db_.RegisterPayload(128, {"PCMU", 8000, 1}), DecoderDatabase::kInvalidRtpPayloadType);
  EXPECT_TRUE(db_.Empty());
  EXPECT_EQ(db_.RegisterPayload(127, {"PCMU", 8000, 1}), DecoderDatabase::kOK);
  // A duplicate registration is refused and the first format stays, which the name read back on
  // the next line confirms.
  EXPECT_EQ(db_.RegisterPayload(127, {"PCMA", 8000, 1}), DecoderDatabase::kDecoderExists);
  EXPECT_EQ(db_.GetDecoderInfo(127)->GetFormat().name, "PCMU");
  EXPECT_EQ(db_.Size(), 1);
  // A format nothing can decode registers but never gets a decoder.
  EXPECT_EQ(db_.RegisterPayload(9, {"G722", 16000, 1}), DecoderDatabase::kOK);
  EXPECT_EQ(db_.GetDecoder(9), nullptr);
  // With no decoder to ask, the rate has to come from the registered format.
  EXPECT_EQ(db_.GetDecoderInfo(9)->SampleRateHz(), 16000);
  EXPECT_EQ(db_.Remove(55), DecoderDatabase::kDecoderNotFound);
  EXPECT_EQ(db_.Size(), 2);
}

TEST_F(DecoderDatabaseTest, SubtypesByNameIgnoringCase) {
  ASSERT_EQ(db_.RegisterPayload(13, {"cn", 16000, 1}), 0);
  ASSERT_EQ(db_.RegisterPayload(101, {"TELEPHONE-EVENT", 8000, 1}), 0);
  ASSERT_EQ(db_.RegisterPayload(127, {"RED", 8000, 1}), 0);
  ASSERT_EQ(db_.RegisterPayload(105, {"Opus", 48000, 2}), 0);
  EXPECT_TRUE(db_.IsComfortNoise(13));
  EXPECT_TRUE(db_.IsDtmf(101));
  EXPECT_TRUE(db_.IsRed(127));
  EXPECT_FALSE(db_.IsComfortNoise(105));
  // An unregistered payload type belongs to none of the three special kinds.
  EXPECT_FALSE(db_.IsComfortNoise(50) || db_.IsDtmf(50) || db_.IsRed(50));
  // Comfort noise and telephone events are handled without an AudioDecoder, so GetDecoder gives
  // null for them while their sample rates still come from the entries.
  EXPECT_EQ(db_.GetDecoder(13), nullptr);
  EXPECT_EQ(db_.GetDecoder(101), nullptr);
  EXPECT_EQ(db_.GetDecoderInfo(13)->SampleRateHz(), 16000);
  EXPECT_EQ(db_.GetDecoderInfo(101)->SampleRateHz(), 8000);
  ASSERT_NE(db_.GetDecoder(105), nullptr);
  EXPECT_EQ(db_.GetDecoder(105)->Channels(), 1u);
  EXPECT_NE(dynamic_cast<AudioDecoderOpusImpl*>(db_.GetDecoder(105)), nullptr);
}

// The new_decoder flag reports a switch: true for the first selection and for the change from type
// 0 to 8, false when 8 is selected again. The pcmu pointer is read only before the switch, since
// the database owns the decoder and need not keep an inactive one.
TEST_F(DecoderDatabaseTest, ActiveDecoderIsTheOnlyOneKeptAlive) {
  ASSERT_EQ(db_.RegisterPayload(0, {"PCMU", 8000, 1}), 0);
  ASSERT_EQ(db_.RegisterPayload(8, {"PCMA", 8000, 1}), 0);
  bool new_decoder = false;
  EXPECT_EQ(db_.SetActiveDecoder(3, &new_decoder), DecoderDatabase::kDecoderNotFound);
  EXPECT_EQ(db_.SetActiveDecoder(0, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  AudioDecoder* pcmu = db_.GetActiveDecoder();
  ASSERT_NE(pcmu, nullptr);
  EXPECT_NE(dynamic_cast<AudioDecoderPcmU*>(pcmu), nullptr);
  EXPECT_EQ(db_.SetActiveDecoder(8, &new_decoder), 0);
  EXPECT_TRUE(new_decoder);
  EXPECT_NE(dynamic_cast<AudioDecoderPcmA*>(db_.GetActiveDecoder()), nullptr);
  EXPECT_EQ(db_.SetActiveDecoder(8, &new_decoder), 0);
  EXPECT_FALSE(new_decoder);
  // Removing the active type leaves no active decoder.
  EXPECT_EQ(db_.Remove(8), 0);
  EXPECT_EQ(db_.GetActiveDecoder(), nullptr);
}

TEST_F(DecoderDatabaseTest, ComfortNoiseDecoderLivesWhileItsTypeStaysActive) {
  ASSERT_EQ(db_.RegisterPayload(13, {"CN", 8000, 1}), 0);
  ASSERT_EQ(db_.RegisterPayload(98, {"CN", 16000, 1}), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder(), nullptr);
  EXPECT_EQ(db_.SetActiveCngDecoder(50), DecoderDatabase::kDecoderNotFound);
  EXPECT_EQ(db_.SetActiveCngDecoder(13), 0);
  ComfortNoiseDecoder* cng = db_.GetActiveCngDecoder();
  ASSERT_NE(cng, nullptr);
  const uint8_t sid[] = {30};
  cng->UpdateSid(sid);
  // Selecting the same type again must keep the existing decoder, or the energy set by the SID
  // would be lost.
  EXPECT_EQ(db_.SetActiveCngDecoder(13), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder()->target_energy(), cng->target_energy());
  // Changing from 13 to 98 drops that state even though both are CN; the old cng pointer is not
  // used from here on.
  EXPECT_EQ(db_.SetActiveCngDecoder(98), 0);
  EXPECT_EQ(db_.GetActiveCngDecoder()->target_energy(), 0);  // a fresh one
}

// SetCodecs replaces the whole mapping and returns the payload types whose old entry no longer
// holds. Additions are not reported, so the first call on an empty database returns nothing.
TEST_F(DecoderDatabaseTest, SetCodecsReportsRemovedAndChangedTypes) {
  std::map<int, SdpAudioFormat> codecs = {{0, {"PCMU", 8000, 1}}, {8, {"PCMA", 8000, 1}}};
  EXPECT_TRUE(db_.SetCodecs(codecs).empty());
  AudioDecoder* pcmu = db_.GetDecoder(0);
  EXPECT_TRUE(db_.SetCodecs(codecs).empty());
  EXPECT_EQ(db_.GetDecoder(0), pcmu);  // the same decoder kept
  codecs.at(8) = SdpAudioFormat("PCMA", 16000, 1);
  codecs.erase(0);
  codecs.emplace(105, SdpAudioFormat("opus", 48000, 2));
  // Type 0 was erased and type 8 changed its clock rate, so both are listed in ascending order;
  // the new type 105 is not. Type 8 remains registered in its new form.
  EXPECT_EQ(db_.SetCodecs(codecs), (std::vector<int>{0, 8}));
  EXPECT_EQ(db_.GetDecoderInfo(0), nullptr);
  EXPECT_EQ(db_.GetDecoderInfo(8)->GetFormat().clockrate_hz, 16000);
  EXPECT_NE(db_.GetDecoderInfo(105), nullptr);
}

// An empty list passes, and so does one with only type 0. Adding a packet of the unregistered type
// 9 makes the whole check fail, although the first packet is still known.
TEST_F(DecoderDatabaseTest, CheckPayloadTypesStopsAtTheFirstUnknown) {
  ASSERT_EQ(db_.RegisterPayload(0, {"PCMU", 8000, 1}), 0);
  PacketList list;
  EXPECT_EQ(db_.CheckPayloadTypes(list), 0);
  list.emplace_back();
  list.back().payload_type = 0;
  EXPECT_EQ(db_.CheckPayloadTypes(list), 0);
  list.emplace_back();
  list.back().payload_type = 9;
  EXPECT_EQ(db_.CheckPayloadTypes(list), DecoderDatabase::kDecoderNotFound);
  db_.RemoveAll();
  EXPECT_TRUE(db_.Empty());
}

TEST(DecoderDatabase, KeepsTheFactoryAlive) {
  qvrtc_rtc::scoped_refptr<AudioDecoderFactory> factory = CreateBuiltinAudioDecoderFactory();
  AudioDecoderFactory* raw = factory.get();
  auto db = std::make_unique<DecoderDatabase>(factory, nullptr);
  // From here raw is valid only while db lives. Creating a decoder and calling through raw both
  // need the factory to have survived the release of the local reference.
  factory = nullptr;  // the database's reference is the last
  ASSERT_EQ(db->RegisterPayload(0, {"PCMU", 8000, 1}), 0);
  EXPECT_NE(db->GetDecoder(0), nullptr);
  EXPECT_TRUE(raw->IsSupportedDecoder({"PCMU", 8000, 1}));
}

}  // namespace
}  // namespace qvrtc_webrtc
