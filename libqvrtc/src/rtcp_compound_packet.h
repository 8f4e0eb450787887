// An RTCP datagram as the transport handles it: the bytes in a fixed
// 1500-byte buffer and its content as lists of sender reports, transport-layer
// feedback packets and application records, plus a flag for a picture loss
// indication.
//
// Received:
//   auto rtcp = create_rtcp_packet(bytes, len);   // parsed into the lists
//   if (const RtcpSRPacket* sr = rtcp->first_sr_packet()) ...
// Sent:
//   auto rtcp = create_rtcp_packet();
//   RtcpSRPacket* sr = rtcp->append_sr_packet();  // fill before the next append
//   ...
//   if (rtcp->build() > 0) send(rtcp->data(), rtcp->len());
//
// A built datagram holds, in this order, every sender report, every feedback
// packet, every application packet, then at most one picture loss indication.
// Not thread-safe: one thread at a time (parsed on the caller's thread, then
// handed whole to the loop thread).
#ifndef LIBQVRTC_SRC_RTCP_COMPOUND_PACKET_H_
#define LIBQVRTC_SRC_RTCP_COMPOUND_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libqvrtc/src/rtcp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class RtcpCompoundPacket {
 public:
  static constexpr size_t kBufferSize = 1500;
  // Parse results besides 0.
  static constexpr int kMalformed = -15;
  static constexpr int kBadAppLength = -2;
  // Build result when the buffer is full after one kind of element.
  static constexpr int kBufferFull = -2;

  RtcpCompoundPacket();
  ~RtcpCompoundPacket();
  RtcpCompoundPacket(const RtcpCompoundPacket&) = delete;
  RtcpCompoundPacket& operator=(const RtcpCompoundPacket&) = delete;

  // Copies len bytes into the buffer and parses them; len stays the length
  // even when the parse fails. Above 1500 bytes (or negative) nothing is
  // copied, the compound stays empty and the result is -15.
  int create(const void* data, int len);
  // 0; -15 for a malformed datagram (too short, a bad header, 1 to 3 trailing
  // bytes: the lists are then emptied); -2 for an application packet whose
  // data does not lie within it. Elements parsed before a refusal stay
  // listed, and a sender report or feedback packet whose own parse fails is
  // listed with what it could read.
  int parse(const uint8_t* buf, size_t len);

  // The returned element stays valid until the next append of its kind.
  RtcpSRPacket* append_sr_packet();
  // A NACK/transport-wide feedback packet; give it its FMT with set_fmt.
  RtcpFBPacket* append_fb_packet();
  RtcpAppPacket* append_app_packet();
  void append_pli_packet() { pli_ = true; }

  // Serializes every element from byte 0: the length (also len()), or -13
  // when an element does not fit, -8/-14 from a feedback packet, -2 when the
  // buffer is full after one kind of element (logged).
  int build();

  const RtcpSRPacket* first_sr_packet() const { return sr_.empty() ? nullptr : &sr_.front(); }
  const RtcpFBPacket* first_fb_packet() const { return fb_.empty() ? nullptr : &fb_.front(); }
  const RtcpAppPacket* first_app_packet() const { return app_.empty() ? nullptr : &app_.front(); }
  RtcpSRPacket* first_sr_packet() { return sr_.empty() ? nullptr : &sr_.front(); }
  RtcpFBPacket* first_fb_packet() { return fb_.empty() ? nullptr : &fb_.front(); }
  RtcpAppPacket* first_app_packet() { return app_.empty() ? nullptr : &app_.front(); }
  bool contain_pli() const { return pli_; }

  const std::vector<RtcpSRPacket>& sr_packets() const { return sr_; }
  const std::vector<RtcpFBPacket>& fb_packets() const { return fb_; }
  const std::vector<RtcpAppPacket>& app_packets() const { return app_; }

  const uint8_t* data() const { return buffer_; }
  uint8_t* data() { return buffer_; }
  int len() const { return data_len_; }

  // Empties the three lists; the PLI flag and the length stay.
  void clear_packet_list();

 private:
  int parse_app(const uint8_t* pos, size_t packet_len, size_t remaining);

  uint8_t buffer_[kBufferSize];
  int32_t data_len_ = 0;
  std::vector<RtcpSRPacket> sr_;
  std::vector<RtcpFBPacket> fb_;
  std::vector<RtcpAppPacket> app_;
  bool pli_ = false;
};

// A new, empty compound for building.
qvutils::shared_ptr<RtcpCompoundPacket> create_rtcp_packet();
// A new compound holding and parsing the bytes; it is returned whatever the
// parse found, so readers test the first elements they need.
qvutils::shared_ptr<RtcpCompoundPacket> create_rtcp_packet(const void* data, size_t len);

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTCP_COMPOUND_PACKET_H_
