// The parsed RTP header the transport front end hands to the jitter buffer.
#ifndef QV_NETEQ_RTP_HEADER_H_
#define QV_NETEQ_RTP_HEADER_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

constexpr size_t kRtpCsrcSize = 15;

struct RTPHeader {
  bool markerBit = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;
  uint32_t arrOfCSRCs[kRtpCsrcSize] = {};
  size_t paddingLength = 0;
  size_t headerLength = 0;
  int payload_type_frequency = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_RTP_HEADER_H_
