// The frame number our program streams carry in the stuffing of a pack
// header (its bytes 16 to 19, big-endian, in a 20-byte pack header).
//
// Stuffing must never hold a start code (00 00 01): readers that scan for
// start codes take it for a unit of its own (a padding or map unit then
// swallows the real start code behind it, and the picture is lost), and a
// prefix at the very end runs into the next unit's start code. Numbers
// whose four bytes hold 00 00 01 (0x000001xx: frames 256 to 511; xx000001)
// are written with a seventh stuffing byte, 0xFF, between the two zeros and
// the one (a 21-byte pack header):
//   0x000001xx -> 00 00 FF 01 xx      0xXX000001 -> XX 00 00 FF 01
// Files written before this form may hold XX 00 00 01 FF; it is still read.
#ifndef QV_DEMUX_SRC_PACK_NUMBER_H_
#define QV_DEMUX_SRC_PACK_NUMBER_H_

#include <stdint.h>

namespace qv::demux {

// Writes the stuffing bytes from byte 16 on for `number` into `out` and
// returns their count: 4 (a 20-byte pack header) or 5 (21 bytes).
inline uint32_t PackNumberBytes(uint32_t number, uint8_t out[5]) {
  const uint8_t b[4] = {static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                        static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  uint32_t escape = 4;  // where the 0xFF goes, 4 for none
  if (b[0] == 0 && b[1] == 0 && b[2] == 1) escape = 2;
  if (b[1] == 0 && b[2] == 0 && b[3] == 1) escape = 3;
  uint32_t n = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (i == escape) out[n++] = 0xFF;
    out[n++] = b[i];
  }
  return n;
}

// The number of a whole pack header of `length` bytes (14 + its stuffing),
// when it carries one.
inline bool PackFrameNumber(const uint8_t* p, uint32_t length, uint32_t* number) {
  if (length == 20) {
    *number = static_cast<uint32_t>(p[16]) << 24 | static_cast<uint32_t>(p[17]) << 16 |
              static_cast<uint32_t>(p[18]) << 8 | p[19];
    return true;
  }
  if (length != 21) return false;
  const uint8_t* s = p + 16;
  if (s[0] == 0 && s[1] == 0 && s[2] == 0xFF && s[3] == 1) {
    *number = 0x100u | s[4];
  } else if (s[1] == 0 && s[2] == 0 && s[3] == 0xFF && s[4] == 1) {
    *number = static_cast<uint32_t>(s[0]) << 24 | 1u;
  } else if (s[1] == 0 && s[2] == 0 && s[3] == 1 && s[4] == 0xFF) {
    *number = static_cast<uint32_t>(s[0]) << 24 | 1u;  // the earlier form
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_PACK_NUMBER_H_
