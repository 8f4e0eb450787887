// The fixed packet-mask tables of the FEC engine, for groups of up to 12 media
// packets. Layout of each table: byte 0 is the number of media counts (12);
// then, for m = 1..12, a byte holding m followed, for k = 1..m, by the k rows
// of the mask for m media and k FEC packets, two bytes per row, packet 0 in
// the most significant bit.
#ifndef LIBQVRTC_SRC_FEC_PRIVATE_TABLES_H_
#define LIBQVRTC_SRC_FEC_PRIVATE_TABLES_H_

#include <stddef.h>
#include <stdint.h>

namespace qvrtc {
namespace fec_private_tables {

// 1 + sum over m = 1..12 of (1 + m (m + 1)) bytes.
inline constexpr size_t kPacketMaskTableSize = 741;

// Tuned for independent losses.
extern const uint8_t kPacketMaskRandomTbl[kPacketMaskTableSize];
// Tuned for losses in runs.
extern const uint8_t kPacketMaskBurstyTbl[kPacketMaskTableSize];

}  // namespace fec_private_tables
}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FEC_PRIVATE_TABLES_H_
