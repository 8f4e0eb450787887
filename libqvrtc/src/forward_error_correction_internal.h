// Packet masks of the FEC engine: which media packets of a group each FEC
// packet covers. A mask is k rows (one per FEC packet) of PacketMaskSize(m)
// bytes; media packet j of the group is bit 7 - (j % 8) of byte j / 8 of a
// row. Up to 12 media packets the rows come from the fixed random or burst
// tables; above that packet j goes to FEC packet j % k (interleaving).
#ifndef LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_INTERNAL_H_
#define LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/common/array_view.h"

namespace qvrtc {

// Which fixed table serves groups of up to 12 media packets.
enum FecMaskType {
  kFecMaskRandom = 0,
  kFecMaskBursty = 1,
};

namespace internal {

// Row widths of the compact masks: up to 16 packets, and up to 48.
inline constexpr size_t kUlpfecPacketMaskSizeLBitClear = 2;
inline constexpr size_t kUlpfecPacketMaskSizeLBitSet = 6;
inline constexpr size_t kUlpfecMaxMediaPacketsLBitClear = 16;
// Most media (and FEC) packets one mask can describe.
inline constexpr size_t kUlpfecMaxMediaPackets = 48;
inline constexpr size_t kFecMaxMaskBytes = kUlpfecMaxMediaPackets * kUlpfecPacketMaskSizeLBitSet;

// Bytes per mask row for a group spanning `num_packets` sequence numbers.
constexpr size_t PacketMaskSize(size_t num_packets) {
  return num_packets <= kUlpfecMaxMediaPacketsLBitClear ? kUlpfecPacketMaskSizeLBitClear
                                                        : kUlpfecPacketMaskSizeLBitSet;
}

// The k rows stored for (media_packet_index + 1, fec_index + 1) in one of the
// fixed tables. Both indices must lie inside the table.
ArrayView<const uint8_t> LookUpInFecTable(const uint8_t* table, size_t media_packet_index,
                                          size_t fec_index);

// Masks for one encoding: reads the fixed table in place, builds larger masks
// in its own scratch area. Views it hands out live as long as the object and
// until its next LookUp.
class PacketMaskTable {
 public:
  PacketMaskTable(FecMaskType fec_mask_type, size_t num_media_packets);

  // The k rows for m media and k FEC packets, 1 <= k <= m <= 48.
  ArrayView<const uint8_t> LookUp(size_t num_media_packets, size_t num_fec_packets);

 private:
  static const uint8_t* PickTable(FecMaskType fec_mask_type, size_t num_media_packets);

  const uint8_t* table_;
  uint8_t fec_packet_mask_[kFecMaxMaskBytes];
};

// Fills `packet_mask` (zeroed by the caller, at least
// num_fec_packets * PacketMaskSize(num_media_packets) bytes) with the rows for
// the group. With unequal protection the first rows protect only the first
// `num_imp_media_packets` packets; the rest cover the whole group.
// 1 <= num_fec_packets <= num_media_packets <= 48 and
// num_imp_media_packets <= num_media_packets.
void GeneratePacketMasks(size_t num_media_packets, size_t num_fec_packets,
                         size_t num_imp_media_packets, bool use_unequal_protection,
                         PacketMaskTable* mask_table, uint8_t* packet_mask);

// Shifts `num_zeros` zero columns into every row at bit `new_bit_index`, as far
// as the current byte reaches.
void InsertZeroColumns(size_t num_zeros, uint8_t* new_mask, size_t new_mask_bytes,
                       size_t num_fec_packets, size_t new_bit_index);

// Appends column `old_bit_index` of the old mask to the new mask at
// `new_bit_index`: it enters at the right of the current byte and moves left
// as later columns come in.
void CopyColumn(uint8_t* new_mask, size_t new_mask_bytes, uint8_t* old_mask, size_t old_mask_bytes,
                size_t num_fec_packets, size_t new_bit_index, size_t old_bit_index);

}  // namespace internal
}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_INTERNAL_H_
