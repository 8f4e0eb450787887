// The receive channel's stream opening, key-frame requests, SEI events, GOP
// buffer, NACK steps, output rules and network grade. Each test runs on the
// runtime loop in one step, with the millisecond tick driven by a manual
// clock, so that the channel's own timers cannot come in between.
#include "libqvrtc/src/recv_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/play_channel.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/tests/media_packets.h"
#include "qvrtc.h"

namespace qvrtc {
namespace {

using testing::AudioPacket;
using testing::Idr;
using testing::PacketPtr;
using testing::Slice;
using testing::Sps;
using testing::VideoPacket;

constexpr uint32_t kTicks40Ms = 3600;

// What the receive channel hands the caller.
struct Outputs {
  struct Item {
    QvDataType type;
    std::vector<uint8_t> bytes;
  };
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    static_cast<Outputs*>(user)->items.push_back({type, std::vector<uint8_t>(data, data + length)});
    return length;
  }
  static void on_event(QvrtcChannelEvent event, void* value, void* user) {
    if (event != QVRTC_EVENT_SEI_DATA) return;
    const auto* sei = static_cast<const QvrtcSeiData*>(value);
    static_cast<Outputs*>(user)->sei.emplace_back(sei->data, static_cast<size_t>(sei->length));
  }
  static qvutils::shared_ptr<RtcpCompoundPacket> parse(const Item& item) {
    return create_rtcp_packet(item.bytes.data(), item.bytes.size());
  }
  int plis() const {
    int n = 0;
    for (const Item& item : items) n += item.type == QV_DATA_RTCP && parse(item)->contain_pli();
    return n;
  }
  int reports(QvDataType type) const {
    int n = 0;
    for (const Item& item : items) n += item.type == type && parse(item)->first_sr_packet();
    return n;
  }
  std::set<int> types() const {
    std::set<int> out;
    for (const Item& item : items) out.insert(item.type);
    return out;
  }
  // The numbers of every generic NACK of this type, in order.
  std::vector<uint16_t> nacks(QvDataType type) const {
    std::vector<uint16_t> out;
    for (const Item& item : items) {
      if (item.type != type) continue;
      const auto rtcp = parse(item);
      const RtcpFBPacket* fb = rtcp->first_fb_packet();
      if (fb == nullptr || fb->get_fmt() != RtcpFBPacket::kFmtNack) continue;
      out.insert(out.end(), fb->nack_seq().begin(), fb->nack_seq().end());
    }
    return out;
  }
  std::vector<Item> items;
  std::vector<std::string> sei;
};

// RTP packets a send or play channel gave out, by timestamp.
struct Sent {
  void on_packet(PacketPtr packet) { timestamps.push_back(packet->timestamp()); }
  std::vector<uint32_t> timestamps;
};

class RecvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RtpTime::set_tick_clock(&ticks_);
    on_loop([&] {
      recv_ = RecvChannel::create();
      recv_->set_output_callback(&Outputs::on_output, &out_);
      recv_->set_event_callback(&Outputs::on_event, &out_);
      recv_->start();
    });
  }
  void TearDown() override {
    on_loop([&] { recv_->destroy(); });
    recv_->end();
    recv_.reset();
    RtpTime::set_tick_clock(nullptr);
  }
  static void on_loop(const std::function<void()>& f) {
    main_loop()->wait(qvutils::Function([&f] { f(); }));
  }
  void advance(double ms) { ticks_.advance_ms(ms); }
  // A key frame: its SPS, then one IDR slice.
  void KeyFrame(uint16_t seq, uint32_t ts) {
    recv_->recv_send_video_rtp(Sps(seq, ts));
    recv_->recv_send_video_rtp(Idr(static_cast<uint16_t>(seq + 1), ts));
  }
  // A sender report whose block says the receiver's last report left rtt_ms
  // ago (wall clock, as the round-trip measurement reads it).
  static qvutils::shared_ptr<RtcpCompoundPacket> SenderReport(double rtt_ms) {
    qvutils::shared_ptr<RtcpCompoundPacket> rtcp = create_rtcp_packet();
    RtcpSRPacket* sr = rtcp->append_sr_packet();
    const uint32_t now = RtcpStat::short_ntp_time(RtpTime::current_time().get_ntp_time());
    sr->set_lsr(now - static_cast<uint32_t>(rtt_ms * 65.536));
    sr->set_dlsr(0);
    rtcp->build();
    return create_rtcp_packet(rtcp->data(), rtcp->len());
  }
  qvutils::shared_ptr<SendChannel> Relay(Sent* sent) {
    qvutils::shared_ptr<SendChannel> send = SendChannel::create();
    send->start();
    send->set_sent_callback(qvutils::Function(sent, &Sent::on_packet));
    return send;
  }

  ManualClock ticks_{Timestamp(int64_t{5000} * 1000)};
  qvutils::shared_ptr<RecvChannel> recv_;
  Outputs out_;
};

// A stream that starts with a slice: the slices are dropped with one PLI
// within 200 ms, a second one after; the SPS opens the stream.
TEST_F(RecvChannelTest, AStreamOpensOnAParameterSetAndAsksForItOncePer200Ms) {
  on_loop([&] {
    struct Step {
      double after_ms;
      int plis;
    };
    const Step steps[] = {{0, 1}, {100, 1}, {100, 1}, {1, 2}};  // at 0, 100, 200, 201 ms
    uint16_t seq = 1;
    for (const Step& step : steps) {
      advance(step.after_ms);
      recv_->recv_send_video_rtp(Slice(seq, seq * kTicks40Ms));
      ++seq;
      EXPECT_EQ(out_.plis(), step.plis) << step.after_ms << " ms on";
    }
    EXPECT_EQ(recv_->get_stats().recv_video_packets, 0u);
    KeyFrame(100, 90000);
    EXPECT_EQ(recv_->get_stats().recv_video_packets, 2u);
    EXPECT_EQ(out_.plis(), 2);
  });
}

// The next key frame's SPS overtakes a slice: the slice is the first frame
// out, and being no key frame asks for one; the key frame that completes
// afterwards sends the receiver reports at once.
TEST_F(RecvChannelTest, AFirstFrameNotKeyAsksForOneAndTheFirstKeyFrameReportsAtOnce) {
  on_loop([&] {
    recv_->recv_send_video_rtp(Sps(11, 2 * kTicks40Ms));
    recv_->recv_send_video_rtp(Slice(10, kTicks40Ms));
    EXPECT_EQ(out_.plis(), 1);
    EXPECT_EQ(out_.reports(QV_DATA_RTCP), 0);
    recv_->recv_send_video_rtp(Idr(12, 2 * kTicks40Ms));
    EXPECT_EQ(out_.plis(), 1);
    EXPECT_EQ(out_.reports(QV_DATA_RTCP), 1);
    EXPECT_EQ(out_.reports(QV_DATA_AUDIO_RTCP), 1);
    // Only the first key frame reports.
    KeyFrame(13, 3 * kTicks40Ms);
    EXPECT_EQ(out_.reports(QV_DATA_RTCP), 1);
  });
}

// Frames every 40 ms behind a key frame, GOP buffer 500 ms: the frame at
// 520 ms finds a span of 480 and is kept; the one at 560 finds 520 and
// empties the buffer, which stays empty until the next key frame. A relay
// attached to an empty buffer asks for a key frame.
TEST_F(RecvChannelTest, TheGopBufferHoldsFramesWithinItsSpan) {
  Sent sent;
  on_loop([&] {
    ASSERT_EQ(recv_->gop_buffer_ms(), 500u);
    KeyFrame(1, 0);
    uint16_t seq = 3;
    for (uint32_t ms = 40; ms <= 520; ms += 40) recv_->recv_send_video_rtp(Slice(seq++, ms * 90));
    EXPECT_EQ(recv_->gop_frames(), 14u);
    recv_->recv_send_video_rtp(Slice(seq++, 560 * 90));
    EXPECT_EQ(recv_->gop_frames(), 0u);
    recv_->recv_send_video_rtp(Slice(seq++, 600 * 90));
    EXPECT_EQ(recv_->gop_frames(), 0u);
    const int plis = out_.plis();
    advance(300);
    qvutils::shared_ptr<SendChannel> relay = Relay(&sent);
    recv_->attach_send_channel(relay);
    EXPECT_EQ(out_.plis(), plis + 1);
    EXPECT_TRUE(sent.timestamps.empty());
    // Again within 200 ms: no second request.
    recv_->attach_send_channel(Relay(&sent));
    EXPECT_EQ(out_.plis(), plis + 1);
    KeyFrame(seq, 640 * 90);
    EXPECT_EQ(recv_->gop_frames(), 1u);
  });
}

// While a play channel is attached the GOP buffer keeps what it held: a play
// channel attached gets those frames, so does a relay attached later, and a
// relay subscribing to video again gets them once more.
TEST_F(RecvChannelTest, AnAttachedPlayChannelFreezesTheGopBuffer) {
  qvrtc_open_jitter_buffer(0);
  Sent relayed;
  std::vector<uint32_t> played;
  on_loop([&] {
    KeyFrame(1, 0);
    recv_->recv_send_video_rtp(Slice(3, kTicks40Ms));
    qvutils::shared_ptr<PlayChannel> play = PlayChannel::create();
    play->set_output_callback(
        [](QvDataType type, const char* data, int length, void* user) {
          if (type == QV_DATA_VIDEO_RTP && length >= 8) {
            const auto* b = reinterpret_cast<const uint8_t*>(data);
            static_cast<std::vector<uint32_t>*>(user)->push_back(
                uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7]);
          }
          return length;
        },
        &played);
    play->start();
    recv_->attach_play_channel(play);
    EXPECT_EQ(played, (std::vector<uint32_t>{0, 0, kTicks40Ms}));
    recv_->recv_send_video_rtp(Slice(4, 2 * kTicks40Ms));
    KeyFrame(5, 3 * kTicks40Ms);
    EXPECT_EQ(recv_->gop_frames(), 2u);
    qvutils::shared_ptr<SendChannel> relay = Relay(&relayed);
    recv_->attach_send_channel(relay);
    EXPECT_EQ(relayed.timestamps, (std::vector<uint32_t>{0, 0, kTicks40Ms}));
    relayed.timestamps.clear();
    relay->subscribe(QVRTC_SUBS_NONE);
    relay->subscribe(QVRTC_SUBS_VIDEO_AUDIO);
    EXPECT_EQ(relayed.timestamps, (std::vector<uint32_t>{0, 0, kTicks40Ms}));
    // Once the report step has dropped the destroyed play channel, the next
    // key frame is buffered again.
    play->destroy();
    recv_->sr_interval();
    KeyFrame(7, 4 * kTicks40Ms);
    EXPECT_EQ(recv_->gop_frames(), 1u);
  });
  qvrtc_open_jitter_buffer(1);
}

// A GOP frozen while a play channel is attached outlives its packets once
// the video buffer's ring has gone round: a relay attached then gets no
// frames with holes, but a key-frame request.
TEST_F(RecvChannelTest, AGopWhosePacketsAreGoneIsNotReplayed) {
  qvrtc_open_jitter_buffer(0);
  Sent relayed;
  on_loop([&] {
    KeyFrame(1, 0);
    recv_->recv_send_video_rtp(Slice(3, kTicks40Ms));
    qvutils::shared_ptr<PlayChannel> play = PlayChannel::create();
    play->start();
    recv_->attach_play_channel(play);
    uint32_t ts = kTicks40Ms;
    for (uint16_t seq = 4; seq < 4 + VideoBuffer::kRingSlots; ++seq) {
      ts += kTicks40Ms;
      recv_->recv_send_video_rtp(Slice(seq, ts));
    }
    ASSERT_EQ(recv_->gop_frames(), 2u);
    advance(300);
    const int plis = out_.plis();
    recv_->attach_send_channel(Relay(&relayed));
    EXPECT_TRUE(relayed.timestamps.empty());
    EXPECT_EQ(out_.plis(), plis + 1);
    EXPECT_EQ(recv_->gop_frames(), 0u);
  });
  qvrtc_open_jitter_buffer(1);
}

// An SEI unit as the source channel sends it: NAL header 6 (H.265: the two
// bytes of a prefix SEI), payload type and size (255 per byte, then the
// rest), the bytes escaped, the trailing bit.
PacketPtr SeiPacket(uint16_t seq, uint32_t ts, uint8_t type, const std::string& data,
                    size_t declared_size, QvVideoCodec codec = QV_VIDEO_CODEC_H264) {
  std::vector<uint8_t> rbsp = {type};
  size_t size = declared_size;
  for (; size >= 255; size -= 255) rbsp.push_back(0xFF);
  rbsp.push_back(static_cast<uint8_t>(size));
  rbsp.insert(rbsp.end(), data.begin(), data.end());
  rbsp.push_back(0x80);
  std::vector<uint8_t> unit = {0x06};
  if (codec == QV_VIDEO_CODEC_H265) unit = {39 << 1, 0x01};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      unit.push_back(3);
      zeros = 0;
    }
    unit.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  auto packet = qvutils::make_shared<RtpPacket>();
  // The receive channel reads H.265 from payload type 97.
  packet->set_payloadtype(codec == QV_VIDEO_CODEC_H265 ? 97 : 96);
  packet->set_seq(seq);
  packet->set_timestamp(ts);
  packet->append(unit.data(), unit.size());
  packet->video_codec(codec);
  return packet;
}

// Type 101 raises event 2 with the unescaped bytes and their length; type 5
// and malformed units raise nothing. Every SEI packet joins its frame.
TEST_F(RecvChannelTest, UserSeiRaisesAnEventWithItsLength) {
  const std::string zeros("\x00\x00\x01\x00\x00\x03", 6);
  const std::string long_data(300, 'x');
  struct Case {
    uint8_t type;
    std::string data;
    size_t declared;
    bool event;
    QvVideoCodec codec = QV_VIDEO_CODEC_H264;
  };
  const Case cases[] = {
      {101, "hello", 5, true},
      {101, zeros, zeros.size(), true},
      {101, long_data, long_data.size(), true},
      {5, "uuid-and-more", 13, false},
      {101, "short", 40, false},    // declares more than it holds
      {101, "", 255 + 255, false},  // size bytes run to the end
      // After an H.265 unit's two header bytes.
      {101, "hevc", 4, true, QV_VIDEO_CODEC_H265},
      {5, "hevc", 4, false, QV_VIDEO_CODEC_H265},
  };
  on_loop([&] {
    KeyFrame(1, 0);
    uint16_t seq = 3;
    uint32_t ts = kTicks40Ms;
    for (const Case& c : cases) {
      const size_t events = out_.sei.size();
      const uint64_t packets = recv_->get_stats().recv_video_packets;
      recv_->recv_send_video_rtp(SeiPacket(seq++, ts, c.type, c.data, c.declared, c.codec));
      recv_->recv_send_video_rtp(Slice(seq++, ts));
      ts += kTicks40Ms;
      EXPECT_EQ(recv_->get_stats().recv_video_packets, packets + 2) << int{c.type};
      ASSERT_EQ(out_.sei.size(), events + (c.event ? 1 : 0)) << int{c.type} << " " << c.declared;
      if (c.event) {
        EXPECT_EQ(out_.sei.back(), c.data);
      }
    }
    // A unit of its header byte alone.
    recv_->recv_send_video_rtp(VideoPacket(seq++, ts, {0x06}));
  });
}

// The NACK step asks for what is missing: video every round trip (never
// below 10 ms), audio every 1.3 round trips (never below 20 ms).
TEST_F(RecvChannelTest, NackStepsFollowTheRoundTripWithTheirFloors) {
  on_loop([&] {
    KeyFrame(1, 0);
    recv_->recv_send_video_rtp(Slice(5, kTicks40Ms));  // 3 and 4 lost
    // 101 lost; the buffer asks once its prebuffer of six has let 100 out.
    recv_->recv_send_audio_rtp(AudioPacket(0, 100, 0));
    for (uint16_t seq = 102; seq <= 107; ++seq)
      recv_->recv_send_audio_rtp(AudioPacket(0, seq, 160u * (seq - 100)));
    recv_->retranse();
    EXPECT_EQ(out_.nacks(QV_DATA_RTCP), (std::vector<uint16_t>{3, 4}));
    EXPECT_EQ(out_.nacks(QV_DATA_AUDIO_RTCP), (std::vector<uint16_t>{101}));
    struct Step {
      double after_ms;
      size_t video, audio;
    };
    // No round trip measured yet: 100 ms assumed, video asks again after
    // 100 ms, audio after 130.
    const Step unknown[] = {{100, 2, 1}, {1, 4, 1}, {29, 4, 1}, {1, 4, 2}};
    for (const Step& step : unknown) {
      advance(step.after_ms);
      recv_->retranse();
      EXPECT_EQ(out_.nacks(QV_DATA_RTCP).size(), step.video) << step.after_ms;
      EXPECT_EQ(out_.nacks(QV_DATA_AUDIO_RTCP).size(), step.audio) << step.after_ms;
    }
    // A sender report measures 3 ms: video again after the 10 ms floor,
    // audio after its 20.
    recv_->recv_send_rtcp(SenderReport(3));
    out_.items.clear();
    advance(200);
    recv_->retranse();
    const Step floors[] = {{10, 2, 1}, {1, 4, 1}, {10, 4, 2}, {1, 6, 2}};
    for (const Step& step : floors) {
      advance(step.after_ms);
      recv_->retranse();
      EXPECT_EQ(out_.nacks(QV_DATA_RTCP).size(), step.video) << step.after_ms;
      EXPECT_EQ(out_.nacks(QV_DATA_AUDIO_RTCP).size(), step.audio) << step.after_ms;
    }
  });
}

// Before the first media packet only the audio report, the transparent copy
// and forced key-frame requests leave; afterwards the video report too.
TEST_F(RecvChannelTest, BeforeMediaOnlyAudioReportsTransparentCopiesAndKeyFrameRequestsLeave) {
  on_loop([&] {
    recv_->sr_interval();
    EXPECT_EQ(out_.types(), (std::set<int>{QV_DATA_AUDIO_RTCP, QV_DATA_TRANSPARENT}));
    recv_->send_fir();
    EXPECT_EQ(out_.plis(), 1);
    out_.items.clear();
    recv_->recv_send_audio_rtp(AudioPacket(0, 1, 0));
    recv_->sr_interval();
    EXPECT_EQ(out_.reports(QV_DATA_RTCP), 1);
  });
}

// Retransmission types become their stream's type; an unknown type goes on
// unchanged and stops the audio statistics (clock 0).
TEST_F(RecvChannelTest, AudioPayloadTypesAreMappedAndUnknownOnesStopTheStatistics) {
  struct Case {
    uint8_t in, out;
    bool counted;
  };
  const Case cases[] = {{106, 104, true}, {108, 0, true}, {111, 111, false}, {0, 0, true}};
  on_loop([&] {
    uint16_t seq = 1;
    for (const Case& c : cases) {
      PacketPtr packet = AudioPacket(c.in, seq, 160u * seq);
      ++seq;
      recv_->recv_send_audio_rtp(packet);
      EXPECT_EQ(packet->payloadtype(), c.out) << int{c.in};
      out_.items.clear();
      recv_->sr_interval();
      ASSERT_EQ(out_.reports(QV_DATA_AUDIO_RTCP), 1);
      for (const auto& item : out_.items) {
        if (item.type != QV_DATA_AUDIO_RTCP) continue;
        const auto rtcp = Outputs::parse(item);
        const RtcpSRPacket* sr = rtcp->first_sr_packet();
        EXPECT_EQ(sr->get_sender_packet_count() != 0, c.counted) << int{c.in};
      }
    }
  });
}

// The grade's worked examples.
TEST(RecvChannelGrade, NetworkQualityExamples) {
  struct Case {
    uint32_t fraction, target, estimate, overuse;
    float rtt;
    uint32_t jitter;
    float lostrate, score;
    int level;
  };
  const Case cases[] = {
      {26, 0, 0, 0, 0, 0, 10, 0.3f, 6},  {255, 0, 0, 0, 0, 0, 99, 2.97f, 5},
      {0, 0, 0, 0, 150, 40, 0, 0.8f, 6}, {0, 2000, 500, 0, 150, 40, 0, 0.8f, 5},
      {0, 0, 0, 16, 0, 0, 0, 0, 1},      {0, 0, 0, 15, 0, 0, 0, 0, 6},
      {0, 0, 0, 0, 0, 3000, 0, 15, 3},   {0, 0, 0, 0, 0, 100000, 0, 500, 2},
  };
  for (const Case& c : cases) {
    const QvrtcNetworkQuality q =
        RecvChannel::grade_network(c.fraction, c.target, c.estimate, c.overuse, c.rtt, c.jitter);
    EXPECT_FLOAT_EQ(q.lost_rate_percent, c.lostrate) << c.fraction;
    EXPECT_NEAR(q.score, c.score, 1e-5) << c.fraction << " " << c.rtt;
    EXPECT_EQ(q.level, c.level) << c.fraction << " " << c.overuse << " " << c.target;
    EXPECT_EQ(q.estimated_bandwidth, c.estimate);
  }
}

// The waits between two requests of one number: video the round trip,
// at least 10 ms; audio 1.3 round trips, at least 20 ms.
TEST(RecvChannelNack, RoundTripFloors) {
  EXPECT_EQ(RecvChannel::video_nack_interval(3), 10u);
  EXPECT_EQ(RecvChannel::video_nack_interval(37.9f), 37u);
  EXPECT_EQ(RecvChannel::audio_nack_interval(10), 20u);
  EXPECT_EQ(RecvChannel::audio_nack_interval(100), 130u);
  EXPECT_EQ(RecvChannel::video_nack_interval(-1), 10u);
}

// A relay answers its receiver's NACK from the receive channel's buffers.
TEST_F(RecvChannelTest, ARelayAnswersNacksFromTheReceiveBuffers) {
  Sent sent;
  on_loop([&] {
    KeyFrame(1, 0);
    qvutils::shared_ptr<SendChannel> relay = Relay(&sent);
    recv_->attach_send_channel(relay);
    recv_->recv_send_video_rtp(Slice(3, kTicks40Ms));
    sent.timestamps.clear();
    advance(100);
    qvutils::shared_ptr<RtcpCompoundPacket> nack = create_rtcp_packet();
    RtcpFBPacket* fb = nack->append_fb_packet();
    fb->set_fmt(RtcpFBPacket::kFmtNack);
    fb->set_nack_seq({2, 3});
    ASSERT_GT(nack->build(), 0);
    relay->recv_recv_rtcp(create_rtcp_packet(nack->data(), static_cast<size_t>(nack->len())));
    EXPECT_EQ(sent.timestamps, (std::vector<uint32_t>{0, kTicks40Ms}));
  });
}

// Destroying a receive channel destroys its relay and play channels and
// unbinds everything it gave them: the relay, driven afterwards through
// every callback it held, reaches nothing freed (ASan watches).
TEST(RecvChannelLifetime, ChannelsOutliveADestroyedReceiveChannelSafely) {
  qvutils::shared_ptr<SendChannel> relay;
  qvutils::shared_ptr<PlayChannel> play;
  main_loop()->wait(qvutils::Function([&] {
    qvutils::shared_ptr<RecvChannel> recv = RecvChannel::create();
    recv->start();
    relay = SendChannel::create();
    relay->start();
    play = PlayChannel::create();
    play->start();
    recv->attach_send_channel(relay);
    recv->attach_play_channel(play);
    recv->recv_send_video_rtp(Sps(1, 0));
    recv->recv_send_video_rtp(Idr(2, 0));
    recv->destroy();
    recv->end();
    recv.reset();
    EXPECT_TRUE(relay->destroyed());
    EXPECT_TRUE(play->destroyed());
    relay->subscribe(QVRTC_SUBS_NONE);
    relay->subscribe(QVRTC_SUBS_VIDEO_AUDIO);
    qvutils::shared_ptr<RtcpCompoundPacket> report = create_rtcp_packet();
    report->append_sr_packet();
    report->build();
    relay->recv_recv_audio_rtcp(report);
    relay->recv_recv_rtcp(report);
    relay->control_data_in("after");
    relay->request_idr();
    (void)relay->get_rtp_timestamp();
    (void)relay->get_audio_rtp_timestamp();
  }));
  main_loop()->wait(qvutils::Function([&] {
    relay.reset();
    play.reset();
  }));
}

}  // namespace
}  // namespace qvrtc
