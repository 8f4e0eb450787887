/*
 * Builds the bit masks that say which media packets each FEC packet covers, and rebuilds them
 * column by column when zero columns have to go in. GeneratePacketMasks asks a PacketMaskTable for
 * rows and copies them into the caller's buffer; with unequal protection it may ask twice, for the
 * important packets and then for the whole group. CopyColumn and InsertZeroColumns work on the
 * same half-filled bytes: bits enter at the right and are pushed left, so new columns must be
 * produced in ascending order.
 */
#include "libqvrtc/src/forward_error_correction_internal.h"

#include <string.h>

#include <algorithm>

#include "libqvrtc/src/fec_private_tables.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace internal {
namespace {

constexpr char kFile[] = "libqvrtc/src/forward_error_correction_internal";

// Largest group the fixed tables serve.
constexpr size_t kMaxTableMediaPackets = 12;

// Copies `num_rows` rows of `sub_mask_bytes` into rows of `num_mask_bytes`,
// leaving the rest of each wider row as it was.
void FitSubMask(size_t num_mask_bytes, size_t sub_mask_bytes, size_t num_rows,
                const uint8_t* sub_mask, uint8_t* packet_mask) {
  if (num_mask_bytes == sub_mask_bytes) {
    memcpy(packet_mask, sub_mask, num_rows * sub_mask_bytes);
    return;
  }
  // Only the front of each wider row is written: with 2-byte rows going into 6-byte ones, row 1
  // moves from byte 2 to byte 6 and bytes 8 to 11 keep the caller's zeros, which leaves the later
  // packets uncovered.
  for (size_t row = 0; row < num_rows; ++row)
    memcpy(packet_mask + row * num_mask_bytes, sub_mask + row * sub_mask_bytes, sub_mask_bytes);
}

// FEC packets given to the important packets alone: at most half of them, and
// none when a single FEC packet has to cover a group mostly of other packets.
size_t SetProtectionAllocation(size_t num_media_packets, size_t num_fec_packets,
                               size_t num_imp_media_packets) {
  // The cast rounds down, so 5 FEC packets allow 2 and a single one allows 0.
  const size_t max_for_important = static_cast<size_t>(0.5 * num_fec_packets);
  // The minimum also keeps the later LookUp within its rule that FEC packets never outnumber the
  // media packets they cover.
  size_t num_fec_for_imp = std::min(num_imp_media_packets, max_for_important);
  if (num_fec_packets == 1 && num_media_packets > 2 * num_imp_media_packets) num_fec_for_imp = 0;
  return num_fec_for_imp;
}

}  // namespace

ArrayView<const uint8_t> LookUpInFecTable(const uint8_t* table, size_t media_packet_index,
                                          size_t fec_index) {
  QV_CHECK(media_packet_index < table[0], kFile);
  QV_CHECK(fec_index <= media_packet_index, kFile);
  const uint8_t* entry = table + 1;
  size_t row_size = kUlpfecPacketMaskSizeLBitClear;
  for (size_t i = 0; i < media_packet_index; ++i) {
    // Entries from index 16 (17 media packets) on have 6-byte rows, so the width changes while
    // walking over them.
    if (i == kUlpfecMaxMediaPacketsLBitClear) row_size = kUlpfecPacketMaskSizeLBitSet;
    const size_t count = *entry++;
    // Entry j (1-based) holds j rows.
    entry += row_size * count * (count + 1) / 2;
  }
  // The loop stops before the wanted entry, so for index 16 itself it has not switched the width
  // yet.
  if (media_packet_index == kUlpfecMaxMediaPacketsLBitClear)
    row_size = kUlpfecPacketMaskSizeLBitSet;
  ++entry;  // count of FEC entries for this media count
  // Skips the smaller row sets: for fec_index 2 these hold 1 + 2 = 3 rows, 6 bytes at 2 bytes a
  // row, and the view returned covers the next 3 rows.
  entry += row_size * fec_index * (fec_index + 1) / 2;
  return MakeArrayView(entry, (fec_index + 1) * row_size);
}

PacketMaskTable::PacketMaskTable(FecMaskType fec_mask_type, size_t num_media_packets)
    : table_(PickTable(fec_mask_type, num_media_packets)) {}

// The choice is made once, from the count given at construction. An object made for 20 packets
// holds the random table whatever the mask type, so a LookUp for 5 of them reads random rows too.
const uint8_t* PacketMaskTable::PickTable(FecMaskType fec_mask_type, size_t num_media_packets) {
  if (fec_mask_type != kFecMaskRandom && num_media_packets <= kMaxTableMediaPackets)
    return fec_private_tables::kPacketMaskBurstyTbl;
  return fec_private_tables::kPacketMaskRandomTbl;
}

ArrayView<const uint8_t> PacketMaskTable::LookUp(size_t num_media_packets, size_t num_fec_packets) {
  QV_CHECK(num_media_packets >= 1 && num_media_packets <= kUlpfecMaxMediaPackets, kFile);
  QV_CHECK(num_fec_packets >= 1 && num_fec_packets <= num_media_packets, kFile);
  if (num_media_packets <= kMaxTableMediaPackets)
    return LookUpInFecTable(table_, num_media_packets - 1, num_fec_packets - 1);

  // Interleaved: media packet j is covered by FEC packet j % k alone.
  const size_t mask_length = PacketMaskSize(num_media_packets);
  // The bits below are ORed in, so rows left by an earlier LookUp must be cleared first.
  memset(fec_packet_mask_, 0, num_fec_packets * mask_length);
  for (size_t j = 0, row = 0; j < num_media_packets; ++j) {
    // With 20 media and 3 FEC packets, packet 10 falls to row 1: byte 1 * 6 + 1 = 7, bit 0x80 >> 2
    // = 0x20.
    fec_packet_mask_[row * mask_length + j / 8] |= static_cast<uint8_t>(0x80 >> (j % 8));
    if (++row == num_fec_packets) row = 0;  // j % num_fec_packets without a division per bit
  }
  return MakeArrayView<const uint8_t>(fec_packet_mask_, num_fec_packets * mask_length);
}

void GeneratePacketMasks(size_t num_media_packets, size_t num_fec_packets,
                         size_t num_imp_media_packets, bool use_unequal_protection,
                         PacketMaskTable* mask_table, uint8_t* packet_mask) {
  QV_CHECK(num_media_packets > 0, kFile);
  QV_CHECK(num_fec_packets <= num_media_packets && num_fec_packets > 0, kFile);
  QV_CHECK(num_imp_media_packets <= num_media_packets, kFile);
  const size_t num_mask_bytes = PacketMaskSize(num_media_packets);

  if (!use_unequal_protection || num_imp_media_packets == 0) {
    ArrayView<const uint8_t> mask = mask_table->LookUp(num_media_packets, num_fec_packets);
    memcpy(packet_mask, mask.data(), mask.size());
    return;
  }

  const size_t num_fec_for_imp =
      SetProtectionAllocation(num_media_packets, num_fec_packets, num_imp_media_packets);
  if (num_fec_for_imp > 0) {
    ArrayView<const uint8_t> mask = mask_table->LookUp(num_imp_media_packets, num_fec_for_imp);
    // Copied before the second LookUp, which may reuse the scratch area this view points into.
    FitSubMask(num_mask_bytes, PacketMaskSize(num_imp_media_packets), num_fec_for_imp, mask.data(),
               packet_mask);
  }
  // The remaining rows overlap: they cover the whole group, important packets
  // included.
  const size_t num_fec_remaining = num_fec_packets - num_fec_for_imp;
  if (num_fec_remaining > 0) {
    ArrayView<const uint8_t> mask = mask_table->LookUp(num_media_packets, num_fec_remaining);
    // With 20 packets, 5 of them important, and 4 FEC packets, rows 0 and 1 serve the important
    // ones and these two start at byte 12.
    FitSubMask(num_mask_bytes, num_mask_bytes, num_fec_remaining, mask.data(),
               packet_mask + num_fec_for_imp * num_mask_bytes);
  }
}

void InsertZeroColumns(size_t num_zeros, uint8_t* new_mask, size_t new_mask_bytes,
                       size_t num_fec_packets, size_t new_bit_index) {
  // Stops at the byte's end: 10 zeros at bit 3 shift by 4, which brings column 0 to the top bit.
  // Zeros reaching into later bytes are not written, so those bytes must already be zero.
  const size_t shift = std::min<size_t>(num_zeros, 7 - new_bit_index % 8);
  for (size_t row = 0; row < num_fec_packets; ++row) {
    uint8_t& byte = new_mask[row * new_mask_bytes + new_bit_index / 8];
    byte = static_cast<uint8_t>(byte << shift);
  }
}

void CopyColumn(uint8_t* new_mask, size_t new_mask_bytes, uint8_t* old_mask, size_t old_mask_bytes,
                size_t num_fec_packets, size_t new_bit_index, size_t old_bit_index) {
  for (size_t row = 0; row < num_fec_packets; ++row) {
    uint8_t& new_byte = new_mask[row * new_mask_bytes + new_bit_index / 8];
    uint8_t& old_byte = old_mask[row * old_mask_bytes + old_bit_index / 8];
    // The source bit is always the top one, since earlier calls have shifted the old byte left.
    // Old columns must therefore be copied in order from bit 0, and the old mask is used up.
    new_byte = static_cast<uint8_t>(new_byte | ((old_byte & 0x80) >> 7));
    // Makes room for the next column, except after the byte's last one, where a shift would push
    // column 0 out. A byte that ends early stays short of its final place until InsertZeroColumns
    // fills it: after column 3, four zeros at bit 4 shift it by the remaining 3.
    if (new_bit_index % 8 != 7) new_byte = static_cast<uint8_t>(new_byte << 1);
    old_byte = static_cast<uint8_t>(old_byte << 1);
  }
}

}  // namespace internal
}  // namespace qvrtc
