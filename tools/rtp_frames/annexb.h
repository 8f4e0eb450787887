// Turns the RTP payloads of one H.264 (RFC 6184) or H.265 (RFC 7798) frame
// back into an Annex-B byte stream: each NAL unit behind a 4-byte start code.
// Single NAL units, aggregation packets (STAP-A, AP) and fragmentation units
// (FU-A, FU) are taken apart; the other packet kinds are refused.
#ifndef TOOLS_RTP_FRAMES_ANNEXB_H_
#define TOOLS_RTP_FRAMES_ANNEXB_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libqvrtc/src/rtp_packet.h"

namespace rtp_frames {

class AnnexBWriter {
 public:
  explicit AnnexBWriter(QvVideoCodec codec) : codec_(codec) {}

  // Appends the NAL units of one payload, in packet order. False when the
  // payload is malformed (a short header, an aggregation size beyond the
  // payload, a fragment with no start) or of a kind not taken apart; what
  // was appended before stays.
  bool add_payload(const uint8_t* payload, size_t len, std::vector<uint8_t>* out);
  // Forgets a fragmented unit in progress (at a frame boundary).
  void reset() { in_fragment_ = false; }

 private:
  bool add_h264(const uint8_t* p, size_t len, std::vector<uint8_t>* out);
  bool add_h265(const uint8_t* p, size_t len, std::vector<uint8_t>* out);
  // Aggregated units: a 16-bit size before each NAL unit, from `at` on.
  static bool add_aggregated(const uint8_t* p, size_t len, size_t at, std::vector<uint8_t>* out);
  static void add_nal(const uint8_t* nal, size_t len, std::vector<uint8_t>* out);

  QvVideoCodec codec_;
  bool in_fragment_ = false;
};

}  // namespace rtp_frames

#endif  // TOOLS_RTP_FRAMES_ANNEXB_H_
