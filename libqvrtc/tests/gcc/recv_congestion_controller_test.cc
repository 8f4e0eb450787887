/*
 * Checks how arriving transport-wide numbers are gathered into batches and sent back as RTCP
 * feedback by the receive-side controller. Packets enter through a channel's video entry, or
 * directly through on_recv_packet() where a rule is tested without channels. Tests then advance a
 * manual clock so that the heartbeat runs, and parse the RTCP that the channels wrote to a
 * Recorder. Calls into the controller and its channels run on the runtime's loop, while the state
 * not yet sent is read through pending_feedback().
 */
#include "libqvrtc/src/gcc/recv_congestion_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/gcc/gcc_test_util.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc::testing {
namespace {

// A video packet as it arrives from the network, with a transport-wide
// number (and a rotation when given).
qvutils::shared_ptr<RtpPacket> arriving_video(uint16_t seq, uint16_t tcc, int rotation = 0,
                                              bool with_tcc = true) {
  // With with_tcc false the tcc argument is ignored, and rotation 0 adds no orientation, so (seq,
  // 0, 0, false) gives a packet without any extension.
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_payloadtype(96);
  packet->set_seq(seq);
  packet->set_ssrc(0xCAFE);
  if (with_tcc) packet->set_extension<TransportSequenceNumber>(tcc);
  if (rotation != 0) packet->set_extension<VideoOrientation>(static_cast<VideoRotation>(rotation));
  const std::vector<uint8_t> slice = h264_slice();
  uint8_t* payload = packet->allocate_payload(slice.size());
  std::copy(slice.begin(), slice.end(), payload);
  return packet;
}

// Holds one controller per test and the channels made for it; the recorders belong to the tests,
// so that several channels can be told apart by their output.
class RecvControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.on_loop([&] {
      cc_ = RecvCongestionController::create(1);
      // The id appears in the log lines that two tests compare word for word, so changing it means
      // changing those strings as well.
      cc_->set_cc_id(800);
    });
  }
  void TearDown() override {
    runtime_.on_loop([&] {
      // One test has already destroyed the controller when this runs, so teardown relies on
      // destroy() being repeatable.
      cc_->destroy();
      for (auto& channel : channels_) channel->destroy();
    });
  }
  qvutils::shared_ptr<RecvChannel> channel(int id, Recorder* out) {
    qvutils::shared_ptr<RecvChannel> ch;
    runtime_.on_loop([&] {
      ch = RecvChannel::create();
      ch->set_channel_id(id);
      ch->set_output_callback(&Recorder::on_output, out);
    });
    // Kept here so that TearDown can destroy the channel, whether or not it was attached or has
    // since been removed from the controller.
    channels_.push_back(ch);
    return ch;
  }
  qvutils::shared_ptr<RecvChannel> attached(int id, Recorder* out) {
    auto ch = channel(id, out);
    runtime_.on_loop([&] { cc_->insert_recv_channel(ch); });
    return ch;
  }
  // Video through the channel's entry, as the registry hands it over.
  void receive(const qvutils::shared_ptr<RecvChannel>& ch, uint16_t tcc) {
    // One value serves as both the RTP sequence number and the transport-wide number, so tests
    // reason about a single series.
    runtime_.on_loop([&] { ch->recv_send_video_rtp(arriving_video(tcc, tcc)); });
  }
  // The transport-wide feedback messages among a recorder's RTCP outputs.
  static std::vector<FeedbackMsg> feedbacks(Recorder& out) {
    // Parses the whole recording again at each call, so the result is cumulative: callers compare
    // total sizes or remember how many messages they have seen.
    std::vector<FeedbackMsg> msgs;
    for (const Recorder::Output& o : out.outputs_of(QV_DATA_RTCP)) {
      auto rtcp = create_rtcp_packet(o.bytes.data(), o.bytes.size());
      if (!rtcp) continue;
      for (const RtcpFBPacket& fb : rtcp->fb_packets()) {
        if (fb.get_fmt() == RtcpFBPacket::kFmtTransportFeedback) msgs.push_back(fb.tcc_msg());
      }
    }
    return msgs;
  }
  static std::vector<uint16_t> seqs(const FeedbackMsg& msg) {
    std::vector<uint16_t> out;
    // Sample order is kept, so comparing the result with a list also checks the sorting.
    for (const FeedbackSample& s : msg.samples) out.push_back(s.seq);
    return out;
  }

  ManualRuntime runtime_;
  qvutils::shared_ptr<RecvCongestionController> cc_;
  std::vector<qvutils::shared_ptr<RecvChannel>> channels_;
};

TEST_F(RecvControllerTest, FeedbackEvery50MsOnceTenArrivalsWait) {
  Recorder out;
  auto ch = attached(1, &out);
  for (uint16_t i = 0; i < 9; ++i) receive(ch, 500 + i);
  runtime_.advance(50);  // one heartbeat: nine young arrivals wait
  EXPECT_TRUE(feedbacks(out).empty());
  // Number 509 is the tenth arrival after 500 to 508, so the batch is now large enough for the
  // heartbeat to send it.
  receive(ch, 509);
  runtime_.advance(50);
  const std::vector<FeedbackMsg> msgs = feedbacks(out);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].base_seq, 500);
  EXPECT_EQ(msgs[0].packet_num, 10);
  EXPECT_EQ(seqs(msgs[0]).back(), 509);
  runtime_.advance(100);
  EXPECT_EQ(feedbacks(out).size(), 1u);  // nothing new recorded
}

TEST_F(RecvControllerTest, SamplesSortedAndTheEarliestNumberIsTheBase) {
  Recorder out;
  auto ch = attached(2, &out);
  for (uint16_t tcc : {1000, 1002, 1001}) receive(ch, tcc);
  runtime_.on_loop([&] { EXPECT_EQ(cc_->pending_feedback().base_seq, 1000); });
  // Gives 999 a later arrival time than the three before it: the base must follow the lowest
  // number, not the first arrival.
  runtime_.advance(3);
  receive(ch, 999);
  runtime_.on_loop([&] {
    const FeedbackMsg pending = cc_->pending_feedback();
    EXPECT_EQ(pending.base_seq, 999);
    EXPECT_EQ(pending.base_time_us, pending.samples.back().recv_time);
  });
  // Six more arrivals bring the batch to 3 + 1 + 6 = 10, and 55 ms is long enough to cross a 50 ms
  // heartbeat.
  for (uint16_t tcc = 1003; tcc < 1009; ++tcc) receive(ch, tcc);
  runtime_.advance(55);
  const std::vector<FeedbackMsg> msgs = feedbacks(out);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(seqs(msgs[0]),
            (std::vector<uint16_t>{999, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}));
}

TEST_F(RecvControllerTest, SpanRepeatAndWrapRules) {
  LogCapture capture(5);
  runtime_.on_loop([&] {
    auto hook = [&](uint16_t tcc) { cc_->on_recv_packet(arriving_video(tcc, tcc)); };
    hook(1000);
    // Exactly 100 above the base still belongs to the batch.
    hook(1100);
    EXPECT_EQ(cc_->pending_feedback().packet_num, 2);
    hook(1101);  // 101 above the base: the batch is closed, this starts the next
    EXPECT_EQ(cc_->pending_feedback().packet_num, 1);
    EXPECT_EQ(cc_->pending_feedback().base_seq, 1101);
    // Joins the batch of 1101 instead of closing it, as the count of 3 below shows. Across the
    // 16-bit wrap it lies 1107 before 1101, although as a plain integer it is 64429 above.
    hook(65530);
    hook(200);  // below the base as plain numbers: kept
    EXPECT_EQ(cc_->pending_feedback().packet_num, 3);
    hook(200);  // a repeat empties the batch
    EXPECT_EQ(cc_->pending_feedback().packet_num, 0);
    EXPECT_TRUE(cc_->pending_feedback().samples.empty());
  });
  const std::vector<std::string> lines = capture.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "RecvCongestionController::on_recv_packet: recv-cc-id:800, packet seq: 200 "
                       "is repeat"),
            1);
}

TEST_F(RecvControllerTest, AJumpPastTheSpanSendsThePendingBatchAndStartsTheNext) {
  Recorder out;
  auto ch = attached(3, &out);
  // With base 1000, number 1100 is the last that fits and 1101 opens a second batch, where 1150 is
  // only 49 above the new base.
  for (uint16_t tcc : {1000, 1040, 1100, 1101, 1150}) receive(ch, tcc);
  // The first at the next heartbeat; the second, under ten arrivals, within
  // 100 ms of its first one.
  runtime_.advance(105);
  const std::vector<FeedbackMsg> msgs = feedbacks(out);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].base_seq, 1000);
  EXPECT_EQ(seqs(msgs[0]), (std::vector<uint16_t>{1000, 1040, 1100}));
  EXPECT_EQ(msgs[1].base_seq, 1101);
  EXPECT_EQ(seqs(msgs[1]), (std::vector<uint16_t>{1101, 1150}));
}

// 97 % loss: one packet in 33 arrives, every 10 ms. Before, no batch ever
// reached ten arrivals within 100 numbers and no feedback left at all.
TEST_F(RecvControllerTest, UnderHeavyLossFeedbackLeavesAtLeastEvery100Ms) {
  Recorder out;
  auto ch = attached(4, &out);
  std::vector<uint32_t> sent_at;  // tick of each feedback
  size_t seen = 0;
  uint16_t tcc = 40000;
  int received = 0;
  for (int ms = 0; ms < 2000; ms += 10) {
    receive(ch, tcc);
    ++received;
    // Steps of 33 let four arrivals share a batch: 40000, 40033, 40066 and 40099 fit, while 40132
    // is past the span. The count of ten is therefore out of reach and the age limit has to
    // release the feedback.
    tcc = static_cast<uint16_t>(tcc + 33);
    runtime_.advance(10);
    const std::vector<FeedbackMsg> msgs = feedbacks(out);
    // Skips the messages logged in earlier rounds; the recorded tick is exact to the 10 ms step of
    // this loop.
    for (; seen < msgs.size(); ++seen) sent_at.push_back(runtime_.tick());
  }
  // At least one message per 100 ms makes about 20 in 2000 ms; one fewer is allowed for a batch
  // still waiting at the end.
  ASSERT_GE(sent_at.size(), 19u);
  for (size_t i = 1; i < sent_at.size(); ++i) EXPECT_LE(sent_at[i] - sent_at[i - 1], 100u) << i;
  int reported = 0;
  for (const FeedbackMsg& m : feedbacks(out)) reported += m.packet_num;
  EXPECT_GE(reported, received - 10);  // all but the last 100 ms
}

TEST_F(RecvControllerTest, AFeedbackCarriesAtMost128Packets) {
  Recorder out;
  auto ch = attached(5, &out);
  LogCapture capture(2);
  // Numbers below the base as plain integers are all kept: 131 in one batch.
  receive(ch, 65535);
  for (uint16_t tcc = 0; tcc < 130; ++tcc) receive(ch, tcc);
  runtime_.advance(55);
  // The oversized batch is dropped whole, neither split nor cut to 128: nothing is sent, and the
  // pending count is back at 0 below.
  EXPECT_TRUE(feedbacks(out).empty());
  const std::vector<std::string> lines = capture.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "RecvCongestionController::heartbeat: recv-cc-id:800, src_uid:, dst_uid:, "
                      "packets 131 are too many!"),
            lines.end());
  runtime_.on_loop([&] { EXPECT_EQ(cc_->pending_feedback().packet_num, 0); });
}

TEST_F(RecvControllerTest, TheHookStripsExtensionsAndKeepsLevelAndRotation) {
  runtime_.on_loop([&] {
    auto audio = arriving_video(1, 77, 0, true);
    audio->set_payloadtype(0);
    audio->set_extension<AudioLevel>(true, 40);
    audio->set_qv_type(QV_DATA_AUDIO_RTP);
    // The level must survive as a packet field, because the returned packet no longer has the
    // extension that carried it.
    auto out = cc_->on_recv_packet(audio);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_extension());
    EXPECT_EQ(out->get_audio_level(), 40);
    EXPECT_EQ(out->payload_len(), audio->payload_len());

    auto video = arriving_video(2, 78, 90);
    video->set_qv_type(QV_DATA_VIDEO_RTP);
    out = cc_->on_recv_packet(video);
    EXPECT_EQ(out->get_video_rotate(), 90);
    EXPECT_FALSE(out->has_extension());

    auto plain = arriving_video(3, 0, 0, false);
    // Without extensions there is nothing to strip, so the same object comes back; the pointers
    // are compared to show that no new packet was made.
    EXPECT_EQ(cc_->on_recv_packet(plain).get(), plain.get());
    // Extensions without a transport-wide number: stripped, not recorded.
    auto rotated = arriving_video(4, 0, 180, false);
    EXPECT_NE(cc_->on_recv_packet(rotated).get(), rotated.get());
    // Numbers 77 and 78 were recorded; the two packets without a transport-wide number added
    // nothing.
    EXPECT_EQ(cc_->pending_feedback().packet_num, 2);
  });
}

TEST_F(RecvControllerTest, EveryChannelThatReceivedMediaSendsTheSameFeedback) {
  Recorder out_a, out_b, out_c;
  auto a = attached(10, &out_a);
  auto b = attached(11, &out_b);
  attached(12, &out_c);  // receives nothing
  // Odd numbers go to a and even ones to b, six each, yet both channels must report all 12: the
  // batch belongs to the controller, not to a channel.
  for (uint16_t tcc = 0; tcc < 12; ++tcc) receive(tcc % 2 ? a : b, tcc);
  runtime_.advance(55);
  const auto fa = feedbacks(out_a);
  const auto fb = feedbacks(out_b);
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(seqs(fa[0]), seqs(fb[0]));
  EXPECT_EQ(fa[0].packet_num, 12);
  EXPECT_TRUE(out_c.outputs().empty());
}

TEST_F(RecvControllerTest, DetachedChannelsAreNoLongerRecorded) {
  Recorder out;
  auto ch = attached(20, &out);
  receive(ch, 1);
  runtime_.on_loop([&] {
    // Removal leaves the arrival already recorded in the batch. The clock stands still afterwards,
    // so no heartbeat can clear it, and a count of 1 proves that the 18 later packets were
    // ignored.
    cc_->remove_recv_channel(ch);
    EXPECT_TRUE(cc_->channels().empty());
  });
  for (uint16_t tcc = 2; tcc < 20; ++tcc) receive(ch, tcc);
  runtime_.on_loop([&] { EXPECT_EQ(cc_->pending_feedback().packet_num, 1); });
}

TEST_F(RecvControllerTest, DestroyIsFinal) {
  Recorder out;
  auto ch = attached(30, &out);
  // Ten arrivals would be enough for the next heartbeat to send, so the silence after 120 ms comes
  // from destroy() and not from a batch that is too small.
  for (uint16_t tcc = 0; tcc < 10; ++tcc) receive(ch, tcc);
  runtime_.on_loop([&] {
    cc_->destroy();
    cc_->destroy();
    EXPECT_TRUE(cc_->channels().empty());
  });
  runtime_.advance(120);
  EXPECT_TRUE(feedbacks(out).empty());
}

}  // namespace
}  // namespace qvrtc::testing
