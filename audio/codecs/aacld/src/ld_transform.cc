#include "ld_transform.h"

#include <algorithm>
#include <cmath>

#include "aac_filterbank.h"

namespace qv::aacld {
namespace {

constexpr double kPi = 3.14159265358979323846;

inline int32_t Round(double v) { return static_cast<int32_t>(std::lround(v)); }

// Windowed products keep bits 30 and up (29 and up when the spectrum was
// halved for headroom).
constexpr int kWindowShift = 30;

struct WindowTables {
  // [shape][i], Q30.
  int32_t rising[2][kMaxFrameLength];
  // The synthesis windows carry the gain that turns the DCT-IV's scaled
  // output into 8 x the standard's sample values: 2^s / (4N) for a
  // transform that divides by 2^s, so that the products >> 30 are Q3.
  // `falling_reversed` is w[N - 1 - i], read forwards.
  int32_t synthesis[2][kMaxFrameLength];
  int32_t falling_reversed[2][kMaxFrameLength];

  explicit WindowTables(int n) {
    double w[2][kMaxFrameLength];
    const int zeros = 3 * n / 8;
    const int rise = n / 4;
    for (int i = 0; i < n; ++i) {
      w[0][i] = std::sin(kPi / (2 * n) * (i + 0.5));
      w[1][i] = i < zeros          ? 0.0
                : i < zeros + rise ? std::sin(kPi / (2 * rise) * (i - zeros + 0.5))
                                   : 1.0;
    }
    const double gain = std::ldexp(1.0, aac::Dct4ScaleBits(n)) / (4.0 * n);
    for (int shape = 0; shape < 2; ++shape) {
      for (int i = 0; i < n; ++i) {
        rising[shape][i] = Round(std::ldexp(w[shape][i], 30));
        synthesis[shape][i] = Round(std::ldexp(w[shape][i] * gain, kWindowShift));
      }
      for (int i = 0; i < n; ++i) falling_reversed[shape][i] = synthesis[shape][n - 1 - i];
    }
  }
};

const WindowTables& Windows(int n) {
  static const WindowTables w480(480);
  static const WindowTables w512(512);
  return n == 480 ? w480 : w512;
}

inline int32_t MulShift(int32_t v, int32_t w, int shift) {
  return static_cast<int32_t>((static_cast<int64_t>(v) * w) >> shift);
}

// Rounded: a truncated product would pull every output sample down by a
// sixteenth of a step. The shift is at most 32, so the 32 bits kept are the
// same for a logical shift, which vector units have for 64-bit lanes (an
// arithmetic one costs three more operations each).
inline int32_t MulShiftRound(int32_t v, int32_t w, int shift) {
  const int64_t rounded = static_cast<int64_t>(v) * w + (int64_t{1} << (shift - 1));
  return static_cast<int32_t>(static_cast<uint64_t>(rounded) >> shift);
}

// (a + b) / 8 rounded, saturated to 16 bits, in 32-bit lanes although the
// sum may not fit: from floor((a + b) / 2) and the bit it drops. Halves go
// to the even neighbour: with three fraction bits one sum in eight is a
// half, and rounding those up would lift the signal by 1/16 of a step.
inline int16_t RoundQ3Sum(int32_t a, int32_t b) {
  const int32_t half_sum = (a >> 1) + (b >> 1) + (a & b & 1);
  const int32_t dropped = (a ^ b) & 1;
  const int32_t r = (half_sum + ((dropped + 3 + ((half_sum >> 2) & 1)) >> 1)) >> 2;
  return static_cast<int16_t>(std::clamp(r, -32768, 32767));
}

}  // namespace

const int32_t* RisingWindow(int frame_length, WindowShape shape) {
  return Windows(frame_length).rising[shape == kLowOverlapWindow ? 1 : 0];
}

void LdAnalyze(const int32_t* input, int n, WindowShape shape, LdAnalysisState* state,
               int32_t* spectrum) {
  const WindowTables& t = Windows(n);
  const int32_t* left = t.rising[state->prev_shape & 1];
  const int32_t* right = t.rising[shape & 1];
  // Blocks a, b (history) and c, d (input) of n/2 samples, windowed at 2^13
  // times their value (below 2^29 summed, within the transform's headroom),
  // folded into the n inputs of the DCT-IV: (-c_r - d, a - b_r).
  auto windowed = [](int32_t sample, int32_t w) { return MulShift(sample, w, 17); };
  const int h = n / 2;
  for (int i = 0; i < h; ++i) {
    const int32_t a = windowed(state->history[i], left[i]);
    const int32_t b_r = windowed(state->history[n - 1 - i], left[n - 1 - i]);
    const int32_t c_r = windowed(input[h - 1 - i], right[h + i]);
    const int32_t d = windowed(input[h + i], right[h - 1 - i]);
    spectrum[i] = -c_r - d;
    spectrum[h + i] = a - b_r;
  }
  aac::Dct4(spectrum, n);
  // The transform gave the sum at 2^(13 - s); the lines are twice the sum.
  const int shift = 12 - aac::Dct4ScaleBits(n);
  const int32_t half = 1 << (shift - 1);
  for (int k = 0; k < n; ++k) spectrum[k] = (spectrum[k] + half) >> shift;
  for (int i = 0; i < n; ++i) state->history[i] = input[i];
  state->prev_shape = shape;
}

void LdSynthesize(int32_t* spectrum, int guard_bits, int n, WindowShape shape,
                  LdSynthesisState* state, int16_t* output) {
  // The transform needs one bit of headroom; the windows give it back.
  int shift = kWindowShift;
  if (guard_bits < 1) {
    for (int k = 0; k < n; ++k) spectrum[k] >>= 1;
    --shift;
  }
  aac::Dct4(spectrum, n);
  // The 2n outputs of the inverse MDCT are (w2, -w2_r, -w1_r, -w1): read
  // the mirrored halves through a reversed copy so that every loop runs
  // forwards and vectorises.
  const WindowTables& t = Windows(n);
  const int h = n / 2;
  const int32_t* left = t.synthesis[state->prev_shape & 1];
  const int32_t* right_reversed = t.falling_reversed[shape & 1];
  int32_t reversed[kMaxFrameLength];
  for (int k = 0; k < n; ++k) reversed[k] = -spectrum[n - 1 - k];
  int32_t* overlap = state->overlap;
  for (int i = 0; i < h; ++i) {
    output[i] = RoundQ3Sum(overlap[i], MulShiftRound(spectrum[h + i], left[i], shift));
  }
  for (int i = 0; i < h; ++i) {
    output[h + i] = RoundQ3Sum(overlap[h + i], MulShiftRound(reversed[i], left[h + i], shift));
  }
  // -spectrum[h - 1 - i] and -spectrum[i] times the falling half.
  for (int i = 0; i < h; ++i) overlap[i] = MulShiftRound(reversed[h + i], right_reversed[i], shift);
  for (int i = 0; i < h; ++i) {
    overlap[h + i] = MulShiftRound(-spectrum[i], right_reversed[h + i], shift);
  }
  state->prev_shape = shape;
}

}  // namespace qv::aacld
