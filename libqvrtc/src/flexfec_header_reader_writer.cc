#include "libqvrtc/src/flexfec_header_reader_writer.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/forward_error_correction_internal.h"

namespace qvrtc {
namespace {

// This transport covers at most 48 packets per FEC packet; the reader still
// accepts every mask position of the format.
constexpr size_t kMaxMediaPackets = 48;
constexpr size_t kMaxFecPackets = 48;

// Header sizes by the number of mask parts.
constexpr size_t kHeaderSizes[] = {20, 24, 32};
constexpr size_t kBaseHeaderSize = 12;
constexpr size_t kStreamSpecificHeaderSize = 6;
constexpr size_t kPacketMaskOffset = kBaseHeaderSize + kStreamSpecificHeaderSize;
constexpr size_t kMaxHeaderSize = kHeaderSizes[2];

// Compact mask lengths: bits 0-15, 0-47 and 0-111.
constexpr size_t kFlexfecPacketMaskSizes[] = {2, 6, 14};

constexpr uint8_t kRBit = 0x80;
constexpr uint8_t kFBit = 0x40;
constexpr uint8_t kKBit = 0x80;

// Header bytes for a compact mask length.
size_t FlexfecHeaderSize(size_t packet_mask_size) {
  if (packet_mask_size <= kFlexfecPacketMaskSizes[0]) return kHeaderSizes[0];
  if (packet_mask_size <= kFlexfecPacketMaskSizes[1]) return kHeaderSizes[1];
  return kHeaderSizes[2];
}

// Bytes 8-17.
inline void WriteGroupFields(uint32_t media_ssrc, uint16_t seq_num_base, uint8_t* data) {
  // One SSRC (then three reserved bytes), the SSRC, the base sequence number.
  ByteWriter<uint32_t>::WriteBigEndian(&data[8], uint32_t{1} << 24);
  ByteWriter<uint32_t>::WriteBigEndian(&data[12], media_ssrc);
  ByteWriter<uint16_t>::WriteBigEndian(&data[16], seq_num_base);
}

// The mask parts, from byte 18 on.
inline void WriteMaskParts(const uint8_t* packet_mask, size_t packet_mask_size, uint8_t* data) {
  // The parts of the written mask carry the next 15, 31 and 63 packet bits
  // behind their K bit, which marks the last part.
  uint8_t* written_mask = &data[kPacketMaskOffset];
  if (packet_mask_size == internal::kUlpfecPacketMaskSizeLBitSet) {
    // The 48 bits as one word, the first packet's highest.
    const uint64_t bits = ByteReader<uint64_t, 6>::ReadBigEndian(packet_mask);
    ByteWriter<uint16_t>::WriteBigEndian(written_mask, static_cast<uint16_t>(bits >> 33));
    const uint32_t part1 = static_cast<uint32_t>(bits >> 2) & 0x7fffffff;
    if ((bits & 3) == 0) {
      ByteWriter<uint32_t>::WriteBigEndian(&written_mask[2], part1 | uint32_t{kKBit} << 24);
    } else {
      // Bits 46 and 47 lead the third part.
      ByteWriter<uint32_t>::WriteBigEndian(&written_mask[2], part1);
      const uint64_t part2 = uint64_t{kKBit | (bits & 3) << 5} << 56;
      ByteWriter<uint64_t>::WriteBigEndian(&written_mask[6], part2);
    }
  } else if (packet_mask_size == internal::kUlpfecPacketMaskSizeLBitClear) {
    const uint16_t part0 = ByteReader<uint16_t>::ReadBigEndian(packet_mask);
    if ((part0 & 1) == 0) {
      ByteWriter<uint16_t>::WriteBigEndian(written_mask,
                                           static_cast<uint16_t>(kKBit << 8 | part0 >> 1));
    } else {
      // Bit 15 leads the second part.
      ByteWriter<uint16_t>::WriteBigEndian(written_mask, static_cast<uint16_t>(part0 >> 1));
      ByteWriter<uint32_t>::WriteBigEndian(&written_mask[2], uint32_t{kKBit | 0x40} << 24);
    }
  }
}

}  // namespace

FlexfecHeaderReader::FlexfecHeaderReader() : FecHeaderReader(kMaxMediaPackets, kMaxFecPackets) {}
FlexfecHeaderReader::~FlexfecHeaderReader() = default;

bool FlexfecHeaderReader::ReadFecHeader(
    ForwardErrorCorrection::ReceivedFecPacket* fec_packet) const {
  ForwardErrorCorrection::Packet* packet = fec_packet->pkt.get();
  if (packet == nullptr) return false;
  const size_t length = packet->length;
  if (length <= kPacketMaskOffset || length > sizeof(packet->data)) return false;
  uint8_t* data = packet->data;
  if (data[0] & (kRBit | kFBit)) return false;  // retransmission or fixed masks: not ours
  if (data[8] != 1) return false;               // one protected stream only

  const uint32_t protected_ssrc = ByteReader<uint32_t>::ReadBigEndian(&data[12]);
  const uint16_t seq_num_base = ByteReader<uint16_t>::ReadBigEndian(&data[16]);

  // Check every length before folding anything: a refused packet keeps its
  // bytes.
  if (length < kHeaderSizes[0]) return false;
  const bool k0 = data[18] & kKBit;
  const bool k1 = !k0 && length >= kHeaderSizes[1] && (data[20] & kKBit);
  size_t mask_size;
  if (k0) {
    mask_size = kFlexfecPacketMaskSizes[0];
  } else if (length < kHeaderSizes[1]) {
    return false;
  } else if (k1) {
    mask_size = kFlexfecPacketMaskSizes[1];
  } else if (length < kHeaderSizes[2] || !(data[24] & kKBit)) {
    return false;
  } else {
    mask_size = kFlexfecPacketMaskSizes[2];
  }

  // Fold the K-bit parts into plain bits, part by part, in place.
  uint8_t* mask = &data[kPacketMaskOffset];
  ByteWriter<uint16_t>::WriteBigEndian(
      mask, static_cast<uint16_t>(ByteReader<uint16_t>::ReadBigEndian(mask) << 1));
  if (!k0) {
    // Mask bit 15 sits just after K1.
    if (mask[2] & 0x40) mask[1] |= 0x01;
    ByteWriter<uint32_t>::WriteBigEndian(&mask[2], ByteReader<uint32_t>::ReadBigEndian(&mask[2])
                                                       << 2);
    if (!k1) {
      // Mask bits 46 and 47 sit just after K2.
      mask[5] = static_cast<uint8_t>(mask[5] | ((mask[6] & 0x60) >> 5));
      ByteWriter<uint64_t>::WriteBigEndian(&mask[6], ByteReader<uint64_t>::ReadBigEndian(&mask[6])
                                                         << 3);
    }
  }

  fec_packet->fec_header_size = FlexfecHeaderSize(mask_size);
  fec_packet->protected_ssrc = protected_ssrc;
  fec_packet->seq_num_base = seq_num_base;
  fec_packet->packet_mask_offset = kPacketMaskOffset;
  fec_packet->packet_mask_size = mask_size;
  fec_packet->protection_length = length - fec_packet->fec_header_size;
  return true;
}

FlexfecHeaderWriter::FlexfecHeaderWriter()
    : FecHeaderWriter(kMaxMediaPackets, kMaxFecPackets, kMaxHeaderSize) {}
FlexfecHeaderWriter::~FlexfecHeaderWriter() = default;

size_t FlexfecHeaderWriter::MinPacketMaskSize(const uint8_t* packet_mask,
                                              size_t packet_mask_size) const {
  if (packet_mask_size == internal::kUlpfecPacketMaskSizeLBitClear &&
      (packet_mask[1] & 0x01) == 0) {
    return kFlexfecPacketMaskSizes[0];  // bits 0-14 fit the first part
  }
  if (packet_mask_size == internal::kUlpfecPacketMaskSizeLBitClear) {
    return kFlexfecPacketMaskSizes[1];  // bit 15 needs the second part
  }
  if (packet_mask_size == internal::kUlpfecPacketMaskSizeLBitSet && (packet_mask[5] & 0x03) == 0) {
    return kFlexfecPacketMaskSizes[1];  // bits 0-45 fit two parts
  }
  return kFlexfecPacketMaskSizes[2];
}

size_t FlexfecHeaderWriter::FecHeaderSize(size_t packet_mask_size) const {
  return FlexfecHeaderSize(packet_mask_size);
}

void FlexfecHeaderWriter::FinalizeFecHeader(uint32_t media_ssrc, uint16_t seq_num_base,
                                            const uint8_t* packet_mask, size_t packet_mask_size,
                                            ForwardErrorCorrection::Packet* fec_packet) const {
  uint8_t* data = fec_packet->data;
  data[0] &= static_cast<uint8_t>(~(kRBit | kFBit));
  WriteGroupFields(media_ssrc, seq_num_base, data);
  WriteMaskParts(packet_mask, packet_mask_size, data);
}

void FlexfecHeaderWriter::GroupHeaderImage(uint32_t media_ssrc, uint16_t seq_num_base,
                                           uint8_t* keep, uint8_t* group) const {
  // The recovery fields stay, but for R and F.
  memset(keep, 0, kMaxHeaderSize);
  memset(keep, 0xFF, kBaseHeaderSize - 4);
  keep[0] = static_cast<uint8_t>(~(kRBit | kFBit));
  memset(group, 0, kMaxHeaderSize);
  WriteGroupFields(media_ssrc, seq_num_base, group);
}

void FlexfecHeaderWriter::MaskHeaderImage(const uint8_t* packet_mask, size_t packet_mask_size,
                                          uint8_t* image) const {
  memset(image, 0, kMaxHeaderSize);
  WriteMaskParts(packet_mask, packet_mask_size, image);
}

}  // namespace qvrtc
