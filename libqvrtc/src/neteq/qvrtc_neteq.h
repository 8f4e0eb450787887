// The transport's way into the audio jitter buffer: one jitter buffer for one
// codec, fed with received RTP packets and read as 10 ms of 16-bit PCM in an
// RTP packet of payload type 11 (host byte order, mono).
#ifndef QV_NETEQ_QVRTC_NETEQ_H_
#define QV_NETEQ_QVRTC_NETEQ_H_

#include <cstdint>
#include <memory>

#include "libqvrtc/src/neteq/api/neteq/neteq.h"
#include "libqvrtc/src/neteq/audio_frame.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class QVRtcNetEq {
 public:
  // Payload type of the PCM packets read_as_rtp makes.
  static constexpr uint8_t kPcmPayloadType = 11;

  // Opus under 105 (48 kHz); PCMU under 0 and PCMA under 8 (8 kHz); AAC under
  // 104 (16 kHz). Packets of any other payload type are refused.
  static qvutils::unique_ptr<QVRtcNetEq> CreateForOpus();
  static qvutils::unique_ptr<QVRtcNetEq> CreateForG711();
  static qvutils::unique_ptr<QVRtcNetEq> CreateForAAC();

  explicit QVRtcNetEq(std::unique_ptr<qvrtc_webrtc::NetEq> neteq);
  ~QVRtcNetEq();
  QVRtcNetEq(const QVRtcNetEq&) = delete;
  QVRtcNetEq& operator=(const QVRtcNetEq&) = delete;

  // One received packet; one the jitter buffer refuses is dropped.
  void insert_rtp(qvutils::shared_ptr<RtpPacket> packet);
  // The next 10 ms as a new packet (marker set, SSRC 0, sequence numbers of
  // its own from 0), or an empty pointer when the jitter buffer gave none.
  qvutils::shared_ptr<RtpPacket> read_as_rtp();
  // Base minimum 0.9 x ms, minimum ms, maximum 1.2 x ms. Returns false.
  bool set_target_delay(int ms);

  // For tools and tests that look inside.
  qvrtc_webrtc::NetEq* neteq() { return neteq_.get(); }

 private:
  std::unique_ptr<qvrtc_webrtc::NetEq> neteq_;
  // Kept from read to read: a new frame starts muted, and its first write
  // clears all of its 15 KiB where a read fills 10 ms.
  qvrtc_webrtc::AudioFrame frame_;
  int32_t timestamp_offset_ = 0;
  uint16_t sequence_number_ = 0;
};

}  // namespace qvrtc

#endif  // QV_NETEQ_QVRTC_NETEQ_H_
