// CPU per 10 ms of noise reduction at 16 and 48 kHz: ours beside speexdsp's
// preprocessor (denoise only) and libwebrtc-audio-processing's suppressor, on
// the same noisy speech-like input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "audio/process/testing/apa_test_util.h"
#include "audio/process/testing/ns_peers.h"
#include "vek_anr_lib.h"

namespace {

// Times noise suppression on 10 ms blocks cut from one two-second signal, so the three suppressors
// can be compared at the same rate. The signal is steady noise with a tone added in alternate 200
// ms stretches: at 16 kHz, samples 0 to 3199 carry the tone and 3200 to 6399 are noise alone.
// BM_VekAnr drives its library directly, while the two peers share RunPeerBench, which needs only
// frame() and Process() from them.
std::vector<int16_t> NoisyTalker(int rate) {
  std::vector<int16_t> v = vek_test::Noise(static_cast<size_t>(rate) * 2, 300, 7);
  const std::vector<int16_t> tone = vek_test::Sine(v.size(), 180, rate, 3000);
  for (size_t i = 0; i < v.size(); ++i) {
    const bool on = (i * 5 / static_cast<size_t>(rate)) % 2 == 0;
    v[i] = static_cast<int16_t>(v[i] + (on ? tone[i] : 0));
  }
  return v;
}

void BM_VekAnr(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const uint32_t n = static_cast<uint32_t>(rate / 100);
  const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(static_cast<uint32_t>(rate), n);
  _APA_MEM_TAB_ mem{};
  VEK_ANR_GetMemSize(&info, &mem);
  // The instance is created over this block, so the block has to stay in scope until the last
  // Process call.
  vek_test::Block block = vek_test::AllocFor(mem);
  void* h = nullptr;
  VEK_ANR_Create(&info, &mem, &h);
  const std::vector<int16_t> in = NoisyTalker(rate);
  std::vector<int16_t> out(n);
  size_t pos = 0;
  for (auto _ : state) {
    VEK_ANR_PROC_IN rin{in.data() + pos};
    VEK_ANR_PROC_OUT rout{out.data(), 0, {}};
    VEK_ANR_Process(h, &rin, sizeof(rin), &rout, sizeof(rout));
    // The modulus keeps a whole block readable at every offset. At 16 kHz the last start is 31840,
    // and the next is 32000 % 31841 = 159, so later passes cut the signal at shifted positions.
    pos = (pos + n) % (in.size() - n + 1);
  }
}
BENCHMARK(BM_VekAnr)->ArgName("rate")->Arg(16000)->Arg(48000);

template <typename Peer>
void RunPeerBench(benchmark::State& state, Peer& peer, int rate) {
  const std::vector<int16_t> in = NoisyTalker(rate);
  const size_t n = static_cast<size_t>(peer.frame());
  std::vector<int16_t> frame(n);
  size_t pos = 0;
  for (auto _ : state) {
    // The peer is handed one writable buffer, so each block is copied out of the constant input
    // first; the copy is part of the timed work.
    std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n),
              frame.begin());
    peer.Process(frame.data());
    pos = (pos + n) % (in.size() - n + 1);
  }
}

void BM_SpeexDenoise(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  vek_test::SpeexDenoiser peer(rate, -20);
  RunPeerBench(state, peer, rate);
}
BENCHMARK(BM_SpeexDenoise)->ArgName("rate")->Arg(16000)->Arg(48000);

void BM_WebrtcNs(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  vek_test::WebrtcSuppressor peer(rate);
  RunPeerBench(state, peer, rate);
}
BENCHMARK(BM_WebrtcNs)->ArgName("rate")->Arg(16000)->Arg(48000);

}  // namespace

BENCHMARK_MAIN();
