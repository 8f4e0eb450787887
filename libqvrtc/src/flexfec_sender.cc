#include "libqvrtc/src/flexfec_sender.h"

#include <string.h>

#include <random>

#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {
namespace {

// RTP clock of the FEC stream's timestamps.
constexpr uint32_t kMsToRtpTimestamp = 90;

// The first sequence number and the timestamp offset tell the stream's
// start apart from any other's; they come from the system's entropy source.
uint32_t RandomWord() {
  static thread_local std::random_device device;
  return device();
}

}  // namespace

FlexfecSender::FlexfecSender(int payload_type, uint32_t ssrc, uint32_t protected_media_ssrc)
    : payload_type_(payload_type),
      timestamp_offset_(RandomWord()),
      ssrc_(ssrc),
      protected_media_ssrc_(protected_media_ssrc),
      seq_num_(static_cast<uint16_t>(RandomWord() % 65535)),
      ulpfec_generator_(ForwardErrorCorrection::CreateFlexfec(ssrc, protected_media_ssrc)) {}

FlexfecSender::~FlexfecSender() = default;

void FlexfecSender::SetFecParameters(const FecProtectionParams& params) {
  ulpfec_generator_.SetFecParameters(params);
}

bool FlexfecSender::AddRtpPacketAndGenerateFec(const uint8_t* data, size_t payload_length,
                                               size_t header_length) {
  return ulpfec_generator_.AddRtpPacketAndGenerateFec(data, payload_length, header_length) == 0;
}

bool FlexfecSender::FecAvailable() const { return ulpfec_generator_.FecAvailable(); }

std::vector<qvutils::shared_ptr<RtpPacket>> FlexfecSender::GetFecPackets() {
  std::vector<qvutils::shared_ptr<RtpPacket>> fec_packets;
  fec_packets.reserve(ulpfec_generator_.NumAvailableFecPackets());
  for (const ForwardErrorCorrection::Packet* fec : ulpfec_generator_.generated_fec_packets()) {
    auto packet = make_rtp_packet();
    // Longer than an RTP packet can carry: not sent, and no sequence number
    // spent on it.
    uint8_t* payload = packet->allocate_payload(fec->length);
    if (payload == nullptr) continue;
    memcpy(payload, fec->data, fec->length);
    packet->set_marker(false);
    packet->set_payloadtype(static_cast<uint8_t>(payload_type_));
    packet->set_seq(seq_num_++);
    packet->set_timestamp(timestamp_offset_ + kMsToRtpTimestamp * RtpTime::get_curtick());
    packet->set_ssrc(ssrc_);
    fec_packets.push_back(std::move(packet));
  }
  ulpfec_generator_.ResetState();
  return fec_packets;
}

}  // namespace qvrtc
