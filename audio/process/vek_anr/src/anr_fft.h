// Fixed-point real FFT of the noise reducer: 2N real samples through one
// N-point complex radix-2 transform. The forward transform does not scale
// (16-bit samples give at most 2^25 per bin at N = 512); the inverse halves
// at every stage, so it returns the time signal at its own scale.
#ifndef QV_VEK_ANR_ANR_FFT_H_
#define QV_VEK_ANR_ANR_FFT_H_

#include <cstdint>

namespace vek_anr {

constexpr int kMaxHalf = 512;  // N: complex points, new samples per block

struct FftTables {
  int half;                       // N
  int order;                      // log2 N
  int32_t cos_q30[kMaxHalf / 2];  // e^(-j 2 pi k / N), k < N/2
  int32_t sin_q30[kMaxHalf / 2];
  int32_t rcos_q30[kMaxHalf + 1];  // e^(-j 2 pi k / 2N), k <= N
  int32_t rsin_q30[kMaxHalf + 1];
  uint16_t bitrev[kMaxHalf];
};

void FftInit(FftTables* t, int half);

// x: 2N samples. re/im: N + 1 bins (DC .. Nyquist), the true DFT.
void ANR_RealForwardFFT(const FftTables& t, const int32_t* x, int32_t* re, int32_t* im,
                        int32_t* work);
// re/im: N + 1 bins of a real signal; x: 2N samples, the inverse DFT (1 / 2N).
void ANR_RealInverseFFT(const FftTables& t, const int32_t* re, const int32_t* im, int32_t* x,
                        int32_t* work);

}  // namespace vek_anr

#endif  // QV_VEK_ANR_ANR_FFT_H_
