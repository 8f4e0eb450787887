// The MPEG-4 part 2 decoder on hostile streams: the instance is sized from
// the first VOL (at most 720x576, else 176x144), the first byte turns on
// deblocking, deringing and watermark detection, the rest is cut before
// every VOL and VOP, and each piece goes through MP4DEC_DecodeOneFrame as an
// exact-size copy, so a read past a buffer shows; the output planes are
// exact-size too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "mp4dec.h"

namespace {

struct Aligned {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
};
using Plane = std::unique_ptr<uint8_t[], Aligned>;
Plane NewPlane(size_t n) { return Plane(new (std::align_val_t(16)) uint8_t[n ? n : 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  ++data;
  --size;
  int32_t w = 176, h = 144;
  int32_t interlaced = 0;
  MP4DEC_VOL_INFO info{0, 0, &interlaced};
  if (size >= 4 && MP4DEC_InterpretVOL(data, int32_t(size), &info) == MP4DEC_OK && info.width > 0 &&
      info.height > 0 && info.width <= 720 && info.height <= 576) {
    w = info.width;
    h = info.height;
  }
  MP4DEC_CREATE_PARAM p{nullptr, 0, w, h};
  if (MP4DEC_GetMemSize(&p) != MP4DEC_OK) abort();
  std::unique_ptr<uint8_t[]> block(new uint8_t[size_t(p.size)]);
  p.buffer = block.get();
  void* dec = nullptr;
  if (MP4DEC_Create(&p, &dec) != MP4DEC_OK) abort();
  MP4DEC_SetDeblock(dec, options & 1);
  MP4DEC_SetDering(dec, options & 2);
  MP4DEC_SetDetectWatermark(dec, options & 4);
  Plane y = NewPlane(size_t(w) * size_t(h)), u = NewPlane(size_t(w / 2) * size_t(h / 2)),
        v = NewPlane(size_t(w / 2) * size_t(h / 2));
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (data[i + 3] == 0xB6 || (data[i + 3] >= 0x20 && data[i + 3] <= 0x2F))) {
      if (i > cuts.back()) cuts.push_back(i);
    }
  }
  cuts.push_back(size);
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const size_t n = cuts[k + 1] - cuts[k];
    std::unique_ptr<uint8_t[]> piece(new uint8_t[n ? n : 1]);
    memcpy(piece.get(), data + cuts[k], n);
    MP4DEC_FRAME f{};
    f.image[0] = MP4DEC_IMAGE{y.get(), u.get(), v.get()};
    f.stream = piece.get();
    f.length = int32_t(n);
    const int32_t r = MP4DEC_DecodeOneFrame(dec, &f);
    if (r != MP4DEC_OK && r != MP4DEC_E_DATA && r != MP4DEC_E_UNSUPPORTED && r != MP4DEC_E_PARAM) {
      abort();
    }
    uint8_t* payload = nullptr;
    const int32_t length = MP4DEC_GetWatermark(dec, &payload);
    if (length < 0 || (length > 0 && length < 6)) abort();
    // Touch the payload: it must lie in the instance.
    uint32_t sum = 0;
    for (int32_t i = 6; i < length; ++i) sum += payload[i - 6];
    (void)sum;
  }
  return 0;
}
