// A legacy decoder in its own block with output pictures in aligned caller
// planes, for the tests.
#ifndef QV_CODECS_H264LEGACY_TESTS_LEGACY_TEST_UTIL_H_
#define QV_CODECS_H264LEGACY_TESTS_LEGACY_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "h264_legacy_decoder.h"
#include "legacy_writer.h"

namespace h264legacy_test {

// One picture in 16-byte aligned planes of width x height (chroma halved),
// with `guard` bytes of 0xEE after each plane to see writes past it.
struct OutPicture {
  int width = 0, height = 0;
  static constexpr size_t kGuard = 64;
  std::unique_ptr<uint8_t, decltype(&std::free)> mem{nullptr, &std::free};
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;

  OutPicture() = default;
  OutPicture(int w, int h, uint8_t fill = 0x55) { Reset(w, h, fill); }
  void Reset(int w, int h, uint8_t fill = 0x55) {
    width = w;
    height = h;
    const size_t luma = Align(static_cast<size_t>(w) * h) + kGuard;
    const size_t chroma = Align(static_cast<size_t>(w / 2) * (h / 2)) + kGuard;
    mem.reset(static_cast<uint8_t*>(std::aligned_alloc(64, Align(luma + 2 * chroma))));
    std::memset(mem.get(), 0xEE, Align(luma + 2 * chroma));
    y = mem.get();
    u = y + luma;
    v = u + chroma;
    std::memset(y, fill, static_cast<size_t>(w) * h);
    std::memset(u, fill, static_cast<size_t>(w / 2) * (h / 2));
    std::memset(v, fill, static_cast<size_t>(w / 2) * (h / 2));
  }
  static size_t Align(size_t n) { return (n + 63) & ~size_t{63}; }
  OutPicture Clone() const {
    OutPicture c(width, height);
    std::memcpy(c.y, y, static_cast<size_t>(width) * height);
    std::memcpy(c.u, u, static_cast<size_t>(width / 2) * (height / 2));
    std::memcpy(c.v, v, static_cast<size_t>(width / 2) * (height / 2));
    return c;
  }
  H264_PICTURE Planes() const { return {y, u, v}; }
  uint8_t Y(int x, int yy) const { return y[static_cast<size_t>(yy) * width + x]; }
  uint8_t U(int x, int yy) const { return u[static_cast<size_t>(yy) * (width / 2) + x]; }
  uint8_t V(int x, int yy) const { return v[static_cast<size_t>(yy) * (width / 2) + x]; }
  bool GuardsIntact() const {
    const uint8_t* ends[3] = {y + static_cast<size_t>(width) * height,
                              u + static_cast<size_t>(width / 2) * (height / 2),
                              v + static_cast<size_t>(width / 2) * (height / 2)};
    for (const uint8_t* e : ends) {
      for (size_t i = 0; i < kGuard; ++i) {
        if (e[i] != 0xEE) return false;
      }
    }
    return true;
  }
  std::vector<uint8_t> Luma() const { return {y, y + static_cast<size_t>(width) * height}; }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out = Luma();
    out.insert(out.end(), u, u + static_cast<size_t>(width / 2) * (height / 2));
    out.insert(out.end(), v, v + static_cast<size_t>(width / 2) * (height / 2));
    return out;
  }
};

class LegacyDecoder {
 public:
  // A `fill` byte (0..255) pre-fills the decoder's block and the output
  // planes, so that a test can tell whether anything reaches memory the
  // decoder never wrote; by default the block is zero and the planes 0x55.
  LegacyDecoder(int width, int height, bool field = false, int fill = -1)
      : width_(width), height_(height) {
    int32_t flag = field ? 1 : 0;
    H264_DECODER_PARAM p{nullptr, 0, width, height, &flag};
    ok_ = H264_GetDecoderMemSize(&p) == H264_OK;
    if (!ok_) return;
    mem_.assign(static_cast<size_t>(p.buffer_size), static_cast<uint8_t>(fill < 0 ? 0 : fill));
    p.buffer = mem_.data();
    ok_ = H264_CreateDecoder(&p, &handle_) == H264_OK;
    for (auto& o : out_) o.Reset(width, height, static_cast<uint8_t>(fill < 0 ? 0x55 : fill));
  }
  bool ok() const { return ok_; }
  void* handle() const { return handle_; }

  // Decodes a block into the three output pictures.
  int32_t Decode(const Bytes& block, int block_type, int32_t* count = nullptr) {
    H264_BLOCK_INFO info{block_type, -1, -1};
    H264_DECODE_PARAM p{};
    for (int i = 0; i < 3; ++i) p.pictures[i] = out_[i].Planes();
    p.block = block.data();
    p.block_size = static_cast<int32_t>(block.size());
    p.block_info = &info;
    const int32_t r = H264_Decode(handle_, &p);
    if (count != nullptr) *count = info.picture_count;
    return r;
  }
  OutPicture& out(int i) { return out_[i]; }

 private:
  int width_, height_;
  bool ok_ = false;
  std::vector<uint8_t> mem_;
  void* handle_ = nullptr;
  OutPicture out_[3];
};

// Macroblock lists of one kind for a whole picture.
inline std::vector<Mb> AllMbs(const Writer& w, const Mb& mb) {
  return std::vector<Mb>(w.mbs(), mb);
}

// Intra 16x16 in `mode`, with level `dc` in every 4x4 DC (levels of intra
// 16x16 enter the transform unscaled: (dc + 32) >> 6 on top).
inline Mb Intra16(int mode, int16_t dc = 0) {
  Mb mb;
  mb.kind = Mb::kIntra16x16;
  mb.i16 = mode;
  if (dc != 0) {
    mb.cbp = 15;
    for (int b = 0; b < 16; ++b) mb.coef[16 * b] = dc;
  }
  return mb;
}

// Intra 4x4 (DC modes) with one level at coefficient `index` of block 0.
inline Mb Intra4x4Level(int index, int16_t level) {
  Mb mb;
  mb.kind = Mb::kIntra4x4;
  mb.cbp = 1;
  mb.coef[index] = level;
  return mb;
}

// An inter macroblock without residual: `dir` 0 forward (P), 1 backward,
// 2 both, every direction with (vx, vy).
inline Mb Inter(int vx, int vy, int dir = 0) {
  Mb mb;
  mb.kind = Mb::kInter;
  mb.dir = dir;
  mb.mv[0][0] = mb.mv[1][0] = vx;
  mb.mv[0][1] = mb.mv[1][1] = vy;
  return mb;
}

inline Mb Bi(int fx, int fy, int bx, int by) {
  Mb mb = Inter(fx, fy, 2);
  mb.mv[1][0] = bx;
  mb.mv[1][1] = by;
  return mb;
}

// Every macroblock of both fields alike.
inline Picture Uniform(const Writer& w, PicType type, const Mb& mb, uint32_t flags = 0) {
  Picture p;
  p.type = type;
  p.flags = flags;
  p.mbs[0] = AllMbs(w, mb);
  p.mbs[1] = p.mbs[0];
  return p;
}

// Intra 4x4 DC blocks with random luma and chroma residual: texture for
// references (tests read its samples back rather than predict them).
inline Picture Textured(const Writer& w, PicType type, uint32_t seed, uint32_t flags = 0) {
  std::mt19937 rng(seed);
  auto level = [&](int span) {
    return static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span);
  };
  Picture p;
  p.type = type;
  p.flags = flags;
  p.qp = 20;
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < w.mbs(); ++i) {
      Mb mb;
      mb.kind = Mb::kIntra4x4;
      mb.cbp = 47;
      for (int b = 0; b < 16; ++b) {
        mb.coef[16 * b] = level(4);
        mb.coef[16 * b + 4] = level(2);
        mb.coef[16 * b + 1] = level(2);
      }
      for (int b = 0; b < 8; ++b) {
        mb.coef[256 + 16 * b] = level(3);
        mb.coef[256 + 16 * b + 5] = level(1);
      }
      p.mbs[f].push_back(mb);
    }
  }
  return p;
}

}  // namespace h264legacy_test

#endif  // QV_CODECS_H264LEGACY_TESTS_LEGACY_TEST_UTIL_H_
