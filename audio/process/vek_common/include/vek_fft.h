// Fixed-point real FFT of the audio-processing libraries: 2N real samples
// through one N-point complex radix-2 transform with Q30 twiddles. The
// forward transform does not scale (16-bit samples give at most 2^26 per bin
// at N = 1024); the inverse halves at every stage, so it returns the time
// signal at its own scale.
#ifndef QV_VEK_FFT_H_
#define QV_VEK_FFT_H_

#include <cstdint>

namespace vek {

constexpr int kMaxFftHalf = 1024;  // N: complex points

struct FftTables {
  int half;                          // N
  int order;                         // log2 N
  int32_t cos_q30[kMaxFftHalf / 2];  // e^(-j 2 pi k / N), k < N/2
  int32_t sin_q30[kMaxFftHalf / 2];
  int32_t rcos_q30[kMaxFftHalf + 1];  // e^(-j 2 pi k / 2N), k <= N
  int32_t rsin_q30[kMaxFftHalf + 1];
  uint16_t bitrev[kMaxFftHalf];
};

void FftInit(FftTables* t, int half);

// x: 2N samples. re/im: N + 1 bins (DC .. Nyquist), the true DFT.
void RealForwardFft(const FftTables& t, const int32_t* x, int32_t* re, int32_t* im, int32_t* work);
// re/im: N + 1 bins of a real signal; x: 2N samples, the inverse DFT (1 / 2N).
void RealInverseFft(const FftTables& t, const int32_t* re, const int32_t* im, int32_t* x,
                    int32_t* work);

}  // namespace vek

#endif  // QV_VEK_FFT_H_
