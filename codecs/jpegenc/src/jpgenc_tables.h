// The example tables of the JPEG standard's Annex K and the zig-zag order.
#ifndef QV_CODECS_JPEGENC_JPGENC_TABLES_H_
#define QV_CODECS_JPEGENC_JPGENC_TABLES_H_

#include <stdint.h>

namespace jpgenc {

// Natural (row-major) index of zig-zag position k.
extern const uint8_t kZigZag[64];

// K.1 and K.2 in natural order.
extern const uint16_t kLumaQuant[64];
extern const uint16_t kChromaQuant[64];

// A Huffman table as DHT carries it: 16 code counts by length, then symbols.
struct HuffSpec {
  uint8_t counts[16];
  const uint8_t* symbols;
  int symbol_count;
};
// K.3 to K.6: DC luminance, DC chrominance, AC luminance, AC chrominance.
extern const HuffSpec kDcLuma;
extern const HuffSpec kDcChroma;
extern const HuffSpec kAcLuma;
extern const HuffSpec kAcChroma;

}  // namespace jpgenc

#endif  // QV_CODECS_JPEGENC_JPGENC_TABLES_H_
