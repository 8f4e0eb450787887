// Inverse MDCT, windowing and overlap-add of AAC-LC (1024-line long and
// 128-line short windows, sine and KBD shapes) in fixed point, producing
// 16-bit PCM. The DCT-IV at its heart is shared with the encoder's MDCT.
#ifndef QV_AUDIO_CODECS_AAC_AAC_FILTERBANK_H_
#define QV_AUDIO_CODECS_AAC_AAC_FILTERBANK_H_

#include <cstdint>

#include "aac_syntax.h"

namespace qv::aac {

// In-place DCT-IV of n = 1024, 128 (long and short windows), 512 or 480
// (low-delay frames) values, scaled down by 2^Dct4ScaleBits(n):
// y[k] = 2^-s * sum x[i] cos(pi/n (i + 1/2)(k + 1/2)), 2^s = 2n for the
// powers of two and 2048 for 480. Integer only, in place, over a radix-2/4
// (and 3 and 5 for 480) FFT with precomputed twiddles. Inputs must keep one
// guard bit (|x| < 2^30).
void Dct4(int32_t* x, int n);
int Dct4ScaleBits(int n);

// The transform's kernels: the plain one, and SSE4.1 and AVX2 ones that give
// the same bits. The widest one the CPU has is chosen once; QV_KERNELS=plain
// or sse41 in the environment holds the choice down (to compare the kernels).
// Tests run each.
enum class Dct4Kernel { kPlain, kSse41, kAvx2 };
inline constexpr Dct4Kernel kAllDct4Kernels[] = {Dct4Kernel::kPlain, Dct4Kernel::kSse41,
                                                 Dct4Kernel::kAvx2};
bool Dct4KernelAvailable(Dct4Kernel kernel);
Dct4Kernel ChosenDct4Kernel();
const char* Dct4KernelName(Dct4Kernel kernel);
// Every later transform runs `kernel`; false (and no change) where the CPU
// lacks it. Forcing ChosenDct4Kernel() gives back the default.
bool ForceDct4KernelForTesting(Dct4Kernel kernel);

// Forward MDCT of 2n windowed samples (n = 1024 or 128) by folding into a
// DCT-IV: out[k] = 1/(2n) * sum in[i] cos(pi/n (i + 1/2 + n/2)(k + 1/2)).
// Inputs must stay below 2^29 in magnitude.
void ForwardMdct(const int32_t* in, int n, int32_t* out);

// Per output channel state that outlives a block.
struct SynthesisState {
  int32_t overlap[kMaxLines];  // windowed second half of the last block, Q3
  uint8_t prev_window_shape;
};

// Turns one channel's Q5 coefficients (destroyed) into 1024 samples.
void SynthesizeChannel(const IcsInfo& ics, int guard_bits, int32_t* coef, SynthesisState* state,
                       int16_t* pcm);

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_FILTERBANK_H_
