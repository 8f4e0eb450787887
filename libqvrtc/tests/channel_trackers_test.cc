// The channel trackers and the network probe on a loop of the test's own,
// with time driven through a manual clock.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/network/event_loop_thread.h"
#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/network_probe.h"
#include "libqvrtc/src/play_tracker.h"
#include "libqvrtc/src/recv_tracker.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/send_tracker.h"
#include "libqvrtc/src/source_tracker.h"
#include "libqvrtc/tests/log_capture.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {
namespace {

struct Report {
  QvrtcQulityType type;
  QvrtcQulityValue value;
};

// Collects quality reports as the user pointer of the callback. They come from timers on the loop
// thread as well as from direct calls on the test thread, so the list is guarded by the mutex.
class Reports {
 public:
  static void on_quality(QvrtcQulityType type, QvrtcQulityValue value, void* user) {
    auto* self = static_cast<Reports*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->reports_.push_back({type, value});
  }
  // The values of one kind, in order; cleared by take_all().
  std::vector<uint32_t> of(QvrtcQulityType type) {
    // Copies without removing anything, so a test calls clear() before an interval it wants to
    // check alone. A float comes back as its raw bits, to be compared through bits().
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const Report& r : reports_) {
      if (r.type == type) out.push_back(r.value.value.u);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;
};

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof(u));
  return u;
}

// A packet of `len` bytes in all, with a payload type, sequence number and
// audio level.
RtpPacket packet_of(size_t len, uint8_t pt = 0, uint16_t seq = 0, int level = 0,
                    QvDataType type = QV_DATA_VIDEO_RTP) {
  // len includes the 12-byte RTP header, so 1250 leaves a payload of 1238. A len below the header
  // size would wrap the unsigned subtraction.
  RtpPacket packet(len - RtpPacketBase::kFixedHeaderSize);
  packet.set_payloadtype(pt);
  packet.set_seq(seq);
  packet.set_audio_level(level);
  packet.set_qv_type(type);
  return packet;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = thread_.start_loop();
    // The loop and RtpTime both get clock_, so that timers and measured times move together when a
    // test advances it.
    loop_->set_clock(&clock_);
    RtpTime::set_tick_clock(&clock_);
  }
  // The tick clock is a global pointer, and clock_ goes away with the fixture.
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }
  // Timers due exactly now wait for the loop's next turn: keep the clock
  // 1 ms past the due times of timers started now.
  void offset() { clock_.advance_ms(1); }
  // Moves time on and lets the loop run what became due.
  void advance(double ms) {
    // sync() lets the loop take its turn, so the reports are in when advance() returns. An overdue
    // timer runs once per turn, so two steps of a 500 ms timer need two calls of advance(500), not
    // one of advance(1000).
    clock_.advance_ms(ms);
    loop_->sync();
  }
  // On the loop thread, where the channels call them.
  void on_loop(qvutils::Function f) { loop_->wait(f); }

  // Declared before thread_, so it is destroyed after it: the loop has been given a pointer to
  // this clock. It starts at 50 s.
  ManualClock clock_{Timestamp(int64_t{50} * 1000000)};
  EventLoopThread thread_;
  EventLoop* loop_ = nullptr;
  Reports reports_;
};

TEST_F(TrackerTest, SendTrackerBitratesLoudnessAndStats) {
  SendTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(9);
  tracker.set_channel_id(9);  // one timer only
  offset();
  for (int i = 0; i < 100; ++i) tracker.on_input_packet(packet_of(1250));
  const RtpPacket loud = packet_of(172, 0, 1, 30, QV_DATA_AUDIO_RTP);
  tracker.on_input_packet(loud);
  tracker.on_input_audio_packet(loud, SendTracker::kAudioMedia);
  tracker.on_input_audio_packet(packet_of(172, 0, 2, 0, QV_DATA_AUDIO_RTP),
                                SendTracker::kAudioMedia);
  advance(500);
  // Loudness 127 - 30 and 0 for a missing level: average 48.
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SEND_AUDIO_LEVEL), std::vector<uint32_t>{48});
  // Loudness goes out on each 500 ms step, the bitrates only on every second one.
  EXPECT_TRUE(reports_.of(QVRTC_QULITY_SEND_BITRATE).empty());
  advance(500);
  // 125000 video bytes, and the audio bytes counted twice.
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SEND_BITRATE),
            std::vector<uint32_t>{(125000 + 172 * 3) * 8 / 1000});
  // The two media packets have 344 bytes, so 2752 bits in the second, cut to 2 kbit/s. The total
  // above is 125516 bytes, which gives 1004.
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SEND_AUDIO_BITRATE), std::vector<uint32_t>{344 * 8 / 1000});
  QvrtcSendStats stats = tracker.get_stats();
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.send_total_kb, (125000u + 172 * 3) / 1000);
  EXPECT_EQ(stats.send_video_kb, 125u);
  EXPECT_EQ(stats.send_audio_packets, 2u);
  // The energy is the plain sum 97 + 0, while the level reported above was their average, cut from
  // 48.5.
  EXPECT_EQ(stats.send_audio_total_energy, 97u);
  EXPECT_EQ(stats.send_audio_level, 0u);  // audio last seen 1000 ms ago
  reports_.clear();
  advance(500);
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SEND_AUDIO_LEVEL), std::vector<uint32_t>{0});

  tracker.got_lost_rate(0.25f);
  // No time has passed since the call: got_lost_rate() reports at once instead of waiting for the
  // timer.
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SEND_LOST_RATE), std::vector<uint32_t>{bits(0.25f)});
  // The timer runs on the loop thread, so stop() is called there. wait() returns once it has run,
  // which keeps the captured reference valid.
  on_loop(qvutils::Function([&] { tracker.stop(); }));
  stats = tracker.get_stats();
  QvrtcSendStats zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&stats, &zero, sizeof(stats)), 0);
  reports_.clear();
  advance(1000);
  EXPECT_TRUE(reports_.of(QVRTC_QULITY_SEND_AUDIO_LEVEL).empty());
}

TEST_F(TrackerTest, SendTrackerSummaryLineEveryTenSeconds) {
  SendTracker tracker(loop_, 0);
  tracker.set_channel_id(4);
  offset();
  LogCapture log(3);
  // 19 steps make 9.5 s, and the twentieth completes the ten seconds. The steps must be single
  // ones, because a longer jump would still run the timer once.
  for (int i = 0; i < 19; ++i) advance(500);
  EXPECT_TRUE(log.take().empty());
  advance(500);
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "SendTracker::stats_interval: channel_id: 4, send_total_bytes_kB=0, "
            "send_video_bytes_kB=0, send_retrans_video_bytes_kB=0, send_fec_video_bytes_kB=0, "
            "send_audio_bytes_kB=0, send_retrans_audio_bytes_kB=0, send_fec_audio_bytes_kB=0, "
            "send_audio_level=0, send_audio_packet_count=0");
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

TEST_F(TrackerTest, RecvTrackerBitratesLossAndReset) {
  RecvTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(5);
  offset();
  // 100 packets of 1250 bytes are 125000 bytes, or 1000 kbit in the second. The recv_real calls
  // feed the packet counts and not the rates: the audio rate is 124 * 8 / 1000 = 0, where another
  // 124 bytes would have made it 1.
  for (int i = 0; i < 100; ++i) tracker.recv_video_packet(1250);
  tracker.recv_real_video_packet(1250);
  tracker.recv_audio_packet(124);
  tracker.recv_real_audio_packet(124);
  // 0.057 becomes 5 percent, cut rather than rounded to 6. The 64 below is in 256ths, so it
  // becomes 25 percent.
  tracker.update_video_lost_rate(0.057f);
  tracker.update_rtt(40);
  tracker.update_video_uncompensate_lost(64);
  tracker.update_audio_jitter(12);
  advance(1000);
  EXPECT_EQ(reports_.of(QVRTC_QULITY_RECV_BITRATE), std::vector<uint32_t>{1000});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_RECV_AUDIO_BITRATE), std::vector<uint32_t>{0});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_RECV_LOST_RATE), std::vector<uint32_t>{bits(0.057f)});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_RECV_RTT), std::vector<uint32_t>{40});
  QvrtcRecvStats stats = tracker.get_stats();
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.rtt, 40u);
  EXPECT_EQ(stats.recv_video_kb, 125u);
  EXPECT_EQ(stats.recv_video_packets, 1u);
  EXPECT_EQ(stats.video_lost_rate_percent, 5u);
  EXPECT_EQ(stats.video_uncompensated_lost_rate_percent, 25u);
  EXPECT_EQ(stats.recv_audio_packets, 1u);
  EXPECT_EQ(stats.audio_jitter, 12u);
  // Only the video side starts again: rtt and the audio counts must survive.
  on_loop(qvutils::Function([&] { tracker.reset_video(); }));
  stats = tracker.get_stats();
  EXPECT_EQ(stats.recv_video_kb, 0u);
  EXPECT_EQ(stats.video_lost_rate_percent, 0u);
  EXPECT_EQ(stats.rtt, 40u);
  EXPECT_EQ(stats.recv_audio_packets, 1u);

  // One pass has run above, so eight more make nine and the line is due on the tenth. Quality
  // reports still go out each second, but a capture level of 3 leaves out their lines.
  LogCapture log(3);
  for (int i = 0; i < 8; ++i) advance(1000);
  EXPECT_TRUE(log.take().empty());
  advance(1000);  // the tenth pass
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("RecvTracker::stats_interval: channel_id: 5, rtt=40, ", 0), 0u);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
  EXPECT_EQ(tracker.get_stats().valid, 0);
}

// The uncompensated loss is a fraction the peer sends as a bare 32-bit word.
TEST_F(TrackerTest, RecvTrackerUncompensatedLossFromAnyWord) {
  RecvTracker tracker(loop_, 0);
  tracker.set_channel_id(6);
  // The word counts 256ths: 128 * 100 / 256 is 50, and 255 gives 99.6, cut to 99. Larger words are
  // held at 99 and negative ones at 0, so neither end of the int range yields a percentage outside
  // 0 to 99.
  const struct {
    int lost;
    uint32_t percent;
  } cases[] = {{0, 0}, {128, 50}, {255, 99}, {256, 99}, {INT32_MAX, 99}, {-1, 0}, {INT32_MIN, 0}};
  for (const auto& c : cases) {
    tracker.update_video_uncompensate_lost(c.lost);
    tracker.update_audio_uncompensate_lost(c.lost);
    const QvrtcRecvStats stats = tracker.get_stats();
    EXPECT_EQ(stats.video_uncompensated_lost_rate_percent, c.percent) << c.lost;
    EXPECT_EQ(stats.audio_uncompensated_lost_rate_percent, c.percent) << c.lost;
  }
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

TEST_F(TrackerTest, PlayTrackerAudioLossFreezesLevelsAndIdle) {
  PlayTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(8);
  offset();
  tracker.on_audio_pt(0);
  tracker.set_jitter(300);
  // The packets arrive at 1, 251 and 461 ms, so the time between them is 250 + 210 = 460. Between
  // 101 and 105 the numbers 102 to 104 are missing, which makes 3 lost, and only that second gap
  // of 210 ms counts as frozen.
  tracker.on_audio_in(packet_of(172, 0, 100, 27));
  advance(250);
  tracker.on_audio_in(packet_of(172, 0, 101, 27));  // 250 ms < jitter 300: no freeze
  advance(210);
  tracker.on_audio_in(packet_of(172, 0, 105, 27));  // 3 lost: a freeze despite the jitter
  tracker.on_play_audio(packet_of(172, 0, 0, 0), 0);
  advance(40);  // the first 500 ms tick
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_AUDIO_LEVEL), std::vector<uint32_t>{100});
  QvrtcPlayStats stats = tracker.get_stats();
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.output_audio_frames, 3u);
  EXPECT_EQ(stats.output_audio_plc_count, 3u);
  EXPECT_EQ(stats.output_audio_total_time, 460u);
  EXPECT_EQ(stats.output_audio_freeze_time, 210u);
  EXPECT_EQ(stats.output_audio_level, 100u);
  reports_.clear();
  advance(500);  // the second tick: the played packet's bitrate
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_BITRATE), std::vector<uint32_t>{172 * 8 / 1000});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_AUDIO_LEVEL), std::vector<uint32_t>{100});
  reports_.clear();
  advance(500);  // no audio for 1040 ms: idle
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_AUDIO_LEVEL), std::vector<uint32_t>{0});
  stats = tracker.get_stats();
  EXPECT_EQ(stats.output_audio_level, 0u);
  EXPECT_EQ(stats.output_audio_delay_ms, 0u);

  // After the idle pass the next packet counts neither a gap nor a loss.
  tracker.on_audio_in(packet_of(172, 0, 200, 27));
  stats = tracker.get_stats();
  // Counted as a loss, the jump from 105 to 200 would have added 94 to the 3, and the silence 1040
  // ms to the 460.
  EXPECT_EQ(stats.output_audio_plc_count, 3u);
  EXPECT_EQ(stats.output_audio_total_time, 460u);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

// Two frames played `gap` ms apart: where the gap goes.
TEST_F(TrackerTest, PlayTrackerSortsGapsBetweenFramesIntoLagAndFreezeClasses) {
  struct Case {
    uint32_t gap;
    float short_share, long_share, freeze_share;
    uint32_t freeze_time, freeze_count, total_time;
  };
  // Each case has a single gap, so a share is either 0 or 1. A gap of 650 ms already falls in the
  // freeze class but adds no freeze time, while 700 ms counts in full. A gap of 12000 ms is left
  // out of the classes and of the total time.
  const Case cases[] = {
      {40, 0, 0, 0, 0, 0, 40},     {200, 1, 0, 0, 0, 0, 200}, {300, 0, 1, 0, 0, 0, 300},
      {650, 0, 0, 1, 0, 0, 650},  // of the freeze class, not yet a freeze
      {700, 0, 0, 1, 700, 1, 700}, {12000, 0, 0, 0, 0, 0, 0},  // a pause of the stream
  };
  RingBuffer store(16);
  // 1188 bytes of payload and the 12-byte header make 1200, so two plays give 2400 bytes, which
  // the stats show as 2 kB.
  auto packet = qvutils::make_shared<RtpPacket>(1188);
  packet->set_seq(3);
  store.write(packet);
  // The lookup points into store, so store must outlive the frame.
  Frame frame(3, 90000, Frame::Lookup(&store, &RingBuffer::read));
  frame.recv_packet(packet);
  for (const Case& c : cases) {
    // Each case gets a new tracker, so that no gap or count carries over from the one before.
    PlayTracker tracker(loop_, 0);
    tracker.set_channel_id(9);
    tracker.on_play_frame(frame, {packet}, 0);
    advance(c.gap);
    tracker.on_play_frame(frame, {packet}, 0);
    QvReport report{};
    tracker.get_report(&report);
    EXPECT_EQ(report.word[0].u, c.gap / 1000) << c.gap;
    EXPECT_FLOAT_EQ(report.word[15].f, 2 * 1000.0f / c.gap) << c.gap;
    // Bits divided by milliseconds are kbit/s: 2 * 1200 * 8 / 40 = 480 for the first case, at a
    // frame rate of 2 * 1000 / 40 = 50.
    EXPECT_FLOAT_EQ(report.word[14].f, 2 * 1200 * 8.0f / c.gap) << c.gap;
    EXPECT_FLOAT_EQ(report.word[17].f, c.short_share) << c.gap;
    EXPECT_FLOAT_EQ(report.word[18].f, c.long_share) << c.gap;
    EXPECT_FLOAT_EQ(report.word[19].f, c.freeze_share) << c.gap;
    const QvrtcPlayStats stats = tracker.get_stats();
    EXPECT_EQ(stats.output_video_frames, 2u) << c.gap;
    EXPECT_EQ(stats.output_kb, 2u) << c.gap;
    EXPECT_EQ(stats.output_video_freeze_time_ms, c.freeze_time) << c.gap;
    EXPECT_EQ(stats.output_video_freeze_count, c.freeze_count) << c.gap;
    EXPECT_EQ(stats.output_video_total_time_ms, c.total_time) << c.gap;
    on_loop(qvutils::Function([&] { tracker.stop(); }));
  }
}

// A frame whose timestamp lies 1 s behind the sender's clock.
TEST_F(TrackerTest, PlayTrackerVideoDelayAgainstTheSendersClock) {
  PlayTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(10);
  offset();
  RingBuffer store(16);
  Frame frame(3, 90000, Frame::Lookup(&store, &RingBuffer::read));
  // Video timestamps run at 90 ticks per ms, so a sender's clock of 180000 is 90000 ticks, or 1000
  // ms, past the frame's 90000.
  tracker.on_play_frame(frame, {}, 90000 + 90 * 1000);
  // The tracker's timer steps every 500 ms and reports each second step; an
  // overdue timer runs once per turn of the loop.
  advance(500);
  advance(500);
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_DELAY), std::vector<uint32_t>{1000});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_FRAME_RATE), std::vector<uint32_t>{1});
  reports_.clear();
  advance(500);
  advance(500);  // no frame in this second: the previous average again
  EXPECT_EQ(reports_.of(QVRTC_QULITY_PLAY_DELAY), std::vector<uint32_t>{1000});
  EXPECT_EQ(tracker.get_stats().output_video_delay_ms, 1000u);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

TEST_F(TrackerTest, PlayTrackerAudioLossAndJitter) {
  PlayTracker tracker(loop_, 0);
  tracker.set_channel_id(11);
  tracker.on_audio_in(packet_of(172, 0, 100));
  advance(20);
  // The capture starts after the first packet, so the one line expected is that of the loss: 101
  // to 103 are missing between 100 and 104.
  LogCapture log(3);
  tracker.on_audio_in(packet_of(172, 0, 104));
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PlayTracker::on_audio_in: ticks "), std::string::npos);
  EXPECT_NE(lines[0].find(", seq 104, lost 3."), std::string::npos);
  EXPECT_EQ(tracker.get_stats().output_audio_plc_count, 3u);
  // Values above 3000 are held at 3000, while 250 passes unchanged.
  tracker.set_jitter(5000);
  EXPECT_EQ(tracker.jitter(), 3000);
  tracker.set_jitter(250);
  EXPECT_EQ(tracker.jitter(), 250);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

TEST_F(TrackerTest, SourceTrackerCountsAudioAndReportsEverySecond) {
  SourceTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(2);
  offset();
  // The two packets have 2024 bytes, shown as 2 kB. Audio must leave the video rates at 0, and
  // these are reported even though no video came.
  tracker.on_track_audio_packet(packet_of(1012, 8));
  tracker.on_track_audio_packet(packet_of(1012, 8));
  advance(1000);
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SOURCE_FRAME_RATE), std::vector<uint32_t>{0});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SOURCE_VIDEO_BITRATE), std::vector<uint32_t>{0});
  QvrtcSourceStats stats = tracker.get_stats();
  EXPECT_EQ(stats.valid, 1);
  EXPECT_EQ(stats.audio_input_kb, 2u);
  EXPECT_EQ(stats.audio_input_packets, 2u);
  EXPECT_EQ(stats.audio_input_payload_type, 8u);
  // end() alone already makes the stats invalid, before stop() has run.
  tracker.end();
  EXPECT_EQ(tracker.get_stats().valid, 0);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

// 25 frames of 4000 bytes a second: frame rate 25, video bitrate 800; a
// key frame counted as such; reset_video starts the video counts again.
TEST_F(TrackerTest, SourceTrackerCountsFramesSent) {
  SourceTracker tracker(loop_, 0);
  tracker.set_qulity_callback(&Reports::on_quality, &reports_);
  tracker.set_channel_id(3);
  offset();
  for (int f = 0; f < 25; ++f) {
    std::vector<qvutils::shared_ptr<RtpPacket>> packets;
    // The byte and packet counts come from this list: 25 * 4 packets of 1000 bytes are 100000
    // bytes, or 800 kbit in the second.
    for (int i = 0; i < 4; ++i) {
      packets.push_back(qvutils::make_shared<RtpPacket>(1000 - 12));
      packets.back()->set_payloadtype(96);
    }
    Frame frame(0, 0, Frame::Lookup());
    if (f == 0) {
      // 0x65 holds NAL type 5, an IDR slice, in its low five bits. Payload and codec are set
      // before recv_packet(), so that the frame can recognise a key frame. This packet is not in
      // the list, so the packet count stays at 100.
      auto idr = qvutils::make_shared<RtpPacket>();
      const uint8_t nal[] = {0x65, 0x88};
      idr->append(nal, sizeof(nal));
      idr->video_codec(QV_VIDEO_CODEC_H264);
      frame.recv_packet(idr);
    }
    tracker.on_track_frame(frame, packets);
  }
  advance(1000);
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SOURCE_FRAME_RATE), std::vector<uint32_t>{25});
  EXPECT_EQ(reports_.of(QVRTC_QULITY_SOURCE_VIDEO_BITRATE), std::vector<uint32_t>{800});
  QvrtcSourceStats stats = tracker.get_stats();
  EXPECT_EQ(stats.video_input_frames, 25u);
  EXPECT_EQ(stats.video_input_key_frames, 1u);
  EXPECT_EQ(stats.video_input_packets, 100u);
  EXPECT_EQ(stats.video_input_kb, 100u);
  EXPECT_EQ(stats.video_input_payload_type, 96u);
  // The audio packet goes in first, so that the checks can show its count surviving reset_video().
  tracker.on_track_audio_packet(packet_of(1012, 8));
  tracker.reset_video();
  stats = tracker.get_stats();
  EXPECT_EQ(stats.video_input_frames, 0u);
  EXPECT_EQ(stats.video_input_key_frames, 0u);
  EXPECT_EQ(stats.video_input_kb, 0u);
  EXPECT_EQ(stats.audio_input_packets, 1u);
  on_loop(qvutils::Function([&] { tracker.stop(); }));
}

class ProbeSink {
 public:
  // Copies the bytes, since the checks run after the callback has returned. It runs on the loop
  // thread without a lock; the test reads packets only after advance() has synced with the loop.
  void on_packet(void* data, int length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    packets.push_back(std::vector<uint8_t>(bytes, bytes + length));
  }
  std::vector<std::vector<uint8_t>> packets;
};

TEST_F(TrackerTest, NetworkProbeBurstsSizedToTheBitrate) {
  // A burst covers 100 ms. At 2000 kbit/s that is 25000 bytes, or 25 packets with 1000 bytes after
  // the header, plus the small first one: 26. At 1000 kbit/s, 12500 bytes round up to 13 packets,
  // plus one. Even a rate of 0 still sends 3.
  struct Case {
    int kbps;
    size_t packets;
  } cases[] = {{0, 3}, {119, 3}, {1000, 14}, {2000, 26}};
  for (const Case& c : cases) {
    // Declared before probe, so it outlives the object that calls into it.
    ProbeSink sink;
    NetworkProbe probe(loop_);
    probe.set_callback(qvutils::Function(&sink, &ProbeSink::on_packet));
    on_loop(qvutils::Function([&] { probe.start(c.kbps); }));
    offset();
    advance(100);
    ASSERT_EQ(sink.packets.size(), c.packets) << c.kbps;
    // The first packet is a 12-byte header and 24 bytes of payload, which start with NAL type 7, a
    // sequence parameter set.
    EXPECT_EQ(sink.packets[0].size(), 36u);
    EXPECT_EQ(sink.packets[0][12], 0x07);
    for (size_t i = 0; i < sink.packets.size(); ++i) {
      const std::vector<uint8_t>& p = sink.packets[i];
      EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(i));
      EXPECT_EQ(p[8], 0x07);
      if (i == 0) continue;
      EXPECT_EQ(p.size(), 1012u);
      // 0x1C is NAL type 28, an FU-A fragment. Byte 13 marks the first fragment with the start bit
      // 0x80 and the last with the end bit 0x40; the RTP marker is set on the last packet alone.
      EXPECT_EQ(p[12], 0x1C);
      const bool last = i + 1 == sink.packets.size();
      EXPECT_EQ(p[13], last ? 0x41 : i == 1 ? 0x85 : 0x05) << i;
      EXPECT_EQ((p[1] & 0x80) != 0, last);
    }
    // The next burst goes on numbering; its timestamp is 100 ms later.
    advance(100);
    ASSERT_EQ(sink.packets.size(), 2 * c.packets);
    EXPECT_EQ((sink.packets[c.packets][2] << 8) | sink.packets[c.packets][3],
              static_cast<int>(c.packets));
    auto timestamp = [](const std::vector<uint8_t>& p) {
      return static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
    };
    // 100 ms at 90 ticks per ms are 9000. Within one burst the timestamp must not move, which the
    // next check tests on its first and last packet.
    EXPECT_EQ(timestamp(sink.packets[c.packets]) - timestamp(sink.packets[0]), 9000u);
    EXPECT_EQ(timestamp(sink.packets[c.packets - 1]), timestamp(sink.packets[0]));
    on_loop(qvutils::Function([&] { probe.stop(); }));
  }
}

}  // namespace
}  // namespace qvrtc
