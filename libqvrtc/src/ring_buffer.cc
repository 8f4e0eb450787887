#include "libqvrtc/src/ring_buffer.h"

#include "qvutils/check.h"

namespace qvrtc {

RingBuffer::RingBuffer(uint16_t slots)
    : slots_(slots), packets_(new qvutils::shared_ptr<RtpPacket>[slots]) {
  QV_CHECK(slots != 0 && (slots & (slots - 1)) == 0, "libqvrtc/src/ring_buffer");
}

RingBuffer::~RingBuffer() { delete[] packets_; }

bool RingBuffer::write(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return false;
  qvutils::shared_ptr<RtpPacket>& slot = packets_[seq_pos(packet->seq())];
  if (slot && slot->seq() == packet->seq() && slot->timestamp() == packet->timestamp()) {
    return false;
  }
  slot = packet;
  return true;
}

qvutils::shared_ptr<RtpPacket> RingBuffer::read(uint16_t seq) const {
  const qvutils::shared_ptr<RtpPacket>& slot = packets_[seq_pos(seq)];
  if (slot && slot->seq() == seq) return slot;
  return nullptr;
}

const RtpPacket* RingBuffer::find(uint16_t seq) const {
  const qvutils::shared_ptr<RtpPacket>& slot = packets_[seq_pos(seq)];
  return slot && slot->seq() == seq ? slot.get() : nullptr;
}

void RingBuffer::reset() {
  for (uint16_t i = 0; i < slots_; ++i) packets_[i].reset();
}

}  // namespace qvrtc
