// The kinds of RTP header extension (RFC 8285) this transport knows and the
// map from kind to wire id that every packet carries. Ids are fixed, not
// negotiated: every packet registers 2 audio level, 3 absolute send time,
// 4 video orientation and 5 transport-wide sequence number.
#ifndef LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_
#define LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_

#include <stdint.h>

namespace qvrtc {

enum RTPExtensionType : int {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
  kRtpExtensionTransportSequenceNumber = 5,
  kRtpExtensionPlayoutDelay = 6,
  kRtpExtensionVideoContentType = 7,
  kRtpExtensionFrameMarking = 8,
  // Kind 9 is valid in a map but has no descriptor, so it cannot be registered.
  kRtpExtensionNumberOfExtensions = 10,
};

class RtpHeaderExtensionMap {
 public:
  // Ids of the one-byte element form; above kMaxOneByteId the two-byte form
  // is needed, which this system never writes.
  static constexpr int kMinId = 1;
  static constexpr int kMaxOneByteId = 14;
  static constexpr int kMaxId = 255;

  RtpHeaderExtensionMap() = default;

  // Registers the id of a known kind (one with a descriptor). False for a
  // kind without descriptor and for every refusal of Register().
  bool RegisterByType(int id, RTPExtensionType type);
  // False when the id is outside 1..255 or the kind already has another id;
  // registering the same id again is fine. The URI is not kept. The kind must
  // be a valid one (1..9): broken otherwise.
  bool Register(int id, RTPExtensionType type, const char* uri);

  // The id of a kind, 0 when it has none. The kind must be valid (1..9).
  uint8_t GetId(RTPExtensionType type) const;

  // Whether one- and two-byte elements may be mixed in one packet; nothing in
  // this system allows it.
  bool ExtmapAllowMixed() const { return extmap_allow_mixed_; }

 private:
  uint8_t ids_[kRtpExtensionNumberOfExtensions] = {};
  bool extmap_allow_mixed_ = false;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H_
