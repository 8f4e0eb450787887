// The sending FlexFEC core of one protected media stream: feeds the stream's
// packets to the FEC generator and wraps each finished FEC packet in an RTP
// packet of the FEC stream (its own SSRC, a random sequence start and
// timestamp offset, payload type as configured).
#ifndef LIBQVRTC_SRC_FLEXFEC_SENDER_H_
#define LIBQVRTC_SRC_FLEXFEC_SENDER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/ulpfec_generator.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class FlexfecSender {
 public:
  FlexfecSender(int payload_type, uint32_t ssrc, uint32_t protected_media_ssrc);
  ~FlexfecSender();
  FlexfecSender(const FlexfecSender&) = delete;
  FlexfecSender& operator=(const FlexfecSender&) = delete;

  void SetFecParameters(const FecProtectionParams& params);

  // One media packet of the protected stream, whole (header_length +
  // payload_length bytes, payload counting padding). True when the generator
  // took it (and encoded a closed group, if any, without error).
  bool AddRtpPacketAndGenerateFec(const uint8_t* data, size_t payload_length, size_t header_length);

  bool FecAvailable() const;
  // The FEC packets of the closed group as RTP packets, in order, and a fresh
  // group. A FEC packet too long for an RTP packet is left out.
  std::vector<qvutils::shared_ptr<RtpPacket>> GetFecPackets();

  uint32_t ssrc() const { return ssrc_; }
  uint32_t protected_media_ssrc() const { return protected_media_ssrc_; }

 private:
  const int payload_type_;
  const uint32_t timestamp_offset_;
  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  uint16_t seq_num_;
  UlpfecGenerator ulpfec_generator_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FLEXFEC_SENDER_H_
