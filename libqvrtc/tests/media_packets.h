// Packets of the receive-side tests: H.264 video packets by the NAL kind
// their payload opens with, and audio packets of a payload type.
#ifndef LIBQVRTC_TESTS_MEDIA_PACKETS_H_
#define LIBQVRTC_TESTS_MEDIA_PACKETS_H_

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc::testing {

using PacketPtr = qvutils::shared_ptr<RtpPacket>;

// A video packet whose payload opens with the given NAL (and FU) header
// bytes, padded to 20 bytes, with its codec read.
inline PacketPtr VideoPacket(uint16_t seq, uint32_t ts, std::vector<uint8_t> head,
                             bool marker = false) {
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_payloadtype(96);
  packet->set_seq(seq);
  packet->set_timestamp(ts);
  packet->set_marker(marker);
  head.resize(std::max<size_t>(head.size(), 20), 0xAB);
  packet->append(head.data(), head.size());
  packet->video_codec(QV_VIDEO_CODEC_H264);
  return packet;
}

// A sequence parameter set: opens a key frame.
inline PacketPtr Sps(uint16_t seq, uint32_t ts) { return VideoPacket(seq, ts, {0x67, 0x42}); }
// A whole IDR slice: a complete key frame alone.
inline PacketPtr Idr(uint16_t seq, uint32_t ts) { return VideoPacket(seq, ts, {0x65, 0x88}, true); }
// A whole non-IDR slice: a complete frame alone.
inline PacketPtr Slice(uint16_t seq, uint32_t ts) {
  return VideoPacket(seq, ts, {0x41, 0x9A}, true);
}
// An FU-A fragment of a NAL unit of `type` (5 IDR, 1 non-IDR); the end
// fragment carries the marker.
inline PacketPtr Fu(uint16_t seq, uint32_t ts, uint8_t type, bool start, bool end) {
  return VideoPacket(
      seq, ts, {0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)}, end);
}

// An audio packet of `payload_bytes` bytes of 0x55.
inline PacketPtr AudioPacket(uint8_t pt, uint16_t seq, uint32_t ts, size_t payload_bytes = 160) {
  auto packet = qvutils::make_shared<RtpPacket>();
  packet->set_payloadtype(pt);
  packet->set_seq(seq);
  packet->set_timestamp(ts);
  packet->set_ssrc(0xA0D10);
  const std::vector<uint8_t> payload(payload_bytes, 0x55);
  packet->append(payload.data(), payload.size());
  return packet;
}

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_MEDIA_PACKETS_H_
