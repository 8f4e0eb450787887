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

// The transform has a plain and an AVX2 build that give the same bits; the
// AVX2 one runs where the CPU has it. Tests run both: true forces the plain.
bool WideDct4Available();
void ForcePlainDct4ForTesting(bool plain);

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
