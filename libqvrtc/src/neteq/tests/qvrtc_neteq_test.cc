// The transport front end: what it hands to the jitter buffer, how it numbers
// and stamps the PCM packets it reads back, the delay bounds it sets, and the
// three per-codec instances.
#include "libqvrtc/src/neteq/qvrtc_neteq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/neteq/rtp_header.h"
#include "libqvrtc/src/neteq/tests/neteq_test_util.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

using qvrtc_webrtc::AudioFrame;
using qvrtc_webrtc::NetEq;
using qvrtc_webrtc::RTPHeader;
using qvrtc_webrtc::SdpAudioFormat;

// One scripted GetAudio answer.
struct Output {
  // Any value other than 0 is returned as it is, and the frame and the muted flag are then left
  // untouched.
  int result = 0;
  uint32_t timestamp = 0;
  size_t samples_per_channel = 80;
  size_t channels = 1;
  bool muted = false;
};

// Records what the front end hands over and answers reads from a script.
class RecordingNetEq : public NetEq {
 public:
  struct Insert {
    RTPHeader header;
    // A copy, because the view passed to InsertPacket need not stay valid after the call, while
    // the tests look at the bytes later.
    std::vector<uint8_t> payload;
    uint32_t receive_time;
  };

  std::vector<Insert> inserts;
  std::deque<Output> outputs;
  // One entry per delay setter in call order: 'b' for the base minimum, 'm' for the minimum, 'M'
  // for the maximum. Comparing the whole vector therefore checks the order as well as the values.
  std::vector<std::pair<char, int>> delay_calls;
  int get_audio_calls = 0;
  // Optional. When set, the destructor writes true through it, so the flag must outlive this
  // object.
  bool* destroyed = nullptr;

  ~RecordingNetEq() override {
    if (destroyed) *destroyed = true;
  }

  int InsertPacket(const RTPHeader& rtp_header, qvrtc_rtc::ArrayView<const uint8_t> payload,
                   uint32_t receive_timestamp) override {
    inserts.push_back(
        {rtp_header, std::vector<uint8_t>(payload.begin(), payload.end()), receive_timestamp});
    return -1;  // the front end drops the result
  }
  int GetAudio(AudioFrame* frame, bool* muted, const qvrtc_webrtc::Operations* op) override {
    ++get_audio_calls;
    EXPECT_EQ(op, nullptr);
    // An exhausted script acts like a failed read, so a test that reads too often gets an empty
    // packet instead of stale audio.
    if (outputs.empty()) return -1;
    const Output out = outputs.front();
    outputs.pop_front();
    if (out.result != 0) return out.result;
    frame->timestamp_ = out.timestamp;
    frame->samples_per_channel_ = out.samples_per_channel;
    frame->num_channels_ = out.channels;
    // A muted frame gets no samples written, since mutable_data() would end the muted state. The
    // front end has to obtain the zeros through the frame itself.
    if (out.muted) {
      frame->Mute();
    } else {
      int16_t* data = frame->mutable_data();
      for (size_t i = 0; i < out.samples_per_channel * out.channels; ++i) {
        // A ramp in which neighbouring samples differ, so a shifted or cut copy is noticed: sample
        // 0 is -300 and sample 79 is 253.
        data[i] = static_cast<int16_t>(i * 7 - 300);
      }
    }
    *muted = out.muted;
    return 0;
  }
  bool SetMinimumDelay(int ms) override {
    delay_calls.push_back({'m', ms});
    return true;
  }
  bool SetMaximumDelay(int ms) override {
    delay_calls.push_back({'M', ms});
    return true;
  }
  bool SetBaseMinimumDelayMs(int ms) override {
    delay_calls.push_back({'b', ms});
    return true;
  }

  // The overrides from here on exist to make the class concrete. They give fixed answers and
  // record nothing.
  void InsertEmptyPacket(const RTPHeader&) override {}
  void SetCodecs(const std::map<int, SdpAudioFormat>&) override {}
  bool RegisterPayloadType(int, const SdpAudioFormat&) override { return true; }
  int RemovePayloadType(uint8_t) override { return 0; }
  void RemoveAllPayloadTypes() override {}
  int GetBaseMinimumDelayMs() const override { return 0; }
  int TargetDelayMs() const override { return 0; }
  int FilteredCurrentDelayMs() const override { return 0; }
  int NetworkStatistics(qvrtc_webrtc::NetEqNetworkStatistics*) override { return 0; }
  qvrtc_webrtc::NetEqLifetimeStatistics GetLifetimeStatistics() const override { return {}; }
  qvrtc_webrtc::NetEqOperationsAndState GetOperationsAndState() const override { return {}; }
  void EnableVad() override {}
  void DisableVad() override {}
  uint32_t GetPlayoutTimestamp(bool* valid) const override {
    *valid = false;
    return 0;
  }
  int last_output_sample_rate_hz() const override { return 8000; }
  bool GetDecoderFormat(int, SdpAudioFormat*) const override { return false; }
  void FlushBuffers() override {}
  void EnableNack(size_t) override {}
  void DisableNack() override {}
  std::vector<uint16_t> GetNackList(int64_t) const override { return {}; }
  std::vector<uint32_t> LastDecodedTimestamps() const override { return {}; }
  int SyncBufferSizeMs() const override { return 0; }
};

// Wires a front end to a recording jitter buffer. The front end owns the fake; fake_ is a plain
// pointer into it and is valid as long as front_ lives.
class QVRtcNetEqTest : public ::testing::Test {
 protected:
  QVRtcNetEqTest() {
    auto fake = std::make_unique<RecordingNetEq>();
    // Has to be taken before the move, after which the local pointer is null.
    fake_ = fake.get();
    front_.reset(new QVRtcNetEq(std::move(fake)));
  }
  // The tick clock is a static setting that outlasts a test, and a test may point it at a clock on
  // its own stack. Clearing it here keeps that pointer from reaching the next test.
  ~QVRtcNetEqTest() override { RtpTime::set_tick_clock(nullptr); }

  // Appends successful answers to the queue, so calls can be mixed with single failed or muted
  // outputs. The default step of 80 matches the default frame length, and the 32-bit sum may wrap.
  void Script(uint32_t timestamp, size_t count, uint32_t step = 80) {
    for (size_t i = 0; i < count; ++i) {
      Output out;
      out.timestamp = timestamp + static_cast<uint32_t>(i) * step;
      fake_->outputs.push_back(out);
    }
  }

  RecordingNetEq* fake_;
  qvutils::unique_ptr<QVRtcNetEq> front_;
};

// A received datagram with two CSRCs, a one-byte extension block and three
// bytes of padding around a five-byte payload.
std::vector<uint8_t> FullDatagram() {
  // 0xB2 is binary 10 1 1 0010: version 2, padding, extension, two CSRCs. The total is 12 + 8 + 8
  // + 5 + 3 = 36 bytes, and the final 3 counts itself, so a parser must arrive at 36 - 28 - 3 = 5
  // payload bytes.
  std::vector<uint8_t> d = {
      0xB2, 0x80 | 8,                    // V=2 P X CC=2; M, PT 8
      0xAB, 0xCD,                        // sequence number
      0x89, 0xAB,     0xCD, 0xEF,        // timestamp
      0x01, 0x02,     0x03, 0x04,        // SSRC
      0x11, 0x11,     0x11, 0x11,        // CSRC 1
      0x22, 0x22,     0x22, 0x22,        // CSRC 2
      0xBE, 0xDE,     0x00, 0x01,        // one-byte extension block, one word
      0x10, 0x55,     0x00, 0x00,        // id 1, one byte, two bytes of fill
      0xD5, 0xD4,     0xD3, 0xD2, 0xD1,  // payload
      0x00, 0x00,     0x03,              // padding, its count last
  };
  return d;
}

TEST_F(QVRtcNetEqTest, InsertHandsOverTheHeaderFieldsPayloadAndMaskedTick) {
  ManualClock clock(Timestamp(int64_t{0x4123456} * 1000));
  RtpTime::set_tick_clock(&clock);
  const auto bytes = FullDatagram();
  auto packet = create_rtp_packet(bytes.data(), bytes.size(), /*is_audio=*/true);
  ASSERT_TRUE(packet);
  front_->insert_rtp(packet);

  ASSERT_EQ(fake_->inserts.size(), 1u);
  const auto& in = fake_->inserts[0];
  EXPECT_TRUE(in.header.markerBit);
  EXPECT_EQ(in.header.payloadType, 8);
  EXPECT_EQ(in.header.sequenceNumber, 0xABCD);
  EXPECT_EQ(in.header.timestamp, 0x89ABCDEFu);
  EXPECT_EQ(in.header.ssrc, 0x01020304u);
  // Everything else stays zero.
  EXPECT_EQ(in.header.numCSRCs, 0);
  // The datagram does carry two CSRCs and three bytes of padding. Zeros here show that the front
  // end copies the five fields above and leaves the rest of the header at its defaults.
  for (uint32_t csrc : in.header.arrOfCSRCs) EXPECT_EQ(csrc, 0u);
  EXPECT_EQ(in.header.paddingLength, 0u);
  EXPECT_EQ(in.header.headerLength, 0u);
  EXPECT_EQ(in.header.payload_type_frequency, 0);
  EXPECT_EQ(in.payload, (std::vector<uint8_t>{0xD5, 0xD4, 0xD3, 0xD2, 0xD1}));
  const uint32_t tick = RtpTime::get_curtick();
  // Makes the next check meaningful: with a tick above 26 bits the mask must remove something, so
  // passing the raw tick on would fail.
  EXPECT_GT(tick, 0x3FFFFFFu);
  EXPECT_EQ(in.receive_time, tick & 0x3FFFFFF);
  // Inserting must not pull audio; reads happen just when the caller asks for them.
  EXPECT_EQ(fake_->get_audio_calls, 0);
}

TEST_F(QVRtcNetEqTest, InsertIgnoresAnEmptyHandle) {
  front_->insert_rtp(qvutils::shared_ptr<RtpPacket>());
  EXPECT_TRUE(fake_->inserts.empty());
}

TEST_F(QVRtcNetEqTest, ReadMakesMarkedPcmPacketsNumberedFromZero) {
  Script(1000, 3);
  // Each frame holds 80 mono samples of two bytes, hence 160 payload bytes, and the output
  // timestamp follows the scripted one because none of these has its top bit set.
  for (uint16_t i = 0; i < 3; ++i) {
    auto out = front_->read_as_rtp();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->seq(), i);
    EXPECT_TRUE(out->marker());
    EXPECT_EQ(out->payloadtype(), 11);
    EXPECT_EQ(out->ssrc(), 0u);
    EXPECT_FALSE(out->has_padding());
    EXPECT_EQ(out->csrc_count(), 0);
    EXPECT_FALSE(out->has_extension());
    EXPECT_EQ(out->timestamp(), 1000u + 80u * i);
    ASSERT_EQ(out->payload_len(), 160u);
    // Host byte order, as the frame holds them.
    int16_t first;
    // Copied out bytewise because a byte pointer promises no alignment for int16_t.
    std::memcpy(&first, out->payload().data(), 2);
    EXPECT_EQ(first, -300);
    int16_t last;
    // Byte offset 158 is sample 79, the last of the block: 79 * 7 - 300 = 253.
    std::memcpy(&last, out->payload().data() + 158, 2);
    EXPECT_EQ(last, 79 * 7 - 300);
  }
}

TEST_F(QVRtcNetEqTest, SequenceNumberWraps) {
  // The loop consumes the numbers 0 to 65535, and two more answers are needed to see 0 and 1 come
  // round again.
  Script(0, 65538);
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(front_->read_as_rtp());
  auto out = front_->read_as_rtp();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->seq(), 0);
  EXPECT_EQ(front_->read_as_rtp()->seq(), 1);
}

TEST_F(QVRtcNetEqTest, HighFirstTimestampBecomesZero) {
  // A first timestamp with the top bit set becomes the offset that is subtracted from every later
  // one, so steps of 480 come out as 0, 480 and 960.
  Script(0x80000000u, 3, 480);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(front_->read_as_rtp()->timestamp(), 480u * i);
}

TEST_F(QVRtcNetEqTest, LowStartKeepsZeroOffsetUntilTheTopBitIsSet) {
  // Two steps of 80 (0xA0 in total) lead from 0x7FFFFF60 to exactly 0x80000000, so the third read
  // is the one that fixes the offset.
  Script(0x7FFFFF60u, 4);
  EXPECT_EQ(front_->read_as_rtp()->timestamp(), 0x7FFFFF60u);
  EXPECT_EQ(front_->read_as_rtp()->timestamp(), 0x7FFFFFB0u);
  // 0x80000000: the first with the top bit set starts the count at 0 ...
  EXPECT_EQ(front_->read_as_rtp()->timestamp(), 0u);
  EXPECT_EQ(front_->read_as_rtp()->timestamp(), 80u);
  // ... and the offset stays, whatever comes later.
  Output low;
  low.timestamp = 5;
  fake_->outputs.push_back(low);
  // The subtraction wraps in 32 bits: 5 - 0x80000000 = 0x80000005. The offset is neither dropped
  // nor taken anew for a low timestamp.
  EXPECT_EQ(front_->read_as_rtp()->timestamp(), 0x80000005u);
}

TEST_F(QVRtcNetEqTest, FailedReadGivesNothingAndKeepsTheNumbering) {
  Script(0, 1);
  Output failed;
  failed.result = -1;
  // Placed between two good answers: the failed read must not use up a sequence number, or the
  // last packet would be numbered 2.
  fake_->outputs.push_back(failed);
  Script(80, 1);
  EXPECT_EQ(front_->read_as_rtp()->seq(), 0);
  EXPECT_FALSE(front_->read_as_rtp());
  EXPECT_EQ(front_->read_as_rtp()->seq(), 1);
}

TEST_F(QVRtcNetEqTest, MutedFrameIsAFullBlockOfZeros) {
  Output muted;
  muted.muted = true;
  muted.samples_per_channel = 480;
  fake_->outputs.push_back(muted);
  auto out = front_->read_as_rtp();
  ASSERT_TRUE(out);
  // 480 samples of two bytes. Silence is sent as real zeros and not as an empty payload, so the
  // receiver of the packet still gets a complete block.
  ASSERT_EQ(out->payload_len(), 960u);
  for (uint8_t b : out->payload()) ASSERT_EQ(b, 0);
}

TEST_F(QVRtcNetEqTest, StereoFrameIsInterleaved) {
  Output stereo;
  stereo.samples_per_channel = 160;
  stereo.channels = 2;
  fake_->outputs.push_back(stereo);
  // 160 samples per channel * 2 channels * 2 bytes = 640; a size taken from one channel alone
  // would give 320.
  EXPECT_EQ(front_->read_as_rtp()->payload_len(), 640u);
}

TEST_F(QVRtcNetEqTest, TargetDelaySetsThreeBoundsAndReturnsFalse) {
  const struct {
    int ms, base, min, max;
  } cases[] = {
      {100, 90, 100, 120}, {0, 0, 0, 0}, {15, 13, 15, 18}, {1, 0, 1, 1}, {-10, -9, -10, -12}};
  for (const auto& c : cases) {
    // Otherwise the calls of the previous case would still be in the record.
    fake_->delay_calls.clear();
    EXPECT_FALSE(front_->set_target_delay(c.ms));
    const std::vector<std::pair<char, int>> expected = {{'b', c.base}, {'m', c.min}, {'M', c.max}};
    EXPECT_EQ(fake_->delay_calls, expected) << c.ms;
  }
}

TEST(QVRtcNetEqLifetime, DestructorDeletesTheInstanceAndANullOneIsHarmless) {
  bool destroyed = false;
  {
    auto fake = std::make_unique<RecordingNetEq>();
    // Set while the local pointer still owns the fake; the next line moves it into the front end,
    // which deletes it at the closing brace.
    fake->destroyed = &destroyed;
    QVRtcNetEq front(std::move(fake));
  }
  EXPECT_TRUE(destroyed);
  // Without a jitter buffer an insert does nothing and a read gives an empty handle. The false
  // from the delay call is the same answer a working instance gives.
  QVRtcNetEq empty(nullptr);
  empty.insert_rtp(qvutils::shared_ptr<RtpPacket>(new RtpPacket()));
  EXPECT_FALSE(empty.read_as_rtp());
  EXPECT_FALSE(empty.set_target_delay(50));
}

// Real instances.

qvutils::shared_ptr<RtpPacket> UlawPacket(uint8_t pt, uint16_t seq, uint32_t ts,
                                          const std::vector<int16_t>& pcm) {
  qvutils::shared_ptr<RtpPacket> p(new RtpPacket());
  p->set_payloadtype(pt);
  p->set_seq(seq);
  p->set_timestamp(ts);
  p->set_ssrc(0x5555);
  // Takes one 20 ms block of 160 samples, chosen by sequence number and repeating after 40
  // packets. The highest block ends at 39 * 160 + 160 = 6400, so pcm must hold at least that many
  // samples. The bytes are mu-law whatever payload type is set.
  const auto payload = qvrtc_webrtc::testing::EncodeUlaw(pcm.data() + (seq % 40) * 160, 160);
  p->append(payload.data(), payload.size());
  return p;
}

// Tells whether the jitter buffer has a valid playout position. The tests use it to see if
// inserted packets had an effect. The flag starts as true, so a false result must have been
// written by the call.
bool HasPlayoutPosition(QVRtcNetEq* front) {
  bool valid = true;
  front->neteq()->GetPlayoutTimestamp(&valid);
  return valid;
}

TEST(QVRtcNetEqInstances, G711PlaysBothLawsAndRefusesOpus) {
  const auto pcm = qvrtc_webrtc::testing::VoicedSignal(8000, 8000);
  auto front = QVRtcNetEq::CreateForG711();
  qvutils::shared_ptr<RtpPacket> opus(new RtpPacket());
  opus->set_payloadtype(105);
  const uint8_t toc[] = {0xF8, 0xFF, 0xFE};
  opus->append(toc, sizeof(toc));
  front->insert_rtp(opus);
  // A payload type this instance does not know must leave it as if nothing had arrived.
  EXPECT_FALSE(HasPlayoutPosition(front.get()));

  // 20 ms packets of mu-law and then A-law bytes (read as noise, no matter).
  int non_zero = 0;
  for (uint16_t i = 0; i < 20; ++i) {
    front->insert_rtp(UlawPacket(i < 10 ? 0 : 8, i, i * 160u, pcm));
    // One packet carries 160 samples and one read returns 80, so two reads per packet keep input
    // and output in step.
    for (int r = 0; r < 2; ++r) {
      auto out = front->read_as_rtp();
      ASSERT_TRUE(out);
      EXPECT_EQ(out->payload_len(), 160u);
      EXPECT_EQ(out->payloadtype(), 11);
      // Counts non-zero bytes, not samples. The 40 reads deliver 6400 bytes, of which more than
      // 1000 must be non-zero to rule out plain silence.
      for (size_t b = 0; b < out->payload_len(); ++b) non_zero += out->payload()[b] != 0;
    }
  }
  EXPECT_TRUE(HasPlayoutPosition(front.get()));
  EXPECT_GT(non_zero, 1000);
  EXPECT_EQ(front->neteq()->last_output_sample_rate_hz(), 8000);
}

// The front end keeps one frame from read to read. Through losses,
// concealment, a long gap and its merge, what it reads equals what a second
// jitter buffer fed the same packets gives into a new frame on every read.
TEST(QVRtcNetEqInstances, ReadsEqualReadsIntoANewFrameEachTime) {
  const auto pcm = qvrtc_webrtc::testing::VoicedSignal(8000, 8000);
  auto front = QVRtcNetEq::CreateForG711();
  auto reference = QVRtcNetEq::CreateForG711();
  // Three loss patterns: four packets in a row (80 ms), 25 in a row (500 ms), and single ones such
  // as 5, 16 and 27.
  auto lost = [](uint16_t i) { return (i >= 30 && i < 34) || (i >= 60 && i < 85) || i % 11 == 5; };
  int compared = 0;
  for (uint16_t i = 0; i < 120; ++i) {
    if (!lost(i)) {
      // Each side gets a packet of its own, so the two jitter buffers share no data that one could
      // change for the other.
      front->insert_rtp(UlawPacket(0, i, i * 160u, pcm));
      reference->insert_rtp(UlawPacket(0, i, i * 160u, pcm));
    }
    for (int r = 0; r < 2; ++r) {
      SCOPED_TRACE(testing::Message() << "packet " << i << " read " << r);
      auto out = front->read_as_rtp();
      // A new frame carries nothing over from the previous read. Fields or samples left behind in
      // the frame that the front end reuses would therefore show up as a difference.
      AudioFrame fresh;
      bool muted = false;
      ASSERT_EQ(reference->neteq()->GetAudio(&fresh, &muted), 0);
      ASSERT_TRUE(out);
      // The length is taken from the reference frame, so the comparison follows whatever the
      // jitter buffer decided to return.
      const size_t bytes = fresh.samples_per_channel_ * fresh.num_channels_ * sizeof(int16_t);
      ASSERT_EQ(out->payload_len(), bytes);
      ASSERT_EQ(std::memcmp(out->payload().data(), fresh.data(), bytes), 0);
      ++compared;
    }
  }
  // 120 steps with two reads each; lost packets are read for as well, which is where concealment
  // comes in.
  EXPECT_EQ(compared, 240);
}

TEST(QVRtcNetEqInstances, OpusRefusesTheOtherCodecs) {
  const auto pcm = qvrtc_webrtc::testing::VoicedSignal(8000, 8000);
  auto front = QVRtcNetEq::CreateForOpus();
  // The payload types that are foreign to this instance; several packets of each are sent, so
  // refusal does not hinge on the first one.
  for (uint8_t pt : {0, 8, 104}) {
    for (uint16_t i = 0; i < 4; ++i) front->insert_rtp(UlawPacket(pt, i, i * 160u, pcm));
  }
  EXPECT_FALSE(HasPlayoutPosition(front.get()));
  // Until a packet arrives it plays 10 ms of silence at 48 kHz.
  auto out = front->read_as_rtp();
  ASSERT_TRUE(out);
  // 480 mono samples * 2 bytes.
  EXPECT_EQ(out->payload_len(), 960u);
  for (uint8_t b : out->payload()) ASSERT_EQ(b, 0);
}

TEST(QVRtcNetEqInstances, AacReadsSixteenKilohertz) {
  auto front = QVRtcNetEq::CreateForAAC();
  auto out = front->read_as_rtp();
  ASSERT_TRUE(out);
  // 10 ms at 16 kHz are 160 samples, or 320 bytes, and this already holds before any packet has
  // been inserted.
  EXPECT_EQ(out->payload_len(), 320u);
  EXPECT_EQ(out->seq(), 0);
  SdpAudioFormat format("", 0, 0);
  // 104 has a decoder in this instance and 105, the number used for Opus above, has none.
  EXPECT_TRUE(front->neteq()->GetDecoderFormat(104, &format));
  EXPECT_FALSE(front->neteq()->GetDecoderFormat(105, &format));
}

}  // namespace
}  // namespace qvrtc
