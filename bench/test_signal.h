// Speech-like test input shared by the codec benchmarks: a 220 Hz tone with
// a slow amplitude swing and a weaker 1780 Hz partial.
#ifndef QV_BENCH_TEST_SIGNAL_H_
#define QV_BENCH_TEST_SIGNAL_H_

#include <cmath>
#include <cstdint>
#include <vector>

inline std::vector<int16_t> BenchSignal(size_t samples, double sample_rate) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    pcm[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 220 * t) *
                                      (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                  2000 * std::sin(2 * M_PI * 1780 * t));
  }
  return pcm;
}

// Interleaved stereo from the same signal: the right channel is the left one
// delayed by `lag` samples at half level, so the channels differ.
inline std::vector<int16_t> BenchStereoSignal(size_t frames, double sample_rate, size_t lag) {
  const std::vector<int16_t> mono = BenchSignal(frames, sample_rate);
  std::vector<int16_t> pcm(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    pcm[2 * i] = mono[i];
    pcm[2 * i + 1] = static_cast<int16_t>(mono[(i + lag) % mono.size()] / 2);
  }
  return pcm;
}

#endif  // QV_BENCH_TEST_SIGNAL_H_
