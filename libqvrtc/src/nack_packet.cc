/*
 * Converts lists of lost sequence numbers into 4-byte NACK items and back. Building sorts the
 * caller's list, cuts it into runs that one item can cover and has a temporary NackPacket pack
 * each run. Parsing checks the length first and then reads item by item, either flat into one
 * number list or as one object per item. Both parsing paths end in append_item(), so they expand a
 * bitmask in the same way.
 */
#include "libqvrtc/src/nack_packet.h"

#include <algorithm>

#include "libqvrtc/src/common/byte_io.h"

namespace qvrtc {
namespace {
constexpr int kNoRoom = -8;
// A BLP covers the 16 numbers after its PID.
constexpr int kMaxItemSpan = 16;
}  // namespace

// With 100, 101 and 116 added, the PID is 100 and bits 0 and 15 are set, so the BLP is 0x8001.
void NackPacket::build(uint8_t* out) const {
  uint16_t pid = sequences_.empty() ? 0 : sequences_.front();
  uint16_t blp = 0;
  for (size_t i = 1; i < sequences_.size(); ++i) {
    // The cast back to 16 bits lets the distance wrap with the sequence numbers: 2 after a PID of
    // 65535 gives 3.
    const uint16_t distance = static_cast<uint16_t>(sequences_[i] - pid);
    // A repeat of the PID has distance 0 and needs no bit; without the lower bound it would reach
    // bitmask() with a shift count far past 31.
    if (distance >= 1 && distance <= kMaxItemSpan) blp = bitmask(blp, distance - 1);
  }
  ByteWriter<uint16_t>::WriteBigEndian(out, pid);
  ByteWriter<uint16_t>::WriteBigEndian(out + 2, blp);
}

void NackPacket::parse(const uint8_t* item) { append_item(item, sequences_); }

void NackPacket::append_item(const uint8_t* item, std::vector<uint16_t>& out) {
  const uint16_t pid = ByteReader<uint16_t>::ReadBigEndian(item);
  const uint16_t blp = ByteReader<uint16_t>::ReadBigEndian(item + 2);
  out.push_back(pid);
  for (unsigned i = 0; i < 16; ++i) {
    if (get_bit_at(blp, i)) out.push_back(static_cast<uint16_t>(pid + i + 1));
  }
}

void NackPacket::get_sequences(std::vector<uint16_t>& out) const {
  out.insert(out.end(), sequences_.begin(), sequences_.end());
}

int NackCompoundPacket::build(std::vector<uint16_t>& seqs, uint8_t* out, size_t room) {
  if (seqs.empty()) return 0;
  std::sort(seqs.begin(), seqs.end());
  size_t written = 0;
  auto first = seqs.cbegin();
  for (auto it = first + 1;; ++it) {
    // The difference is an int and does not wrap: sorted 10, 12, 26, 27 gives one item for 10 to
    // 26 (difference 16) and a second for 27. The end is tested first because it must not be
    // dereferenced, and reaching it writes out the last run.
    if (it != seqs.cend() && *it - *first <= kMaxItemSpan) continue;
    if (make_packet(first, it, out + written, room - written) != 0) return kNoRoom;
    written += NackPacket::kItemSize;
    if (it == seqs.cend()) break;
    first = it;
  }
  return static_cast<int>(written);
}

int NackCompoundPacket::make_packet(std::vector<uint16_t>::const_iterator first,
                                    std::vector<uint16_t>::const_iterator last, uint8_t* out,
                                    size_t room) {
  if (room < NackPacket::kItemSize) return kNoRoom;
  NackPacket item;
  for (auto it = first; it != last; ++it) item.add_sequence_id(*it);
  item.build(out);
  return 0;
}

bool NackCompoundPacket::parse(const uint8_t* bytes, size_t len, std::vector<uint16_t>& out) {
  if (len % NackPacket::kItemSize != 0) return false;
  // Straight into the list, sized once: the receive path makes no item
  // objects.
  size_t count = out.size();
  for (size_t offset = 0; offset < len; offset += NackPacket::kItemSize) {
    // An item yields its PID plus one number per set BLP bit: a BLP of 0x8001 counts as 3.
    count += 1 + __builtin_popcount(ByteReader<uint16_t>::ReadBigEndian(bytes + offset + 2));
  }
  out.reserve(count);
  for (size_t offset = 0; offset < len; offset += NackPacket::kItemSize) {
    NackPacket::append_item(bytes + offset, out);
  }
  return true;
}

bool NackCompoundPacket::parse_packet(const uint8_t* bytes, size_t len,
                                      std::vector<NackPacket>& items) {
  if (len % NackPacket::kItemSize != 0) return false;
  for (size_t offset = 0; offset < len; offset += NackPacket::kItemSize) {
    items.emplace_back(bytes + offset);
  }
  return true;
}

}  // namespace qvrtc
