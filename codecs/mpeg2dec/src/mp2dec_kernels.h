// The decoder's sample kernels: the inverse DCT with store or add, and the
// half-sample prediction copy and average of 16- and 8-wide blocks. One table
// for all instances, plain C++ or x86 vector kernels computing the same.
#ifndef QV_CODECS_MPEG2DEC_MP2DEC_KERNELS_H_
#define QV_CODECS_MPEG2DEC_MP2DEC_KERNELS_H_

#include <stddef.h>
#include <stdint.h>

namespace mp2dec {

// IDCT of a natural-order block (its 64 values cleared afterwards); put
// stores clip(x + 128), add stores clip(dst + x).
using IdctFn = void (*)(int16_t* block, uint8_t* dst, ptrdiff_t stride);
// Prediction of a block `height` rows high from src at half-sample offset
// (fx, fy) selected by the table index fy * 2 + fx: copy, or average with
// what dst holds ((p + q + 1) >> 1).
using PredFn = void (*)(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                        ptrdiff_t src_stride, int height);

struct Kernels {
  IdctFn idct_put;
  IdctFn idct_add;
  PredFn pred[2][2][4];  // [average][8 wide][fy * 2 + fx]
};

// The table in use (installed by MP2DEC_Create), and the plain one.
const Kernels& ActiveKernels();
const Kernels& PlainKernels();
// Chooses the vector kernels where the processor has them, unless `plain`.
void InstallKernels(bool plain);

#if defined(QV_MP2DEC_X86)
// False when the processor lacks AVX2.
bool FillX86Kernels(Kernels* k);
#endif

}  // namespace mp2dec

#endif  // QV_CODECS_MPEG2DEC_MP2DEC_KERNELS_H_
