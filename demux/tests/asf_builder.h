// ASF pieces written from the format's description: header objects, data
// packets with several payloads, the simple index.
#ifndef QV_DEMUX_TESTS_ASF_BUILDER_H_
#define QV_DEMUX_TESTS_ASF_BUILDER_H_

#include <stdint.h>

#include <vector>

#include "stream_builder.h"

namespace qv::demux::testing {

// All little-endian.
inline void AsfLe(Bytes* b, uint64_t v, int n) {
  // Lowest byte first: 0x1234 with n = 2 gives 34 12. n may be at most 8, the width of `v`.
  for (int i = 0; i < n; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline const Bytes kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline const Bytes kAsfFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline const Bytes kAsfStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline const Bytes kAsfVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
inline const Bytes kAsfAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
inline const Bytes kAsfDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline const Bytes kAsfSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                      0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
inline const Bytes kAsfOtherObject = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// Both the file properties and the data object size use this, and AsfPacket pads to it.
inline constexpr uint32_t kAsfPacketSize = 200;

// The size field counts the whole object, so 24 is added for the GUID (16) and the size itself
// (8). A body of 10 bytes gives 34.
inline Bytes AsfObject(const Bytes& guid, const Bytes& body) {
  Bytes o = guid;
  AsfLe(&o, 24 + body.size(), 8);
  Append(&o, body);
  return o;
}

// Offsets in the remarks count from the start of the object. The body begins at 24, so 56 zero
// bytes bring the preroll to 80.
inline Bytes AsfFileProperties() {
  Bytes body(80 - 24, 0);
  AsfLe(&body, 3000, 8);            // preroll at offset 80
  AsfLe(&body, 2, 4);               // flags
  AsfLe(&body, kAsfPacketSize, 4);  // minimum packet size at 92
  // The maximum equals the minimum, which means packets of one fixed size.
  AsfLe(&body, kAsfPacketSize, 4);
  AsfLe(&body, 1000000, 4);
  return AsfObject(kAsfFileProperties, body);
}

inline Bytes AsfVideoStream(uint32_t number) {
  Bytes body = kAsfVideoMedia;
  body.resize(body.size() + 16, 0);  // error correction type
  AsfLe(&body, 0, 8);                // time offset
  // 11 bytes stand before the format data: width 4, height 4, one flag byte and the 2-byte format
  // size. The BITMAPINFOHEADER adds 40, in all 51.
  AsfLe(&body, 11 + 40, 4);          // type-specific data length
  AsfLe(&body, 0, 4);
  AsfLe(&body, number, 2);  // flags at 72
  AsfLe(&body, 0, 4);
  AsfLe(&body, 320, 4);  // width at 78
  AsfLe(&body, 240, 4);  // height at 82
  body.push_back(2);
  AsfLe(&body, 40, 2);  // format data size at 87
  AsfLe(&body, 40, 4);  // BITMAPINFOHEADER
  AsfLe(&body, 320, 4);
  AsfLe(&body, 240, 4);
  AsfLe(&body, 1, 2);
  AsfLe(&body, 24, 2);
  Append(&body, {'H', '2', '6', '4'});
  // The fields written so far take 20 of the header's 40 bytes; zeros fill the rest.
  body.resize(body.size() + 20, 0);
  return AsfObject(kAsfStreamProperties, body);
}

inline Bytes AsfAudioStream(uint32_t number) {
  Bytes body = kAsfAudioMedia;
  body.resize(body.size() + 16, 0);
  AsfLe(&body, 0, 8);
  // The length of the WAVEFORMATEX below, including its final 2-byte extra size: 2 + 2 + 4 + 4 + 2
  // + 2 + 2 = 18.
  AsfLe(&body, 18, 4);
  AsfLe(&body, 0, 4);
  AsfLe(&body, number, 2);
  AsfLe(&body, 0, 4);
  AsfLe(&body, 6, 2);     // A-law
  AsfLe(&body, 1, 2);     // channels
  AsfLe(&body, 8000, 4);  // sample rate
  // 8000 samples of one channel at 8 bits make 8000 bytes.
  AsfLe(&body, 8000, 4);  // bytes per second
  AsfLe(&body, 1, 2);
  AsfLe(&body, 8, 2);  // bits per sample
  AsfLe(&body, 0, 2);
  return AsfObject(kAsfStreamProperties, body);
}

// Returns the header object and the opening of the data object behind it, so packets can be
// appended directly. The audio stream keeps number 2 when the video stream is left out.
inline Bytes AsfHeader(bool video) {
  Bytes objects = AsfFileProperties();
  if (video) Append(&objects, AsfVideoStream(1));
  Append(&objects, AsfAudioStream(2));
  Append(&objects, AsfObject(kAsfOtherObject, Bytes(10, 0)));
  Bytes h = kAsfHeader;
  // 30 is the fixed part: GUID 16, size 8, object count 4 and two reserved bytes.
  AsfLe(&h, 30 + objects.size(), 8);
  AsfLe(&h, 3, 4);
  h.push_back(1);
  h.push_back(2);
  Append(&h, objects);
  Bytes data = kAsfDataObject;
  // The data object opens with 50 bytes: GUID 16, size 8, file id 16, packet count 8 and two
  // reserved. With three packets of 200 the size is 650.
  AsfLe(&data, 50 + 3 * kAsfPacketSize, 8);
  data.resize(data.size() + 16, 0);
  AsfLe(&data, 3, 8);
  data.push_back(1);
  data.push_back(1);
  Append(&h, data);
  return h;
}

struct AsfPayload {
  uint8_t stream;  // bit 7: key frame
  uint32_t object_size;
  uint32_t time;
  Bytes data;
  // From 8 up, the replicated data starts with object size and time. Smaller values write zeros
  // instead, for the refusal tests.
  uint32_t replicated = 8;
  uint32_t offset = 0;  // within the media object
};

// One packet with several payloads (byte lengths) and padding to the size.
inline Bytes AsfPacket(const std::vector<AsfPayload>& payloads) {
  // The high bit marks error correction data as present, and the low four bits give its length, 2.
  Bytes p = {0x82, 0, 0};  // error correction data
  const bool multiple = payloads.size() > 1;
  p.push_back(static_cast<uint8_t>(0x10 | (multiple ? 1 : 0)));  // padding length: 2 bytes
  p.push_back(0x5D);  // replicated 1 byte, offset 4, object number 1, stream number 1
  // The padding is known only after the payloads are written, so its place is remembered and
  // filled at the end.
  const size_t padding_at = p.size();
  AsfLe(&p, 0, 2);
  AsfLe(&p, 1000, 4);                                                       // send time
  AsfLe(&p, 40, 2);                                                         // duration
  // The low six bits hold the number of payloads: three give 0x83.
  if (multiple) p.push_back(static_cast<uint8_t>(0x80 | payloads.size()));  // 2-byte lengths
  for (const AsfPayload& pl : payloads) {
    p.push_back(pl.stream);
    p.push_back(1);
    AsfLe(&p, pl.offset, 4);
    p.push_back(static_cast<uint8_t>(pl.replicated));
    if (pl.replicated >= 8) {
      AsfLe(&p, pl.object_size, 4);
      AsfLe(&p, pl.time, 4);
      p.resize(p.size() + pl.replicated - 8, 0);
    } else {
      p.resize(p.size() + pl.replicated, 0);
    }
    // A single payload carries no length of its own; it reaches up to the padding.
    if (multiple) AsfLe(&p, pl.data.size(), 2);
    Append(&p, pl.data);
  }
  // The payloads must fit the packet, as this subtraction is unsigned. A single payload of 40
  // bytes gives 13 + 15 + 40 = 68 and padding 132. The padding stays below 200, so its low byte is
  // enough.
  const size_t padding = kAsfPacketSize - p.size();
  p[padding_at] = static_cast<uint8_t>(padding);
  p.resize(kAsfPacketSize, 0);
  return p;
}

// 64 bytes in all. The tests put it behind the packets and expect the end result there.
inline Bytes AsfIndex() {
  Bytes body(40, 0);
  return AsfObject(kAsfSimpleIndex, body);
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_ASF_BUILDER_H_
