// Big-endian fields of the containers and descriptors, over the transport's
// byte readers and writers.
#ifndef QV_DEMUX_SRC_BYTE_ORDER_H_
#define QV_DEMUX_SRC_BYTE_ORDER_H_

#include <stdint.h>

#include "byte_io.h"

namespace qv::demux {

inline uint16_t Get16(const uint8_t* p) { return qvrtc::ByteReader<uint16_t>::ReadBigEndian(p); }
inline uint32_t Get24(const uint8_t* p) { return qvrtc::ByteReader<uint32_t, 3>::ReadBigEndian(p); }
inline uint32_t Get32(const uint8_t* p) { return qvrtc::ByteReader<uint32_t>::ReadBigEndian(p); }
inline void Put16(uint8_t* p, uint16_t v) { qvrtc::ByteWriter<uint16_t>::WriteBigEndian(p, v); }
inline void Put32(uint8_t* p, uint32_t v) { qvrtc::ByteWriter<uint32_t>::WriteBigEndian(p, v); }

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_BYTE_ORDER_H_
