/*
 * Lays a media header out as fixed little-endian bytes in the caller's buffer, independent of the
 * host's byte order.
 */
#include <string.h>

#include "vudevu_media_header.h"

namespace VudevU {

namespace {

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

}  // namespace

void WriteMediaHeader(uint8_t* header, const MediaHeaderFields& f) {
  memset(header, 0, kMediaHeaderSize);
  memcpy(header, "IMQZ", 4);
  PutLe16(header + 4, f.version);
  PutLe16(header + 8, f.sys_format);
  PutLe16(header + 10, f.video_codec);
  // Without audio, bytes 12 to 23 keep the zeros written by the memset, so stale buffer contents
  // never reach the header.
  if (f.has_audio) {
    PutLe16(header + 12, f.audio_codec);
    header[14] = static_cast<uint8_t>(f.channels);
    header[15] = static_cast<uint8_t>(f.bits_per_sample);
    PutLe32(header + 16, f.sample_rate);
    PutLe32(header + 20, f.bit_rate);
  }
  PutLe32(header + 24, f.word24);
}

}  // namespace VudevU
