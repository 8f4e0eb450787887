// The receiving FlexFEC core of one protected media stream: hands every media
// and FEC packet of the stream to the FEC engine and gives each media packet
// the engine rebuilds, once, to a RecoveredPacketReceiver.
#ifndef LIBQVRTC_SRC_FLEXFEC_RECEIVER_H_
#define LIBQVRTC_SRC_FLEXFEC_RECEIVER_H_

#include <stdint.h>

#include "libqvrtc/src/forward_error_correction.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

// Where rebuilt media packets go.
class RecoveredPacketReceiver {
 public:
  virtual void OnRecoveredPacket(const qvutils::shared_ptr<RtpPacket>& packet) = 0;
  virtual ~RecoveredPacketReceiver() = default;
};

class FlexfecReceiver {
 public:
  // The receiver must outlive this object.
  FlexfecReceiver(uint32_t ssrc, uint32_t protected_media_ssrc,
                  RecoveredPacketReceiver* recovered_packet_receiver);
  ~FlexfecReceiver();
  FlexfecReceiver(const FlexfecReceiver&) = delete;
  FlexfecReceiver& operator=(const FlexfecReceiver&) = delete;

  // A received packet of the FEC stream (is_fec) or of the protected stream;
  // packets of other streams are ignored. Rebuilt packets reach the receiver
  // before this returns.
  void OnRtpPacket(const qvutils::shared_ptr<RtpPacket>& packet, bool is_fec);

  uint32_t ssrc() const { return ssrc_; }
  uint32_t protected_media_ssrc() const { return protected_media_ssrc_; }

 private:
  // Smallest FEC payload worth reading: the shortest FlexFEC header.
  static constexpr size_t kMinFecPayloadSize = 20;

  void ProcessReceivedPacket(const qvutils::shared_ptr<RtpPacket>& packet, bool is_fec);

  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  qvutils::unique_ptr<ForwardErrorCorrection> erasure_code_;
  ForwardErrorCorrection::RecoveredPacketList recovered_packets_;
  RecoveredPacketReceiver* const recovered_packet_receiver_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FLEXFEC_RECEIVER_H_
