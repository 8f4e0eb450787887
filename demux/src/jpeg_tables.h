// The tables of a JPEG header rebuilt from RTP: the example quantization
// tables of RFC 2435 scaled by Q, and the standard Huffman tables of ITU-T
// T.81 Annex K.3.
#ifndef QV_DEMUX_SRC_JPEG_TABLES_H_
#define QV_DEMUX_SRC_JPEG_TABLES_H_

#include <stdint.h>

// Bytes of the four Huffman tables in one DHT segment, without its marker
// and length.
inline constexpr uint32_t kJpegDhtPayload = 4 * (1 + 16) + 12 + 162 + 12 + 162;

// Luminance DC (class 0, id 0), luminance AC (1, 0), chrominance DC (0, 1)
// and chrominance AC (1, 1); returns kJpegDhtPayload.
uint32_t WriteJpegStandardHuffmanTables(uint8_t* out);

// The luminance and chrominance tables in zigzag order for Q (limited to
// 1-99), 64 bytes each.
void MakeJpegQuantTables(uint32_t q, uint8_t out[128]);

#endif  // QV_DEMUX_SRC_JPEG_TABLES_H_
