// CPU per 10-ms block of the gain control, level control and mixer at 16 and
// 48 kHz, beside the speexdsp preprocessor's automatic gain control on the
// same speech-like input.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_amer_lib.h"

namespace {

// Measures gain control, level control and a twelve-channel mixer per 10 ms block, with the
// speexdsp gain control as a peer. Talker makes the input, and Build does the setup shared by the
// three library modules: ask for the size, allocate, create. The memory comes from aligned_alloc
// and so must go back through free, which is what this deleter is for. Each benchmark holds its
// Block beside the handle, since the instance is created over that memory and must not outlive it.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeDeleter>;

// Two seconds of a syllabic harmonic voice over a quiet noise floor.
std::vector<int16_t> Talker(int rate, double amp, uint32_t seed) {
  // A fixed seed gives the same noise on each run, and the mixer benchmark passes a different seed
  // per channel so its talkers do not share one noise.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, amp / 100);
  std::vector<int16_t> v(static_cast<size_t>(rate) * 2);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double t = double(i) / rate;
    // The pitch glides between 90 and 150 Hz. Adding up the phase step by step keeps the waveform
    // continuous while the pitch moves, which multiplying the current pitch by t would not.
    phase += 2 * M_PI * (120 + 30 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
    // The clipped 2.5 Hz sine opens the voice for 200 ms and shuts it for the next 200 ms, leaving
    // only noise in the gaps. For amp 1000 that noise has a standard deviation of 10.
    const double x = amp * std::max(0.0, std::sin(2 * M_PI * 2.5 * t)) * s / 2 + noise(rng);
    // Converting an out-of-range double to int16_t is undefined, so the value is limited before
    // the cast.
    v[i] = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
  }
  return v;
}

// Returns null when either library call answers anything but 1. The caller's Block takes ownership
// of the memory before create runs, so it is released even if creation fails.
template <typename GetMemSize, typename Create>
void* Build(GetMemSize get, Create create, const _APA_AUDIO_INFO_& info, Block* block) {
  _APA_MEM_TAB_ mem{};
  if (get(&info, &mem) != 1) return nullptr;
  block->reset(std::aligned_alloc(static_cast<size_t>(mem.alignment), mem.size));
  mem.base = block->get();
  void* h = nullptr;
  return create(&info, &mem, &h) == 1 ? h : nullptr;
}

void BM_VekAgc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const uint32_t n = static_cast<uint32_t>(rate / 100);
  _APA_AUDIO_INFO_ info{1, static_cast<uint32_t>(rate), 16, n, {}};
  Block block;
  void* h = Build(VEK_AGC_GetMemSize, VEK_AGC_Create, info, &block);
  // The second benchmark argument selects the mode, which is set before the first block is
  // processed.
  _APA_KEY_PARAM_ p{VEK_AGC_MODE, static_cast<int32_t>(state.range(1))};
  VEK_AGC_SetConfig(h, 1, &p, sizeof(p));
  const std::vector<int16_t> in = Talker(rate, 1000, 1);
  std::vector<int16_t> out(n);
  size_t pos = 0;
  for (auto _ : state) {
    VEK_AGC_PROC_IN rin{in.data() + pos};
    VEK_AGC_PROC_OUT rout{out.data(), 0, 0};
    VEK_AGC_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
    pos = (pos + n) % (in.size() - n + 1);
  }
}
BENCHMARK(BM_VekAgc)
    ->ArgNames({"rate", "mode"})
    ->Args({16000, 1})
    ->Args({48000, 1})
    ->Args({16000, 3})
    ->Args({48000, 3});

void BM_SpeexAgc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 100;
  SpeexPreprocessState* st = speex_preprocess_state_init(n, rate);
  int on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  // Denoising is on by default in speexdsp. It is switched off with the other extras so that the
  // gain control is what gets compared.
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  const std::vector<int16_t> in = Talker(rate, 1000, 1);
  std::vector<int16_t> frame(static_cast<size_t>(n));
  size_t pos = 0;
  for (auto _ : state) {
    // speex_preprocess_run overwrites its buffer, so it works on a copy and the input stays the
    // same for later passes.
    std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos) + n,
              frame.begin());
    speex_preprocess_run(st, frame.data());
    pos = (pos + static_cast<size_t>(n)) % (in.size() - static_cast<size_t>(n) + 1);
  }
  speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_SpeexAgc)->ArgName("rate")->Arg(16000)->Arg(48000);

void BM_VekAlc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const uint32_t n = static_cast<uint32_t>(rate / 100);
  _APA_AUDIO_INFO_ info{1, static_cast<uint32_t>(rate), 16, n, {}};
  Block block;
  void* h = Build(VEK_ALC_GetMemSize, VEK_ALC_Create, info, &block);
  _APA_KEY_PARAM_ p{VEK_ALC_VOLUME, 70};
  VEK_ALC_SetConfig(h, 1, &p, sizeof(p));
  const std::vector<int16_t> in = Talker(rate, 1000, 2);
  std::vector<int16_t> out(n);
  size_t pos = 0;
  for (auto _ : state) {
    // Both lengths are in bytes, two per sample: 320 for a 160-sample block at 16 kHz.
    VEK_ALC_Process(h, in.data() + pos, static_cast<int32_t>(n * 2), out.data(),
                    static_cast<int32_t>(n * 2));
    pos = (pos + n) % (in.size() - n + 1);
  }
}
BENCHMARK(BM_VekAlc)->ArgName("rate")->Arg(16000)->Arg(48000);

// Twelve talkers in selection mode with voice detection, as the session client runs it.
void BM_VekAmer(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const uint32_t n = static_cast<uint32_t>(rate / 100);
  constexpr int kChannels = 12;
  _APA_AUDIO_INFO_ info{kChannels, static_cast<uint32_t>(rate), 16, n, {}};
  Block block;
  void* h = Build(VEK_AMER_GetMemSize, VEK_AMER_Create, info, &block);
  // The first pair fixes the element type, which lets the later ones be bare braces. The settings
  // are applied one call at a time, in the order listed.
  for (auto [key, value] : {std::pair{1, 12}, {5, 1}, {6, 1}, {2, 2}}) {
    _APA_KEY_PARAM_ p{key, value};
    VEK_AMER_SetConfig(h, 1, &p, sizeof(p));
  }
  std::vector<std::vector<int16_t>> in;
  // Amplitudes climb from 300 to 3600, so the channels differ clearly in loudness.
  for (int c = 0; c < kChannels; ++c) in.push_back(Talker(rate, 300.0 * (c + 1), 10 + c));
  std::vector<std::vector<int16_t>> own(kChannels, std::vector<int16_t>(n));
  std::vector<int16_t> mix(n);
  size_t pos = 0;
  for (auto _ : state) {
    const int16_t* ptrs[VEK_AMER_MAX_CHANNELS] = {};
    VEK_AMER_PROC_OUT out{};
    for (int c = 0; c < kChannels; ++c) {
      ptrs[c] = in[c].data() + pos;
      out.data[c] = own[c].data();
    }
    // Slots 0 to 11 take the per-channel outputs and slot 12, just after them, takes the mix.
    out.data[kChannels] = mix.data();
    VEK_AMER_Process(h, ptrs, sizeof(ptrs), &out, sizeof(out));
    // All talkers have the same length, so one offset and the first channel's size serve for every
    // channel.
    pos = (pos + n) % (in[0].size() - n + 1);
  }
}
BENCHMARK(BM_VekAmer)->ArgName("rate")->Arg(16000)->Arg(48000);

}  // namespace

BENCHMARK_MAIN();
