// The send side's frame assembler: release order, late packets, the skip to
// a newer key frame, and its bounds.
#include "libqvrtc/src/source_video_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

// A packet of an H.264 frame: 'k' an SPS (opens a key frame), 'i' an IDR
// fragment, 's' a slice fragment that opens its frame, 'm' a middle
// fragment, 'p' a whole slice; the last of a frame carries the marker.
qvutils::shared_ptr<RtpPacket> Packet(uint16_t seq, uint32_t ts, char kind, bool marker) {
  std::vector<uint8_t> payload;
  switch (kind) {
    case 'k':
      payload = {0x67, 0x42};
      break;
    case 'i':
      payload = {0x7C, static_cast<uint8_t>(0x05 | (marker ? 0x40 : 0))};
      break;
    case 's':
      payload = {0x7C, 0x81};
      break;
    case 'm':
      payload = {0x7C, static_cast<uint8_t>(0x01 | (marker ? 0x40 : 0))};
      break;
    default:
      payload = {0x41, 0x9A};
      break;
  }
  payload.resize(20, 0x11);
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_seq(seq);
  packet->set_timestamp(ts);
  packet->set_marker(marker);
  packet->append(payload.data(), payload.size());
  packet->video_codec(QV_VIDEO_CODEC_H264);
  return packet;
}

class SourceVideoBufferTest : public ::testing::Test {
 protected:
  SourceVideoBufferTest() {
    buffer_.set_frame_complete_callback(qvutils::Function(this, &SourceVideoBufferTest::Out));
  }
  void Out(qvutils::shared_ptr<Frame> frame) { released_.push_back(frame->timestamp()); }
  void Write(uint16_t seq, uint32_t ts, char kind, bool marker = false) {
    buffer_.write_packet(Packet(seq, ts, kind, marker));
  }

  SourceVideoBuffer buffer_;
  std::vector<uint32_t> released_;
};

TEST_F(SourceVideoBufferTest, FramesInOrderLeaveAtTheirMarkers) {
  Write(1, 1000, 'k');
  Write(2, 1000, 'i');
  EXPECT_TRUE(released_.empty());
  Write(3, 1000, 'i', true);
  EXPECT_EQ(released_, std::vector<uint32_t>{1000});
  Write(4, 4000, 's');
  Write(5, 4000, 'm', true);
  EXPECT_EQ(released_.size(), 2u);
  Write(6, 7000, 'p', true);
  EXPECT_EQ(released_, (std::vector<uint32_t>{1000, 4000, 7000}));
  EXPECT_EQ(buffer_.last_seq(), 6);
  EXPECT_EQ(buffer_.last_timestamp(), 7000);
  EXPECT_EQ(buffer_.frame_count(), 0u);
}

// Late: a timestamp not later than the last released one, equal included,
// and one more than half the 32-bit range ahead. The first packet after
// creation or reset is never late.
TEST_F(SourceVideoBufferTest, LatePackets) {
  LogCapture log(4);
  Write(10, 0xFFFFFF00u, 'p', true);  // whatever its timestamp
  EXPECT_EQ(released_.size(), 1u);
  Write(11, 0xFFFFFF00u, 'p', true);
  Write(12, 0xFFFFFE00u, 'p', true);
  Write(13, 0xFFFFFF00u + 0x80000001u, 'p', true);
  EXPECT_EQ(released_.size(), 1u);
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{
                "SourceVideoBuffer::seq 11 too late timestamp 4294967040,last timestamp 4294967040",
                "SourceVideoBuffer::seq 12 too late timestamp 4294966784,last timestamp 4294967040",
                "SourceVideoBuffer::seq 13 too late timestamp 2147483393,last timestamp "
                "4294967040"}));
  Write(14, 0x100u, 'p', true);  // later across the wrap
  EXPECT_EQ(released_.size(), 2u);
  buffer_.reset();
  Write(15, 5, 'p', true);
  EXPECT_EQ(released_.size(), 3u);
}

// Two stray packets of frames just released (one of them a key frame's)
// are dropped as late and keep the frames waiting; a key frame far behind
// after another late packet restarts the timeline.
TEST_F(SourceVideoBufferTest, OnlyAFarJumpBackRestartsTheTimeline) {
  Write(1, 900000, 'p', true);
  Write(2, 903000, 'p', true);
  Write(4, 906000, 's');  // waits for its end
  Write(0, 897000, 'p', true);
  Write(3, 900000 - 3000 * 2, 'k');
  EXPECT_EQ(released_, (std::vector<uint32_t>{900000, 903000}));
  EXPECT_EQ(buffer_.frame_count(), 1u);
  Write(5, 906000, 'm', true);
  EXPECT_EQ(released_.back(), 906000u);

  Write(6, 3000, 'p', true);  // the caller's clock went back
  Write(7, 6000, 'k');
  Write(8, 6000, 'i', true);
  EXPECT_EQ(released_.back(), 6000u);
}

// F1 (incomplete), F2 (complete) and a key frame K: when K completes it is
// released, F1 and F2 are dropped, and the line names the last released
// sequence (none yet: 4294967295) and K's start.
TEST_F(SourceVideoBufferTest, ANewerKeyFrameSkipsTheFramesWaitingBeforeIt) {
  LogCapture log(4);
  Write(1, 1000, 's');        // F1 never ends
  Write(3, 2000, 'p', true);  // F2, complete but behind F1
  EXPECT_TRUE(released_.empty());
  Write(4, 3000, 'k');
  Write(5, 3000, 'i', true);
  EXPECT_EQ(released_, std::vector<uint32_t>{3000});
  EXPECT_EQ(buffer_.frame_count(), 0u);
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "SourceVideoBuffer::source buffer skip to key frame from 4294967295 "
                            "to 4"});
  Write(2, 1000, 'm', true);  // F1's end, now late
  EXPECT_EQ(released_.size(), 1u);
}

// A complete frame behind an incomplete older one waits for it.
TEST_F(SourceVideoBufferTest, ACompleteFrameWaitsForTheOlderOne) {
  Write(1, 1000, 's');
  Write(3, 2000, 'p', true);
  EXPECT_TRUE(released_.empty());
  Write(2, 1000, 'm', true);
  EXPECT_EQ(released_, (std::vector<uint32_t>{1000, 2000}));
}

// After a skip, a newer frame that was already complete leaves only when a
// further packet of it arrives (or the next skip drops it); another newer
// non-key frame completing does not release it.
TEST_F(SourceVideoBufferTest, AfterASkipTheNewerCompleteFrameWaitsForItsNextPacket) {
  Write(1, 1000, 's');  // F1 never ends
  Write(3, 2000, 'k');
  Write(4, 2000, 'i');        // K, not yet complete
  Write(6, 3000, 'p', true);  // F3, complete, behind F1 and K
  Write(5, 2000, 'i', true);  // K completes: skip
  EXPECT_EQ(released_, std::vector<uint32_t>{2000});
  EXPECT_EQ(buffer_.frame_count(), 1u);  // F3 waits at the front
  Write(8, 5000, 'p', true);             // F5 completes: F3 is not looked at
  EXPECT_EQ(released_, std::vector<uint32_t>{2000});
  Write(6, 3000, 'p', true);  // a repeat of F3's packet: F3 out, then F5
  EXPECT_EQ(released_, (std::vector<uint32_t>{2000, 3000, 5000}));
}

// A sender that sets no marker: a frame leaves when the number right after
// it brings the next timestamp, not across a gap; the late packet that fills
// the gap releases it.
TEST_F(SourceVideoBufferTest, WithoutMarkersTheNextTimestampReleasesAFrame) {
  Write(1, 1000, 'k');
  Write(2, 1000, 'p');
  EXPECT_TRUE(released_.empty());
  Write(3, 4000, 'p');
  EXPECT_EQ(released_, std::vector<uint32_t>{1000});
  Write(4, 4000, 'p');
  Write(6, 7000, 'p');  // 5 is late: the frame of 4000 may end with it
  EXPECT_EQ(released_, std::vector<uint32_t>{1000});
  Write(5, 4000, 'p');
  EXPECT_EQ(released_, (std::vector<uint32_t>{1000, 4000}));
  EXPECT_EQ(buffer_.unmarked_frames(), 2u);
}

// Frames that never complete are not kept without end.
TEST_F(SourceVideoBufferTest, WaitingFramesAreBounded) {
  LogCapture log(2);
  for (uint32_t i = 0; i < SourceVideoBuffer::kMaxFrames + 10; ++i) {
    Write(static_cast<uint16_t>(2 * i), 3000 * i, 's');  // all open, none ends
  }
  EXPECT_EQ(buffer_.frame_count(), SourceVideoBuffer::kMaxFrames);
  EXPECT_EQ(log.take().size(), 10u);
  EXPECT_TRUE(released_.empty());
}

TEST_F(SourceVideoBufferTest, ReadPacketAndDestroy) {
  Write(7, 1000, 's');
  ASSERT_TRUE(buffer_.read_packet(7));
  EXPECT_FALSE(buffer_.read_packet(7 + SourceVideoBuffer::kStoreSlots));
  buffer_.destroy();
  EXPECT_FALSE(buffer_.read_packet(7));
  Write(8, 1000, 'm', true);
  EXPECT_TRUE(released_.empty());
}

}  // namespace
}  // namespace qvrtc
