// The low-delay filter bank: windows of 2N samples for frames of N = 480 or
// 512 lines, the MDCT that codes a frame and the inverse transform with
// overlap-add that rebuilds it. Floating point; the tables are computed once
// from their formulas and never change.
#ifndef QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_
#define QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_

#include <cstdint>
#include <vector>

namespace qv::aacld {

inline constexpr int kMaxFrameLength = 512;

// Window shapes of the low-delay profile.
enum WindowShape : uint8_t {
  kSineWindow = 0,
  // Zero for 3N/8 samples, a quarter sine over N/4 samples, then flat: the
  // overlap with the neighbouring frames shrinks to N/4 samples.
  kLowOverlapWindow = 1,
};

// Rising half (N values) of the window of the given shape, for 2N samples:
// w[n] for n < N; the falling half is its mirror image.
const float* RisingWindow(int frame_length, WindowShape shape);

// In-place DCT-IV of n values (n = 480 or 512):
// X[k] = sum x[i] cos(pi/n (i + 1/2)(k + 1/2)).
// A complex FFT of n/2 points between a pre- and a post-twiddle: a Stockham
// (self-sorting) mixed-radix FFT over real and imaginary arrays, in one
// plain body built twice, for the baseline and for AVX2; the AVX2 build is
// chosen once by a CPU check and gives the same bits (no fused multiply-add
// in either).
class Dct4 {
 public:
  static const Dct4& ForLength(int n);
  void Transform(float* x) const;

  // Tests run both builds: true forces the plain one.
  static void ForcePlainKernelForTesting(bool plain);
  static bool WideKernelAvailable();

  struct Stage {
    int radix;
    int span;  // Ns: the length of the sub-transforms this stage combines
    // exp(-2 pi i r k / (span radix)) for r = 1..radix-1, k < span, at
    // [(r - 1) * span + k].
    std::vector<float> tw_re, tw_im;
  };

 private:
  explicit Dct4(int n);

  int n_;
  int m_;  // complex points of the FFT, n / 2
  std::vector<Stage> stages_;
  float roots_re_[5][5], roots_im_[5][5];  // exp(-2 pi i j / p) for p = 3 and 5
  std::vector<float> pre_re_, pre_im_, post_re_, post_im_;
};

// Per channel state of the analysis: the previous frame's input and shape.
struct LdAnalysisState {
  float history[kMaxFrameLength];
  uint8_t prev_shape;
};

// Per channel state of the synthesis: the second half of the previous
// frame's inverse transform (not yet windowed) and that frame's shape.
struct LdSynthesisState {
  float overlap[kMaxFrameLength];
  uint8_t prev_shape;
};

// N new input samples to N spectral lines of the window [previous, current].
void LdAnalyze(const float* input, int frame_length, WindowShape shape, LdAnalysisState* state,
               float* spectrum);

// N spectral lines (destroyed) to N output samples.
void LdSynthesize(float* spectrum, int frame_length, WindowShape shape, LdSynthesisState* state,
                  float* output);

}  // namespace qv::aacld

#endif  // QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_
