// JPGDEC_DecodeOneFrame on hostile pictures: the first byte picks the
// instance's layout (bits 0-2, modulo 7), progressive mode (bit 3) and
// watermark extraction (bit 4); the rest is the picture, decoded twice (the
// decoder rewrites its stream, and the second picture must not see the
// first's state). The instance's size comes from the picture's frame header
// when it is small, else 64x48.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpgdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  static const uint32_t kLayouts[7] = {
      JPGDEC_LAYOUT_GREY, JPGDEC_LAYOUT_444,       JPGDEC_LAYOUT_440,      JPGDEC_LAYOUT_422,
      JPGDEC_LAYOUT_420,  JPGDEC_LAYOUT_CB12_CR21, JPGDEC_LAYOUT_CB21_CR12};
  const uint8_t mode = data[0];
  JPGDEC_FORMAT_INFO format{kLayouts[(mode & 7) % 7], (mode & 7) % 7 == 0 ? 1 : 3, (mode >> 3) & 1};
  JPGDEC_FORMAT_INFO seen{};
  JPGDEC_IMAGE_INFO info{0, 0, &seen};
  int32_t w = 64, h = 48;
  if (JPGDEC_GetImageInfo(data + 1, static_cast<int32_t>(size - 1), &info) == JPGDEC_OK &&
      info.width >= 1 && info.height >= 1 && info.width <= 256 && info.height <= 256) {
    w = info.width;
    h = info.height;
  }
  JPGDEC_DECODER_PARAM p{};
  p.width = w;
  p.height = h;
  p.format = &format;
  if (JPGDEC_GetMemSize(&p) != JPGDEC_OK) return 0;
  void* block = std::malloc(p.size);
  p.buffer = block;
  void* inst = nullptr;
  if (JPGDEC_Create(&p, &inst) == JPGDEC_OK) {
    JPGDEC_SetDecWatermark(inst, (mode >> 4) & 1);
    // Planes of exactly the size the caller owes the decoder.
    const size_t aw = (static_cast<size_t>(w) + 15) & ~size_t{15};
    const size_t ah = (static_cast<size_t>(h) + 15) & ~size_t{15};
    std::vector<uint8_t> y(aw * ah), u(aw * ah / 4), v(aw * ah / 4);
    for (int round = 0; round < 2; ++round) {
      std::vector<uint8_t> stream(data + 1, data + size);
      JPGDEC_DECODE_FRAME_PARAM f{};
      f.y = y.data();
      f.cb = u.data();
      f.cr = v.data();
      f.stream = stream.data();
      f.stream_length = static_cast<int32_t>(stream.size());
      JPGDEC_DecodeOneFrame(inst, &f);
      uint8_t* wm = nullptr;
      const int32_t n = JPGDEC_GetDecoderWatermark(inst, &wm);
      uint32_t sum = 0;
      for (int32_t i = 0; i < n; ++i) sum += wm[i];
      (void)sum;
    }
  }
  std::free(block);
  return 0;
}
