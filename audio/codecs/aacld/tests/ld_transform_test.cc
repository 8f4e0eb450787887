#include "ld_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::aacld {
namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed) / 2147483648.0 * 20000.0);
  }
  return v;
}

TEST(LdTransform, Dct4MatchesItsDefinition) {
  for (bool plain : {false, true})
    for (int n : {480, 512}) {
      Dct4::ForcePlainKernelForTesting(plain);
      std::vector<float> x = Noise(n, n);
      std::vector<float> y = x;
      Dct4::ForLength(n).Transform(y.data());
      double worst = 0, peak = 0;
      for (int k = 0; k < n; ++k) {
        double ref = 0;
        for (int i = 0; i < n; ++i) ref += x[i] * std::cos(M_PI / n * (i + 0.5) * (k + 0.5));
        worst = std::max(worst, std::abs(ref - y[k]));
        peak = std::max(peak, std::abs(ref));
      }
      EXPECT_LT(worst / peak, 1e-5) << n;
    }
  Dct4::ForcePlainKernelForTesting(false);
}

// The AVX2 build of the transform gives the plain build's bits.
TEST(LdTransform, WideAndPlainKernelsAgreeBitForBit) {
  if (!Dct4::WideKernelAvailable()) GTEST_SKIP() << "no AVX2 on this CPU";
  for (int n : {480, 512}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::vector<float> wide = Noise(n, seed * 7919u + n);
      std::vector<float> plain = wide;
      Dct4::ForcePlainKernelForTesting(false);
      Dct4::ForLength(n).Transform(wide.data());
      Dct4::ForcePlainKernelForTesting(true);
      Dct4::ForLength(n).Transform(plain.data());
      Dct4::ForcePlainKernelForTesting(false);
      ASSERT_EQ(std::memcmp(wide.data(), plain.data(), n * sizeof(float)), 0) << n << " " << seed;
    }
  }
}

TEST(LdTransform, WindowsArePowerComplementaryAndFollowTheirFormula) {
  for (int n : {480, 512}) {
    for (WindowShape shape : {kSineWindow, kLowOverlapWindow}) {
      const float* w = RisingWindow(n, shape);
      // Rising half against the falling half of the neighbour.
      for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i] * w[i] + w[n - 1 - i] * w[n - 1 - i], 1.0, 1e-6);
    }
    const float* lo = RisingWindow(n, kLowOverlapWindow);
    const int zeros = 3 * n / 8, rise = n / 4;
    EXPECT_EQ(lo[zeros - 1], 0.0f);
    EXPECT_NEAR(lo[zeros], std::sin(M_PI / (2 * rise) * 0.5), 1e-7);
    EXPECT_EQ(lo[zeros + rise], 1.0f);
    EXPECT_NEAR(RisingWindow(n, kSineWindow)[0], std::sin(M_PI / (2 * n) * 0.5), 1e-7);
  }
}

TEST(LdTransform, AnalysisAndSynthesisReconstructTheInput) {
  // Shapes change from frame to frame, as a coder may switch them.
  const WindowShape shapes[] = {kSineWindow,       kSineWindow, kLowOverlapWindow,
                                kLowOverlapWindow, kSineWindow, kLowOverlapWindow,
                                kSineWindow,       kSineWindow};
  for (int n : {480, 512}) {
    SCOPED_TRACE(n);
    const int frames = 8;
    const std::vector<float> input = Noise(n * frames, 7);
    LdAnalysisState analysis{};
    LdSynthesisState synthesis{};
    std::vector<float> output(n * frames), spectrum(n);
    for (int f = 0; f < frames; ++f) {
      LdAnalyze(input.data() + f * n, n, shapes[f], &analysis, spectrum.data());
      LdSynthesize(spectrum.data(), n, shapes[f], &synthesis, output.data() + f * n);
    }
    // The output lags the input by one frame.
    double worst = 0;
    for (int i = n; i < n * frames; ++i)
      worst = std::max(worst, double(std::abs(output[i] - input[i - n])));
    EXPECT_LT(worst, 0.05);
  }
}

}  // namespace
}  // namespace qv::aacld
