// Video frames over a packet store, and the frame inter-arrival jitter.
#include "libqvrtc/src/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "libqvrtc/src/jitter.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

constexpr uint32_t kTimestamp = 90000;

// An H.264 or H.265 packet whose payload starts with the given NAL header
// (and FU header) bytes.
qvutils::shared_ptr<RtpPacket> Packet(uint16_t seq, std::vector<uint8_t> head, bool marker = false,
                                      QvVideoCodec codec = QV_VIDEO_CODEC_H264) {
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_seq(seq);
  packet->set_timestamp(kTimestamp);
  packet->set_marker(marker);
  head.resize(std::max<size_t>(head.size(), 20), 0xAB);
  packet->append(head.data(), head.size());
  packet->video_codec(codec);
  return packet;
}

// H.264 NAL headers and FU-A fragments.
std::vector<uint8_t> Sps() { return {0x67, 0x42}; }
std::vector<uint8_t> Pps() { return {0x68, 0xCE}; }
std::vector<uint8_t> Slice() { return {0x41, 0x9A}; }  // non-IDR, single NAL
std::vector<uint8_t> Fu(uint8_t type, bool start, bool end) {
  return {0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
}

class FrameTest : public ::testing::Test {
 protected:
  // Stores every packet and adds it to the frame (made by the first).
  void Add(const qvutils::shared_ptr<RtpPacket>& packet) {
    store_.write(packet);
    if (!frame_) {
      frame_.emplace(packet->seq(), packet->timestamp(), Frame::Lookup(&store_, &RingBuffer::read));
    }
    frame_->recv_packet(packet);
  }
  Frame& frame() { return *frame_; }

  RingBuffer store_{64};
  std::optional<Frame> frame_;
};

TEST_F(FrameTest, SingleSliceWithMarkerIsCompleteAlone) {
  Add(Packet(500, Slice(), true));
  EXPECT_TRUE(frame().complete());
  EXPECT_FALSE(frame().key_frame());
  EXPECT_EQ(frame().start_seq(), 500);
  EXPECT_EQ(frame().end_seq(), 500);
  EXPECT_EQ(frame().size(), 12u + 20u);
}

// A picture in four whole slices, the marker on the last: one frame, complete
// only with its last slice (a marker-less slice does not end it).
TEST_F(FrameTest, SlicesOfOnePictureMakeOneFrameClosedByTheMarker) {
  const std::vector<uint8_t> idr = {0x65, 0x88};
  Add(Packet(300, Sps()));
  Add(Packet(301, Pps()));
  for (uint16_t seq = 302; seq < 305; ++seq) {
    Add(Packet(seq, idr));
    EXPECT_TRUE(frame().start_seen());
    EXPECT_FALSE(frame().end_seen()) << seq;
    EXPECT_FALSE(frame().complete()) << seq;
  }
  Add(Packet(305, idr, true));
  EXPECT_TRUE(frame().complete());
  EXPECT_TRUE(frame().key_frame());
  EXPECT_EQ(frame().start_seq(), 300);
  EXPECT_EQ(frame().end_seq(), 305);
}

// For a sender without markers: only the number right after the range ends
// a frame (one inside the range, or past a gap, does not), and only once.
TEST_F(FrameTest, TheNumberAfterTheRangeClosesAFrameWithoutMarker) {
  Add(Packet(100, Slice()));
  Add(Packet(102, Slice()));
  EXPECT_FALSE(frame().close_before(102));
  EXPECT_FALSE(frame().close_before(104));
  EXPECT_FALSE(frame().end_seen());
  EXPECT_TRUE(frame().close_before(103));
  EXPECT_TRUE(frame().end_seen());
  EXPECT_FALSE(frame().complete());  // 101 is still missing
  EXPECT_FALSE(frame().close_before(103));
  Add(Packet(101, Slice()));
  EXPECT_TRUE(frame().complete());
}

// SPS, PPS, then an IDR slice in four FU-A fragments, marker on the last:
// complete only once every one of them arrived, whatever the order.
TEST_F(FrameTest, KeyFrameNeedsItsSpsAndEveryNumberInBetween) {
  const std::vector<qvutils::shared_ptr<RtpPacket>> packets = {
      Packet(100, Sps()),
      Packet(101, Pps()),
      Packet(102, Fu(5, true, false)),
      Packet(103, Fu(5, false, false)),
      Packet(104, Fu(5, false, false)),
      Packet(105, Fu(5, false, true), true)};
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 5, 0, 4, 1, 3}, {1, 3, 5, 2, 4, 0}};
  for (const std::vector<int>& order : orders) {
    frame_.reset();
    store_.reset();
    for (size_t i = 0; i < order.size(); ++i) {
      Add(packets[order[i]]);
      EXPECT_EQ(frame().complete(), i + 1 == order.size()) << "after " << i + 1 << " packets";
    }
    EXPECT_TRUE(frame().key_frame());
    EXPECT_EQ(frame().start_seq(), 100);
    EXPECT_EQ(frame().end_seq(), 105);
    EXPECT_EQ(frame().missing_count(), 0u);
  }

  // Without the SPS the IDR's first fragment does not open the frame.
  frame_.reset();
  for (int i = 1; i < 6; ++i) Add(packets[i]);
  EXPECT_FALSE(frame().complete());
  EXPECT_FALSE(frame().start_seen());
  EXPECT_TRUE(frame().end_seen());
}

TEST_F(FrameTest, LostStartFragmentKeepsANonKeyFrameIncomplete) {
  Add(Packet(201, Fu(1, false, false)));
  Add(Packet(202, Fu(1, false, true), true));
  EXPECT_FALSE(frame().complete());
  EXPECT_TRUE(frame().end_seen());
  EXPECT_FALSE(frame().start_seen());
  Add(Packet(200, Fu(1, true, false)));
  EXPECT_TRUE(frame().complete());
  EXPECT_FALSE(frame().key_frame());
}

TEST_F(FrameTest, ArrivalOrdersAndRanges) {
  struct Case {
    std::vector<uint16_t> seqs;
    uint16_t start, end;
    uint32_t missing_count;
    std::vector<uint16_t> missing;  // checked for short lists
  };
  const Case cases[] = {
      {{12, 10, 11}, 10, 12, 0, {}},
      {{10, 14}, 10, 14, 3, {11, 12, 13}},
      {{14, 10}, 10, 14, 3, {11, 12, 13}},
      {{14, 10, 12}, 10, 14, 2, {11, 13}},
      {{65534, 65535, 0, 1}, 65534, 1, 0, {}},
      {{1, 65534}, 65534, 1, 2, {65535, 0}},
      {{65535, 2, 65533}, 65533, 2, 3, {65534, 0, 1}},
      {{20, 200, 100, 150, 21}, 20, 200, 176, {}},
  };
  for (const Case& c : cases) {
    frame_.reset();
    store_.reset();
    for (uint16_t s : c.seqs) Add(Packet(s, Fu(1, false, false)));
    EXPECT_EQ(frame().start_seq(), c.start);
    EXPECT_EQ(frame().end_seq(), c.end);
    EXPECT_EQ(frame().missing_count(), c.missing_count);
    if (c.missing_count <= 10) {
      EXPECT_EQ(frame().missing(), c.missing);
    }
    EXPECT_EQ(frame().missing().size(), c.missing_count);
  }
}

TEST_F(FrameTest, RepeatsAddToTheSizeOnly) {
  Add(Packet(10, Fu(1, true, false)));
  Add(Packet(12, Fu(1, false, true), true));
  EXPECT_EQ(frame().size(), 2 * 32u);
  Add(Packet(12, Fu(1, false, true), true));
  EXPECT_EQ(frame().size(), 3 * 32u);
  EXPECT_EQ(frame().missing(), std::vector<uint16_t>{11});
  Add(Packet(11, Fu(1, false, false)));
  EXPECT_TRUE(frame().complete());
}

TEST_F(FrameTest, RotationKeepsTheLastPositiveOne) {
  auto turned = Packet(1, Slice());
  turned->set_video_rotate(90);
  auto upright = Packet(2, Slice(), true);
  upright->set_video_rotate(0);
  Add(turned);
  Add(upright);
  EXPECT_EQ(frame().frame_rotate(), 90);
}

TEST_F(FrameTest, H265KeyTypesAndTheStartOfAKeyFrame) {
  auto h265 = [](uint16_t seq, uint8_t type, bool marker = false) {
    return Packet(seq, {static_cast<uint8_t>(type << 1), 0x01, 0x00}, marker, QV_VIDEO_CODEC_H265);
  };
  // Type 18 (a reserved IRAP number) is no key type; 19 (IDR) is.
  Add(h265(1, 18, true));
  EXPECT_FALSE(frame().key_frame());
  EXPECT_TRUE(frame().complete());
  frame_.reset();
  Add(h265(1, 19, true));
  EXPECT_TRUE(frame().key_frame());
  frame_.reset();
  // VPS, SPS, PPS, then an IDR in two fragments (FU type 49): the SPS opens.
  auto fu = [](uint16_t seq, bool start, bool end) {
    return Packet(seq,
                  {49 << 1, 0x01, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 19)},
                  end, QV_VIDEO_CODEC_H265);
  };
  Add(h265(10, 32));
  EXPECT_FALSE(frame().start_seen());
  Add(fu(13, true, false));
  Add(fu(14, false, true));
  Add(h265(12, 34));
  EXPECT_FALSE(frame().complete());
  Add(h265(11, 33));
  EXPECT_TRUE(frame().complete());
  EXPECT_TRUE(frame().key_frame());
  // An aggregation packet (type 48) opens the frame and does not end it.
  frame_.reset();
  Add(h265(20, 48));
  EXPECT_TRUE(frame().start_seen());
  EXPECT_FALSE(frame().complete());
  Add(fu(21, true, false));
  Add(fu(22, false, true));
  EXPECT_TRUE(frame().complete());
}

TEST_F(FrameTest, StapOpensAFrame) {
  Add(Packet(7, {0x78, 0x00}));  // STAP-A
  EXPECT_TRUE(frame().start_seen());
  EXPECT_TRUE(frame().key_frame());
  Add(Packet(8, Fu(5, false, true), true));
  EXPECT_TRUE(frame().complete());
}

struct Collector {
  void add(qvutils::shared_ptr<RtpPacket> packet) { seqs.push_back(packet->seq()); }
  std::vector<uint16_t> seqs;
};

TEST_F(FrameTest, ReadSkipsAnOverwrittenSlotAndWalksAcrossTheWrap) {
  for (uint16_t s : {65534, 65535, 0, 1}) Add(Packet(s, Fu(1, s == 65534, s == 1), s == 1));
  ASSERT_TRUE(frame().complete());
  store_.write(Packet(63, Slice()));  // takes the slot of 65535
  Collector seen;
  frame().read(qvutils::Function(&seen, &Collector::add));
  EXPECT_EQ(seen.seqs, (std::vector<uint16_t>{65534, 0, 1}));
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
  frame().read_packets(packets);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1]->seq(), 0);
}

// A number half the sequence space away cannot belong to the frame: it is
// not taken, costs no missing entries, and the frame never completes.
TEST_F(FrameTest, FarOffNumbersAreBounded) {
  Add(Packet(0, Fu(1, true, false)));
  Add(Packet(Frame::kMaxSpan, Fu(1, false, false)));
  EXPECT_EQ(frame().missing_count(), Frame::kMaxSpan - 1u);
  EXPECT_FALSE(frame().overrun());
  Add(Packet(Frame::kMaxSpan + 1, Fu(1, false, true), true));  // one too far ahead
  EXPECT_TRUE(frame().overrun());
  Add(Packet(65535, Fu(1, false, false)));  // one too far back
  EXPECT_EQ(frame().start_seq(), 0);
  EXPECT_EQ(frame().end_seq(), Frame::kMaxSpan);
  EXPECT_EQ(frame().missing_count(), Frame::kMaxSpan - 1u);

  // Backwards in steps: the last would cover numbers inside the range again.
  frame_.reset();
  for (uint16_t s : {40000, 30000, 21000, 12000}) Add(Packet(s, Fu(1, false, false)));
  EXPECT_FALSE(frame().overrun());
  Add(Packet(3000, Fu(1, false, false)));
  EXPECT_TRUE(frame().overrun());
  EXPECT_EQ(frame().start_seq(), 12000);
  EXPECT_EQ(frame().end_seq(), 40000);
  EXPECT_EQ(frame().missing_count(), 28001u - 4u);
}

TEST(JitterTest, SamplesAndLevel) {
  struct Step {
    uint32_t tick, timestamp, sample, level;
  };
  // 40 ms apart with 3600 ticks (40 ms at 90 kHz): 0; 100 ms with 40 ms: 60,
  // the level rises to it at once; early frames give no sample.
  const Step steps[] = {
      {1000, 0, 0, 0},      {1040, 3600, 0, 0},   {1140, 7200, 60, 60},
      {1150, 10800, 0, 60}, {1190, 14400, 0, 60}, {1300, 18000, 70, 70},
  };
  Jitter jitter;
  for (const Step& s : steps) {
    EXPECT_EQ(jitter.on_put_frame(s.tick, s.timestamp), s.sample) << s.tick;
    EXPECT_EQ(jitter.get(), s.level) << s.tick;
  }
}

TEST(JitterTest, FiftyOneLowSamplesLowerTheLevelByAThird) {
  Jitter jitter;
  uint32_t tick = 1000, ts = 0;
  auto frame = [&](uint32_t late) {
    tick += 40 + late;
    ts += 3600;
    return jitter.on_put_frame(tick, ts);
  };
  jitter.on_put_frame(tick, ts);
  frame(90);  // level 90, window maximum 90
  frame(0);   // sample 0: the first low one
  for (int i = 0; i < 49; ++i) frame(30);
  EXPECT_EQ(jitter.get(), 90u);
  frame(30);  // the 51st low sample
  // (90 - 90) / 3 is 0: at least 1.
  EXPECT_EQ(jitter.get(), 89u);
  // Now the window maximum restarted at 0: 51 samples of 30 drop by (89 - 30) / 3.
  for (int i = 0; i < 50; ++i) frame(30);
  EXPECT_EQ(jitter.get(), 89u);
  frame(30);
  EXPECT_EQ(jitter.get(), 89u - (89u - 30u) / 3);

  // A tick of 0 counts as no previous frame.
  jitter.reset();
  EXPECT_EQ(jitter.get(), 0u);
  EXPECT_EQ(jitter.on_put_frame(0, 100), 0u);
  EXPECT_EQ(jitter.on_put_frame(500, 100), 0u);
  EXPECT_EQ(jitter.on_put_frame(600, 100), 100u);
}

TEST(JitterTest, SampleLine) {
  LogCapture log(5);
  Jitter jitter;
  jitter.on_put_frame(1000, 0);
  jitter.on_put_frame(1100, 3600);
  // Only this object's lines: an earlier test's channel may still log its end on its thread.
  std::vector<std::string> lines;
  for (const std::string& l : log.take()) {
    if (l.rfind("jitter ", 0) == 0) lines.push_back(l);
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "jitter 60 jitter max 60 jitter min 60 jitter mean 60.000000"});
}

}  // namespace
}  // namespace qvrtc
