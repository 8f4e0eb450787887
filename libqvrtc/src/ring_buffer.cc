/*
 * Keeps recent packets in a fixed array indexed by the low bits of the sequence number. write()
 * replaces a slot without regard to age; read() and find() both go through slot_of(), which
 * rejects a slot holding another number.
 */
#include "libqvrtc/src/ring_buffer.h"

#include "qvutils/check.h"

namespace qvrtc {

RingBuffer::RingBuffer(uint16_t slots)
    : slots_(slots),
      packets_(new qvutils::shared_ptr<RtpPacket>[slots]),
      stamps_(new Stamp[slots]) {
  // seq_pos() masks with slots - 1, which reaches every slot only for a power of two.
  QV_CHECK(slots != 0 && (slots & (slots - 1)) == 0, "libqvrtc/src/ring_buffer");
}

RingBuffer::~RingBuffer() = default;

const qvutils::shared_ptr<RtpPacket>* RingBuffer::slot_of(uint16_t seq) const {
  const uint16_t pos = seq_pos(seq);
  const qvutils::shared_ptr<RtpPacket>& slot = packets_[pos];
  // The stamp is compared first, so most misses never touch the packet.
  if (stamps_[pos].seq != seq || !slot || slot->seq() != seq) return nullptr;
  return &slot;
}

bool RingBuffer::write(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return false;
  const uint16_t seq = packet->seq();
  const uint32_t timestamp = packet->timestamp();
  const uint16_t pos = seq_pos(seq);
  if (stamps_[pos].timestamp == timestamp) {
    if (const auto* held = slot_of(seq); held != nullptr && (*held)->timestamp() == timestamp) {
      return false;
    }
  }
  packets_[pos] = packet;
  stamps_[pos] = Stamp{timestamp, seq};
  return true;
}

qvutils::shared_ptr<RtpPacket> RingBuffer::read(uint16_t seq) const {
  if (const auto* slot = slot_of(seq)) return *slot;
  return nullptr;
}

const RtpPacket* RingBuffer::find(uint16_t seq) const {
  const auto* slot = slot_of(seq);
  return slot != nullptr ? slot->get() : nullptr;
}

void RingBuffer::reset() {
  // Stamps stay behind; slot_of() still misses because the handle is empty.
  for (uint16_t i = 0; i < slots_; ++i) packets_[i].reset();
}

}  // namespace qvrtc
