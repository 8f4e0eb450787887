// The watermark byte of one 4:2:0 MCU: two Hamming (15, 11) syndromes over
// the coefficient LSBs of its luma blocks 0+1 and 2+3.
#include "jpgdec_internal.h"

namespace jpgdec {

int32_t WatermarkSyndrome(uint32_t fifteen_bits) {
  int32_t s = 0;
  for (int i = 1; i <= 15; ++i) {
    if ((fifteen_bits >> (i - 1)) & 1) s ^= i;
  }
  return s;
}

uint8_t WatermarkByte(uint32_t bits) {
  // Bits 0-7 block 0, 8-15 block 1 (its last bit unused), 16-31 blocks 2, 3.
  const int32_t first = WatermarkSyndrome(bits & 0x7FFF);
  const int32_t second = WatermarkSyndrome((bits >> 16) & 0x7FFF);
  return static_cast<uint8_t>((second << 4) | first);
}

}  // namespace jpgdec
