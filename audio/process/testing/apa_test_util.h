// Test helpers for the audio-processing libraries: caller-owned aligned
// blocks, synthetic signals and small measurements.
#ifndef QV_AUDIO_PROCESS_TESTING_APA_TEST_UTIL_H_
#define QV_AUDIO_PROCESS_TESTING_APA_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vek_apa.h"

namespace vek_test {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeDeleter>;

// Allocates the block that a GetMemSize call described and stores it in `mem`.
inline Block AllocFor(_APA_MEM_TAB_& mem) {
  const size_t align = static_cast<size_t>(mem.alignment);
  const size_t bytes = (mem.size + align - 1) / align * align;
  Block block(std::aligned_alloc(align, bytes));
  mem.base = block.get();
  return block;
}

inline _APA_AUDIO_INFO_ MonoInfo(uint32_t rate, uint32_t len, uint32_t channels = 1) {
  _APA_AUDIO_INFO_ info{};
  info.channel_num = channels;
  info.sample_rate = rate;
  info.bits_per_sample = 16;
  info.data_len = len;
  return info;
}

inline std::vector<int16_t> Sine(size_t n, double freq, double rate, double amplitude,
                                 double phase = 0.0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(phase + 2 * M_PI * freq * i / rate)));
  }
  return v;
}

inline std::vector<int16_t> Noise(size_t n, double amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, amplitude);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(std::clamp(dist(rng), -32768.0, 32767.0));
  return v;
}

inline double Rms(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return n ? std::sqrt(e / n) : 0.0;
}

// Runs a shell command (the outside judges); true when it exits 0.
inline bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// What a shell command prints on its standard output.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace vek_test

#endif  // QV_AUDIO_PROCESS_TESTING_APA_TEST_UTIL_H_
