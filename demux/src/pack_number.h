// The frame number our program streams carry in the stuffing of a pack
// header (its bytes 16 to 19, big-endian, in a 20-byte pack header).
//
// A number whose low three bytes are 00 00 01 would end the stuffing with a
// start-code prefix that runs into the next unit's start code: readers that
// scan for start codes lose that unit. Such a number is written with a
// seventh stuffing byte, 0xFF, behind it (a 21-byte pack header); the
// readers take it from there too.
#ifndef QV_DEMUX_SRC_PACK_NUMBER_H_
#define QV_DEMUX_SRC_PACK_NUMBER_H_

#include <stdint.h>

namespace qv::demux {

inline bool PackNumberEndsInPrefix(uint32_t number) { return (number & 0xFFFFFF) == 1; }

// The number of a whole pack header of `length` bytes (14 + its stuffing),
// when it carries one.
inline bool PackFrameNumber(const uint8_t* p, uint32_t length, uint32_t* number) {
  if (length != 20 && length != 21) return false;
  const uint32_t n = static_cast<uint32_t>(p[16]) << 24 | static_cast<uint32_t>(p[17]) << 16 |
                     static_cast<uint32_t>(p[18]) << 8 | p[19];
  if (length == 21 && (p[20] != 0xFF || !PackNumberEndsInPrefix(n))) return false;
  *number = n;
  return true;
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_PACK_NUMBER_H_
