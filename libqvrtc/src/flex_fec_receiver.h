// FlexFEC repair of one incoming media stream, as a receive channel uses it:
//
//   FlexFecReceiver fec(Function(channel, &RecvChannel::on_recovered_packet));
//   fec.OnInputPacket(media_packet, false);  // received media, extensions removed
//   fec.OnInputPacket(fec_packet, true);     // received FEC (SSRC = media SSRC + 1)
//
// Every media packet that FEC rebuilds reaches the callback (with a
// qvutils::shared_ptr<RtpPacket>) inside the OnInputPacket call that completed
// it, carrying the side information of the packet just handed in. Rebuilt
// packets must not be fed back. A packet naming another media SSRC than the
// current one restarts the FEC state for that SSRC.
//
// Runs on the runtime loop thread only.
#ifndef LIBQVRTC_SRC_FLEX_FEC_RECEIVER_H_
#define LIBQVRTC_SRC_FLEX_FEC_RECEIVER_H_

#include <stdint.h>

#include "libqvrtc/src/flexfec_receiver.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class FlexFecReceiver {
 public:
  // Hands rebuilt packets to a qvutils::Function.
  class PacketReceiver : public RecoveredPacketReceiver {
   public:
    explicit PacketReceiver(const qvutils::Function& callback) : callback_(callback) {}
    void OnRecoveredPacket(const qvutils::shared_ptr<RtpPacket>& packet) override;

   private:
    qvutils::Function callback_;
  };

  explicit FlexFecReceiver(const qvutils::Function& callback);
  virtual ~FlexFecReceiver();
  FlexFecReceiver(const FlexFecReceiver&) = delete;
  FlexFecReceiver& operator=(const FlexFecReceiver&) = delete;

  void OnInputPacket(const qvutils::shared_ptr<RtpPacket>& packet, bool is_fec);

  uint32_t media_ssrc() const { return media_ssrc_; }

 private:
  uint32_t media_ssrc_ = 0;
  qvutils::unique_ptr<PacketReceiver> packet_receiver_;
  qvutils::unique_ptr<FlexfecReceiver> flexfec_receiver_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FLEX_FEC_RECEIVER_H_
