// The audio renderer's block path (noise reduction, gain and level control on; 10 ms blocks of
// 16 kHz mono) beside the same three libraries called alone, and the audio output's render
// callback (10 ms periods of 48 kHz stereo copied from the ring).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "audio_play.h"
#include "open_al.h"
#include "platform/audio_unit.h"
#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_anr_lib.h"
#include "zq_osal.h"

namespace {

// Times three audio paths with Google Benchmark. The first two feed the same second of synthetic
// 16 kHz signal in 160-sample blocks, one through CAudioPlay and one through direct VEK_ANR,
// VEK_AGC and VEK_ALC calls, so their items per second can be compared block for block. The third
// drives the COpenAL callback by hand and refills its queue inside the timed loop. The manual tick
// switch is static, so the benchmarks that set it clear it again at the end.
constexpr uint32_t kRate = 16000, kSamples = 160, kBytes = kSamples * 2;

std::vector<int16_t> Speechish(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // The sum stays within 6000 + 1500 + 200 = 7700 either way, so the cast to int16_t cannot
    // overflow. The modulo term gives a repeatable 0 to 400 in place of random noise, so each run
    // gets identical input.
    v[i] = static_cast<int16_t>(6000 * sin(2 * M_PI * 440 * i / kRate) +
                                1500 * sin(2 * M_PI * 1730 * i / kRate) + (i * 7919 % 401) - 200);
  }
  return v;
}

_WAVE_INFO_TAG Format() {
  _WAVE_INFO_TAG f{};
  f.wFormatTag = 1;
  f.nChannels = 1;
  f.nSamplesPerSec = kRate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = kRate * 2;
  return f;
}

void BM_AudioPlayBlockPath(benchmark::State& state) {
  platform::AudioUnit::SetManualTick(true);
  CAudioPlay play(nullptr, 1, nullptr, 0);
  play.SetAGCParam(1, 24);
  const std::vector<int16_t> pcm = Speechish(kSamples * 100);
  _WAVE_INFO_TAG f = Format();
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through 100 blocks: index 99 starts at sample 15840 and ends exactly at 16000, the
    // size of pcm.
    uint8_t* block = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(&pcm[(i++ % 100) * kSamples]));
    if (play.InputData(block, kBytes, &f) != 0) state.SkipWithError("block refused");
    play.ThrowOneFrameData();  // keeps the list from filling; the drop is a commit
  }
  state.SetItemsProcessed(state.iterations());
  platform::AudioUnit::SetManualTick(false);
}
BENCHMARK(BM_AudioPlayBlockPath);

struct Lib {
  void* handle = nullptr;
  void* memory = nullptr;
};

// Follows the libraries' two-step set-up: get_size fills tab with the size and alignment needed,
// then create builds the instance in memory supplied here. The caller owns that memory and must
// release it with ZQ_Aligned_Free.
template <typename GetSize, typename Create>
Lib Make(GetSize get_size, Create create, uint32_t extra) {
  _APA_AUDIO_INFO_ info{1, kRate, 16, kSamples, {}};
  _APA_MEM_TAB_ tab{};
  get_size(&info, &tab);
  Lib l;
  // A reported alignment below 8 is replaced by 64; larger values are used as given.
  l.memory = ZQ_Aligned_Malloc(tab.size + extra, tab.alignment < 8 ? 64 : tab.alignment);
  tab.base = l.memory;
  create(&info, &tab, &l.handle);
  return l;
}

void BM_LibrariesAlone(benchmark::State& state) {
  Lib anr = Make(VEK_ANR_GetMemSize, VEK_ANR_Create, 0);
  Lib agc = Make(VEK_AGC_GetMemSize, VEK_AGC_Create, 0);
  Lib alc = Make(VEK_ALC_GetMemSize, VEK_ALC_Create, 2048);
  const _APA_KEY_PARAM_ keys[] = {{VEK_AGC_GAIN_LEVEL, 24}, {VEK_AGC_NOISE_LEVEL, -90},
                                  {VEK_AGC_LIMIT_FLAG, 1}};
  for (const auto& k : keys) VEK_AGC_SetConfig(agc.handle, 1, &k, sizeof k);
  const _APA_KEY_PARAM_ level{VEK_ALC_VOLUME, 50};
  const std::vector<int16_t> pcm = Speechish(kSamples * 100);
  std::vector<int16_t> a(kSamples + 1024), b(kSamples + 1024), c(kSamples + 1024);
  size_t i = 0;
  for (auto _ : state) {
    // The level and gain are set again for every block, so their cost is part of the measured
    // time.
    VEK_ALC_SetConfig(alc.handle, 1, &level, sizeof level);
    VEK_AGC_SetConfig(agc.handle, 1, &keys[0], sizeof keys[0]);
    // The block passes from pcm to a (ANR), then b (AGC), then c (ALC); each stage reads what the
    // previous one wrote.
    VEK_ANR_PROC_IN ain{&pcm[(i++ % 100) * kSamples]};
    VEK_ANR_PROC_OUT aout{a.data(), 0, {}};
    VEK_ANR_Process(anr.handle, &ain, sizeof ain, &aout, sizeof aout);
    VEK_AGC_PROC_IN gin{a.data()};
    VEK_AGC_PROC_OUT gout{};
    gout.data = b.data();
    VEK_AGC_Process(agc.handle, &gin, sizeof gin, &gout, sizeof gout);
    VEK_ALC_Process(alc.handle, b.data(), kBytes, c.data(), kBytes);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations());
  for (Lib* l : {&anr, &agc, &alc}) ZQ_Aligned_Free(l->memory);
}
BENCHMARK(BM_LibrariesAlone);

// The render callback: one 10 ms period of 48 kHz stereo from a ring kept full.
void BM_RenderCallback(benchmark::State& state) {
  platform::AudioUnit::SetManualTick(true);
  auto out = std::make_shared<COpenAL>(0);
  WAVEFORMATEX_PCM f{};
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.wBitsPerSample = 16;
  out->InitSound(&f);
  // One period is 480 frames * 2 channels * 2 bytes = 1920 bytes, so a block holds two periods.
  std::vector<uint8_t> block(3840, 7), period(1920);
  out->InputData(block.data(), block.size());
  platform::AudioBufferList list;
  list.number_buffers = 1;
  list.buffers[0].number_channels = 2;
  list.buffers[0].data = period.data();
  for (auto _ : state) {
    // Restored before each call because the callback receives the list through a non-const
    // pointer.
    list.buffers[0].data_byte_size = 1920;
    COpenAL::SAudioUnitPlayCB(out.get(), nullptr, nullptr, 0, 480, &list);
    if (out->queued_bytes() < 1920) out->InputData(block.data(), block.size());
    benchmark::DoNotOptimize(period.data());
  }
  // Each period is 10 ms of sound: the real-time factor is periods per second / 100.
  state.counters["x_real_time"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 100.0, benchmark::Counter::kIsRate);
  out->ReleaseSound();
  platform::AudioUnit::SetManualTick(false);
}
BENCHMARK(BM_RenderCallback);

}  // namespace

BENCHMARK_MAIN();
