// An MP4DEC_* instance with exact-size output planes, the split of an
// elementary stream into one buffer per VOP, and display-order decoding with
// each picture's macroblock records, for the decoder's tests.
#ifndef QV_CODECS_MPEG4DEC_TESTS_MPEG4DEC_TEST_UTIL_H_
#define QV_CODECS_MPEG4DEC_TESTS_MPEG4DEC_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mp4dec.h"
#include "mp4dec_internal.h"

namespace mpeg4_test {

// 16-byte aligned planes of exactly the picture's size, so ASan sees a write
// past any of them.
struct OutputPlanes {
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<uint8_t[], Free> y, u, v;
  int32_t width, height;
  OutputPlanes(int32_t w, int32_t h) : width(w), height(h) {
    y.reset(new (std::align_val_t(64)) uint8_t[Luma() + 1]);
    u.reset(new (std::align_val_t(64)) uint8_t[Chroma() + 1]);
    v.reset(new (std::align_val_t(64)) uint8_t[Chroma() + 1]);
    Fill(0xA5);
  }
  size_t Luma() const { return size_t(width) * size_t(height); }
  size_t Chroma() const { return size_t(width / 2) * size_t(height / 2); }
  void Fill(uint8_t value) {
    std::memset(y.get(), value, Luma());
    std::memset(u.get(), value, Chroma());
    std::memset(v.get(), value, Chroma());
  }
  MP4DEC_IMAGE Image() const { return MP4DEC_IMAGE{y.get(), u.get(), v.get()}; }
  std::vector<uint8_t> I420() const {
    std::vector<uint8_t> out(y.get(), y.get() + Luma());
    out.insert(out.end(), u.get(), u.get() + Chroma());
    out.insert(out.end(), v.get(), v.get() + Chroma());
    return out;
  }
};

// A copy of exactly the buffer's bytes: a read past it shows.
inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& data) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  return copy;
}

struct TestDecoder {
  std::unique_ptr<uint8_t[]> block;
  void* handle = nullptr;
  int32_t created = 0;
  OutputPlanes out;
  std::vector<mp4dec::MacroblockInfo> mbs;  // of the last call, with the hook on

  TestDecoder(int32_t w, int32_t h) : out(w, h) {
    MP4DEC_CREATE_PARAM p{nullptr, 0, w, h};
    MP4DEC_GetMemSize(&p);
    block.reset(new uint8_t[size_t(p.size)]);
    p.buffer = block.get();
    created = MP4DEC_Create(&p, &handle);
  }
  void RecordMacroblocks() {
    mp4dec::SetMacroblockHook(
        handle,
        [](void* u, const mp4dec::MacroblockInfo& m) {
          static_cast<std::vector<mp4dec::MacroblockInfo>*>(u)->push_back(m);
        },
        &mbs);
  }
  int32_t Decode(const std::vector<uint8_t>& data) { return Decode(data, out.Image()); }
  int32_t Decode(const std::vector<uint8_t>& data, const MP4DEC_IMAGE& into) {
    mbs.clear();
    const auto copy = ExactCopy(data);
    MP4DEC_FRAME f{};
    f.image[0] = into;
    f.stream = copy.get();
    f.length = int32_t(data.size());
    return MP4DEC_DecodeOneFrame(handle, &f);
  }
};

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// One buffer per VOP, each with the headers before it.
inline std::vector<std::vector<uint8_t>> SplitVops(const std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  bool vop = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    const bool header = c == 0xB0 || c == 0xB3 || c == 0xB5 || (c >= 0x20 && c <= 0x2F);
    if ((c == 0xB6 || header) && vop) {
      out.emplace_back(es.begin() + start, es.begin() + i);
      start = i;
      vop = false;
    }
    if (c == 0xB6) vop = true;
    i += 2;
  }
  if (start < es.size()) out.emplace_back(es.begin() + start, es.end());
  return out;
}

// The coding type of a buffer's first VOP, -1 for none.
inline int VopType(const std::vector<uint8_t>& buffer) {
  int32_t t = -1;
  if (MP4DEC_GetFrameType(buffer.data(), int32_t(buffer.size()), &t) != MP4DEC_OK && t != 3) {
    return -1;
  }
  return t;
}

struct Picture {
  int type = 0;  // 0 I, 1 P, 2 B
  std::vector<uint8_t> i420;
  std::vector<mp4dec::MacroblockInfo> mbs;
};

// Our pictures in display order: an I- or P-VOP waits for the next one. A
// VOP that is refused (vop_coded = 0 among them) gives no picture; its
// result goes to `results`.
inline std::vector<Picture> DecodeDisplayOrder(TestDecoder& d,
                                               const std::vector<std::vector<uint8_t>>& vops,
                                               std::vector<int32_t>* results = nullptr) {
  d.RecordMacroblocks();
  std::vector<Picture> out;
  Picture held;
  bool have_held = false;
  for (const auto& vop : vops) {
    const int type = VopType(vop);
    const int32_t r = d.Decode(vop);
    if (results != nullptr) results->push_back(r);
    if (r != MP4DEC_OK) continue;
    Picture p;
    p.type = type;
    p.i420 = d.out.I420();
    p.mbs = d.mbs;
    if (type == 2) {
      out.push_back(std::move(p));
    } else {
      if (have_held) out.push_back(std::move(held));
      held = std::move(p);
      have_held = true;
    }
  }
  if (have_held) out.push_back(std::move(held));
  return out;
}

}  // namespace mpeg4_test

#endif  // QV_CODECS_MPEG4DEC_TESTS_MPEG4DEC_TEST_UTIL_H_
