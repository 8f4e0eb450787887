// The encoder's context, laid out inside the caller's memory block, and its
// kernel table.
#ifndef QV_CODECS_JPEGENC_JPGENC_CONTEXT_H_
#define QV_CODECS_JPEGENC_JPGENC_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

namespace jpgenc {

// Forward DCT of one 8x8 block of samples (level shift included), natural
// order, at the standard's scale (the DC term is the sum of the 64 shifted
// samples over 8).
using FdctFn = void (*)(const uint8_t* src, ptrdiff_t stride, int16_t out[64]);
// Quantises a natural-order block by reciprocal multiplication and writes it
// in zig-zag order.
using QuantizeFn = void (*)(const int16_t in[64], const uint16_t* round, const uint16_t* recip,
                            int16_t zz[64]);
// Bit k set when zig-zag coefficient k is not zero.
using NonZeroFn = uint64_t (*)(const int16_t zz[64]);
using PrefetchFn = void (*)(const void* p);

struct Kernels {
  FdctFn fdct;
  QuantizeFn quantize;
  NonZeroFn nonzero;
  PrefetchFn prefetch;
};

void InstallPlainKernels(Kernels* k);
#if defined(QV_JPGENC_X86)
// False when the processor lacks AVX2.
bool InstallX86Kernels(Kernels* k);
#endif

struct HuffCode {
  uint16_t code;
  uint16_t length;  // 0: the symbol has no code
};

// Called with each block's final zig-zag coefficients (watermark included):
// component 0 luma, 1 Cb, 2 Cr; block index within the MCU 0..5.
using CoefficientHook = void (*)(void* user, int mcu_x, int mcu_y, int block, const int16_t zz[64]);

struct Context {
  HuffCode dc[2][16];  // luma, chroma
  HuffCode ac[2][256];
  uint16_t quant[2][64];  // natural order
  uint16_t round[2][64];
  uint16_t recip[2][64];
  uint32_t width;
  uint32_t height;
  Kernels kernels;
  // Output of the picture being coded.
  uint8_t* out_start;
  uint8_t* out_pos;
  uint8_t* out_end;
  uint64_t bits;      // pending bits, most significant first
  int32_t bit_count;  // valid bits in `bits`
  int32_t overrun;    // the output did not fit
  CoefficientHook hook;
  void* hook_user;
};

// Test hooks (not part of the C API).
void SetCoefficientHook(void* context, CoefficientHook hook, void* user);
// Plain kernels instead of the vector ones, for the next JPGENC_Create calls.
void ForcePlainKernels(bool plain);

}  // namespace jpgenc

#endif  // QV_CODECS_JPEGENC_JPGENC_CONTEXT_H_
