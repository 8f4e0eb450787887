/*
 * Checks the send-side estimators from the bottom up, first the rate measured from acknowledged
 * bytes, then the loss-based estimator, then the controller that drives it. The estimator tests
 * pass each time in by hand, so a boundary can be hit to the millisecond. The controller reads the
 * tick itself, so its fixture installs a manual clock and records each callback with the time it
 * came. Delay-based results, REMB values and loss reports go in through the controller; the
 * outcome is read from the callback, from get_parameter or from the estimator behind it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <tuple>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"
#include "libqvrtc/src/estimator/bitrate_controller.h"
#include "libqvrtc/src/estimator/sender_bandwidth_estimator.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

TEST(AckBitrateEstimator, FirstSampleAfterHalfASecondThenBayesianSmoothing) {
  AckBitrateEstimator est;
  // 1000 bytes every 10 ms is 800 kbit/s.
  int64_t t = 0;
  // Fifty packets, at 0 to 490 ms, fill the first window: 8 * 50000 / 500 = 800 kbit/s. The packet
  // at 500 closes that window but counts towards the next one.
  for (; t < 500; t += 10) {
    est.update(t, 1000);
    EXPECT_EQ(est.bitrate_bps(), 0u) << t;
  }
  est.update(t, 1000);  // closes the first 500 ms window
  EXPECT_FLOAT_EQ(est.estimate_kbps(), 800.0f);
  EXPECT_EQ(est.bitrate_bps(), 800000u);
  // Then 150 ms windows; a sample of 400 kbit/s pulls the estimate down
  // by the Bayesian weights.
  for (t += 20; t < 660; t += 20) est.update(t, 1000);
  const float sample = 8.0f * 7500 / 150;  // 7.5 packets of the window: 400 kbit/s
  // The further a sample lies from the estimate, the larger its variance and the less it moves the
  // estimate. Here 10 * 400 / 800 = 5, so the variance is 25.
  const float uncertainty = 10.0f * (800.0f - 400.0f) / 800.0f;
  const float sample_var = uncertainty * uncertainty;
  const float pred_var = 50.0f + 5.0f;
  (void)sample;
  est.update(660, 1000);
  // The formula gives (25 * 800 + 55 * 400) / 80 = 525. The window closed at 660 really holds the
  // eight packets from 500 to 640, about 427 kbit/s, which leads to roughly 533; the tolerance of
  // 20 covers that.
  EXPECT_NEAR(est.estimate_kbps(), (sample_var * 800 + pred_var * 400) / (sample_var + pred_var),
              20.0f);
  EXPECT_LT(est.estimate_kbps(), 800.0f);
}

TEST(AckBitrateEstimator, WindowSamplesAndRestarts) {
  AckBitrateEstimator est;
  EXPECT_EQ(est.update_window(0, 100, 150), -1.0f);
  EXPECT_EQ(est.update_window(100, 100, 150), -1.0f);
  // 150 ms reached: the sample holds the bytes before this packet.
  EXPECT_FLOAT_EQ(est.update_window(150, 100, 150), 8.0f * 200 / 150);
  // A gap longer than the window drops what was gathered.
  EXPECT_EQ(est.update_window(400, 100, 150), -1.0f);
  // Only 50 ms after the last packet, yet a sample is due: the gap drops the bytes but keeps the
  // phase of the window. Of the 250 ms from 150 to 400, 250 % 150 = 100 remain, and 50 more make
  // 150.
  EXPECT_FLOAT_EQ(est.update_window(450, 100, 150), 8.0f * 100 / 150);
  // An arrival earlier than the previous one starts the window over.
  EXPECT_EQ(est.update_window(300, 100, 150), -1.0f);
  EXPECT_EQ(est.update_window(440, 100, 150), -1.0f);
  // The restart at 300 counts time from there, so 440 is still 10 ms short and 450 closes the
  // window with the two packets before it.
  EXPECT_FLOAT_EQ(est.update_window(450, 100, 150), 8.0f * 200 / 150);
}

// A feedback lists packets by sequence number; a path that swaps
// neighbours makes their arrival times step back within it.
TEST(AckBitrateEstimator, FeedbacksOfAReorderingPathGiveTheRate) {
  AckBitrateEstimator est;
  // 1000 bytes every 10 ms (800 kbit/s); every even packet arrives 12 ms
  // late, behind the next one. Each feedback holds what arrived in its
  // 50 ms.
  std::vector<FeedBackPacket> sent(200);
  // Packet 0 arrives at 12 and packet 1 at 10, packet 2 at 32 and packet 3 at 30: read in sequence
  // order, each pair steps back by 2 ms. If each step back restarted the window, no sample would
  // ever complete.
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i].sequence_number = static_cast<uint16_t>(i);
    sent[i].arrival_time = static_cast<int64_t>(10 * i + (i % 2 == 0 ? 12 : 0));
    sent[i].payload_size = 1000;
  }
  for (int64_t end = 50; end <= 2000; end += 50) {
    std::vector<FeedBackPacket> feedback;
    for (const FeedBackPacket& p : sent) {
      // The half-open interval puts each packet in exactly one feedback, and copying from `sent`
      // in order keeps the list sorted by sequence number, not by arrival.
      if (p.arrival_time >= end - 50 && p.arrival_time < end) feedback.push_back(p);
    }
    est.incoming(feedback);
  }
  EXPECT_NEAR(est.bitrate_bps(), 800000.0, 40000.0);
}

TEST(AckBitrateEstimator, ArrivalsThatStandStillDoNotOverflow) {
  AckBitrateEstimator est;
  std::vector<FeedBackPacket> same(3000);
  for (FeedBackPacket& p : same) {
    p.arrival_time = 7;
    p.payload_size = UINT64_MAX;
  }
  for (int i = 0; i < 200; ++i) est.incoming(same);
  // Steps of 100 ms stay below the 500 ms window, so no gap discards the huge byte sum before 507
  // closes the window that began at 7.
  for (int64_t t = 107; t <= 507; t += 100) est.update(t, 1);
  // UINT32_MAX is 4294967295; the result is that limit cut to whole kilobits.
  EXPECT_EQ(est.bitrate_bps(), 4294967000u);  // saturated, not wrapped
}

TEST(LossEstimate, ExpectedPacketsInSixtyFourBits) {
  // Expected packets are (received * 256 + 128) / (256 - fraction), rounded down: 2688 / 128 = 21
  // here, and 2688 / 256 = 10 without loss.
  EXPECT_EQ(expected_packets(10, 128), 21);
  EXPECT_EQ(expected_packets(10, 0), 10);
  // A hostile count is bounded before the product.
  EXPECT_EQ(expected_packets(INT32_MAX, 255),
            (int64_t{kMaxReportedPackets} * 256 + 128) / 1);
  EXPECT_EQ(expected_packets(-5, 100), 0);
}

class SenderBwe : public ::testing::Test {
 protected:
  SenderBandwidthEstimator est{10000, 1500000};
};

TEST_F(SenderBwe, TwentyExpectedPacketsMakeAFraction) {
  est.update_delay_base(0, 800000, kBwNormal);
  est.set_send_bitrate(800000);
  // Four of 14 are lost, but under 20 expected packets the counts are only gathered and the
  // fraction stays 0.
  est.update_block(64, 100, 10, 1000, 0);  // (2560 + 128) / 192 = 14 expected
  EXPECT_EQ(est.last_fraction_loss(), 0);
  est.update_block(64, 100, 4, 1100, 0);  // (1024 + 128) / 192 = 6: 20 in all
  EXPECT_EQ(est.last_fraction_loss(), (4 + 2) * 256 / 20);
  EXPECT_EQ(est.rtt(), 100u);
  est.update_block(0, 0, 0, 1200, 0);  // no packet: only the report time and no RTT change
  EXPECT_EQ(est.rtt(), 100u);
}

TEST_F(SenderBwe, LossFreeFractionFollowsTheRembAndDelayBasedValues) {
  est.set_min_max_bitrate(10000, 5000000);
  est.update_delay_base(0, 700000, kBwNormal);
  est.update_block(0, 50, 20, 1000, 0);
  EXPECT_EQ(est.last_fraction_loss(), 0);
  EXPECT_EQ(est.cur_bitrate(), 700000u);
  est.update_remb(0, 900000);
  est.update(1300);
  // Without loss the estimate jumps to the larger value, although set_send_bitrate is capped by
  // the smaller one, as LimitsAndCaps shows.
  EXPECT_EQ(est.cur_bitrate(), 900000u);  // the larger of the two
  est.update_remb(0, 0);
  est.update_delay_base(0, 0, kBwNormal);
  est.update(1600);
  EXPECT_EQ(est.cur_bitrate(), 0u);  // nothing to follow: raised by the controller
}

TEST_F(SenderBwe, LimitsAndCaps) {
  est.set_min_max_bitrate(5000, 2000000);
  EXPECT_EQ(est.min_conf_bitrate(), 10000u);
  EXPECT_EQ(est.max_conf_bitrate(), 2000000u);
  est.set_min_max_bitrate(50000, 0);
  EXPECT_EQ(est.min_conf_bitrate(), 50000u);
  EXPECT_EQ(est.max_conf_bitrate(), 1000000000u);
  est.set_min_max_bitrate(60000, 20000);
  EXPECT_EQ(est.max_conf_bitrate(), 60000u);
  // A minimum of 0 leaves the earlier 60000 in force, which is why the last check below ends at
  // 60000 and not at 10000.
  est.set_min_max_bitrate(0, 2000000);
  est.update_delay_base(0, 300000, kBwNormal);
  est.set_send_bitrate(500000);
  EXPECT_EQ(est.cur_bitrate(), 300000u);
  est.update_remb(0, 200000);
  est.set_send_bitrate(500000);
  EXPECT_EQ(est.cur_bitrate(), 200000u);
  est.set_send_bitrate(1000);
  EXPECT_EQ(est.cur_bitrate(), 60000u);
}

TEST_F(SenderBwe, LossRegimes) {
  enum Regime { kIncrease, kHold, kDecrease };
  struct Case {
    uint8_t reported;  // fraction of the report with 1000 packets received
    uint8_t computed;  // fraction the estimator derives from it
    Regime regime;
  };
  // The fraction is rounded down twice, so it can come out one lower than reported. For 25: 256128
  // / 231 = 1108 expected, 108 lost, 108 * 256 / 1108 = 24. Growth ends after 5 and cuts have
  // begun by 27.
  const Case cases[] = {{3, 3, kIncrease},   {5, 5, kIncrease},    {6, 6, kHold},
                        {25, 24, kHold},     {26, 25, kHold},      {27, 27, kDecrease},
                        {38, 37, kDecrease}, {200, 200, kDecrease}};
  for (const Case& c : cases) {
    // A fresh estimator for each case, because the loss fraction, the bitrate history and the time
    // of the last cut would carry over.
    SenderBandwidthEstimator e(10000, 5000000);
    e.update_delay_base(0, 4000000, kBwNormal);
    e.set_send_bitrate(1000000);
    e.update_block(c.reported, 100, 1000, 10000, 0);
    ASSERT_EQ(e.last_fraction_loss(), c.computed) << int(c.reported);
    switch (c.regime) {
      case kIncrease:
        EXPECT_EQ(e.cur_bitrate(), static_cast<uint32_t>(1000000 * 1.08 + 0.5 + 1000));
        break;
      case kHold:
        EXPECT_EQ(e.cur_bitrate(), 1000000u) << int(c.reported);
        break;
      case kDecrease:
        // The cut is half the loss: a fraction of 200 out of 256 leaves 312 / 512 of the bitrate,
        // 609375.
        EXPECT_EQ(e.cur_bitrate(), 1000000u * (512 - c.computed) / 512);
        break;
    }
  }
}

TEST_F(SenderBwe, HighLossCutsOncePerFractionAndRttPlusThreeHundredMs) {
  est.set_min_max_bitrate(10000, 5000000);
  est.update_delay_base(0, 4000000, kBwNormal);
  est.set_send_bitrate(1000000);
  // Fraction 38 of 100 received: (25600 + 128) / 218 = 118 expected, 18 lost -> 39.
  est.update_block(38, 100, 100, 10000, 0);
  const uint8_t f = est.last_fraction_loss();
  ASSERT_EQ(f, 18 * 256 / 118);
  const uint32_t once = 1000000u * (512 - f) / 512;
  EXPECT_EQ(est.cur_bitrate(), once);
  est.update(10500);  // no new fraction
  EXPECT_EQ(est.cur_bitrate(), once);
  est.update_block(38, 100, 100, 10200, 0);  // new fraction, but within RTT + 300
  EXPECT_EQ(est.cur_bitrate(), once);
  // Exactly 400 ms after the cut at 10000, RTT 100 plus 300, so the boundary itself already allows
  // the next one.
  est.update_block(38, 100, 100, 10400, 0);
  EXPECT_EQ(est.cur_bitrate(), once * (512 - f) / 512);
}

TEST_F(SenderBwe, LowLossGrowsFromTheLowestBitrateOfTheLastSecondUnlessOverusing) {
  est.set_min_max_bitrate(10000, 5000000);
  est.update_delay_base(0, 4000000, kBwNormal);
  est.set_send_bitrate(1000000);
  est.update_block(3, 100, 1000, 0, 0);
  const uint32_t first = static_cast<uint32_t>(1000000 * 1.08 + 0.5 + 1000);
  EXPECT_EQ(est.cur_bitrate(), first);
  est.update(300);  // the lowest of the last second is still 1,000,000
  EXPECT_EQ(est.cur_bitrate(), first);
  est.update(1100);  // 1,000,000 is older than a second now
  // Growth needs no new report, unlike a cut: the fraction from time 0 still applies, and
  // 1,081,000 becomes 1,168,480.
  EXPECT_EQ(est.cur_bitrate(), static_cast<uint32_t>(first * 1.08 + 0.5 + 1000));
  const uint32_t held = est.cur_bitrate();
  est.update_delay_base(0, 4000000, kBwOverusing);
  est.update(2500);
  EXPECT_EQ(est.cur_bitrate(), held);
  // Capped by the delay-based value.
  est.update_delay_base(0, 1200000, kBwNormal);
  // Another 8 percent would give about 1,264,000, so the delay-based 1,200,000 is what limits it.
  est.update(4000);
  EXPECT_EQ(est.cur_bitrate(), 1200000u);
}

TEST_F(SenderBwe, NoReportForSixSecondsDecreasesAtMostOncePerSecond) {
  est.set_min_max_bitrate(10000, 5000000);
  est.update_delay_base(0, 4000000, kBwNormal);
  est.set_send_bitrate(1000000);
  est.update_block(15, 100, 1000, 0, 0);  // hold regime
  ASSERT_EQ(est.cur_bitrate(), 1000000u);
  est.update(5999);
  EXPECT_EQ(est.cur_bitrate(), 1000000u);
  est.update(6000);
  EXPECT_EQ(est.cur_bitrate(), 800000u);
  est.update(7000);
  EXPECT_EQ(est.cur_bitrate(), 800000u);
  // The six-second limit is met at exactly 6000, but the pause between cuts must exceed a second:
  // 7000 changes nothing, 7001 takes off another 20 percent.
  est.update(7001);
  EXPECT_EQ(est.cur_bitrate(), 640000u);
}

TEST_F(SenderBwe, HostileCountsStayInRange) {
  est.set_min_max_bitrate(10000, 5000000);
  est.update_delay_base(0, 4000000, kBwNormal);
  est.set_send_bitrate(1000000);
  // Reports a second apart are each free to cut, and a fraction of 255 nearly halves the bitrate;
  // seven such cuts would pass below 10000, so the minimum has to hold.
  for (int i = 0; i < 100; ++i) est.update_block(255, 100, INT32_MAX, i * 1000, 0);
  EXPECT_EQ(est.last_fraction_loss(), 255);
  EXPECT_GE(est.cur_bitrate(), 10000u);
}

// Drives the tick so that the controller's own reads of it are deterministic.
class BitrateControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { RtpTime::set_tick_clock(&clock_); }
  // clock_ goes away with the fixture, so the global tick must let go of it first.
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }
  int64_t now() const { return get_curtick64(); }
  void advance(int64_t ms) { clock_.advance_ms(static_cast<double>(ms)); }

  void on_change(uint32_t bps, uint8_t fraction, bool probe) {
    calls_.emplace_back(bps, fraction, probe, now());
  }
  void connect(BitrateController& bc) {
    bc.set_bitrate_changed_callback(qvutils::Function(this, &BitrateControllerTest::on_change));
  }

  ManualClock clock_{Timestamp(int64_t{5000} * 1000)};
  std::vector<std::tuple<uint32_t, uint8_t, bool, int64_t>> calls_;
};

TEST_F(BitrateControllerTest, ReportedBitrateIsCappedAndAtLeastTheMinimum) {
  BitrateController bc;
  uint32_t bps = 0;
  uint8_t fraction = 0;
  EXPECT_TRUE(bc.get_parameter(&bps, &fraction));  // cap 0 before set_bitrates: the minimum
  EXPECT_EQ(bps, 10000u);
  bc.set_bitrates(3000000, 50000, 2000000);
  EXPECT_TRUE(bc.get_parameter(&bps, &fraction));
  EXPECT_EQ(bps, 2000000u);
  // The return value tells whether anything changed since the previous read, so a second read in a
  // row gives false.
  EXPECT_FALSE(bc.get_parameter(&bps, &fraction));
}

TEST_F(BitrateControllerTest, DelayBasedUpdatesReachTheCallbackWithTheirProbeFlag) {
  BitrateController bc;
  connect(bc);
  bc.set_bitrates(500000, 50000, 2000000);
  advance(300);
  bc.on_basedelay_result(true, true, 600000, kBwNormal);
  // The estimate itself moves on the next heartbeat.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], std::make_tuple(500000u, uint8_t{0}, true, now()));
  advance(300);
  bc.heartbeat(now(), 0);
  ASSERT_EQ(calls_.size(), 2u);
  // The probe flag belongs to the one call made for that result and does not stick to later
  // heartbeats.
  EXPECT_EQ(calls_[1], std::make_tuple(600000u, uint8_t{0}, false, now()));
}

TEST_F(BitrateControllerTest, HeartbeatCallsAtLeastEveryTwoSeconds) {
  BitrateController bc;
  connect(bc);
  bc.set_bitrates(500000, 50000, 2000000);
  bc.on_basedelay_result(false, true, 500000, kBwNormal);
  EXPECT_TRUE(calls_.empty());  // not updated: no callback
  const int64_t start = now();
  for (int i = 0; i < 30; ++i) {
    advance(300);
    bc.heartbeat(now(), 0);
  }
  ASSERT_GE(calls_.size(), 4u);
  EXPECT_EQ(std::get<0>(calls_[0]), 500000u);
  int64_t last = start;
  for (const auto& call : calls_) {
    EXPECT_FALSE(std::get<2>(call));
    // Heartbeats come every 300 ms, so the two-second limit is first noticed at 2100.
    EXPECT_LE(std::get<3>(call) - last, 2100);
    last = std::get<3>(call);
  }
  // Heartbeats closer than 100 ms apart do nothing.
  const size_t count = calls_.size();
  advance(2000);
  bc.heartbeat(now(), 0);
  // A heartbeat time 50 ms before the last one is ignored too, so the two calls add just one
  // callback.
  bc.heartbeat(now() - 50, 0);
  EXPECT_EQ(calls_.size(), count + 1);
}

TEST_F(BitrateControllerTest, AResultWithoutBitrateKeepsTheDelayBasedValue) {
  BitrateController bc;
  connect(bc);
  bc.set_bitrates(800000, 50000, 2000000);
  bc.on_basedelay_result(true, false, 800000, kBwNormal);
  // Overusing, but the rate controller is not due for another cut: no bitrate.
  bc.on_basedelay_result(false, false, 0, kBwOverusing);
  EXPECT_EQ(bc.estimator().delay_base_bitrate(), 800000u);
  EXPECT_EQ(bc.estimator().delay_base_state(), kBwOverusing);
  advance(300);
  bc.heartbeat(now(), 0);
  uint32_t bps = 0;
  uint8_t fraction = 0;
  bc.get_parameter(&bps, &fraction);
  EXPECT_EQ(bps, 800000u);
}

TEST_F(BitrateControllerTest, ReportsFeedTheLossEstimate) {
  BitrateController bc;
  connect(bc);
  bc.set_bitrates(1000000, 50000, 2000000);
  // The delay-based value lies above the start bitrate, so a result under 1000000 can only come
  // from the loss.
  bc.on_basedelay_result(true, false, 1500000, kBwNormal);
  bc.on_report(100, now(), 128, 0, 0);  // no packets: ignored
  EXPECT_EQ(bc.estimator().rtt(), 0u);
  bc.on_report(100, now(), 128, 100, 0);
  EXPECT_GT(bc.estimator().last_fraction_loss(), 0);
  advance(300);
  bc.heartbeat(now(), 0);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(std::get<1>(calls_.back()), bc.estimator().last_fraction_loss());
  EXPECT_LT(std::get<0>(calls_.back()), 1000000u);
}

TEST_F(BitrateControllerTest, RembCapsTheEstimate) {
  BitrateController bc;
  bc.set_bitrates(1000000, 50000, 2000000);
  bc.on_remb(400000);
  // Setting the start bitrate again must not lift the estimate over the REMB value.
  bc.set_bitrates(1000000, 50000, 2000000);
  EXPECT_EQ(bc.estimator().cur_bitrate(), 400000u);
}

TEST(Tick64, WidensAcrossTheWrap) {
  // The 32-bit tick becomes the 64-bit value nearest to the reference: 272 ms ahead across the
  // wrap here, 32 ms back across it in the next check.
  EXPECT_EQ(widen_tick(0xFFFFFF00, 0x10), int64_t{0x100000010});
  EXPECT_EQ(widen_tick(int64_t{0x100000010}, 0xFFFFFFF0), int64_t{0xFFFFFFF0});
  EXPECT_EQ(widen_tick(1000, 1500), 1500);
  // The clock starts 256 ms before the 32-bit tick wraps, so advancing by 1000 ms crosses it; an
  // unwidened tick would jump back by nearly 2^32.
  ManualClock clock(Timestamp(int64_t{0xFFFFFF00} * 1000));
  RtpTime::set_tick_clock(&clock);
  const int64_t before = get_curtick64();
  clock.advance_ms(1000);
  EXPECT_EQ(get_curtick64() - before, 1000);
  RtpTime::set_tick_clock(nullptr);
}

}  // namespace
}  // namespace qvrtc
