// FlexFEC sender and receiver as the channels use them.
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libqvrtc/src/flex_fec_receiver.h"
#include "libqvrtc/src/flex_fec_sender.h"
#include "libqvrtc/tests/fec_test_util.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

using testing::MediaBytes;
using Packets = std::vector<qvutils::shared_ptr<RtpPacket>>;

constexpr uint32_t kSsrc = 0x5000;

struct Sink {
  void on_packet(qvutils::shared_ptr<RtpPacket> packet) { packets.push_back(packet); }
  qvutils::Function function() { return qvutils::Function(this, &Sink::on_packet); }
  Packets packets;
};

qvutils::shared_ptr<RtpPacket> Media(uint16_t seq, size_t payload_length, bool marker,
                                     uint32_t ssrc = kSsrc) {
  const auto bytes = MediaBytes(seq, payload_length, marker, ssrc);
  auto packet = create_rtp_packet(bytes.data(), bytes.size(), false);
  packet->set_channel_id(7);
  return packet;
}

std::vector<uint8_t> Wire(const qvutils::shared_ptr<RtpPacket>& packet) {
  return std::vector<uint8_t>(packet->data(), packet->data() + packet->len());
}

QvrtcFecConfig Config(uint32_t percent, uint32_t jitter_threshold = 0, bool auto_rate = false,
                      uint32_t random_mask = 1) {
  return QvrtcFecConfig{0, random_mask, 1, percent, jitter_threshold, auto_rate ? 1u : 0u};
}

// A sender set up as the send channels do, FEC on from the first frame end.
class FlexFecSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.SetConfig(Config(50));
    sender_.SetOutputCallback(sink_.function());
  }
  // Sends one frame of `count` packets through CheckEnable and input_packet.
  void Frame(uint16_t* seq, int count, size_t payload = 200, uint8_t lost = 0) {
    for (int i = 0; i < count; ++i) {
      auto packet = Media((*seq)++, payload, i + 1 == count);
      if (sender_.CheckEnable(0, lost, packet)) sender_.input_packet(packet);
    }
  }

  FlexFecSender sender_;
  Sink sink_;
};

TEST_F(FlexFecSenderTest, InputResults) {
  FlexFecSender bare;
  EXPECT_EQ(bare.input_packet(Media(1, 100, true)), FlexFecSender::kNoOutput);
  bare.SetOutputCallback(sink_.function());
  EXPECT_EQ(bare.input_packet(Media(1, 100, true)), FlexFecSender::kNoRate);
  bare.SetConfig(Config(20));
  EXPECT_EQ(bare.input_packet(Media(1, 1477, false)), FlexFecSender::kTooLong);  // 1489 bytes
  EXPECT_EQ(bare.input_packet(Media(2, 1476, false)), FlexFecSender::kOk);       // 1488 bytes
}

TEST(FlexFecSenderConfigTest, RateFromPercent) {
  struct Case {
    uint32_t percent;
    int rate;
  };
  for (const Case& c : {Case{100, 254}, Case{50, 127}, Case{20, 51}, Case{0, 0}, Case{1000, 254},
                        Case{0xFFFFFFFF, 254}}) {
    FlexFecSender sender;
    sender.SetConfig(Config(c.percent));
    EXPECT_EQ(sender.fec_rate(), c.rate) << c.percent;
  }
}

TEST_F(FlexFecSenderTest, FecStreamFollowsTheMediaStream) {
  LogCapture log;
  uint16_t seq = 100;
  for (int f = 0; f < 4; ++f) Frame(&seq, 4);
  // FEC starts after the first frame end; 3 frames of 4 at 127/256: 2 each.
  ASSERT_EQ(sink_.packets.size(), 6u);
  for (size_t i = 0; i < sink_.packets.size(); ++i) {
    const auto& fec = sink_.packets[i];
    EXPECT_EQ(fec->ssrc(), kSsrc + 1);
    EXPECT_EQ(fec->payloadtype(), 0);
    EXPECT_FALSE(fec->marker());
    EXPECT_EQ(fec->seq(), static_cast<uint16_t>(sink_.packets[0]->seq() + i));
    EXPECT_EQ(fec->get_channel_id(), 7);  // side information of the media packet
  }
  const auto lines = log.take();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "fec sender change enable state to 1, fec_rate to 127"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "reset flex sender with media ssrc: " + std::to_string(kSsrc) + "\n"),
            lines.end());

  // The SSRC with all bits set gives FEC SSRC 0.
  sink_.packets.clear();
  for (int i = 0; i < 3; ++i)
    sender_.input_packet(Media(static_cast<uint16_t>(i), 100, i == 2, 0xFFFFFFFF));
  ASSERT_FALSE(sink_.packets.empty());
  EXPECT_EQ(sink_.packets[0]->ssrc(), 0u);
}

TEST(FlexFecSenderRandomTest, EachStreamStartsSomewhereElse) {
  std::vector<std::pair<uint16_t, uint32_t>> starts;
  for (int i = 0; i < 4; ++i) {
    FlexFecSender sender;
    Sink sink;
    sender.SetConfig(Config(100));
    sender.SetOutputCallback(sink.function());
    sender.input_packet(Media(1, 100, true));
    ASSERT_EQ(sink.packets.size(), 1u);
    starts.push_back({sink.packets[0]->seq(), sink.packets[0]->timestamp()});
  }
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NE(starts[i], starts[0]);
}

TEST(FlexFecSenderJitterTest, ThresholdDecidesAtFrameEnds) {
  FlexFecSender sender;
  sender.SetConfig(Config(50, 300));
  auto middle = Media(1, 100, false);
  auto end = Media(2, 100, true);
  EXPECT_FALSE(sender.CheckEnable(1000, 0, middle));  // no frame end: no change
  EXPECT_FALSE(sender.enabled());
  EXPECT_FALSE(sender.CheckEnable(299, 0, end));
  EXPECT_FALSE(sender.enabled());
  // Turned on at 300, but the packet carrying that marker is still handled
  // under the old state.
  EXPECT_FALSE(sender.CheckEnable(300, 0, end));
  EXPECT_TRUE(sender.enabled());
  EXPECT_TRUE(sender.CheckEnable(0, 0, middle));
  EXPECT_TRUE(sender.CheckEnable(299, 0, end));
  EXPECT_FALSE(sender.enabled());
}

TEST_F(FlexFecSenderTest, AutomaticRateFollowsLoss) {
  sender_.SetConfig(Config(50, 0, true));
  uint16_t seq = 1;
  Frame(&seq, 1, 200, 26);  // turns FEC on at rate 26
  EXPECT_EQ(sender_.fec_rate(), 26);
  Frame(&seq, 10, 200, 26);
  EXPECT_EQ(sink_.packets.size(), 1u);  // (10 x 26 + 128) >> 8

  // No loss reported at a frame end: the next frame's packets are refused,
  // its closing packet too, and the group stays open.
  sink_.packets.clear();
  Frame(&seq, 2, 200, 0);
  EXPECT_EQ(sender_.fec_rate(), 0);
  auto open = Media(seq++, 200, false);
  EXPECT_TRUE(sender_.CheckEnable(0, 0, open));
  EXPECT_EQ(sender_.input_packet(open), FlexFecSender::kNoRate);
  auto closing = Media(seq++, 200, true);
  EXPECT_TRUE(sender_.CheckEnable(0, 128, closing));  // loss again from here on
  EXPECT_EQ(sender_.input_packet(closing), FlexFecSender::kOk);
  // The group spans the 2-packet frame (protected at rate 0) and this packet.
  EXPECT_FALSE(sink_.packets.empty());
}

TEST_F(FlexFecSenderTest, FecTooLongForRtpIsNotSent) {
  uint16_t seq = 1;
  Frame(&seq, 1);
  sink_.packets.clear();
  Frame(&seq, 1, 1469);  // 1481-byte packet: its FEC packet would be 1489 bytes
  EXPECT_TRUE(sink_.packets.empty());
  Frame(&seq, 1, 1468);
  ASSERT_EQ(sink_.packets.size(), 1u);
  EXPECT_EQ(sink_.packets[0]->len(), 1500u);
}

// Sender to receiver with losses: the lost packet comes back whole, inside
// the call that completed it.
TEST(FlexFecReceiverTest, RebuildsLostPacketsInTheCompletingCall) {
  LogCapture log;
  FlexFecSender sender;
  Sink fec_out;
  sender.SetConfig(Config(100));
  sender.SetOutputCallback(fec_out.function());
  Sink rebuilt;
  FlexFecReceiver receiver(rebuilt.function());

  uint16_t seq = 65530;  // across the wrap
  for (int frame = 0; frame < 5; ++frame) {
    Packets media;
    for (int i = 0; i < 4; ++i) {
      media.push_back(Media(seq++, 300 + 10 * i, i == 3));
      sender.input_packet(media.back());
    }
    const Packets fec = fec_out.packets;
    fec_out.packets.clear();
    ASSERT_FALSE(fec.empty());
    const size_t lost = static_cast<size_t>(frame % 4);
    for (size_t i = 0; i < media.size(); ++i)
      if (i != lost) receiver.OnInputPacket(media[i], false);
    EXPECT_TRUE(rebuilt.packets.empty());
    // The first FEC packet that covers the lost one brings it back; later
    // ones have nothing left to give.
    size_t completing = fec.size();
    for (size_t f = 0; f < fec.size(); ++f) {
      receiver.OnInputPacket(fec[f], true);
      if (completing == fec.size() && !rebuilt.packets.empty()) completing = f;
    }
    ASSERT_EQ(rebuilt.packets.size(), 1u) << "frame " << frame;
    EXPECT_LT(completing, fec.size());
    const auto& got = rebuilt.packets[0];
    EXPECT_EQ(Wire(got), Wire(media[lost]));
    EXPECT_EQ(got->seq(), media[lost]->seq());
    EXPECT_EQ(got->timestamp(), media[lost]->timestamp());
    EXPECT_EQ(got->marker(), media[lost]->marker());
    EXPECT_EQ(got->payloadtype(), media[lost]->payloadtype());
    EXPECT_EQ(got->ssrc(), kSsrc);
    EXPECT_EQ(got->get_channel_id(), 7);
    rebuilt.packets.clear();
  }
  const auto lines = log.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "on av packet, reset flexfec receiver with media ssrc: " +
                          std::to_string(kSsrc) + "\n"),
            lines.end());
}

TEST(FlexFecReceiverTest, AnotherStreamRestartsTheReceiver) {
  auto protect = [](uint32_t ssrc, uint16_t first, Packets* media) {
    FlexFecSender sender;
    Sink out;
    sender.SetConfig(Config(100));
    sender.SetOutputCallback(out.function());
    for (int i = 0; i < 3; ++i) {
      media->push_back(Media(static_cast<uint16_t>(first + i), 200, i == 2, ssrc));
      sender.input_packet(media->back());
    }
    return out.packets;
  };
  Packets a_media, b_media;
  const Packets a_fec = protect(kSsrc, 10, &a_media);
  const Packets b_fec = protect(0x9000, 10, &b_media);

  Sink rebuilt;
  FlexFecReceiver receiver(rebuilt.function());
  // Interleaved streams keep restarting the receiver: nothing comes back.
  receiver.OnInputPacket(a_media[0], false);
  receiver.OnInputPacket(b_fec[0], true);
  EXPECT_EQ(receiver.media_ssrc(), 0x9000u);
  receiver.OnInputPacket(a_media[2], false);
  receiver.OnInputPacket(a_fec[0], true);
  receiver.OnInputPacket(b_media[0], false);
  receiver.OnInputPacket(b_media[2], false);
  EXPECT_EQ(rebuilt.packets.size(), 0u);
  // One stream alone repairs.
  receiver.OnInputPacket(b_fec[0], true);
  ASSERT_EQ(rebuilt.packets.size(), 1u);
  EXPECT_EQ(Wire(rebuilt.packets[0]), Wire(b_media[1]));
}

TEST(FlexFecReceiverTest, ShortOrForeignFecIsDropped) {
  Sink rebuilt;
  FlexFecReceiver receiver(rebuilt.function());
  receiver.OnInputPacket(Media(1, 100, false), false);
  // A FEC payload under 20 bytes.
  receiver.OnInputPacket(Media(2, 19, false, kSsrc + 1), true);
  receiver.OnInputPacket(qvutils::shared_ptr<RtpPacket>(), true);
  EXPECT_TRUE(rebuilt.packets.empty());
  EXPECT_EQ(receiver.media_ssrc(), kSsrc);
}

}  // namespace
}  // namespace qvrtc
