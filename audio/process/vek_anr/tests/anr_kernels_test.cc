// The AVX2 paths of the transform and of the quantile tracking give the plain
// paths' results bit for bit; the transform itself is the DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../../testing/apa_test_util.h"
#include "vek_anr_lib.h"
#include "vek_fft.h"
#include "vek_spl.h"

namespace {

// Runs `f` once with the plain paths and once with the vector ones.
template <class F>
void BothPaths(F f) {
  vek::UsePlainKernelsForTest(true);
  f(false);
  vek::UsePlainKernelsForTest(false);
  f(true);
}

bool HaveVectorPaths() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::vector<int32_t> RandomWords(size_t n, int32_t amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> d(-amplitude, amplitude);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The reducer at `rate` with 10 ms frames over `in`, at its default keys.
std::vector<int16_t> RunReducer(uint32_t rate, const std::vector<int16_t>& in) {
  const uint32_t len = rate / 100;
  const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(rate, len);
  _APA_MEM_TAB_ mem{};
  EXPECT_EQ(VEK_ANR_GetMemSize(&info, &mem), 1);
  vek_test::Block block = vek_test::AllocFor(mem);
  void* h = nullptr;
  EXPECT_EQ(VEK_ANR_Create(&info, &mem, &h), 1);
  std::vector<int16_t> out(in.size());
  for (size_t pos = 0; h != nullptr && pos + len <= in.size(); pos += len) {
    VEK_ANR_PROC_IN rin{in.data() + pos};
    VEK_ANR_PROC_OUT rout{out.data() + pos, 0, {}};
    EXPECT_EQ(VEK_ANR_Process(h, &rin, sizeof(rin), &rout, sizeof(rout)), 1);
  }
  return out;
}

TEST(AnrKernels, VectorTransformsEqualThePlainOnes) {
  if (!HaveVectorPaths()) GTEST_SKIP() << "no AVX2";
  for (int half : {4, 8, 16, 64, 256, 512, 1024}) {
    for (int32_t amplitude : {1, 1000, 1 << 15, 1 << 20}) {
      vek::FftTables t;
      vek::FftInit(&t, half);
      const std::vector<int32_t> x = RandomWords(2 * half, amplitude, half + amplitude);
      const std::vector<int32_t> sre = RandomWords(half + 1, amplitude, 7 * half);
      std::vector<int32_t> sim = RandomWords(half + 1, amplitude, 11 * half);
      sim[0] = sim[half] = 0;
      std::vector<int32_t> re[2], im[2], back[2];
      BothPaths([&](bool vector) {
        ASSERT_EQ(vek::VectorKernels(), vector);
        std::vector<int32_t> work(2 * half);
        re[vector].assign(half + 1, 0);
        im[vector].assign(half + 1, 0);
        back[vector].assign(2 * half, 0);
        vek::RealForwardFft(t, x.data(), re[vector].data(), im[vector].data(), work.data());
        vek::RealInverseFft(t, sre.data(), sim.data(), back[vector].data(), work.data());
      });
      EXPECT_EQ(re[0], re[1]) << half << " " << amplitude;
      EXPECT_EQ(im[0], im[1]) << half << " " << amplitude;
      EXPECT_EQ(back[0], back[1]) << half << " " << amplitude;
    }
  }
}

// Forward: the DFT written out in double precision; inverse: the signal back.
// Largest errors measured on both paths: 8.7 (forward, 2^15 input, 1024
// points, outputs up to ~2^25) and 3 (round trip).
TEST(AnrKernels, TransformIsTheDftOnEitherPath) {
  constexpr int kHalf = 512;
  vek::FftTables t;
  vek::FftInit(&t, kHalf);
  const std::vector<int32_t> x = RandomWords(2 * kHalf, 1 << 15, 5);
  BothPaths([&](bool vector) {
    std::vector<int32_t> re(kHalf + 1), im(kHalf + 1), work(2 * kHalf), back(2 * kHalf);
    vek::RealForwardFft(t, x.data(), re.data(), im.data(), work.data());
    double worst = 0;
    for (int k = 0; k <= kHalf; ++k) {
      double dr = 0, di = 0;
      for (int i = 0; i < 2 * kHalf; ++i) {
        const double a = -M_PI * k * i / kHalf;
        dr += x[i] * std::cos(a);
        di += x[i] * std::sin(a);
      }
      worst = std::max({worst, std::abs(re[k] - dr), std::abs(im[k] - di)});
    }
    EXPECT_LE(worst, 10.0) << (vector ? "vector" : "plain");
    vek::RealInverseFft(t, re.data(), im.data(), back.data(), work.data());
    int far = 0;
    for (int i = 0; i < 2 * kHalf; ++i) far = std::max(far, std::abs(back[i] - x[i]));
    EXPECT_LE(far, 4) << (vector ? "vector" : "plain");
  });
}

// Noise, a talker, silence and full-scale square waves through the whole
// reducer at every rate, past the first quantile windows: the same output.
TEST(AnrKernels, VectorNoiseReductionEqualsThePlainOne) {
  if (!HaveVectorPaths()) GTEST_SKIP() << "no AVX2";
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
    const size_t n = rate * 10;
    std::vector<int16_t> in = vek_test::Noise(n, 600, rate);
    const std::vector<int16_t> tone = vek_test::Sine(n, 330, rate, 9000);
    for (size_t i = 0; i < n; ++i) {
      const size_t part = i * 5 / n;
      if (part == 1 && (i / (rate / 4)) % 2 == 0) in[i] = static_cast<int16_t>(in[i] + tone[i]);
      if (part == 2 && (i / (rate / 2)) % 3 == 0) in[i] = 0;
      if (part == 3) in[i] = (i / 23) % 2 ? 32767 : -32768;
    }
    std::vector<int16_t> out[2];
    BothPaths([&](bool vector) { out[vector] = RunReducer(rate, in); });
    EXPECT_TRUE(out[0] == out[1]) << rate;
    EXPECT_GT(vek_test::Rms(out[1].data() + n / 2, rate), 0) << rate;
  }
}

// After start-up the noise estimate moves once a quantile window: noise that
// grows fourfold well after start-up is slowly taken down again (measured
// 4.1 dB at 16 kHz and 5.2 dB at 48 kHz below the input after 40 s; an
// estimate frozen at start-up leaves 0 and 0.6 dB).
TEST(AnrKernels, NoiseThatRisesAfterStartUpIsSuppressedAgain) {
  for (uint32_t rate : {16000u, 48000u}) {
    const size_t quiet = rate * 10, loud = rate * 40;
    std::vector<int16_t> in = vek_test::Noise(quiet, 300, rate + 1);
    const std::vector<int16_t> more = vek_test::Noise(loud, 1200, rate + 2);
    in.insert(in.end(), more.begin(), more.end());
    const std::vector<int16_t> out = RunReducer(rate, in);
    const double left =
        20 * std::log10(vek_test::Rms(out.data() + in.size() - 2 * rate, rate) / 1200);
    EXPECT_LT(left, -3) << rate;
  }
}

}  // namespace
