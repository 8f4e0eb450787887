// The 40-byte media header ("IMQZ") that opens a stream of the conversion:
// one writer for everyone who makes one (the session's target header, the
// push thread's extractor, the extractor's own and the legacy muxer's).
#ifndef QV_FC_VUDEVU_MEDIA_HEADER_H_
#define QV_FC_VUDEVU_MEDIA_HEADER_H_

#include <stdint.h>

namespace VudevU {

constexpr uint32_t kMediaHeaderSize = 40;

struct MediaHeaderFields {
  uint32_t version = 0x0102;  // bytes 4-5
  uint32_t sys_format = 0;    // bytes 8-9
  uint32_t video_codec = 0;   // bytes 10-11
  bool has_audio = false;     // bytes 12-23 stay 0 without audio
  uint32_t audio_codec = 0;
  uint32_t channels = 0;
  uint32_t bits_per_sample = 0;
  uint32_t sample_rate = 0;
  uint32_t bit_rate = 0;
  uint32_t word24 = 0;  // bytes 24-27
};

// Writes all 40 bytes (little-endian fields, the rest 0).
void WriteMediaHeader(uint8_t* header, const MediaHeaderFields& fields);

}  // namespace VudevU

#endif  // QV_FC_VUDEVU_MEDIA_HEADER_H_
