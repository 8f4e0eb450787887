// The FlexFEC sender fed media packets in adversarial orders: repeated,
// reordered and jumping sequence numbers (across the wrap), packets up to
// 1500 bytes, SSRC changes, and frame ends with any jitter and loss. Nothing
// may crash; every FEC packet must fit an RTP packet, carry a header our
// reader accepts for the current stream, and rebuild, from the other packets
// it covers, exactly the media packet that was sent.
//
// Input: byte 0 configures the sender, then four bytes per media packet.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "libqvrtc/src/flex_fec_sender.h"
#include "libqvrtc/src/flexfec_header_reader_writer.h"
#include "libqvrtc/src/flexfec_receiver.h"
#include "libqvrtc/src/qv_log.h"

namespace {

using qvrtc::ForwardErrorCorrection;
using qvrtc::RtpPacket;
using PacketPtr = qvutils::shared_ptr<RtpPacket>;

void Require(bool condition) {
  if (!condition) abort();
}

struct Collector {
  void on_packet(PacketPtr packet) { packets.push_back(packet); }
  std::vector<PacketPtr> packets;
};

struct Rebuilt : qvrtc::RecoveredPacketReceiver {
  void OnRecoveredPacket(const PacketPtr& packet) override { packets.push_back(packet); }
  std::vector<PacketPtr> packets;
};

std::vector<uint8_t> Wire(const PacketPtr& p) {
  return std::vector<uint8_t>(p->data(), p->data() + p->len());
}

// The sequence numbers a FEC packet covers, read with our header reader.
std::vector<uint16_t> Covered(const PacketPtr& fec) {
  ForwardErrorCorrection::ReceivedFecPacket record;
  record.pkt = new ForwardErrorCorrection::Packet();
  record.pkt->length = fec->payload().size();
  memcpy(record.pkt->data, fec->payload().data(), record.pkt->length);
  qvrtc::FlexfecHeaderReader reader;
  Require(reader.ReadFecHeader(&record));
  std::vector<uint16_t> covered;
  const uint8_t* mask = &record.pkt->data[record.packet_mask_offset];
  for (size_t bit = 0; bit < 8 * record.packet_mask_size; ++bit)
    if (mask[bit / 8] & (0x80 >> (bit % 8)))
      covered.push_back(static_cast<uint16_t>(record.seq_num_base + bit));
  Require(!covered.empty() && covered.size() <= 48);
  Require(static_cast<uint16_t>(covered.back() - covered.front()) < 48);
  return covered;
}

// Leaves out the first packet the FEC packet covers and rebuilds it from the
// others, when the recent history names each of them once.
void CheckFec(const PacketPtr& fec, const std::deque<PacketPtr>& history, uint32_t media_ssrc) {
  Require(fec->len() <= RtpPacket::kDefaultPacketSize);
  Require(fec->ssrc() == media_ssrc + 1 && fec->payloadtype() == 0 && !fec->marker());
  std::vector<PacketPtr> covered;
  for (uint16_t seq : Covered(fec)) {
    PacketPtr found;
    int matches = 0;
    for (const auto& m : history)
      if (m->seq() == seq) {
        found = m;
        ++matches;
      }
    if (matches != 1) return;  // ambiguous or older than the history
    covered.push_back(found);
  }
  Rebuilt rebuilt;
  qvrtc::FlexfecReceiver receiver(media_ssrc + 1, media_ssrc, &rebuilt);
  for (size_t i = 1; i < covered.size(); ++i) receiver.OnRtpPacket(covered[i], false);
  receiver.OnRtpPacket(fec, true);
  Require(rebuilt.packets.size() == 1);
  Require(Wire(rebuilt.packets[0]) == Wire(covered[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  if (size < 1) return 0;
  qvrtc::FlexFecSender sender;
  Collector out;
  // Byte 0: bit 0 random masks, bits 1-4 the rate, bit 5 automatic rate,
  // bits 6-7 frames per group.
  sender.SetConfig(QvrtcFecConfig{0, data[0] & 1u, 1u + (data[0] >> 6), ((data[0] >> 1) & 0xF) * 7u,
                                  0, (data[0] >> 5) & 1u});
  sender.SetOutputCallback(qvutils::Function(&out, &Collector::on_packet));

  uint32_t ssrc = 0x7000;
  uint32_t protected_ssrc = 0;
  uint16_t seq = 65500;
  std::deque<PacketPtr> history;  // accepted packets of the current stream
  size_t pos = 1;
  for (int n = 0; pos + 4 <= size && n < 3000; ++n) {
    const uint8_t* op = data + pos;
    pos += 4;
    // op[0]: sequence step as a signed byte (0 repeats, negative reorders);
    // op[1]: bit 7 marker, bit 6 new SSRC, bit 5 a jump of 1000, bits 0-4
    // the payload length in 48-byte steps; op[2]: jitter; op[3]: loss.
    seq = static_cast<uint16_t>(seq + static_cast<int8_t>(op[0]) + ((op[1] & 0x20) ? 1000 : 0));
    if (op[1] & 0x40) ssrc += 0x101;
    const size_t length = 1 + (op[1] & 0x1F) * 48u + op[3] % 48u;
    auto packet = qvrtc::make_rtp_packet();
    packet->set_payloadtype(96);
    packet->set_seq(seq);
    packet->set_timestamp(seq * 90u);
    packet->set_ssrc(ssrc);
    packet->set_marker(op[1] & 0x80);
    uint8_t* payload = packet->allocate_payload(length);
    if (payload == nullptr) continue;
    for (size_t b = 0; b < length; ++b) payload[b] = static_cast<uint8_t>(b ^ op[2] ^ n);

    if (!sender.CheckEnable(op[2] * 8u, op[3], packet)) continue;
    const int result = sender.input_packet(packet);
    if (result != qvrtc::FlexFecSender::kOk) continue;
    if (ssrc != protected_ssrc) {
      // The sender restarted its FEC stream.
      protected_ssrc = ssrc;
      history.clear();
    }
    history.push_back(packet);
    if (history.size() > 100) history.pop_front();
    for (const auto& fec : out.packets) CheckFec(fec, history, ssrc);
    out.packets.clear();
  }
  return 0;
}
