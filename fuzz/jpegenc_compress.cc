// The JPEG encoder with sizes, quality, output buffer size and watermark
// taken from the input; the samples are the rest of the input repeated. The
// output buffer is an exact-size allocation, so a byte written past it shows.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "jpgenc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t w = 1 + (data[0] | (data[1] & 1) << 8);  // 1..512
  const uint32_t h = 1 + (data[2] | (data[3] & 1) << 8);
  const int32_t quality = static_cast<int8_t>(data[4]) + 40;  // -88..167
  const uint32_t wm_len = data[5] % 32;
  const uint32_t out_size =
      1000 + (data[6] | data[7] << 8) * 4;  // around the least size, up to 263 KB
  data += 8;
  size -= 8;
  std::vector<uint8_t> wm(data, data + (wm_len < size ? wm_len : size));
  const uint32_t ys = (w + 15) & ~15u, rows = (h + 15) & ~15u;
  std::vector<uint8_t> y(ys * rows), cb(ys * rows / 4), cr(ys * rows / 4);
  for (auto* p : {&y, &cb, &cr})
    for (size_t i = 0; i < p->size(); ++i)
      (*p)[i] = size ? data[i % size] ^ static_cast<uint8_t>(i * 7) : 0;

  int32_t q = quality;
  JPGENC_PARAM param{w, h, nullptr, 0, &q};
  JPGENC_GetMemSize(&param);
  std::unique_ptr<uint8_t[]> block(new uint8_t[param.size]);
  param.buffer = block.get();
  void* enc = nullptr;
  if (JPGENC_Create(&param, &enc) != JPGENC_OK) abort();
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
  uint8_t* planes[3] = {y.data(), cb.data(), cr.data()};
  JPGENC_PICTURE pic{w, h, wm.data(), static_cast<uint32_t>(wm.size())};
  JPGENC_ENCODE_PARAM e{planes, out.get(), out_size, 0, &pic};
  const int32_t r = JPGENC_Compress(enc, &e);
  if (r == JPGENC_OK) {
    if (e.output_length < 607 || e.output_length > out_size) abort();
    if (out[0] != 0xFF || out[1] != 0xD8 || out[e.output_length - 2] != 0xFF ||
        out[e.output_length - 1] != 0xD9) {
      abort();
    }
  } else if (e.output_length != 0 || (r != JPGENC_E_BUFFER)) {
    abort();
  }
  return 0;
}
