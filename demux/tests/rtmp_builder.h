// RTMP chunk streams written from the protocol's layout.
#ifndef QV_DEMUX_TESTS_RTMP_BUILDER_H_
#define QV_DEMUX_TESTS_RTMP_BUILDER_H_

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "stream_builder.h"

namespace qv::demux::testing {

// An RTMP message cut into chunks: the first with a header of `format`,
// continuations behind 0xC0 | id (and the extended time stamp).
inline Bytes RtmpChunks(uint32_t format, uint32_t id, uint32_t time, uint32_t type,
                        const Bytes& body, uint32_t chunk_size) {
  Bytes out;
  const bool extended = time >= 0xFFFFFF;
  // The id shares this byte with the format, so it must be 2 to 63; 0 and 1 announce longer id
  // forms.
  out.push_back(static_cast<uint8_t>((format << 6) | id));
  auto put24 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  auto put_extended = [&]() {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(time >> (8 * i)));
  };
  // 0xFFFFFF is the escape value: time 0x1000000 is written as FF FF FF here and 01 00 00 00 after
  // the rest of the header.
  if (format <= 2) put24(extended ? 0xFFFFFF : time);
  if (format <= 1) {
    // The length of the whole message, not of this chunk; a reader needs it to know when the
    // continuations end.
    put24(static_cast<uint32_t>(body.size()));
    out.push_back(static_cast<uint8_t>(type));
  }
  if (format == 0) {
    // Message stream id 1, the one little-endian field in the header.
    out.push_back(1);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
  }
  if (extended) put_extended();
  // chunk_size must not be zero, or the loop would not advance. A 300-byte body at 128 gives
  // chunks of 128, 128 and 44.
  for (size_t at = 0; at < body.size(); at += chunk_size) {
    if (at > 0) {
      out.push_back(static_cast<uint8_t>(0xC0 | id));
      if (extended) put_extended();
    }
    const size_t n = std::min<size_t>(chunk_size, body.size() - at);
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
  }
  return out;
}

inline Bytes RtmpH264Nals(const std::vector<Bytes>& nals, bool key) {
  Bytes b = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  for (const Bytes& n : nals) {
    const uint32_t len = static_cast<uint32_t>(n.size());
    // A four-byte big-endian length replaces the start code, so pass bare NAL units: a 3-byte one
    // adds 00 00 00 03 and its bytes.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    Append(&b, n);
  }
  return b;
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_RTMP_BUILDER_H_
