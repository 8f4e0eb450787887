// The send channel as one object on the runtime loop: its key-frame gate and
// own pacer, FlexFEC switching, the report cycle and its application packet,
// NACK answers under their limits, the audio target, and the group mode.
// The tick (NACK limits) is a manual clock; the loop's timers run in real
// time, so paced packets are waited for.
#include "libqvrtc/src/send_channel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qv_testing/judge.h"

namespace qvrtc::testing {
namespace {

using PacketPtr = qvutils::shared_ptr<RtpPacket>;
using Bytes = std::vector<uint8_t>;

// Everything the channel hands out, in order: outputs by data type, caller
// events and source events.
class Trace {
 public:
  struct Item {
    char what;  // 'o' output, 'e' caller event, 's' source event
    int kind;
    Bytes bytes;
    uint32_t value;
  };
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    static_cast<Trace*>(user)->add({'o', type, Bytes(data, data + length), 0});
    return length;
  }
  static void on_event(QvrtcChannelEvent event, void* value, void* user) {
    (void)value;
    static_cast<Trace*>(user)->add({'e', event, {}, 0});
  }
  void on_source_event(QvrtcChannelEvent event, void* value) {
    uint32_t v = 0;
    if (value != nullptr && event != QVRTC_EVENT_CONTROL_DATA) v = *static_cast<uint32_t*>(value);
    add({'s', event, {}, v});
  }
  void add(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::vector<Bytes> outputs(int type) {
    std::vector<Bytes> out;
    for (const Item& i : items()) {
      if (i.what == 'o' && i.kind == type) out.push_back(i.bytes);
    }
    return out;
  }
  size_t count(int type) { return outputs(type).size(); }
  std::vector<uint32_t> source_values(QvrtcChannelEvent event) {
    std::vector<uint32_t> out;
    for (const Item& i : items()) {
      if (i.what == 's' && i.kind == event) out.push_back(i.value);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Item> items_;
};

Bytes Payload(std::initializer_list<uint8_t> head, size_t len) {
  Bytes p(head);
  p.resize(len, 0x5A);
  return p;
}

PacketPtr Video(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker) {
  const Bytes b = rtp_bytes(96, seq, ts, 0x1111, payload, marker);
  PacketPtr p = create_rtp_packet(b.data(), b.size(), false);
  p->video_codec(QV_VIDEO_CODEC_H264);
  return p;
}
PacketPtr Key(uint16_t seq, size_t len = 100, bool marker = true) {
  return Video(seq, 1000, Payload({0x65, 0x88}, len - 12), marker);
}
PacketPtr Slice(uint16_t seq, uint32_t ts, size_t len = 100, bool marker = true) {
  return Video(seq, ts, Payload({0x41, 0x9A}, len - 12), marker);
}
PacketPtr Audio(uint16_t seq, uint8_t pt = 0, bool marker = true) {
  const Bytes b = rtp_bytes(pt, seq, 160u * seq, 0x2222, Bytes(160, 0xD5), marker);
  return create_rtp_packet(b.data(), b.size(), true);
}

qvutils::shared_ptr<RtcpCompoundPacket> Report(uint8_t fraction_lost, uint32_t jitter = 0,
                                               bool pli = false, uint32_t received = 0) {
  auto rtcp = create_rtcp_packet();
  RtcpSRPacket* sr = rtcp->append_sr_packet();
  // Our receivers count the packets of their interval in this field.
  sr->set_sender_packet_count(received);
  sr->set_fraction_lost(fraction_lost);
  sr->set_jitter(jitter);
  if (pli) rtcp->append_pli_packet();
  return rtcp;
}
qvutils::shared_ptr<RtcpCompoundPacket> Nack(const std::vector<uint16_t>& seqs, bool pli = false) {
  auto rtcp = create_rtcp_packet();
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtNack);
  fb->set_nack_seq(seqs);
  if (pli) rtcp->append_pli_packet();
  return rtcp;
}

class SendChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tick_.set(Timestamp(int64_t{2000} * 1000000));
    RtpTime::set_tick_clock(&tick_);
    on_loop([this] {
      ch_ = SendChannel::create();
      ch_->set_channel_id(777);
      ch_->set_output_callback(&Trace::on_output, &trace_);
      ch_->set_event_callback(&Trace::on_event, &trace_);
      ch_->enable_audio_fec();
      ch_->enable_video_fec();
      ch_->start();
      ch_->set_source_event_callback(qvutils::Function(&trace_, &Trace::on_source_event));
      ch_->set_nack_callback(SendChannel::PacketLookup(&store_, &RingBuffer::read));
      ch_->set_audio_nack_callback(SendChannel::PacketLookup(&audio_store_, &RingBuffer::read));
    });
  }
  void TearDown() override {
    ch_->end();
    on_loop([this] {
      ch_->destroy();
      ch_.reset();
    });
    RtpTime::set_tick_clock(nullptr);
  }

  template <class F>
  void on_loop(F f) {
    main_loop()->wait(qvutils::Function(std::move(f)));
  }
  void video(const PacketPtr& p) {
    store_.write(p);
    on_loop([&] { ch_->video_packet_in(p); });
  }
  void audio(const PacketPtr& p) {
    audio_store_.write(p);
    on_loop([&] { ch_->audio_packet_in(p); });
  }
  void rtcp(const qvutils::shared_ptr<RtcpCompoundPacket>& c) {
    on_loop([&] { ch_->recv_recv_rtcp(c); });
  }
  void audio_rtcp(const qvutils::shared_ptr<RtcpCompoundPacket>& c) {
    on_loop([&] { ch_->recv_recv_audio_rtcp(c); });
  }
  // NACKs for stored video 100 and audio 50 (sent once), each `after_ms`
  // after the previous one: answered or not.
  struct NackStep {
    bool audio;
    uint32_t after_ms;
    bool served;
  };
  void ExpectAnswers(const std::vector<NackStep>& steps) {
    size_t video_served = 0, audio_served = 1;
    for (const NackStep& s : steps) {
      tick_.advance_ms(s.after_ms);
      if (s.audio) {
        audio_rtcp(Nack({50}));
        audio_served += s.served;
        EXPECT_EQ(trace_.count(QV_DATA_AUDIO_RTP), audio_served) << s.after_ms;
      } else {
        rtcp(Nack({100}));
        video_served += s.served;
        EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTX), video_served) << s.after_ms;
      }
    }
  }
  // A frame of `n` FU-A fragments of a non-key slice.
  void frame(uint16_t first_seq, uint32_t ts, int n) {
    for (int i = 0; i < n; ++i) {
      const uint8_t fu = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i == n - 1 ? 0x40 : 0) | 1);
      video(Video(static_cast<uint16_t>(first_seq + i), ts, Payload({0x7C, fu}, 300), i == n - 1));
    }
  }

  ManualClock tick_;
  RingBuffer store_{1024};
  RingBuffer audio_store_{1024};
  Trace trace_;
  qvutils::shared_ptr<SendChannel> ch_;
};

// ---- Key-frame gate and pacing ----

TEST_F(SendChannelTest, NothingBeforeAKeyFrameThenTheKeyFrameAtOnceThenPaced) {
  for (uint16_t s = 1; s <= 3; ++s) video(Slice(s, 100 * s));
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 0u);
  EXPECT_EQ(ch_->key_frame_state(), SendChannel::kWaitKeyFrame);
  // A key frame larger than a whole tick's budget goes out at once.
  on_loop([this] {
    for (uint16_t s = 10; s < 80; ++s) ch_->video_packet_in(Key(s, 1200, s == 79));
  });
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 70u);
  EXPECT_EQ(ch_->key_frame_state(), SendChannel::kPacing);
  // After it the pacer: 62500 bytes a tick let 53 of these out now. Counted
  // on the loop itself: once it is free, the pacer's timer may send the rest.
  size_t sent_at_once = 0;
  on_loop([this, &sent_at_once] {
    for (uint16_t s = 80; s < 150; ++s) ch_->video_packet_in(Slice(s, 5000, 1200));
    sent_at_once = trace_.count(QV_DATA_VIDEO_RTP);
  });
  EXPECT_EQ(sent_at_once, 70u + 53u);
  ASSERT_TRUE(wait_until([&] { return trace_.count(QV_DATA_VIDEO_RTP) == 140u; }));
  const auto sent = trace_.outputs(QV_DATA_VIDEO_RTP);
  EXPECT_EQ(seq_of(sent.front()), 10);
  EXPECT_EQ(seq_of(sent.back()), 149);
}

TEST_F(SendChannelTest, GateStatesTable) {
  struct Case {
    std::vector<PacketPtr> packets;
    int state;
    size_t sent;
  };
  const Case cases[] = {
      {{Key(1, 100, true)}, SendChannel::kPacing, 1},  // one packet with the marker: 0 -> 2
      {{Key(1, 100, false)}, SendChannel::kSendingKeyFrame, 1},
      {{Key(1, 100, false), Slice(2, 1000, 100, false)}, SendChannel::kSendingKeyFrame, 2},
      {{Key(1, 100, false), Slice(2, 1000, 100, true), Slice(3, 2000)}, SendChannel::kPacing, 3},
      {{Slice(1, 0), Slice(2, 100, 100, true)}, SendChannel::kWaitKeyFrame, 0},
  };
  for (const Case& c : cases) {
    trace_.clear();
    on_loop([&] {
      ch_->reset_video();
      for (const PacketPtr& p : c.packets) ch_->video_packet_in(p);
    });
    EXPECT_EQ(ch_->key_frame_state(), c.state) << c.packets.size();
    EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), c.sent) << c.packets.size();
  }
}

TEST_F(SendChannelTest, ResetVideoReopensTheGateAndTheEstimateReturns) {
  on_loop([this] {
    ch_->set_bitrate(1500);
    ch_->send_abr_callback(800);
  });
  EXPECT_EQ(ch_->estimate_bitrate(), 800u);
  video(Key(1));
  video(Slice(2, 100));
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 2u);
  on_loop([this] { ch_->reset_video(); });
  EXPECT_EQ(ch_->estimate_bitrate(), 1500u);
  EXPECT_EQ(ch_->pacer().bitrate(), 800u);  // the pacer keeps the last rate
  video(Slice(3, 200));
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 2u);
  video(Key(4));
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 3u);
}

// In a group there is no gate: every packet goes to the group at once, as a
// copy without header extensions while the stored packet keeps them. The
// group gets the report (kind 2) and transport-wide feedback (kind 4).
class GroupSide {
 public:
  void sent(qvutils::shared_ptr<RtpPacket> packet) { packets.push_back(packet); }
  int feedback(FeedbackMsg msg) {
    messages.push_back(msg);
    return 0;
  }
  std::vector<PacketPtr> packets;
  std::vector<FeedbackMsg> messages;
};

TEST_F(SendChannelTest, GroupModeHasNoGateStripsExtensionsAndPassesFeedback) {
  GroupSide group;
  on_loop([&] {
    ch_->set_sent_callback(qvutils::Function(&group, &GroupSide::sent));
    ch_->set_feedback_callback(qvutils::ResultFunc<int>(&group, &GroupSide::feedback));
  });
  PacketPtr with_ext = Slice(5, 100);
  with_ext->set_extension<TransportSequenceNumber>(uint16_t{42});
  ASSERT_TRUE(with_ext->has_extension());
  video(with_ext);
  ASSERT_EQ(group.packets.size(), 1u);
  EXPECT_FALSE(group.packets[0]->has_extension());
  EXPECT_EQ(group.packets[0]->seq(), 5);
  EXPECT_TRUE(with_ext->has_extension());
  EXPECT_EQ(ch_->key_frame_state(), SendChannel::kWaitKeyFrame);

  rtcp(Report(20));
  auto tcc = create_rtcp_packet();
  RtcpFBPacket* fb = tcc->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtTransportFeedback);
  FeedbackMsg parsed;
  parsed.kinds = FeedbackMsg::kTransportFeedback;
  parsed.packet_num = 3;
  fb->set_tcc_seq(parsed);
  rtcp(tcc);
  ASSERT_EQ(group.messages.size(), 2u);
  EXPECT_EQ(group.messages[0].kinds, FeedbackMsg::kReceiverReport);
  EXPECT_EQ(group.messages[0].rtcp_fraction_lost, 20);
  EXPECT_EQ(group.messages[1].kinds, FeedbackMsg::kTransportFeedback);
  EXPECT_EQ(group.messages[1].packet_num, 3);
  EXPECT_EQ(group.messages[1].rtcp_fraction_lost, 20);
  on_loop([&] { ch_->set_sent_callback(qvutils::Function()); });
}

// In a group the encoder gets what FEC and retransmissions leave of the
// bitrate in force, and follows them at each report cycle: a burst of answers
// lowers it for one cycle, not until the bitrate next changes. Only the
// answers the group put on the wire count: it may hold some back.
TEST_F(SendChannelTest, InAGroupTheEncoderFollowsWhatRetransmissionsLeave) {
  GroupSide group;
  on_loop([&] {
    ch_->set_sent_callback(qvutils::Function(&group, &GroupSide::sent));
    ch_->send_abr_callback(1000);
    ch_->send_sr();  // a report cycle starts
  });
  std::vector<uint16_t> lost;
  for (uint16_t seq = 10; seq < 60; ++seq) {
    store_.write(Slice(seq, 100u * seq, 1000));
    lost.push_back(seq);
  }
  rtcp(Nack(lost));  // 50 answers of 1000 bytes
  on_loop([&] {
    ASSERT_EQ(group.packets.size(), lost.size());
    // The group sends half of them: 100 kbit/s over 2 s.
    for (size_t i = 0; i < group.packets.size() / 2; ++i) ch_->send_out(group.packets[i]);
  });
  tick_.advance_ms(2000);
  on_loop([&] { ch_->send_sr(); });
  tick_.advance_ms(2000);
  on_loop([&] { ch_->send_sr(); });  // a quiet cycle
  tick_.advance_ms(2000);
  on_loop([&] { ch_->send_sr(); });  // nothing changed: no event
  EXPECT_EQ(trace_.source_values(QVRTC_EVENT_VIDEO_BITRATE),
            (std::vector<uint32_t>{1000, 900, 1000}));
  on_loop([&] { ch_->set_sent_callback(qvutils::Function()); });
}

// FEC grows with the video it protects, but not all the way down (a packet
// a frame at least): the encoder gets the smaller of the media's share of
// the last cycle and what the FEC's rate left of the bitrate in force.
TEST_F(SendChannelTest, InAGroupTheEncoderLeavesFecItsShareOfTheVideo) {
  struct Cycle {
    uint32_t media_kbps;
    uint32_t fec_kbps;
    uint32_t encoder_kbps;
  };
  const Cycle cycles[] = {
      {50, 50, 100},   // half of what left was FEC: half of 200, not 200 - 50
      {300, 60, 140},  // more left than the 200 in force: 200 - 60, not 5/6 of it
      {160, 40, 160},  // both agree
  };
  GroupSide group;
  on_loop([&] {
    ch_->set_sent_callback(qvutils::Function(&group, &GroupSide::sent));
    ch_->send_abr_callback(200);
    ch_->send_sr();  // a report cycle starts
  });
  uint16_t seq = 1;
  for (const Cycle& c : cycles) {
    on_loop([&] {
      // kbps packets of 250 bytes are kbps kbit/s over the 2 s cycle.
      for (uint32_t i = 0; i < c.media_kbps; ++i) ch_->send_out(Slice(seq++, 0, 250));
      for (uint32_t i = 0; i < c.fec_kbps; ++i) {
        PacketPtr fec = Slice(seq++, 0, 250);
        fec->set_qv_type(QV_DATA_VIDEO_FLEXFEC);
        ch_->send_out(fec);
      }
    });
    tick_.advance_ms(2000);
    on_loop([&] { ch_->send_sr(); });
    const std::vector<uint32_t> told = trace_.source_values(QVRTC_EVENT_VIDEO_BITRATE);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), c.encoder_kbps) << c.media_kbps << " media, " << c.fec_kbps << " FEC";
  }
  on_loop([&] { ch_->set_sent_callback(qvutils::Function()); });
}

// A channel that leaves its group paces on its own again: more than a tick's
// budget gets out.
TEST_F(SendChannelTest, PacesOnItsOwnAfterLeavingItsGroup) {
  GroupSide group;
  on_loop([&] {
    ch_->set_sent_callback(qvutils::Function(&group, &GroupSide::sent));
    ch_->set_sent_callback(qvutils::Function());
    ch_->video_packet_in(Key(1));
    for (uint16_t s = 2; s < 160; ++s) ch_->video_packet_in(Slice(s, 100u * s, 1200));
  });
  EXPECT_LT(trace_.count(QV_DATA_VIDEO_RTP), 159u);
  ASSERT_TRUE(wait_until([&] { return trace_.count(QV_DATA_VIDEO_RTP) == 159u; }));
}

// The road through the C API: source channel into a standalone send
// channel. P frames before the first key frame never leave; the key frame
// and more than a tick's budget after it all do, in order.
TEST(SendChannelRoad, SourceIntoAStandaloneSendChannelGivesGatedPacedVideo) {
  Trace trace;
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Trace::on_output, &trace);
  qvrtc_attach(source, send);
  for (uint16_t s = 0; s < 5; ++s) {
    input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, s, 3000u * s, 7, h264_slice(), true));
  }
  input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, 5, 15000, 7, h264_sps()));
  input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, 6, 15000, 7, h264_idr(), true));
  Bytes big = h264_slice();
  big.resize(1188, 0x7E);
  for (uint16_t s = 7; s < 127; ++s) {
    input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, s, 3000u * s, 7, big, true));
  }
  ASSERT_TRUE(wait_until([&] { return trace.count(QV_DATA_VIDEO_RTP) == 122u; }));
  const auto sent = trace.outputs(QV_DATA_VIDEO_RTP);
  EXPECT_EQ(sent[0][12], 0x67);  // the key frame's SPS first
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(seq_of(sent[i]), static_cast<uint16_t>(seq_of(sent[0]) + i));
  }
  qvrtc_destroy_channel(send);
  qvrtc_destroy_channel(source);
}

// ---- FlexFEC ----

TEST_F(SendChannelTest, VideoFecStartsAfterTheMarkerThatSawJitter300AndStopsWithOveruse) {
  QvConfig config = QvrtcConfig::instance()->config();
  ASSERT_TRUE(config.video.fec_enabled && config.video.use_jitter_threshold);
  ASSERT_EQ(config.video.jitter_threshold, 300u);
  video(Key(1));
  rtcp(Report(64, 299));
  frame(2, 2000, 3);
  frame(5, 3000, 3);
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_FLEXFEC), 0u);
  rtcp(Report(64, 300));
  frame(8, 4000, 3);  // its marker turns FEC on; the marker packet itself is not fed
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_FLEXFEC), 0u);
  frame(11, 5000, 3);
  ASSERT_TRUE(wait_until([&] { return trace_.count(QV_DATA_VIDEO_FLEXFEC) > 0; }));
  const size_t fec = trace_.count(QV_DATA_VIDEO_FLEXFEC);

  // Audio FEC on as well, from its own report and marker bits (each audio
  // packet is a group of its own: half of them lost makes one FEC packet).
  audio_rtcp(Report(128, 300));
  for (uint16_t s = 1; s <= 6; ++s) audio(Audio(s));
  const size_t audio_fec = trace_.count(QV_DATA_AUDIO_FLEXFEC);
  EXPECT_GT(audio_fec, 0u);

  on_loop([this] { ch_->set_overuse(true); });
  frame(14, 6000, 3);
  frame(17, 7000, 3);
  for (uint16_t s = 7; s <= 12; ++s) audio(Audio(s));
  flush_loop();
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_FLEXFEC), fec);
  EXPECT_GT(trace_.count(QV_DATA_AUDIO_FLEXFEC), audio_fec);
  on_loop([this] { ch_->set_overuse(false); });
  frame(20, 8000, 3);
  ASSERT_TRUE(wait_until([&] { return trace_.count(QV_DATA_VIDEO_FLEXFEC) > fec; }));
}

// Packets the gate drops are protected all the same.
TEST_F(SendChannelTest, GateDroppedPacketsAreStillProtected) {
  rtcp(Report(128, 300));
  frame(1, 1000, 3);  // turns FEC on at its marker
  frame(4, 2000, 3);
  frame(7, 3000, 3);
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTP), 0u);
  ASSERT_TRUE(wait_until([&] { return trace_.count(QV_DATA_VIDEO_FLEXFEC) > 0; }));
}

// ---- RTCP ----

// Target 1500, estimate 1200, fraction lost 12, no overuse: the report pair
// leaves before the first packet, the application packet carrying the four
// values as this host holds them.
TEST_F(SendChannelTest, ReportPairBeforeTheFirstPacketWithTheApplicationBytes) {
  on_loop([this] {
    ch_->set_bitrate(1500);
    ch_->send_abr_callback(1200);
  });
  rtcp(Report(12));
  video(Key(1));
  const auto items = trace_.items();
  std::vector<int> kinds;
  for (const auto& i : items) {
    if (i.what == 'o') kinds.push_back(i.kind);
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], QV_DATA_RTCP);
  EXPECT_EQ(kinds[1], QV_DATA_AUDIO_RTCP);
  EXPECT_EQ(kinds[2], QV_DATA_VIDEO_RTP);
  const Bytes report = trace_.outputs(QV_DATA_RTCP)[0];
  ASSERT_EQ(report.size(), 52u + 28u);
  const Bytes app(report.begin() + 52, report.end());
  EXPECT_EQ(app[1], 204);
  EXPECT_EQ((app[2] << 8) | app[3], 6);
  EXPECT_EQ(Bytes(app.begin() + 12, app.end()),
            Hex("DC 05 00 00 B0 04 00 00 0C 00 00 00 00 00 00 00"));
}

// tshark dissects both compounds of a report cycle: a sender report with one
// report block, the video one followed by an application packet (type 204,
// length 6). Its only remark is on the application packet's name: the
// four bytes after the word carry the kind and the data length (0x0001,
// 0x0010) where RTCP has four ASCII characters; the far receiver reads them
// so, and the layout stays.
TEST_F(SendChannelTest, ReportsAsTsharkDissectsThem) {
  QV_REQUIRE_PROGRAM("text2pcap");
  QV_REQUIRE_PROGRAM("tshark");
  on_loop([this] { ch_->set_bitrate(1500); });
  rtcp(Report(12, 40));
  audio_rtcp(Report(3, 7));
  video(Key(1));
  std::vector<Bytes> datagrams = {trace_.outputs(QV_DATA_RTCP).at(0),
                                  trace_.outputs(QV_DATA_AUDIO_RTCP).at(0)};
  ScratchDir dir;
  ASSERT_TRUE(Text2Pcap(datagrams, dir.File("rtcp.txt"), dir.File("rtcp.pcap"), 5005));
  const std::string fields =
      Capture("tshark -n -r '" + dir.File("rtcp.pcap") +
              "' -d udp.port==5005,rtcp -T fields -E occurrence=a -E aggregator=, -E separator=';' "
              "-e rtcp.pt -e rtcp.rc -e rtcp.length -e rtcp.ssrc.fraction -e rtcp.app.data "
              "-e _ws.expert.message 2>/dev/null | grep '^2'");
  EXPECT_EQ(fields,
            "200,204;1;12,6;12;dc050000dc0500000c00000000000000;Application name is not a string\n"
            "200;1;12;3;;\n");
}

// Rate limits: video 20 + 5n ms, audio 20 + 2n ms after the last answer.
TEST_F(SendChannelTest, NackAnswersUnderTheirRateLimits) {
  video(Key(100));
  audio(Audio(50, 8));
  ExpectAnswers({
      {false, 0, true},
      {false, 10, false},
      {false, 16, true},
      {false, 30, false},
      {false, 1, true},
      {true, 0, true},
      {true, 21, false},
      {true, 21, true},
      {true, 24, false},
      {true, 1, true},
  });
  // Retransmitted A-law leaves with payload type 109, data type 2.
  EXPECT_EQ(pt_of(trace_.outputs(QV_DATA_AUDIO_RTP).back()), 109);
}

// At most ten retransmissions of one stored packet, however the peer asks.
TEST_F(SendChannelTest, TenRetransmissionsPerPacketAtMost) {
  video(Key(100));
  audio(Audio(50));
  for (int i = 0; i < 14; ++i) {
    tick_.advance_ms(200);
    rtcp(Nack({100, 100}));
    audio_rtcp(Nack({50}));
  }
  EXPECT_EQ(trace_.count(QV_DATA_VIDEO_RTX), 10u);
  EXPECT_EQ(trace_.count(QV_DATA_AUDIO_RTP), 1u + 10u);
  EXPECT_EQ(store_.read(100)->get_nack_count(), 10);
}

// Once answered, a packet is answered again only after a round trip (here
// the group's 60 ms) and its rate limit: a request before then asks again for
// an answer still on its way.
TEST_F(SendChannelTest, RepeatedAnswersWaitARoundTrip) {
  video(Key(100));
  audio(Audio(50));
  on_loop([&] { ch_->set_rtt(60); });
  ExpectAnswers({
      {false, 0, true},
      {false, 26, false},
      {false, 34, false},
      {false, 1, true},
      {false, 31, false},
      {false, 30, true},
      {true, 0, true},
      {true, 23, false},
      {true, 38, true},
  });
}

TEST_F(SendChannelTest, NackAnswersComeBeforeTheKeyFrameRequest) {
  video(Key(100));
  video(Slice(101, 2000));
  trace_.clear();
  rtcp(Nack({101, 100}, /*pli=*/true));
  std::string order;
  for (const auto& i : trace_.items()) {
    if (i.what == 'o' && i.kind == QV_DATA_VIDEO_RTX) order += "r";
    if (i.what == 'e' && i.kind == QVRTC_EVENT_KEY_FRAME_REQUEST) order += "E";
    if (i.what == 's' && i.kind == QVRTC_EVENT_KEY_FRAME_REQUEST) order += "S";
  }
  EXPECT_EQ(order, "rrSE");
  EXPECT_EQ(seq_of(trace_.outputs(QV_DATA_VIDEO_RTX)[0]), 101);
}

// Unknown or overwritten numbers, a compound with nothing in it, a foreign
// feedback kind: no answer and nothing changes.
TEST_F(SendChannelTest, BadRtcpChangesNothing) {
  video(Key(100));
  video(Slice(101, 2000));
  store_.write(Slice(101 + 1024, 3000));  // overwrites 101 in the store
  const uint64_t dropped = ch_->pacer().dropped_packets();
  trace_.clear();
  rtcp(Nack({101, 7, 65535}));
  rtcp(create_rtcp_packet());
  auto other = create_rtcp_packet();
  other->append_fb_packet()->set_fmt(3);
  rtcp(other);
  audio_rtcp(Nack({9}));
  flush_loop();
  for (const auto& item : trace_.items()) {
    // Only the timed report pair may have gone out meanwhile.
    EXPECT_TRUE(item.what == 'o' && (item.kind == QV_DATA_RTCP || item.kind == QV_DATA_AUDIO_RTCP))
        << item.what << item.kind;
  }
  EXPECT_EQ(ch_->key_frame_state(), SendChannel::kPacing);
  EXPECT_EQ(ch_->pacer().dropped_packets(), dropped);
  EXPECT_EQ(ch_->pacer().resend_queue_size(), 0u);
}

// ---- Audio target ----

// From fraction lost f of an audio report: standalone s = l; in a group s is
// the group's fraction lost (0 here).
TEST_F(SendChannelTest, AudioTargets) {
  GroupSide group;
  struct Case {
    bool in_group;
    uint8_t fraction_lost;
    uint32_t target;  // 0: no event
  };
  const Case cases[] = {
      {false, 77, 5300}, {true, 77, 7400}, {false, 52, 6800},
      {true, 52, 8400},  {false, 51, 0},   {true, 255, 500},
  };
  for (const Case& c : cases) {
    trace_.clear();
    on_loop([&] {
      ch_->reset_audio();
      ch_->set_sent_callback(c.in_group ? qvutils::Function(&group, &GroupSide::sent)
                                        : qvutils::Function());
      ch_->set_fraction_lost(0);
    });
    audio_rtcp(Report(c.fraction_lost));
    const auto values = trace_.source_values(QVRTC_EVENT_AUDIO_BITRATE);
    if (c.target == 0) {
      EXPECT_TRUE(values.empty()) << int(c.fraction_lost);
    } else {
      EXPECT_EQ(values, std::vector<uint32_t>{c.target}) << int(c.fraction_lost) << c.in_group;
    }
  }
  on_loop([&] { ch_->set_sent_callback(qvutils::Function()); });
}

// Once heavy loss has brought the target down, milder loss still above the
// limit holds it (the formula alone would raise 500 to 7400 in a group with
// no loss of its own); reports at most at the limit climb by 100.
TEST_F(SendChannelTest, ALossyReportNeverRaisesTheAudioTarget) {
  GroupSide group;
  on_loop([&] {
    ch_->reset_audio();
    ch_->set_sent_callback(qvutils::Function(&group, &GroupSide::sent));
    ch_->set_fraction_lost(0);
  });
  trace_.clear();
  for (const uint8_t fraction_lost : {255, 77, 52, 100, 51, 0, 77}) {
    audio_rtcp(Report(fraction_lost));
  }
  EXPECT_EQ(trace_.source_values(QVRTC_EVENT_AUDIO_BITRATE),
            (std::vector<uint32_t>{500, 600, 700}));
  on_loop([&] { ch_->set_sent_callback(qvutils::Function()); });
}

// The far receiver's fraction lost lags (0 at first, and kept while nothing
// arrives); the count of what its interval received is held against the
// audio sent since the last report, once that had time to arrive.
TEST_F(SendChannelTest, AudioReportCountsHeldAgainstTheAudioSent) {
  struct Case {
    const char* what;
    int packets;   // sent 20 ms apart
    int quiet_ms;  // from the last packet to the report
    uint32_t received;
    uint32_t target;  // 0: no event
  };
  const Case cases[] = {
      {"nothing arrived", 100, 20, 0, 500},    {"half arrived", 100, 20, 50, 5500},
      {"nine in ten arrived", 100, 20, 90, 0}, {"all arrived", 100, 20, 100, 0},
      {"too few sent", 5, 1500, 0, 0},         {"still in flight", 40, 20, 0, 0},
      {"nothing sent", 0, 2000, 0, 0},
  };
  uint16_t seq = 1;
  for (const Case& c : cases) {
    on_loop([&] { ch_->reset_audio(); });
    trace_.clear();
    for (int i = 0; i < c.packets; ++i) {
      audio(Audio(seq++));
      tick_.advance_ms(20);
    }
    tick_.advance_ms(c.quiet_ms);
    audio_rtcp(Report(0, 0, false, c.received));
    const auto values = trace_.source_values(QVRTC_EVENT_AUDIO_BITRATE);
    if (c.target == 0) {
      EXPECT_TRUE(values.empty()) << c.what;
    } else {
      EXPECT_EQ(values, std::vector<uint32_t>{c.target}) << c.what;
    }
  }
}

// ---- A destroyed channel ----

TEST_F(SendChannelTest, DestroyedIgnoresInputAndRaisesNoEvents) {
  video(Key(1));
  on_loop([this] { ch_->destroy(); });
  trace_.clear();
  on_loop([this] {
    ch_->subscribe(QVRTC_SUBS_NONE);
    ch_->control_data_in("x");
    ch_->send_abr_callback(500);
    ch_->recv_recv_rtcp(Report(0, 0, /*pli=*/true));
    ch_->recv_recv_audio_rtcp(Report(255));
    ch_->video_packet_in(Key(2));
  });
  EXPECT_TRUE(ch_->video_subscribed());
  EXPECT_TRUE(trace_.items().empty());
}

}  // namespace
}  // namespace qvrtc::testing
