#include "ld_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "aac_reconstruct.h"

namespace qv::aacld {
namespace {

std::vector<int32_t> Noise(size_t n, uint32_t seed, int amplitude) {
  std::vector<int32_t> v(n);
  for (int32_t& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(seed)) * amplitude >> 31);
  }
  return v;
}

TEST(LdTransform, WindowsArePowerComplementaryAndFollowTheirFormula) {
  for (int n : {480, 512}) {
    for (WindowShape shape : {kSineWindow, kLowOverlapWindow}) {
      const int32_t* w = RisingWindow(n, shape);
      // Rising half against the falling half of the neighbour.
      for (int i = 0; i < n; ++i) {
        const double a = std::ldexp(w[i], -30), b = std::ldexp(w[n - 1 - i], -30);
        EXPECT_NEAR(a * a + b * b, 1.0, 1e-8);
      }
    }
    const int32_t* lo = RisingWindow(n, kLowOverlapWindow);
    const int zeros = 3 * n / 8, rise = n / 4;
    EXPECT_EQ(lo[zeros - 1], 0);
    EXPECT_NEAR(std::ldexp(lo[zeros], -30), std::sin(M_PI / (2 * rise) * 0.5), 1e-9);
    EXPECT_EQ(lo[zeros + rise], 1 << 30);
    EXPECT_NEAR(std::ldexp(RisingWindow(n, kSineWindow)[0], -30), std::sin(M_PI / (2 * n) * 0.5),
                1e-9);
  }
}

// Analysis then synthesis gives the input back one frame later, within a
// step of rounding, at full scale too; the synthesis that halves the
// spectrum for headroom (lines of 2^30 and more) gives the same.
TEST(LdTransform, AnalysisAndSynthesisReconstructTheInput) {
  // Shapes change from frame to frame, as a coder may switch them.
  const WindowShape shapes[] = {kSineWindow,       kSineWindow, kLowOverlapWindow,
                                kLowOverlapWindow, kSineWindow, kLowOverlapWindow,
                                kSineWindow,       kSineWindow};
  for (int n : {480, 512})
    for (int amplitude : {20000, 32767}) {
      SCOPED_TRACE(::testing::Message() << n << " amplitude " << amplitude);
      const int frames = 8;
      std::vector<int32_t> input = Noise(n * frames, 7, amplitude);
      if (amplitude == 32767) {
        // A full-scale square wave: the largest lines a frame can have.
        for (int i = 0; i < n * frames; ++i) input[i] = (i / 16) % 2 ? 32767 : -32768;
      }
      LdAnalysisState analysis{};
      LdSynthesisState synthesis{}, halved{};
      std::vector<int16_t> output(n * frames), output_halved(n * frames);
      std::vector<int32_t> spectrum(n);
      for (int f = 0; f < frames; ++f) {
        LdAnalyze(input.data() + f * n, n, shapes[f], &analysis, spectrum.data());
        // The decoder's lines are in 1/32 sample units.
        uint32_t or_bits = 0;
        for (int32_t& v : spectrum) {
          v *= 32;
          or_bits |= static_cast<uint32_t>(std::abs(v));
        }
        std::vector<int32_t> copy = spectrum;
        LdSynthesize(spectrum.data(), aac::GuardBitsOf(or_bits), n, shapes[f], &synthesis,
                     output.data() + f * n);
        LdSynthesize(copy.data(), 0, n, shapes[f], &halved, output_halved.data() + f * n);
      }
      // The output lags the input by one frame.
      int worst = 0, worst_halved = 0;
      for (int i = n; i < n * frames; ++i) {
        worst = std::max(worst, std::abs(output[i] - input[i - n]));
        worst_halved = std::max(worst_halved, std::abs(output_halved[i] - input[i - n]));
      }
      EXPECT_LE(worst, 1);
      EXPECT_LE(worst_halved, 1);
    }
}

}  // namespace
}  // namespace qv::aacld
