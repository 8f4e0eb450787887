#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/gcc/interval_budget.h"
#include "libqvrtc/src/gcc/pace_sender.h"
#include "libqvrtc/src/gcc/pacer_queue.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

qvutils::shared_ptr<RtpPacket> make_packet(QvDataType type, uint16_t seq, size_t payload = 100) {
  auto packet = qvutils::make_shared<RtpPacket>(payload);
  packet->set_seq(seq);
  packet->set_qv_type(type);
  return packet;
}

TEST(IntervalBudget, Arithmetic) {
  IntervalBudget budget(800, false);
  EXPECT_EQ(budget.max_bytes(), 50000);
  budget.increase(10);  // 800 x 10 / 8
  EXPECT_EQ(budget.remaining(), 1000);
  budget.increase(10);  // no build-up: replaced, not added
  EXPECT_EQ(budget.remaining(), 1000);
  budget.use(70000);  // the debt stops at one window
  EXPECT_EQ(budget.remaining(), 0);
  budget.increase(500);  // pays 50000 of the 50000 debt
  EXPECT_EQ(budget.remaining(), 0);
  budget.increase(8);
  EXPECT_EQ(budget.remaining(), 800);
  budget.set_target_rate_kbps(8);  // window 500 bytes: the budget is clamped
  EXPECT_EQ(budget.remaining(), 500);

  IntervalBudget build_up(800, true);
  build_up.increase(10);
  build_up.increase(10);
  EXPECT_EQ(build_up.remaining(), 2000);
  build_up.increase_by_bytes(100000);  // not bounded by the window
  EXPECT_EQ(build_up.remaining(), 102000);

  // Target 0: no debt, each allowance replaces the last.
  IntervalBudget pacer(0, false);
  pacer.increase_by_bytes(750);
  pacer.use(1200);
  EXPECT_EQ(pacer.remaining(), 0);
  pacer.increase_by_bytes(750);
  EXPECT_EQ(pacer.remaining(), 750);
}

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RtpTime::set_tick_clock(&clock_);
    saved_ = QvrtcConfig::instance()->config();
  }
  void TearDown() override {
    RtpTime::set_tick_clock(nullptr);
    QvConfiguration record;
    saved_.to_record(&record);
    QvrtcConfig::instance()->set_config(record);
  }

  uint32_t now() const { return RtpTime::get_curtick(); }
  void advance(int ms) { clock_.advance_ms(ms); }

  // A pacer whose released packets land in sent_.
  PaceSender& pacer(uint32_t max_delay = 3000, int32_t priority = 0) {
    pacer_.emplace(max_delay, priority);
    pacer_->set_send_callback(qvutils::Function(this, &PacerTest::on_send));
    return *pacer_;
  }
  void insert(QvDataType type, uint16_t seq, uint64_t size, bool expected = true) {
    EXPECT_EQ(pacer_->insert_packet(seq, size, now(), make_packet(type, seq)), expected);
  }
  // An audio answer to a NACK: audio RTP that was answered `answers` times.
  void insert_audio_answer(uint16_t seq, uint64_t size, bool expected = true, int answers = 1) {
    qvutils::shared_ptr<RtpPacket> packet = make_packet(QV_DATA_AUDIO_RTP, seq);
    for (int i = 0; i < answers; ++i) packet->add_nack_count();
    EXPECT_EQ(pacer_->insert_packet(seq, size, now(), packet), expected);
  }
  void on_send(uint16_t seq, qvutils::shared_ptr<RtpPacket> packet, SendChannel* channel) {
    EXPECT_EQ(channel, fake_channel());
    sent_.push_back({seq, packet->get_qv_type()});
  }
  void transmit_after(int ms) {
    advance(ms);
    pacer_->try_transmit(now(), fake_channel());
  }
  static SendChannel* fake_channel() { return reinterpret_cast<SendChannel*>(0x1000); }

  struct Sent {
    uint16_t seq;
    QvDataType type;
  };
  ManualClock clock_;
  QvConfig saved_;
  std::optional<PaceSender> pacer_;
  std::vector<Sent> sent_;
};

TEST_F(PacerTest, RatesFromEstimateAndLimits) {
  PaceSender& p = pacer();
  EXPECT_EQ(p.pacing_kbps(), 10000u);
  p.set_estimate_bitrate(1000000);
  EXPECT_EQ(p.pacing_kbps(), 1200u);
  p.set_bitrate_limits(50000, 1000000);
  EXPECT_EQ(p.min_kbps(), 50u);
  EXPECT_EQ(p.max_kbps(), 4000u);
  EXPECT_EQ(p.pacing_kbps(), 1200u);
  p.set_estimate_bitrate(10000);  // below the minimum
  EXPECT_EQ(p.pacing_kbps(), 60u);
  p.set_estimate_bitrate(5000000);  // the maximum is applied by the limits only
  EXPECT_EQ(p.pacing_kbps(), 6000u);
  p.set_bitrate_limits(50000, 1000000);
  EXPECT_EQ(p.pacing_kbps(), 4000u);
}

TEST_F(PacerTest, IntervalsShorterThanFiveMsDoNothingLongerOnesCountFifty) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(1000000);  // 1200 kbps: 150 bytes per ms
  for (int i = 0; i < 20; ++i) insert(QV_DATA_VIDEO_RTP, static_cast<uint16_t>(i), 1000);
  transmit_after(4);
  EXPECT_TRUE(sent_.empty());
  transmit_after(1);  // 5 ms: 750 bytes, one packet
  EXPECT_EQ(sent_.size(), 1u);
  transmit_after(200);  // counts as 50 ms: 7500 bytes, eight packets (the last overshoots)
  EXPECT_EQ(sent_.size(), 9u);
}

TEST_F(PacerTest, AllowanceOfOneIntervalLetsOneLargePacketOut) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(1000000);
  insert(QV_DATA_VIDEO_RTP, 1, 1200);
  insert(QV_DATA_VIDEO_RTP, 2, 1200);
  transmit_after(5);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].seq, 1);
  transmit_after(5);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(PacerTest, AudioThenRetransmissionsAndFecThenVideo) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(100000000);
  insert(QV_DATA_VIDEO_RTP, 1, 100);
  insert(QV_DATA_VIDEO_FLEXFEC, 2, 100);
  insert(QV_DATA_AUDIO_RTP, 3, 100);
  insert(QV_DATA_VIDEO_RTX, 4, 100);
  insert(QV_DATA_AUDIO_FLEXFEC, 5, 100);
  insert(QV_DATA_VIDEO_RTP, 6, 100);
  insert(QV_DATA_RTCP, 7, 100);  // accepted, never sent
  transmit_after(5);
  std::vector<uint16_t> order;
  for (const Sent& s : sent_) order.push_back(s.seq);
  EXPECT_EQ(order, (std::vector<uint16_t>{3, 5, 2, 4, 1, 6}));
  EXPECT_TRUE(p.queue().empty());
}

TEST_F(PacerTest, WaitingAudioExceedsTheAllowanceRetransmissionsDoNot) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(100000);  // 120 kbps: 75 bytes per 5 ms
  for (uint16_t i = 0; i < 4; ++i) insert(QV_DATA_AUDIO_RTP, i, 300);
  for (uint16_t i = 10; i < 14; ++i) insert(QV_DATA_VIDEO_RTX, i, 1000);
  insert(QV_DATA_VIDEO_RTP, 20, 1000);
  transmit_after(5);
  ASSERT_EQ(sent_.size(), 4u);  // the audio, and nothing on top of it
  for (const Sent& s : sent_) EXPECT_EQ(s.type, QV_DATA_AUDIO_RTP);
  for (uint16_t seq = 10; seq < 14; ++seq) {  // then one packet per interval
    transmit_after(5);
    ASSERT_EQ(sent_.back().seq, seq);
  }
  transmit_after(5);
  EXPECT_EQ(sent_.back().seq, 20);
  EXPECT_EQ(sent_.size(), 9u);
}

// A NACK storm's answers leave with the video's allowance, not all at once:
// at 2400 kbps (1500 bytes per 5 ms) two 1200-byte retransmissions an
// interval, the second overdrawing it.
TEST_F(PacerTest, RetransmissionsLeaveWithTheIntervalsAllowance) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(2000000);
  for (uint16_t i = 0; i < 100; ++i) insert(QV_DATA_VIDEO_RTX, i, 1200);
  insert(QV_DATA_VIDEO_RTP, 500, 1200);
  for (int interval = 1; interval <= 50; ++interval) {
    transmit_after(5);
    ASSERT_EQ(sent_.size(), static_cast<size_t>(2 * interval)) << interval;
  }
  EXPECT_EQ(sent_.back().type, QV_DATA_VIDEO_RTX);
  transmit_after(5);
  EXPECT_EQ(sent_.back().seq, 500);
}

// Answers to audio NACKs are audio on the wire but wait as retransmissions:
// they do not widen the allowance as waiting audio does (a far receiver asking
// for its whole backlog of lost audio every 15 ms filled the path with them),
// and a second answer of a number that still waits is refused.
TEST_F(PacerTest, AudioAnswersWaitAsRetransmissions) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(100000);  // 120 kbps: 75 bytes per 5 ms
  insert(QV_DATA_AUDIO_RTP, 1, 200);
  for (uint16_t i = 40; i < 44; ++i) insert_audio_answer(i, 200);
  insert_audio_answer(41, 200, /*expected=*/false);
  insert(QV_DATA_AUDIO_RTP, 41, 200);  // the original numbers are not looked at
  transmit_after(5);
  ASSERT_EQ(sent_.size(), 2u);  // the waiting audio, and nothing on top of it
  EXPECT_EQ(sent_[0].seq, 1);
  EXPECT_EQ(sent_[1].seq, 41);
  for (uint16_t seq = 40; seq < 44; ++seq) {  // then one answer per interval
    transmit_after(5);
    ASSERT_EQ(sent_.back().seq, seq);
    EXPECT_EQ(sent_.back().type, QV_DATA_AUDIO_RTP);
  }
  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_TRUE(p.queue().empty());
  insert_audio_answer(41, 200, /*expected=*/true, /*answers=*/2);  // the first one has left
}

TEST_F(PacerTest, CapLimitsTheIntervalAndFlushesALargeRetransmissionBacklog) {
  PaceSender& p = pacer();
  p.set_bitrate_limits(0, 120000);  // max 480 kbps: 300 bytes per 5 ms
  EXPECT_EQ(p.max_kbps(), 480u);
  p.set_estimate_bitrate(1000000);  // pacing 1200 kbps, capped at 300 bytes per interval
  for (uint16_t i = 0; i < 3; ++i) insert(QV_DATA_VIDEO_RTX, i, 1000);
  transmit_after(5);  // 3000 / 300 = 10: kept, one packet out
  EXPECT_EQ(sent_.size(), 1u);
  for (uint16_t i = 3; i < 5; ++i) insert(QV_DATA_VIDEO_RTX, i, 1000);
  insert(QV_DATA_VIDEO_RTX, 5, 300);  // 4300 / 300 = 14 > 10
  insert(QV_DATA_VIDEO_RTP, 9, 100);
  transmit_after(5);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].seq, 9);  // the backlog was dropped unsent
  EXPECT_EQ(p.queue().flushed_retrans(), 5u);
  EXPECT_FALSE(p.queue().check_double_retrans(3));
}

TEST_F(PacerTest, SecondRetransmissionOfAWaitingPacketIsRefused) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(1000000);
  insert(QV_DATA_VIDEO_RTX, 100, 500);
  insert(QV_DATA_VIDEO_RTX, 100, 500, /*expected=*/false);
  // FlexFEC numbers belong to their own stream: never refused, never blocking.
  insert(QV_DATA_VIDEO_FLEXFEC, 100, 500);
  insert(QV_DATA_VIDEO_FLEXFEC, 101, 500);
  insert(QV_DATA_VIDEO_RTX, 101, 500);
  transmit_after(5);  // 750 bytes per interval: two 500-byte packets
  transmit_after(5);
  EXPECT_EQ(sent_.size(), 4u);
  insert(QV_DATA_VIDEO_RTX, 100, 500);  // the first one has left
}

TEST_F(PacerTest, StalePacketsAreDroppedAtTheRateCalculation) {
  PaceSender& p = pacer();
  p.set_bitrate_limits(0, 0);  // pacing 0: video waits
  transmit_after(5);           // first rate calculation
  insert(QV_DATA_VIDEO_RTP, 1, 1000);
  transmit_after(2999);
  transmit_after(500);  // 3499 ms old: dropped at this calculation
  EXPECT_TRUE(p.queue().empty());
  EXPECT_EQ(p.queue().stale_drops(), 1u);
  EXPECT_TRUE(sent_.empty());

  PaceSender& short_delay = pacer(100);
  EXPECT_EQ(short_delay.queue().max_delay_ms(), 250u);
  short_delay.set_bitrate_limits(0, 0);
  transmit_after(5);
  insert(QV_DATA_VIDEO_RTP, 2, 1000);
  transmit_after(500);  // 500 > 250
  EXPECT_TRUE(short_delay.queue().empty());
}

TEST_F(PacerTest, InputRatePerKind) {
  PaceSender& p = pacer();
  p.set_bitrate_limits(0, 0);
  transmit_after(5);  // first calculation
  for (int i = 0; i < 50; ++i) insert(QV_DATA_VIDEO_RTP, static_cast<uint16_t>(i), 1000);
  for (int i = 0; i < 5; ++i) insert(QV_DATA_AUDIO_RTP, static_cast<uint16_t>(i), 100);
  transmit_after(500);
  uint32_t audio = 0, retrans = 0, video = 0;
  p.get_input_bitrates(now(), &audio, &retrans, &video);
  EXPECT_EQ(video, 800u);  // 50,000 bytes in 500 ms
  EXPECT_EQ(audio, 8u);
  EXPECT_EQ(retrans, 0u);
}

TEST_F(PacerTest, ZeroMaximumLeavesOnlyAudio) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(1000000);
  p.set_bitrate_limits(50000, 0);
  EXPECT_EQ(p.pacing_kbps(), 0u);
  insert(QV_DATA_VIDEO_RTP, 1, 100);
  insert(QV_DATA_AUDIO_RTP, 2, 100);
  insert(QV_DATA_VIDEO_RTX, 3, 100);
  transmit_after(5);
  transmit_after(5);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].seq, 2);
}

TEST_F(PacerTest, ScreenSharePriorityAndSwitchedOffChargingEmptyTheQueue) {
  PaceSender& screen = pacer(3000, 1);
  EXPECT_FALSE(screen.charges_budget());
  screen.set_estimate_bitrate(100000);
  for (uint16_t i = 0; i < 10; ++i) insert(QV_DATA_VIDEO_RTP, i, 1000);
  transmit_after(5);
  EXPECT_EQ(sent_.size(), 10u);

  QvConfiguration record;
  QvrtcConfig::instance()->config().to_record(&record);
  record.pace_budget_enabled = 0;
  QvrtcConfig::instance()->set_config(record);
  sent_.clear();
  PaceSender& normal = pacer();
  normal.set_estimate_bitrate(100000);
  for (uint16_t i = 0; i < 10; ++i) insert(QV_DATA_VIDEO_RTP, i, 1000);
  transmit_after(5);
  EXPECT_EQ(sent_.size(), 10u);
}

TEST_F(PacerTest, VideoBeyondWhatCouldLeaveBeforeGoingStaleDropsTheOldest) {
  PaceSender& p = pacer();
  p.set_estimate_bitrate(800000);  // 960 kbps = 600 bytes per 5 ms: one packet per interval
  // (3000 + 500) / 5 intervals x 1500 bytes.
  const uint64_t limit = 700 * 1500;
  const int count = static_cast<int>(limit / 1000) + 10;
  for (int i = 0; i < count; ++i) insert(QV_DATA_VIDEO_RTP, static_cast<uint16_t>(i), 1000);
  for (int i = 0; i < 50; ++i) insert(QV_DATA_AUDIO_RTP, static_cast<uint16_t>(i), 1000);
  uint64_t audio = 0, retrans = 0, video = 0;
  p.queue().get_buffer_bytes(&audio, &retrans, &video);
  EXPECT_LE(video, limit);
  EXPECT_EQ(audio, 50u * 1000);  // audio is never dropped by the limit
  EXPECT_EQ(p.queue().overflow_drops(), static_cast<uint64_t>(count) - limit / 1000);
  transmit_after(5);  // the audio takes the whole allowance
  transmit_after(5);  // then the oldest video that was kept
  ASSERT_EQ(sent_.size(), 51u);
  EXPECT_EQ(sent_.back().type, QV_DATA_VIDEO_RTP);
  EXPECT_EQ(sent_.back().seq, count - limit / 1000);
}

}  // namespace
}  // namespace qvrtc
