// Access units of a fuzzed stream through the SVAC decoder. The first byte
// picks the two-layer flag (bit 0), interleaved chroma (bit 1) and which of
// the three user-data blocks are asked for (bits 2 to 4); then each access
// unit is a 16-bit length and its bytes, decoded from an exact-size copy.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "svacdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  int32_t two_layer = pick & 1;
  // Two layers: a 32x32 base layer.
  const int kW = 64, kH = two_layer != 0 ? 64 : 48;
  SVAC_DECODER_PARAM p{};
  p.width = kW;
  p.height = kH;
  p.two_layer = &two_layer;
  if (SVAC_GetDecoderMemSize(&p) != SVAC_OK) abort();
  std::vector<uint8_t> block(size_t(p.size));
  p.buffer = block.data();
  void* h = nullptr;
  if (SVAC_CreateDecoder(&p, &h) != SVAC_OK) abort();
  const size_t kLuma = size_t(kW) * kH;
  std::unique_ptr<uint8_t[]> planes(new uint8_t[kLuma * 3 / 2 + 64]);
  uint8_t* y = planes.get() + (64 - reinterpret_cast<uintptr_t>(planes.get()) % 64) % 64;
  SVAC_USER_DATA_BLOCK blocks[3]{};
  SVAC_DECODE_EXT_INFO ext{};
  for (int i = 0; i < 3; ++i) ext.user_data[i] = (pick >> (2 + i)) & 1 ? &blocks[i] : nullptr;
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = data[at] | data[at + 1] << 8;
    at += 2;
    if (n > size - at) break;
    std::unique_ptr<uint8_t[]> au(new uint8_t[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) au[i] = data[at + i];
    at += n;
    SVAC_DECODE_FRAME_PARAM f{};
    f.y = y;
    f.cb = y + kLuma;
    f.cr = y + kLuma + kLuma / 4;
    f.stream = au.get();
    f.stream_length = int32_t(n);
    f.keep_interleaved = (pick >> 1) & 1;
    int32_t field = -1;
    f.field_flag = &field;
    const int32_t r = SVAC_DecodeOneFrame(h, &f, &ext);
    if (r != SVAC_OK && r != SVAC_E_PICTURE && r != SVAC_E_HEADER && r != SVAC_E_NO_SEQUENCE) {
      abort();
    }
    if (ext.region_count < 0 || ext.region_count > 15) abort();
    for (const SVAC_USER_DATA_BLOCK& b : blocks) {
      if (b.present != 0 && (b.count < 0 || b.count > 255)) abort();
    }
  }
  if (two_layer != 0) {
    SVAC_GetBasicPic(h, y, y + kLuma, y + kLuma + kLuma / 4, pick & 2);
  }
  return 0;
}
