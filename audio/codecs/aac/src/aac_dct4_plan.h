// Tables of one fixed-point DCT-IV size and the kernels that run it: the
// plain one, and SSE4.1 and AVX2 ones that give the same bits, chosen by a
// CPU check.
#ifndef QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_
#define QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_

#include <cstdint>

namespace qv::aac {

// Constants of the radix-3 and radix-5 butterflies, Q30: sin(2pi/3),
// cos(2pi/5), cos(4pi/5), sin(2pi/5), sin(4pi/5).
inline constexpr int32_t kSin60Q30 = 929887697;
inline constexpr int32_t kCos72Q30 = 331804471;
inline constexpr int32_t kCos144Q30 = -868675383;
inline constexpr int32_t kSin72Q30 = 1021189159;
inline constexpr int32_t kSin144Q30 = 631129609;

// (a * c) >> 30 for a Q30 constant c.
inline int32_t MulQ30(int32_t a, int32_t c) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * c) >> 30);
}

// Pre- and post-rotation, Q31, and the passes of an in-place
// decimation-in-time FFT of n/2 points over interleaved (re, im) values.
struct Dct4Plan {
  // One pass after the optional first radix-2 one: butterflies of `radix`
  // sub-transforms of length `span`, with their twiddles from `tw_offset`.
  struct Pass {
    int radix;
    int span;
    int tw_offset;
  };

  int n = 0;
  int m = 0;
  bool radix2_first = false;  // m is an odd power of two
  Pass passes[6] = {};
  int num_passes = 0;
  // The transform gives the DCT-IV divided by 2^scale_bits: every radix-2
  // pass halves, radix-4 and radix-3 passes quarter, a radix-5 pass divides
  // by 8, and each rotation halves. For powers of two 2^scale_bits = 2n.
  int scale_bits = 0;
  int32_t pre_cos[512], pre_sin[512];
  int32_t post_cos[512], post_sin[512];
  // Per pass, for each j < span, W^(p j) (cos, sin), W = e^(-2 pi i / (radix span)),
  // for the powers p in the order the butterfly takes them: 2, 1, 3 for
  // radix 4 (a radix-2 pair inside a radix-2 pair), 1 .. radix - 1 otherwise.
  int32_t stage_tw[2048];
  // The same twiddles for four j side by side (spans of 4 and more): per
  // block of four j, per power, four (cos, sin) pairs. Same pass offsets.
  int32_t stage_tw_x4[2048];
  // (cos, sin) pairs of the pre- and post-rotations.
  int32_t pre_pairs[2 * 512], post_pairs[2 * 512];
  // Where each FFT input goes: the digit reversal of the passes' radices.
  uint16_t bitrev[512];

  void Init(int size);
};

void Dct4Plain(int32_t* x, const Dct4Plan& p);
#if defined(__x86_64__)
void Dct4Sse41(int32_t* x, const Dct4Plan& p);
void Dct4Avx2(int32_t* x, const Dct4Plan& p);
#endif

}  // namespace qv::aac

#endif  // QV_AUDIO_CODECS_AAC_AAC_DCT4_PLAN_H_
