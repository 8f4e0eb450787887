#include "libqvrtc/src/gcc/sender_congestion_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/gcc/gcc_test_util.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc::testing {
namespace {

using Record = SenderCongestionController::SendChannelSt;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// What a packet that reached the wire carries.
struct Wire {
  QvDataType type;
  RtpPacket packet;
  bool tcc = false;
  uint16_t tcc_seq = 0;
};

class SendControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_controller(1); }
  void TearDown() override {
    runtime_.on_loop([&] {
      cc_->destroy();
      for (auto& channel : channels_) channel->destroy();
    });
  }

  void make_controller(int mode) {
    runtime_.on_loop([&] {
      if (cc_) cc_->destroy();
      cc_ = SenderCongestionController::create(mode);
      cc_->set_cc_id(900);
    });
  }
  // A send channel with id `id` whose output lands in out_.
  qvutils::shared_ptr<SendChannel> channel(int id) {
    qvutils::shared_ptr<SendChannel> ch;
    runtime_.on_loop([&] {
      ch = SendChannel::create();
      ch->set_channel_id(id);
      ch->set_output_callback(&Recorder::on_output, &out_);
    });
    channels_.push_back(ch);
    return ch;
  }
  qvutils::shared_ptr<SendChannel> attached(int id, int priority = 0) {
    qvutils::shared_ptr<SendChannel> ch = channel(id);
    runtime_.on_loop([&] { cc_->insert_send_channel(ch, priority); });
    return ch;
  }
  std::vector<Wire> wire(QvDataType type) {
    std::vector<Wire> packets;
    for (const Recorder::Output& o : out_.outputs_of(type)) {
      Wire w{o.type, RtpPacket()};
      EXPECT_TRUE(w.packet.parse(o.bytes.data(), o.bytes.size()));
      w.tcc = w.packet.get_extension<TransportSequenceNumber>(&w.tcc_seq);
      packets.push_back(std::move(w));
    }
    return packets;
  }

  // `steps` of 50 ms: each sends `media` video packets of 1000 bytes on
  // channel `id` and has the peer acknowledge the next `acks` transport-wide
  // numbers, arrival_spacing_ms_ apart (10 ms, 5 a step: 800 kbit/s),
  // reporting `fraction_lost`.
  void send_and_acknowledge(int id, int steps, int media, int acks, uint8_t fraction_lost = 0) {
    for (int step = 0; step < steps; ++step) {
      runtime_.on_loop([&] {
        for (int i = 0; i < media; ++i) {
          cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, id, media_seq_++, 1000));
        }
        if (acks == 0) return;
        FeedbackMsg fb;
        fb.kinds = FeedbackMsg::kTransportFeedback;
        fb.base_seq = acked_up_to_;
        for (int i = 0; i < acks && acked_up_to_ < cc_->tcc_seq(); ++i) {
          fb.samples.push_back({acked_up_to_++, arrival_ms_ += arrival_spacing_ms_});
        }
        fb.packet_num = static_cast<int32_t>(fb.samples.size());
        fb.tcc_fraction_lost = fraction_lost;
        cc_->on_feedback(fb);
      });
      runtime_.advance(50, 5);
    }
  }

  // 40 steps of 50 ms: 10 packets of 1000 bytes a step (they leave 5 ms
  // apart), and the transport feedback on those that left since the last,
  // reporting `fraction_lost`: the numbers `lost` picks are missing, the
  // others arrive `spacing_ms` apart.
  template <typename Lost>
  void send_with_feedback(int id, Lost lost, int64_t spacing_ms, uint8_t fraction_lost) {
    for (int step = 0; step < 40; ++step) {
      runtime_.on_loop([&] {
        for (int i = 0; i < 10; ++i) {
          cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, id, media_seq_++, 1000));
        }
        FeedbackMsg fb;
        fb.kinds = FeedbackMsg::kTransportFeedback;
        fb.base_seq = acked_up_to_;
        for (; acked_up_to_ != cc_->tcc_seq(); ++acked_up_to_) {
          arrival_ms_ += spacing_ms;
          if (!lost(acked_up_to_)) fb.samples.push_back({acked_up_to_, arrival_ms_});
        }
        fb.packet_num = static_cast<int32_t>(fb.samples.size());
        fb.tcc_fraction_lost = fraction_lost;
        if (fb.packet_num > 0) cc_->on_feedback(fb);
      });
      runtime_.advance(50, 5);
    }
  }

  ManualRuntime runtime_;
  ConfigGuard config_;
  qvutils::shared_ptr<SenderCongestionController> cc_;
  std::vector<qvutils::shared_ptr<SendChannel>> channels_;
  Recorder out_;
  uint16_t media_seq_ = 0;
  uint16_t acked_up_to_ = 0;  // transport-wide numbers acknowledged below this
  int64_t arrival_ms_ = 1000;
  int64_t arrival_spacing_ms_ = 10;
};

TEST_F(SendControllerTest, AttachKeepsTheFirstRecordAndSumsTheDefaults) {
  LogCapture capture(2);
  attached(11, 1);
  attached(12);
  auto third = attached(13);
  runtime_.on_loop([&] { cc_->insert_send_channel(third, 1); });
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->channels().size(), 3u);
    EXPECT_EQ(cc_->record(11)->priority_, 1);
    EXPECT_EQ(cc_->record(13)->priority_, 0);
    EXPECT_FALSE(cc_->record(11)->pacer_->charges_budget());
    EXPECT_EQ(cc_->record(12)->now_abr_kbps_, 4800);
    EXPECT_EQ(cc_->record(12)->abr_step_50kbps_, 96);
    EXPECT_EQ(cc_->total_target_bps(), 14400000);
    EXPECT_EQ(cc_->total_min_bps(), 150000);
    cc_->set_bitrates(12, 1000);
    EXPECT_EQ(cc_->total_target_bps(), 10800000);
    cc_->remove_send_channel(channels_[1]);
    EXPECT_EQ(cc_->total_target_bps(), 9600000);
    EXPECT_EQ(cc_->total_min_bps(), 100000);
  });
  EXPECT_TRUE(
      contains(capture.take(),
               "SenderCongestionController::insert_send_channel_in_loop: send-cc-id:900, "
               "src_uid:, dst_uid:, insert send channel: send-channel-id:13 already exists"));
}

// A caller that passes bit/s where kbit/s belong, or any other int: every
// product stays in range (UBSan would end the test) and the channel gets at
// most the stated maximum; the same for a configured default in bit/s.
TEST_F(SendControllerTest, TargetsUpToInt32MaxAreHeldToTheChannelMaximum) {
  auto ch = attached(31);
  attached(32);  // at the configured default, 4800 kbit/s with its headroom
  const int kTargets[] = {1,       1000,    100000,  100001,  1789569,
                          1789570, 2147483, 2147484, 1 << 30, INT32_MAX};
  runtime_.on_loop([&] {
    for (int kbps : kTargets) {
      SCOPED_TRACE(kbps);
      cc_->set_bitrates(31, kbps);
      const int held = std::min(kbps, SenderCongestionController::kMaxChannelKbps);
      const auto limit = static_cast<int32_t>(held * 1.2);
      EXPECT_EQ(ch->target_bitrate(), static_cast<uint32_t>(held));
      EXPECT_EQ(cc_->record(31)->max_abr_kbps_, limit);
      EXPECT_EQ(cc_->record(31)->pacer_->estimate_bps(), static_cast<uint32_t>(held) * 1000);
      EXPECT_EQ(cc_->total_target_bps(), (int64_t{limit} + 4800) * 1000);
      const AimdRateController& rate = cc_->delay_based().rate_controller();
      EXPECT_EQ(rate.min_bitrate(), 100000u);
      EXPECT_EQ(rate.max_bitrate(), static_cast<uint32_t>((limit + 4800) * 1000 * 1.2));
    }
  });
  ConfigGuard::change([](QvConfig& c) {
    c.congestion_control.default_bitrate_kbps = 4000000000u;
    c.congestion_control.min_bitrate_kbps = 3000000000u;
  });
  attached(33);
  runtime_.on_loop([&] {
    const auto max_limit = static_cast<int32_t>(SenderCongestionController::kMaxChannelKbps * 1.2);
    EXPECT_EQ(cc_->record(33)->max_abr_kbps_, max_limit);
    // Three channels at the largest bitrate: the estimators get the stated
    // total, not a wrapped one.
    EXPECT_EQ(cc_->total_target_bps(), int64_t{max_limit} * 1000 * 2 + 4800 * 1000);
    const AimdRateController& rate = cc_->delay_based().rate_controller();
    EXPECT_LE(rate.max_bitrate(),
              static_cast<uint32_t>(SenderCongestionController::kMaxTotalBps * 1.2));
    EXPECT_LE(rate.min_bitrate(), rate.max_bitrate());
  });
}

TEST_F(SendControllerTest, TargetBitrateSetsLimitPacerChannelAndEstimatorBounds) {
  auto ch = attached(21);
  LogCapture capture(2);
  runtime_.on_loop([&] {
    cc_->set_bitrates(21, 1000);
    const Record* r = cc_->record(21);
    EXPECT_EQ(r->max_abr_kbps_, 1200);
    EXPECT_EQ(r->now_abr_kbps_, 1200);
    EXPECT_EQ(r->output_kbps_, 1200);
    EXPECT_EQ(r->abr_step_50kbps_, 24);
    EXPECT_EQ(r->pacer_->estimate_bps(), 1000000u);
    EXPECT_EQ(r->pacer_->min_kbps(), 50u);
    EXPECT_EQ(r->pacer_->max_kbps(), 4000u);
    EXPECT_EQ(ch->target_bitrate(), 1000u);
    EXPECT_EQ(cc_->total_target_bps(), 1200000);
    EXPECT_EQ(cc_->delay_based().rate_controller().cur_rate(), 1200000u);
    EXPECT_EQ(cc_->delay_based().rate_controller().min_bitrate(), 50000u);
    EXPECT_EQ(cc_->delay_based().rate_controller().max_bitrate(), 1440000u);
  });
  std::vector<std::string> lines = capture.take();
  EXPECT_TRUE(contains(lines,
                       "set channel id 21 target bitrate 1000, now total target bitrate "
                       "4800000."));
  EXPECT_TRUE(contains(lines,
                       "set channel id 21 target bitrate 1000, total target bitrate "
                       "1200000."));

  // The same target again restarts the adaptation and logs one line only.
  runtime_.advance(50);
  runtime_.on_loop([&] {
    auto& r = const_cast<Record&>(*cc_->record(21));
    r.need_probe_ = true;
    r.best_bwe_threshold_50kbps_ = 7;
    r.random_factor_ = 3;
    cc_->set_bitrates(21, 1000);
    EXPECT_FALSE(r.need_probe_);
    EXPECT_EQ(r.best_bwe_threshold_50kbps_, 0);
    EXPECT_EQ(r.random_factor_, 100);
    EXPECT_EQ(r.abr_change_tick_, runtime_.tick());
    EXPECT_EQ(r.down_tick_, runtime_.tick());
  });
  lines = capture.take();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("set_bitrates_in_loop") != l.npos; }),
      1);

  // Below 1 kbps and unknown channels change nothing.
  runtime_.on_loop([&] {
    cc_->set_bitrates(21, 0);
    cc_->set_bitrates(21, -5);
    cc_->set_bitrates(99, 500);
    EXPECT_EQ(cc_->record(21)->max_abr_kbps_, 1200);
    EXPECT_EQ(cc_->total_target_bps(), 1200000);
  });
  lines = capture.take();
  EXPECT_TRUE(contains(lines, "no find channel id 99 in map."));
}

TEST_F(SendControllerTest, DetachAnUnknownChannelStillLeavesTheTopN) {
  attached(31);
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->on_audio_level(40, 30), 1);
    EXPECT_EQ(cc_->topn_audio().slot_channel(0), 40);
    auto stranger = SendChannel::create();
    stranger->set_channel_id(40);
    cc_->remove_send_channel(stranger);
    EXPECT_EQ(cc_->topn_audio().slot_channel(0), 0);
    EXPECT_EQ(cc_->channels().size(), 1u);
    EXPECT_EQ(cc_->total_target_bps(), 4800000);
    stranger->destroy();
  });
}

TEST_F(SendControllerTest, AudioLevelHooksUseTheTopNSelection) {
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->on_audio_level(1, 0), 1);  // no level: never asked about
    EXPECT_EQ(cc_->on_audio_level(1, -4), 1);
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(cc_->on_audio_level(id, 60), 1);
    EXPECT_EQ(cc_->on_audio_level(4, 10), 0);
    // The representative level arrives as a raw RTP level: 10 is loud.
    cc_->on_top_level(4, 10.0f);
    EXPECT_EQ(cc_->topn_audio().slot_channel(0), 4);
    EXPECT_FLOAT_EQ(cc_->topn_audio().slot_level(0), 117.0f);
    // A quiet stream (raw 120) never pushes a louder one out.
    cc_->on_top_level(1, 120.0f);
    EXPECT_EQ(cc_->topn_audio().slot_channel(0), 4);
    EXPECT_EQ(cc_->on_audio_level(1, 60), 0);
  });
}

TEST_F(SendControllerTest, PacketsArePacedNumberedRecordedAndCarryTheirExtensions) {
  auto ch = attached(41);
  runtime_.on_loop([&] {
    cc_->set_bitrates(41, 2000);
    auto audio = channel_packet(QV_DATA_AUDIO_RTP, 41, 7, 160);
    audio->set_audio_level(33);
    auto silent = channel_packet(QV_DATA_AUDIO_RTP, 41, 8, 160);
    auto video = channel_packet(QV_DATA_VIDEO_RTP, 41, 100);
    auto rtx = channel_packet(QV_DATA_VIDEO_RTX, 41, 90);
    rtx->set_video_rotate(90);
    cc_->on_send_packet(video);
    cc_->on_send_packet(audio);
    cc_->on_send_packet(silent);
    cc_->on_send_packet(rtx);
    auto stranger = channel_packet(QV_DATA_VIDEO_RTP, 42, 200);
    cc_->on_send_packet(stranger);  // no record: dropped
    EXPECT_EQ(cc_->tcc_seq(), 0);   // nothing leaves before the pacer tick
  });
  EXPECT_TRUE(out_.outputs().empty());
  runtime_.advance(6);
  const auto audio = wire(QV_DATA_AUDIO_RTP);
  const auto video = wire(QV_DATA_VIDEO_RTP);
  const auto rtx = wire(QV_DATA_VIDEO_RTX);
  ASSERT_EQ(audio.size(), 2u);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(rtx.size(), 1u);
  // Audio first, then the retransmission, then video: numbers in that order.
  EXPECT_EQ(audio[0].tcc_seq, 0);
  EXPECT_EQ(audio[1].tcc_seq, 1);
  EXPECT_EQ(rtx[0].tcc_seq, 2);
  EXPECT_EQ(video[0].tcc_seq, 3);
  bool voice = true;
  uint8_t level = 0;
  EXPECT_TRUE(audio[0].packet.get_extension<AudioLevel>(&voice, &level));
  EXPECT_FALSE(voice);
  EXPECT_EQ(level, 33);
  EXPECT_FALSE(audio[1].packet.get_extension<AudioLevel>(&voice, &level));
  VideoRotation rotation = kVideoRotation_0;
  EXPECT_TRUE(rtx[0].packet.get_extension<VideoOrientation>(&rotation));
  EXPECT_EQ(rotation, kVideoRotation_90);
  EXPECT_FALSE(video[0].packet.get_extension<VideoOrientation>(&rotation));
  EXPECT_EQ(video[0].packet.seq(), 100);
  EXPECT_EQ(video[0].packet.payload_len(), 200u);
  EXPECT_EQ(wire(QV_DATA_VIDEO_RTP).size() + audio.size() + rtx.size(), 4u);
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->tcc_seq(), 4);
    // The bits offered are counted, sent or not.
    EXPECT_EQ(cc_->tracker().get_stats().valid, 1);
  });
}

TEST_F(SendControllerTest, AFullPacketLeavesWithoutOptionalExtensionsAndUnnumbered) {
  attached(51);
  runtime_.on_loop([&] {
    // 1488 bytes of payload fill the packet: no extension fits.
    auto full = channel_packet(QV_DATA_AUDIO_RTP, 51, 5, 1488);
    full->set_audio_level(20);
    cc_->on_send_packet(full);
  });
  runtime_.advance(6);
  const auto audio = wire(QV_DATA_AUDIO_RTP);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].packet.payload_len(), 1488u);
  EXPECT_FALSE(audio[0].packet.has_extension());
  EXPECT_FALSE(audio[0].tcc);
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->unnumbered_packets(), 1u);
    // The number stays free for the next packet: no gap at the peer.
    EXPECT_EQ(cc_->tcc_seq(), 0);
    // One word of extensions fits: the level, but not the number too.
    auto tight = channel_packet(QV_DATA_AUDIO_RTP, 51, 6, 1480);
    tight->set_audio_level(20);
    cc_->on_send_packet(tight);
    auto roomy = channel_packet(QV_DATA_AUDIO_RTP, 51, 7, 1476);
    roomy->set_audio_level(20);
    cc_->on_send_packet(roomy);
  });
  runtime_.advance(6);
  const auto all = wire(QV_DATA_AUDIO_RTP);
  ASSERT_EQ(all.size(), 3u);
  bool voice = false;
  uint8_t level = 0;
  EXPECT_TRUE(all[1].packet.get_extension<AudioLevel>(&voice, &level));
  EXPECT_EQ(all[1].packet.payload_len(), 1480u);
  EXPECT_FALSE(all[1].tcc);
  EXPECT_TRUE(all[2].packet.get_extension<AudioLevel>(&voice, &level));
  ASSERT_TRUE(all[2].tcc);
  EXPECT_EQ(all[2].tcc_seq, 0);
  runtime_.on_loop([&] {
    EXPECT_EQ(cc_->unnumbered_packets(), 2u);
    EXPECT_EQ(cc_->tcc_seq(), 1);
  });
}

TEST_F(SendControllerTest, TransportWideNumberWrapsAfter65536Releases) {
  auto ch = attached(61);
  runtime_.on_loop([&] {
    auto packet = channel_packet(QV_DATA_AUDIO_RTP, 61, 1, 20);
    for (int i = 0; i < 65536; ++i) cc_->send_packet_callback(1, packet, ch.get());
    EXPECT_EQ(cc_->tcc_seq(), 0);
    cc_->send_packet_callback(1, packet, ch.get());
    uint16_t seq = 1;
    EXPECT_TRUE(packet->get_extension<TransportSequenceNumber>(&seq));
    EXPECT_EQ(seq, 0);
  });
}

TEST_F(SendControllerTest, ModeZeroSendsAtOnceUnnumberedAndTheTimersIdle) {
  make_controller(0);
  attached(71);
  runtime_.on_loop([&] {
    cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, 71, 3));
    EXPECT_EQ(cc_->tcc_seq(), 1);  // counted all the same
    FeedbackMsg msg;
    msg.kinds = FeedbackMsg::kTransportFeedback | FeedbackMsg::kReceiverReport;
    msg.rtt_ms = 123;
    EXPECT_EQ(cc_->on_feedback(msg), 123);
  });
  const auto video = wire(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_FALSE(video[0].tcc);
  runtime_.advance(700, 5);
  runtime_.on_loop([&] { EXPECT_EQ(cc_->rtt_ms(), 50); });
}

TEST_F(SendControllerTest, HeartbeatWaitsForTheFirstNumberedPacket) {
  auto ch = attached(81);
  runtime_.advance(650, 5);
  QvReport report{};
  ch->get_report(&report);
  EXPECT_EQ(report.word[2].f, 0.0f);  // no RTT handed over yet
  runtime_.on_loop([&] { cc_->on_send_packet(channel_packet(QV_DATA_AUDIO_RTP, 81, 1)); });
  runtime_.advance(320, 5);
  ch->get_report(&report);
  EXPECT_EQ(report.word[2].f, 50.0f);  // the controller's RTT, from the heartbeat
}

TEST_F(SendControllerTest, FeedbackMatchedOrRejectedAndReportsOnly) {
  auto ch = attached(91);
  runtime_.on_loop([&] {
    for (uint16_t i = 0; i < 20; ++i) {
      cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, 91, i, 1000));
    }
  });
  runtime_.advance(200);
  runtime_.on_loop([&] {
    ASSERT_GT(cc_->tcc_seq(), 10);
    // A feedback about numbers never sent matches nothing: only the tracker
    // sees its loss.
    FeedbackMsg stray;
    stray.kinds = FeedbackMsg::kTransportFeedback;
    stray.rtt_ms = 80;
    stray.base_seq = 40000;
    stray.packet_num = 1;
    stray.samples = {{40000, 1000}};
    EXPECT_EQ(cc_->on_feedback(stray), 80);
    EXPECT_EQ(cc_->rtt_ms(), 50);
    EXPECT_TRUE(cc_->record(91)->loss_by_step_.empty());

    FeedbackMsg fb;
    fb.kinds = FeedbackMsg::kTransportFeedback;
    fb.rtt_ms = 80;
    fb.base_seq = 0;
    for (uint16_t i = 0; i < 10; ++i) fb.samples.push_back({i, 5000 + i * 5});
    fb.packet_num = 10;
    cc_->on_feedback(fb);
    EXPECT_EQ(cc_->feedback_adapter().packets().size(), 10u);
    EXPECT_GT(cc_->rtt_ms(), 0);
    EXPECT_LE(cc_->rtt_ms(), 80);
    EXPECT_EQ(cc_->record(91)->loss_by_step_.count(4800 / 50), 1u);

    FeedbackMsg report;
    report.kinds = FeedbackMsg::kReceiverReport;
    report.rtt_ms = 999;
    report.rtcp_fraction_lost = 10;
    report.packet_num = 100;
    EXPECT_EQ(cc_->on_feedback(report), cc_->rtt_ms());
  });
}

// Under heavy loss the group estimate follows the loss of the transport-wide
// feedback at once, without waiting for the receiver's reports (every 2 s).
TEST_F(SendControllerTest, TransportFeedbackLossCutsTheEstimateWithoutReceiverReports) {
  attached(92);
  runtime_.on_loop([&] { cc_->set_bitrates(92, 1000); });
  runtime_.on_loop([&] {
    for (uint16_t i = 0; i < 100; ++i) {
      cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, 92, i, 1000));
    }
  });
  runtime_.advance(1000, 5);
  // The first ten arrived: the delay-based estimate sets the bitrate.
  runtime_.on_loop([&] {
    ASSERT_GE(cc_->tcc_seq(), 100);
    FeedbackMsg fb;
    fb.kinds = FeedbackMsg::kTransportFeedback;
    fb.base_seq = 0;
    for (uint16_t i = 0; i < 10; ++i) fb.samples.push_back({i, 5000 + i * 5});
    fb.packet_num = 10;
    cc_->on_feedback(fb);
  });
  runtime_.advance(400, 5);
  runtime_.on_loop([&] {
    const SenderBandwidthEstimator& estimator = cc_->bitrate_controller().estimator();
    const uint32_t before = estimator.cur_bitrate();
    ASSERT_GT(before, 500000u);
    ASSERT_EQ(estimator.last_fraction_loss(), 0);
    // Of the next 90, one in ten arrived.
    FeedbackMsg fb;
    fb.kinds = FeedbackMsg::kTransportFeedback;
    fb.base_seq = 10;
    for (uint16_t i = 10; i < 100; i += 10) fb.samples.push_back({i, 5100 + i * 5});
    fb.packet_num = static_cast<int32_t>(fb.samples.size());
    fb.tcc_fraction_lost = 230;
    cc_->on_feedback(fb);
    const uint8_t fraction = estimator.last_fraction_loss();
    EXPECT_GE(int{fraction}, 200);
    EXPECT_EQ(estimator.cur_bitrate(), before * (512 - fraction) / 512);
  });
}

// Answers to NACKs share one budget in the group: what the peer acknowledges
// beyond the media, and at least a tenth of the media unless the feedback
// reports more than 10 % lost. Before the peer has acknowledged anything they
// are not held.
TEST_F(SendControllerTest, AnswersUseWhatThePeerAcknowledgesBeyondTheMedia) {
  attached(97);
  runtime_.on_loop([&] { cc_->set_bitrates(97, 4000); });
  uint16_t answer_seq = 1000;
  uint8_t fraction_lost = 0;
  auto run = [&](int steps, int media, int acks) {
    send_and_acknowledge(97, steps, media, acks, fraction_lost);
  };
  // A burst of answers of 1000 bytes; how many the group held back.
  auto answers = [&](int n) {
    uint64_t held = 0;
    runtime_.on_loop([&] {
      const uint64_t before = cc_->held_answers();
      for (int i = 0; i < n; ++i) {
        cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTX, 97, answer_seq++, 1000));
      }
      held = cc_->held_answers() - before;
    });
    return held;
  };

  run(12, 5, 0);
  EXPECT_EQ(answers(20), 0u);
  // 800 kbit/s of media, three in five packets acknowledged (480 kbit/s):
  // the answers get a tenth of the media.
  run(40, 5, 3);
  int32_t kbps = 0;
  runtime_.on_loop([&] { kbps = cc_->repair_kbps(); });
  EXPECT_NEAR(kbps, 80, 4);
  // The budget saved up to 500 ms of that rate, 5000 bytes: five answers
  // leave (the fifth on credit), the rest are held.
  EXPECT_EQ(answers(20), 15u);
  // 320 kbit/s of media while the peer acknowledges 800 kbit/s: answers get
  // the difference.
  run(40, 2, 5);
  runtime_.on_loop([&] { kbps = cc_->repair_kbps(); });
  EXPECT_NEAR(kbps, 480, 24);
  EXPECT_EQ(answers(20), 0u);
  // A congested path: the feedback reports 40 % lost and the peer
  // acknowledges less than the media, at the bottleneck's pace (three
  // packets a step, 17 ms apart, while they leave 10 ms apart: the queue
  // grows): no answer leaves.
  fraction_lost = 102;
  arrival_spacing_ms_ = 17;
  run(40, 5, 3);
  runtime_.on_loop([&] { kbps = cc_->repair_kbps(); });
  EXPECT_EQ(kbps, 0);
  EXPECT_EQ(answers(20), 20u);
}

// Heavy loss is congestion only with a sign of it: a growing queue, or
// losses in runs (a full queue drops packets one after another). Loss
// without either is the path's own: answers to it are not held, whatever
// the acknowledgements leave, while the same loss in runs holds them.
TEST_F(SendControllerTest, RandomLossHoldsNoAnswerBackLossInRunsDoes) {
  uint16_t answer_seq = 1000;
  auto answers = [&](int channel, int n) {
    uint64_t held = 0;
    runtime_.on_loop([&] {
      const uint64_t before = cc_->held_answers();
      for (int i = 0; i < n; ++i) {
        cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTX, channel, answer_seq++, 1000));
      }
      held = cc_->held_answers() - before;
    });
    return held;
  };
  // 3 of each 10 transport-wide numbers lost (30 %, the fraction the
  // feedback reports), spread out or in one run; the rest arrive 5 ms
  // apart, as they left.
  auto run = [&](int channel, bool in_runs) {
    send_with_feedback(
        channel,
        [in_runs](uint16_t seq) {
          const int at = seq % 10;
          return in_runs ? at >= 3 && at < 6 : at % 3 == 1;
        },
        5, 77);
  };
  attached(98);
  runtime_.on_loop([&] { cc_->set_bitrates(98, 4000); });
  run(98, false);
  runtime_.on_loop([&] {
    EXPECT_FALSE(cc_->congestion_signal(runtime_.tick()));
    EXPECT_GT(cc_->matched_packets(), 200u);  // the path was heard from
  });
  EXPECT_EQ(answers(98, 20), 0u);

  make_controller(1);
  acked_up_to_ = 0;
  attached(99);
  runtime_.on_loop([&] { cc_->set_bitrates(99, 4000); });
  run(99, true);
  runtime_.on_loop([&] { EXPECT_TRUE(cc_->congestion_signal(runtime_.tick())); });
  EXPECT_EQ(answers(99, 20), 20u);
}

// Light loss spread out, with nothing queued: answers to it are not held
// either. A share of a tenth of the media cannot repair a tenth lost (the
// answers, with those to lost answers, come to p / (1 - p) of it), and a
// frame missing a packet waits for the next key frame. The same loss while
// the queue grows keeps the budget.
TEST_F(SendControllerTest, LightRandomLossHoldsNoAnswerBackUnlessTheQueueGrows) {
  struct Case {
    int lost_every;  // one transport-wide number in this many lost
    int64_t arrival_spacing_ms;
    bool held;
  };
  const Case cases[] = {{50, 5, false}, {20, 5, false}, {11, 5, false},
                        {10, 5, false}, {10, 17, true}, {20, 17, true}};
  int channel = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "1 in " << c.lost_every << ", arrivals "
                                      << c.arrival_spacing_ms << " ms apart");
    make_controller(1);
    acked_up_to_ = 0;
    attached(++channel);
    runtime_.on_loop([&] { cc_->set_bitrates(channel, 4000); });
    send_with_feedback(
        channel, [&c](uint16_t seq) { return seq % c.lost_every == 3; }, c.arrival_spacing_ms,
        static_cast<uint8_t>(256 / c.lost_every));
    uint64_t held = 0;
    runtime_.on_loop([&] {
      EXPECT_EQ(cc_->congestion_signal(runtime_.tick()), c.held);
      EXPECT_GT(cc_->matched_packets(), 200u);  // the path was heard from
      const uint64_t before = cc_->held_answers();
      // 40 answers of 1000 bytes. The media was 1.6 Mbit/s: a tenth of it
      // saved up for 500 ms lets about ten through.
      for (int i = 0; i < 40; ++i) {
        cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTX, channel, 5000 + i, 1000));
      }
      held = cc_->held_answers() - before;
    });
    if (c.held) {
      EXPECT_GE(held, 20u);
    } else {
      EXPECT_EQ(held, 0u);
    }
  }
}

TEST_F(SendControllerTest, ModeTwoTakesTheSentBitrateAsAReceiverEstimate) {
  make_controller(2);
  attached(93);
  runtime_.on_loop([&] {
    for (uint16_t i = 0; i < 20; ++i) {
      cc_->on_send_packet(channel_packet(QV_DATA_VIDEO_RTP, 93, i, 1000));
    }
  });
  runtime_.advance(1100, 5);  // paced out, and one second of statistics closed
  runtime_.on_loop([&] {
    const uint32_t sent_bits = cc_->tracker().get_incoming_bitrate();
    ASSERT_GT(sent_bits, 0u);
    FeedbackMsg fb;
    fb.kinds = FeedbackMsg::kTransportFeedback;
    for (uint16_t i = 0; i < 10; ++i) fb.samples.push_back({i, 5000 + i * 5});
    fb.packet_num = 10;
    cc_->on_feedback(fb);
    EXPECT_EQ(cc_->bitrate_controller().estimator().remb_bitrate(), sent_bits);
  });
}

TEST_F(SendControllerTest, DestroyDetachesStopsAndIsFinal) {
  auto ch = attached(95);
  runtime_.on_loop([&] {
    cc_->destroy();
    cc_->destroy();
    EXPECT_TRUE(cc_->channels().empty());
    cc_->insert_send_channel(ch, 0);
    cc_->set_bitrates(95, 1000);
    EXPECT_TRUE(cc_->channels().empty());
    // The channel sends by itself again: its gate takes a key frame at once.
    auto key = channel_packet(QV_DATA_VIDEO_RTP, 95, 1, 0);
    const uint8_t idr[] = {0x65, 0x88, 0x80, 0x40};
    key->append(idr, sizeof(idr));
    key->set_marker(true);
    key->video_codec(QV_VIDEO_CODEC_H264);
    ch->video_packet_in(key);
    cc_->set_uid("a", "b");  // still taken
  });
  EXPECT_EQ(wire(QV_DATA_VIDEO_RTP).size(), 1u);
}

// ---- Bitrate split ----

class AbrTest : public SendControllerTest {
 protected:
  // A record for channel `id` whose pacer measured these input rates (kbps).
  qvutils::shared_ptr<Record> record(int id, uint32_t audio, uint32_t retrans, uint32_t video,
                                     int32_t now_kbps = 1000, int32_t max_kbps = 1200) {
    auto r = qvutils::make_shared<Record>();
    r->channel_ = channel(id);
    runtime_.on_loop([&] {
      r->channel_->set_source_event_callback(qvutils::Function(this, &AbrTest::on_event));
      r->pacer_ = qvutils::unique_ptr<PaceSender>(new PaceSender(3000, 0));
      PaceSender& pacer = *r->pacer_;
      pacer.set_bitrate_limits(0, 0);
    });
    runtime_.advance(5);
    runtime_.on_loop([&] {
      PaceSender& pacer = *r->pacer_;
      pacer.try_transmit(runtime_.tick(), nullptr);
      const int64_t t = runtime_.tick();
      // kbps x 500 ms / 8 bytes over the next 500 ms.
      if (audio)
        pacer.insert_packet(1, audio * 500 / 8, t, channel_packet(QV_DATA_AUDIO_RTP, id, 1));
      if (retrans) {
        pacer.insert_packet(2, retrans * 500 / 8, t, channel_packet(QV_DATA_VIDEO_RTX, id, 2));
      }
      if (video)
        pacer.insert_packet(3, video * 500 / 8, t, channel_packet(QV_DATA_VIDEO_RTP, id, 3));
    });
    runtime_.advance(500);
    runtime_.on_loop([&] {
      r->pacer_->try_transmit(runtime_.tick(), nullptr);
      const uint32_t now = runtime_.tick();
      r->now_abr_kbps_ = now_kbps;
      r->output_kbps_ = now_kbps;
      r->max_abr_kbps_ = max_kbps;
      r->abr_step_50kbps_ = now_kbps / 50;
      r->abr_change_tick_ = now - 5000;  // the hold has passed
      r->best_threshold_tick_ = now;
      r->down_tick_ = now;
    });
    return r;
  }
  void adjust(Record& r, uint32_t bps) {
    runtime_.on_loop([&] { cc_->abr_adjust(r, bps, 0, runtime_.tick()); });
  }
  void on_event(QvrtcChannelEvent event, void* value) {
    if (event == QVRTC_EVENT_VIDEO_BITRATE) events_.push_back(*static_cast<uint32_t*>(value));
  }
  std::vector<uint32_t> events_;
};

TEST_F(AbrTest, ShareOfTheEstimateAndOveruse) {
  LogCapture capture(5);
  auto r = record(101, 50, 100, 400);
  uint32_t a = 0, rv = 0, v = 0;
  r->pacer_->get_input_bitrates(0, &a, &rv, &v);
  ASSERT_EQ(a, 50u);
  ASSERT_EQ(rv, 100u);
  ASSERT_EQ(v, 400u);
  adjust(*r, 1000000);
  EXPECT_TRUE(contains(capture.take(), "availabe:1000000, abr_bitrate:810"));
  EXPECT_EQ(r->channel_->get_overuse(), 0);

  auto audio_heavy = record(102, 300, 0, 100);
  adjust(*audio_heavy, 200000);  // d = -100: the share is the audio, 300
  EXPECT_TRUE(contains(capture.take(), "availabe:200000, abr_bitrate:300"));
  EXPECT_EQ(audio_heavy->channel_->get_overuse(), 1);

  auto rtx_heavy = record(103, 0, 500, 100);
  adjust(*rtx_heavy, 5000000);
  EXPECT_EQ(rtx_heavy->channel_->get_overuse(), 1);

  auto audio_only = record(104, 60, 0, 0);
  audio_only->channel_->set_overuse(true);
  adjust(*audio_only, 1000000);  // no video: untouched
  EXPECT_EQ(audio_only->channel_->get_overuse(), 1);
  EXPECT_TRUE(audio_only->loss_by_step_.empty());
}

TEST_F(AbrTest, DecreaseByThirtyPercentWithinTheHold) {
  struct Case {
    int32_t now_kbps;
    int32_t expected;
  };
  for (const Case c : {Case{1000, 700}, Case{60, 50}, Case{40, 50}}) {
    events_.clear();
    // Overuse (audio over 0.7 of the share) with the share below the rate.
    auto r = record(110 + c.now_kbps, 30, 0, 10, c.now_kbps, c.now_kbps);
    adjust(*r, 30000);
    ASSERT_EQ(events_.size(), 1u) << c.now_kbps;
    EXPECT_EQ(events_[0], static_cast<uint32_t>(c.expected));
    EXPECT_EQ(r->now_abr_kbps_, c.expected);
    EXPECT_EQ(r->output_kbps_, c.expected);
    EXPECT_EQ(r->pacer_->estimate_bps(), static_cast<uint32_t>(c.expected) * 1000);
    EXPECT_EQ(r->down_tick_, runtime_.tick());
    // A second decrease waits for the hold.
    runtime_.advance(1000, 50);
    adjust(*r, 30000);
    EXPECT_EQ(events_.size(), 1u);
  }
}

// Loss that lasts cuts the bitrate in force by 30 %, or down to the
// channel's share of the estimate where that lies lower; other cuts stay at
// 30 %.
TEST_F(AbrTest, SustainedLossCutsDownToTheShare) {
  struct Case {
    bool sustained;
    uint32_t estimate_bps;
    int32_t expected;
  };
  // Video 400 and FEC 100 kbps: the share is 80 % of the estimate.
  const Case cases[] = {
      {true, 300000, 240}, {true, 1000000, 700}, {true, 40000, 50}, {false, 300000, 700}};
  int id = 160;
  for (const Case& c : cases) {
    auto r = record(id++, 0, 100, 400, 1000, 1200);
    r->sustained_loss_ = c.sustained;
    r->fractionlost_var_ = 3001;  // erratic loss: a cut either way
    adjust(*r, c.estimate_bps);
    EXPECT_EQ(r->now_abr_kbps_, c.expected) << c.sustained << " " << c.estimate_bps;
  }
}

// The estimate falls to its floor within a second of heavy loss, while the
// path still carries what the peer acknowledges: a cut for sustained loss
// goes no lower than the channel's share of that (80 % here, as above).
TEST_F(AbrTest, SustainedLossCutsNoLowerThanTheShareOfWhatWasAcknowledged) {
  attached(97);
  runtime_.on_loop([&] { cc_->set_bitrates(97, 4000); });
  send_and_acknowledge(97, 40, 5, 5);
  uint32_t acked_bps = 0;
  runtime_.on_loop([&] { acked_bps = cc_->ack_bitrate().bitrate_bps(); });
  ASSERT_NEAR(acked_bps, 800000, 40000);
  struct Case {
    uint32_t estimate_bps;
    int32_t expected;  // within 5 %
  };
  // The estimate's share 240 or 32: the acknowledged share, 640; the
  // estimate's share 800: the 30 % step, 700.
  const Case cases[] = {{300000, 640}, {40000, 640}, {1000000, 700}};
  int id = 170;
  for (const Case& c : cases) {
    auto r = record(id++, 0, 100, 400, 1000, 1200);
    r->sustained_loss_ = true;
    r->fractionlost_var_ = 3001;
    adjust(*r, c.estimate_bps);
    EXPECT_NEAR(r->now_abr_kbps_, c.expected, c.expected / 20) << c.estimate_bps;
  }
}

TEST_F(AbrTest, ErraticLossAloneCutsTheRate) {
  auto r = record(120, 0, 0, 500);
  r->fractionlost_var_ = 3001;
  adjust(*r, 400000);
  EXPECT_EQ(r->now_abr_kbps_, 700);
  EXPECT_EQ(r->best_bwe_threshold_50kbps_, 0);
}

TEST_F(AbrTest, BestStepForgettingAndTheLossFreeCeiling) {
  auto r = record(130, 0, 0, 500, 1000, 1200);
  r->loss_by_step_ = {{10, 0}, {11, 20}, {12, 80}, {13, 0}};
  LogCapture capture(5);
  adjust(*r, 1000000);
  EXPECT_TRUE(contains(capture.take(), "threshold_50_kbps: 11,"));
  EXPECT_EQ(r->loss_by_step_[12], 64);

  // A lossy step just above decays 100 -> 80 -> 64 -> 51 -> 40, then stops
  // holding the walk.
  auto d = record(131, 0, 0, 500, 1000, 1200);
  d->loss_by_step_ = {{5, 0}, {6, 100}};
  std::vector<int32_t> decay;
  for (int i = 0; i < 4; ++i) {
    adjust(*d, 1000000);
    decay.push_back(d->loss_by_step_[6]);
  }
  EXPECT_EQ(decay, (std::vector<int32_t>{80, 64, 51, 40}));
  adjust(*d, 1000000);
  EXPECT_EQ(d->loss_by_step_.count(7), 1u);

  // With no history the ceiling climbs one step per estimate.
  auto e = record(132, 0, 0, 500, 1000, 1200);
  adjust(*e, 1000000);
  EXPECT_EQ(e->loss_by_step_, (std::map<int32_t, int32_t>{{1, 0}}));
  adjust(*e, 1000000);
  EXPECT_EQ(e->loss_by_step_, (std::map<int32_t, int32_t>{{1, 0}, {2, 0}}));
}

TEST_F(AbrTest, BestThresholdProbeStartAndProbeSteps) {
  auto r = record(140, 0, 0, 500, 700, 1200);
  r->best_bwe_threshold_50kbps_ = 20;
  adjust(*r, 1000000);
  EXPECT_EQ(r->now_abr_kbps_, 1000);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], 1000u);
  EXPECT_FALSE(r->need_probe_);

  // A probe starts only after a quiet minute since the last threshold.
  r->best_threshold_tick_ = runtime_.tick() - 60000;
  r->down_tick_ = runtime_.tick() - 10001;
  adjust(*r, 1000000);
  EXPECT_FALSE(r->need_probe_);
  r->best_threshold_tick_ = runtime_.tick() - 60001;
  adjust(*r, 1000000);
  EXPECT_TRUE(r->need_probe_);
  EXPECT_EQ(r->best_bwe_threshold_50kbps_, 0);

  // Probing: the output grows by 20 % and the rate in force by 100 kbps.
  auto p = record(141, 0, 0, 500, 1000, 2400);
  p->need_probe_ = true;
  p->loss_by_step_ = {{30, 0}, {40, 0}};
  p->abr_change_tick_ = runtime_.tick();  // within the hold: the output moves alone
  adjust(*p, 3000000);
  EXPECT_EQ(p->output_kbps_, 1200);
  EXPECT_EQ(p->random_factor_, 24 / (24 - 20));
  EXPECT_EQ(p->now_abr_kbps_, 1000);
  p->abr_change_tick_ = runtime_.tick() - 2001;
  events_.clear();
  adjust(*p, 3000000);  // share 2400, held to the best step: 2000
  EXPECT_EQ(p->output_kbps_, 1440);
  EXPECT_EQ(p->now_abr_kbps_, 1100);
  EXPECT_EQ(p->random_factor_, 100);
  EXPECT_EQ(p->abr_step_50kbps_, 22);
  EXPECT_EQ(events_, (std::vector<uint32_t>{1100}));
}

// Loss over 2 % in three one-second windows in a row, while the channel's
// share of the estimate lies below the bitrate in force, takes the ordinary
// step down; fewer windows, lighter loss or a share that covers the bitrate
// leave it.
TEST_F(AbrTest, LighterLossThatLastsUnderTheShareStepsDown) {
  struct Case {
    uint8_t fraction;  // x 256
    int windows;
    int32_t share_kbps;
    int32_t expected;
    bool congested;
  };
  const Case cases[] = {
      {13, 3, 400, 700, true},    // 5 %
      {13, 2, 400, 1000, true},   // not long enough
      {4, 3, 400, 1000, true},    // 1.6 %
      {13, 3, 1000, 1000, true},  // the share covers the bitrate
      {13, 3, 400, 1000, false},  // no sign of congestion: the path's own loss
  };
  int id = 170;
  for (const Case& c : cases) {
    auto r = record(id++, 0, 0, 500);
    runtime_.on_loop([&] {
      // Losses in runs: an overflowing queue's.
      cc_->set_loss_in_runs(c.congested);
      r->share_kbps_ = c.share_kbps;
      uint32_t now = runtime_.tick();
      for (int w = 0; w < c.windows; ++w, now += 100) {
        cc_->update_loss_record(*r, c.fraction, now);
        now += SenderCongestionController::kLossWindowMs;
        cc_->update_loss_record(*r, c.fraction, now);
      }
      EXPECT_FALSE(r->sustained_loss_);
      EXPECT_EQ(r->now_abr_kbps_, c.expected)
          << int{c.fraction} << " " << c.windows << " " << c.share_kbps << " " << c.congested;
    });
  }
}

TEST_F(AbrTest, LossRecordUpdateEndsAProbeOnAVarianceSpike) {
  auto r = record(150, 0, 0, 500, 1000, 1200);
  runtime_.on_loop([&] {
    r->output_kbps_ = 600;
    r->loss_by_step_ = {{12, 100}};
    cc_->update_loss_record(*r, 50, runtime_.tick());
    EXPECT_EQ(r->loss_by_step_[12], 60);
    r->output_kbps_ = 700;
    r->fractionlost_avg_ = 0;
    r->fractionlost_var_ = 0;
    r->need_probe_ = true;
    cc_->update_loss_record(*r, 200, runtime_.tick());
    EXPECT_EQ(r->loss_by_step_[14], 200);
    EXPECT_EQ(r->fractionlost_avg_, 20);
    EXPECT_EQ(r->fractionlost_var_, 3240);
    EXPECT_FALSE(r->need_probe_);
    EXPECT_EQ(r->best_bwe_threshold_50kbps_, 13);
    EXPECT_EQ(r->best_threshold_tick_, runtime_.tick());
  });
}

}  // namespace
}  // namespace qvrtc::testing
