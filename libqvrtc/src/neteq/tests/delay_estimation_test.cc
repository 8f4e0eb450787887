// The histogram, the delay-peak detector and the delay manager over
// synthetic arrival schedules.
#include <gtest/gtest.h>

#include <numeric>

#include "libqvrtc/src/neteq/delay_manager.h"
#include "libqvrtc/src/neteq/delay_peak_detector.h"
#include "libqvrtc/src/neteq/histogram.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {
namespace {

constexpr int kQ95 = 1020054733;
constexpr int kOne = 1 << 30;

int64_t Sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), int64_t{0}); }

TEST(Histogram, ResetGivesHalvingProbabilitiesAndQuantileFour) {
  Histogram histogram(65, 32745);
  histogram.Reset();
  const auto buckets = histogram.buckets();
  EXPECT_EQ(buckets[0], 8193 * 65536);
  EXPECT_EQ(buckets[1], 1 << 28);
  EXPECT_EQ(buckets[13], 1 << 16);
  EXPECT_EQ(buckets[14], 0);
  EXPECT_EQ(Sum(buckets), kOne);
  EXPECT_EQ(histogram.Quantile(kQ95), 4);
}

TEST(Histogram, FirstAddTakesAllTheMassThenForgetsSlowly) {
  Histogram histogram(65, 32745);
  histogram.Reset();
  histogram.Add(3);
  EXPECT_EQ(histogram.buckets()[3], kOne);
  EXPECT_EQ(Sum(histogram.buckets()), kOne);
  EXPECT_EQ(histogram.Quantile(kQ95), 3);
  EXPECT_EQ(histogram.forget_factor(), 8187);
  histogram.Add(1);
  EXPECT_EQ(histogram.buckets()[1], (32768 - 8187) << 15);
  EXPECT_EQ(histogram.buckets()[3], static_cast<int>((int64_t{kOne} * 8187) >> 15));
  EXPECT_EQ(Sum(histogram.buckets()), kOne);
  EXPECT_EQ(histogram.forget_factor(), 14327);
  for (int i = 0; i < 1000; ++i) {
    histogram.Add(i % 7);
    ASSERT_EQ(Sum(histogram.buckets()), kOne) << i;
  }
}

TEST(Histogram, QuantileStaysWithinOneAndTheLastBucket) {
  Histogram histogram(65, 32745);
  histogram.Reset();
  histogram.Add(0);
  EXPECT_EQ(histogram.Quantile(kQ95), 1);
  histogram.Reset();
  histogram.Add(64);
  EXPECT_EQ(histogram.Quantile(kQ95), 64);
}

TEST(Histogram, ScaleBucketsKeepsTheMass) {
  const std::vector<int> buckets = {kOne / 2, kOne / 4, kOne / 8, kOne / 8, 0, 0};
  EXPECT_EQ(Histogram::ScaleBuckets(buckets, 20, 20), buckets);
  // Twice the width: pairs merge.
  EXPECT_EQ(Histogram::ScaleBuckets(buckets, 10, 20),
            (std::vector<int>{kOne / 2 + kOne / 4, kOne / 4, 0, 0, 0, 0}));
  // Half the width: each bucket spreads over two.
  const auto halved = Histogram::ScaleBuckets(buckets, 20, 10);
  EXPECT_EQ(Sum(halved), kOne);
  EXPECT_EQ(halved[0], kOne / 4);
  EXPECT_EQ(halved[1], kOne / 4);
}

class PeakDetectorTest : public ::testing::Test {
 protected:
  void Advance(int ms) {
    for (int i = 0; i < ms / 10; ++i) timer_.Increment();
  }
  TickTimer timer_;
  DelayPeakDetector detector_{&timer_, false};
};

TEST_F(PeakDetectorTest, ThresholdFollowsThePacketLength) {
  const int cases[][2] = {{10, 7}, {20, 3}, {30, 2}, {40, 1}, {78, 1}, {79, 0}};
  for (const auto& c : cases) {
    detector_.SetPacketAudioLength(c[0]);
    EXPECT_EQ(detector_.peak_detection_threshold(), c[1]) << c[0];
  }
  detector_.SetPacketAudioLength(0);
  EXPECT_EQ(detector_.peak_detection_threshold(), 0);
}

TEST_F(PeakDetectorTest, ThreePeaksTwoSecondsApartAreFoundUntilFourSecondsPass) {
  detector_.SetPacketAudioLength(20);
  // Target 4, threshold 3: 7 is no peak, 8 is.
  EXPECT_FALSE(detector_.Update(7, false, 4));
  EXPECT_EQ(detector_.num_peaks(), 0u);
  EXPECT_FALSE(detector_.Update(8, false, 4));  // starts the period
  Advance(2000);
  EXPECT_FALSE(detector_.Update(9, false, 4));  // first period
  EXPECT_EQ(detector_.num_peaks(), 1u);
  Advance(2000);
  EXPECT_TRUE(detector_.Update(10, false, 4));
  EXPECT_EQ(detector_.MaxPeakHeight(), 10);
  EXPECT_EQ(detector_.MaxPeakPeriod(), 2000u);
  Advance(4000);
  EXPECT_TRUE(detector_.Update(1, false, 4));
  Advance(10);
  EXPECT_FALSE(detector_.Update(1, false, 4));
}

TEST_F(PeakDetectorTest, PeakAfterTwentySecondsStartsOver) {
  detector_.SetPacketAudioLength(20);
  detector_.Update(8, false, 4);
  Advance(1000);
  detector_.Update(8, false, 4);
  Advance(1000);
  EXPECT_TRUE(detector_.Update(8, false, 4));
  Advance(20010);
  EXPECT_FALSE(detector_.Update(8, false, 4));
  EXPECT_EQ(detector_.num_peaks(), 0u);
  EXPECT_EQ(detector_.MaxPeakHeight(), -1);
}

TEST_F(PeakDetectorTest, ReorderedPacketsAreIgnoredWhenAsked) {
  DelayPeakDetector rtx(&timer_, true);
  rtx.SetPacketAudioLength(20);
  rtx.Update(20, true, 4);
  Advance(100);
  rtx.Update(20, true, 4);
  EXPECT_EQ(rtx.num_peaks(), 0u);
}

// Drives a delay manager with 20 ms packets at 8 kHz; arrivals are given in
// ms and turned into ticks of the jitter buffer's clock.
class DelayManagerTest : public ::testing::Test {
 protected:
  static constexpr int kFs = 8000;
  static constexpr int kPacketMs = 20;
  static constexpr uint32_t kTsPerPacket = kFs / 1000 * kPacketMs;

  void Create(size_t capacity = 200, bool rtx = false) {
    detector_ = std::make_unique<DelayPeakDetector>(&timer_, rtx);
    dm_ = DelayManager::Create(capacity, 0, rtx, detector_.get(), &timer_, &stats_);
    ASSERT_EQ(dm_->SetPacketAudioLength(kPacketMs), 0);
  }
  void AdvanceTo(int ms) {
    while (now_ms_ + 10 <= ms) {
      timer_.Increment();
      now_ms_ += 10;
    }
  }
  // Packet `seq` arrives at `arrival_ms`.
  int Insert(uint16_t seq, int arrival_ms) {
    AdvanceTo(arrival_ms);
    return dm_->Update(seq, static_cast<uint32_t>(seq) * kTsPerPacket, kFs);
  }

  TickTimer timer_;
  StatisticsCalculator stats_;
  std::unique_ptr<DelayPeakDetector> detector_;
  std::unique_ptr<DelayManager> dm_;
  int now_ms_ = 0;
};

TEST_F(DelayManagerTest, FirstPacketOnlyStartsTheMeasurement) {
  Create();
  const auto before = dm_->histogram().buckets();
  EXPECT_EQ(Insert(0, 0), 0);
  EXPECT_EQ(dm_->TargetLevel(), 1024);
  EXPECT_EQ(dm_->histogram().buckets(), before);
}

TEST_F(DelayManagerTest, OnTimePacketsAndLossesCountAsOnePacket) {
  Create();
  Insert(0, 0);
  Insert(1, 20);
  EXPECT_EQ(dm_->histogram().buckets()[1], kOne);
  EXPECT_EQ(dm_->TargetLevel(), 256);
  // Sequence number skips by 2, arriving 40 ms later: lost, not late.
  Insert(3, 60);
  EXPECT_GT(dm_->histogram().buckets()[1], kOne - (kOne >> 4));
  EXPECT_EQ(dm_->histogram().buckets()[2], 0);
  EXPECT_DOUBLE_EQ(dm_->EstimatedClockDriftPpm(), 0.0);
}

TEST_F(DelayManagerTest, RejectsNonPositiveRatesAndLengths) {
  Create();
  EXPECT_EQ(dm_->Update(0, 0, 0), -1);
  EXPECT_EQ(dm_->Update(0, 0, -8000), -1);
  EXPECT_EQ(dm_->SetPacketAudioLength(0), -1);
  EXPECT_EQ(dm_->packet_len_ms(), kPacketMs);
}

TEST_F(DelayManagerTest, ReorderedPacketAddsItsDistanceAndSkipsTheHistory) {
  Create();
  Insert(0, 0);
  Insert(1, 20);
  Insert(3, 40);  // 2 was lost or late
  const uint64_t before = stats_.GetLifetimeStatistics().arrival_delay_ms_sum;
  Insert(2, 60);  // it arrives late: 20 ms and one place behind
  // iat 20 ms + 2 packets of distance = 60 ms; its delay over one packet
  // is reported alone.
  EXPECT_EQ(stats_.GetLifetimeStatistics().arrival_delay_ms_sum - before, 40u);
  EXPECT_GT(dm_->histogram().buckets()[3], 0);
}

TEST_F(DelayManagerTest, RtxHandlingKeepsTheMeasurementForTenReorderedPackets) {
  struct Case {
    bool rtx;
    int reordered;
    int bucket;  // where the next packet lands
  };
  // Retransmissions 10 ms apart after packet 100; packet 101 then comes 20 ms
  // after the last of them.
  for (const Case c : {Case{true, 10, 6}, Case{true, 11, 0}, Case{false, 10, 0}}) {
    Create(200, c.rtx);
    const int start = now_ms_;
    Insert(100, start);
    int t = start;
    for (int i = 0; i < c.reordered; ++i) {
      t += 10;
      Insert(static_cast<uint16_t>(100 - c.reordered + i), t);
    }
    const auto before = dm_->histogram().buckets();
    Insert(101, t + 20);
    EXPECT_GT(dm_->histogram().buckets()[c.bucket], before[c.bucket])
        << c.rtx << " " << c.reordered;
  }
}

TEST_F(DelayManagerTest, TargetStaysWithinBufferAndDelayBounds) {
  Create(/*capacity=*/50);
  Insert(0, 0);
  // Long pauses: every packet 2 s after the previous.
  for (uint16_t seq = 1; seq < 40; ++seq) Insert(seq, seq * 2000);
  EXPECT_EQ(dm_->TargetLevel(), 9600);  // 37.5 packets
  EXPECT_TRUE(dm_->SetMaximumDelay(200));
  Insert(40, 80000 + 2000);
  EXPECT_EQ(dm_->TargetLevel(), 10 * 256);
  EXPECT_TRUE(dm_->SetMaximumDelay(0));
  // A minimum delay raises a quiet stream's target.
  Create();
  EXPECT_TRUE(dm_->SetMinimumDelay(100));
  Insert(0, 100000);
  Insert(1, 100020);
  EXPECT_EQ(dm_->TargetLevel(), 5 * 256);
}

TEST_F(DelayManagerTest, DelayLimitsAreChecked) {
  Create();
  EXPECT_TRUE(dm_->SetMaximumDelay(0));
  EXPECT_FALSE(dm_->SetMaximumDelay(10));  // under one packet
  EXPECT_TRUE(dm_->SetMaximumDelay(20));
  EXPECT_FALSE(dm_->SetMinimumDelay(40));  // above the maximum
  EXPECT_TRUE(dm_->SetMaximumDelay(0));
  EXPECT_TRUE(dm_->SetMinimumDelay(40));
  EXPECT_FALSE(dm_->SetMaximumDelay(30));  // below the minimum
  EXPECT_FALSE(dm_->SetMinimumDelay(-1));
  EXPECT_FALSE(dm_->SetBaseMinimumDelay(10001));
  EXPECT_TRUE(dm_->SetBaseMinimumDelay(10000));
  EXPECT_EQ(dm_->GetBaseMinimumDelay(), 10000);
  // The base minimum is clamped to three quarters of the buffer (200 x 20 ms).
  EXPECT_EQ(dm_->effective_minimum_delay_ms(), 3000);
  EXPECT_FALSE(dm_->SetBaseMinimumDelay(-1));
}

TEST_F(DelayManagerTest, BufferLimitsUseTwentyMsOrAnUnknownLength) {
  Create();
  int lower = 0, higher = 0;
  dm_->BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 768);
  EXPECT_EQ(higher, 768 + 256);  // 20 ms is one packet
  dm_->Reset();
  dm_->BufferLimits(&lower, &higher);
  EXPECT_EQ(higher, 768 + 32767);
}

TEST_F(DelayManagerTest, JitteredArrivalsRaiseTheTarget) {
  Create();
  // Bursts of three packets every 60 ms.
  for (uint16_t seq = 0; seq < 300; ++seq) Insert(seq, (seq / 3) * 60);
  EXPECT_GE(dm_->TargetLevel(), 3 * 256);
  EXPECT_LE(dm_->TargetLevel(), 4 * 256);
}

TEST_F(DelayManagerTest, ClockDriftHasTheSignOfTheSenderClock) {
  // One packet in ten arrives a packet late (a slow sender) or together with
  // the one before (a fast sender): mean inter-arrival 1.1 or 0.9 packets.
  for (const int shift : {1, -1}) {
    Create();
    int t = now_ms_;
    for (uint16_t seq = 0; seq < 2000; ++seq) {
      t += kPacketMs;
      if (seq % 10 == 0) t += shift * kPacketMs;
      Insert(seq, t);
    }
    const double ppm = dm_->EstimatedClockDriftPpm();
    EXPECT_NEAR(ppm, shift * 100000.0, 30000.0) << shift;
  }
}

TEST_F(DelayManagerTest, CngFlagMovesThroughItsThreeStates) {
  Create();
  EXPECT_EQ(dm_->last_pack_cng_or_dtmf(), 1);
  dm_->LastDecodedWasCngOrDtmf(false);
  EXPECT_EQ(dm_->last_pack_cng_or_dtmf(), -1);
  dm_->set_last_pack_cng_or_dtmf(0);
  dm_->LastDecodedWasCngOrDtmf(false);
  EXPECT_EQ(dm_->last_pack_cng_or_dtmf(), 0);
  dm_->LastDecodedWasCngOrDtmf(true);
  EXPECT_EQ(dm_->last_pack_cng_or_dtmf(), 1);
}

TEST_F(DelayManagerTest, RepeatedPeaksRaiseTheTargetToTheHighestPeak) {
  Create();
  int t = 0;
  uint16_t seq = 0;
  Insert(seq++, t);
  for (int burst = 0; burst < 4; ++burst) {
    for (int i = 0; i < 100; ++i) Insert(seq++, t += kPacketMs);
    // A 300 ms stall, then the stalled packets arrive together.
    t += 300;
    Insert(seq++, t);
  }
  EXPECT_TRUE(dm_->PeakFound());
  EXPECT_GE(dm_->TargetLevel(), 15 * 256);
}

}  // namespace
}  // namespace qvrtc_webrtc
