// Sample kernels of the H.265 decoder: inverse transforms with the residual
// add, and intra prediction. The plain kernels are always built; x86 vector
// kernels replace some of them when the processor has the instructions, and
// compute exactly the same samples.
#ifndef QV_CODECS_H265DEC_KERNELS_H_
#define QV_CODECS_H265DEC_KERNELS_H_

#include <cstdint>

// Processor features: our own bits for the x86 kernels (the Arm values
// 0x400/0x800 never appear on x86, where the word is otherwise 0).
constexpr int32_t kCpuSse41 = 0x1000;
constexpr int32_t kCpuAvx2 = 0x2000;

// Coefficients are row-major (entry y * n + x), dequantised; the residual is
// added to the prediction in dst and clipped to 0..255.
struct H265D_QT_KERNELS {
  void (*idct_skip_add)(uint8_t* dst, int16_t* coeffs, int stride);
  void (*idct_4x4_luma_add)(uint8_t* dst, int16_t* coeffs, int stride);
  // 4x4 .. 32x32; zero_cols bit x: column x holds no coefficient, rows alike.
  void (*idct_add[4])(uint8_t* dst, int16_t* coeffs, int16_t* scratch, int stride,
                      uint32_t zero_cols, uint32_t zero_rows);
  void (*idct_dc_add[4])(uint8_t* dst, int16_t* coeffs, int stride);
  void (*add[4])(uint8_t* dst, int16_t* coeffs, int stride);
  void (*set_coeff_zero)(int16_t* coeffs, int n);
};

// left[-1] and top[-1] are the corner sample; left[y] = p[-1][y] and
// top[x] = p[x][-1] for 0 .. 2N - 1.
struct H265D_INTRA_KERNELS {
  void (*dc)(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int log2, int luma);
  void (*planar[4])(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int log2);
  void (*angular[4])(const uint8_t* left, const uint8_t* top, uint8_t* dst, int stride, int n,
                     int mode, int luma);
  // [1 2 1] or strong smoothing of a luma reference array laid out from the
  // bottom of the left column (index 0) to the end of the top row (4N).
  void (*filter)(int strong, int n, int mode, const uint8_t* src, uint8_t* dst);
};

int32_t H265D_CPU_GetCPUFeature();
// Test hook: -1 reads the processor, any other value is used as the word.
void H265D_CPU_SetFeatureOverride(int32_t features);

void H265D_QT_InitFunc(int32_t cpu, H265D_QT_KERNELS* k);
void H265D_INTRA_InitFunc(int32_t cpu, H265D_INTRA_KERNELS* k);

// How many of the n rows (or columns) a transform must read: 4 or 8 when
// the zero mask says everything beyond is empty, else n.
inline int H265D_MaskLevels(uint32_t zero, int n) {
  const uint32_t all = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  const uint32_t z = zero & all;
  if ((z | 0xF) == all) return 4;
  if (n > 8 && (z | 0xFF) == all) return 8;
  return n;
}

// The DCT matrix entry of an n-point inverse transform (frequency f, sample s).
int H265D_DctCoef(int n, int f, int s);

#if defined(QV_H265D_X86)
void H265D_QT_InitSse41(H265D_QT_KERNELS* k);
void H265D_QT_InitAvx2(H265D_QT_KERNELS* k);
#endif

#endif  // QV_CODECS_H265DEC_KERNELS_H_
