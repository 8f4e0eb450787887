/*
 * Checks a tick counter with the stopwatches and countdowns made from it, and the ordering of
 * wrapping sequence numbers and timestamps. Time moves only when a test calls Increment, so the
 * results do not depend on a real clock. The ordering tests run tables of pairs around the wrap
 * and around half the number range.
 */
#include "libqvrtc/src/neteq/tick_timer.h"

#include <gtest/gtest.h>

#include "libqvrtc/src/neteq/sequence_order.h"

namespace qvrtc_webrtc {
namespace {

TEST(TickTimer, StartsAtZeroWithTenMsTicks) {
  TickTimer timer;
  EXPECT_EQ(timer.ticks(), 0u);
  EXPECT_EQ(timer.ms_per_tick(), 10);
  timer.Increment();
  EXPECT_EQ(timer.ticks(), 1u);
}

TEST(TickTimer, StopwatchMeasuresFromItsCreation) {
  TickTimer timer;
  for (int i = 0; i < 5; ++i) timer.Increment();
  // Created at tick 5, so it reads 8 - 5 = 3 ticks, or 30 ms, after three more.
  auto stopwatch = timer.GetNewStopwatch();
  EXPECT_EQ(stopwatch->ElapsedTicks(), 0u);
  EXPECT_EQ(stopwatch->ElapsedMs(), 0u);
  for (int i = 0; i < 3; ++i) timer.Increment();
  EXPECT_EQ(stopwatch->ElapsedTicks(), 3u);
  EXPECT_EQ(stopwatch->ElapsedMs(), 30u);
}

TEST(TickTimer, CountdownFinishesAtItsLimit) {
  TickTimer timer;
  // A limit of zero is reached at once, without any tick.
  EXPECT_TRUE(timer.GetNewCountdown(0)->Finished());
  auto countdown = timer.GetNewCountdown(2);
  EXPECT_FALSE(countdown->Finished());
  timer.Increment();
  EXPECT_FALSE(countdown->Finished());
  timer.Increment();
  EXPECT_TRUE(countdown->Finished());
  timer.Increment();
  EXPECT_TRUE(countdown->Finished());
}

TEST(SequenceOrder, SequenceNumbersAcrossTheWrap) {
  struct Case {
    uint16_t a, b;
    bool newer;
  };
  // A number is newer when it is less than half the range ahead, modulo 65536: 100 is 136 ahead of
  // 65500. At exactly 32768 apart both directions are equal, so the larger value wins, which keeps
  // the answer from being true both ways. Equal numbers are not newer.
  const Case cases[] = {
      {1, 0, true},     {0, 1, false},     {0, 65535, true},      {65535, 0, false},
      {32768, 0, true}, {0, 32768, false}, {32767, 0, true},      {32769, 0, false},
      {0, 32769, true}, {7, 7, false},     {65535, 65535, false}, {100, 65500, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerSequenceNumber(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(SequenceOrder, TimestampsAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool newer;
  };
  // The same rule on 32 bits, with the tie at 0x80000000.
  const Case cases[] = {
      {1, 0, true},           {0, 0xFFFFFFFF, true},  {0xFFFFFF00, 0x100, false},
      {0x80000000, 0, true},  {0, 0x80000000, false}, {0x7FFFFFFF, 0, true},
      {0x80000001, 0, false}, {12345, 12345, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerTimestamp(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qvrtc_webrtc
