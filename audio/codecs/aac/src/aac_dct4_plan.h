// Tables of one fixed-point DCT-IV size and the kernels that run it: the
// plain one and an AVX2 one that gives the same bits, chosen by a CPU check.
#ifndef QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_
#define QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_

#include <cstdint>

namespace qv::aac {

// Pre- and post-rotation and the radix-4 FFT of n/2 points, all Q31, and
// the bit-reversal order of the FFT input.
struct Dct4Plan {
  int n = 0;
  int m = 0;
  int log2m = 0;
  int32_t pre_cos[512], pre_sin[512];
  int32_t post_cos[512], post_sin[512];
  // Radix-4 twiddles, stage after stage: for each j of a stage with
  // sub-transforms of length q, W^2j, W^j and W^3j (cos, sin), W = e^(-2 pi i / 4q).
  int32_t stage_tw[6 * 256];
  // The same twiddles for four j side by side (stages with q >= 4): per
  // block of four j, per power, four (cos, sin) pairs. Same stage offsets.
  int32_t stage_tw_x4[6 * 256];
  // (cos, sin) pairs of the pre- and post-rotations.
  int32_t pre_pairs[2 * 512], post_pairs[2 * 512];
  uint16_t bitrev[512];

  void Init(int size);
};

void Dct4Plain(int32_t* x, const Dct4Plan& p);
#if defined(__x86_64__)
void Dct4Avx2(int32_t* x, const Dct4Plan& p);
#endif

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_
