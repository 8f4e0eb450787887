/*
 * Filters the packets of one FEC stream and its protected media stream by SSRC, copies them into
 * the engine's own packet form and runs the decoder on each. The list of recovered packets lives
 * across calls, so a flag on each entry marks what was already handed out. New entries are turned
 * back into RTP packets and delivered within the same call.
 */
#include "libqvrtc/src/flexfec_receiver.h"

#include <string.h>

#include <vector>

namespace qvrtc {

FlexfecReceiver::FlexfecReceiver(uint32_t ssrc, uint32_t protected_media_ssrc,
                                 RecoveredPacketReceiver* recovered_packet_receiver)
    : ssrc_(ssrc),
      protected_media_ssrc_(protected_media_ssrc),
      erasure_code_(ForwardErrorCorrection::CreateFlexfec(ssrc, protected_media_ssrc)),
      recovered_packet_receiver_(recovered_packet_receiver) {}

FlexfecReceiver::~FlexfecReceiver() = default;

void FlexfecReceiver::OnRtpPacket(const qvutils::shared_ptr<RtpPacket>& packet, bool is_fec) {
  if (!packet) return;
  ProcessReceivedPacket(packet, is_fec);
}

void FlexfecReceiver::ProcessReceivedPacket(const qvutils::shared_ptr<RtpPacket>& packet,
                                            bool is_fec) {
  ForwardErrorCorrection::ReceivedPacket received;
  received.seq_num = packet->seq();
  received.ssrc = packet->ssrc();
  if (is_fec) {
    if (received.ssrc != ssrc_) return;
    // The FEC header and its XOR payload: the RTP payload, padding excluded.
    ArrayView<const uint8_t> payload = packet->payload();
    // A payload of 19 bytes is dropped, while one of 20, a bare header, still goes to the engine.
    if (payload.size() < kMinFecPayloadSize) return;
    received.pkt = new ForwardErrorCorrection::Packet();
    received.pkt->length = payload.size();
    memcpy(received.pkt->data, payload.data(), payload.size());
    received.is_fec = true;
  } else {
    if (received.ssrc != protected_media_ssrc_) return;
    received.pkt = new ForwardErrorCorrection::Packet();
    // Unlike the FEC branch, the RTP header is copied too, because the recovery fields cover
    // header bits and the timestamp as well as the payload.
    received.pkt->length = packet->len();
    memcpy(received.pkt->data, packet->data(), packet->len());
    received.is_fec = false;
  }
  erasure_code_->DecodeFec(received, &recovered_packets_);

  // Collect first, deliver after: the receiver may reach back into its owner.
  std::vector<qvutils::shared_ptr<RtpPacket>> rebuilt_packets;
  for (const auto& recovered : recovered_packets_) {
    if (recovered->returned) continue;
    // Handed out (or found unparsable) once only.
    recovered->returned = true;
    auto rebuilt = create_rtp_packet(recovered->pkt->data, recovered->pkt->length, false);
    if (!rebuilt) continue;
    rebuilt->copy(packet);
    rebuilt_packets.push_back(std::move(rebuilt));
  }
  // From here on only locals are used, so the loop reads no member after a callback has run.
  RecoveredPacketReceiver* receiver = recovered_packet_receiver_;
  for (const auto& rebuilt : rebuilt_packets) receiver->OnRecoveredPacket(rebuilt);
}

}  // namespace qvrtc
