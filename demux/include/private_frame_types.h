// Which private types the demux handle reads, and how much of a private
// unit's head it leaves out of the data it hands out. A writer that wants its
// private frames read back checks them here.
#ifndef QV_DEMUX_PRIVATE_FRAME_TYPES_H_
#define QV_DEMUX_PRIVATE_FRAME_TYPES_H_

#include <stdint.h>

namespace qv::demux {

// Watermark information (decrypted against its picture).
constexpr uint32_t kPrivateWatermark = 2;
// Point-of-sale text (decrypted when its sub-type asks for it).
constexpr uint32_t kPrivatePos = 7;

// True for the watermark and point-of-sale types and for the types whose
// header is only read; every other type is refused.
bool ReadsPrivateType(uint32_t type);

// Bytes of the unit (its 4-byte head included) in front of the data handed
// out, when the caller did not ask for whole units.
uint32_t PrivateHeadBytes(uint32_t type);

}  // namespace qv::demux

#endif  // QV_DEMUX_PRIVATE_FRAME_TYPES_H_
