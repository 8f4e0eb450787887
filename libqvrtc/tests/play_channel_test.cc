// The play channel's frame jitter buffer and the audio player, on a loop of
// the test's own with time driven through a manual clock.
#include "libqvrtc/src/play_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/src/audio_play.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/recv_channel.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_channel.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/media_packets.h"
#include "libqvrtc/tests/rtp_test_util.h"
#include "qvrtc.h"

namespace qvrtc {
namespace {

using testing::AudioPacket;
using testing::Fu;
using testing::PacketPtr;
using testing::Slice;

constexpr uint32_t kFrameTicks40Ms = 3600;

// What a channel hands the caller, in one line of time: outputs and events.
class Timeline {
 public:
  struct Entry {
    uint32_t tick;
    bool is_event;
    int kind;  // QvDataType or QvrtcChannelEvent
    std::vector<uint8_t> bytes;
    int value;  // an event's int
  };

  static int on_output(QvDataType type, const char* data, int length, void* user) {
    auto* self = static_cast<Timeline*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back(
        {RtpTime::get_curtick(), false, type, std::vector<uint8_t>(data, data + length), 0});
    return length;
  }
  static void on_event(QvrtcChannelEvent event, void* value, void* user) {
    auto* self = static_cast<Timeline*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back(
        {RtpTime::get_curtick(), true, event, {}, value ? *static_cast<int*>(value) : 0});
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t count(QvDataType type) {
    size_t n = 0;
    for (const Entry& e : entries()) n += !e.is_event && e.kind == type ? 1 : 0;
    return n;
  }
  std::vector<Entry> of(QvDataType type) {
    std::vector<Entry> out;
    for (const Entry& e : entries()) {
      if (!e.is_event && e.kind == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

uint16_t SeqOf(const std::vector<uint8_t>& rtp) {
  return static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
}
uint32_t TimestampOf(const std::vector<uint8_t>& rtp) {
  return uint32_t{rtp[4]} << 24 | uint32_t{rtp[5]} << 16 | uint32_t{rtp[6]} << 8 | rtp[7];
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = thread_.start_loop();
    loop_->set_clock(&clock_);
    RtpTime::set_tick_clock(&clock_);
  }
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }
  // Moves time on and lets the loop run what became due.
  void advance(double ms) {
    clock_.advance_ms(ms);
    loop_->sync();
  }
  // In 1 ms steps, as the loop would see it.
  void advance_by_ms(int ms) {
    for (int i = 0; i < ms; ++i) advance(1);
  }
  void on_loop(const std::function<void()>& f) {
    loop_->wait(qvutils::Function([&f] { f(); }));
  }
  uint32_t now_tick() const { return RtpTime::get_curtick(); }

  ManualClock clock_;
  EventLoopThread thread_;
  EventLoop* loop_ = nullptr;
};

class PlayChannelTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    channel_ = PlayChannel::create(loop_);
    channel_->set_output_callback(&Timeline::on_output, &timeline_);
    channel_->set_event_callback(&Timeline::on_event, &timeline_);
    on_loop([&] { channel_->start(); });
  }
  void TearDown() override {
    if (channel_) {
      on_loop([&] { channel_->destroy(); });
      channel_->end();
      channel_.reset();
    }
    qvrtc_open_jitter_buffer(1);
    LoopTest::TearDown();
  }

  // A frame of one slice (or `packets` FU-A fragments) from `seq` at `ts`.
  qvutils::shared_ptr<Frame> MakeFrame(uint16_t seq, uint32_t ts, int packets = 1,
                                       int rotation = 0) {
    auto frame = qvutils::make_shared<Frame>(seq, ts, Frame::Lookup(&store_, &RingBuffer::read));
    for (int i = 0; i < packets; ++i) {
      PacketPtr p = packets == 1
                        ? Slice(seq, ts)
                        : Fu(static_cast<uint16_t>(seq + i), ts, 1, i == 0, i == packets - 1);
      p->set_video_rotate(rotation);
      store_.write(p);
      frame->recv_packet(p);
    }
    return frame;
  }
  void FrameIn(uint16_t seq, uint32_t ts, int packets = 1, int rotation = 0) {
    qvutils::shared_ptr<Frame> frame = MakeFrame(seq, ts, packets, rotation);
    on_loop([&] { channel_->video_frame_in(frame); });
  }
  // ms from the loop's now to the next play step.
  double DueInMs() {
    return (channel_->next_play_time().microseconds_since_epoch() -
            loop_->now().microseconds_since_epoch()) /
           1000.0;
  }

  RingBuffer store_{4096};
  Timeline timeline_;
  qvutils::shared_ptr<PlayChannel> channel_;
};

TEST_F(PlayChannelTest, WithTheJitterBufferOffEveryFramePlaysAtOnce) {
  qvrtc_open_jitter_buffer(0);
  FrameIn(10, 0, 3);
  FrameIn(13, 90000);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 4u);
  EXPECT_EQ(channel_->queued_frames(), 0u);
  EXPECT_FALSE(channel_->play_scheduled());
}

// Every packet of a played frame counts in the statistics, once.
TEST_F(PlayChannelTest, EveryPacketOfAPlayedFrameCounts) {
  qvrtc_open_jitter_buffer(0);
  for (uint16_t i = 0; i < 3; ++i) FrameIn(static_cast<uint16_t>(10 + 40 * i), 3000u * i, 40);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 120u);
  const QvrtcPlayStats stats = channel_->get_stats();
  EXPECT_EQ(stats.output_video_frames, 3u);
  EXPECT_EQ(stats.output_kb, 3u);  // 120 packets of 32 bytes
}

// Target 100 ms, frames 40 ms apart: playout starts with the fourth (120 ms
// buffered), goes on at the frames' pace, and waits again 66 ms after the
// last frame of the burst.
TEST_F(PlayChannelTest, PlayoutStartsOnceTheTargetIsBuffered) {
  on_loop([&] { channel_->set_jitter_delay(100); });
  for (uint16_t i = 0; i < 3; ++i) {
    FrameIn(i, i * kFrameTicks40Ms);
    EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 0u) << "frame " << i;
    advance(40);
  }
  const uint32_t start = now_tick();
  FrameIn(3, 3 * kFrameTicks40Ms);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 1u);
  EXPECT_EQ(channel_->pace_state(), PlayChannel::kNormal);
  EXPECT_DOUBLE_EQ(DueInMs(), 40.0);
  advance_by_ms(186);
  const auto played = timeline_.of(QV_DATA_VIDEO_RTP);
  ASSERT_EQ(played.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    // A step due at t runs at the first moment after it: t + 1 in 1 ms steps.
    EXPECT_EQ(played[i].tick - start, i == 0 ? 0 : 40 * i + 1) << i;
    EXPECT_EQ(TimestampOf(played[i].bytes), i * kFrameTicks40Ms);
    EXPECT_EQ(SeqOf(played[i].bytes), i);
  }
  // The step after the last frame is due 66 ms later; it finds the queue
  // empty and the channel waits.
  EXPECT_FALSE(channel_->waiting());
  advance(1);
  EXPECT_TRUE(channel_->waiting());
  EXPECT_FALSE(channel_->play_scheduled());
}

// A target of 0 starts with the first frame, and with anything buffered the
// channel drains fast: gaps halved.
TEST_F(PlayChannelTest, TargetZeroStartsAtOnceAndHalvesGaps) {
  FrameIn(0, 0);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 1u);
  EXPECT_EQ(channel_->pace_state(), PlayChannel::kDrainFast);
  EXPECT_DOUBLE_EQ(DueInMs(), 33.0);  // the empty-queue pause, halved
  FrameIn(1, kFrameTicks40Ms);
  FrameIn(2, 2 * kFrameTicks40Ms);
  advance_by_ms(34);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 2u);
  EXPECT_DOUBLE_EQ(DueInMs(), 19.0);  // 40 ms halved, from the due time 1 ms ago
}

TEST_F(PlayChannelTest, AOneSecondGapIsPlayedAs200Ms) {
  on_loop([&] { channel_->set_jitter_delay(100); });
  FrameIn(0, 0);
  LogCapture log(5);
  FrameIn(1, 90000);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 1u);
  EXPECT_DOUBLE_EQ(DueInMs(), 200.0);
  bool traced = false;
  for (const std::string& line : log.take()) {
    traced |= line.find("play video diff: 500.000000") != std::string::npos;  // 1000 halved
  }
  EXPECT_TRUE(traced);
}

TEST_F(PlayChannelTest, JitterDelayGoesToTheVideoTargetTheAudioPlayerAndTheTracker) {
  on_loop([&] {
    channel_->enable_neteq();
    channel_->audio_packet_in(AudioPacket(0, 1, 160));
  });
  ASSERT_TRUE(channel_->audio_play()->jitter_buffer());
  on_loop([&] { channel_->set_jitter_delay(30); });
  EXPECT_EQ(channel_->target_delay(), 100u);
  EXPECT_EQ(channel_->audio_play()->jitter_buffer()->neteq()->GetBaseMinimumDelayMs(), 27);
  on_loop([&] { channel_->set_jitter_delay(250); });
  EXPECT_EQ(channel_->target_delay(), 250u);
  EXPECT_EQ(channel_->audio_play()->jitter_buffer()->neteq()->GetBaseMinimumDelayMs(), 225);
}

TEST_F(PlayChannelTest, ARotationChangeRaisesOneEventBeforeTheFrame) {
  qvrtc_open_jitter_buffer(0);
  FrameIn(0, 0);  // rotation 0, as stored: no event
  FrameIn(1, kFrameTicks40Ms, 2, 90);
  FrameIn(3, 2 * kFrameTicks40Ms, 1, 90);
  const auto entries = timeline_.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_FALSE(entries[0].is_event);
  EXPECT_TRUE(entries[1].is_event);
  EXPECT_EQ(entries[1].kind, QVRTC_EVENT_VIDEO_ROTATION);
  EXPECT_EQ(entries[1].value, 90);
  for (size_t i = 2; i < 5; ++i) EXPECT_FALSE(entries[i].is_event) << i;
}

// A step left pending across reset_video would play the new stream beside
// the chain its first frame starts: double-rate playout.
TEST_F(PlayChannelTest, ResetVideoLeavesOneChainOfPlaySteps) {
  FrameIn(0, 0);
  ASSERT_TRUE(channel_->play_scheduled());  // due at +33
  advance(10);
  on_loop([&] { channel_->reset_video(); });
  EXPECT_FALSE(channel_->play_scheduled());
  FrameIn(0, 90000);  // plays at once, next step due at +43
  FrameIn(1, 90000 + kFrameTicks40Ms);
  FrameIn(2, 90000 + 2 * kFrameTicks40Ms);
  ASSERT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 2u);
  advance_by_ms(30);  // +40: past the old step's time
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 2u);
  advance_by_ms(4);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 3u);
  // Numbering starts again at 0 after the reset.
  EXPECT_EQ(SeqOf(timeline_.of(QV_DATA_VIDEO_RTP)[1].bytes), 0);
}

// A step holds its channel weakly: a channel gone with a step pending is
// simply not played any more.
TEST_F(PlayChannelTest, AStepOfAChannelGoneDoesNothing) {
  Timeline other;
  qvutils::shared_ptr<PlayChannel> gone = PlayChannel::create(loop_);
  gone->set_output_callback(&Timeline::on_output, &other);
  qvutils::shared_ptr<Frame> frame = MakeFrame(0, 0);
  on_loop([&] { gone->video_frame_in(frame); });
  ASSERT_TRUE(gone->play_scheduled());
  gone.reset();
  advance_by_ms(40);
  EXPECT_EQ(other.count(QV_DATA_VIDEO_RTP), 1u);
}

TEST_F(PlayChannelTest, AFrameIntoAnEmptyQueueAfterAPauseRestartsTheJitterEstimate) {
  for (const int pause : {501, 500}) {
    on_loop([&] { channel_->reset_video(); });
    FrameIn(0, 0);
    advance_by_ms(300);
    FrameIn(1, kFrameTicks40Ms);  // 260 ms later than its timestamp says
    ASSERT_EQ(channel_->jitter().get(), 260u);
    advance_by_ms(pause);
    ASSERT_EQ(channel_->queued_frames(), 0u);
    FrameIn(2, 2 * kFrameTicks40Ms);
    EXPECT_EQ(channel_->jitter().get() == 0, pause == 501) << pause;
  }
}

TEST_F(PlayChannelTest, AfterDestroyFramesQueueButDoNotPlay) {
  on_loop([&] { channel_->destroy(); });
  FrameIn(0, 0);
  advance_by_ms(100);
  EXPECT_EQ(timeline_.count(QV_DATA_VIDEO_RTP), 0u);
  EXPECT_EQ(channel_->queued_frames(), 1u);
}

TEST_F(PlayChannelTest, AudioLeavesRenumberedWithoutItsExtension) {
  on_loop([&] { channel_->disable_neteq(); });
  std::vector<uint8_t> bytes = testing::FixedHeader(0x90, 8, 700, 1234, 0xA0D10);
  const std::vector<uint8_t> extension = {0xBE, 0xDE, 0x00, 0x01, 0x20, 0x9E, 0x00, 0x00};
  bytes.insert(bytes.end(), extension.begin(), extension.end());
  bytes.insert(bytes.end(), 160, 0xD5);
  for (int i = 0; i < 2; ++i) {
    PacketPtr packet = create_rtp_packet(bytes.data(), bytes.size(), true);
    on_loop([&] { channel_->audio_packet_in(packet); });
  }
  const auto audio = timeline_.of(QV_DATA_AUDIO_RTP);
  ASSERT_EQ(audio.size(), 2u);
  for (uint16_t i = 0; i < 2; ++i) {
    EXPECT_EQ(audio[i].bytes[0] & 0x10, 0);
    EXPECT_EQ(audio[i].bytes.size(), 12u + 160u);
    EXPECT_EQ(SeqOf(audio[i].bytes), i);
    EXPECT_EQ(TimestampOf(audio[i].bytes), 1234u);
  }
}

// What leaves for each played packet, whatever its header held: a packet
// without header extensions exactly as it came (CSRCs and padding bytes
// included), one with extensions with the bare 12-byte header, no CSRCs, and
// its padding as zeros ending in the count; every one numbered by the
// channel's own counter of its medium, from 0. Expected bytes are put
// together here from the pieces each row gives.
TEST_F(PlayChannelTest, PlayedPacketsLeaveRenumberedWithoutExtensions) {
  struct Row {
    const char* name;
    uint8_t byte1;  // marker and payload type
    std::vector<uint32_t> csrcs;
    std::vector<uint8_t> extension;  // the whole block, profile and length first
    size_t payload;
    std::vector<uint8_t> padding;  // the last byte is the count
  };
  const std::vector<uint8_t> one_byte = {0xBE, 0xDE, 0x00, 0x02, 0x22, 0x01,
                                         0x02, 0x03, 0x40, 0x01, 0x00, 0x00};
  const std::vector<uint8_t> two_byte = {0x10, 0x00, 0x00, 0x01, 0x05, 0x02, 0xAB, 0xCD};
  const std::vector<uint8_t> other_profile = {0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<Row> rows = {
      {"bare", 0xE0, {}, {}, 1100, {}},
      {"csrcs", 0x60, {0x11111111, 0x22222222}, {}, 300, {}},
      {"padding kept as it came", 0x60, {}, {}, 51, {0xAA, 0xBB, 0x03}},
      {"csrcs and padding", 0xE0, {0x33333333}, {}, 7, {0x00, 0x77, 0x00, 0x04}},
      {"payload type 127", 0xFF, {}, {}, 20, {}},
      {"padding alone", 0x60, {}, {}, 0, {0x01}},
      {"largest", 0x60, {}, {}, 1500 - 12, {}},
      {"one-byte extensions", 0xE0, {}, one_byte, 200, {}},
      {"two-byte extensions", 0x60, {}, two_byte, 200, {}},
      {"block of another profile", 0x60, {}, other_profile, 200, {}},
      {"extensions and csrcs", 0x60, {0x44444444, 0x55555555}, one_byte, 90, {}},
      {"extensions and padding", 0xE0, {}, one_byte, 33, {0x99, 0x99, 0x03}},
      {"extensions, csrcs and padding", 0x61, {0x66666666}, two_byte, 10, {0x5A, 0x02}},
      {"extensions, padding alone", 0x60, {}, one_byte, 0, {0xEE, 0xEE, 0xEE, 0x04}},
      {"largest with extensions", 0xE0, {}, one_byte, 1500 - 12 - 12, {}},
  };
  on_loop([&] { channel_->disable_neteq(); });
  for (const bool audio : {false, true}) {
    const QvDataType type = audio ? QV_DATA_AUDIO_RTP : QV_DATA_VIDEO_RTP;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(std::string(row.name) + (audio ? " (audio)" : " (video)"));
      const uint8_t flags = static_cast<uint8_t>(0x80 | (row.padding.empty() ? 0 : 0x20) |
                                                 (row.extension.empty() ? 0 : 0x10));
      const uint16_t sent_seq = static_cast<uint16_t>(40000 + 7 * i);
      const uint32_t ts = 0x89ABCDEFu - static_cast<uint32_t>(i);
      const uint32_t ssrc = 0x01020304u + static_cast<uint32_t>(i);
      std::vector<uint8_t> payload(row.payload);
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 13 + i);

      std::vector<uint8_t> in = testing::FixedHeader(static_cast<uint8_t>(flags | row.csrcs.size()),
                                                     row.byte1, sent_seq, ts, ssrc);
      for (uint32_t csrc : row.csrcs) {
        for (int shift = 24; shift >= 0; shift -= 8) in.push_back(uint8_t(csrc >> shift));
      }
      in.insert(in.end(), row.extension.begin(), row.extension.end());
      in.insert(in.end(), payload.begin(), payload.end());
      in.insert(in.end(), row.padding.begin(), row.padding.end());

      const uint16_t played_seq = static_cast<uint16_t>(i);
      std::vector<uint8_t> expected;
      if (row.extension.empty()) {
        expected = in;
        expected[2] = static_cast<uint8_t>(played_seq >> 8);
        expected[3] = static_cast<uint8_t>(played_seq);
      } else {
        expected = testing::FixedHeader(static_cast<uint8_t>(0x80 | (flags & 0x20)), row.byte1,
                                        played_seq, ts, ssrc);
        expected.insert(expected.end(), payload.begin(), payload.end());
        if (!row.padding.empty()) {
          expected.insert(expected.end(), row.padding.size() - 1, 0);
          expected.push_back(static_cast<uint8_t>(row.padding.size()));
        }
      }

      PacketPtr packet = create_rtp_packet(in.data(), in.size(), audio);
      ASSERT_TRUE(packet);
      on_loop([&] {
        if (audio) {
          channel_->play_audio_packet(packet);
        } else {
          channel_->play_video_packet(packet);
        }
      });
      const auto out = timeline_.of(type);
      ASSERT_EQ(out.size(), i + 1);
      EXPECT_EQ(out.back().bytes, expected);
      // The played packet itself is left as it came: the receive buffers keep it.
      EXPECT_EQ(std::vector<uint8_t>(packet->data(), packet->data() + packet->len()), in);
    }
  }
}

// ---- Audio player ----

// What an audio player hands out, with the tick.
struct AudioSink {
  void on_packet(PacketPtr packet) {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(packet);
    ticks.push_back(RtpTime::get_curtick());
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  std::mutex mutex;
  std::vector<PacketPtr> packets;
  std::vector<uint32_t> ticks;
};

class AudioPlayTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    play_.reset(new AudioPlay(loop_, qvutils::Function(&sink_, &AudioSink::on_packet)));
  }
  void TearDown() override {
    on_loop([&] { play_->stop(); });
    play_.reset();
    LoopTest::TearDown();
  }
  void in(uint8_t pt, uint16_t seq = 1) {
    PacketPtr packet = AudioPacket(pt, seq, 160u * seq);
    on_loop([&] { play_->audio_pakcet_in(packet); });
  }
  // 10 ms at a time, as the output timer sees it.
  void advance_10ms(int steps) {
    for (int i = 0; i < steps; ++i) advance(10);
  }

  AudioSink sink_;
  qvutils::unique_ptr<AudioPlay> play_;
};

TEST_F(AudioPlayTest, WithTheSwitchOffKnownTypesPassAndOthersAreDropped) {
  on_loop([&] { play_->start(); });
  for (const uint8_t pt : {0, 8, 104, 105, 96}) {
    PacketPtr packet = AudioPacket(pt, 1, 160);
    on_loop([&] { play_->audio_pakcet_in(packet); });
    const bool passed = pt != 96;
    ASSERT_EQ(sink_.size() > 0, passed) << int(pt);
    if (passed) {
      EXPECT_EQ(sink_.packets.back().get(), packet.get()) << int(pt);  // unchanged
    }
    sink_.packets.clear();
  }
  EXPECT_FALSE(play_->jitter_buffer());
}

// G.711 into the jitter buffer: 10 ms of 8 kHz PCM (payload type 11) every
// 10 ms while the input is at most 3000 ms old; a packet resumes it.
TEST_F(AudioPlayTest, PcmEveryTenMillisecondsPausesAfterThreeSecondsAndResumes) {
  on_loop([&] {
    play_->enable_neteq();
    play_->start();
  });
  in(0, 1);
  advance(0.5);  // the output steps fall between whole milliseconds
  QVRtcNetEq* jitter_buffer = play_->jitter_buffer();
  ASSERT_TRUE(jitter_buffer);
  ASSERT_TRUE(play_->timer_running());
  advance_10ms(10);
  ASSERT_EQ(sink_.packets.size(), 10u);
  for (size_t i = 0; i < sink_.packets.size(); ++i) {
    EXPECT_EQ(sink_.packets[i]->payloadtype(), 11) << i;
    EXPECT_EQ(sink_.packets[i]->payload_len(), 160u) << i;
    if (i > 0) {
      EXPECT_EQ(sink_.ticks[i] - sink_.ticks[i - 1], 10u) << i;
    }
  }
  advance_10ms(290);  // 3000 ms after the packet: the last block
  EXPECT_EQ(sink_.size(), 300u);
  advance_10ms(20);
  EXPECT_EQ(sink_.size(), 300u);
  in(0, 2);
  advance_10ms(5);
  EXPECT_EQ(sink_.size(), 305u);
  EXPECT_EQ(play_->jitter_buffer(), jitter_buffer);  // the same instance and timer
}

TEST_F(AudioPlayTest, OpusGivesNineHundredSixtyBytesEveryStep) {
  on_loop([&] {
    play_->enable_neteq();
    play_->start();
  });
  // A whole Opus packet: its TOC byte (CELT, 20 ms, mono) and an empty frame.
  PacketPtr packet = AudioPacket(105, 1, 960, 0);
  const uint8_t toc = 0xF8;
  packet->append(&toc, 1);
  on_loop([&] { play_->audio_pakcet_in(packet); });
  advance(0.5);
  advance_10ms(3);
  ASSERT_EQ(sink_.size(), 3u);
  for (const PacketPtr& p : sink_.packets) {
    EXPECT_EQ(p->payloadtype(), 11);
    EXPECT_EQ(p->payload_len(), 960u);
  }
}

TEST_F(AudioPlayTest, StopThenStartMakesANewInstance) {
  on_loop([&] {
    play_->enable_neteq();
    play_->start();
  });
  in(105);
  on_loop([&] { play_->stop(); });
  EXPECT_FALSE(play_->jitter_buffer());
  EXPECT_FALSE(play_->timer_running());
  on_loop([&] { play_->start(); });
  in(0);
  ASSERT_TRUE(play_->jitter_buffer());
  EXPECT_TRUE(play_->timer_running());
  // The instance is G.711's: it registered payload type 8 and no Opus.
  qvrtc_webrtc::SdpAudioFormat format("", 0, 0);
  EXPECT_TRUE(play_->jitter_buffer()->neteq()->GetDecoderFormat(8, &format));
  EXPECT_FALSE(play_->jitter_buffer()->neteq()->GetDecoderFormat(105, &format));
}

// A packet reaching a stopped player would make a jitter buffer and a timer
// that nothing stops again.
TEST_F(AudioPlayTest, AStoppedPlayerRefusesPackets) {
  on_loop([&] {
    play_->enable_neteq();
    play_->stop();
  });
  in(0);
  EXPECT_FALSE(play_->jitter_buffer());
  EXPECT_FALSE(play_->timer_running());
  on_loop([&] { play_->disable_neteq(); });
  in(0);
  EXPECT_EQ(sink_.size(), 0u);
}

TEST_F(AudioPlayTest, TheDelayReachesOnlyAnExistingInstance) {
  on_loop([&] {
    play_->enable_neteq();
    play_->start();
    play_->set_audio_delay(200);  // nothing to set yet, and not kept
  });
  in(0);
  qvrtc_webrtc::NetEq* neteq = play_->jitter_buffer()->neteq();
  EXPECT_EQ(neteq->GetBaseMinimumDelayMs(), 0);
  on_loop([&] { play_->set_audio_delay(200); });
  EXPECT_EQ(neteq->GetBaseMinimumDelayMs(), 180);
}

// The output step is bound to the player: destroying it cancels the timer.
TEST_F(AudioPlayTest, ThePlayersTimerEndsWithIt) {
  on_loop([&] {
    play_->enable_neteq();
    play_->start();
  });
  in(0);
  ASSERT_TRUE(play_->timer_running());
  play_.reset();
  advance_10ms(3);
  EXPECT_EQ(sink_.size(), 0u);
  play_.reset(new AudioPlay(loop_, qvutils::Function(&sink_, &AudioSink::on_packet)));
}

// A play channel destroyed while attached stays in the receive channel's list
// until its report step: meanwhile it gets no frame and no audio, so its
// audio player is not started again. Its live sibling gets both.
int CountVideo(QvDataType type, const char*, int length, void* user) {
  if (type == QV_DATA_VIDEO_RTP) ++*static_cast<int*>(user);
  return length;
}

TEST(RecvChannelDelivery, ADestroyedPlayChannelGetsNothing) {
  int live_video = 0;
  qvutils::shared_ptr<RecvChannel> recv;
  qvutils::shared_ptr<PlayChannel> gone, live;
  main_loop()->wait(qvutils::Function([&] {
    recv = RecvChannel::create();
    recv->start();
    gone = PlayChannel::create();
    live = PlayChannel::create();
    live->set_output_callback(&CountVideo, &live_video);
    for (const auto& play : {gone, live}) {
      play->enable_neteq();
      play->start();
      recv->attach_play_channel(play);
    }
    gone->destroy();
    recv->recv_send_video_rtp(testing::Sps(99, 9000));
    recv->recv_send_video_rtp(testing::Idr(100, 9000));
    for (uint16_t i = 0; i < 8; ++i)
      recv->recv_send_audio_rtp(testing::AudioPacket(0, 500 + i, 160u * i));
  }));
  main_loop()->wait(qvutils::Function([&] {
    // The key frame (two packets) played, or waits for the jitter delay that
    // its report step set.
    EXPECT_EQ(live_video + 2 * static_cast<int>(live->queued_frames()), 2);
    EXPECT_EQ(gone->queued_frames(), 0u);
    EXPECT_FALSE(gone->audio_play()->timer_running());
    EXPECT_TRUE(live->audio_play()->timer_running());
    recv->destroy();
  }));
  recv->end();
}

struct TopLevels {
  void on_level(int channel_id, float level) {
    (void)channel_id;
    levels.push_back(level);
  }
  std::vector<float> levels;
};

// The report step hands the relay the loudest recent audio level while audio
// came within 3 s. Ticks wrap: audio 1000 ms before the wrap is still fresh
// 500 ms later (before the wrap) and 1500 ms later (after it), stale at 3100.
TEST(RecvChannelDelivery, TheAudioLevelStaysFreshAcrossTheTickWrap) {
  constexpr int64_t kAudioTick = (int64_t{1} << 32) - 1000;
  struct Case {
    int after_ms;
    bool fresh;
  };
  const Case cases[] = {{500, true}, {1500, true}, {2900, true}, {3100, false}};
  ManualClock ticks(Timestamp(kAudioTick * 1000));
  RtpTime::set_tick_clock(&ticks);
  TopLevels top;
  qvutils::shared_ptr<RecvChannel> recv;
  // One loop step: the channel's own report timer cannot come in between.
  main_loop()->wait(qvutils::Function([&] {
    recv = RecvChannel::create();
    recv->start();
    qvutils::shared_ptr<SendChannel> relay = SendChannel::create();
    relay->start();
    relay->subscribe(QVRTC_SUBS_AUDIO);
    relay->set_top_level_callback(qvutils::Function(&top, &TopLevels::on_level));
    recv->attach_send_channel(relay);
    PacketPtr audio = AudioPacket(0, 500, 0);
    audio->set_audio_level(40);
    recv->recv_send_audio_rtp(audio);
    int64_t elapsed = 0;
    for (const Case& c : cases) {
      ticks.advance_ms(static_cast<double>(c.after_ms - elapsed));
      elapsed = c.after_ms;
      top.levels.clear();
      recv->sr_interval();
      if (c.fresh) {
        EXPECT_EQ(top.levels, std::vector<float>{40.0f}) << c.after_ms << " ms after the audio";
      } else {
        EXPECT_TRUE(top.levels.empty()) << c.after_ms << " ms after the audio";
      }
    }
    recv->destroy();
  }));
  recv->end();
  RtpTime::set_tick_clock(nullptr);
}

struct HookCount {
  PacketPtr seen(PacketPtr packet) {
    ++count;
    return packet;
  }
  int count = 0;
};

struct ProbeBurst {
  void on_packet(void* data, int length) {
    packets.push_back(create_rtp_packet(data, static_cast<size_t>(length), /*is_audio=*/true));
  }
  std::vector<PacketPtr> packets;
};

// Probe bursts reach the group's hook, which feeds the estimator, and end
// there (the burst's SPS-typed packet does not open the stream): the frame
// that follows is the only one buffered, counted and played.
TEST(RecvChannelDelivery, ProbePacketsStopAfterTheGroupHook) {
  ProbeBurst burst;
  int played = 0;
  HookCount hook;
  qvutils::shared_ptr<RecvChannel> recv;
  qvutils::shared_ptr<PlayChannel> play;
  main_loop()->wait(qvutils::Function([&] {
    NetworkProbe probe(main_loop());
    probe.set_callback(qvutils::Function(&burst, &ProbeBurst::on_packet));
    probe.send_probe_packet();  // at 0 kbit/s: an SPS-typed packet and two fragments
    recv = RecvChannel::create();
    recv->start();
    recv->set_recvpacket_callback(RecvChannel::PacketHook(&hook, &HookCount::seen));
    play = PlayChannel::create();
    play->set_output_callback(&CountVideo, &played);
    play->start();
    recv->attach_play_channel(play);
    for (const PacketPtr& packet : burst.packets) recv->recv_send_video_rtp(packet);
    recv->recv_send_video_rtp(testing::Sps(99, 9000));
    recv->recv_send_video_rtp(testing::Idr(100, 9000));
  }));
  main_loop()->wait(qvutils::Function([&] {
    ASSERT_EQ(burst.packets.size(), 3u);
    EXPECT_EQ(hook.count, 5);
    EXPECT_EQ(played + 2 * static_cast<int>(play->queued_frames()), 2);  // its SPS and IDR
    EXPECT_EQ(recv->get_stats().recv_video_packets, 2u);
    recv->destroy();
  }));
  recv->end();
}

int CountRtcp(QvDataType type, const char*, int, void* user) {
  if (type == QV_DATA_RTCP) ++*static_cast<int*>(user);
  return 0;
}

// Unforced RTCP (the video report, NACKs, the group's transport-wide
// feedback) waits for media; probe packets count as media there, so that a
// peer that only probes hears what reached this side.
TEST(RecvChannelDelivery, ProbePacketsLetTheFeedbackOut) {
  ProbeBurst burst;
  int rtcp = 0;
  qvutils::shared_ptr<RecvChannel> recv;
  main_loop()->wait(qvutils::Function([&] {
    NetworkProbe probe(main_loop());
    probe.set_callback(qvutils::Function(&burst, &ProbeBurst::on_packet));
    probe.send_probe_packet();
    recv = RecvChannel::create();
    recv->start();
    recv->set_output_callback(&CountRtcp, &rtcp);
    auto feedback = create_rtcp_packet();
    feedback->append_pli_packet();
    feedback->build();
    recv->send_rtcp(feedback, false);
    EXPECT_EQ(rtcp, 0);  // nothing received yet: held back
    for (const PacketPtr& packet : burst.packets) recv->recv_send_video_rtp(packet);
    recv->send_rtcp(feedback, false);
    EXPECT_EQ(rtcp, 1);
    EXPECT_EQ(recv->get_stats().recv_video_packets, 0u);  // still no media path
    recv->destroy();
  }));
  recv->end();
}

}  // namespace
}  // namespace qvrtc
