/*
 * Checks how concealment, loss, waiting and discard counts turn into Q14 rates, where 16384 stands
 * for 1.0. Each test feeds samples or events into a fresh calculator, then reads it through the
 * helper or the lifetime getters. Period figures are divided by the samples counted since the last
 * read, so the feeding calls must come before it. Lifetime and operation counters are separate and
 * survive a read.
 */
#include "libqvrtc/src/neteq/statistics_calculator.h"

#include <gtest/gtest.h>

namespace qvrtc_webrtc {
namespace {

// Reading has a side effect: it ends the current period, so a second call sees only what came
// after the first. The 320 samples at 16 kHz are what make buffer_size_ms 20 (320 / 16), and 320
// is also the packet size that scales secondary discards.
NetEqNetworkStatistics Read(StatisticsCalculator& stats, int fs = 16000) {
  NetEqNetworkStatistics out;
  stats.GetNetworkStatistics(fs, 320, 320, &out);
  return out;
}

TEST(StatisticsCalculator, RatesAreQ14OverThePeriodAndReadingStartsANewOne) {
  StatisticsCalculator stats;
  // 100 blocks of 160 give a period of 16000 samples, the divisor of the rates below.
  for (int i = 0; i < 100; ++i) stats.IncreaseCounter(160, 16000);
  stats.LostSamples(160);
  stats.ExpandedVoiceSamples(320, true);
  stats.ExpandedNoiseSamples(160, false);
  stats.AcceleratedSamples(1600);
  stats.PreemptiveExpandedSamples(16000);  // more than the period: capped at 1.0
  const auto first = Read(stats);
  EXPECT_EQ(first.loss_rate_q14, 163);  // 160 x 16384 / 16000
  // Voice and noise concealment are summed and the fraction dropped: (320 + 160) x 16384 / 16000 =
  // 491.52. The speech rate below counts only the 320 voice samples.
  EXPECT_EQ(first.expand_rate_q14, 491);
  EXPECT_EQ(first.speech_expand_rate_q14, 327);
  EXPECT_EQ(first.accelerate_rate_q14, 1638);
  EXPECT_EQ(first.preemptive_rate_q14, 16384);
  EXPECT_EQ(first.buffer_size_ms, 20);
  const auto second = Read(stats);
  EXPECT_EQ(second.loss_rate_q14, 0);
  EXPECT_EQ(second.expand_rate_q14, 0);
  EXPECT_EQ(second.accelerate_rate_q14, 0);
  EXPECT_EQ(second.mean_waiting_ms, -1);
  EXPECT_EQ(second.buffer_size_ms, 20);
  // Two concealment calls but one event, because only the first passed true.
  EXPECT_EQ(stats.GetLifetimeStatistics().concealment_events, 1u);
  EXPECT_EQ(stats.GetOperationsAndState().accelerate_samples, 1600u);
}

TEST(StatisticsCalculator, NegativeCorrectionsWaitForLaterConcealment) {
  StatisticsCalculator stats;
  stats.ExpandedVoiceSamples(80, true);
  stats.ExpandedVoiceSamplesCorrection(-50);
  // Lifetime totals never go down, so the -50 is held back and the total stays at 80. The next 80
  // samples absorb it: 80 + 80 - 50 = 110.
  EXPECT_EQ(stats.GetLifetimeStatistics().concealed_samples, 80u);
  EXPECT_EQ(stats.GetLifetimeStatistics().voice_concealed_samples, 80u);
  stats.ExpandedVoiceSamples(80, false);
  EXPECT_EQ(stats.GetLifetimeStatistics().concealed_samples, 110u);
  EXPECT_EQ(stats.GetLifetimeStatistics().voice_concealed_samples, 110u);
  // The period counter is floored at zero.
  stats.ExpandedNoiseSamplesCorrection(-1000);
  for (int i = 0; i < 10; ++i) stats.IncreaseCounter(160, 16000);
  EXPECT_EQ(Read(stats).speech_expand_rate_q14, 110 * 16384 / 1600);
  // The -1000 above is still pending, so 500 new samples only use up part of it and the lifetime
  // total does not move.
  stats.ExpandedNoiseSamples(500, false);
  EXPECT_EQ(stats.GetLifetimeStatistics().concealed_samples, 110u);
}

TEST(StatisticsCalculator, WaitingTimesGiveMeanMedianMinAndMax) {
  StatisticsCalculator stats;
  for (int w : {10, 40, 20, 30}) stats.StoreWaitingTime(w);
  auto out = Read(stats);
  // With an even count the median is the mean of the two middle values, (20 + 30) / 2.
  EXPECT_EQ(out.median_waiting_ms, 25);
  EXPECT_EQ(out.mean_waiting_ms, 25);
  EXPECT_EQ(out.min_waiting_ms, 10);
  EXPECT_EQ(out.max_waiting_ms, 40);
  for (int w = 0; w <= 100; ++w) stats.StoreWaitingTime(w);  // 101 times
  out = Read(stats);
  // Only the latest 100 waiting times are kept, so the 101st push drops the 0 and the minimum
  // becomes 1.
  EXPECT_EQ(out.min_waiting_ms, 1);
  EXPECT_EQ(out.max_waiting_ms, 100);
  EXPECT_EQ(stats.GetOperationsAndState().last_waiting_ms, 100u);
}

TEST(StatisticsCalculator, PeriodEndsAfterSixtySecondsWithoutAReport) {
  StatisticsCalculator stats;
  stats.LostSamples(160);
  // 6000 x 160 is 960000 samples, exactly 60 s at 16 kHz, which still keeps the loss. One block
  // more, as in the copy, starts a new period and clears it.
  for (int i = 0; i < 6000; ++i) stats.IncreaseCounter(160, 16000);
  StatisticsCalculator copy;
  copy.LostSamples(160);
  for (int i = 0; i < 6001; ++i) copy.IncreaseCounter(160, 16000);
  EXPECT_GT(Read(stats).loss_rate_q14, 0);
  EXPECT_EQ(Read(copy).loss_rate_q14, 0);
  EXPECT_EQ(copy.GetLifetimeStatistics().samples_received, 6001u * 160u);
}

TEST(StatisticsCalculator, SecondaryDiscardsWithoutDecodesAreAllDiscarded) {
  StatisticsCalculator stats;
  stats.SecondaryPacketsDiscarded(2);
  EXPECT_EQ(Read(stats).secondary_discarded_rate_q14, 16384);
  stats.SecondaryPacketsDiscarded(1);
  stats.SecondaryDecodedSamples(960);
  // One discarded packet counts as 320 samples: 320 / (320 + 960) is a quarter. The two earlier
  // discards are gone because the previous read cleared them.
  EXPECT_EQ(Read(stats).secondary_discarded_rate_q14, 320 * 16384 / 1280);
}

TEST(StatisticsCalculator, LifetimeCountersOnlyGrow) {
  StatisticsCalculator stats;
  stats.ReceivedPacket();
  stats.RelativePacketArrivalDelay(15);
  stats.JitterBufferDelay(160, 30);
  stats.LogDelayedPacketOutageEvent(480, 16000);
  stats.FlushedPacketBuffer();
  stats.PacketsDiscarded(3);
  const auto life = stats.GetLifetimeStatistics();
  EXPECT_EQ(life.packets_received, 1u);
  EXPECT_EQ(life.arrival_delay_ms_sum, 15u);
  // The delay is weighted by samples: 160 x 30 ms.
  EXPECT_EQ(life.buffer_delay_ms_sum, 4800u);
  EXPECT_EQ(life.emitted_samples, 160u);
  EXPECT_EQ(life.outage_samples, 480u);
  Read(stats);
  const auto ops = stats.GetOperationsAndState();
  EXPECT_EQ(ops.buffer_flushes, 1u);
  EXPECT_EQ(ops.discarded_primary_packets, 3u);
  EXPECT_EQ(stats.GetLifetimeStatistics().packets_received, 1u);
}

}  // namespace
}  // namespace qvrtc_webrtc
