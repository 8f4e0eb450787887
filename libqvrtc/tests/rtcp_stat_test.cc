// RTCP statistics and the helpers beneath them: sequence order, interval
// accumulator, running statistics, receive window.
#include "libqvrtc/src/rtcp_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/interval_stat.h"
#include "libqvrtc/src/math_stat.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/simple_receive_stat.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

// Exercises the receive side of RTCP statistics from the bottom up. Sequence comparison, the
// interval accumulator and the running mean are checked alone, then the receive window that turns
// arrivals into loss and delay shares, and finally the class that combines them with report data.
// Window tests feed arrivals with explicit ticks and then evaluate at a chosen later tick, so the
// results are exact. The RTCP tests instead advance a manual tick clock installed by the fixture,
// while round-trip checks also read the real NTP clock and accept a range. Log text is compared
// where a refusal has to be told apart from another.
TEST(UnsignedCompareTest, WrapAroundOrder) {
  struct Case {
    uint16_t a, b;
    int result;
  };
  // The result is 1 when b lies less than half the range ahead of a, counted modulo 65536: from
  // 65535 to 0 is one step, so b is later. At exactly 32768 steps neither order is later and both
  // give -1, so swapping the arguments does not always flip the sign.
  const std::vector<Case> cases = {
      {5, 5, 0},      {5, 6, 1},      {6, 5, -1},     {65535, 0, 1},
      {0, 65535, -1}, {0, 32768, -1}, {32768, 0, -1}, {0, 32767, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_unsigned<uint16_t>(c.a, c.b), c.result) << c.a << " " << c.b;
    EXPECT_EQ(latter<uint16_t>(c.a, c.b), c.result > 0);
  }
  // Across the 32-bit wrap the distance is 21, well under half the range.
  EXPECT_TRUE(latter<uint32_t>(0xFFFFFFF0u, 5u));
  EXPECT_FALSE(latter<uint32_t>(0, 0x80000000u));

  EXPECT_TRUE(lessThan(65535, 0));
  EXPECT_FALSE(lessThan(0, 65535));
  EXPECT_FALSE(lessThan(5, 5));
  // At exactly half the range lessThan answers true where latter answers false above, so the two
  // are not interchangeable at that distance.
  EXPECT_TRUE(lessThan(0, 32768));
}

TEST(IntervalStatTest, SumsAveragesAndTotals) {
  IntervalStat<unsigned int> stat;
  for (unsigned v : {3u, 5u, 10u}) stat.update(v);
  // The copy is taken before the first read, because reading the interval sum closes the interval:
  // the second read below gives 0 while last1 and the totals keep 18 and 3.
  IntervalStat<unsigned int> avg = stat;
  EXPECT_EQ(stat.get_interval_sum(), 18u);
  EXPECT_EQ(stat.last1(), 18u);
  EXPECT_EQ(stat.get_interval_sum(), 0u);
  EXPECT_EQ(stat.totoal_sum(), 18u);
  EXPECT_EQ(stat.totoal_sample(), 3u);

  EXPECT_EQ(avg.get_interval_avg(), 6u);
  // With no new sample a second read repeats the average, 18 / 3 = 6, instead of dropping to 0 as
  // the sum does. Only reset clears it.
  EXPECT_EQ(avg.get_interval_avg(), 6u);
  EXPECT_EQ(avg.last3(), 6u);
  avg.reset();
  EXPECT_EQ(avg.get_interval_avg(), 0u);
  EXPECT_EQ(avg.totoal_sum(), 0u);
}

TEST(MathStatTest, Welford) {
  MathStat<double> stat;
  stat.update(100);
  stat.update(300);
  EXPECT_DOUBLE_EQ(stat.mean, 200);
  EXPECT_DOUBLE_EQ(stat.min, 100);
  EXPECT_DOUBLE_EQ(stat.max, 300);
  // Welford's sum of squared deviations: 100 leaves it at 0, then 300 lies 200 from the old mean
  // and 100 from the new one, adding 200 * 100. It is not yet divided by the count.
  EXPECT_DOUBLE_EQ(stat.m2, 20000);
  EXPECT_DOUBLE_EQ(stat.last, 300);
  EXPECT_EQ(stat.count, 2);

  MathStat<unsigned int> gaps;
  for (unsigned v : {10u, 20u, 30u}) gaps.update(v);
  // The first sample has to set the minimum; an unsigned minimum starting from 0 would never rise
  // to 10.
  EXPECT_EQ(gaps.min, 10u);
  EXPECT_EQ(gaps.max, 30u);
  EXPECT_DOUBLE_EQ(gaps.mean, 20);
  gaps.reset();
  EXPECT_EQ(gaps.count, 0);
}

TEST(StatResultTest, Dump) {
  StatResult r;
  r.start_no = 100;
  r.packet_count = 50;
  r.start_ts = 12000;
  r.duration = 1000;
  r.lost_ratio400 = 2;
  r.lost_ratio800 = 2;
  // Does not appear in the dumped text, whereas lost_ratio is left unset here and still prints as
  // 0.
  r.min_xfer = 77;
  r.jitter100 = 31;
  r.jitter95 = 25;
  r.jitter90 = 20;
  r.jitter80 = 12;
  EXPECT_EQ(r.dump(),
            "receive statResult{ start_no:100, packet_count:50, start_ts:12000, duration:1000, "
            "lost_ratio400:2, lost_ratio800:2, lost_ratio:0, jitter100:31, jitter95:25, "
            "jitter90:20, jitter80:12}\n");
}

// ---- Receive window ----

TEST(ReceiveStatTest, TimeChecksKeepEverything) {
  LogCapture log;
  ReceiveStat window(3000);
  for (uint16_t i = 0; i < 20; ++i) window.onReceive(i, 1000 + i * 20, 10000 + i * 20);
  StatResult r;
  // The four refusals differ in cause: a tick before the window start at 10000, a duration below
  // 1000, one above 50000, and only 500 ms elapsed of the 1000 asked for. None of them discards a
  // packet.
  EXPECT_FALSE(window.calculate(9999, 1000, r));
  EXPECT_FALSE(window.calculate(12000, 999, r));
  EXPECT_FALSE(window.calculate(12000, 50001, r));
  EXPECT_FALSE(window.calculate(10500, 1000, r));
  EXPECT_EQ(window.packet_count(), 20u);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"ReceiveStat::calculate: failed nowMs 9999, lastRts 10000",
                                      "ReceiveStat::calculate: failed durationMs 999",
                                      "ReceiveStat::calculate: failed durationMs 50001",
                                      "ReceiveStat::calculate: failed nowMs 10500, lastRts 10000, "
                                      "durationMs 1000"}));

  // No packet arrived before 12500 - 3000: nothing evaluated, true, result
  // untouched, the window start moves to 9500.
  EXPECT_TRUE(window.calculate(12500, 1000, r));
  EXPECT_EQ(r.duration, 0);
  EXPECT_EQ(window.packet_count(), 20u);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"ReceiveStat::doCalculate: failed jitters.size() < 10"}));
  // One tick short of the moved start plus the duration, 9500 + 1000 = 10500.
  EXPECT_FALSE(window.calculate(10499, 1000, r));
}

TEST(ReceiveStatTest, TooFewPacketsResets) {
  LogCapture log;
  ReceiveStat window(3000);
  for (uint16_t i = 0; i < 9; ++i) window.onReceive(i, i * 20, 10000 + i * 20);
  StatResult r;
  // The times are acceptable here, but nine packets are one below the minimum. Unlike the time
  // checks, this refusal empties the window.
  EXPECT_FALSE(window.calculate(20000, 1000, r));
  EXPECT_EQ(window.packet_count(), 0u);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"ReceiveStat::calculate: failed Packets.size() < 10"}));
}

// 100 sequence numbers sent 10 ms apart from tick 10000; `lost` never arrive,
// `late_by` arrive that much later than the rest.
struct Window {
  // Both lists hold indexes from 0 to 99, not the sequence numbers on the wire, which Evaluate
  // offsets by 1000.
  std::vector<uint16_t> lost;
  std::vector<std::pair<uint16_t, uint32_t>> late_by;
};

// Evaluates at tick 14600, so the window closes 3000 ms earlier at 11600. That is 1600 ms after
// the first packet and late enough to include arrivals delayed by 500 ms. The success flag goes
// out through ok, so the result can be examined either way.
StatResult Evaluate(const Window& w, bool* ok) {
  ReceiveStat window(3000);
  for (uint16_t i = 0; i < 100; ++i) {
    if (std::find(w.lost.begin(), w.lost.end(), i) != w.lost.end()) continue;
    uint32_t extra = 0;
    for (const auto& [seq, ms] : w.late_by) {
      if (seq == i) extra = ms;
    }
    window.onReceive(static_cast<uint16_t>(1000 + i), 50000 + i * 10, 10000 + i * 10 + extra);
  }
  StatResult r;
  *ok = window.calculate(10000 + 1000 + 3000 + 600, 1000, r);
  return r;
}

TEST(ReceiveStatTest, LossAndDelayShares) {
  LogCapture log;
  bool ok = false;
  std::vector<uint16_t> lost;
  for (int i : {3, 10, 20, 30, 40}) lost.push_back(static_cast<uint16_t>(i));
  StatResult r = Evaluate({lost, {}}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.start_no, 1000);
  // Counts the span of sequence numbers, lost ones included, not the 95 packets that arrived. The
  // loss is therefore 5 of 100.
  EXPECT_EQ(r.packet_count, 100);
  EXPECT_EQ(r.start_ts, 10000u);
  EXPECT_EQ(r.duration, 1600);
  EXPECT_EQ(r.lost_ratio, 5);
  EXPECT_EQ(r.lost_ratio400, 5);
  EXPECT_EQ(r.lost_ratio800, 5);
  EXPECT_EQ(r.jitter100, 0);

  // The three packets are 500 ms behind the fastest: too late for the 400 ms limit, giving 5 + 3 =
  // 8 %, but within the 800 ms one, which stays at 5 %.
  r = Evaluate({lost, {{50, 500}, {51, 500}, {52, 500}}}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.lost_ratio, 5);
  EXPECT_EQ(r.lost_ratio400, 8);
  EXPECT_EQ(r.lost_ratio800, 5);
  EXPECT_EQ(r.jitter100, 500);
  // 95 values: index 93 (98 %), 90 (95 %), 85 (90 %).
  EXPECT_EQ(r.jitter95, 500);
  // In sorted order the three late values occupy indexes 92 to 94, so index 93 still reads 500
  // while the lower positions read 0.
  EXPECT_EQ(r.jitter90, 0);
}

TEST(ReceiveStatTest, PercentilesOfTenValues) {
  ReceiveStat window(3000);
  // Packet i takes i ms longer than the first, giving delays 0 to 9. Ten is also the smallest
  // count that is evaluated.
  for (uint16_t i = 0; i < 10; ++i) window.onReceive(i, i * 10, 10000 + i * 10 + i);
  StatResult r;
  ASSERT_TRUE(window.calculate(14100, 1000, r));
  EXPECT_EQ(r.jitter100, 9);
  EXPECT_EQ(r.jitter95, 9);
  EXPECT_EQ(r.jitter90, 9);
  // With ten values even the 90 % position is index 9, so all four figures coincide with the
  // maximum.
  EXPECT_EQ(r.jitter80, 9);
}

TEST(ReceiveStatTest, DuplicatesFailTheCheckAndReset) {
  LogCapture log;
  ReceiveStat window(3000);
  for (uint16_t i = 0; i < 10; ++i) window.onReceive(i, i * 10, 10000 + i * 10);
  window.onReceive(3, 30, 10100);
  window.onReceive(4, 40, 10101);
  StatResult r;
  EXPECT_FALSE(window.calculate(14000, 1000, r));
  // Twelve entries for ten numbers make the loss (10 - 12) / 10 = -20 %, which an unsigned byte
  // holds as 256 - 20 = 236. The result is filled in although the call fails, so callers must look
  // at the return value first.
  EXPECT_EQ(r.lost_ratio, 236);
  EXPECT_EQ(window.packet_count(), 0u);
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ReceiveStat::doCalculate: minSeq 0, maxSeq 9, totalCount 10, xfer400 12, lost400 236, "
            "xferDefer 12, lostratio 236");
  EXPECT_EQ(lines[1].rfind("ReceiveStat::doCalculate: checkResult failed receive statResult{", 0),
            0u);
}

// 26 entries for 10 sequence numbers: -160 %, whose low byte 96 would pass
// for a plausible loss rate.
TEST(ReceiveStatTest, DuplicatesAreRefusedWhateverByteTheyLeave) {
  LogCapture log;
  ReceiveStat window(3000);
  for (uint16_t i = 0; i < 26; ++i) {
    window.onReceive(i % 10, (i % 10) * 10, 10000 + i * 10);
  }
  StatResult r;
  EXPECT_FALSE(window.calculate(14000, 1000, r));
  EXPECT_EQ(r.lost_ratio, 96);
  EXPECT_EQ(window.packet_count(), 0u);
  const std::vector<std::string> lines = log.take();
  // Only the refusal is logged. The line with the sequence range, which accompanied 236 in the
  // test above, does not appear for 96.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ReceiveStat::doCalculate: checkResult failed receive statResult{", 0),
            0u);
}

TEST(ReceiveStatTest, PacketCountBound) {
  for (uint16_t span : {2499, 2500}) {
    ReceiveStat window(3000);
    for (uint16_t i = 0; i < 10; ++i) window.onReceive(i, i, 10000 + i);
    // A single distant packet stretches the range: the last number is span - 1 and the first is 0,
    // so the count equals span. 2499 is accepted and 2500 refused, even though only eleven packets
    // are stored.
    window.onReceive(span - 1, span - 1, 10010);
    StatResult r;
    EXPECT_EQ(window.calculate(14000, 1000, r), span == 2499) << span;
  }
}

// The 32-bit tick wraps after 49.7 days: a window that spans the wrap is
// evaluated like any other, and packets after it are not ignored.
TEST(ReceiveStatTest, WindowsAcrossTheTickWrap) {
  struct Case {
    uint32_t first_tick;  // tick of the first of 100 packets, 10 ms apart
  };
  // The ticks place the wrap differently: 512 ms in, amid the packets; 16 ms in, after two of
  // them; and 4096 ms in, between the last arrival and the evaluation. The third value crosses the
  // signed midpoint instead, which would expose a signed comparison.
  const Case cases[] = {{0xFFFFFE00u}, {0xFFFFFFF0u}, {0x7FFFFF00u}, {0xFFFFF000u}};
  for (const Case& c : cases) {
    LogCapture log;
    ReceiveStat window(3000);
    for (uint16_t i = 0; i < 100; ++i) {
      if (i == 40) continue;
      window.onReceive(static_cast<uint16_t>(500 + i), 7000 + i * 10, c.first_tick + i * 10);
    }
    StatResult r;
    const uint32_t now = c.first_tick + 1000 + 3000 + 600;
    ASSERT_TRUE(window.calculate(now, 1000, r)) << std::hex << c.first_tick;
    EXPECT_EQ(r.packet_count, 100) << std::hex << c.first_tick;
    EXPECT_EQ(r.lost_ratio, 1);
    EXPECT_EQ(r.start_ts, c.first_tick);
    EXPECT_EQ(r.duration, 1600);
    EXPECT_EQ(window.packet_count(), 0u);
    // The next window opens where this one ended (1600 ms after the first
    // packet), also past the wrap.
    const uint32_t next_start = now - 3000;
    for (uint16_t i = 100; i < 200; ++i) {
      window.onReceive(static_cast<uint16_t>(500 + i), 7000 + i * 10,
                       next_start + 10 + (i - 100) * 10);
    }
    EXPECT_EQ(window.packet_count(), 100u);
    // Closes the second window at next_start + 1100, past its last arrival at next_start + 1000.
    // Numbers 600 to 699 are complete, so no loss carries over from the first window.
    ASSERT_TRUE(window.calculate(now + 1100, 1000, r));
    EXPECT_EQ(r.start_no, 600);
    EXPECT_EQ(r.lost_ratio, 0);
    EXPECT_EQ(r.start_ts, next_start);
    EXPECT_EQ(r.duration, 1100);
    EXPECT_TRUE(log.take().empty());
  }
  // A tick before the window start still fails the evaluation, across the
  // wrap too.
  LogCapture log;
  ReceiveStat window(3000);
  // The first packet sets the window start to tick 5; 0xFFFFFFF0 is 21 ticks before it, not far
  // ahead.
  window.onReceive(1, 1, 5);
  StatResult r;
  EXPECT_FALSE(window.calculate(0xFFFFFFF0u, 1000, r));
  window.onReceive(2, 2, 0xFFFFFFF0u);  // before the window start: ignored
  EXPECT_EQ(window.packet_count(), 1u);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"ReceiveStat::calculate: failed nowMs 4294967280, lastRts 5"});
}

// ---- RTCP statistics ----

class RtcpStatTest : public ::testing::Test {
 protected:
  // The tick clock is a static setting of RtpTime, so it is installed before each test body runs.
  // Ticks then move only when a test advances clock_.
  void SetUp() override {
    clock_.set(Timestamp(1000000000));  // tick 1 000 000
    RtpTime::set_tick_clock(&clock_);
  }
  // Removes the pointer before clock_ is destroyed with the fixture, otherwise later users of the
  // tick clock would reach a dead object.
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }

  ManualClock clock_;
  RtcpStat stat_;
};

TEST_F(RtcpStatTest, LossCountingAndExtendedSequence) {
  EXPECT_EQ(stat_.extend_max_seq(), 0);
  stat_.recved_packet(10, 0);
  stat_.recved_packet(11, 0);
  EXPECT_EQ(stat_.lost_count(), 0);
  // The jump from 11 to 14 counts 12 and 13 as lost.
  stat_.recved_packet(14, 0);
  EXPECT_EQ(stat_.lost_count(), 2);
  stat_.recved_packet(13, 0);  // late: changes nothing
  EXPECT_EQ(stat_.lost_count(), 2);
  EXPECT_EQ(stat_.extend_max_seq(), 14);

  RtcpStat wrap;
  wrap.recved_packet(65534, 0);
  wrap.recved_packet(1, 0);
  EXPECT_EQ(wrap.lost_count(), 2);
  // One wrap adds 65536 to the last number 1. The missing numbers are 65535 and 0.
  EXPECT_EQ(wrap.extend_max_seq(), 65537);

  RtcpStat half;
  half.recved_packet(0, 0);
  // Exactly half the range ahead is not later, so the packet is handled like a late one and moves
  // neither the maximum nor the loss.
  half.recved_packet(32768, 0);
  EXPECT_EQ(half.extend_max_seq(), 0);
  EXPECT_EQ(half.lost_count(), 0);
}

TEST_F(RtcpStatTest, IntervalFromTheReceiveWindow) {
  stat_.set_freq(90);
  stat_.interval_restart();  // no packet yet: nothing
  EXPECT_EQ(stat_.recved_count(), 0u);
  // 50 packets per second for 6 s, every tenth lost, every packet 20 ms
  // later than the fastest every fifth.
  for (int i = 0; i < 300; ++i) {
    if (i % 10 != 9) stat_.recved_packet(static_cast<uint16_t>(i), i * 20 + (i % 5 == 0 ? 20 : 0));
    clock_.advance_ms(20);
    if (i % 100 == 99) stat_.interval_restart();
  }
  // The window evaluated at 6 s covers what arrived before 3 s.
  EXPECT_EQ(stat_.recved_count(), 90u);
  EXPECT_FLOAT_EQ(stat_.lost_rate(), 0.1f);
  // The rate scaled to 256 and truncated: 0.1 * 256 = 25.6.
  EXPECT_EQ(stat_.lost_fraction(), 25);
  EXPECT_GT(stat_.get_jitter(), 0u);
  EXPECT_LE(stat_.get_jitter(), 20u);
}

TEST_F(RtcpStatTest, LostFraction) {
  RtcpSRPacket sr;
  for (auto [fraction, expected] : {std::pair{128, 128}, {0, 0}, {255, 255}}) {
    sr.set_fraction_lost(static_cast<uint8_t>(fraction));
    stat_.recv_sr_packet(&sr);
    EXPECT_EQ(stat_.lost_fraction(), expected);
  }
}

TEST_F(RtcpStatTest, ReportTakesLossAndJitterWithoutPacketsOfItsOwn) {
  RtcpSRPacket sr;
  sr.set_fraction_lost(64);
  sr.set_jitter(33);
  stat_.recv_sr_packet(&sr);
  EXPECT_FLOAT_EQ(stat_.lost_rate(), 0.25f);
  EXPECT_EQ(stat_.get_jitter(), 33u);
  // Without received packets there is nothing to evaluate, so the reported values survive the
  // restart.
  stat_.interval_restart();
  EXPECT_FLOAT_EQ(stat_.lost_rate(), 0.25f);

  RtcpStat receiving;
  receiving.recved_packet(1, 0);
  // After one packet of its own, the object ignores the loss and jitter of the report.
  receiving.recv_sr_packet(&sr);
  EXPECT_FLOAT_EQ(receiving.lost_rate(), 0.0f);
  EXPECT_EQ(receiving.get_jitter(), 0u);
}

TEST_F(RtcpStatTest, RoundTripTime) {
  RtcpSRPacket sr;
  EXPECT_EQ(stat_.calc_rtt(&sr, 0x10000), 0);  // no LSR: no sample
  EXPECT_EQ(stat_.rtt_stat().count, 0);
  sr.set_lsr(0x8000);
  sr.set_dlsr(0x4000);
  // The values are in 1/65536 s: 0x10000 - 0x8000 - 0x4000 = 0x4000, a quarter of a second.
  EXPECT_DOUBLE_EQ(stat_.calc_rtt(&sr, 0x10000), 250);
  EXPECT_DOUBLE_EQ(stat_.calc_rtt(&sr, 0xB000), 0);  // now below LSR + DLSR
  EXPECT_FLOAT_EQ(stat_.get_rtt(), 125);
  EXPECT_FLOAT_EQ(stat_.get_last_rtt(), 0);
  // The clamped 0 ms falls in the first bucket and 250 ms in the fifth. The earlier call without
  // an LSR is absent.
  EXPECT_EQ(stat_.rtt_histogram(), (RtcpStat::RttHistogram{1, 0, 0, 0, 1, 0, 0, 0}));
  stat_.calc_rtt(&sr, 0x10000 + 0x10000);  // 1250 ms
  EXPECT_EQ(stat_.rtt_histogram()[6], 1u);

  // The real clock: a report whose LSR is now minus 100 ms and whose DLSR is
  // 60 ms gives about 40 ms.
  const uint32_t now = RtcpStat::short_ntp_time(RtpTime::current_time().get_ntp_time());
  RtcpSRPacket live;
  live.set_lsr(now - 6554);
  live.set_dlsr(3932);
  const double rtt = stat_.calc_rtt(&live);
  EXPECT_GE(rtt, 39);
  EXPECT_LT(rtt, 1000);
}

TEST_F(RtcpStatTest, LsrDlsrAndRelativeTime) {
  RtpNTPTime unused(0, 0);
  EXPECT_EQ(stat_.dlsr(unused), 0u);
  EXPECT_EQ(stat_.get_relative_time(), 0u);
  stat_.set_freq(90);
  RtcpSRPacket sr;
  sr.set_ntp_timestamp(RtpNTPTime(0x12345678, 0x9ABCDEF0));
  sr.set_rtp_timestamp(1000000);
  stat_.recv_sr_packet(&sr);
  // LSR is the middle 32 bits of the NTP timestamp: the low half of the seconds and the high half
  // of the fraction.
  EXPECT_EQ(stat_.lsr(), 0x56789ABCu);
  EXPECT_EQ(stat_.get_relative_time(), 1000000u);
  clock_.advance_ms(1500);
  EXPECT_EQ(stat_.dlsr(unused), 98304u);
  EXPECT_EQ(stat_.get_relative_time(), 1000000u + 1500 * 90);
  // Past 65 s the delay still counts right (64-bit arithmetic).
  clock_.advance_ms(100000 - 1500);
  // 100000 ms * 65536 is 6553600000, beyond 32 bits, although the result after dividing by 1000
  // fits.
  EXPECT_EQ(stat_.dlsr(unused), 6553600u);
}

TEST_F(RtcpStatTest, ReportRtpTimeAllowsHalfARoundTrip) {
  stat_.set_freq(90);
  // An RTT of 40 ms: LSR/DLSR against the real NTP clock.
  const uint32_t now = RtcpStat::short_ntp_time(RtpTime::current_time().get_ntp_time());
  RtcpSRPacket sr;
  sr.set_rtp_timestamp(5000);
  sr.set_lsr(now - 2622);  // 40 ms ago in 1/65536 s
  stat_.recv_sr_packet(&sr);
  const uint32_t relative = stat_.get_relative_time();
  // 40 ms rtt: + 1800; a slow machine measures a little more.
  EXPECT_GE(relative, 5000u + 1800);
  EXPECT_LT(relative, 5000u + 90 * 500);
  clock_.advance_ms(100);
  // Exactly 100 * 90 more: the half round trip is fixed when the report arrives, and only the
  // manual clock moves the value afterwards.
  EXPECT_EQ(stat_.get_relative_time(), relative + 9000);
}

TEST_F(RtcpStatTest, ResetKeepsTheChannelId) {
  LogCapture log;
  stat_.set_channel_id(7);
  stat_.set_freq(90);
  stat_.recved_packet(5, 0);
  RtcpSRPacket sr;
  // A nonzero LSR lets the report count as a round-trip sample, so the reset has something to
  // clear.
  sr.set_lsr(1);
  stat_.recv_sr_packet(&sr);
  stat_.reset();
  EXPECT_EQ(stat_.get_freq(), 0);
  EXPECT_EQ(stat_.extend_max_seq(), 0);
  EXPECT_EQ(stat_.lsr(), 0u);
  EXPECT_EQ(stat_.get_rtt(), 0);
  EXPECT_EQ(stat_.rtt_histogram(), RtcpStat::RttHistogram{});
  QvLog* logger = qvutils::singleton<QvLog>::instance();
  const QvLog::LogLevel level = logger->log_level();
  logger->set_log_level(5);
  // Drops what was logged so far, leaving only the line from get_jitter, through which the kept
  // channel id is observed.
  log.take();
  stat_.get_jitter();
  const std::vector<std::string> lines = log.take();
  // The logger is shared by the whole process, so its level is put back before the ASSERT, which
  // may leave the test early.
  logger->set_log_level(level);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "channel-id:7, jitter:0");
}

}  // namespace
}  // namespace qvrtc
