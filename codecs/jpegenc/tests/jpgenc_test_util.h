// Pictures and encoder set-up shared by the JPEG encoder's tests.
#ifndef QV_CODECS_JPEGENC_TESTS_JPGENC_TEST_UTIL_H_
#define QV_CODECS_JPEGENC_TESTS_JPGENC_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "jpgenc.h"

namespace jpgenc_test {

// Three planes padded as the encoder reads them.
struct Planes {
  uint32_t width = 0, height = 0;
  uint32_t stride = 0, rows = 0;  // luma
  std::vector<uint8_t> y, cb, cr;
  uint8_t* ptrs[3] = {};
  Planes(uint32_t w, uint32_t h) : width(w), height(h) {
    stride = (w + 15) & ~15u;
    rows = (h + 15) & ~15u;
    y.assign(size_t{stride} * rows, 0);
    cb.assign(size_t{stride / 2} * (rows / 2), 128);
    cr.assign(size_t{stride / 2} * (rows / 2), 128);
    ptrs[0] = y.data();
    ptrs[1] = cb.data();
    ptrs[2] = cr.data();
  }
  // Uniform noise everywhere: the worst case for the coder.
  void Noise(uint32_t seed) {
    std::mt19937 g(seed);
    for (auto* p : {&y, &cb, &cr})
      for (auto& v : *p) v = static_cast<uint8_t>(g());
  }
  // Smooth gradients with an edge.
  void Gradient() {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < stride; ++c)
        y[r * stride + c] =
            static_cast<uint8_t>((r * 3 + c * 5 + ((r / 7 + c / 9) % 2) * 60) & 255);
    for (uint32_t r = 0; r < rows / 2; ++r)
      for (uint32_t c = 0; c < stride / 2; ++c) {
        cb[r * stride / 2 + c] = static_cast<uint8_t>(64 + (c * 4) % 128);
        cr[r * stride / 2 + c] = static_cast<uint8_t>(200 - (r * 3) % 128);
      }
  }
};

// An encoder in a block of exactly its size.
struct Encoder {
  std::unique_ptr<uint8_t[]> block;
  void* ctx = nullptr;
  int32_t created = 0;
  explicit Encoder(int32_t quality, uint32_t w = 16, uint32_t h = 16) {
    int32_t q = quality;
    JPGENC_PARAM p{w, h, nullptr, 0, &q};
    JPGENC_GetMemSize(&p);
    block.reset(new uint8_t[p.size]);
    p.buffer = block.get();
    created = JPGENC_Create(&p, &ctx);
  }
};

// Encodes into a buffer of `capacity` bytes; returns the result code and the
// file (resized to the written length).
inline int32_t Encode(void* ctx, const Planes& pl, std::vector<uint8_t>* out, uint32_t capacity,
                      const uint8_t* wm = nullptr, uint32_t wm_len = 0) {
  out->assign(capacity, 0);
  JPGENC_PICTURE pic{pl.width, pl.height, wm, wm_len};
  JPGENC_ENCODE_PARAM e{const_cast<uint8_t**>(pl.ptrs), out->data(), capacity, 0xDEAD, &pic};
  const int32_t r = JPGENC_Compress(ctx, &e);
  if (r == JPGENC_OK)
    out->resize(e.output_length);
  else if (e.output_length != 0)
    out->clear();
  return r;
}

inline uint32_t Capacity(const Planes& pl) { return 4096 + pl.stride * pl.rows * 4; }

}  // namespace jpgenc_test

#endif  // QV_CODECS_JPEGENC_TESTS_JPGENC_TEST_UTIL_H_
