// Integer 8x8 inverse DCT (separable, 16-bit coefficients, W4 = 16383,
// row shift 11, column shift 20), with the variants that average pairs of
// columns, rows or both on the way out to bring a chroma block to 4:2:0.
// Sums are formed in 32-bit arithmetic that wraps, as the vector kernels'
// lanes do, so that hostile coefficients give the same bytes on every path.
#include "jpgdec_idct.h"

#include <atomic>
#include <cstring>

#include "jpgdec_internal.h"

namespace jpgdec {
namespace {

// Turns a block of 64 coefficients into pixels, first along the rows in place and then down the
// columns into the destination. The reduced variants run the full transform into a temporary 8x8
// block and average neighbouring pixels from there. SelectIdct stores the routines as function
// pointers in the instance, starting with the plain ones and letting x86 kernels replace them
// where they are built in and not ruled out.
constexpr uint32_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;

std::atomic<bool> g_plain_forced{false};

// Sign-extends before going unsigned, so the products wrap modulo 2^32 and still read correctly as
// signed values afterwards.
inline uint32_t U(int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

inline void RowPass(int16_t* r) {
  // With only the first coefficient set, the row is flat. Multiplying by 8 stands in for W4 /
  // 2048, which is just under 8.
  if ((r[1] | r[2] | r[3] | r[4] | r[5] | r[6] | r[7]) == 0) {
    const int16_t dc = static_cast<int16_t>(static_cast<int32_t>(r[0]) * 8);
    for (int i = 0; i < 8; ++i) r[i] = dc;
    return;
  }
  // 1024 is half of 2^11, so the shift by 11 rounds to nearest.
  uint32_t a0 = W4 * U(r[0]) + 1024u;
  uint32_t a1 = a0, a2 = a0, a3 = a0;
  a0 += W2 * U(r[2]) + W4 * U(r[4]) + W6 * U(r[6]);
  a1 += W6 * U(r[2]) - W4 * U(r[4]) - W2 * U(r[6]);
  a2 += -W6 * U(r[2]) - W4 * U(r[4]) + W2 * U(r[6]);
  a3 += -W2 * U(r[2]) + W4 * U(r[4]) - W6 * U(r[6]);
  const uint32_t b0 = W1 * U(r[1]) + W3 * U(r[3]) + W5 * U(r[5]) + W7 * U(r[7]);
  const uint32_t b1 = W3 * U(r[1]) - W7 * U(r[3]) - W1 * U(r[5]) - W5 * U(r[7]);
  const uint32_t b2 = W5 * U(r[1]) - W1 * U(r[3]) + W7 * U(r[5]) + W3 * U(r[7]);
  const uint32_t b3 = W7 * U(r[1]) - W5 * U(r[3]) + W3 * U(r[5]) - W1 * U(r[7]);
  r[0] = static_cast<int16_t>(static_cast<int32_t>(a0 + b0) >> 11);
  r[7] = static_cast<int16_t>(static_cast<int32_t>(a0 - b0) >> 11);
  r[1] = static_cast<int16_t>(static_cast<int32_t>(a1 + b1) >> 11);
  r[6] = static_cast<int16_t>(static_cast<int32_t>(a1 - b1) >> 11);
  r[2] = static_cast<int16_t>(static_cast<int32_t>(a2 + b2) >> 11);
  r[5] = static_cast<int16_t>(static_cast<int32_t>(a2 - b2) >> 11);
  r[3] = static_cast<int16_t>(static_cast<int32_t>(a3 + b3) >> 11);
  r[4] = static_cast<int16_t>(static_cast<int32_t>(a3 - b3) >> 11);
}

// No 128 is added on the way out, so a zero block gives 0. Mid-grey needs a first coefficient of
// 1024: the row pass makes it 8192 and the column pass 134733792 >> 20 = 128.
inline uint8_t Clip(uint32_t v) {
  const int32_t s = static_cast<int32_t>(v) >> 20;
  return static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
}

inline void ColumnPass(const int16_t* c, uint8_t* dst, ptrdiff_t stride) {
  uint32_t a0 = W4 * U(c[0]) + 524256u;  // 32 x W4: the rounding of the final shift
  uint32_t a1 = a0, a2 = a0, a3 = a0;
  a0 += W2 * U(c[16]);
  a1 += W6 * U(c[16]);
  a2 -= W6 * U(c[16]);
  a3 -= W2 * U(c[16]);
  uint32_t b0 = W1 * U(c[8]) + W3 * U(c[24]);
  uint32_t b1 = W3 * U(c[8]) - W7 * U(c[24]);
  uint32_t b2 = W5 * U(c[8]) - W1 * U(c[24]);
  uint32_t b3 = W7 * U(c[8]) - W5 * U(c[24]);
  // The lower four coefficients are often zero; skipping their products saves work and leaves the
  // sums unchanged.
  if (c[32] != 0) {
    a0 += W4 * U(c[32]);
    a1 -= W4 * U(c[32]);
    a2 -= W4 * U(c[32]);
    a3 += W4 * U(c[32]);
  }
  if (c[40] != 0) {
    b0 += W5 * U(c[40]);
    b1 -= W1 * U(c[40]);
    b2 += W7 * U(c[40]);
    b3 += W3 * U(c[40]);
  }
  if (c[48] != 0) {
    a0 += W6 * U(c[48]);
    a1 -= W2 * U(c[48]);
    a2 += W2 * U(c[48]);
    a3 -= W6 * U(c[48]);
  }
  if (c[56] != 0) {
    b0 += W7 * U(c[56]);
    b1 -= W5 * U(c[56]);
    b2 += W3 * U(c[56]);
    b3 -= W1 * U(c[56]);
  }
  dst[0 * stride] = Clip(a0 + b0);
  dst[1 * stride] = Clip(a1 + b1);
  dst[2 * stride] = Clip(a2 + b2);
  dst[3 * stride] = Clip(a3 + b3);
  dst[4 * stride] = Clip(a3 - b3);
  dst[5 * stride] = Clip(a2 - b2);
  dst[6 * stride] = Clip(a1 - b1);
  dst[7 * stride] = Clip(a0 - b0);
}

}  // namespace

void IdctPutPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  for (int i = 0; i < 8; ++i) RowPass(coef + 8 * i);
  for (int i = 0; i < 8; ++i) ColumnPass(coef + i, dst + i, stride);
  // Leaves the block zeroed for its next use, so callers must not expect the coefficients to
  // survive. The reduced variants inherit this.
  std::memset(coef, 0, 64 * sizeof(int16_t));
}

void IdctPutHalfWidthPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  uint8_t t[64];
  IdctPutPlain(coef, t, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Averages horizontal pairs with halves rounded up: 10 and 13 give 24 >> 1 = 12. Four
      // columns and eight rows are written.
      dst[y * stride + x] =
          static_cast<uint8_t>((t[8 * y + 2 * x] + t[8 * y + 2 * x + 1] + 1) >> 1);
    }
  }
}

void IdctPutHalfHeightPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  uint8_t t[64];
  IdctPutPlain(coef, t, 8);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Rows 2y and 2y + 1 of the temporary block are averaged, so 8 columns and 4 rows are
      // written.
      dst[y * stride + x] = static_cast<uint8_t>((t[16 * y + x] + t[16 * y + 8 + x] + 1) >> 1);
    }
  }
}

void IdctPutQuarterPlain(int16_t* coef, uint8_t* dst, ptrdiff_t stride) {
  uint8_t t[64];
  IdctPutPlain(coef, t, 8);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint8_t* s = t + 16 * y + 2 * x;
      // s[8] and s[9] are the pixels directly below s[0] and s[1]; adding 2 rounds the mean of the
      // four to nearest.
      dst[y * stride + x] = static_cast<uint8_t>((s[0] + s[1] + s[8] + s[9] + 2) >> 2);
    }
  }
}

// The flag is shared by the whole process. JPGDEC_Create reads it when it picks the kernels of a
// new instance, so set it before creating one.
void ForcePlainKernels(bool on) { g_plain_forced.store(on); }
bool PlainKernelsForced() { return g_plain_forced.load(); }

void SelectIdct(Instance* inst, bool plain_only) {
  inst->idct_put = IdctPutPlain;
  // Bit 0 of the index halves the width and bit 1 the height, so 3 does both.
  inst->idct_var[0] = IdctPutPlain;
  inst->idct_var[1] = IdctPutHalfWidthPlain;
  inst->idct_var[2] = IdctPutHalfHeightPlain;
  inst->idct_var[3] = IdctPutQuarterPlain;
  if (plain_only) return;
#if defined(QV_JPGDEC_X86)
  // Has to come after the plain assignments, which would otherwise overwrite its choices.
  SelectIdctX86(inst);
#endif
}

}  // namespace jpgdec
