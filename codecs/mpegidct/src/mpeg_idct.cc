// Plain kernels: the reference decoders' row and column passes.
#include "mpeg_idct.h"

#include <cstring>

namespace mpeg_idct {
namespace {

// Turns an 8x8 block of coefficients into pixels with a separable integer transform, eight row
// passes and then eight column passes over the same array. Rows leave values scaled up by 8 and
// columns divide by 64, so the passes cannot be swapped. The put and add kernels run the
// transform, saturate into the destination and zero the block. Callers reach them through a table
// that is built once.
constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

inline int32_t Add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t Sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t Mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
// Shifts as unsigned because left-shifting a negative signed value is undefined before C++20, and
// coefficients can be negative.
inline int32_t Shl(int32_t a, int s) { return int32_t(uint32_t(a) << s); }

inline int16_t Clip256(int32_t v) { return int16_t(v < -256 ? -256 : (v > 255 ? 255 : v)); }
inline uint8_t Clip255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void IdctRow(int16_t* b, bool shortcut) {
  int32_t x1 = Shl(b[4], 11), x2 = b[6], x3 = b[2], x4 = b[1], x5 = b[7], x6 = b[5], x7 = b[3];
  // The shortcut changes speed, not results: for b[0] = 100 the full path gives (204800 + 128) >>
  // 8 = 800, the same as 100 * 8.
  if (shortcut && !(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t v = int16_t(b[0] * 8);
    for (int i = 0; i < 8; ++i) b[i] = v;
    return;
  }
  int32_t x0 = Add(Shl(b[0], 11), 128);
  // first stage
  int32_t x8 = Mul(W7, Add(x4, x5));
  // Sharing x8 gives a rotation in three multiplications: x4 becomes W1*x4 + W7*x5, and the next
  // line makes x5 = W7*x4 - W1*x5 from the old inputs.
  x4 = Add(x8, Mul(W1 - W7, x4));
  x5 = Sub(x8, Mul(W1 + W7, x5));
  x8 = Mul(W3, Add(x6, x7));
  x6 = Sub(x8, Mul(W3 - W5, x6));
  x7 = Sub(x8, Mul(W3 + W5, x7));
  // second stage
  x8 = Add(x0, x1);
  x0 = Sub(x0, x1);
  x1 = Mul(W6, Add(x3, x2));
  x2 = Sub(x1, Mul(W2 + W6, x2));
  x3 = Add(x1, Mul(W2 - W6, x3));
  x1 = Add(x4, x6);
  x4 = Sub(x4, x6);
  x6 = Add(x5, x7);
  x5 = Sub(x5, x7);
  // third stage
  x7 = Add(x8, x3);
  x8 = Sub(x8, x3);
  x3 = Add(x0, x2);
  x0 = Sub(x0, x2);
  // 181/256 approximates 1/sqrt(2); the 128 rounds the shift.
  x2 = Add(Mul(181, Add(x4, x5)), 128) >> 8;
  x4 = Add(Mul(181, Sub(x4, x5)), 128) >> 8;
  // fourth stage
  b[0] = int16_t(Add(x7, x1) >> 8);
  b[1] = int16_t(Add(x3, x2) >> 8);
  b[2] = int16_t(Add(x0, x4) >> 8);
  b[3] = int16_t(Add(x8, x6) >> 8);
  b[4] = int16_t(Sub(x8, x6) >> 8);
  b[5] = int16_t(Sub(x0, x4) >> 8);
  b[6] = int16_t(Sub(x3, x2) >> 8);
  b[7] = int16_t(Sub(x7, x1) >> 8);
}

void IdctColumn(int16_t* b, bool shortcut) {
  int32_t x1 = Shl(b[32], 8), x2 = b[48], x3 = b[16], x4 = b[8], x5 = b[56], x6 = b[40], x7 = b[24];
  if (shortcut && !(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    // Equals the full path, since (b[0] * 256 + 8192) >> 14 reduces to this. A row output of 800
    // gives 832 >> 6 = 13.
    const int16_t v = Clip256((b[0] + 32) >> 6);
    for (int i = 0; i < 8; ++i) b[8 * i] = v;
    return;
  }
  // 8192 is half of 1 << 14, so the final shifts round to nearest.
  int32_t x0 = Add(Shl(b[0], 8), 8192);
  // first stage
  int32_t x8 = Add(Mul(W7, Add(x4, x5)), 4);
  // DC terms carry 8 fraction bits here but the W constants carry 11, so products drop 3 bits
  // before they are combined. The 4 already in x8 rounds both results.
  x4 = Add(x8, Mul(W1 - W7, x4)) >> 3;
  x5 = Sub(x8, Mul(W1 + W7, x5)) >> 3;
  x8 = Add(Mul(W3, Add(x6, x7)), 4);
  x6 = Sub(x8, Mul(W3 - W5, x6)) >> 3;
  x7 = Sub(x8, Mul(W3 + W5, x7)) >> 3;
  // second stage
  x8 = Add(x0, x1);
  x0 = Sub(x0, x1);
  x1 = Add(Mul(W6, Add(x3, x2)), 4);
  x2 = Sub(x1, Mul(W2 + W6, x2)) >> 3;
  x3 = Add(x1, Mul(W2 - W6, x3)) >> 3;
  x1 = Add(x4, x6);
  x4 = Sub(x4, x6);
  x6 = Add(x5, x7);
  x5 = Sub(x5, x7);
  // third stage
  x7 = Add(x8, x3);
  x8 = Sub(x8, x3);
  x3 = Add(x0, x2);
  x0 = Sub(x0, x2);
  x2 = Add(Mul(181, Add(x4, x5)), 128) >> 8;
  x4 = Add(Mul(181, Sub(x4, x5)), 128) >> 8;
  // fourth stage
  b[0] = Clip256(Add(x7, x1) >> 14);
  b[8] = Clip256(Add(x3, x2) >> 14);
  b[16] = Clip256(Add(x0, x4) >> 14);
  b[24] = Clip256(Add(x8, x6) >> 14);
  b[32] = Clip256(Sub(x8, x6) >> 14);
  b[40] = Clip256(Sub(x0, x4) >> 14);
  b[48] = Clip256(Sub(x3, x2) >> 14);
  b[56] = Clip256(Sub(x7, x1) >> 14);
}

void Idct(int16_t* b) {
  for (int i = 0; i < 8; ++i) IdctRow(b + 8 * i, true);
  for (int i = 0; i < 8; ++i) IdctColumn(b + i, true);
}

void IdctPut(int16_t* b, uint8_t* dst, ptrdiff_t stride, int bias) {
  Idct(b);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clip255(b[y * 8 + x] + bias);
  // Zeroed after use, so the next block can be filled by writing just its nonzero coefficients.
  std::memset(b, 0, 64 * sizeof(int16_t));
}

void IdctAdd(int16_t* b, uint8_t* dst, ptrdiff_t stride) {
  Idct(b);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clip255(dst[y * stride + x] + b[y * 8 + x]);
  std::memset(b, 0, 64 * sizeof(int16_t));
}

#if defined(QV_MPEGIDCT_X86)
// x86/mpeg_idct_avx2.cc; false without AVX2.
bool FillAvx2(Kernels* k);
#endif

const Kernels& Plain() {
  static const Kernels k{IdctPut, IdctAdd, false};
  return k;
}

const Kernels& Best() {
  // A function-local static is initialised once even if several threads arrive together; the
  // others wait for the finished table.
  static const Kernels k = [] {
    Kernels v = Plain();
#if defined(QV_MPEGIDCT_X86)
    FillAvx2(&v);
#endif
    return v;
  }();
  return k;
}

}  // namespace mpeg_idct
