// The source channel as one object on the runtime loop with two standalone
// send channels: numbering, the key-frame wait, codec detection, fan-out,
// SEI packets, events, key-frame requests of a stalled stream, the RTP clock,
// the network probe and the statistics.
// The tick is a manual clock.
#include "libqvrtc/src/source_channel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/test_peers.h"

namespace qvrtc::testing {
namespace {

using PacketPtr = qvutils::shared_ptr<RtpPacket>;
using Bytes = std::vector<uint8_t>;

// The caller's events and one send channel's output.
struct Sink {
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (type == QV_DATA_VIDEO_RTP || type == QV_DATA_AUDIO_RTP) {
      self->packets.push_back({type, Bytes(data, data + length)});
    }
    return length;
  }
  static void on_event(QvrtcChannelEvent event, void* value, void* user) {
    auto* self = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back({event, value != nullptr ? *static_cast<int*>(value) : -1});
  }
  std::vector<Bytes> of(QvDataType type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Bytes> out;
    for (const auto& [t, b] : packets) {
      if (t == type) out.push_back(b);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    packets.clear();
    events.clear();
  }
  std::vector<std::pair<int, int>> events_of(QvrtcChannelEvent event) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<int, int>> out;
    for (const auto& e : events) {
      if (e.first == event) out.push_back(e);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<QvDataType, Bytes>> packets;
  std::vector<std::pair<int, int>> events;  // event, first int of the value (-1 none)
};

PacketPtr Video(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = true,
                uint8_t pt = 96) {
  const Bytes b = rtp_bytes(pt, seq, ts, 0xABCD, payload, marker);
  return create_rtp_packet(b.data(), b.size(), false);
}
PacketPtr Audio(uint16_t seq, uint8_t pt, const Bytes& payload) {
  const Bytes b = rtp_bytes(pt, seq, 160u * seq, 0xAAAA, payload, false);
  return create_rtp_packet(b.data(), b.size(), true);
}
Bytes Payload(std::initializer_list<uint8_t> head, size_t len = 40) {
  Bytes p(head);
  p.resize(len, 0x33);
  return p;
}
uint32_t RtpTimestamp(const Bytes& rtp) {
  return uint32_t{rtp.at(4)} << 24 | uint32_t{rtp.at(5)} << 16 | uint32_t{rtp.at(6)} << 8 |
         rtp.at(7);
}
Bytes Idr() { return Payload({0x65, 0x88}); }
Bytes Slice() { return Payload({0x41, 0x9A}); }

class SourceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tick_.set(Timestamp(int64_t{3000} * 1000000));
    RtpTime::set_tick_clock(&tick_);
    on_loop([this] {
      source_ = SourceChannel::create();
      source_->set_channel_id(501);
      source_->set_event_callback(&Sink::on_event, &caller_);
      source_->start();
      for (int i = 0; i < 2; ++i) {
        send_[i] = SendChannel::create();
        send_[i]->set_channel_id(502 + i);
        send_[i]->set_output_callback(&Sink::on_output, &out_[i]);
        send_[i]->start();
        source_->attach_send_channel(send_[i]);
      }
    });
  }
  void TearDown() override {
    source_->end();
    for (auto& s : send_) {
      if (s) s->end();
    }
    on_loop([this] {
      source_->destroy();
      for (auto& s : send_) {
        if (s) s->destroy();
      }
      source_.reset();
      send_[0].reset();
      send_[1].reset();
    });
    RtpTime::set_tick_clock(nullptr);
  }
  template <class F>
  void on_loop(F f) {
    main_loop()->wait(qvutils::Function(std::move(f)));
  }
  void video(const PacketPtr& p) {
    on_loop([&] { source_->video_packet_in(p); });
  }
  void audio(const PacketPtr& p) {
    on_loop([&] { source_->audio_packet_in(p); });
  }

  ManualClock tick_;
  Sink caller_;
  Sink out_[2];
  qvutils::shared_ptr<SourceChannel> source_;
  qvutils::shared_ptr<SendChannel> send_[2];
};

// 65500 first, 0 for the 37th; video waits for a key frame, every frame
// before it asks for one; audio is numbered from 0 from its first packet.
TEST_F(SourceChannelTest, NumberingAndTheKeyFrameWait) {
  for (uint16_t s = 0; s < 3; ++s) video(Video(s, 1000u * s, Slice()));
  EXPECT_TRUE(out_[0].of(QV_DATA_VIDEO_RTP).empty());
  EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 3u);
  audio(Audio(77, 8, Bytes(160, 0xD5)));
  video(Video(3, 3000, Idr()));
  for (uint16_t s = 4; s < 40; ++s) video(Video(s, 1000u * s, Slice()));
  const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(sent.size(), 37u);
  EXPECT_EQ(seq_of(sent[0]), 65500);
  EXPECT_EQ(seq_of(sent[35]), 65535);
  EXPECT_EQ(seq_of(sent[36]), 0);
  EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 3u);
  EXPECT_EQ(seq_of(out_[0].of(QV_DATA_AUDIO_RTP).at(0)), 0);
  EXPECT_EQ(out_[1].of(QV_DATA_VIDEO_RTP).size(), 37u);  // both send channels
  const QvrtcSourceStats stats = source_->get_stats();
  EXPECT_EQ(stats.video_input_frames, 37u);  // the three dropped ones not counted
  EXPECT_EQ(stats.video_input_key_frames, 1u);
  EXPECT_EQ(stats.audio_input_packets, 1u);
}

// reset_video: numbering from 65500 again, the wait again; the frame index
// runs on.
TEST_F(SourceChannelTest, ResetVideoReopensTheWaitAndTheFrameIndexRunsOn) {
  std::vector<PacketPtr> sent;
  for (uint16_t s = 0; s < 3; ++s) {
    sent.push_back(Video(s, 1000u * s, s == 0 ? Idr() : Slice()));
    video(sent.back());
  }
  EXPECT_EQ(sent[2]->get_frame_index(), 3);
  on_loop([this] { source_->reset_video(); });
  video(Video(10, 100, Slice()));
  EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 1u);
  auto key = Video(11, 200, Idr());
  video(key);
  EXPECT_EQ(key->seq(), 65500);
  EXPECT_EQ(key->get_frame_index(), 4);
}

// Fragment fields: index from 0 and the count, on every packet of a frame.
TEST_F(SourceChannelTest, FrameIndexAndFragments) {
  std::vector<PacketPtr> frame = {Video(1, 1000, h264_sps(), false),
                                  Video(2, 1000, Payload({0x7C, 0x85}), false),
                                  Video(3, 1000, Payload({0x7C, 0x45}), true)};
  for (const auto& p : {frame[2], frame[0], frame[1]}) video(p);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frame[i]->get_frame_index(), 1);
    EXPECT_EQ(frame[i]->get_fragments_index(), i);
    EXPECT_EQ(frame[i]->get_frag_count(), 3);
  }
  // Sent in sequence order however they came.
  const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][12], 0x67);
}

// Payload type 96 detects the codec until H.264 is found; 97 is H.265.
TEST_F(SourceChannelTest, CodecDetection) {
  struct Step {
    uint8_t pt;
    Bytes payload;
    QvVideoCodec codec;
  };
  const Step steps[] = {
      {96, {0x40, 0x01, 0x0C}, QV_VIDEO_CODEC_H265},  // a VPS: H.265 for now
      // No type of either list: detection finds nothing and the packet keeps
      // the codec it was made with.
      {96, {0x02, 0x01, 0xD0}, QV_VIDEO_CODEC_H264},
      {96, {0x67, 0x42, 0x00}, QV_VIDEO_CODEC_H264},
      {96, {0x40, 0x01, 0x0C}, QV_VIDEO_CODEC_H264},  // H.264 stays
      {97, {0x67, 0x42, 0x00}, QV_VIDEO_CODEC_H265},  // 97 is H.265 whatever it holds
  };
  uint16_t seq = 0;
  for (const Step& s : steps) {
    auto p = Video(seq++, 1000, s.payload, false, s.pt);
    video(p);
    EXPECT_EQ(p->get_video_codec(), s.codec) << seq;
  }
}

// Both send channels get the very same packet object; a send channel that
// is gone leaves the list at the next packet.
class Sent {
 public:
  void take(qvutils::shared_ptr<RtpPacket> packet) { packets.push_back(packet); }
  std::vector<PacketPtr> packets;
};

TEST_F(SourceChannelTest, FanOutSharesPacketsAndPrunesTheGone) {
  Sent a, b;
  on_loop([&] {
    send_[0]->set_sent_callback(qvutils::Function(&a, &Sent::take));
    send_[1]->set_sent_callback(qvutils::Function(&b, &Sent::take));
  });
  video(Video(1, 1000, Idr()));
  audio(Audio(1, 0, Bytes(160, 0xFF)));
  ASSERT_EQ(a.packets.size(), 2u);
  ASSERT_EQ(b.packets.size(), 2u);
  EXPECT_EQ(a.packets[0].get(), b.packets[0].get());
  EXPECT_EQ(a.packets[1].get(), b.packets[1].get());
  EXPECT_EQ(source_->send_channel_count(), 2u);
  send_[1]->end();
  on_loop([&] {
    send_[1]->set_sent_callback(qvutils::Function());
    send_[1]->destroy();
    send_[1].reset();
  });
  EXPECT_EQ(source_->send_channel_count(), 2u);
  video(Video(2, 2000, Slice()));
  EXPECT_EQ(source_->send_channel_count(), 1u);
  on_loop([&] { send_[0]->set_sent_callback(qvutils::Function()); });
}

// SEI strings: one packet each, right before the next frame's first packet,
// with its SSRC, timestamp and payload type and the next numbers; the size
// bytes give the unescaped size; 00 00 01 gets its emulation-prevention byte.
TEST_F(SourceChannelTest, SeiPacketsBeforeTheNextFrame) {
  video(Video(1, 1000, Idr()));
  const std::string first(255, 'a');
  std::string second = "x";
  second += std::string("\0\0\1", 3);
  second += "y";
  on_loop([&] {
    source_->sei_data_in(first);
    source_->sei_data_in(second);
  });
  video(Video(2, 4000, Slice()));
  const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(seq_of(sent[i]), static_cast<uint16_t>(65500 + i));
    EXPECT_EQ(Bytes(sent[i].begin() + 4, sent[i].begin() + 12),
              Bytes(sent[3].begin() + 4, sent[3].begin() + 12));  // timestamp, SSRC
    EXPECT_EQ(pt_of(sent[i]), 96);
  }
  EXPECT_EQ((sent[1][1] & 0x80), 0);  // no marker on SEI
  // 06 65 FF 00 'a' x 255 80.
  EXPECT_EQ(Bytes(sent[1].begin() + 12, sent[1].begin() + 16), Hex("06 65 FF 00"));
  EXPECT_EQ(sent[1][12 + 4 + 255], 0x80);
  // 06 65 05 'x' 00 00 03 01 'y' 80.
  EXPECT_EQ(Bytes(sent[2].begin() + 12, sent[2].begin() + 22),
            Hex("06 65 05 78 00 00 03 01 79 80"));
  const std::vector<uint8_t> rbsp = H264::ParseRbsp(sent[2].data() + 13, 9);
  EXPECT_EQ(std::string(rbsp.begin() + 2, rbsp.begin() + 7), second);
  // 254 bytes: one size byte FE.
  on_loop([&] { source_->sei_data_in(std::string(254, 'b')); });
  video(Video(3, 7000, Slice()));
  const auto more = out_[0].of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(more.size(), 6u);
  EXPECT_EQ(Bytes(more[4].begin() + 12, more[4].begin() + 15), Hex("06 65 FE"));
}

// An SEI before an H.265 frame is dropped (logged); one that cannot fit a
// packet is refused (logged) and changes nothing.
TEST_F(SourceChannelTest, SeiBeforeH265AndOversizedSei) {
  LogCapture log(2);
  video(Video(1, 1000, {0x40, 0x01, 0x0C}, false, 97));  // VPS
  video(Video(2, 1000, {0x26, 0x01, 0xAF}, true, 97));   // IDR
  ASSERT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 2u);
  on_loop([&] {
    source_->sei_data_in("hello");
    source_->sei_data_in(std::string(1480, 'z'));  // a unit of 1489 bytes
  });
  video(Video(3, 4000, {0x02, 0x01, 0xD0}, true, 97));
  EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 3u);
  std::vector<std::string> lines;
  for (const std::string& l : log.take()) {
    if (l.find("sei") != std::string::npos) lines.push_back(l);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"source channel sei data of 1480 bytes does not fit a packet",
                                      "source channel drops 1 sei packets: the stream is H.265"}));
  on_loop([&] { source_->sei_data_in(std::string(1479, 'z')); });  // 1488: fits
  video(Video(4, 7000, {0x02, 0x01, 0xD0}, true, 97));
  EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 4u);  // dropped again: H.265
}

// Strings with no frame to ride on wait at most 64 deep: the oldest make room,
// and the count is logged when the next frame takes the rest.
TEST_F(SourceChannelTest, SeiBacklogKeepsTheNewest) {
  LogCapture log(2);
  video(Video(1, 1000, Idr()));
  on_loop([&] {
    for (int i = 0; i < 70; ++i) source_->sei_data_in("s" + std::to_string(i));
  });
  video(Video(2, 4000, Slice()));
  const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(sent.size(), 1u + 64u + 1u);
  const auto text = [](const std::vector<uint8_t>& p) {
    return std::string(p.begin() + 15, p.begin() + 15 + p[14]);  // behind 06 65 size
  };
  EXPECT_EQ(text(sent[1]), "s6");
  EXPECT_EQ(text(sent[64]), "s69");
  std::vector<std::string> lines;
  for (const std::string& l : log.take()) {
    if (l.find("sei data") != std::string::npos) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "source channel drops the oldest sei data: 64 wait for a frame",
                       "source channel dropped 6 sei data while no frame came"}));
}

// Event 0 and the bitrate level (event 6): ratio 0.5 with a rise gives 100,
// without a rise nothing; lower ratios give 67, 34, 20. Before any video
// nothing reaches the caller but the estimate follows.
TEST_F(SourceChannelTest, BitrateEventsAndLevels) {
  on_loop([this] { source_->set_bitrate(2000); });
  uint32_t kbps = 900;
  on_loop([&] { source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps); });
  EXPECT_TRUE(caller_.events_of(QVRTC_EVENT_VIDEO_BITRATE).empty());
  EXPECT_EQ(source_->get_network_quality().estimated_bandwidth, 900u);
  video(Video(1, 1000, Idr()));
  struct Step {
    uint32_t kbps;
    int level;  // -1: no event 6
  };
  const Step steps[] = {{1000, 100}, {1000, -1}, {900, 67}, {400, 34}, {199, 20}, {2000, 100}};
  for (const Step& s : steps) {
    caller_.clear();
    kbps = s.kbps;
    on_loop([&] { source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps); });
    EXPECT_EQ(caller_.events_of(QVRTC_EVENT_VIDEO_BITRATE).size(), 1u) << s.kbps;
    const auto levels = caller_.events_of(QVRTC_EVENT_BITRATE_LEVEL);
    if (s.level < 0) {
      EXPECT_TRUE(levels.empty()) << s.kbps;
    } else {
      ASSERT_EQ(levels.size(), 1u) << s.kbps;
      EXPECT_EQ(levels[0].second, s.level);
    }
  }
}

// A caller's event callback that ends a channel on one event and counts
// every call after that.
struct Ender {
  static void on_event(QvrtcChannelEvent event, void* /*value*/, void* user) {
    auto* self = static_cast<Ender*>(user);
    if (self->ended) {
      ++self->after;
    } else if (event == self->on) {
      self->ended = true;
      self->target->end();
    }
  }
  static void count(QvrtcChannelEvent, void*, void* user) { ++static_cast<Ender*>(user)->after; }
  QvrtcChannelEvent on;
  QosChannel* target;
  bool ended = false;
  int after = 0;
};

// A callback that ends a channel gets no further call of it within the same
// delivery: the level event that follows a rise, or the send channel's own
// key-frame request after the source's.
TEST_F(SourceChannelTest, ACallbackThatEndsItsChannelGetsNoLaterCallOfIt) {
  on_loop([this] { source_->set_bitrate(2000); });
  uint32_t kbps = 900;
  on_loop([&] { source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps); });
  video(Video(1, 1000, Idr()));

  Ender send_ender{QVRTC_EVENT_KEY_FRAME_REQUEST, send_[0].get()};
  on_loop([&] {
    source_->set_event_callback(&Ender::on_event, &send_ender);
    send_[0]->set_event_callback(&Ender::count, &send_ender);
    send_[0]->request_idr();
  });
  EXPECT_TRUE(send_ender.ended);
  EXPECT_EQ(send_ender.after, 0);

  Ender source_ender{QVRTC_EVENT_VIDEO_BITRATE, source_.get()};
  kbps = 1000;  // a rise at half the target or more: level 100 would follow
  on_loop([&] {
    source_->set_event_callback(&Ender::on_event, &source_ender);
    source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps);
  });
  EXPECT_TRUE(source_ender.ended);
  EXPECT_EQ(source_ender.after, 0);
}

// A callback that sets another event callback on its channel: the second
// call of the same delivery (the level after a rise) goes to the new one.
struct Swapper {
  static void on_event(QvrtcChannelEvent event, void* /*value*/, void* user) {
    auto* self = static_cast<Swapper*>(user);
    self->old_events.push_back(event);
    if (event == QVRTC_EVENT_VIDEO_BITRATE)
      self->target->set_event_callback(&Swapper::on_new, self);
  }
  static void on_new(QvrtcChannelEvent event, void*, void* user) {
    static_cast<Swapper*>(user)->new_events.push_back(event);
  }
  QosChannel* target;
  std::vector<QvrtcChannelEvent> old_events;
  std::vector<QvrtcChannelEvent> new_events;
};

TEST_F(SourceChannelTest, ACallbackSetInTheFirstCallOfADeliveryGetsTheSecond) {
  on_loop([this] { source_->set_bitrate(2000); });
  uint32_t kbps = 900;
  on_loop([&] { source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps); });
  video(Video(1, 1000, Idr()));
  Swapper swapper{source_.get(), {}, {}};
  kbps = 1000;  // a rise at half the target or more: level 100 follows
  on_loop([&] {
    source_->set_event_callback(&Swapper::on_event, &swapper);
    source_->source_event(QVRTC_EVENT_VIDEO_BITRATE, &kbps);
  });
  EXPECT_EQ(swapper.old_events, (std::vector<QvrtcChannelEvent>{QVRTC_EVENT_VIDEO_BITRATE}));
  EXPECT_EQ(swapper.new_events, (std::vector<QvrtcChannelEvent>{QVRTC_EVENT_BITRATE_LEVEL}));
}

// A send channel's caller that feeds the source its next frame from the
// output callback (on the loop thread, so the frame completes at once): both
// frames go out whole, each packet once.
struct Refeeder {
  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Refeeder*>(user);
    if (type != QV_DATA_VIDEO_RTP) return length;
    self->seqs.push_back(
        static_cast<uint16_t>(static_cast<uint8_t>(data[2]) << 8 | static_cast<uint8_t>(data[3])));
    if (self->next) {
      PacketPtr next = std::move(self->next);
      self->source->video_packet_in(next);
    }
    return length;
  }
  SourceChannel* source = nullptr;
  PacketPtr next;
  std::vector<uint16_t> seqs;
};

TEST_F(SourceChannelTest, AFrameFedFromTheOutputCallbackLeavesTheFrameBeingSentWhole) {
  Refeeder refeeder{source_.get(), Video(3, 4000, Slice()), {}};
  on_loop([&] { send_[0]->set_output_callback(&Refeeder::on_output, &refeeder); });
  video(Video(1, 1000, Idr(), false));
  video(Video(2, 1000, Idr()));
  // The source numbers as it sends (from 65500): the second frame's packet
  // goes out from inside the first packet's callback, before the first
  // frame's second packet. The other send channel, not yet past a key frame
  // when the second frame (no key frame) reaches it, leaves it out.
  EXPECT_EQ(refeeder.seqs, (std::vector<uint16_t>{65500, 65501, 65502}));
  std::vector<uint16_t> other;
  for (const Bytes& b : out_[1].of(QV_DATA_VIDEO_RTP)) {
    other.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
  }
  EXPECT_EQ(other, (std::vector<uint16_t>{65500, 65502}));
}

TEST_F(SourceChannelTest, RtpClockRunsOnFromTheLastPacket) {
  EXPECT_EQ(source_->now_in_rtp_clock(), 0u);
  video(Video(1, 123456, Idr()));
  tick_.advance_ms(100);
  EXPECT_EQ(source_->now_in_rtp_clock(), 123456u + 9000u);
  audio(Audio(1, 105, Bytes(80, 1)));
  tick_.advance_ms(20);
  EXPECT_EQ(source_->now_in_audio_rtp_clock(), 160u + 960u);
}

// Once video flows, a stall in the frame buffer asks the caller for a key
// frame, at most once per 200 ms, and the key frame lets video out again:
// the caller's timestamps went back (a restarted time base), or a frame lost
// its first packet and holds every newer frame back.
TEST_F(SourceChannelTest, AStalledStreamAsksForAKeyFrameAndResumesWithIt) {
  struct Case {
    const char* name;
    bool went_back;
  };
  for (const Case& c : {Case{"timestamps went back", true}, Case{"start missed", false}}) {
    SCOPED_TRACE(c.name);
    on_loop([this] { source_->reset_video(); });
    caller_.clear();
    out_[0].clear();
    uint16_t seq = 0;
    uint32_t ts = 900000;
    for (int i = 0; i < 5; ++i) video(Video(seq++, ts += 3000, i == 0 ? Idr() : Slice()));
    ASSERT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 5u);
    ASSERT_TRUE(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).empty());

    if (c.went_back) {
      ts = 3000;
    } else {
      // A non-IDR slice in FU-A fragments whose start fragment never came.
      ts += 3000;
      video(Video(seq++, ts, Payload({0x7C, 0x01}), false));
      video(Video(seq++, ts, Payload({0x7C, 0x41}), true));
    }
    // Stalled frames: none leaves, one request within a few frames, no more
    // while the tick stands still; another once 200 ms have passed.
    for (int i = 0; i < 4; ++i) video(Video(seq++, ts += 3000, Slice()));
    EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 5u);
    for (int i = 0; i < 6; ++i) video(Video(seq++, ts += 3000, Slice()));
    EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 1u);
    tick_.advance_ms(250);
    video(Video(seq++, ts += 3000, Slice()));
    EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 2u);
    EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 5u);

    // The key frame, then video flows again.
    const PacketPtr key = Video(seq++, ts += 3000, Idr());
    video(key);
    for (int i = 0; i < 3; ++i) video(Video(seq++, ts += 3000, Slice()));
    const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[5][12], 0x65);
    EXPECT_EQ(RtpTimestamp(sent[8]), ts);
    EXPECT_EQ(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).size(), 2u);
  }
}

// Duplicates of released frames and an out-of-order packet that arrives in
// time are no stall: no request.
TEST_F(SourceChannelTest, ADuplicateOrAReorderedPacketAsksForNoKeyFrame) {
  video(Video(0, 3000, Idr()));
  const PacketPtr p1 = Video(1, 6000, Slice());
  video(p1);
  video(Video(1, 6000, Slice()));  // the same packet again
  video(Video(0, 3000, Idr()));    // an older one again
  // The first fragment of a frame comes after its end, with one newer frame
  // complete meanwhile.
  video(Video(3, 9000, Payload({0x7C, 0x41}), true));
  video(Video(4, 12000, Slice()));
  video(Video(2, 9000, Payload({0x7C, 0x81}), false));
  for (uint16_t s = 5; s < 8; ++s) video(Video(s, 3000u * s, Slice()));
  EXPECT_TRUE(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).empty());
  EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 8u);
}

// Late packets are dropped with their line; a probe packet that is no RTP
// is dropped with its line; a far-off number does not grow a frame.
TEST_F(SourceChannelTest, BadInput) {
  LogCapture log(4);
  video(Video(1, 5000, Idr()));
  video(Video(2, 5000, Slice()));
  char garbage[4] = {1, 2, 3, 4};
  on_loop([&] { source_->probe_data_in(garbage, 4); });
  video(Video(40000, 8000, Payload({0x7C, 0x81}), false));
  video(Video(3, 8000, Payload({0x7C, 0x41}), true));  // the same frame, 25000 back
  std::vector<std::string> lines = log.take();
  auto has = [&](const std::string& text) {
    for (const std::string& l : lines) {
      if (l.rfind(text, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("SourceVideoBuffer::seq 2 too late timestamp 5000,last timestamp 5000"));
  EXPECT_TRUE(has("source channel probe packet in: not an rtp packet!"));
  EXPECT_EQ(out_[0].of(QV_DATA_VIDEO_RTP).size(), 1u);
}

// The probe: bursts of 3 / 14 / 26 packets at 0 / 1000 / 2000 kbit/s, its
// own SSRC and continuous numbers, out before any key frame, never a
// key-frame request.
TEST_F(SourceChannelTest, ProbeTakesItsOwnRoad) {
  struct Case {
    int kbps;
    size_t per_burst;
  };
  for (const Case c : {Case{0, 3}, Case{1000, 14}, Case{2000, 26}}) {
    out_[0].clear();
    on_loop([&] { source_->start_probe(c.kbps); });
    ASSERT_TRUE(
        wait_until([&] { return out_[0].of(QV_DATA_VIDEO_RTP).size() >= 2 * c.per_burst; }));
    on_loop([&] { source_->stop_probe(); });
    // The pacer may still hold part of a later burst: let it go out.
    ASSERT_TRUE(wait_until([&] {
      bool empty = false;
      on_loop([&] { empty = send_[0]->pacer().video_queue_size() == 0; });
      return empty;
    }));
    const auto sent = out_[0].of(QV_DATA_VIDEO_RTP);
    ASSERT_EQ(sent.size() % c.per_burst, 0u) << c.kbps;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(seq_of(sent[i]), i) << c.kbps;
      EXPECT_EQ(Bytes(sent[i].begin() + 8, sent[i].begin() + 12), Hex("07 B2 01 00"));
    }
  }
  EXPECT_TRUE(caller_.events_of(QVRTC_EVENT_KEY_FRAME_REQUEST).empty());
  EXPECT_EQ(source_->get_stats().video_input_frames, 0u);
}

}  // namespace
}  // namespace qvrtc::testing
