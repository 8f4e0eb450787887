// The channels end to end through the C API alone: what goes in on one side
// comes out of the output callbacks on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvrtc.h"

namespace qvrtc::testing {
namespace {

// Audio RTP with the audio-level extension (id 2, one-byte form): level 30.
std::vector<uint8_t> audio_with_level(uint16_t seq, uint32_t ts) {
  std::vector<uint8_t> bytes = FixedHeader(0x90, 0, seq, ts, 0xA0D10);
  const std::vector<uint8_t> extension = {0xBE, 0xDE, 0x00, 0x01, 0x20, 0x9E, 0x00, 0x00};
  bytes.insert(bytes.end(), extension.begin(), extension.end());
  bytes.insert(bytes.end(), 160, 0xD5);  // 20 ms of A-law silence-ish bytes
  return bytes;
}

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& rtp) {
  return std::vector<uint8_t>(rtp.begin() + 12, rtp.end());
}

TEST(ChannelEndToEnd, SourceThroughSendOutputsRtpRenumberedAfterTheFirstReports) {
  Recorder out;
  Recorder events;
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Recorder::on_output, &out);
  ASSERT_EQ(qvrtc_attach(source, send), 0);

  const std::vector<uint8_t> video = rtp_bytes(96, 1000, 90000, 0x1234, h264_idr(), true);
  std::vector<uint8_t> audio_payload(160, 0x55);
  const std::vector<uint8_t> audio = rtp_bytes(0, 7, 160, 0x5678, audio_payload);
  ASSERT_EQ(input(source, QV_DATA_VIDEO_RTP, video), 0);
  ASSERT_EQ(
      input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1001, 93000, 0x1234, h264_slice(), true)), 0);
  ASSERT_EQ(input(source, QV_DATA_AUDIO_RTP, audio), 0);
  ASSERT_EQ(qvrtc_input_data(source, QV_DATA_PRIVATE, "hello", 5), 0);
  ASSERT_TRUE(wait_until([&] {
    return out.count_of(QV_DATA_VIDEO_RTP) == 2 && out.count_of(QV_DATA_AUDIO_RTP) == 1 &&
           out.count_of(QV_DATA_PRIVATE) == 1;
  }));

  const std::vector<Recorder::Output> all = out.outputs();
  // The first report pair goes out before the first packet.
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(all[0].type, QV_DATA_RTCP);
  EXPECT_EQ(all[1].type, QV_DATA_AUDIO_RTCP);
  auto report = create_rtcp_packet(all[0].bytes.data(), all[0].bytes.size());
  ASSERT_NE(report->first_sr_packet(), nullptr);
  ASSERT_NE(report->first_app_packet(), nullptr);
  EXPECT_EQ(report->first_app_packet()->app_type, 1);
  uint32_t target = 0;
  memcpy(&target, report->first_app_packet()->app_data, 4);
  EXPECT_EQ(target, 2000u);  // the source's bitrate, given at attach

  const auto sent_video = out.outputs_of(QV_DATA_VIDEO_RTP);
  EXPECT_EQ(seq_of(sent_video[0].bytes), 65500);
  EXPECT_EQ(seq_of(sent_video[1].bytes), 65501);
  EXPECT_EQ(payload_of(sent_video[0].bytes), h264_idr());
  EXPECT_EQ(pt_of(sent_video[0].bytes), 96);
  const auto sent_audio = out.outputs_of(QV_DATA_AUDIO_RTP);
  EXPECT_EQ(seq_of(sent_audio[0].bytes), 0);
  EXPECT_EQ(payload_of(sent_audio[0].bytes), audio_payload);
  const auto sent_private = out.outputs_of(QV_DATA_PRIVATE);
  EXPECT_EQ(sent_private[0].bytes, std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));

  const QvrtcSendStats stats = qvrtc_get_send_channel_stats(send);
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.send_audio_packets, 1u);
  const QvrtcSourceStats source_stats = qvrtc_get_source_channel_stats(source);
  EXPECT_EQ(source_stats.valid, 1);
  EXPECT_EQ(source_stats.audio_input_packets, 1u);

  qvrtc_destroy_channel(source);
  qvrtc_destroy_channel(send);
  EXPECT_EQ(qvrtc_get_send_channel_stats(send).valid, 0);
}

// A lone key frame plays at once only without the frame jitter buffer: its
// first report step gives the play channel a jitter delay to buffer first.
struct FrameJitterBufferOff {
  FrameJitterBufferOff() { qvrtc_open_jitter_buffer(0); }
  ~FrameJitterBufferOff() { qvrtc_open_jitter_buffer(1); }
};

TEST(ChannelEndToEnd, ReceiveThroughPlayOutputsWhatItReceives) {
  FrameJitterBufferOff jitter_off;
  Recorder recv_out;
  Recorder play_out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &recv_out);
  const int play = qvrtc_create_play_channel(&Recorder::on_output, &play_out);
  // Audio as received, not decoded.
  qvrtc_play_channel_disable_neteq(play);
  qvrtc_attach(recv, play);

  ASSERT_EQ(input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 300, 1800, 77, h264_sps())), 0);
  ASSERT_EQ(input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 301, 1800, 77, h264_idr(), true)), 0);
  // G.711 goes out once six packets are buffered.
  for (uint16_t i = 0; i < 6; ++i) {
    ASSERT_EQ(input(recv, QV_DATA_AUDIO_RTP, audio_with_level(40 + i, 320 + 160u * i)), 0);
  }
  ASSERT_EQ(qvrtc_input_data(recv, QV_DATA_PRIVATE, "side", 4), 0);
  ASSERT_EQ(qvrtc_input_data(recv, QV_DATA_CONTROL, "ctl", 3), 0);
  ASSERT_TRUE(wait_until([&] {
    return play_out.count_of(QV_DATA_VIDEO_RTP) == 2 && play_out.count_of(QV_DATA_AUDIO_RTP) >= 1 &&
           play_out.count_of(QV_DATA_PRIVATE) == 1 && recv_out.count_of(QV_DATA_CONTROL) == 1;
  }));

  const auto video = play_out.outputs_of(QV_DATA_VIDEO_RTP);
  EXPECT_EQ(seq_of(video[0].bytes), 0);
  EXPECT_EQ(seq_of(video[1].bytes), 1);
  EXPECT_EQ(payload_of(video[0].bytes), h264_sps());
  EXPECT_EQ(payload_of(video[1].bytes), h264_idr());
  // Audio leaves in order, renumbered and without its header extension.
  const auto audio = play_out.outputs_of(QV_DATA_AUDIO_RTP);
  EXPECT_EQ(seq_of(audio[0].bytes), 0);
  EXPECT_EQ(audio[0].bytes[0] & 0x10, 0);
  EXPECT_EQ(audio[0].bytes.size(), 12u + 160u);
  EXPECT_EQ(play_out.outputs_of(QV_DATA_PRIVATE)[0].bytes,
            std::vector<uint8_t>({'s', 'i', 'd', 'e'}));
  EXPECT_EQ(recv_out.outputs_of(QV_DATA_CONTROL)[0].bytes, std::vector<uint8_t>({'c', 't', 'l'}));

  const QvrtcRecvStats stats = qvrtc_get_recv_channel_stats(recv);
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.recv_video_packets, 2u);
  EXPECT_EQ(stats.recv_video_frames, 1u);
  EXPECT_EQ(stats.recv_video_key_frames, 1u);
  EXPECT_EQ(stats.recv_audio_packets, 6u);
  const QvrtcPlayStats play_stats = qvrtc_get_play_channel_stats(play);
  EXPECT_EQ(play_stats.output_video_frames, 1u);
  EXPECT_GE(play_stats.output_audio_frames, 1u);

  qvrtc_destroy_channel(recv);
  qvrtc_destroy_channel(play);
  // Ended: data still posted reaches nobody.
  const size_t before = play_out.outputs().size();
  input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 302, 5400, 77, h264_slice(), true));
  flush_loop();
  EXPECT_EQ(play_out.outputs().size(), before);
}

size_t pli_count(Recorder& out) {
  size_t n = 0;
  for (const auto& o : out.outputs_of(QV_DATA_RTCP)) {
    qvutils::shared_ptr<RtcpCompoundPacket> rtcp =
        create_rtcp_packet(o.bytes.data(), o.bytes.size());
    if (rtcp && rtcp->contain_pli()) ++n;
  }
  return n;
}

// A sender that restarts its numbering below the last frame played (here at
// 65500 after 1200) is a new stream: the receiver takes its key frame, and
// asks for one, since the packets it refused before are never sent again.
TEST(ChannelEndToEnd, ASenderRestartingItsNumbersGetsAKeyFrameRequest) {
  FrameJitterBufferOff jitter_off;
  Recorder recv_out;
  Recorder play_out;
  const int recv = qvrtc_create_recv_channel(&Recorder::on_output, &recv_out);
  const int play = qvrtc_create_play_channel(&Recorder::on_output, &play_out);
  qvrtc_attach(recv, play);
  input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1199, 3000, 77, h264_sps()));
  input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 1200, 3000, 77, h264_idr(), true));
  ASSERT_TRUE(wait_until([&] { return play_out.count_of(QV_DATA_VIDEO_RTP) == 2; }));
  flush_loop();
  ASSERT_EQ(pli_count(recv_out), 0u);
  input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 65500, 6000, 77, h264_sps()));
  input(recv, QV_DATA_VIDEO_RTP, rtp_bytes(96, 65501, 6000, 77, h264_idr(), true));
  ASSERT_TRUE(wait_until([&] { return play_out.count_of(QV_DATA_VIDEO_RTP) == 4; }));
  flush_loop();
  EXPECT_EQ(pli_count(recv_out), 1u);
  EXPECT_EQ(qvrtc_get_recv_channel_stats(recv).recv_video_key_frames, 2u);
  qvrtc_destroy_channel(recv);
  qvrtc_destroy_channel(play);
}

// One direction of a call: source -> send ... wire ... recv -> play.
struct Stack {
  Recorder send_out;
  Recorder recv_out;
  Recorder play_out;
  Recorder source_events;
  int source = 0;
  int send = 0;
  int recv = 0;
  int play = 0;
  Stack* peer = nullptr;
};

// A send channel's output goes to the peer's receive channel.
int send_wire(QvDataType type, const char* data, int length, void* user) {
  auto* stack = static_cast<Stack*>(user);
  Recorder::on_output(type, data, length, &stack->send_out);
  return qvrtc_input_data(stack->peer->recv, type, data, length) == 0 ? length : -1;
}

// A receive channel's RTCP goes back to the peer's send channel.
int recv_wire(QvDataType type, const char* data, int length, void* user) {
  auto* stack = static_cast<Stack*>(user);
  Recorder::on_output(type, data, length, &stack->recv_out);
  if (type == QV_DATA_RTCP || type == QV_DATA_AUDIO_RTCP) {
    qvrtc_input_data(stack->peer->send, type, data, length);
  }
  return length;
}

void build(Stack* stack) {
  stack->source = qvrtc_create_source_channel();
  stack->send = qvrtc_create_send_channel(&send_wire, stack);
  set_channel_event_callback(stack->source, &Recorder::on_event, &stack->source_events);
  qvrtc_attach(stack->source, stack->send);
  stack->recv = qvrtc_create_recv_channel(&recv_wire, stack);
  stack->play = qvrtc_create_play_channel(&Recorder::on_output, &stack->play_out);
  qvrtc_attach(stack->recv, stack->play);
}

TEST(ChannelEndToEnd, TwoStacksBackToBackCarryPacketsBothWays) {
  Stack a;
  Stack b;
  a.peer = &b;
  b.peer = &a;
  build(&a);
  build(&b);

  // The stream opens with its SPS; each frame ends with its marked slice.
  constexpr int kPackets = 20;
  for (int i = 0; i < kPackets; ++i) {
    const auto ts = static_cast<uint32_t>(3000 * std::max(i - 1, 0));
    const std::vector<uint8_t> payload = i == 0 ? h264_sps() : i == 1 ? h264_idr() : h264_slice();
    input(a.source, QV_DATA_VIDEO_RTP,
          rtp_bytes(96, static_cast<uint16_t>(i), ts, 0xA, payload, i >= 1));
    input(b.source, QV_DATA_AUDIO_RTP,
          rtp_bytes(8, static_cast<uint16_t>(i), 160 * i, 0xB, std::vector<uint8_t>(160, 0x2A)));
  }
  // Video frame by frame through the frame jitter buffer; audio through the
  // audio jitter buffer, as 10 ms of 8 kHz PCM.
  ASSERT_TRUE(wait_until([&] {
    return b.play_out.count_of(QV_DATA_VIDEO_RTP) == kPackets &&
           a.play_out.count_of(QV_DATA_AUDIO_RTP) >= 1;
  }));
  const auto video = b.play_out.outputs_of(QV_DATA_VIDEO_RTP);
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(seq_of(video[i].bytes), i);
    EXPECT_EQ(payload_of(video[i].bytes), i == 0 ? h264_sps() : i == 1 ? h264_idr() : h264_slice());
  }
  const auto pcm = a.play_out.outputs_of(QV_DATA_AUDIO_RTP)[0].bytes;
  EXPECT_EQ(pt_of(pcm), 11);
  EXPECT_EQ(pcm.size(), 12u + 160u);
  EXPECT_EQ(qvrtc_get_recv_channel_stats(b.recv).recv_video_packets,
            static_cast<uint32_t>(kPackets));

  // A key-frame request travels back: B's receive channel sends a PLI, A's
  // send channel turns it into event 1 on A's source channel.
  qvrtc_force_Iframe_request(b.recv);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : a.source_events.events()) {
      if (e.event == QVRTC_EVENT_KEY_FRAME_REQUEST) return true;
    }
    return false;
  }));

  for (Stack* s : {&a, &b}) {
    qvrtc_destroy_channel(s->source);
    qvrtc_destroy_channel(s->recv);
    qvrtc_destroy_channel(s->send);
    qvrtc_destroy_channel(s->play);
  }
}

}  // namespace
}  // namespace qvrtc::testing

namespace qvrtc::testing {
namespace {

// A process configuration for the channels created while it lives; the
// defaults come back with its end.
class ConfigScope {
 public:
  explicit ConfigScope(const std::function<void(QvConfiguration*)>& edit) {
    QvConfiguration config;
    qvrtc_get_default_config(&config);
    edit(&config);
    qvrtc_set_config(&config);
  }
  ~ConfigScope() {
    QvConfiguration config;
    qvrtc_get_default_config(&config);
    qvrtc_set_config(&config);
  }
};

struct LossyWire {
  int to = 0;
  uint16_t drop_seq = 0;  // the sent sequence number lost on the way
  Recorder sent;
};

int lossy_wire(QvDataType type, const char* data, int length, void* user) {
  auto* wire = static_cast<LossyWire*>(user);
  Recorder::on_output(type, data, length, &wire->sent);
  const std::vector<uint8_t> bytes(data, data + length);
  if (type == QV_DATA_VIDEO_RTP && seq_of(bytes) == wire->drop_seq) return length;
  qvrtc_input_data(wire->to, type, data, length);
  return length;
}

// Source -> send -> lossy wire -> receive -> play; the channels go with it.
struct LossyRoad {
  LossyWire wire;
  Recorder play_out;
  Recorder recv_out;
  int source = 0, send = 0, recv = 0, play = 0;
  explicit LossyRoad(uint16_t drop_seq) {
    wire.drop_seq = drop_seq;
    source = qvrtc_create_source_channel();
    send = qvrtc_create_send_channel(&lossy_wire, &wire);
    recv = qvrtc_create_recv_channel(&Recorder::on_output, &recv_out);
    play = qvrtc_create_play_channel(&Recorder::on_output, &play_out);
    wire.to = recv;
    qvrtc_attach(source, send);
    qvrtc_attach(recv, play);
  }
  ~LossyRoad() {
    for (int id : {source, send, recv, play}) qvrtc_destroy_channel(id);
  }
};

TEST(ChannelEndToEnd, FlexFecRebuildsAVideoPacketLostOnTheWay) {
  FrameJitterBufferOff jitter_off;
  // Video FEC always on, one FEC packet per media packet.
  ConfigScope fec([](QvConfiguration* c) {
    c->video_use_jitter_threshold = 0;
    c->video_auto_fec_rate = 0;
    c->video_fec_rate_percent = 100;
  });
  // FEC turns on at the first frame's end: lose a packet of the second.
  LossyRoad road(65503);
  const int source = road.source;
  Recorder& play_out = road.play_out;
  LossyWire& wire = road.wire;

  // A key frame (its SPS opens it) and a frame of two fragments; the marker
  // closes a frame and its FEC group.
  const std::vector<std::vector<uint8_t>> payloads = {h264_sps(),
                                                      {0x7C, 0x85, 0x01, 0x02},
                                                      {0x7C, 0x45, 0x03, 0x04},
                                                      {0x7C, 0x81, 0x05},
                                                      {0x7C, 0x41, 0x06}};
  for (uint16_t i = 0; i < payloads.size(); ++i) {
    input(source, QV_DATA_VIDEO_RTP,
          rtp_bytes(96, i, i < 3 ? 0 : 3000, 0x51, payloads[i], /*marker=*/i == 2 || i == 4));
  }
  // Two FEC packets for the protected frame of two.
  ASSERT_TRUE(wait_until([&] {
    return play_out.count_of(QV_DATA_VIDEO_RTP) == 5 &&
           wire.sent.count_of(QV_DATA_VIDEO_FLEXFEC) == 2;
  }));
  std::vector<std::vector<uint8_t>> played;
  for (const auto& o : play_out.outputs_of(QV_DATA_VIDEO_RTP))
    played.push_back(payload_of(o.bytes));
  for (const auto& p : payloads) {
    EXPECT_NE(std::find(played.begin(), played.end(), p), played.end());
  }
}

// A sender that never sets the marker: each frame still travels and plays,
// closed on each side by the first packet of the next timestamp (so a frame
// plays once the second frame after it is put in).
TEST(ChannelEndToEnd, FramesOfASenderWithoutMarkersPlay) {
  FrameJitterBufferOff jitter_off;
  LossyRoad road(1000);  // loses nothing: its drop number is never sent
  const int source = road.source;
  Recorder& play_out = road.play_out;
  LossyWire& wire = road.wire;

  // A key frame (SPS, two IDR fragments), a frame of two fragments, three
  // whole slices: no marker anywhere.
  const std::vector<std::vector<uint8_t>> payloads = {
      h264_sps(),         {0x7C, 0x85, 0x01}, {0x7C, 0x45, 0x02}, {0x7C, 0x81, 0x03},
      {0x7C, 0x41, 0x04}, h264_slice(),       h264_slice(),       h264_slice()};
  const uint32_t timestamps[] = {0, 0, 0, 3000, 3000, 6000, 9000, 12000};
  for (uint16_t i = 0; i < payloads.size(); ++i) {
    input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, i, timestamps[i], 0x53, payloads[i]));
  }
  // The frames of 0, 3000 and 6000: six packets.
  ASSERT_TRUE(wait_until([&] { return play_out.count_of(QV_DATA_VIDEO_RTP) == 6; }))
      << play_out.count_of(QV_DATA_VIDEO_RTP) << " played, "
      << wire.sent.count_of(QV_DATA_VIDEO_RTP) << " sent";
  const auto played = play_out.outputs_of(QV_DATA_VIDEO_RTP);
  for (size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(payload_of(played[i].bytes), payloads[i]) << i;
  }
}

TEST(ChannelEndToEnd, WithFecOffNoFecPacketLeaves) {
  ConfigScope no_fec([](QvConfiguration* c) {
    c->video_fec_enabled = 0;
    c->video_use_jitter_threshold = 0;
    c->video_auto_fec_rate = 0;
    c->video_fec_rate_percent = 100;
  });
  Recorder out;
  const int source = qvrtc_create_source_channel();
  const int send = qvrtc_create_send_channel(&Recorder::on_output, &out);
  qvrtc_attach(source, send);
  for (uint16_t i = 0; i < 4; ++i) {
    input(source, QV_DATA_VIDEO_RTP, rtp_bytes(96, i, 3000u * i, 0x52, h264_idr(), true));
  }
  ASSERT_TRUE(wait_until([&] { return out.count_of(QV_DATA_VIDEO_RTP) == 4; }));
  flush_loop();
  EXPECT_EQ(out.count_of(QV_DATA_VIDEO_FLEXFEC), 0u);
  for (int id : {source, send}) qvrtc_destroy_channel(id);
}

}  // namespace
}  // namespace qvrtc::testing
