// The pacer's byte budget (on a loop driven by a manual clock) and its send
// loops.
#include "libqvrtc/src/send_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/send_loop.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

class SendBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = thread_.start_loop();
    ASSERT_NE(loop_, nullptr);
    loop_->set_clock(&clock_);
    pacer_was_on_ = QvrtcConfig::instance()->pacer_on();
  }
  void TearDown() override {
    on_loop([this] { budget_.reset(); });
    QvrtcConfig::instance()->set_pacer_on(pacer_was_on_);
  }

  // Builds and starts the budget on the loop; the clock then stands 1 ms
  // past the start so that each refill is due strictly before "now".
  void start(bool pacer_on) {
    QvrtcConfig::instance()->set_pacer_on(pacer_on);
    on_loop([this] {
      budget_.emplace(loop_);
      budget_->set_free_callback(qvutils::Function(this, &SendBudgetTest::on_free));
      budget_->start();
    });
    clock_.advance_ms(1);
  }
  void advance(double ms) {
    clock_.advance_ms(ms);
    loop_->sync();
  }
  template <class F>
  void on_loop(F f) {
    loop_->wait(qvutils::Function(std::move(f)));
  }
  void on_free() {
    ++refills_;
    granted_.push_back(budget_->remaining_budget());
  }

  ManualClock clock_;
  EventLoopThread thread_;
  EventLoop* loop_ = nullptr;
  bool pacer_was_on_ = true;
  std::optional<SendBudget> budget_;
  int refills_ = 0;
  std::vector<int32_t> granted_;
};

TEST_F(SendBudgetTest, DefaultsAndBitrateBudget) {
  start(true);
  SendBudget& b = *budget_;
  EXPECT_EQ(b.get_bandwidth(), 10000);
  EXPECT_EQ(b.remaining_budget(), 62500);
  b.set_bitrate(1000);
  EXPECT_EQ(b.bitrate_budget(), 6250);
  advance(50);
  EXPECT_EQ(granted_, std::vector<int32_t>{62500});  // the adapted budget is larger
  b.set_bitrate(24000);
  EXPECT_EQ(b.bitrate_budget(), 150000);
  advance(50);
  EXPECT_EQ(granted_.back(), 150000);
  b.set_bitrate(0xFFFFFFFFu);  // wraps in 32 bits like the rate it came from
  EXPECT_EQ(b.bitrate_budget(), static_cast<int32_t>((0xFFFFFFFFu * 50u) >> 3));
}

TEST_F(SendBudgetTest, IncreaseAndDecreaseSteps) {
  struct Step {
    char op;  // '+' increase, '-' decrease
    int32_t adapted, remaining;
  };
  const Step steps[] = {{'+', 68750, 68750}, {'-', 61875, 68750}, {'-', 55687, 68750}};
  start(true);
  SendBudget& b = *budget_;
  for (const Step& s : steps) {
    s.op == '+' ? b.increase() : b.decrease();
    EXPECT_EQ(b.adapted_budget(), s.adapted) << s.op;
    EXPECT_EQ(b.remaining_budget(), s.remaining) << s.op;
  }
  SendBudget fresh(loop_);
  fresh.decrease();
  EXPECT_EQ(fresh.adapted_budget(), 56250);
  for (int i = 0; i < 100; ++i) fresh.decrease();
  EXPECT_EQ(fresh.adapted_budget(), 1250);
  fresh.increase();
  EXPECT_EQ(fresh.adapted_budget(), 1375);
  EXPECT_EQ(fresh.remaining_budget(), 1375);
}

TEST_F(SendBudgetTest, NoIncreaseWhileTheTickHoldsMoreThan125000Bytes) {
  start(true);
  SendBudget& b = *budget_;
  b.set_bitrate(24000);
  advance(50);  // refill: 150000
  ASSERT_EQ(b.remaining_budget(), 150000);
  b.increase();
  EXPECT_EQ(b.adapted_budget(), 62500);
  EXPECT_TRUE(b.use(25000));  // 125000 left
  b.increase();
  EXPECT_EQ(b.adapted_budget(), 68750);
  EXPECT_EQ(b.remaining_budget(), 68750);
}

TEST_F(SendBudgetTest, OverdraftOfOnePacketThenRefusal) {
  start(true);
  SendBudget& b = *budget_;
  EXPECT_TRUE(b.use(62500));
  EXPECT_EQ(b.remaining_budget(), 0);
  EXPECT_TRUE(b.use(1200));  // zero left still lets one packet go
  EXPECT_EQ(b.remaining_budget(), -1200);
  EXPECT_FALSE(b.use(1));
  EXPECT_EQ(b.remaining_budget(), -1200);
  advance(50);  // set, not added: the debt is forgotten
  EXPECT_EQ(b.remaining_budget(), 62500);
  EXPECT_TRUE(b.use(1));
}

TEST_F(SendBudgetTest, RefillsEveryFiftyMsUntilStopped) {
  start(true);
  advance(49);
  EXPECT_EQ(refills_, 0);
  advance(1);
  EXPECT_EQ(refills_, 1);
  advance(100);
  EXPECT_EQ(refills_, 3);
  budget_->use(70000);
  on_loop([this] { budget_->stop(); });
  advance(200);
  EXPECT_EQ(refills_, 3);
  EXPECT_EQ(budget_->remaining_budget(), 62500 - 70000);
}

TEST_F(SendBudgetTest, PacingOffNeverRefills) {
  start(false);
  budget_->use(62500);
  budget_->use(1);
  advance(500);
  EXPECT_EQ(refills_, 0);
  EXPECT_EQ(budget_->remaining_budget(), -1);
}

// A budget destroyed with its timer running takes the timer with it.
TEST_F(SendBudgetTest, DestroyedWhileRunningCancelsItsTimer) {
  start(true);
  advance(50);
  EXPECT_EQ(refills_, 1);
  on_loop([this] { budget_.reset(); });
  advance(200);
  EXPECT_EQ(refills_, 1);
}

// Budgets stay in 32 bits: an increase that would pass the largest value
// holds there.
TEST_F(SendBudgetTest, IncreasesStopAtTheLargestBudget) {
  SendBudget b(loop_);
  for (int i = 0; i < 400; ++i) {
    b.use(b.remaining_budget());
    b.increase();
  }
  EXPECT_EQ(b.adapted_budget(), INT32_MAX);
  EXPECT_EQ(b.get_bandwidth(), static_cast<int32_t>(int64_t{INT32_MAX} * 8 / 50));
}

TEST_F(SendBudgetTest, IncreaseLine) {
  LogCapture log(5);
  SendBudget b(loop_);
  b.increase();
  EXPECT_EQ(log.take(), std::vector<std::string>{"SendBudge increase 10000 kbps"});
}

// ---- Send loops ----

qvutils::shared_ptr<RtpPacket> Packet(uint16_t seq, size_t payload = 988) {
  auto packet = qvutils::make_shared<RtpPacket>(payload);
  packet->set_seq(seq);
  return packet;
}

// Sends `count` packets from `first` into the current loop; returns them.
std::vector<qvutils::shared_ptr<RtpPacket>> SendRun(SendLoopSet& set, uint16_t first, int count,
                                                    size_t payload = 988) {
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  for (int i = 0; i < count; ++i) {
    packets.push_back(Packet(static_cast<uint16_t>(first + i), payload));
    set.send_video_packet(packets.back());
  }
  return packets;
}

TEST(SendLoopTest, CountsAndRates) {
  SendLoop loop(7);
  EXPECT_EQ(loop.lost_rate(), 0.0f);
  for (uint16_t s = 1000; s < 1020; ++s) loop.send_video_packet(*Packet(s));
  EXPECT_EQ(loop.get_bytes(), 20u * 1000u);
  EXPECT_EQ(loop.first_seq(), 1000);
  EXPECT_EQ(loop.last_seq(), 1019);
  EXPECT_EQ(loop.resend_video_packet(*Packet(1003)), 0.05f);
  EXPECT_EQ(loop.resend_video_packet(*Packet(1003)), 0.05f);  // each number once
  EXPECT_EQ(loop.resend_video_packet(*Packet(1004)), 0.1f);
}

// A loop straddling the 65535 -> 0 wrap, or holding FEC packets of their own
// numbering, has a share over its packets like any other.
TEST(SendLoopTest, RateAcrossTheWrapAndWithFecNumbers) {
  SendLoop wrap(1);
  for (int i = 0; i < 20; ++i) wrap.send_video_packet(*Packet(static_cast<uint16_t>(65530 + i)));
  wrap.resend_video_packet(*Packet(65534));
  wrap.resend_video_packet(*Packet(2));
  EXPECT_EQ(wrap.lost_rate(), 0.1f);

  SendLoop fec(2);
  for (uint16_t s = 1000; s < 1018; ++s) fec.send_video_packet(*Packet(s));
  fec.send_video_packet(*Packet(7));  // FEC packets: another sequence
  fec.send_video_packet(*Packet(8));
  fec.resend_video_packet(*Packet(1001));
  EXPECT_EQ(fec.lost_rate(), 0.05f);
}

TEST(SendLoopSetTest, DecreaseAtTenPercentDropsTheLoopAndNewerOnes) {
  LogCapture log(5);
  SendLoopSet set;
  auto first = SendRun(set, 1000, 20);
  set.new_loop();
  auto second = SendRun(set, 1020, 10);
  set.new_loop();
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(first[0]->get_send_loop_id(), 0);
  EXPECT_EQ(second[0]->get_send_loop_id(), 1);

  EXPECT_FALSE(set.resend_video_packet(first[3]));  // 0.05
  EXPECT_FALSE(set.resend_video_packet(first[3]));  // the same number again
  EXPECT_TRUE(log.take().empty());
  // 0.1 as a float is just above the double 0.1.
  EXPECT_TRUE(set.resend_video_packet(first[4]));
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "decrease budget loop 0,bytes: 20000,kbps 3200,lostrate 0.100000"});
  EXPECT_EQ(set.size(), 0u);
  // Those loops are gone: their packets are no longer charged.
  EXPECT_FALSE(set.resend_video_packet(second[0]));
  EXPECT_FALSE(set.resend_video_packet(first[5]));
  EXPECT_TRUE(log.take().empty());
}

// Loop 0 retires when the 80th newer loop opens and is judged for increase
// when it carried more than 90 % of the largest loop kept, else for keep.
// (A loop kept in the set never reaches the 20 % retirement bar: any charge
// that takes it past 10 % drops it first.)
TEST(SendLoopSetTest, RetirementJudgements) {
  struct Case {
    int packets, resent;
    size_t later_payload;  // of the 20 packets of every later loop
    const char* line;
    bool increase;
  };
  const Case cases[] = {
      {20, 0, 988, "increase budget loop 0,bytes: 20000,kbps 3200,lostrate 0.000000", true},
      {20, 0, 1088, "increase budget loop 0,bytes: 20000,kbps 3200,lostrate 0.000000", true},
      {20, 0, 1188, "keep budget loop 0,bytes: 20000,kbps 3200,lostrate 0.000000", false},
      {31, 3, 988, "increase budget loop 0,bytes: 31000,kbps 4960,lostrate 0.096774", true},
  };
  for (const Case& c : cases) {
    LogCapture log(5);
    SendLoopSet set;
    auto packets = SendRun(set, 1000, c.packets);
    for (int i = 0; i < c.resent; ++i) EXPECT_FALSE(set.resend_video_packet(packets[i]));
    bool judgement = false;
    for (size_t opened = 1; opened <= SendLoopSet::kMaxLoops; ++opened) {
      judgement = set.new_loop();
      EXPECT_EQ(set.size(), opened < SendLoopSet::kMaxLoops ? opened + 1 : SendLoopSet::kMaxLoops);
      SendRun(set, static_cast<uint16_t>(2000 + 20 * opened), 20, c.later_payload);
    }
    EXPECT_EQ(log.take(), std::vector<std::string>{c.line});
    EXPECT_EQ(judgement, c.increase) << c.line;
  }
}

TEST(SendLoopSetTest, RetiredLoopsAreNotChargedAndIdsWrap) {
  SendLoopSet set;
  auto early = SendRun(set, 1, 10);
  for (int i = 0; i < 80; ++i) {
    set.new_loop();
    SendRun(set, static_cast<uint16_t>(100 + 10 * i), 10);
  }
  // Loop 0 is retired and no kept loop has its id: ten resends of its ten
  // packets would otherwise pass 10 %.
  for (const auto& packet : early) EXPECT_FALSE(set.resend_video_packet(packet));
  EXPECT_EQ(set.size(), SendLoopSet::kMaxLoops);
  for (int i = 81; i <= 256; ++i) set.new_loop();
  EXPECT_EQ(set.current_loop()->get_loop_id(), 0);  // the 257th loop opened
}

}  // namespace
}  // namespace qvrtc
