// The low-delay filter bank: windows of 2N samples for frames of N = 480 or
// 512 lines, the MDCT that codes a frame and the inverse transform with
// overlap-add that rebuilds it. Floating point; the tables are computed once
// from their formulas and never change.
#ifndef QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_
#define QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_

#include <complex>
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
class Dct4 {
 public:
  static const Dct4& ForLength(int n);
  void Transform(float* x) const;

 private:
  explicit Dct4(int n);
  void Fft(std::complex<float>* data, std::complex<float>* scratch) const;
  void FftStage(const std::complex<float>* in, std::complex<float>* out, int n, int stride,
                size_t stage) const;
  void Butterfly(int p, std::complex<float>* t) const;

  int n_;
  int m_;  // complex points of the FFT, n / 2
  std::vector<int> factors_;
  // Per stage of length n with factor p: exp(-2 pi i q k / n) for q = 1..p-1,
  // k < n / p, at [(q - 1) * (n / p) + k].
  std::vector<std::vector<std::complex<float>>> stage_twiddles_;
  std::complex<float> roots3_[3], roots5_[5];  // exp(-2 pi i j / p)
  std::vector<std::complex<float>> pre_, post_;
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
