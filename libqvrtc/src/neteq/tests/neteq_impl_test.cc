// The controller's rules: first packets, refused input, registration and
// delay controls, statistics reads, muted output, and the mends for removed
// payload types and undefined overrides.
#include "libqvrtc/src/neteq/neteq_impl.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/rtc_base/ref_count.h"
#include "libqvrtc/src/neteq/tests/neteq_test_util.h"

namespace qvrtc_webrtc {
namespace {

using testing::EncodeUlaw;
using testing::Header;
using testing::MakeG711NetEq;
using testing::VoicedSignal;

// Feeds 20 ms mu-law packets and reads 10 ms per tick.
class NetEqTest : public ::testing::Test {
 protected:
  // MakeG711NetEq overwrites the sample rate with 8000, so whatever rate config_ holds, the engine
  // starts at 8 kHz with payload type 0 as PCMU. Tests that need other settings assign a new
  // engine to neteq_, and the helpers below then drive that one. The signal lasts ten seconds,
  // 80000 samples.
  void SetUp() override {
    neteq_ = MakeG711NetEq(config_);
    signal_ = VoicedSignal(8000 * 10, 8000);
  }

  // The packet index fixes the audio, the sequence number and the timestamp together: packet 20
  // carries samples 3200 to 3359, sequence number 20 and timestamp 3200. Skipping indices
  // therefore simulates loss, and a large jump simulates a new position in the stream. The
  // engine's status is returned unchecked so that tests can expect refusals.
  int Insert(size_t packet, uint8_t pt = 0, uint16_t seq_offset = 0) {
    // The modulus leaves room for a full 160-sample packet after the start. It is 80000 - 160 =
    // 79840, so packet 499 starts at sample 0 again and packet 500 at 160.
    const auto payload = EncodeUlaw(&signal_[(packet * 160) % (signal_.size() - 160)], 160);
    return neteq_->InsertPacket(
        Header(pt, static_cast<uint16_t>(packet + seq_offset), static_cast<uint32_t>(packet * 160)),
        payload, 0);
  }

  // The size check runs whatever status GetAudio returned, so a failing read must still hand out
  // 80 samples, 10 ms at 8 kHz. The local flag lets callers leave out the muted argument.
  int Read(bool* muted = nullptr) {
    bool m = false;
    const int r = neteq_->GetAudio(&frame_, &m);
    if (muted) *muted = m;
    EXPECT_EQ(frame_.samples_per_channel_, 80u);
    return r;
  }

  // In-order packets every 20 ms from `from` for `count` packets.
  void Stream(size_t from, size_t count) {
    // One packet brings 160 samples and the two reads take 2 x 80, so the buffered amount stays
    // level over a long run. A failed ASSERT here leaves this helper but not the calling test.
    for (size_t p = from; p < from + count; ++p) {
      ASSERT_EQ(Insert(p), 0);
      ASSERT_EQ(Read(), 0);
      ASSERT_EQ(Read(), 0);
    }
  }

  NetEq::Config config_;
  std::unique_ptr<NetEq> neteq_;
  std::vector<int16_t> signal_;
  // Holds the most recent read, also after Stream returns, which is how tests inspect the last
  // frame of a run.
  AudioFrame frame_;
};

TEST_F(NetEqTest, StartRateFallsBackTo8kHz) {
  // The first element names std::pair, which fixes the element type and lets the others be bare
  // braces. 44100 is the case that must fall back; the other two rates are kept as asked.
  for (const auto& [asked, used] : {std::pair{44100, 8000}, {32000, 32000}, {48000, 48000}}) {
    NetEq::Config config;
    config.sample_rate_hz = asked;
    auto neteq = NetEq::Create(config, CreateBuiltinAudioDecoderFactory());
    EXPECT_EQ(neteq->last_output_sample_rate_hz(), used);
    AudioFrame frame;
    bool muted;
    // No payload type was registered and nothing inserted, yet the read must succeed and show the
    // start rate in the frame.
    ASSERT_EQ(neteq->GetAudio(&frame, &muted), 0);
    EXPECT_EQ(frame.sample_rate_hz_, used);
    // A frame is 10 ms, a hundredth of the rate: 80 samples for the fallback, 320 at 32 kHz and
    // 480 at 48 kHz.
    EXPECT_EQ(frame.samples_per_channel_, static_cast<size_t>(used / 100));
  }
}

// The timestamp must stay at zero over all five reads. Concealment before the first packet does
// not advance the clock that the tests see.
TEST_F(NetEqTest, BeforeAnyPacketItConcealsSilenceAtTimestampZero) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(frame_.timestamp_, 0u);
    for (size_t s = 0; s < 80; ++s) ASSERT_EQ(frame_.data()[s], 0);
  }
  // Preset to the opposite of the expected answer, so the check passes only if the call writes the
  // flag.
  bool valid = true;
  EXPECT_EQ(neteq_->GetPlayoutTimestamp(&valid), 0u);
  EXPECT_FALSE(valid);
}

TEST_F(NetEqTest, PlaysAStreamWithTheRtpTimestampsOfItsSamples) {
  Stream(0, 50);
  EXPECT_NE(frame_.timestamp_, 0u);
  bool valid = true;
  const uint32_t playout = neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_TRUE(valid);
  // The frame carries the timestamp of its first sample, while the playout timestamp points just
  // past its last one. They differ by one frame, 80 samples.
  EXPECT_EQ(frame_.timestamp_, playout - 80);
  EXPECT_EQ(frame_.speech_type_, AudioFrame::kNormalSpeech);
  EXPECT_EQ(frame_.vad_activity_, AudioFrame::kVadUnknown);  // VAD off
  const auto ops = neteq_->GetOperationsAndState();
  // Frame length is derived from the stream: 160 samples at 8 kHz make 20 ms.
  EXPECT_EQ(ops.current_frame_ms, 20u);
  EXPECT_EQ(neteq_->GetLifetimeStatistics().packets_received, 50u);
}

TEST_F(NetEqTest, RefusedInputChangesNothing) {
  Stream(0, 20);
  // Snapshot for the comparison after the refusals. Nothing is read in between, so a change in the
  // buffer level could come only from the refused packets.
  const auto before = neteq_->GetOperationsAndState();
  const uint64_t received = neteq_->GetLifetimeStatistics().packets_received;
  // An empty payload is refused before it is counted.
  EXPECT_EQ(neteq_->InsertPacket(Header(0, 20, 20 * 160), {}, 0), -1);
  EXPECT_EQ(neteq_->GetLifetimeStatistics().packets_received, received);
  // A foreign payload type is counted but not buffered.
  EXPECT_EQ(Insert(20, 105), -1);
  // Type 105 was never registered. Packet 20 is then sent again with type 0 by the next Stream
  // call, and the refused copy must not block it.
  EXPECT_EQ(neteq_->GetOperationsAndState().current_buffer_ms, before.current_buffer_ms);
  // The playout goes on.
  Stream(20, 5);
  EXPECT_EQ(frame_.speech_type_, AudioFrame::kNormalSpeech);
}

// Each refused packet uses sequence number 10 and timestamp 1600, the very position the next valid
// packet takes. If one of them left something behind, the Stream call at the end would meet it.
TEST_F(NetEqTest, MalformedRedCnAndDtmfAreRefused) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(127, SdpAudioFormat("red", 8000, 1)));
  ASSERT_TRUE(neteq_->RegisterPayloadType(13, SdpAudioFormat("CN", 44100, 1)));
  ASSERT_TRUE(neteq_->RegisterPayloadType(101, SdpAudioFormat("telephone-event", 8000, 1)));
  Stream(0, 10);
  const auto before = neteq_->GetOperationsAndState().current_buffer_ms;
  // The set high bit announces a four-byte block header, but the payload ends after three bytes.
  const uint8_t red_truncated[] = {0x80, 0, 0};
  EXPECT_EQ(neteq_->InsertPacket(Header(127, 10, 1600), red_truncated, 0), -1);
  const uint8_t sid[] = {40};
  EXPECT_EQ(neteq_->InsertPacket(Header(13, 10, 1600), sid, 0), -1);  // a rate NetEq cannot play
  // A telephone event takes four bytes: event, flags with volume, and a 16-bit duration. This one
  // lacks the last byte.
  const uint8_t dtmf_short[] = {5, 10, 1};
  EXPECT_EQ(neteq_->InsertPacket(Header(101, 10, 1600), dtmf_short, 0), -1);
  // The length is right here, but event codes run from 0 to 15, so 16 is out of range.
  const uint8_t dtmf_bad[] = {16, 10, 1, 0};
  EXPECT_EQ(neteq_->InsertPacket(Header(101, 10, 1600), dtmf_bad, 0), -1);
  EXPECT_EQ(neteq_->GetOperationsAndState().current_buffer_ms, before);
  Stream(10, 5);
  EXPECT_EQ(frame_.speech_type_, AudioFrame::kNormalSpeech);
}

TEST_F(NetEqTest, AnUnregisteredFirstPacketStillFlushes) {
  EXPECT_EQ(Insert(0, 96), -1);
  // The next valid packet is again the first of a stream.
  ASSERT_EQ(Insert(5), 0);
  bool valid = true;
  ASSERT_EQ(Read(), 0);
  neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_TRUE(valid);
}

// Registration accepts the format without trying to build a decoder. The failure shows when the
// first packet arrives, and that packet must not count as the start of a stream.
TEST_F(NetEqTest, ARegisteredFormatWithoutDecoderIsRefused) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(9, SdpAudioFormat("G722", 16000, 1)));
  EXPECT_EQ(Insert(0, 9), -1);
  ASSERT_EQ(Read(), 0);
  bool valid = true;
  neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_FALSE(valid);  // still waiting for a first packet
}

// A decoder of silence at whatever rate and channel count its format names.
class AnyRateDecoder : public AudioDecoder {
 public:
  AnyRateDecoder(int rate, size_t channels) : rate_(rate), channels_(channels) {}
  void Reset() override {}
  int SampleRateHz() const override { return rate_; }
  size_t Channels() const override { return channels_; }

 protected:
  // Writes one zero sample per payload byte and ignores the requested rate. A 320-byte payload
  // thus becomes 320 samples, 20 ms of mono at 16 kHz.
  int DecodeInternal(const uint8_t*, size_t len, int, int16_t* decoded, SpeechType* type) override {
    std::fill(decoded, decoded + len, 0);
    *type = kSpeech;
    return static_cast<int>(len);
  }

 private:
  const int rate_;
  const size_t channels_;
};

// Supports whatever it is asked for and copies rate and channel count unchecked into the decoder.
// A refusal in the test below must therefore come from NetEq's own checks, not from the factory.
class AnyRateFactory : public AudioDecoderFactory {
 public:
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return true; }
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format,
                                                 AudioCodecPairId*) override {
    return std::make_unique<AnyRateDecoder>(format.clockrate_hz, format.num_channels);
  }
};

TEST(NetEqFormats, RatesAndChannelCountsItCannotPlayAreRefused) {
  auto neteq = NetEq::Create(NetEq::Config(), new qvrtc_rtc::RefCountedObject<AnyRateFactory>());
  // All three registrations succeed, even with 44100 Hz or zero channels; the limits are applied
  // when a packet is inserted.
  ASSERT_TRUE(neteq->RegisterPayloadType(96, SdpAudioFormat("L16", 44100, 1)));
  ASSERT_TRUE(neteq->RegisterPayloadType(97, SdpAudioFormat("L16", 16000, 0)));
  ASSERT_TRUE(neteq->RegisterPayloadType(98, SdpAudioFormat("L16", 16000, 1)));
  const std::vector<uint8_t> payload(320, 0x11);
  EXPECT_EQ(neteq->InsertPacket(Header(96, 1, 0), payload, 0), -1);
  EXPECT_EQ(neteq->InsertPacket(Header(97, 1, 0), payload, 0), -1);
  AudioFrame frame;
  bool muted;
  ASSERT_EQ(neteq->GetAudio(&frame, &muted), 0);
  bool valid = true;
  // Neither refused packet may have started the stream, so there is still no valid playout
  // position.
  neteq->GetPlayoutTimestamp(&valid);
  EXPECT_FALSE(valid);
  // The same decoder at a rate it can play is taken.
  EXPECT_EQ(neteq->InsertPacket(Header(98, 1, 0), payload, 0), 0);
}

TEST_F(NetEqTest, ComfortNoiseAtARateItCannotPlayIsRefused) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(13, SdpAudioFormat("CN", 22050, 1)));
  const uint8_t noise[] = {40, 1, 2, 3};
  // The payload is well formed, so the rate of 22050 Hz is what gets it refused. As the first
  // packet, it must also leave the engine waiting for a stream.
  EXPECT_EQ(neteq_->InsertPacket(Header(13, 0, 0), noise, 0), -1);
  ASSERT_EQ(Read(), 0);
  bool valid = true;
  neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_FALSE(valid);
}

TEST_F(NetEqTest, ATelephoneEventOnlyPacketPlaysATone) {
  ASSERT_TRUE(neteq_->RegisterPayloadType(101, SdpAudioFormat("telephone-event", 8000, 1)));
  // The last two bytes are the duration, 0x0320 = 800 samples or 100 ms.
  const uint8_t event[] = {1, 10, 0x03, 0x20};  // '1', 10 dB down, 800 samples
  ASSERT_EQ(neteq_->InsertPacket(Header(101, 1, 0), event, 0), 0);
  double energy = 0;
  // Five reads cover 400 samples, half the event, so the tone is still due throughout.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Read(), 0);
    for (size_t s = 0; s < 80; ++s)
      energy += static_cast<double>(frame_.data()[s]) * frame_.data()[s];
  }
  // Spread over 400 samples the bound is a mean square of 2500, an amplitude of about 50 rms.
  // Silence gives zero, and a tone 10 dB down lies far above it.
  EXPECT_GT(energy, 1e6);
}

TEST_F(NetEqTest, MarkerAndSsrcChangeNothing) {
  std::vector<int16_t> first, second;
  for (int run = 0; run < 2; ++run) {
    // A fresh engine for each run keeps the second from inheriting state, so the header fields are
    // the sole difference between the two outputs.
    auto neteq = MakeG711NetEq();
    for (size_t p = 0; p < 20; ++p) {
      RTPHeader h = Header(0, static_cast<uint16_t>(p), static_cast<uint32_t>(p * 160));
      if (run == 1) {
        // The second run marks packets 0, 3, 6 and so on, and changes the SSRC from 1 to 2 at
        // packet 10, in the middle of the stream.
        h.markerBit = p % 3 == 0;
        h.ssrc = p < 10 ? 1 : 2;
      }
      ASSERT_EQ(neteq->InsertPacket(h, EncodeUlaw(&signal_[p * 160], 160), 0), 0);
      for (int r = 0; r < 2; ++r) {
        bool muted;
        ASSERT_EQ(neteq->GetAudio(&frame_, &muted), 0);
        auto& out = run == 0 ? first : second;
        out.insert(out.end(), frame_.data(), frame_.data() + 80);
      }
    }
  }
  EXPECT_EQ(first, second);
}

TEST_F(NetEqTest, LatePacketsUpdateTheDelayOnlyWithRtxHandling) {
  for (const bool rtx : {false, true}) {
    NetEq::Config config;
    config.enable_rtx_handling = rtx;
    neteq_ = MakeG711NetEq(config);
    Stream(0, 30);
    // 300 ms of reads without input play out what is left and make the next packet late.
    for (int i = 0; i < 30; ++i) Read();
    const uint64_t before = neteq_->GetLifetimeStatistics().arrival_delay_ms_sum;
    // The next sequence number 300 ms late, with a timestamp already played.
    ASSERT_EQ(neteq_->InsertPacket(Header(0, 30, 10 * 160), EncodeUlaw(&signal_[0], 160), 0), 0);
    const uint64_t after = neteq_->GetLifetimeStatistics().arrival_delay_ms_sum;
    // Compares two booleans: the sum must grow with RTX handling on and must stay put with it off.
    EXPECT_EQ(after > before, rtx);
  }
}

TEST_F(NetEqTest, MutedStateAfterALongLoss) {
  config_.enable_muted_state = true;
  neteq_ = MakeG711NetEq(config_);
  Stream(0, 20);
  bool muted = false;
  int reads = 0;
  // The cap of 1000 reads, 10 s of audio, ends the loop if muting never sets in; the ASSERT after
  // it then reports the failure.
  while (!muted && reads < 1000) {
    ASSERT_EQ(Read(&muted), 0);
    ++reads;
  }
  ASSERT_TRUE(muted);
  EXPECT_TRUE(frame_.muted());
  uint32_t last = frame_.timestamp_;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Read(&muted), 0);
    EXPECT_TRUE(muted);
    // Time goes on while muted: the timestamp still moves by one frame of 80 samples per read.
    EXPECT_EQ(frame_.timestamp_, last + 80);
    last = frame_.timestamp_;
  }
  // A packet ends it.
  ASSERT_EQ(Insert(500), 0);
  ASSERT_EQ(Read(&muted), 0);
  EXPECT_FALSE(muted);
}

// The limits are inclusive: 0 and 10000 ms are accepted, while 10001 and -1 are refused. Removing
// an unknown payload type counts as success, and the NACK list is empty as long as NACK was not
// enabled.
TEST_F(NetEqTest, ControlsAnswerAsTheirLimitsSay) {
  EXPECT_TRUE(neteq_->SetMinimumDelay(0));
  EXPECT_FALSE(neteq_->SetMinimumDelay(10001));
  EXPECT_FALSE(neteq_->SetMinimumDelay(-1));
  EXPECT_FALSE(neteq_->SetMaximumDelay(10001));
  EXPECT_TRUE(neteq_->SetBaseMinimumDelayMs(10000));
  EXPECT_EQ(neteq_->GetBaseMinimumDelayMs(), 10000);
  EXPECT_FALSE(neteq_->SetBaseMinimumDelayMs(-1));
  EXPECT_EQ(neteq_->RemovePayloadType(77), 0);  // never registered
  EXPECT_TRUE(neteq_->GetNackList(0).empty());
  ASSERT_TRUE(neteq_->RegisterPayloadType(127, SdpAudioFormat("red", 8000, 1)));
  // Filled with values that differ from the registered format, so the checks below prove that both
  // fields were overwritten.
  SdpAudioFormat format("x", 0, 0);
  ASSERT_TRUE(neteq_->GetDecoderFormat(127, &format));
  EXPECT_EQ(format.clockrate_hz, 8000);
  EXPECT_EQ(format.num_channels, 1u);
  EXPECT_FALSE(neteq_->GetDecoderFormat(55, &format));
  // Type 0 already belongs to PCMU from the setup. A second registration is refused and does not
  // replace it.
  EXPECT_FALSE(neteq_->RegisterPayloadType(0, SdpAudioFormat("PCMA", 8000, 1)));
}

TEST_F(NetEqTest, NackListsMissingPackets) {
  neteq_->EnableNack(100);
  Stream(0, 10);
  // After 10 the sequence jumps to 14, which leaves 11, 12 and 13 missing. Nothing is read here,
  // so the list comes from the arrivals.
  for (size_t p : {10u, 14u, 15u, 16u}) ASSERT_EQ(Insert(p), 0);
  const auto list = neteq_->GetNackList(0);
  EXPECT_EQ(list, (std::vector<uint16_t>{11, 12, 13}));
  neteq_->DisableNack();
  EXPECT_TRUE(neteq_->GetNackList(0).empty());
}

TEST_F(NetEqTest, PacketsBufferedWhenAllTypesAreRemovedFailToDecode) {
  // Ten packets hold 200 ms and a single read takes 10 ms, so most of them are still waiting when
  // the types are removed.
  for (size_t p = 0; p < 10; ++p) ASSERT_EQ(Insert(p), 0);
  ASSERT_EQ(Read(), 0);
  neteq_->RemoveAllPayloadTypes();
  // The same payload type for another codec: the buffered packets must not
  // reach the new decoder nor the old one.
  ASSERT_TRUE(neteq_->RegisterPayloadType(0, SdpAudioFormat("PCMA", 8000, 1)));
  int failures = 0;
  // 30 reads cover 300 ms, more than the 200 ms inserted, so the stale packets come up for
  // decoding within the loop.
  for (int i = 0; i < 30; ++i) {
    bool muted;
    // Failures are counted, not asserted per read, because some reads may succeed by concealment.
    // A failing read must still fill a whole frame.
    failures += neteq_->GetAudio(&frame_, &muted) != 0;
    EXPECT_EQ(frame_.samples_per_channel_, 80u);
  }
  EXPECT_GT(failures, 0);
  // New packets play again.
  Stream(100, 10);
  EXPECT_EQ(frame_.speech_type_, AudioFrame::kNormalSpeech);
}

TEST_F(NetEqTest, AnUndefinedOverrideIsNone) {
  std::vector<int16_t> plain, overridden;
  for (int run = 0; run < 2; ++run) {
    auto neteq = MakeG711NetEq();
    const Operations undefined = kUndefined;
    for (size_t p = 0; p < 20; ++p) {
      ASSERT_EQ(
          neteq->InsertPacket(Header(0, static_cast<uint16_t>(p), static_cast<uint32_t>(p * 160)),
                              EncodeUlaw(&signal_[p * 160], 160), 0),
          0);
      for (int r = 0; r < 2; ++r) {
        bool muted;
        // The first run passes no override and the second passes kUndefined. Equal output, sample
        // by sample, shows that the two mean the same.
        ASSERT_EQ(neteq->GetAudio(&frame_, &muted, run == 1 ? &undefined : nullptr), 0);
        auto& out = run == 0 ? plain : overridden;
        out.insert(out.end(), frame_.data(), frame_.data() + 80);
      }
    }
  }
  EXPECT_EQ(plain, overridden);
}

TEST_F(NetEqTest, ForcedAccelerateBorrowsFromTheSyncBuffer) {
  Stream(0, 20);
  // Plenty buffered, and every decision an accelerate: with 20 ms frames it
  // decodes up to 30 ms, borrowing back from the sync buffer what it lacks.
  for (size_t p = 20; p < 80; ++p) ASSERT_EQ(Insert(p), 0);
  const Operations accelerate = kAccelerate;
  for (int r = 0; r < 60; ++r) {
    bool muted;
    // The status is left unchecked on purpose: the test is about full-sized frames and the
    // accelerate counter below.
    neteq_->GetAudio(&frame_, &muted, &accelerate);
    ASSERT_EQ(frame_.samples_per_channel_, 80u);
  }
  EXPECT_GT(neteq_->GetOperationsAndState().accelerate_samples, 0u);
}

TEST_F(NetEqTest, FlushBuffersWaitsForANewStream) {
  Stream(0, 10);
  neteq_->FlushBuffers();
  bool valid = true;
  neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_FALSE(valid);
  // Packet 200 is far from packet 9, the last one before the flush. It is accepted as the start of
  // a new stream and makes the playout position valid again.
  Stream(200, 5);
  valid = true;
  neteq_->GetPlayoutTimestamp(&valid);
  EXPECT_TRUE(valid);
}

}  // namespace
}  // namespace qvrtc_webrtc
