// The receive video buffer: old packets, restarts, repeats, timestamp jumps,
// the wait for a gap or a key frame, jumps to key frames, the 10 s discard,
// key-frame requests and the life of handed-out frames.
#include "libqvrtc/src/video_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqvrtc/tests/log_capture.h"
#include "libqvrtc/tests/media_packets.h"

namespace qvrtc {
namespace {

using testing::Fu;
using testing::Idr;
using testing::PacketPtr;
using testing::Slice;
using testing::Sps;

constexpr uint32_t kFrameTicks = 3000;  // 30 fps at 90 kHz

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A buffer that has handed out one frame, a slice of `seq` at `ts`.
void HandOut(VideoBuffer* buffer, uint16_t seq, uint32_t ts) {
  ASSERT_TRUE(buffer->write_packet(Slice(seq, ts)));
  const qvutils::shared_ptr<Frame> frame = buffer->read_frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(buffer->last_seq(), seq);
}

TEST(VideoBufferTest, PacketsBehindTheLastFrameHandedOut) {
  struct Case {
    uint16_t last;
    uint16_t seq;
    bool taken;
    bool restarted;
  };
  const Case cases[] = {
      {1000, 1000, false, false},                             // the frame's own end
      {1000, 900, false, false},  {1000, 800, false, false},  // 200 behind
      {1000, 799, true, true},                                // 201 behind
      {1000, 1001, true, false},                              // the next one
      {1200, 65500, true, true},  // a sender restarting at 65500: 1236 behind across the wrap
      {5, 65530, false, false},   // 11 behind across the wrap
      {65535, 0, true, false},    // the next one across the wrap
  };
  for (const Case& c : cases) {
    VideoBuffer buffer;
    HandOut(&buffer, c.last, 90000);
    const size_t frames = buffer.frame_count();
    EXPECT_EQ(buffer.write_packet(Slice(c.seq, 90000 + kFrameTicks)), c.taken)
        << c.last << " then " << c.seq;
    EXPECT_EQ(buffer.last_seq() == -1, c.restarted) << c.last << " then " << c.seq;
    EXPECT_EQ(buffer.frame_count(), frames + (c.taken ? 1 : 0)) << c.last << " then " << c.seq;
    // A restart wants a key frame; a refusal of one frame does not yet.
    EXPECT_EQ(buffer.take_key_frame_request(), c.restarted) << c.last << " then " << c.seq;
  }
}

TEST(VideoBufferTest, TheNextFrameAcrossTheWrapIsHandedOutAtOnce) {
  VideoBuffer buffer;
  HandOut(&buffer, 65535, 90000);
  ASSERT_TRUE(buffer.write_packet(Slice(0, 90000 + kFrameTicks)));
  const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->start_seq(), 0);
}

TEST(VideoBufferTest, RefusalsAreLoggedAndLoseNothing) {
  VideoBuffer buffer;
  HandOut(&buffer, 1000, 90000);
  ASSERT_TRUE(buffer.write_packet(Fu(1001, 93000, 1, true, false)));
  LogCapture log(5);
  EXPECT_FALSE(buffer.write_packet(Slice(995, 96000)));
  EXPECT_TRUE(HasLine(log.take(), "VideoBuffer::packet seq 995 is less than last_seq 1000"));
  // The frame in progress is still there and completes.
  ASSERT_TRUE(buffer.write_packet(Fu(1002, 93000, 1, false, true)));
  const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->end_seq(), 1002);

  LogCapture restart_log(4);
  EXPECT_TRUE(buffer.write_packet(Slice(700, 99000)));
  EXPECT_TRUE(HasLine(restart_log.take(),
                      "VideoBuffer::packet seq 700 is less than last_seq 1002 too large"));
}

TEST(VideoBufferTest, RepeatsAndPacketsOfCompleteFrames) {
  VideoBuffer buffer;
  ASSERT_TRUE(buffer.write_packet(Sps(10, 90000)));
  EXPECT_FALSE(buffer.write_packet(Sps(10, 90000)));  // same number, same timestamp
  // Same number, another timestamp: replaces the slot and makes a frame.
  EXPECT_TRUE(buffer.write_packet(Slice(10, 93000)));
  EXPECT_EQ(buffer.read_packet(10)->timestamp(), 93000u);
  EXPECT_EQ(buffer.frame_count(), 2u);
  // A packet for a frame already complete.
  EXPECT_FALSE(buffer.write_packet(Slice(11, 93000)));
  EXPECT_FALSE(buffer.take_key_frame_request());
}

TEST(VideoBufferTest, TimestampJumpsAfterTheFirstFrame) {
  struct Case {
    uint32_t ts;
    bool restarted;
  };
  const Case cases[] = {
      {90000 - 1, true},         // one tick older: a huge step forward
      {90000 + 4500000, false},  // exactly 50 s later
      {90000 + 4500001, true},
  };
  for (const Case& c : cases) {
    VideoBuffer buffer;
    HandOut(&buffer, 1000, 90000);
    LogCapture log(4);
    EXPECT_TRUE(buffer.write_packet(Slice(1001, c.ts))) << c.ts;
    EXPECT_EQ(buffer.last_seq() == -1, c.restarted) << c.ts;
    EXPECT_EQ(HasLine(log.take(), "too large than last 90000"), c.restarted) << c.ts;
    EXPECT_EQ(buffer.take_key_frame_request(), c.restarted) << c.ts;
    // The packet makes its frame in either case.
    ASSERT_EQ(buffer.frame_count(), 1u) << c.ts;
    EXPECT_EQ(buffer.frames().front()->timestamp(), c.ts) << c.ts;
  }
}

// The oldest frame is complete but a number before it is missing: it waits
// while fewer than five frames are buffered.
TEST(VideoBufferTest, AGapBeforeTheOldestFrameWaitsForFiveFrames) {
  VideoBuffer buffer;
  HandOut(&buffer, 100, 0);
  for (uint16_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(buffer.write_packet(Slice(102 + i, kFrameTicks * (i + 1))));
    EXPECT_FALSE(buffer.read_frame()) << "frames " << i + 1;
  }
  ASSERT_TRUE(buffer.write_packet(Slice(106, kFrameTicks * 5)));
  const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->start_seq(), 102);
  EXPECT_EQ(buffer.frame_count(), 4u);
  // Only a key frame prunes the lost list: 101 is still asked for.
  std::vector<uint16_t> lost;
  buffer.get_lost_seqs(10, lost);
  EXPECT_EQ(lost, std::vector<uint16_t>{101});
}

// Frames 1 (incomplete), 2, 3 and 5 (slices) and 4 (a complete key frame).
TEST(VideoBufferTest, AnIncompleteOldestFrameJumpsToTheNewestCompleteKeyFrame) {
  for (const bool key_complete : {true, false}) {
    VideoBuffer buffer;
    ASSERT_TRUE(buffer.write_packet(Fu(10, kFrameTicks, 1, true, false)));
    // The key frame goes in while only two frames are buffered: no jump yet.
    ASSERT_TRUE(buffer.write_packet(Sps(40, 4 * kFrameTicks)));
    if (key_complete) {
      ASSERT_TRUE(buffer.write_packet(Idr(41, 4 * kFrameTicks)));
    }
    ASSERT_TRUE(buffer.write_packet(Slice(20, 2 * kFrameTicks)));
    ASSERT_TRUE(buffer.write_packet(Slice(30, 3 * kFrameTicks)));
    EXPECT_FALSE(buffer.read_frame()) << "four frames";
    ASSERT_TRUE(buffer.write_packet(Slice(50, 5 * kFrameTicks)));
    ASSERT_EQ(buffer.frame_count(), 5u);
    LogCapture log(2);
    const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
    if (key_complete) {
      ASSERT_TRUE(frame);
      EXPECT_TRUE(frame->key_frame());
      EXPECT_EQ(frame->start_seq(), 40);
      EXPECT_TRUE(HasLine(log.take(), "VideoBuffer:frame jump count 3"));
      EXPECT_EQ(buffer.frame_count(), 1u);
    } else {
      EXPECT_FALSE(frame);
      EXPECT_EQ(buffer.frame_count(), 5u);
    }
  }
}

// A key frame completed while more than three frames are buffered behind an
// incomplete one skips them at once.
TEST(VideoBufferTest, CompletingAKeyFrameSkipsTheFramesBeforeIt) {
  for (const size_t before : {size_t{3}, size_t{2}}) {
    VideoBuffer buffer;
    ASSERT_TRUE(buffer.write_packet(Fu(10, kFrameTicks, 1, true, false)));
    for (size_t i = 1; i < before; ++i) {
      ASSERT_TRUE(buffer.write_packet(Slice(static_cast<uint16_t>(10 + i), kFrameTicks * (i + 1))));
    }
    const uint32_t key_ts = kFrameTicks * 10;
    ASSERT_TRUE(buffer.write_packet(Sps(40, key_ts)));
    ASSERT_EQ(buffer.frame_count(), before + 1);
    ASSERT_TRUE(buffer.write_packet(Idr(41, key_ts)));
    if (before == 3) {
      ASSERT_EQ(buffer.frame_count(), 1u);
      EXPECT_EQ(buffer.frames().front()->timestamp(), key_ts);
      // Fresh: the key frame goes out at once.
      EXPECT_TRUE(buffer.read_frame());
    } else {
      EXPECT_EQ(buffer.frame_count(), 3u);
    }
  }
}

// After a jump in a running buffer the key frame, whose start does not
// follow the last frame handed out, waits for five frames.
TEST(VideoBufferTest, AfterAJumpARunningBufferWaitsForFiveFrames) {
  VideoBuffer buffer;
  HandOut(&buffer, 5, 0);
  ASSERT_TRUE(buffer.write_packet(Fu(10, kFrameTicks, 1, true, false)));
  ASSERT_TRUE(buffer.write_packet(Slice(11, 2 * kFrameTicks)));
  ASSERT_TRUE(buffer.write_packet(Slice(12, 3 * kFrameTicks)));
  ASSERT_TRUE(buffer.write_packet(Sps(40, 4 * kFrameTicks)));
  ASSERT_TRUE(buffer.write_packet(Idr(41, 4 * kFrameTicks)));
  ASSERT_EQ(buffer.frame_count(), 1u);
  EXPECT_FALSE(buffer.read_frame());
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(buffer.write_packet(Slice(42 + i, (5 + i) * kFrameTicks)));
    EXPECT_FALSE(buffer.read_frame());
  }
  ASSERT_TRUE(buffer.write_packet(Slice(45, 8 * kFrameTicks)));
  const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->start_seq(), 40);
}

// A key frame (the oldest, complete but never read here) and a slice `span`
// later; then a packet that needs a new frame.
TEST(VideoBufferTest, MoreThanTenSecondsBufferedWaitsForAKeyFrame) {
  struct Case {
    uint32_t span_ms;
    bool waits;
  };
  for (const Case c : {Case{10001, true}, Case{10000, false}}) {
    VideoBuffer buffer;
    ASSERT_TRUE(buffer.write_packet(Sps(1, 0)));
    ASSERT_TRUE(buffer.write_packet(Idr(2, 0)));
    const uint32_t newest = c.span_ms * 90;
    ASSERT_TRUE(buffer.write_packet(Slice(3, newest)));
    ASSERT_EQ(buffer.frame_total_time(), c.span_ms);
    LogCapture log(2);
    // The new frame is made in either case.
    ASSERT_TRUE(buffer.write_packet(Fu(4, newest + kFrameTicks, 1, true, false)));
    EXPECT_EQ(buffer.frame_count(), 3u);
    EXPECT_EQ(buffer.waiting_key_frame(), c.waits) << c.span_ms;
    EXPECT_EQ(HasLine(log.take(), "VideoBuffer::discard frames, when recv packet seq 4"), c.waits);
    if (!c.waits) continue;
    LogCapture wait_log(1);
    EXPECT_FALSE(buffer.write_packet(Slice(10, newest + 2 * kFrameTicks)));
    EXPECT_TRUE(HasLine(wait_log.take(), "waiting key frame"));
    // Packets of buffered frames still go in, and so does a key frame.
    EXPECT_TRUE(buffer.write_packet(Fu(5, newest + kFrameTicks, 1, false, true)));
    EXPECT_TRUE(buffer.write_packet(Fu(11, newest + 3 * kFrameTicks, 5, true, false)));
    EXPECT_EQ(buffer.frame_count(), 4u);
    // The refused packet was one frame: no key-frame request for it alone.
    EXPECT_FALSE(buffer.take_key_frame_request());
  }
}

TEST(VideoBufferTest, TooMuchBufferedSkipsToTheNewestKeyFrame) {
  VideoBuffer buffer;
  ASSERT_TRUE(buffer.write_packet(Slice(1, 0)));
  ASSERT_TRUE(buffer.write_packet(Sps(2, 9000)));
  ASSERT_TRUE(buffer.write_packet(Slice(5, 10001 * 90)));
  ASSERT_TRUE(buffer.write_packet(Slice(6, 10001 * 90 + kFrameTicks)));
  ASSERT_EQ(buffer.frame_count(), 3u);
  EXPECT_EQ(buffer.frames().front()->start_seq(), 2);
  EXPECT_FALSE(buffer.waiting_key_frame());
}

TEST(VideoBufferTest, FrameTotalTimeAcrossTheTimestampWrap) {
  VideoBuffer buffer;
  ASSERT_TRUE(buffer.write_packet(Fu(1, 0u - 296u, 1, true, false)));
  ASSERT_TRUE(buffer.write_packet(Fu(9, 8000, 1, true, false)));
  EXPECT_EQ(buffer.frame_total_time(), 92u);
  // In playout order across the wrap.
  EXPECT_EQ(buffer.frames().front()->timestamp(), 0u - 296u);
}

// Refused packets are never asked for again: a run of them longer than one
// frame asks for a key frame.
TEST(VideoBufferTest, ARunOfRefusedFramesAsksForAKeyFrame) {
  VideoBuffer buffer;
  HandOut(&buffer, 1000, 90000);
  EXPECT_FALSE(buffer.write_packet(Fu(900, 99000, 1, true, false)));
  EXPECT_FALSE(buffer.write_packet(Fu(901, 99000, 1, false, true)));
  EXPECT_FALSE(buffer.take_key_frame_request());
  EXPECT_FALSE(buffer.write_packet(Slice(902, 102000)));
  EXPECT_TRUE(buffer.take_key_frame_request());
  EXPECT_FALSE(buffer.take_key_frame_request());
  // An accepted packet ends the run.
  ASSERT_TRUE(buffer.write_packet(Slice(1001, 93000)));
  EXPECT_FALSE(buffer.write_packet(Slice(903, 105000)));
  EXPECT_FALSE(buffer.take_key_frame_request());
}

TEST(VideoBufferTest, ResetForgetsEverything) {
  VideoBuffer buffer;
  HandOut(&buffer, 1000, 90000);
  ASSERT_TRUE(buffer.write_packet(Slice(1005, 93000)));
  buffer.reset();
  EXPECT_EQ(buffer.frame_count(), 0u);
  EXPECT_EQ(buffer.last_seq(), -1);
  EXPECT_FALSE(buffer.read_packet(1005));
  EXPECT_EQ(buffer.lost_queue().size(), 0u);
  // Fresh: any number may start.
  EXPECT_TRUE(buffer.write_packet(Slice(1000, 1)));
}

// A frame handed out reads its packets from the buffer's ring; once the
// buffer is gone it reads nothing, and reads no freed memory.
TEST(VideoBufferTest, AFrameOutlivingItsBufferReadsNothing) {
  qvutils::shared_ptr<Frame> frame;
  {
    VideoBuffer buffer;
    ASSERT_TRUE(buffer.write_packet(Sps(7, 90000)));
    ASSERT_TRUE(buffer.write_packet(Idr(8, 90000)));
    frame = buffer.read_frame();
    ASSERT_TRUE(frame);
    std::vector<PacketPtr> packets;
    frame->read_packets(packets);
    EXPECT_EQ(packets.size(), 2u);
  }
  std::vector<PacketPtr> packets;
  frame->read_packets(packets);
  EXPECT_TRUE(packets.empty());
}

TEST(VideoBufferTest, MissingNumbersAreListedForRequests) {
  VideoBuffer buffer;
  HandOut(&buffer, 100, 0);
  ASSERT_TRUE(buffer.write_packet(Fu(101, kFrameTicks, 1, true, false)));
  ASSERT_TRUE(buffer.write_packet(Fu(104, kFrameTicks, 1, false, true)));
  std::vector<uint16_t> lost;
  buffer.get_lost_seqs(10, lost);
  EXPECT_EQ(lost, (std::vector<uint16_t>{102, 103}));
  ASSERT_TRUE(buffer.write_packet(Fu(103, kFrameTicks, 1, false, false)));
  ASSERT_TRUE(buffer.write_packet(Fu(102, kFrameTicks, 1, false, false)));
  const qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  std::vector<PacketPtr> packets;
  frame->read_packets(packets);
  ASSERT_EQ(packets.size(), 4u);
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(packets[i]->seq(), 101 + i);
}

}  // namespace
}  // namespace qvrtc

namespace qvrtc {
namespace {

// A sender that sets no marker: a frame closes when the number right after
// it holds the next timestamp (counted, and logged), not across a gap, where
// the missing number may be the frame's marked end; the late packet that
// fills the gap closes it then. Marked frames are not counted.
TEST(VideoBufferTest, WithoutMarkersTheNextTimestampClosesAFrame) {
  auto unmarked_fu = [](uint16_t seq, uint32_t ts, uint8_t type, bool start, bool end) {
    return testing::VideoPacket(
        seq, ts, {0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)});
  };
  auto unmarked_slice = [](uint16_t seq, uint32_t ts) {
    return testing::VideoPacket(seq, ts, {0x41, 0x9A});
  };
  VideoBuffer buffer;
  LogCapture log(2);
  ASSERT_TRUE(buffer.write_packet(Sps(100, 90000)));
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(101, 90000, 5, true, false)));
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(102, 90000, 5, false, true)));
  EXPECT_FALSE(buffer.read_frame());  // nothing tells yet that the frame ended
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(103, 93000, 1, true, false)));
  qvutils::shared_ptr<Frame> frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->key_frame());
  EXPECT_EQ(frame->start_seq(), 100);
  EXPECT_EQ(frame->end_seq(), 102);
  EXPECT_EQ(buffer.unmarked_frames(), 1u);
  EXPECT_TRUE(HasLine(log.take(),
                      "VideoBuffer::frame 100 ~ 102 closed by the next timestamp, no marker (1)"));

  // 104, the end of the frame of 93000, is late: 105 of the next timestamp
  // cannot close it.
  ASSERT_TRUE(buffer.write_packet(unmarked_slice(105, 96000)));
  EXPECT_FALSE(buffer.read_frame());
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(104, 93000, 1, false, true)));
  frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->start_seq(), 103);
  EXPECT_EQ(frame->end_seq(), 104);
  EXPECT_EQ(buffer.unmarked_frames(), 2u);

  // A fragment that leaves its unit open does not end a frame: the frame
  // is broken, not over.
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(106, 96500, 1, true, false)));
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(107, 97000, 1, true, false)));
  frame = buffer.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->timestamp(), 96000u);
  EXPECT_FALSE(buffer.read_frame());
  EXPECT_EQ(buffer.unmarked_frames(), 3u);
  EXPECT_FALSE(buffer.frames().front()->end_seen());
  // A marked frame needs no closing, and is not counted when the next
  // timestamp follows it.
  ASSERT_TRUE(buffer.write_packet(Slice(108, 100000)));
  ASSERT_TRUE(buffer.write_packet(unmarked_slice(109, 103000)));
  EXPECT_EQ(buffer.unmarked_frames(), 3u);

  // Reordered: the next timestamp's packet overtakes a fragment that leaves
  // its unit open; that fragment does not end its frame either.
  ASSERT_TRUE(buffer.write_packet(unmarked_slice(111, 104000)));
  ASSERT_TRUE(buffer.write_packet(unmarked_fu(110, 103500, 1, true, false)));
  EXPECT_EQ(buffer.unmarked_frames(), 4u);  // only 103000, closed by 110
  bool seen = false;
  for (const auto& f : buffer.frames()) {
    if (f->timestamp() != 103500u) continue;
    seen = true;
    EXPECT_FALSE(f->end_seen());
  }
  EXPECT_TRUE(seen);
}

// A stream of one-packet frames that never complete, a tick apart: within
// 10 s, so no discard; the list still stays within the ring's slots.
TEST(VideoBufferTest, TheFrameListStaysBounded) {
  VideoBuffer buffer;
  for (uint32_t i = 0; i < VideoBuffer::kMaxFrames + 100; ++i) {
    ASSERT_TRUE(buffer.write_packet(testing::Fu(static_cast<uint16_t>(i), i, 1, false, false)));
  }
  EXPECT_EQ(buffer.frame_count(), VideoBuffer::kMaxFrames);
  EXPECT_EQ(buffer.frames().front()->timestamp(), 100u);
}

}  // namespace
}  // namespace qvrtc
