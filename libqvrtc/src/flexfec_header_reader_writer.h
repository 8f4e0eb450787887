// The FlexFEC header at the start of every FEC packet's RTP payload
// (big-endian):
//
//   0      R F P X CC recovery (R and F always 0)
//   1      M and PT recovery
//   2-3    length recovery: XOR of (packet length - 12)
//   4-7    timestamp recovery
//   8      SSRC count (1)     9-11 reserved
//   12-15  protected SSRC
//   16-17  base sequence number
//   18-19  K0 + mask bits 0-14
//   20-23  K1 + mask bits 15-45     (when K0 = 0)
//   24-31  K2 + mask bits 46-108    (when K0 = K1 = 0)
//
// A K bit of 1 ends the mask, so the header is 20, 24 or 32 bytes. Mask bit i
// set: the packet with sequence number base + i is covered. The engine uses
// compact masks (forward_error_correction_internal.h: 2 or 6 bytes of plain
// bits); the writer spreads them over the K-bit parts, the reader folds them
// back in place.
#ifndef LIBQVRTC_SRC_FLEXFEC_HEADER_READER_WRITER_H_
#define LIBQVRTC_SRC_FLEXFEC_HEADER_READER_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include "libqvrtc/src/forward_error_correction.h"

namespace qvrtc {

class FlexfecHeaderReader : public FecHeaderReader {
 public:
  FlexfecHeaderReader();
  ~FlexfecHeaderReader() override;

  // The record's packet holds the FEC packet's RTP payload. On success the
  // compact mask (2, 6 or 14 bytes) replaces the mask parts at offset 18, so
  // the buffer is no longer a well-formed FlexFEC header. False, with the
  // record's fields untouched: truncated, R or F set, an SSRC count other
  // than 1, or no closing K bit.
  bool ReadFecHeader(ForwardErrorCorrection::ReceivedFecPacket* fec_packet) const override;
};

class FlexfecHeaderWriter : public FecHeaderWriter {
 public:
  FlexfecHeaderWriter();
  ~FlexfecHeaderWriter() override;

  // 2, 6 or 14: the compact length whose header form holds every set bit.
  size_t MinPacketMaskSize(const uint8_t* packet_mask, size_t packet_mask_size) const override;
  // 20, 24 or 32.
  size_t FecHeaderSize(size_t packet_mask_size) const override;
  // Writes R, F and bytes 8 onwards of the header; the recovery fields and the
  // payload are already in place. packet_mask_size is 2 or 6.
  void FinalizeFecHeader(uint32_t media_ssrc, uint16_t seq_num_base, const uint8_t* packet_mask,
                         size_t packet_mask_size,
                         ForwardErrorCorrection::Packet* fec_packet) const override;
  void GroupHeaderImage(uint32_t media_ssrc, uint16_t seq_num_base, uint8_t* keep,
                        uint8_t* group) const override;
  void MaskHeaderImage(const uint8_t* packet_mask, size_t packet_mask_size,
                       uint8_t* image) const override;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FLEXFEC_HEADER_READER_WRITER_H_
