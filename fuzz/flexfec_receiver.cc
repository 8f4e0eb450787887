// The FlexFEC receiver under hostile and adversarial input. A genuine stream
// (media packets and the FEC packets our sender makes for them) is delivered
// in the order the input dictates, with duplicates, gaps, sequence numbers
// near the wrap, corrupted or invented FEC packets, raw media datagrams and
// other streams' packets mixed in. Nothing may crash, and as long as only
// genuine packets arrived, every rebuilt packet must equal the one sent.
//
// Input: a list of operations, one opcode byte and its arguments each.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "libqvrtc/src/flex_fec_receiver.h"
#include "libqvrtc/src/flex_fec_sender.h"
#include "libqvrtc/src/qv_log.h"

namespace {

using qvrtc::RtpPacket;
using PacketPtr = qvutils::shared_ptr<RtpPacket>;

constexpr uint32_t kSsrc = 0x10203040;

void Require(bool condition) {
  if (!condition) abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Collector {
  void on_packet(PacketPtr packet) { packets.push_back(packet); }
  std::vector<PacketPtr> packets;
};

std::vector<uint8_t> Wire(const PacketPtr& p) {
  return std::vector<uint8_t>(p->data(), p->data() + p->len());
}

// One FEC group of `count` media packets from `first_seq` and its FEC packets.
struct Group {
  std::vector<PacketPtr> media;
  std::vector<PacketPtr> fec;
};

Group MakeGroup(uint16_t first_seq, int count, int percent, bool bursty, uint32_t ssrc) {
  qvrtc::FlexFecSender sender;
  Collector out;
  sender.SetConfig(QvrtcFecConfig{0, bursty ? 0u : 1u, 1, static_cast<uint32_t>(percent), 0, 0});
  sender.SetOutputCallback(qvutils::Function(&out, &Collector::on_packet));
  Group group;
  for (int i = 0; i < count; ++i) {
    auto packet = qvrtc::make_rtp_packet();
    packet->set_payloadtype(100);
    packet->set_seq(static_cast<uint16_t>(first_seq + i));
    packet->set_timestamp(90000u + static_cast<uint32_t>(first_seq));
    packet->set_ssrc(ssrc);
    packet->set_marker(i + 1 == count);
    const size_t length = 1 + (first_seq * 31u + i * 97u) % 400;
    uint8_t* payload = packet->allocate_payload(length);
    for (size_t b = 0; b < length; ++b) payload[b] = static_cast<uint8_t>(b * 7 + i + first_seq);
    group.media.push_back(packet);
    sender.input_packet(packet);
  }
  group.fec = out.packets;
  return group;
}

PacketPtr WithPayload(uint32_t ssrc, uint16_t seq, const std::vector<uint8_t>& payload) {
  auto packet = qvrtc::make_rtp_packet();
  packet->set_seq(seq);
  packet->set_ssrc(ssrc);
  uint8_t* p = packet->allocate_payload(payload.size());
  if (p == nullptr) return nullptr;
  if (!payload.empty()) memcpy(p, payload.data(), payload.size());
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (qvutils::singleton<qvrtc::QvLog>::instance()->set_log_level(0), true);
  (void)quiet;
  Input in(data, size);
  Collector rebuilt;
  qvrtc::FlexFecReceiver receiver(qvutils::Function(&rebuilt, &Collector::on_packet));
  std::map<uint16_t, std::vector<uint8_t>> sent;
  Group group = MakeGroup(65530, 8, 50, false, kSsrc);
  for (const auto& m : group.media) sent[m->seq()] = Wire(m);
  bool hostile = false;

  for (int ops = 0; !in.empty() && ops < 400; ++ops) {
    switch (in.Byte() % 8) {
      case 0:  // a media packet of the group (again, perhaps)
        receiver.OnInputPacket(group.media[in.Byte() % group.media.size()], false);
        break;
      case 1:  // a FEC packet of the group
        if (!group.fec.empty())
          receiver.OnInputPacket(group.fec[in.Byte() % group.fec.size()], true);
        break;
      case 2: {  // a FEC packet with bytes flipped
        if (group.fec.empty()) break;
        const auto& fec = group.fec[in.Byte() % group.fec.size()];
        std::vector<uint8_t> payload(fec->payload().begin(), fec->payload().end());
        const size_t at = in.Word() % payload.size();
        payload[at] ^= static_cast<uint8_t>(in.Byte() | 1);
        if (auto p = WithPayload(fec->ssrc(), fec->seq(), payload)) {
          hostile = true;
          receiver.OnInputPacket(p, true);
        }
        break;
      }
      case 3: {  // an invented FEC packet
        const uint16_t seq = in.Word();
        const auto payload = in.Bytes(in.Word() % 1600);
        if (auto p = WithPayload(kSsrc + 1, seq, payload)) {
          hostile = true;
          receiver.OnInputPacket(p, true);
        }
        break;
      }
      case 4: {  // a raw media datagram
        const auto bytes = in.Bytes(in.Word() % 1600);
        if (auto p = qvrtc::create_rtp_packet(bytes.data(), bytes.size(), false)) {
          hostile = true;
          receiver.OnInputPacket(p, false);
        }
        break;
      }
      case 5: {  // the next group, anywhere in sequence space
        const uint16_t first = in.Word();
        const int count = 1 + in.Byte() % 48;
        const int percent = in.Byte() % 101;
        group = MakeGroup(first, count, percent, in.Byte() & 1, kSsrc);
        for (const auto& m : group.media) {
          // A number used again for other bytes makes old FEC packets lie.
          auto [it, fresh] = sent.emplace(m->seq(), Wire(m));
          if (!fresh && it->second != Wire(m)) hostile = true;
          it->second = Wire(m);
        }
        break;
      }
      case 6: {  // another stream's media or FEC
        const uint32_t ssrc = kSsrc + 2 + in.Byte();
        Group other = MakeGroup(in.Word(), 3, 100, false, ssrc);
        receiver.OnInputPacket(in.Byte() & 1 ? other.fec[0] : other.media[0], in.Byte() & 1);
        hostile = true;  // a restart may mix in stale state of this stream
        break;
      }
      case 7:  // every FEC packet of the group, last first
        for (size_t i = group.fec.size(); i-- > 0;) receiver.OnInputPacket(group.fec[i], true);
        break;
    }
    for (const auto& packet : rebuilt.packets) {
      Require(packet->len() <= RtpPacket::kDefaultPacketSize);
      Require(packet->ssrc() == receiver.media_ssrc());
      if (!hostile) {
        auto it = sent.find(packet->seq());
        Require(it != sent.end() && it->second == Wire(packet));
      }
    }
    rebuilt.packets.clear();
  }
  return 0;
}
