// The MPEG-2 decoder on hostile streams: the instance is sized from the
// first sequence header (at most 720x576, else 352x288), the input is cut
// before every sequence header and picture header, and each piece goes
// through MP2DEC_DecodeOneFrame as an exact-size copy, so a read past a
// buffer shows; the output planes are exact-size too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "mp2dec.h"

namespace {

struct Aligned {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
};
using Plane = std::unique_ptr<uint8_t[], Aligned>;
Plane NewPlane(size_t n) { return Plane(new (std::align_val_t(16)) uint8_t[n ? n : 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t w = 352, h = 288;
  for (size_t i = 0; i + 7 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) {
      int32_t sw = 0, sh = 0;
      if (MP2DEC_InterpretSHDR(data + i, int32_t(size - i), &sw, &sh) == MP2DEC_OK && sw > 0 &&
          sh > 0 && sw <= 720 && sh <= 576) {
        w = uint32_t(sw);
        h = uint32_t(sh);
      }
      break;
    }
  }
  MP2DEC_PARAM p{nullptr, 0, w, h};
  MP2DEC_GetMemSize(&p);
  std::unique_ptr<uint8_t[]> block(new uint8_t[p.size]);
  p.buffer = block.get();
  void* dec = nullptr;
  if (MP2DEC_Create(&p, &dec) != MP2DEC_OK) abort();
  Plane y = NewPlane(size_t{w} * h), cb = NewPlane(size_t{w / 2} * (h / 2)),
        cr = NewPlane(size_t{w / 2} * (h / 2));
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (data[i + 3] == 0 || data[i + 3] == 0xB3)) {
      if (i > cuts.back()) cuts.push_back(i);
    }
  }
  cuts.push_back(size);
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const size_t n = cuts[k + 1] - cuts[k];
    std::unique_ptr<uint8_t[]> piece(new uint8_t[n ? n : 1]);
    memcpy(piece.get(), data + cuts[k], n);
    MP2DEC_FRAME f{};
    f.y = y.get();
    f.cb = cb.get();
    f.cr = cr.get();
    f.stream = piece.get();
    f.stream_length = uint32_t(n);
    const int32_t r = MP2DEC_DecodeOneFrame(dec, &f);
    if (r != MP2DEC_OK && r != MP2DEC_E_NO_PICTURE && r != MP2DEC_E_UNSUPPORTED) abort();
  }
  return 0;
}
