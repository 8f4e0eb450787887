/*
 * Tests how FeedbackAdapter pairs the sequence numbers of a feedback message with packets recorded
 * earlier through add_packet. A test sends, advances a manual clock and passes a message to
 * on_feedback, which returns the number of matches and leaves them in packets(). Send times and
 * round trips therefore follow exactly from the advances. Recorded packets sit in slots shared by
 * numbers 3000 apart, so overwriting and the 16-bit wrap are covered too.
 */
#include "libqvrtc/src/estimator/feedback_adapter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

FeedbackMsg feedback(std::initializer_list<uint16_t> seqs, int64_t recv_time = 500) {
  FeedbackMsg msg;
  msg.kinds = FeedbackMsg::kTransportFeedback;
  // Receive times count up by 1 ms per sample, so an arrival time identifies a sample's place in
  // the message.
  for (uint16_t seq : seqs) msg.samples.push_back({seq, recv_time++});
  msg.packet_num = static_cast<int32_t>(msg.samples.size());
  return msg;
}

std::vector<uint16_t> seqs_of(const std::vector<FeedBackPacket>& packets) {
  std::vector<uint16_t> out;
  for (const FeedBackPacket& p : packets) out.push_back(p.sequence_number);
  return out;
}

class FeedbackAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock has to be installed before start_ is read, as both start_ and the recorded send
    // times depend on it.
    RtpTime::set_tick_clock(&clock_);
    start_ = get_curtick64();
  }
  // The tick clock is global while clock_ dies with the fixture; without this reset a later test
  // would read through a dangling pointer.
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }
  void advance(int64_t ms) { clock_.advance_ms(static_cast<double>(ms)); }
  void send(uint16_t first, int count, uint64_t size = 1200) {
    // The cast lets a run cross the wrap: 65535 is followed by 0.
    for (int i = 0; i < count; ++i) adapter_.add_packet(static_cast<uint16_t>(first + i), size, 77);
  }

  ManualClock clock_{Timestamp(int64_t{10000} * 1000)};
  int64_t start_ = 0;
  FeedbackAdapter adapter_;
};

TEST_F(FeedbackAdapterTest, MatchesRecordedPacketsInMessageOrder) {
  send(0, 5, 1000);
  advance(20);
  send(5, 5, 500);
  advance(30);
  // 40 was never sent and must be skipped. The others are out of send order to show that the
  // result follows the message.
  const FeedbackMsg msg = feedback({7, 2, 3, 40}, 900);
  EXPECT_EQ(adapter_.on_feedback(&msg), 3);
  const std::vector<FeedBackPacket>& got = adapter_.packets();
  EXPECT_EQ(seqs_of(got), (std::vector<uint16_t>{7, 2, 3}));
  EXPECT_EQ(got[0].send_time, start_ + 20);
  EXPECT_EQ(got[0].arrival_time, 900);
  EXPECT_EQ(got[0].payload_size, 500u);
  EXPECT_EQ(got[0].creation_time, 77);
  EXPECT_EQ(got[1].send_time, start_);
  EXPECT_EQ(got[1].arrival_time, 901);
  EXPECT_EQ(got[2].arrival_time, 902);
}

TEST_F(FeedbackAdapterTest, OverwrittenAndUnknownNumbersYieldNothing) {
  const FeedbackMsg fresh = feedback({0, 1});
  EXPECT_EQ(adapter_.on_feedback(&fresh), 0);  // never recorded, not even number 0
  send(0, 3000);
  send(3000, 1);  // takes slot 0
  const FeedbackMsg old = feedback({0, 1, 3000});
  EXPECT_EQ(adapter_.on_feedback(&old), 2);
  EXPECT_EQ(seqs_of(adapter_.packets()), (std::vector<uint16_t>{1, 3000}));
  // Slots 2000 and 0 are both occupied, by numbers 2000 and 3000, so a match has to compare the
  // full number and not just the slot. The result list is also emptied, not left from the call
  // before.
  const FeedbackMsg none = feedback({5000, 6000});
  EXPECT_EQ(adapter_.on_feedback(&none), 0);
  EXPECT_TRUE(adapter_.packets().empty());
  EXPECT_EQ(adapter_.on_feedback(nullptr), 0);
}

TEST_F(FeedbackAdapterTest, MatchingIsExactAcrossTheSixteenBitWrap) {
  // 536 numbers up to 65535 and 500 after the wrap; 500 itself is the first one not sent.
  send(65000, 1036);  // 65000 ... 65535, 0 ... 499
  const FeedbackMsg msg = feedback({65534, 65535, 0, 1, 499, 500});
  EXPECT_EQ(adapter_.on_feedback(&msg), 5);
  EXPECT_EQ(seqs_of(adapter_.packets()), (std::vector<uint16_t>{65534, 65535, 0, 1, 499}));
  // 65535 and 2535 share a slot: only the number recorded last matches.
  send(2535, 1);
  const FeedbackMsg shared = feedback({65535, 2535});
  EXPECT_EQ(adapter_.on_feedback(&shared), 1);
  EXPECT_EQ(adapter_.packets()[0].sequence_number, 2535);
}

TEST_F(FeedbackAdapterTest, DuplicateSamplesAreEachAcknowledged) {
  send(10, 1);
  // A match does not use up the recorded packet, so the second sample finds it again.
  const FeedbackMsg msg = feedback({10, 10});
  EXPECT_EQ(adapter_.on_feedback(&msg), 2);
  EXPECT_EQ(seqs_of(adapter_.packets()), (std::vector<uint16_t>{10, 10}));
}

TEST_F(FeedbackAdapterTest, FeedbackRttIsTheSmallestMinimumOfTheLastThirtyTwo) {
  uint16_t seq = 0;
  // 32 feedbacks whose packets went out 100 + i ms earlier.
  for (int i = 0; i < 32; ++i) {
    send(seq, 2);
    advance(100 + i);
    const FeedbackMsg msg = feedback({seq, static_cast<uint16_t>(seq + 1)});
    seq = static_cast<uint16_t>(seq + 2);
    adapter_.on_feedback(&msg);
    // There is no value until 32 feedbacks have come in. At i = 31 the window holds 100 to 131,
    // and the smallest is returned.
    EXPECT_EQ(adapter_.get_feedback_rtt(), i < 31 ? -1 : 100) << i;
  }
  // A feedback sent right away: its packets give no sample (send time == now)
  // but are still acknowledged; the window holds -1 for the next 32.
  send(seq, 1);
  const FeedbackMsg same_tick = feedback({seq});
  seq = static_cast<uint16_t>(seq + 1);
  EXPECT_EQ(adapter_.on_feedback(&same_tick), 1);
  EXPECT_EQ(adapter_.get_feedback_rtt(), -1);
  for (int i = 0; i < 32; ++i) {
    send(seq, 1);
    advance(60);
    const FeedbackMsg msg = feedback({seq});
    seq = static_cast<uint16_t>(seq + 1);
    adapter_.on_feedback(&msg);
    // The -1 from the feedback above is the smallest entry as long as it stays in the window. The
    // 32nd new feedback pushes it out, leaving only samples of 60.
    EXPECT_EQ(adapter_.get_feedback_rtt(), i < 31 ? -1 : 60) << i;
  }
}

}  // namespace
}  // namespace qvrtc
