/*
 * Routes the media and FEC packets of one stream into a single FlexfecReceiver and replaces that
 * receiver whenever a packet implies a different media SSRC. Rebuilt packets come back through
 * PacketReceiver to the stored callback.
 */
#include "libqvrtc/src/flex_fec_receiver.h"

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

void FlexFecReceiver::PacketReceiver::OnRecoveredPacket(
    const qvutils::shared_ptr<RtpPacket>& packet) {
  if (callback_) callback_(packet);
}

// The receiver is given a raw pointer to packet_receiver_, which is declared before it and is
// therefore constructed first and destroyed last.
FlexFecReceiver::FlexFecReceiver(const qvutils::Function& callback)
    : packet_receiver_(new PacketReceiver(callback)),
      flexfec_receiver_(new FlexfecReceiver(1, 0, packet_receiver_.get())) {}

FlexFecReceiver::~FlexFecReceiver() = default;

void FlexFecReceiver::OnInputPacket(const qvutils::shared_ptr<RtpPacket>& packet, bool is_fec) {
  if (!packet) return;
  const char* kind = is_fec ? "fec" : "av";
  // The FEC stream's SSRC is always the media SSRC plus one.
  const uint32_t media_ssrc = is_fec ? packet->ssrc() - 1 : packet->ssrc();
  if (media_ssrc != media_ssrc_) {
    media_ssrc_ = media_ssrc;
    QVRTC_LOG(3, "on %s packet, reset flexfec receiver with media ssrc: %u\n", kind, media_ssrc_);
    flexfec_receiver_.reset(
        new FlexfecReceiver(media_ssrc_ + 1, media_ssrc_, packet_receiver_.get()));
  }
  QVRTC_LOG(5, "flexfec on %s packet %d ssrc %u len %d\n", kind, packet->seq(), packet->ssrc(),
            static_cast<int>(packet->len()));
  flexfec_receiver_->OnRtpPacket(packet, is_fec);
}

}  // namespace qvrtc
