// CRC-32/MPEG-2 (ISO/IEC 13818-1 Annex A): polynomial 0x04C11DB7, initial
// all ones, no reflection, no final complement. The PS/TS tables and the
// watermark-information key use it.
#ifndef QV_DEMUX_SRC_CRC32_MPEG2_H_
#define QV_DEMUX_SRC_CRC32_MPEG2_H_

#include <stddef.h>
#include <stdint.h>

namespace qv::demux {

inline uint32_t Crc32Mpeg2(const uint8_t* p, size_t n) {
  static const struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        v[i] = c;
      }
    }
  } table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

}  // namespace qv::demux

#endif  // QV_DEMUX_SRC_CRC32_MPEG2_H_
