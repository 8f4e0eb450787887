// RTCP between the channels, through the C API: NACKs answered from the
// source's packet store under their rate limit, picture-loss indications
// and audio reports turned into encoder events, the sender's bitrate report
// read by the receiver.
#include <gtest/gtest.h>

#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvrtc.h"

namespace qvrtc::testing {
namespace {

std::vector<uint8_t> nack(const std::vector<uint16_t>& seqs) {
  auto rtcp = create_rtcp_packet();
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtNack);
  fb->set_nack_seq(seqs);
  return rtcp_bytes(rtcp);
}

std::vector<uint8_t> report(uint8_t fraction_lost, bool pli = false) {
  auto rtcp = create_rtcp_packet();
  rtcp->append_sr_packet()->set_fraction_lost(fraction_lost);
  if (pli) rtcp->append_pli_packet();
  return rtcp_bytes(rtcp);
}

std::vector<uint32_t> values_of(Recorder& recorder, QvrtcChannelEvent event) {
  std::vector<uint32_t> out;
  for (const auto& e : recorder.events()) {
    if (e.event == event) out.push_back(e.value);
  }
  return out;
}

class ChannelRtcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = qvrtc_create_source_channel();
    send_ = qvrtc_create_send_channel(&Recorder::on_output, &out_);
    set_channel_event_callback(source_, &Recorder::on_event, &source_events_);
    set_channel_event_callback(send_, &Recorder::on_event, &send_events_);
    qvrtc_attach(source_, send_);
  }
  void TearDown() override {
    qvrtc_destroy_channel(source_);
    qvrtc_destroy_channel(send_);
    RtpTime::set_tick_clock(nullptr);
  }

  Recorder out_;
  Recorder source_events_;
  Recorder send_events_;
  int source_ = 0;
  int send_ = 0;
};

TEST_F(ChannelRtcpTest, NacksAreAnsweredFromTheSourceStoreUnderTheRateLimit) {
  // The tick stands still unless moved: the rate limit is decided by it.
  ManualClock tick(Timestamp(int64_t{1000} * 1000000));
  RtpTime::set_tick_clock(&tick);
  for (uint16_t i = 0; i < 3; ++i) {
    input(source_, QV_DATA_VIDEO_RTP, rtp_bytes(96, i, 3000u * i, 1, h264_idr(), true));
  }
  input(source_, QV_DATA_AUDIO_RTP, rtp_bytes(8, 9, 160, 2, std::vector<uint8_t>(160, 0xD5)));
  ASSERT_TRUE(wait_until([&] { return out_.count_of(QV_DATA_AUDIO_RTP) == 1; }));

  input(send_, QV_DATA_RTCP, nack({65500, 65502, 12345}));
  ASSERT_TRUE(wait_until([&] { return out_.count_of(QV_DATA_VIDEO_RTX) == 2; }));
  auto resent = out_.outputs_of(QV_DATA_VIDEO_RTX);
  EXPECT_EQ(seq_of(resent[0].bytes), 65500);
  EXPECT_EQ(seq_of(resent[1].bytes), 65502);
  EXPECT_EQ(pt_of(resent[0].bytes), 96);

  // Again at once: within 20 + 5 x 1 ms of the answer, dropped.
  input(send_, QV_DATA_RTCP, nack({65500}));
  flush_loop();
  EXPECT_EQ(out_.count_of(QV_DATA_VIDEO_RTX), 2u);
  tick.advance_ms(26);
  input(send_, QV_DATA_RTCP, nack({65500}));
  ASSERT_TRUE(wait_until([&] { return out_.count_of(QV_DATA_VIDEO_RTX) == 3; }));

  // Audio: the stored packet leaves again with its retransmission type.
  input(send_, QV_DATA_AUDIO_RTCP, nack({0}));
  ASSERT_TRUE(wait_until([&] { return out_.count_of(QV_DATA_AUDIO_RTP) == 2; }));
  const auto audio = out_.outputs_of(QV_DATA_AUDIO_RTP);
  EXPECT_EQ(seq_of(audio[1].bytes), 0);
  EXPECT_EQ(pt_of(audio[1].bytes), 109);
  EXPECT_EQ(qvrtc_get_send_channel_stats(send_).send_audio_rtx_kb, 0u);  // 172 bytes
}

TEST_F(ChannelRtcpTest, PictureLossBecomesAKeyFrameRequestOnBothChannels) {
  input(send_, QV_DATA_RTCP, report(0, /*pli=*/true));
  ASSERT_TRUE(wait_until([&] {
    return values_of(source_events_, QVRTC_EVENT_KEY_FRAME_REQUEST).size() == 1 &&
           values_of(send_events_, QVRTC_EVENT_KEY_FRAME_REQUEST).size() == 1;
  }));
  // Audio RTCP carries no picture loss.
  input(send_, QV_DATA_AUDIO_RTCP, report(0, /*pli=*/true));
  flush_loop();
  EXPECT_EQ(values_of(source_events_, QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 1u);
}

TEST_F(ChannelRtcpTest, AudioReportsSetTheAudioTarget) {
  // Events about audio reach the caller once audio has been sent.
  input(source_, QV_DATA_AUDIO_RTP, rtp_bytes(0, 1, 160, 2, std::vector<uint8_t>(160, 0xFF)));
  // 77/256 lost: trunc(0.69922 x 0.69922 x 100) x 100 + 500.
  input(send_, QV_DATA_AUDIO_RTCP, report(77));
  input(send_, QV_DATA_AUDIO_RTCP, report(0));
  input(send_, QV_DATA_AUDIO_RTCP, report(51));  // 0.199: still climbing
  ASSERT_TRUE(
      wait_until([&] { return values_of(source_events_, QVRTC_EVENT_AUDIO_BITRATE).size() == 3; }));
  EXPECT_EQ(values_of(source_events_, QVRTC_EVENT_AUDIO_BITRATE),
            (std::vector<uint32_t>{5300, 5400, 5500}));
  // Fully lost: 500 whatever else.
  input(send_, QV_DATA_AUDIO_RTCP, report(255));
  ASSERT_TRUE(
      wait_until([&] { return values_of(source_events_, QVRTC_EVENT_AUDIO_BITRATE).size() == 4; }));
  EXPECT_EQ(values_of(source_events_, QVRTC_EVENT_AUDIO_BITRATE).back(), 500u);
}

TEST_F(ChannelRtcpTest, TheReceiverReadsTheSendersBitrateReport) {
  Recorder recv_out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &recv_out);
  qvrtc_set_bitrate(source_, 1200);
  input(source_, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1, 1, 1, h264_idr(), true));
  ASSERT_TRUE(wait_until([&] { return out_.count_of(QV_DATA_RTCP) >= 1; }));
  const auto reports = out_.outputs_of(QV_DATA_RTCP);
  input(recv, QV_DATA_RTCP, reports[0].bytes);
  ASSERT_TRUE(
      wait_until([&] { return qvrtc_get_network_quality(recv).estimated_bandwidth == 1200u; }));
  const QvrtcNetworkQuality quality = qvrtc_get_network_quality(recv);
  EXPECT_EQ(quality.level, 6);
  EXPECT_EQ(quality.score, 0.0f);
  QvReport r{};
  EXPECT_EQ(qvrtc_report(recv, &r), 0);
  EXPECT_EQ(r.word[1].f, 0.0f);
  qvrtc_destroy_channel(recv);
}

TEST_F(ChannelRtcpTest, TheSourceGradesTheNetworkFromItsSendChannel) {
  flush_loop();
  QvrtcNetworkQuality quality = qvrtc_get_network_quality(source_);
  EXPECT_EQ(quality.level, 6);
  EXPECT_EQ(quality.estimated_bandwidth, 2000u);
  // The far receiver reports 26/256 lost: 10.15 % -> score 0.3046.
  input(send_, QV_DATA_RTCP, report(26));
  ASSERT_TRUE(wait_until([&] { return qvrtc_get_network_quality(source_).score > 0.3f; }));
  quality = qvrtc_get_network_quality(source_);
  EXPECT_NEAR(quality.lost_rate_percent, 26 * 100.0 / 256, 1e-4);
  EXPECT_EQ(quality.level, 6);
}

}  // namespace
}  // namespace qvrtc::testing

namespace qvrtc::testing {
namespace {

// Payload types outside the known audio ones travel unchanged, 127 (the
// highest the header holds) included.
TEST(ChannelAudioPayloadTypes, UnknownTypesPassUnchangedOnEveryPath) {
  Recorder play_out;
  Recorder send_out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &play_out);
  const int play = qvrtc_create_play_channel(&Recorder::on_output, &play_out);
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Recorder::on_output, &send_out);
  qvrtc_play_channel_disable_neteq(play);
  qvrtc_attach(recv, play);
  qvrtc_attach(source, send);
  const std::vector<uint8_t> payload(20, 0x11);
  // The receive buffer hands 127 on in order (AAC's prebuffer of two, set by
  // the next packet, lets it out); the player has no codec for it and drops
  // it.
  input(recv, QV_DATA_AUDIO_RTP, rtp_bytes(127, 5, 100, 9, payload, true));
  input(recv, QV_DATA_AUDIO_RTP, rtp_bytes(106, 6, 260, 9, payload));
  input(recv, QV_DATA_AUDIO_RTP, rtp_bytes(106, 7, 420, 9, payload));
  input(source, QV_DATA_AUDIO_RTP, rtp_bytes(127, 5, 100, 9, payload));
  input(send, QV_DATA_AUDIO_RTCP, nack({0}));
  ASSERT_TRUE(wait_until([&] {
    return play_out.count_of(QV_DATA_AUDIO_RTP) == 1 && send_out.count_of(QV_DATA_AUDIO_RTP) == 2;
  }));
  flush_loop();
  const auto played = play_out.outputs_of(QV_DATA_AUDIO_RTP);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(pt_of(played[0].bytes), 104);  // a retransmission type back to its stream's
  for (const auto& sent : send_out.outputs_of(QV_DATA_AUDIO_RTP)) EXPECT_EQ(pt_of(sent.bytes), 127);
  for (int id : {recv, play, source, send}) qvrtc_destroy_channel(id);
}

}  // namespace
}  // namespace qvrtc::testing
