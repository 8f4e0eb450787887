#include "libqvrtc/src/estimator/delay_base_bwe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "libqvrtc/src/estimator/inter_arrival.h"
#include "libqvrtc/src/estimator/overuse_detector.h"
#include "libqvrtc/src/estimator/trendline_estimator.h"

namespace qvrtc {
namespace {

struct Deltas {
  bool produced = false;
  uint32_t ts = 0;
  int64_t arrival = 0;
  int32_t size = 0;
};

Deltas add(InterArrival& ia, uint32_t ts, int64_t arrival, int64_t system = 0,
           uint64_t size = 100) {
  Deltas d;
  d.produced = ia.compute_deltas(ts, arrival, system, size, &d.ts, &d.arrival, &d.size);
  return d;
}

TEST(InterArrival, GroupsOfFiveMsAndDeltasFromTheThirdGroupOn) {
  InterArrival ia(0, 5);
  EXPECT_FALSE(add(ia, 0, 100).produced);
  EXPECT_FALSE(add(ia, 5, 106).produced);  // within 5 ms of the first: same group
  EXPECT_EQ(ia.current_group().timestamp, 5u);
  EXPECT_EQ(ia.current_group().size, 200);
  EXPECT_FALSE(add(ia, 6, 112).produced);  // 6 ms after the first: second group
  EXPECT_EQ(ia.prev_group().complete_time, 106);
  EXPECT_FALSE(add(ia, 10, 117, 0, 300).produced);
  // The first packet of the third group closes the second against the first.
  const Deltas d = add(ia, 20, 130);
  ASSERT_TRUE(d.produced);
  EXPECT_EQ(d.ts, 10u - 5u);
  EXPECT_EQ(d.arrival, 117 - 106);
  EXPECT_EQ(d.size, 400 - 200);
}

TEST(InterArrival, BurstRuleJoinsPacketsHeldBackTogether) {
  struct Case {
    uint32_t ts;
    int64_t arrival;
    bool joins;
  };
  // Current group: ts 0 at 100 (timestamp 0, complete 100, first arrival 100).
  const Case cases[] = {
      {0, 200, true},    // same send time: always the same burst
      {10, 104, true},   // arrived 4 ms later although sent 10 ms later
      {10, 106, false},  // more than 5 ms after the previous arrival
      {10, 110, false},  // no negative propagation delta
      {3, 200, true},    // within the 5 ms group anyway
  };
  for (const Case& c : cases) {
    InterArrival ia(0, 5);
    add(ia, 0, 100);
    add(ia, c.ts, c.arrival);
    EXPECT_EQ(ia.prev_group().complete_time == -1, c.joins) << c.ts << " " << c.arrival;
  }
  // With burst grouping off, the packet 10 ms later opens its own group.
  InterArrival off(-1, 5);
  add(off, 0, 100);
  add(off, 10, 104);
  EXPECT_EQ(off.prev_group().complete_time, 100);
}

TEST(InterArrival, BurstEndsAfterOneHundredMs) {
  InterArrival ia(0, 5);
  add(ia, 0, 0);
  // Sent 10 ms apart, arriving 4 ms apart: one burst...
  for (uint32_t k = 1; k <= 24; ++k) add(ia, 10 * k, 4 * k);
  EXPECT_EQ(ia.prev_group().complete_time, -1);
  // ...until 100 ms after the group's first arrival.
  add(ia, 250, 100);
  EXPECT_EQ(ia.prev_group().complete_time, 96);
}

TEST(InterArrival, PacketBeforeTheGroupIsDroppedWithoutAChange) {
  InterArrival ia(0, 5);
  add(ia, 100, 1000);
  add(ia, 110, 1010);
  const TimestampGroup before = ia.current_group();
  EXPECT_FALSE(add(ia, 105, 1020).produced);
  EXPECT_EQ(ia.current_group().size, before.size);
  EXPECT_EQ(ia.current_group().complete_time, before.complete_time);
}

TEST(InterArrival, ResetsWhenArrivalsJumpAheadOfProcessing) {
  InterArrival ia(0, 5);
  add(ia, 0, 0, 0);
  add(ia, 10, 3010, 0);
  // Arrival gap 3010 ms between the groups against no processing gap: both go.
  EXPECT_FALSE(add(ia, 20, 3020, 0).produced);
  EXPECT_EQ(ia.current_group().complete_time, -1);
  EXPECT_EQ(ia.prev_group().complete_time, -1);
  // The same gap with the processing time moving along is a delta.
  InterArrival ok(0, 5);
  add(ok, 0, 0, 0);
  add(ok, 10, 3010, 3000);
  const Deltas d = add(ok, 20, 3020, 3000);
  EXPECT_TRUE(d.produced);
  EXPECT_EQ(d.arrival, 3010);
}

TEST(InterArrival, NegativeArrivalDeltasAreReportedUntilTheFourthInARowResets) {
  InterArrival ia(-1, 5);  // without the burst rule, which would join them
  add(ia, 0, 1000);
  add(ia, 10, 990);
  for (int i = 1; i <= 3; ++i) {
    const Deltas d = add(ia, 10 + 10 * i, 1000 - 10 * (i + 1));
    ASSERT_TRUE(d.produced);
    EXPECT_EQ(d.arrival, -10);
  }
  const Deltas d = add(ia, 50, 940);
  ASSERT_TRUE(d.produced);
  EXPECT_EQ(d.arrival, -10);
  EXPECT_EQ(d.size, 0);  // taken after the reset
  EXPECT_FALSE(add(ia, 60, 930).produced);
}

TEST(TrendlineEstimator, SlopeOfTheLastTwentyDeltas) {
  // Without smoothing the samples are the accumulated delay itself: 2 ms more
  // queuing for every 10 ms of arrivals is a slope of 0.2.
  TrendlineEstimator te(20, 0.0, 4.0);
  for (int i = 1; i < 20; ++i) {
    te.update(10, 8, 10 * i);
    EXPECT_EQ(te.trendline(), 0.0) << i;
  }
  te.update(10, 8, 200);
  EXPECT_NEAR(te.trendline(), 0.2, 1e-12);
  EXPECT_NEAR(te.slope(), 0.8, 1e-12);
  EXPECT_EQ(te.num_of_delteas(), 20);
  // Flat delay afterwards: the ring drains the old slope.
  for (int i = 21; i <= 40; ++i) te.update(10, 10, 10 * i);
  EXPECT_NEAR(te.trendline(), 0.0, 1e-12);
}

TEST(TrendlineEstimator, SmoothingAndDeltaCap) {
  TrendlineEstimator te(20, 0.9, 4.0);
  te.update(15, 5, 0);
  EXPECT_DOUBLE_EQ(te.accumulated_delay(), 10);
  EXPECT_DOUBLE_EQ(te.smoothed_delay(), 1);
  te.update(15, 5, 10);
  EXPECT_DOUBLE_EQ(te.smoothed_delay(), 0.9 + 2);
  for (int i = 0; i < 1200; ++i) te.update(5, 5, 20 + i);
  EXPECT_EQ(te.num_of_delteas(), 1000);
  EXPECT_EQ(te.linear_fit_slope(0), 0.0);
}

TEST(OveruseDetector, OverusingNeedsTwentyMsOverTwoDeltasWithARisingTrend) {
  OveruseDetector det;
  // 60 x 0.25 = 15 > 12.5: above the threshold.
  EXPECT_EQ(det.detect(0.25, 10, 60, 0), kBwNormal);  // 5 ms over
  EXPECT_EQ(det.detect(0.25, 10, 60, 1), kBwNormal);  // 15 ms over
  EXPECT_EQ(det.detect(0.25, 10, 60, 2), kBwOverusing);
  // A falling trend above the threshold keeps the state it had.
  OveruseDetector falling;
  falling.detect(0.30, 10, 60, 0);
  falling.detect(0.29, 10, 60, 1);
  EXPECT_EQ(falling.detect(0.28, 10, 60, 2), kBwNormal);
}

TEST(OveruseDetector, UnderusingAndNormalFollowAtOnce) {
  OveruseDetector det;
  EXPECT_EQ(det.detect(-0.25, 10, 60, 0), kBwUnderusing);
  EXPECT_EQ(det.detect(0.0, 10, 60, 1), kBwNormal);
  // Few deltas scale the trend down: 2 x 0.25 is well inside the threshold.
  EXPECT_EQ(det.detect(-0.25, 10, 2, 2), kBwNormal);
}

TEST(OveruseDetector, FewerThanTwoDeltasKeepTheState) {
  OveruseDetector det;
  det.detect(-0.25, 10, 60, 0);
  EXPECT_EQ(det.detect(5.0, 10, 1, 1), kBwNormal);
  EXPECT_EQ(det.state(), kBwUnderusing);
  EXPECT_EQ(det.threshold(), 12.5 + 0.039 * (15 - 12.5) * 0);  // first adaptation: no time
}

TEST(OveruseDetector, ThresholdAdaptation) {
  struct Case {
    double trend;  // already multiplied by the delta count
    int64_t elapsed;
    double threshold;
  };
  const Case cases[] = {
      {12.5 + 16, 50, 12.5},                      // spike: unchanged
      {20, 50, 12.5 + 0.0187 * 7.5 * 50},         // above: k_up
      {20, 500, 12.5 + 0.0187 * 7.5 * 100},       // at most 100 ms worth
      {10, 50, 12.5 + 0.039 * (10 - 12.5) * 50},  // below: k_down
      {0, 100, 6},                                // clamped at 6
  };
  for (const Case& c : cases) {
    OveruseDetector det;
    det.update_threshold(0, 1000);  // stamps the first adaptation
    const double before = det.threshold();
    ASSERT_NEAR(before, 12.5 - 0.039 * 12.5 * 0, 1e-9);
    det.update_threshold(c.trend, 1000 + c.elapsed);
    EXPECT_NEAR(det.threshold(), c.threshold, 1e-9) << c.trend << " " << c.elapsed;
  }
}

std::vector<FeedBackPacket> packets(int64_t first_send, int count, int64_t interval,
                                    int64_t first_arrival, double arrival_interval, uint16_t* seq) {
  std::vector<FeedBackPacket> out;
  for (int i = 0; i < count; ++i) {
    FeedBackPacket p;
    p.sequence_number = (*seq)++;
    p.send_time = first_send + i * interval;
    p.arrival_time = first_arrival + static_cast<int64_t>(i * arrival_interval);
    p.payload_size = 1200;
    out.push_back(p);
  }
  return out;
}

TEST(DelayBaseBwe, EmptyFeedbackChangesNothing) {
  DelayBaseBwe bwe(1000);
  const BweResult r = bwe.incoming({}, 0, 2000);
  EXPECT_FALSE(r.updated);
  EXPECT_EQ(r.target_bitrate, 0u);
  EXPECT_EQ(bwe.consecutive_delayed_feedbacks(), 0);
  EXPECT_EQ(bwe.inter_arrival(), nullptr);
}

TEST(DelayBaseBwe, SixFeedbacksOfOldPacketsHalveTheEstimate) {
  DelayBaseBwe bwe(1000);
  bwe.set_start_bitrate(800000);
  uint16_t seq = 0;
  const std::vector<FeedBackPacket> old = packets(0, 5, 10, 0, 10, &seq);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(bwe.incoming(old, 0, 1000 + i).updated) << i;
  BweResult r = bwe.incoming(old, 0, 1006);
  EXPECT_TRUE(r.updated);
  EXPECT_FALSE(r.probe);
  EXPECT_EQ(r.target_bitrate, 400000u);
  r = bwe.incoming(old, 0, 1007);
  EXPECT_EQ(r.target_bitrate, 200000u);
  // One usable packet clears the count.
  bwe.incoming(packets(1000, 1, 10, 5000, 10, &seq), 0, 1008);
  EXPECT_EQ(bwe.consecutive_delayed_feedbacks(), 0);
  EXPECT_FALSE(bwe.incoming(old, 0, 1009).updated);
}

// A sender paced every 5 ms at 1 Mbit/s whose feedback comes every 50 ms.
class DelayBaseBweFlow : public ::testing::Test {
 protected:
  void SetUp() override { bwe_.set_start_bitrate(1000000); }

  // Runs `feedbacks` feedbacks whose arrival spacing is `stretch` times the
  // send spacing (1: no queue building); returns the last result.
  BweResult run(double stretch, int feedbacks, uint32_t acked) {
    BweResult last;
    for (int f = 0; f < feedbacks; ++f) {
      const std::vector<FeedBackPacket> batch = packets(now_, 10, 5, arrival_, 5 * stretch, &seq_);
      arrival_ += static_cast<int64_t>(10 * 5 * stretch);
      now_ += 50;
      last = bwe_.incoming(batch, acked, now_);
    }
    return last;
  }

  DelayBaseBwe bwe_{0};
  int64_t now_ = 0;
  int64_t arrival_ = 50000;
  uint16_t seq_ = 0;
};

TEST_F(DelayBaseBweFlow, SteadyDelayIncreasesAndGrowingDelayDecreases) {
  BweResult r = run(1.0, 40, 1000000);
  EXPECT_EQ(bwe_.overuse_state(), kBwNormal);
  EXPECT_TRUE(r.updated);
  EXPECT_GT(r.target_bitrate, 1000000u * 1.2);
  // Arrivals 20 % slower than sending: the queue grows.
  bool decreased = false;
  uint32_t before = 0;
  for (int i = 0; i < 40 && !decreased; ++i) {
    before = bwe_.rate_controller().cur_rate();
    r = run(1.2, 1, 1000000);
    decreased = bwe_.overuse_state() == kBwOverusing && r.updated;
  }
  ASSERT_TRUE(decreased);
  EXPECT_EQ(r.target_bitrate, static_cast<uint32_t>(0.85 * before + 0.5));
  EXPECT_EQ(bwe_.rate_controller().region(), kRcNearMax);
}

TEST_F(DelayBaseBweFlow, OveruseWithoutAckedBitrateCutsAQuarterOncePerRtt) {
  bwe_.rtt_update(100);
  run(1.0, 10, 0);
  uint32_t bitrate = bwe_.rate_controller().cur_rate();
  std::vector<int64_t> cuts;
  for (int i = 0; i < 30; ++i) {
    const BweResult r = run(1.5, 1, 0);
    if (bwe_.overuse_state() != kBwOverusing) continue;
    if (r.updated) {
      EXPECT_EQ(r.target_bitrate, std::max(bitrate * 3 / 4, DelayBaseBwe::kMinBitrate));
      cuts.push_back(now_);
    } else {
      EXPECT_EQ(r.target_bitrate, 0u);
    }
    bitrate = bwe_.rate_controller().cur_rate();
  }
  ASSERT_GE(cuts.size(), 2u);
  for (size_t i = 1; i < cuts.size(); ++i) EXPECT_GT(cuts[i] - cuts[i - 1], 100);
}

TEST_F(DelayBaseBweFlow, UnderusingThenNormalMarksAProbe) {
  run(1.0, 10, 0);
  // The queue drains: arrivals closer together than sending.
  bool underused = false;
  for (int i = 0; i < 20 && !underused; ++i) {
    run(0.7, 1, 0);
    underused = bwe_.overuse_state() == kBwUnderusing;
  }
  ASSERT_TRUE(underused);
  bool probe = false;
  for (int i = 0; i < 40 && !probe; ++i) probe = run(1.0, 1, 0).probe;
  EXPECT_TRUE(probe);
}

TEST_F(DelayBaseBweFlow, AQuietGapOfTwoSecondsRestartsGroupingButKeepsTheRate) {
  run(1.0, 30, 0);
  const uint32_t rate = bwe_.rate_controller().cur_rate();
  ASSERT_GT(bwe_.trend_estimator()->num_of_delteas(), 20);
  now_ += 2001;
  run(1.0, 1, 0);
  EXPECT_LT(bwe_.trend_estimator()->num_of_delteas(), 10);
  EXPECT_GE(bwe_.rate_controller().cur_rate(), rate);
}

}  // namespace
}  // namespace qvrtc
