// The missing sequence numbers of a received stream and their NACK timing,
// on the tick clock hook.
#include "libqvrtc/src/lost_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

using Seqs = std::vector<uint16_t>;

class LostQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tick(1000000);
    RtpTime::set_tick_clock(&clock_);
  }
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }

  void set_tick(uint32_t tick) { clock_.set(Timestamp(int64_t{tick} * 1000)); }
  void advance(uint32_t ms) { clock_.advance_us(int64_t{ms} * 1000); }
  Seqs pass(uint32_t interval) {
    Seqs out;
    lost_.get_lost_seq(interval, out);
    return out;
  }
  void receive(const Seqs& seqs) {
    for (uint16_t s : seqs) lost_.recv_packet(s);
  }

  ManualClock clock_;
  LostQueue lost_;
};

TEST_F(LostQueueTest, GapsAreRequestedEveryInterval) {
  receive({10, 11, 14});
  EXPECT_EQ(lost_.lost_seqs(), (Seqs{12, 13}));
  EXPECT_EQ(pass(100), (Seqs{12, 13}));
  advance(100);
  EXPECT_EQ(pass(100), Seqs{});  // not more than the interval ago
  advance(1);
  EXPECT_EQ(pass(100), (Seqs{12, 13}));
  EXPECT_EQ(lost_.size(), 2u);  // requests remove nothing
}

TEST_F(LostQueueTest, LateRepeatedAndOldPackets) {
  struct Case {
    Seqs arrivals;
    Seqs lost;
  };
  const Case cases[] = {
      {{10, 11, 14, 12}, {13}},      // late packet leaves the queue
      {{10, 11, 14, 14}, {12, 13}},  // repeat of the newest: nothing
      {{10, 11, 14, 9}, {12, 13}},   // older, never lost: nothing
      {{10, 11, 14, 20, 13}, {12, 15, 16, 17, 18, 19}},
      {{65533, 2}, {0, 1, 65534, 65535}},
      {{65534, 65535, 0, 1}, {}},  // the wrap is seamless
      {{5, 5 + 32769}, {}},        // more than half the space ahead counts as older
  };
  for (const Case& c : cases) {
    lost_.clear();
    receive(c.arrivals);
    EXPECT_EQ(lost_.lost_seqs(), c.lost) << c.arrivals.size();
  }
  // Half the space ahead is the farthest jump: 32767 numbers enter.
  lost_.clear();
  receive({5, 5 + 32768});
  EXPECT_EQ(lost_.size(), 32767u);
}

TEST_F(LostQueueTest, TwentyPerPassSmallestFirst) {
  receive({100, 126});  // 25 numbers lost: 101..125
  EXPECT_EQ(lost_.size(), 25u);
  Seqs first = pass(50);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), 101);
  EXPECT_EQ(first.back(), 120);
  EXPECT_EQ(pass(50), (Seqs{121, 122, 123, 124, 125}));
  EXPECT_EQ(pass(50), Seqs{});
}

// A gap the sender never fills (held back by its audio gate, or never
// received by a relay) is asked for ten times, then given up.
TEST_F(LostQueueTest, ANumberIsGivenUpAfterTenRequests) {
  LogCapture log(5);
  receive({10, 12});
  for (int i = 0; i < LostQueue::kMaxRequests; ++i) {
    EXPECT_EQ(pass(20), Seqs{11}) << "request " << i + 1;
    advance(21);
  }
  log.take();
  EXPECT_EQ(pass(20), Seqs{});
  EXPECT_EQ(lost_.size(), 0u);
  EXPECT_EQ(log.take(), std::vector<std::string>{"lost seq 11 given up after 10 requests"});
  // Not due yet: a number is only given up when its next request is due.
  receive({13, 15});
  EXPECT_EQ(pass(20), Seqs{14});
  EXPECT_EQ(lost_.size(), 1u);
}

// After a wrap the walk is numeric: the numbers lost later come first.
TEST_F(LostQueueTest, NumericOrderAfterAWrap) {
  receive({65533, 2});
  EXPECT_EQ(pass(10), (Seqs{0, 1, 65534, 65535}));
}

TEST_F(LostQueueTest, DiscardUntil) {
  receive({97, 101, 149, 151});  // 98, 99, 100, 150 and 102..148 lost
  for (uint16_t s = 102; s <= 148; ++s) lost_.recv_packet(s);
  ASSERT_EQ(lost_.lost_seqs(), (Seqs{98, 99, 100, 150}));
  lost_.discard_until(100);
  EXPECT_EQ(lost_.lost_seqs(), (Seqs{100, 150}));

  lost_.clear();
  receive({65529, 65531, 4, 6});  // 65530, 65532..3, 5
  for (uint16_t s : {65532, 65533, 65534, 65535, 0, 1, 2, 3}) lost_.recv_packet(s);
  ASSERT_EQ(lost_.lost_seqs(), (Seqs{5, 65530}));
  lost_.discard_until(10);  // 65530 is earlier than 10 across the wrap
  EXPECT_EQ(lost_.lost_seqs(), Seqs{});
}

// A number requested just before the 32-bit tick wraps is due again one
// interval later, after the wrap.
TEST_F(LostQueueTest, RequestedJustBeforeTheTickWraps) {
  set_tick(0xFFFFFFE0u);
  receive({10, 12});
  EXPECT_EQ(pass(20), Seqs{11});
  advance(16);  // tick 0xFFFFFFF0
  EXPECT_EQ(pass(20), Seqs{});
  advance(20);  // tick 4, 36 ms after the request
  EXPECT_EQ(pass(20), Seqs{11});
  advance(20);  // tick 24: requested at tick 4
  EXPECT_EQ(pass(20), Seqs{});
  advance(1);
  EXPECT_EQ(pass(20), Seqs{11});
}

TEST_F(LostQueueTest, LostLinesAndClear) {
  LogCapture log(5);
  receive({1, 4});
  EXPECT_EQ(log.take(), (std::vector<std::string>{"lost seq 2", "lost seq 3"}));
  lost_.clear();
  EXPECT_EQ(lost_.size(), 0u);
  receive({50, 51});  // the first packet after clear() opens anew
  EXPECT_EQ(lost_.size(), 0u);
}

}  // namespace
}  // namespace qvrtc
