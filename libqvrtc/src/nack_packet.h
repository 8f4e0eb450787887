// Generic NACK items (RFC 4585, transport-layer feedback FMT 1): 4 bytes each,
// a packet id (PID) and a bitmask (BLP) whose bit i marks PID + i + 1 as lost
// too. NackCompoundPacket turns a list of lost sequence numbers into the item
// list of one feedback packet and back.
#ifndef LIBQVRTC_SRC_NACK_PACKET_H_
#define LIBQVRTC_SRC_NACK_PACKET_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qvrtc {

class NackPacket {
 public:
  static constexpr size_t kItemSize = 4;

  NackPacket() = default;
  // Parses one 4-byte item.
  explicit NackPacket(const uint8_t* item) { parse(item); }
  NackPacket(const NackPacket&) = default;
  NackPacket& operator=(const NackPacket&) = default;

  // The first number added is the PID; the others must lie 0 to 16 above it.
  void add_sequence_id(uint16_t seq) { sequences_.push_back(seq); }
  // Writes the 4-byte item.
  void build(uint8_t* out) const;
  // Appends the PID and the numbers the bitmask of the 4-byte item marks.
  void parse(const uint8_t* item);
  // Appends the numbers one 4-byte item marks.
  static void append_item(const uint8_t* item, std::vector<uint16_t>& out);
  void get_sequences(std::vector<uint16_t>& out) const;

  static uint16_t bitmask(uint16_t mask, unsigned n) {
    return static_cast<uint16_t>(mask | (1u << n));
  }
  static int get_bit_at(uint16_t mask, unsigned n) { return (mask >> n) & 1; }

 private:
  std::vector<uint16_t> sequences_;
};

class NackCompoundPacket {
 public:
  // Sorts seqs (numerically, so numbers on both sides of a wrap land in
  // separate items) and writes one item per run of numbers that lie within 16
  // of the run's first. Returns the bytes written, or -8 when the next item
  // does not fit in `room` (the items before it stay written).
  static int build(std::vector<uint16_t>& seqs, uint8_t* out, size_t room);
  // One item from the numbers [first, last); 0, or -8 when room is below 4.
  static int make_packet(std::vector<uint16_t>::const_iterator first,
                         std::vector<uint16_t>::const_iterator last, uint8_t* out, size_t room);
  // Appends the numbers of every item to out; false, with out unchanged, when
  // len is not a multiple of 4.
  static bool parse(const uint8_t* bytes, size_t len, std::vector<uint16_t>& out);
  static bool parse_packet(const uint8_t* bytes, size_t len, std::vector<NackPacket>& items);
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_NACK_PACKET_H_
