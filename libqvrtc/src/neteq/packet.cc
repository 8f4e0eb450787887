/*
 * Moves packets by handing over payload, stopwatch and frame, and orders them so that timestamps
 * and sequence numbers may wrap around.
 */
#include "libqvrtc/src/neteq/packet.h"

#include <utility>

namespace qvrtc_webrtc {

Packet::Packet() = default;

Packet::Packet(Packet&& b) noexcept
    : timestamp(b.timestamp),
      sequence_number(b.sequence_number),
      payload_type(b.payload_type),
      payload(std::move(b.payload)),
      priority(b.priority),
      waiting_time(std::move(b.waiting_time)),
      frame(std::move(b.frame)) {}

Packet& Packet::operator=(Packet&& b) noexcept {
  if (this != &b) {
    waiting_time.reset();
    frame.reset();
    timestamp = b.timestamp;
    sequence_number = b.sequence_number;
    payload_type = b.payload_type;
    payload = std::move(b.payload);
    priority = b.priority;
    waiting_time = std::move(b.waiting_time);
    frame = std::move(b.frame);
  }
  return *this;
}

Packet::~Packet() = default;

bool Packet::operator<(const Packet& rhs) const {
  if (timestamp != rhs.timestamp) {
    // The unsigned difference wraps with the timestamps: 0xFFFFFFF0 comes before 0x10, because the
    // distance is 0x20, well below half the range.
    return static_cast<uint32_t>(rhs.timestamp - timestamp) < 0x7FFFFFFFu;
  }
  if (sequence_number != rhs.sequence_number) {
    return static_cast<uint16_t>(rhs.sequence_number - sequence_number) < 0x7FFFu;
  }
  // Reached for blocks split from one RED packet, which share its sequence number; the lower level
  // comes first.
  return priority < rhs.priority;
}

}  // namespace qvrtc_webrtc
