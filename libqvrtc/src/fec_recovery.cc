// The receiving half of ForwardErrorCorrection: keeps the received FEC
// packets, tracks which of their media packets are at hand, and rebuilds the
// one a FEC packet misses by XOR. Every length, count and sequence number
// comes from the network and is bounded before use; a hostile packet is
// dropped, never trusted.
#include <string.h>

#include <algorithm>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/flexfec_header_reader_writer.h"
#include "libqvrtc/src/forward_error_correction.h"

namespace qvrtc {

void ForwardErrorCorrection::DecodeFec(const ReceivedPacket& received_packet,
                                       RecoveredPacketList* recovered_packets) {
  InsertPacket(received_packet, recovered_packets);
  AttemptRecovery(recovered_packets);
}

void ForwardErrorCorrection::InsertPacket(const ReceivedPacket& received_packet,
                                          RecoveredPacketList* recovered_packets) {
  if (!received_packet.pkt) return;
  if (received_packet.is_fec) {
    InsertFecPacket(*recovered_packets, received_packet);
  } else {
    InsertMediaPacket(recovered_packets, received_packet);
  }
  DiscardOldRecoveredPackets(recovered_packets);
}

bool ForwardErrorCorrection::InsertSorted(RecoveredPacketList* recovered_packets,
                                          qvutils::unique_ptr<RecoveredPacket> packet) {
  for (const auto& existing : *recovered_packets) {
    if (existing->seq_num == packet->seq_num) return false;
  }
  // Usually the newest: walk back from the end. The walk is bounded by the
  // list whatever the numbers, even when they are no consistent order.
  auto position = recovered_packets->end();
  SortablePacket::LessThan less_than;
  while (position != recovered_packets->begin()) {
    auto previous = std::prev(position);
    if (!less_than(packet, *previous)) break;
    position = previous;
  }
  recovered_packets->insert(position, std::move(packet));
  return true;
}

void ForwardErrorCorrection::InsertMediaPacket(RecoveredPacketList* recovered_packets,
                                               const ReceivedPacket& received_packet) {
  const size_t length = received_packet.pkt->length;
  if (length < kRtpHeaderSize || length > kIpPacketSize) return;

  qvutils::unique_ptr<RecoveredPacket> recovered(new RecoveredPacket());
  recovered->ssrc = received_packet.ssrc;
  recovered->seq_num = received_packet.seq_num;
  recovered->was_recovered = false;
  // Arrived packets are the user's own: nothing to hand out.
  recovered->returned = true;
  recovered->pkt = received_packet.pkt;
  const RecoveredPacket& inserted = *recovered;
  if (!InsertSorted(recovered_packets, std::move(recovered))) return;  // duplicate
  UpdateCoveringFecPackets(inserted);
}

void ForwardErrorCorrection::UpdateCoveringFecPackets(const RecoveredPacket& packet) {
  SortablePacket::LessThan less_than;
  for (auto& fec_packet : received_fec_packets_) {
    auto& protected_packets = fec_packet->protected_packets;
    auto it = std::lower_bound(
        protected_packets.begin(), protected_packets.end(), &packet,
        [&](const ProtectedPacket& a, const RecoveredPacket* b) { return less_than(&a, b); });
    if (it != protected_packets.end() && it->seq_num == packet.seq_num) it->pkt = packet.pkt;
  }
}

void ForwardErrorCorrection::InsertFecPacket(const RecoveredPacketList& recovered_packets,
                                             const ReceivedPacket& received_packet) {
  for (const auto& existing : received_fec_packets_) {
    if (existing->seq_num == received_packet.seq_num) return;  // duplicate
  }

  qvutils::unique_ptr<ReceivedFecPacket> fec_packet(new ReceivedFecPacket());
  fec_packet->pkt = received_packet.pkt;
  fec_packet->ssrc = received_packet.ssrc;
  fec_packet->seq_num = received_packet.seq_num;
  if (!fec_header_reader_->ReadFecHeader(fec_packet.get())) return;
  // A FEC packet for another stream must not inject packets into this one.
  if (fec_packet->protected_ssrc != protected_media_ssrc_) return;
  const size_t mask_end = fec_packet->packet_mask_offset + fec_packet->packet_mask_size;
  if (mask_end > fec_packet->pkt->length) return;

  const uint8_t* mask = &fec_packet->pkt->data[fec_packet->packet_mask_offset];
  for (size_t byte = 0; byte < fec_packet->packet_mask_size; ++byte) {
    for (size_t bit = 0; bit < 8; ++bit) {
      if (!(mask[byte] & (0x80 >> bit))) continue;
      ProtectedPacket protected_packet;
      protected_packet.ssrc = protected_media_ssrc_;
      protected_packet.seq_num = static_cast<uint16_t>(fec_packet->seq_num_base + 8 * byte + bit);
      fec_packet->protected_packets.push_back(std::move(protected_packet));
    }
  }
  if (fec_packet->protected_packets.empty()) return;  // covers nothing

  AssignRecoveredPackets(recovered_packets, fec_packet.get());

  // Keep the list in FEC sequence order; the walk is bounded as in
  // InsertSorted.
  SortablePacket::LessThan less_than;
  auto position = received_fec_packets_.end();
  while (position != received_fec_packets_.begin()) {
    auto previous = std::prev(position);
    if (!less_than(fec_packet, *previous)) break;
    position = previous;
  }
  received_fec_packets_.insert(position, std::move(fec_packet));
  if (received_fec_packets_.size() > fec_header_reader_->MaxFecPackets())
    received_fec_packets_.pop_front();
}

void ForwardErrorCorrection::AssignRecoveredPackets(const RecoveredPacketList& recovered_packets,
                                                    ReceivedFecPacket* fec_packet) {
  // Both sides ascend: one merge walk.
  SortablePacket::LessThan less_than;
  auto protected_it = fec_packet->protected_packets.begin();
  auto recovered_it = recovered_packets.begin();
  while (protected_it != fec_packet->protected_packets.end() &&
         recovered_it != recovered_packets.end()) {
    if (less_than(&*protected_it, *recovered_it)) {
      ++protected_it;
    } else if (less_than(*recovered_it, &*protected_it)) {
      ++recovered_it;
    } else {
      protected_it->pkt = (*recovered_it)->pkt;
      ++protected_it;
      ++recovered_it;
    }
  }
}

int ForwardErrorCorrection::NumCoveredPacketsMissing(const ReceivedFecPacket& fec_packet) {
  int missing = 0;
  for (const auto& protected_packet : fec_packet.protected_packets) {
    if (!protected_packet.pkt && ++missing > 1) break;  // two is as bad as more
  }
  return missing;
}

void ForwardErrorCorrection::AttemptRecovery(RecoveredPacketList* recovered_packets) {
  auto fec_it = received_fec_packets_.begin();
  while (fec_it != received_fec_packets_.end()) {
    const int missing = NumCoveredPacketsMissing(**fec_it);
    if (missing > 1) {
      ++fec_it;
      continue;
    }
    if (missing == 0) {
      // Everything it covers is at hand.
      fec_it = received_fec_packets_.erase(fec_it);
      continue;
    }
    qvutils::unique_ptr<RecoveredPacket> recovered(new RecoveredPacket());
    if (!RecoverPacket(**fec_it, recovered.get())) {
      fec_it = received_fec_packets_.erase(fec_it);
      continue;
    }
    const RecoveredPacket& inserted = *recovered;
    // A packet counted as missing is normally absent; if it is there after
    // all, this FEC packet has nothing new to give.
    const bool added = InsertSorted(recovered_packets, std::move(recovered));
    if (added) UpdateCoveringFecPackets(inserted);
    received_fec_packets_.erase(fec_it);
    if (added) DiscardOldRecoveredPackets(recovered_packets);
    // One rebuilt packet may complete another FEC packet: start over. Each
    // round removes a FEC packet, so this ends.
    fec_it = received_fec_packets_.begin();
  }
}

bool ForwardErrorCorrection::RecoverPacket(const ReceivedFecPacket& fec_packet,
                                           RecoveredPacket* recovered_packet) {
  if (!StartPacketRecovery(fec_packet, recovered_packet)) return false;
  for (const auto& protected_packet : fec_packet.protected_packets) {
    if (!protected_packet.pkt) {
      recovered_packet->seq_num = protected_packet.seq_num;
      continue;
    }
    const Packet& src = *protected_packet.pkt;
    XorHeaders(src, recovered_packet->pkt.get());
    XorPayloads(src, src.length - kRtpHeaderSize, kRtpHeaderSize, recovered_packet->pkt.get());
  }
  return FinishPacketRecovery(fec_packet, recovered_packet);
}

bool ForwardErrorCorrection::StartPacketRecovery(const ReceivedFecPacket& fec_packet,
                                                 RecoveredPacket* recovered_packet) {
  const Packet& fec = *fec_packet.pkt;
  if (fec.length < fec_packet.fec_header_size || fec.length > kIpPacketSize) return false;
  if (fec_packet.protection_length >
      std::min(kMaxFecPayloadSize, kIpPacketSize - fec_packet.fec_header_size)) {
    return false;
  }
  if (fec_packet.fec_header_size + fec_packet.protection_length > fec.length) return false;

  recovered_packet->pkt = new Packet();
  recovered_packet->returned = false;
  recovered_packet->was_recovered = true;
  // The recovery fields (and bytes 8-11 of the FEC header, overwritten below)
  // line up with the RTP header.
  memcpy(recovered_packet->pkt->data, fec.data, kRtpHeaderSize);
  memcpy(&recovered_packet->pkt->data[kRtpHeaderSize], &fec.data[fec_packet.fec_header_size],
         fec_packet.protection_length);
  return true;
}

bool ForwardErrorCorrection::FinishPacketRecovery(const ReceivedFecPacket& fec_packet,
                                                  RecoveredPacket* recovered_packet) {
  uint8_t* data = recovered_packet->pkt->data;
  // RTP version 2.
  data[0] = static_cast<uint8_t>((data[0] | 0x80) & 0xBF);
  const size_t length = ByteReader<uint16_t>::ReadBigEndian(&data[2]) + kRtpHeaderSize;
  if (length > kMaxFecPayloadSize) return false;
  recovered_packet->pkt->length = length;
  ByteWriter<uint16_t>::WriteBigEndian(&data[2], recovered_packet->seq_num);
  ByteWriter<uint32_t>::WriteBigEndian(&data[8], fec_packet.protected_ssrc);
  recovered_packet->ssrc = fec_packet.protected_ssrc;
  return true;
}

void ForwardErrorCorrection::DiscardOldRecoveredPackets(RecoveredPacketList* recovered_packets) {
  while (recovered_packets->size() > fec_header_reader_->MaxMediaPackets())
    recovered_packets->pop_front();
}

}  // namespace qvrtc
