/*
 * Checks AimdRateController by feeding it a detector state, an incoming bitrate and a time, then
 * comparing the estimate it returns. Normal input leads from hold to increase, overuse cuts the
 * estimate and ends in hold, and underuse keeps it. An overuse also records the incoming bitrate
 * as an average maximum, which decides whether later growth is a small addition or a
 * multiplication. Time is an argument, so nothing waits. Most tests set a start bitrate first,
 * because a controller without one goes through a separate five-second start phase.
 */
#include "libqvrtc/src/estimator/aimd_rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qvrtc {
namespace {

RateControlInput input(BandWidthUsage state, uint32_t incoming = 0) {
  RateControlInput in;
  in.state = state;
  in.incoming_bitrate = incoming;
  return in;
}

// Works on its own copy of the input because update() writes to it; a test that needs the written
// value has to call update() directly.
uint32_t step(AimdRateController& rc, BandWidthUsage state, uint32_t incoming, int64_t now) {
  RateControlInput in = input(state, incoming);
  return rc.update(in, now);
}

TEST(AimdRateController, FirstIncreaseAfterHoldAddsOneKbpsWhenTheMaximumIsUnknown) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(500000);
  EXPECT_EQ(rc.state(), kRcHold);
  // The incoming bitrate of 1 is deliberate: 0 would count as missing and be replaced by the
  // current estimate, while 1 is too small to lift the result.
  EXPECT_EQ(step(rc, kBwNormal, 1, 1000), 501000u);
  EXPECT_EQ(rc.state(), kRcIncrease);
  EXPECT_EQ(rc.region(), kRcMaxUnknown);
}

TEST(AimdRateController, FirstIncreaseNearTheMaximumAddsNothing) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(1000000);
  EXPECT_EQ(step(rc, kBwOverusing, 1000000, 1000), 850000u);
  EXPECT_EQ(rc.region(), kRcNearMax);
  EXPECT_EQ(step(rc, kBwNormal, 1, 5000), 850000u);  // hold -> increase stamps the change now
  // Then about one packet per response time: 850 kbit/s at RTT 200 -> 11805 bit/s per second.
  EXPECT_EQ(rc.get_near_max_increase_rate_bps(), 11805u);
  EXPECT_EQ(step(rc, kBwNormal, 1, 6000), 850000u + 11805u);
}

TEST(AimdRateController, MultipliesByAboutOnePointTwoPerSecond) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(1000000);
  uint32_t bitrate = 0;
  // The ten steps have to compound: about 1.018 each gives 1.2 after a second. A flat 2 % each
  // would reach 1.219 and miss the 0.2 % tolerance.
  for (int64_t t = 0; t <= 1000; t += 100) bitrate = step(rc, kBwNormal, 0, t);
  // The first step adds 1000 bit/s; the ten after it make up one second.
  EXPECT_NEAR(bitrate, 1001000 * 1.2, 1001000 * 1.2 * 0.002);
}

TEST(AimdRateController, NeverBelowTheIncomingBitrateWhileIncreasing) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(300000);
  // The first increase alone would give 301000, so the 700000 can only come from the incoming
  // bitrate.
  EXPECT_EQ(step(rc, kBwNormal, 700000, 0), 700000u);
  // The same holds against the maximum: clamped.
  EXPECT_EQ(step(rc, kBwNormal, 20000000, 100), 12800000u);
}

TEST(AimdRateController, DecreaseIsEightyFivePercentOfTheEstimateAndEndsInHold) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(1000000);
  // The cut applies to the estimate of 1000000, not to the incoming 600000, which would give
  // 510000. The incoming bitrate goes into the average maximum instead.
  EXPECT_EQ(step(rc, kBwOverusing, 600000, 0), 850000u);
  EXPECT_EQ(rc.state(), kRcHold);
  EXPECT_EQ(rc.region(), kRcNearMax);
  EXPECT_FLOAT_EQ(rc.avg_max_bitrate_kbps(), 600.0f);
  EXPECT_EQ(rc.time_last_change(), 0);
  // Clamped at the minimum.
  AimdRateController low(12800000, 64000);
  low.set_start_bitrate(70000);
  // 0.85 x 70000 is 59500, below the minimum of 64000.
  EXPECT_EQ(step(low, kBwOverusing, 0, 0), 64000u);
}

TEST(AimdRateController, StateTableOfUpdate) {
  struct Case {
    RateControlState from;
    BandWidthUsage input;
    RateControlState to;
  };
  // Decrease lasts one update: it always ends in hold.
  const Case cases[] = {
      {kRcHold, kBwNormal, kRcIncrease},     {kRcHold, kBwUnderusing, kRcHold},
      {kRcHold, kBwOverusing, kRcHold},      {kRcIncrease, kBwNormal, kRcIncrease},
      {kRcIncrease, kBwUnderusing, kRcHold}, {kRcIncrease, kBwOverusing, kRcHold},
  };
  for (const Case& c : cases) {
    AimdRateController rc(12800000, 64000);
    rc.set_start_bitrate(1000000);
    // A new controller is in hold, and one normal update is enough to reach increase. It also
    // raises the rate to 1001000, which is why the expectations below use the rate read
    // afterwards.
    if (c.from == kRcIncrease) step(rc, kBwNormal, 0, 0);
    ASSERT_EQ(rc.state(), c.from);
    const uint32_t before = rc.cur_rate();
    const uint32_t after = step(rc, c.input, 0, 100);
    EXPECT_EQ(rc.state(), c.to) << c.from << " " << c.input;
    if (c.input == kBwUnderusing) {
      EXPECT_EQ(after, before);
    } else if (c.input == kBwOverusing) {
      // The 0.5 rounds to the nearest bit/s: 850000 when starting in hold, 850850 when starting in
      // increase.
      EXPECT_EQ(after, static_cast<uint32_t>(0.85 * before + 0.5));
    }
  }
}

TEST(AimdRateController, MaximumAverageAndItsVariance) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(2000000);
  step(rc, kBwOverusing, 1000000, 0);
  EXPECT_FLOAT_EQ(rc.avg_max_bitrate_kbps(), 1000.0f);
  EXPECT_FLOAT_EQ(rc.var_max_bitrate_kbps(), 0.4f);  // 0.95 x 0.4 + 0, clamped up to 0.4
  // Within three deviations (sqrt(1000 x 0.4) = 20 kbit/s): averaged.
  step(rc, kBwOverusing, 960000, 1000);
  // 950 + 48 = 998. The variance then uses the distance from this new average, 38 kbit/s: 0.38 +
  // 0.05 x 1444 / 998 is about 0.45, inside the clamp.
  const float avg = 0.95f * 1000 + 0.05f * 960;
  EXPECT_FLOAT_EQ(rc.avg_max_bitrate_kbps(), avg);
  EXPECT_FLOAT_EQ(rc.var_max_bitrate_kbps(),
                  std::clamp(0.95f * 0.4f + 0.05f * (avg - 960) * (avg - 960) / avg, 0.4f, 2.5f));
  // Far below it: the average starts again from the new value.
  step(rc, kBwOverusing, 500000, 2000);
  EXPECT_FLOAT_EQ(rc.avg_max_bitrate_kbps(), 500.0f);
  // Far above it while increasing: the maximum is unknown again.
  step(rc, kBwNormal, 1, 3000);
  EXPECT_EQ(rc.region(), kRcNearMax);
  // 900 kbit/s is beyond three deviations above 500 even at the largest variance: 3 x sqrt(500 x
  // 2.5) is about 106. The average goes back to -1, its mark for unknown.
  step(rc, kBwNormal, 900000, 3100);
  EXPECT_EQ(rc.region(), kRcMaxUnknown);
  EXPECT_EQ(rc.avg_max_bitrate_kbps(), -1.0f);
}

TEST(AimdRateController, ReductionIntervalIsTheRttWithinTenAndTwoHundredMs) {
  struct Case {
    uint32_t rtt;
    int64_t interval;
  };
  for (const Case& c : {Case{0, 10}, Case{50, 50}, Case{5000, 200}}) {
    AimdRateController rc(12800000, 64000);
    rc.set_rtt(c.rtt);
    rc.set_estimate(1000000, 1000);
    // 600000 is above half the estimate, so only the elapsed time decides here. The comparison is
    // strict: exactly one interval is not yet enough.
    EXPECT_FALSE(rc.time_to_reduce_further(1000 + c.interval, 600000)) << c.rtt;
    EXPECT_TRUE(rc.time_to_reduce_further(1000 + c.interval + 1, 600000)) << c.rtt;
    // A collapse of the incoming bitrate below half the estimate: at once.
    EXPECT_TRUE(rc.time_to_reduce_further(1000, 499999)) << c.rtt;
  }
}

TEST(AimdRateController, LimitsMoveTheCurrentBitrate) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(500000);
  rc.set_min_bitrate(800000);
  EXPECT_EQ(rc.cur_rate(), 800000u);
  rc.set_max_bitrate(600000);
  EXPECT_EQ(rc.cur_rate(), 600000u);
  rc.set_estimate(-5, 0);
  EXPECT_EQ(rc.cur_rate(), 600000u);  // minimum first, then the maximum wins
  rc.set_max_bitrate(12800000);
  // 2^40 does not fit in 32 bits and its low word is 0. Narrowing before clamping would end at the
  // minimum instead of the maximum.
  rc.set_estimate(int64_t{1} << 40, 0);
  EXPECT_EQ(rc.cur_rate(), 12800000u);
}

TEST(AimdRateController, UninitializedTakesTheIncomingBitrateAfterFiveSeconds) {
  AimdRateController rc(12800000, 64000);
  EXPECT_FALSE(rc.init());
  step(rc, kBwOverusing, 0, 0);  // overuse before any bitrate: nothing
  EXPECT_EQ(rc.cur_rate(), 0u);
  EXPECT_EQ(rc.state(), kRcHold);
  step(rc, kBwUnderusing, 400000, 100);  // first incoming estimate at 100
  EXPECT_FALSE(rc.init());
  EXPECT_EQ(rc.cur_rate(), 64000u);  // held, clamped to the limits
  // Exactly 5000 ms after the first incoming bitrate is still too early; one millisecond more ends
  // the phase. The estimate then becomes the latest incoming value, 450000, not the first.
  step(rc, kBwUnderusing, 400000, 5100);
  EXPECT_FALSE(rc.init());
  EXPECT_EQ(step(rc, kBwUnderusing, 450000, 5101), 450000u);
  EXPECT_TRUE(rc.init());
}

TEST(AimdRateController, MissingIncomingBitrateIsTheCurrentOne) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(1000000);
  RateControlInput in = input(kBwOverusing, 0);
  rc.update(in, 0);
  EXPECT_EQ(in.incoming_bitrate, 1000000u);
  EXPECT_FLOAT_EQ(rc.avg_max_bitrate_kbps(), 1000.0f);
}

TEST(AimdRateController, NearMaxIncreaseRate) {
  AimdRateController rc(12800000, 64000);
  EXPECT_EQ(rc.get_near_max_increase_rate_bps(), 4000u);  // nothing established yet
  rc.set_start_bitrate(1000000);
  // 33333 bits a frame in 5 packets of 6667 bits, one per (200 + 100) x 2 ms.
  EXPECT_EQ(rc.get_near_max_increase_rate_bps(), 11111u);
  rc.set_rtt(0);
  // With no RTT the same 6667-bit packet goes out every 200 ms.
  EXPECT_EQ(rc.get_near_max_increase_rate_bps(), 33333u);
  rc.set_start_bitrate(100000);
  // Adding 100 ms to this RTT in 32 bits would wrap to 99 and give a rate of about 8400 bit/s; the
  // expected result is the floor of 4000.
  rc.set_rtt(UINT32_MAX);
  EXPECT_EQ(rc.get_near_max_increase_rate_bps(), 4000u);
}

TEST(AimdRateControllerDeathTest, UsageOutsideTheEnumIsFatal) {
  AimdRateController rc(12800000, 64000);
  rc.set_start_bitrate(1000000);
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its error
  // output, so the message must name the function first and the source path after it.
  EXPECT_DEATH(step(rc, static_cast<BandWidthUsage>(3), 0, 0),
               "change_bitrate.*libqvrtc/src/estimator/aimd_rate_controller");
}

}  // namespace
}  // namespace qvrtc
