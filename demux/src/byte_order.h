// Big-endian fields of the containers and descriptors, over the transport's
// byte readers and writers; little-endian fields of the media stack's own
// headers.
#ifndef QV_DEMUX_SRC_BYTE_ORDER_H_
#define QV_DEMUX_SRC_BYTE_ORDER_H_

#include <stdint.h>

#include "byte_io.h"

namespace qv::demux {

// Reads and writes fixed-width integers at byte pointers, big-endian through the transport's
// helpers and little-endian by shifts. No length is passed, so the caller must make sure the bytes
// are there.
inline uint16_t Get16(const uint8_t* p) { return qvrtc::ByteReader<uint16_t>::ReadBigEndian(p); }
inline uint32_t Get24(const uint8_t* p) { return qvrtc::ByteReader<uint32_t, 3>::ReadBigEndian(p); }
inline uint32_t Get32(const uint8_t* p) { return qvrtc::ByteReader<uint32_t>::ReadBigEndian(p); }
inline void Put16(uint8_t* p, uint16_t v) { qvrtc::ByteWriter<uint16_t>::WriteBigEndian(p, v); }
inline void Put32(uint8_t* p, uint32_t v) { qvrtc::ByteWriter<uint32_t>::WriteBigEndian(p, v); }

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) {
  return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_BYTE_ORDER_H_
