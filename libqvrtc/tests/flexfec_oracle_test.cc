// tshark reads the FEC stream our sender makes as RTP: version 2, payload
// type 0, the media SSRC plus one, consecutive sequence numbers, and a payload
// that is exactly the FlexFEC header and XOR bytes. (Debian's tshark has no
// FlexFEC dissector, so the header itself is checked by our own tests.)
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libqvrtc/src/flex_fec_sender.h"
#include "libqvrtc/tests/rtp_oracle_util.h"
#include "qv_testing/judge.h"

namespace qvrtc {
namespace {

struct Sink {
  void on_packet(qvutils::shared_ptr<RtpPacket> packet) { packets.push_back(packet); }
  std::vector<qvutils::shared_ptr<RtpPacket>> packets;
};

TEST(FlexfecTshark, ReadsOurFecPacketsAsRtp) {
  QV_REQUIRE_PROGRAM("tshark");
  FlexFecSender sender;
  Sink sink;
  sender.SetConfig(QvrtcFecConfig{0, 1, 1, 50, 0, 0});
  sender.SetOutputCallback(qvutils::Function(&sink, &Sink::on_packet));
  const uint32_t ssrc = 0xCAFE0001;
  uint16_t seq = 65520;  // the FEC stream's numbers are its own; the media's wrap
  for (int frame = 0; frame < 6; ++frame) {
    for (int i = 0; i < 5; ++i) {
      auto packet = qvutils::make_shared<RtpPacket>();
      packet->set_payloadtype(96);
      packet->set_seq(seq++);
      packet->set_timestamp(3000u * frame);
      packet->set_ssrc(ssrc);
      packet->set_marker(i == 4);
      uint8_t* payload = packet->allocate_payload(200 + 100 * i);
      for (int b = 0; b < 200 + 100 * i; ++b) payload[b] = static_cast<uint8_t>(b * 3 + frame);
      sender.input_packet(packet);
    }
  }
  ASSERT_GE(sink.packets.size(), 10u);

  testing::ScratchDir dir;
  const std::string pcap = dir.File("fec.pcap");
  testing::PcapWriter writer(pcap);
  for (const auto& p : sink.packets) writer.Add(p->data(), p->len());
  writer.Close();
  const auto rows = testing::TsharkFields(
      pcap, "", {"rtp.version", "rtp.p_type", "rtp.marker", "rtp.seq", "rtp.ssrc", "rtp.payload"});
  ASSERT_EQ(rows.size(), sink.packets.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& p = sink.packets[i];
    EXPECT_EQ(rows[i][0], "2");
    EXPECT_EQ(rows[i][1], "0");
    EXPECT_EQ(rows[i][2], "0");
    EXPECT_EQ(rows[i][3], std::to_string(static_cast<uint16_t>(sink.packets[0]->seq() + i)));
    EXPECT_EQ(std::stoul(rows[i][4], nullptr, 0), ssrc + 1);
    EXPECT_EQ(rows[i][5], testing::HexText(p->payload().data(), p->payload().size()));
  }
}

}  // namespace
}  // namespace qvrtc
