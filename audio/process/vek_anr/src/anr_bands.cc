#include "anr_bands.h"

#include <array>
#include <cstring>

#include "vek_spl.h"

namespace vek_anr {

namespace {

// Q16 coefficients of the two all-pass branches.
constexpr int32_t kBranchA[3] = {6418, 36982, 57261};
constexpr int32_t kBranchB[3] = {21333, 49062, 63010};

// y[n] = x[n-1] + a (x[n] - y[n-1]) per section, on Q10 samples.
inline int32_t Allpass(AllpassCascade* c, const int32_t* coef, int32_t x) {
  for (int i = 0; i < 3; ++i) {
    const int32_t y =
        c->x1[i] +
        static_cast<int32_t>((static_cast<int64_t>(coef[i]) * (x - c->y1[i]) + 32768) >> 16);
    c->x1[i] = x;
    c->y1[i] = y;
    x = y;
  }
  return x;
}

// The tables with their taps in reading order, so a filter runs forward over the samples.
using Taps = std::array<int16_t, 20>;

template <size_t Rows>
std::array<Taps, Rows> Reversed(const int16_t (*f)[20]) {
  std::array<Taps, Rows> r{};
  for (size_t k = 0; k < Rows; ++k)
    for (int t = 0; t < 20; ++t) r[k][t] = f[k][19 - t];
  return r;
}

// The tables are constant-initialised, so they are ready when these are made.
const std::array<Taps, 7> kAnalysis48kReversed = Reversed<7>(kAnalysis48k);
const std::array<Taps, 9> kSynthesis48kReversed = Reversed<9>(kSynthesis48k[0]);

// sum f[t] x[t] over 20 taps; exact in 32 bits when the taps add up to less than 2^16.
inline int32_t Dot20(const Taps& f, const int16_t* x) {
  int32_t acc = 0;
  for (int t = 0; t < 20; ++t) acc += f[t] * x[t];
  return acc;
}

// The same in two 32-bit halves, for filters whose taps add up to more than 2^16.
inline int64_t Dot20Split(const Taps& f, const int16_t* x) {
  int32_t lo = 0, hi = 0;
  for (int t = 0; t < 10; ++t) lo += f[t] * x[t];
  for (int t = 10; t < 20; ++t) hi += f[t] * x[t];
  return int64_t{lo} + hi;
}

}  // namespace

void ANR_Analysis_Qmf(QmfState* s, const int16_t* in, int n, int16_t* low, int16_t* high) {
  for (int i = 0; i < n; ++i) {
    const int32_t odd = Allpass(&s->analysis_odd, kBranchA, in[2 * i + 1] * 1024);
    const int32_t even = Allpass(&s->analysis_even, kBranchB, in[2 * i] * 1024);
    low[i] = vek::SatW16((static_cast<int64_t>(odd) + even + 1024) >> 11);
    high[i] = vek::SatW16((static_cast<int64_t>(odd) - even + 1024) >> 11);
  }
}

void ANR_Synthesis_Qmf(QmfState* s, const int16_t* low, const int16_t* high, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    const int32_t sum = (low[i] + high[i]) * 1024;
    const int32_t diff = (low[i] - high[i]) * 1024;
    out[2 * i + 1] = vek::SatW16((Allpass(&s->synthesis_sum, kBranchB, sum) + 512) >> 10);
    out[2 * i] = vek::SatW16((Allpass(&s->synthesis_diff, kBranchA, diff) + 512) >> 10);
  }
}

void ANR_Analysis_48k(ThreeBandState* s, const int16_t* in, int n, int16_t* const bands[3]) {
  // Component q of sample i is in[3 i + q]; history first, then the block.
  int16_t comp[3][19 + kMaxBlockThird];
  for (int q = 0; q < 3; ++q) {
    std::memcpy(comp[q], s->comp_history[q], sizeof(s->comp_history[q]));
    for (int i = 0; i < n; ++i) comp[q][19 + i] = in[3 * i + q];
    std::memcpy(s->comp_history[q], comp[q] + n, sizeof(s->comp_history[q]));
  }
  // Which component each filter reads: low F0(c2) F1(c1) F2(c0) and so on.
  static constexpr int kFilter[3][3] = {{2, 1, 0}, {2, 4, 3}, {2, 6, 5}};  // [band][comp]
  for (int i = 0; i < n; ++i) {
    // One 32-bit sum per filter is exact (each filter's taps add up to less than 2^16 in
    // magnitude) and lets the taps run as vector multiply-adds.
    const int16_t* c0 = comp[0] + i;
    const int64_t shared = Dot20(kAnalysis48kReversed[2], c0);
    for (int b = 0; b < 3; ++b) {
      const int64_t acc = shared + Dot20(kAnalysis48kReversed[kFilter[b][1]], comp[1] + i) +
                          Dot20(kAnalysis48kReversed[kFilter[b][2]], comp[2] + i);
      bands[b][i] = vek::SatW16((acc + 16384) >> 15);
    }
  }
}

void ANR_Synthesis_48k(ThreeBandState* s, const int16_t* const bands[3], int n, int16_t* out) {
  int16_t hist[3][20 + kMaxBlockThird];
  for (int b = 0; b < 3; ++b) {
    std::memcpy(hist[b], s->band_history[b], sizeof(s->band_history[b]));
    std::memcpy(hist[b] + 20, bands[b], sizeof(int16_t) * n);
    std::memcpy(s->band_history[b], hist[b] + n, sizeof(s->band_history[b]));
  }
  for (int i = 0; i < n; ++i) {
    for (int q = 0; q < 3; ++q) {
      // Components 0 and 1 read the bands one sample later than component 2.
      const int at = i + 1 - (q < 2 ? 1 : 0);
      int64_t acc = 0;
      for (int b = 0; b < 3; ++b) acc += Dot20Split(kSynthesis48kReversed[3 * q + b], hist[b] + at);
      out[3 * i + q] = vek::SatW16((acc + 16384) >> 15);
    }
  }
}

}  // namespace vek_anr
