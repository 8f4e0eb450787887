// The jitter buffer's hot kernels on one 10 ms block at 48 kHz: the portable
// C built without auto-vectorisation, the same C built by the compiler's
// vectoriser (-O3), and the library's routine as the release build installs it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "libqvrtc/src/neteq/dsp_helper.h"
#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "neteq_kernels.h"

namespace {

constexpr size_t kBlock = 480;  // 10 ms at 48 kHz
constexpr size_t kLags = 48;    // 1 ms of lags
constexpr size_t kDownsampleTaps = 7;
// 480 / 12 gives 40 output samples per 10 ms block.
constexpr size_t kDownsampleOut = kBlock / 12;  // to 4 kHz

// The generator is reseeded on each call, so the variants of a kernel work on identical samples
// and a shorter sequence is a prefix of a longer one. The cast keeps the low 16 bits of a draw,
// which covers the full int16_t range.
std::vector<int16_t> Noise(size_t n) {
  std::mt19937 rng(42);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(rng());
  return v;
}

using CrossCorrelationFn = void (*)(int32_t*, const int16_t*, const int16_t*, size_t, size_t, int,
                                    int);

void CrossCorrelation(benchmark::State& state, CrossCorrelationFn fn) {
  const auto seq1 = Noise(kBlock);
  // At step 1 the last lag, 47, reads samples 47 to 526, so the second sequence has to be longer
  // than the block.
  const auto seq2 = Noise(kBlock + kLags);
  std::vector<int32_t> cc(kLags);
  for (auto _ : state) {
    fn(cc.data(), seq1.data(), seq2.data(), kBlock, kLags, 6, 1);
    // The result is never read here; these two calls make the compiler treat the output as used,
    // so the kernel's stores can't be dropped.
    benchmark::DoNotOptimize(cc.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(CrossCorrelation, c_scalar, neteq_scalar::CrossCorrelation);
BENCHMARK_CAPTURE(CrossCorrelation, c_vectorised, neteq_vectorised::CrossCorrelation);
BENCHMARK_CAPTURE(CrossCorrelation, library, qvrtc_WebRtcSpl_CrossCorrelationNeon);

using DownsampleFn = void (*)(const int16_t*, int16_t*, size_t, const int16_t*, size_t, int,
                              size_t);

void Downsample(benchmark::State& state, DownsampleFn fn) {
  // The input carries the filter's history in front of the block.
  const auto in = Noise(kBlock + kDownsampleTaps);
  std::vector<int16_t> out(kDownsampleOut);
  for (auto _ : state) {
    // The pointer skips six samples, which leaves the 7-tap filter its history at negative
    // indices.
    fn(&in[kDownsampleTaps - 1], out.data(), kDownsampleOut,
       qvrtc_webrtc::DspHelper::kDownsample48kHzTbl, kDownsampleTaps, 12, 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
// Adapts the library's routine, which also takes an input length, to the signature the C variants
// share.
void LibraryDownsample(const int16_t* in, int16_t* out, size_t out_length, const int16_t* coef,
                       size_t coef_length, int factor, size_t delay) {
  // 487 samples less the six skipped by the caller leave 481, hence kBlock + 1.
  qvrtc_WebRtcSpl_DownsampleFastNeon(in, kBlock + 1, out, out_length, coef, coef_length, factor,
                                     delay);
}
BENCHMARK_CAPTURE(Downsample, c_scalar, neteq_scalar::DownsampleFast);
BENCHMARK_CAPTURE(Downsample, c_vectorised, neteq_vectorised::DownsampleFast);
BENCHMARK_CAPTURE(Downsample, library, LibraryDownsample);

// T and R are deduced from the kernel passed in, so one body serves the 16-bit and the 32-bit
// versions.
template <typename T, typename R>
void MaxAbs(benchmark::State& state, R (*fn)(const T*, size_t)) {
  std::vector<T> v(kBlock);
  std::mt19937 rng(7);
  // The remainder is 0 to 20000, so values run from -10000 to 10000 and fit both sample types.
  for (auto& s : v) s = static_cast<T>(rng() % 20001) - 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(v.data(), v.size()));
  }
}
BENCHMARK_CAPTURE(MaxAbs, w16_c_scalar, neteq_scalar::MaxAbsValueW16);
BENCHMARK_CAPTURE(MaxAbs, w16_c_vectorised, neteq_vectorised::MaxAbsValueW16);
BENCHMARK_CAPTURE(MaxAbs, w16_library_plain_c, qvrtc_WebRtcSpl_MaxAbsValueW16C);
BENCHMARK_CAPTURE(MaxAbs, w16_library_lanes, qvrtc_WebRtcSpl_MaxAbsValueW16Neon);
BENCHMARK_CAPTURE(MaxAbs, w32_c_scalar, neteq_scalar::MaxAbsValueW32);
BENCHMARK_CAPTURE(MaxAbs, w32_c_vectorised, neteq_vectorised::MaxAbsValueW32);
BENCHMARK_CAPTURE(MaxAbs, w32_library_plain_c, qvrtc_WebRtcSpl_MaxAbsValueW32C);
BENCHMARK_CAPTURE(MaxAbs, w32_library_lanes, qvrtc_WebRtcSpl_MaxAbsValueW32Neon);

}  // namespace

BENCHMARK_MAIN();
