// The separable fixed-point inverse DCT of the MPEG video reference decoders
// (Chen-Wang butterflies, constants 2048 sqrt(2) cos(k pi / 16)), which the
// MPEG-2 and MPEG-4 part 2 decoders both specify bit for bit. Computed in
// wrapping 32-bit arithmetic, so hostile coefficients cannot overflow into
// undefined behaviour and the vector form matches it exactly.
#ifndef QV_CODECS_MPEGIDCT_MPEG_IDCT_H_
#define QV_CODECS_MPEGIDCT_MPEG_IDCT_H_

#include <stddef.h>
#include <stdint.h>

namespace mpeg_idct {

// One row pass in place (outputs >> 8, stored as 16 bits), with the DC-only
// shortcut when `shortcut`.
void IdctRow(int16_t* row, bool shortcut);
// One column pass in place (stride 8; outputs >> 14 clipped to [-256, 255]).
void IdctColumn(int16_t* column, bool shortcut);
// The whole transform in place.
void Idct(int16_t* block);

// Stores clip(x + bias) to 0..255 (bias 128 where intra blocks are coded
// around mid-grey), or adds x to what dst holds; the block is cleared.
using PutFn = void (*)(int16_t* block, uint8_t* dst, ptrdiff_t stride, int bias);
using AddFn = void (*)(int16_t* block, uint8_t* dst, ptrdiff_t stride);
void IdctPut(int16_t* block, uint8_t* dst, ptrdiff_t stride, int bias);
void IdctAdd(int16_t* block, uint8_t* dst, ptrdiff_t stride);

// The vector forms where the processor has them (AVX2), else the plain ones.
struct Kernels {
  PutFn put;
  AddFn add;
  bool vector;
};
const Kernels& Plain();
const Kernels& Best();

}  // namespace mpeg_idct

#endif  // QV_CODECS_MPEGIDCT_MPEG_IDCT_H_
