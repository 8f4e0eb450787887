// The low-delay filter bank: windows of 2N samples for frames of N = 480 or
// 512 lines, the MDCT that codes a frame and the inverse transform with
// overlap-add that rebuilds it. Integer only, over the AAC core's DCT-IV
// (the one the long and short windows of AAC-LC use); the window tables are
// computed once from their formulas and never change.
#ifndef QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_
#define QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_

#include <cstdint>

namespace qv::aacld {

inline constexpr int kMaxFrameLength = 512;

// Window shapes of the low-delay profile.
enum WindowShape : uint8_t {
  kSineWindow = 0,
  // Zero for 3N/8 samples, a quarter sine over N/4 samples, then flat: the
  // overlap with the neighbouring frames shrinks to N/4 samples.
  kLowOverlapWindow = 1,
};

// Rising half (N values, Q30) of the window of the given shape, for 2N
// samples: w[n] for n < N; the falling half is its mirror image.
const int32_t* RisingWindow(int frame_length, WindowShape shape);

// Per channel state of the analysis: the previous frame's input and shape.
struct LdAnalysisState {
  int32_t history[kMaxFrameLength];
  uint8_t prev_shape;
};

// Per channel state of the synthesis: the windowed second half of the
// previous frame's inverse transform (8 times the sample values) and that
// frame's shape.
struct LdSynthesisState {
  int32_t overlap[kMaxFrameLength];
  uint8_t prev_shape;
};

// N new 16-bit input samples to N spectral lines of the window [previous,
// current]: 2 x the MDCT sum, rounded, as the quantiser takes them.
void LdAnalyze(const int32_t* input, int frame_length, WindowShape shape, LdAnalysisState* state,
               int32_t* spectrum);

// N spectral lines in 1/32 sample units (destroyed), with the guard bits
// their dequantisation reported, to N 16-bit samples.
void LdSynthesize(int32_t* spectrum, int guard_bits, int frame_length, WindowShape shape,
                  LdSynthesisState* state, int16_t* output);

}  // namespace qv::aacld

#endif  // QV_AUDIO_CODECS_AACLD_LD_TRANSFORM_H_
