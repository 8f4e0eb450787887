// An MP2DEC_* instance and exact-size output planes for the decoder's tests.
#ifndef QV_CODECS_MPEG2DEC_TESTS_MPEG2DEC_TEST_UTIL_H_
#define QV_CODECS_MPEG2DEC_TESTS_MPEG2DEC_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mp2dec.h"

namespace mpeg2_test {

// 16-byte aligned buffers of exactly the picture's size, so ASan sees a
// write past any plane.
struct OutputPlanes {
  // The planes come from the aligned operator new[] with 64, so they must go back through the
  // aligned operator delete[] with the same value; the default deleter of unique_ptr would call
  // the plain one.
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<uint8_t[], Free> y, cb, cr;
  uint32_t width, height;
  OutputPlanes(uint32_t w, uint32_t h) : width(w), height(h) {
    y.reset(new (std::align_val_t(64)) uint8_t[size_t{w} * h]);
    cb.reset(new (std::align_val_t(64)) uint8_t[size_t{w / 2} * (h / 2)]);
    cr.reset(new (std::align_val_t(64)) uint8_t[size_t{w / 2} * (h / 2)]);
    // Fresh memory has indeterminate values; a known fill keeps I420 well defined for samples the
    // decoder did not write.
    Fill(0xA5);
  }
  void Fill(uint8_t v) {
    std::memset(y.get(), v, size_t{width} * height);
    std::memset(cb.get(), v, size_t{width / 2} * (height / 2));
    std::memset(cr.get(), v, size_t{width / 2} * (height / 2));
  }
  // Joins the planes without padding, Y then Cb then Cr: a 16 x 16 picture gives 256 + 64 + 64 =
  // 384 bytes.
  std::vector<uint8_t> I420() const {
    std::vector<uint8_t> v(y.get(), y.get() + size_t{width} * height);
    v.insert(v.end(), cb.get(), cb.get() + size_t{width / 2} * (height / 2));
    v.insert(v.end(), cr.get(), cr.get() + size_t{width / 2} * (height / 2));
    return v;
  }
};

struct TestDecoder {
  // Memory the instance is created in, so handle is usable only while this object lives.
  std::unique_ptr<uint8_t[]> block;
  void* handle = nullptr;
  int32_t created = 0;
  OutputPlanes out;
  // The result of MP2DEC_Create is kept in created, so a caller can check it before Decode uses
  // handle.
  TestDecoder(uint32_t w, uint32_t h) : out(w, h) {
    MP2DEC_PARAM p{nullptr, 0, w, h};
    MP2DEC_GetMemSize(&p);
    block.reset(new uint8_t[p.size]);
    p.buffer = block.get();
    created = MP2DEC_Create(&p, &handle);
  }
  // Empty input still passes a non-null stream pointer, with a length of 0. The copy is freed on
  // return.
  int32_t Decode(const std::vector<uint8_t>& data) {
    // An exact-size copy: a read past the buffer shows.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
    MP2DEC_FRAME f{};
    f.y = out.y.get();
    f.cb = out.cb.get();
    f.cr = out.cr.get();
    f.stream = copy.get();
    f.stream_length = uint32_t(data.size());
    return MP2DEC_DecodeOneFrame(handle, &f);
  }
};

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

}  // namespace mpeg2_test

#endif  // QV_CODECS_MPEG2DEC_TESTS_MPEG2DEC_TEST_UTIL_H_
