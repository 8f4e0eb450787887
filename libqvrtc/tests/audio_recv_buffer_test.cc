// The audio receive buffer: prebuffers by payload type, late packets,
// restarts and jumps, holes, repeats, the extra release that drains the
// buffer, and the lost list. Time goes through the tick clock hook.
#include "libqvrtc/src/audio_recv_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/media_packets.h"

namespace qvrtc {
namespace {

using testing::AudioPacket;
using testing::PacketPtr;

// What a buffer hands out.
struct Sink {
  void on_ready(PacketPtr packet) { seqs.push_back(packet->seq()); }
  // The numbers handed out since the last call.
  std::vector<uint16_t> take() {
    std::vector<uint16_t> out;
    out.swap(seqs);
    return out;
  }
  std::vector<uint16_t> seqs;
};

// RTP ticks of one 20 ms packet.
uint32_t ticks_per_packet(uint8_t pt) { return pt == 105 ? 960 : pt == 104 ? 320 : 160; }

class AudioRecvBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { RtpTime::set_tick_clock(&clock_); }
  void TearDown() override { RtpTime::set_tick_clock(nullptr); }

  // A new buffer handing out to sink.
  static void wire(AudioRecvBuffer* buffer, Sink* sink) {
    buffer->set_packet_ready_callback(qvutils::Function(sink, &Sink::on_ready));
  }
  // A 20 ms packet of `pt`, arriving `after_ms` after the previous one.
  bool recv(AudioRecvBuffer* buffer, uint8_t pt, uint16_t seq, double after_ms = 20) {
    clock_.advance_ms(after_ms);
    return buffer->recv_packet(AudioPacket(pt, seq, ticks_per_packet(pt) * seq));
  }
  bool recv(uint8_t pt, uint16_t seq, double after_ms = 20) {
    return recv(&buffer_, pt, seq, after_ms);
  }
  // Packets from..to in order, 20 ms apart (the range may wrap).
  void recv_range(AudioRecvBuffer* buffer, uint16_t from, uint16_t to, uint8_t pt = 0) {
    for (uint16_t s = from;; ++s) {
      EXPECT_TRUE(recv(buffer, pt, s)) << s;
      if (s == to) break;
    }
  }
  std::vector<uint16_t> recv_range(uint16_t from, uint16_t to, uint8_t pt = 0) {
    recv_range(&buffer_, from, to, pt);
    return sink_.take();
  }
  // G.711 that has handed out every packet up to `last`: six packets from
  // last - 5 release the first, five more in order one each.
  void run_to(AudioRecvBuffer* buffer, uint16_t last) {
    recv_range(buffer, static_cast<uint16_t>(last - 5), static_cast<uint16_t>(last + 5));
    ASSERT_EQ(buffer->last_seq(), last);
  }

  ManualClock clock_;
  Sink sink_;
  AudioRecvBuffer buffer_;
  const bool wired_ = (wire(&buffer_, &sink_), true);
};

TEST_F(AudioRecvBufferTest, PrebufferByPayloadType) {
  struct Case {
    uint8_t pt;
    size_t prebuffer;  // packets in when the first goes out; 0: never
  };
  const Case cases[] = {{0, 6}, {8, 6}, {104, 2}, {105, 6}, {96, 0}};
  for (const Case& c : cases) {
    AudioRecvBuffer buffer;
    Sink sink;
    wire(&buffer, &sink);
    size_t in = 0;
    while (in < 12 && sink.seqs.empty()) recv(&buffer, c.pt, static_cast<uint16_t>(1000 + in++));
    if (c.prebuffer == 0) {
      EXPECT_TRUE(sink.seqs.empty()) << int(c.pt);
      EXPECT_EQ(buffer.size(), 12u) << int(c.pt);
    } else {
      EXPECT_EQ(in, c.prebuffer) << int(c.pt);
      EXPECT_EQ(sink.take(), std::vector<uint16_t>{1000}) << int(c.pt);
    }
  }
}

TEST_F(AudioRecvBufferTest, OpusReleasesOnePerPacketOnceSixAreBuffered) {
  EXPECT_TRUE(recv_range(1000, 1004, 105).empty());
  EXPECT_EQ(recv_range(1005, 1005, 105), std::vector<uint16_t>{1000});
  for (uint16_t s = 1006; s < 1016; ++s) {
    EXPECT_EQ(recv_range(s, s, 105), std::vector<uint16_t>{static_cast<uint16_t>(s - 5)});
  }
  EXPECT_EQ(buffer_.audio_diff(), 20);
  EXPECT_EQ(buffer_.clock_khz(), 48);
}

// Another payload type is never released; the list grows until a packet 500
// numbers after the first restarts the buffer.
TEST_F(AudioRecvBufferTest, AnUnknownPayloadTypeNeverPlays) {
  EXPECT_TRUE(recv_range(100, 599, 96).empty());
  EXPECT_EQ(buffer_.size(), 500u);
  LogCapture log(2);
  EXPECT_TRUE(recv(96, 600));
  EXPECT_EQ(buffer_.size(), 1u);
  bool found = false;
  for (const std::string& line : log.take()) {
    found |= line.find("audio packet seq from 99 jump to 600") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(AudioRecvBufferTest, LatePacketsRestartsAndJumps) {
  struct Case {
    uint16_t seq;
    bool taken;
    bool restarted;
    const char* line;
  };
  const Case cases[] = {
      {1000, false, false, "audio packet 1000 too late"},
      {995, false, false, "audio packet 995 too late"},
      {800, false, false, "audio packet 800 too late"},
      {799, true, true, "packet seq 799 is less than last_seq 1000 too large"},
      {1500, true, false, nullptr},
      {1501, true, true, "audio packet seq from 1000 jump to 1501"},
  };
  for (const Case& c : cases) {
    AudioRecvBuffer buffer;
    Sink sink;
    wire(&buffer, &sink);
    run_to(&buffer, 1000);
    LogCapture log(5);
    EXPECT_EQ(recv(&buffer, 0, c.seq), c.taken) << c.seq;
    // A restart leaves only the new packet, just after the last number.
    // (1500 is taken and releases 1001.)
    EXPECT_EQ(buffer.size(), c.restarted ? 1u : 5u) << c.seq;
    if (c.restarted) {
      EXPECT_EQ(buffer.last_seq(), c.seq - 1) << c.seq;
    }
    if (c.line != nullptr) {
      bool found = false;
      for (const std::string& line : log.take()) found |= line.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << c.line;
    }
  }
}

// Distances across the wrap: the next number after 65535 is 0; a sender whose
// numbers restart just below the last one is late, far below it restarts.
TEST_F(AudioRecvBufferTest, AcrossTheWrap) {
  run_to(&buffer_, 65535);
  sink_.take();
  EXPECT_TRUE(recv(0, 5));
  EXPECT_EQ(sink_.take(), std::vector<uint16_t>{0});

  struct Case {
    uint16_t last;
    uint16_t seq;
    bool taken;
    int32_t last_after;
  };
  const Case cases[] = {
      {10, 65500, false, 10},      // 46 behind: late
      {1200, 65500, true, 65499},  // 1236 behind: a restart
      {65500, 600, true, 599},     // 636 ahead: a jump
  };
  for (const Case& c : cases) {
    AudioRecvBuffer buffer;
    Sink sink;
    wire(&buffer, &sink);
    run_to(&buffer, c.last);
    EXPECT_EQ(recv(&buffer, 0, c.seq), c.taken) << c.last << " then " << c.seq;
    EXPECT_EQ(buffer.last_seq(), c.last_after) << c.last << " then " << c.seq;
  }
}

// G.711 with 1001 missing: 1002 onwards wait until more than 150 packets are
// buffered, until the span exceeds 200, or until 1001 comes.
TEST_F(AudioRecvBufferTest, AHoleWaitsUntilOverfullOrWideOrFilled) {
  struct Case {
    const char* name;
    uint16_t step;     // numbering step after 1002
    uint16_t last;     // the last number sent after the hole
    bool fill;         // 1001 comes after them
    uint16_t release;  // what goes out with the last packet sent
    size_t held;       // buffered just before that
  };
  const Case cases[] = {
      {"over-full", 1, 1152, false, 1002, 151},
      {"span above 200", 10, 1206, false, 1002, 25},
      {"filled", 1, 1040, true, 1001, 40},
  };
  for (const Case& c : cases) {
    AudioRecvBuffer buffer;
    Sink sink;
    wire(&buffer, &sink);
    recv(&buffer, 0, 1000);
    recv_range(&buffer, 1002, 1006);
    ASSERT_EQ(sink.take(), std::vector<uint16_t>{1000}) << c.name;
    for (uint16_t s = 1006 + c.step; s < c.last; s += c.step) recv(&buffer, 0, s);
    if (c.fill) recv(&buffer, 0, c.last);
    EXPECT_TRUE(sink.seqs.empty()) << c.name;
    recv(&buffer, 0, c.fill ? 1001 : c.last);
    EXPECT_EQ(sink.take(), std::vector<uint16_t>{c.release}) << c.name;
    EXPECT_EQ(buffer.size() + 1, c.held) << c.name;
  }
}

TEST_F(AudioRecvBufferTest, RepeatsAreRefusedUnlessTheTimestampDiffers) {
  EXPECT_TRUE(buffer_.recv_packet(AudioPacket(0, 50, 8000)));
  EXPECT_FALSE(buffer_.recv_packet(AudioPacket(0, 50, 8000)));
  EXPECT_TRUE(buffer_.recv_packet(AudioPacket(0, 50, 8160)));
  EXPECT_EQ(buffer_.read_packet(50)->timestamp(), 8160u);
  EXPECT_EQ(buffer_.size(), 2u);
}

// Opus in order after a hole at 1001 filled late: ten packets, 180 ms,
// buffered; arrivals 45 ms apart release two each while more than the
// jitter stays buffered.
TEST_F(AudioRecvBufferTest, LateArrivalsDrainWhatIsAboveTheJitter) {
  struct Case {
    int32_t jitter;
    std::vector<size_t> released;  // per arrival
  };
  const Case cases[] = {
      {60, {2, 2, 2, 2, 1}},  // the fifth finds six buffered: one, then five
      {200, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    AudioRecvBuffer buffer;
    Sink sink;
    wire(&buffer, &sink);
    buffer.set_jitter(c.jitter);
    recv(&buffer, 105, 1000);
    recv_range(&buffer, 1002, 1010, 105);
    EXPECT_EQ(sink.take(), std::vector<uint16_t>{1000});
    ASSERT_EQ(buffer.size(), 9u);
    std::vector<size_t> per_arrival;
    uint16_t next = 1011;
    for (size_t i = 0; i < c.released.size(); ++i) {
      recv(&buffer, 105, i == 0 ? 1001 : next++, 45);
      per_arrival.push_back(sink.take().size());
    }
    EXPECT_EQ(per_arrival, c.released) << "jitter " << c.jitter;
  }
}

// When six packets fill the prebuffer after a slow arrival, the extra
// release finds five left and gives nothing.
TEST_F(AudioRecvBufferTest, NoExtraReleaseBelowThePrebuffer) {
  buffer_.set_jitter(0);
  recv_range(100, 104, 105);
  EXPECT_TRUE(recv(105, 105, 100));
  EXPECT_EQ(sink_.take(), std::vector<uint16_t>{100});
}

TEST_F(AudioRecvBufferTest, NoLostNumbersBeforeTheFirstRelease) {
  recv_range(10, 11);
  EXPECT_TRUE(recv(0, 14));
  std::vector<uint16_t> lost;
  buffer_.get_lost(20, lost);
  EXPECT_TRUE(lost.empty());  // 10, the first accepted, is still the oldest
  // The sixth packet releases 10; 11 follows with the next packet.
  EXPECT_EQ(recv_range(15, 17), std::vector<uint16_t>{10});
  buffer_.get_lost(20, lost);
  EXPECT_EQ(lost, (std::vector<uint16_t>{12, 13}));
}

TEST_F(AudioRecvBufferTest, ResetForgetsAllButTheDurationAndClock) {
  run_to(&buffer_, 300);
  buffer_.set_jitter(80);
  buffer_.reset();
  EXPECT_EQ(buffer_.size(), 0u);
  EXPECT_EQ(buffer_.last_seq(), -1);
  EXPECT_EQ(buffer_.first_seq(), -1);
  EXPECT_EQ(buffer_.min_packets(), 0);
  EXPECT_EQ(buffer_.jitter(), 0);
  EXPECT_FALSE(buffer_.read_packet(300));
  EXPECT_EQ(buffer_.audio_diff(), 20);
  EXPECT_EQ(buffer_.clock_khz(), 8);
}

}  // namespace
}  // namespace qvrtc
