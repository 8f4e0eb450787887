// The most recent RTP packets of one stream, addressed by sequence number:
// packet s lives in slot s & (slots - 1), so lookups and stores take constant
// time and sequence numbers keep their slots across the 16-bit wrap. Packets
// are shared, never copied; one is gone once a packet `slots` numbers newer
// took its slot. Each slot also keeps the number and timestamp its packet was
// written with, in an array of their own: a lookup or a store that misses
// reads that array alone, not the (by then cold) packet. A lookup hits only
// when the packet still carries the number it was stored under (a channel
// may renumber a stored packet). Used on the runtime loop thread only.
#ifndef LIBQVRTC_SRC_RING_BUFFER_H_
#define LIBQVRTC_SRC_RING_BUFFER_H_

#include <stdint.h>

#include <memory>

#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class RingBuffer {
 public:
  // slots: a power of two, at most 32768.
  explicit RingBuffer(uint16_t slots);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  uint16_t seq_pos(uint16_t seq) const { return static_cast<uint16_t>((slots_ - 1) & seq); }

  // Stores the packet in its slot, dropping whatever the slot held. False,
  // keeping the stored packet, when that one was stored with and still has
  // the same sequence number and timestamp (a duplicate); false for an empty
  // handle.
  bool write(const qvutils::shared_ptr<RtpPacket>& packet);
  // The packet with this sequence number, or an empty handle.
  qvutils::shared_ptr<RtpPacket> read(uint16_t seq) const;
  // The same packet to look at now, without taking a share of it (null when
  // absent); valid until the next write or reset.
  const RtpPacket* find(uint16_t seq) const;
  // Empties every slot.
  void reset();

  uint16_t size() const { return slots_; }

 private:
  struct Stamp {
    uint32_t timestamp = 0;
    uint16_t seq = 0;
  };
  // The slot's packet when it was stored under `seq`, else null.
  const qvutils::shared_ptr<RtpPacket>* slot_of(uint16_t seq) const;

  const uint16_t slots_;
  std::unique_ptr<qvutils::shared_ptr<RtpPacket>[]> packets_;
  std::unique_ptr<Stamp[]> stamps_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RING_BUFFER_H_
