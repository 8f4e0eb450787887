// JT/T 1078 media packets written from the standard's layout, 2016 and 2019
// editions, and the length-prefixed runs the engine reads.
#ifndef QV_DEMUX_TESTS_JT1078_BUILDER_H_
#define QV_DEMUX_TESTS_JT1078_BUILDER_H_

#include <stdint.h>

#include <vector>

#include "stream_builder.h"

namespace qv::demux::testing {

struct JtPacket {
  uint32_t payload_type = 98;
  bool marker = false;
  uint32_t seq = 0;
  uint32_t data_type = 0;  // 0 I, 1 P, 2 B, 3 audio, 4 transparent
  uint32_t subpackage = 0;
  uint64_t timestamp = 0;
  Bytes body;
};

inline Bytes JtPacketBytes(const JtPacket& j, bool v2019) {
  Bytes p = {0x30,
             0x31,
             0x63,
             0x64,
             0x81,
             static_cast<uint8_t>((j.marker ? 0x80 : 0) | j.payload_type),
             static_cast<uint8_t>(j.seq >> 8),
             static_cast<uint8_t>(j.seq)};
  const size_t sim = v2019 ? 10 : 6;
  for (size_t i = 0; i < sim; ++i) p.push_back(static_cast<uint8_t>(0x10 + i));
  p.push_back(1);  // logical channel
  p.push_back(static_cast<uint8_t>((j.data_type << 4) | j.subpackage));
  if (j.data_type <= 3) {
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(j.timestamp >> (8 * i)));
  }
  if (j.data_type <= 2) {
    p.push_back(0);
    p.push_back(40);  // last I frame interval
    p.push_back(0);
    p.push_back(40);  // last frame interval
  }
  p.push_back(static_cast<uint8_t>(j.body.size() >> 8));
  p.push_back(static_cast<uint8_t>(j.body.size()));
  Append(&p, j.body);
  return p;
}

inline Bytes LengthPrefixed(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& p : packets) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    Append(&out, p);
  }
  return out;
}

// A frame cut into packets of at most `piece` body bytes: subpackage marks
// 1 first, 3 middle, 2 last (0 when whole), the marker on the last.
inline std::vector<Bytes> JtFrame(const Bytes& frame, uint32_t payload_type, uint32_t data_type,
                                  uint64_t timestamp, uint32_t* seq, bool v2019,
                                  size_t piece = 900) {
  std::vector<Bytes> packets;
  for (size_t at = 0; at < frame.size() || at == 0; at += piece) {
    const size_t n = std::min(piece, frame.size() - at);
    JtPacket j;
    j.payload_type = payload_type;
    j.seq = (*seq)++ & 0xFFFF;
    j.data_type = data_type;
    const bool first = at == 0;
    const bool last = at + n >= frame.size();
    j.subpackage = first && last ? 0 : first ? 1 : last ? 2 : 3;
    j.marker = last;
    j.timestamp = timestamp;
    j.body.assign(frame.begin() + at, frame.begin() + at + n);
    packets.push_back(JtPacketBytes(j, v2019));
    if (frame.empty()) break;
  }
  return packets;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_JT1078_BUILDER_H_
