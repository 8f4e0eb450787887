// The audio-process manager against its parts: the record chain (noise
// reduction, gain control, level control) per 16-ms frame beside the three
// libraries called directly, and the play end's speed stage beside Sonic
// driven directly, on the same input.
#include <benchmark/benchmark.h>
#include <sonic.h>

#include <cstring>
#include <vector>

#include "audio/process/testing/apa_test_util.h"
#include "vek_agc_lib.h"
#include "vek_alc_lib.h"
#include "vek_anr_lib.h"
#include "zq_audio_process.h"

namespace {

// Times the audio-process manager beside the libraries it drives, on two seconds of noise mixed
// with a tone. Both rows of a pair take the same settings and step through the input alike, so
// their difference shows what the manager adds. The manager rows configure a handle, then feed a
// block, fetch the output and return the buffer in each iteration. The direct rows call the
// libraries themselves, each stage reading what the one before it wrote.
std::vector<int16_t> Input(int rate) {
  std::vector<int16_t> v = vek_test::Noise(static_cast<size_t>(rate) * 2, 300, 3);
  const std::vector<int16_t> tone = vek_test::Sine(v.size(), 190, rate, 4000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(v[i] + tone[i]);
  return v;
}

void BM_ApmRecordChain(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // 16 ms of 16-bit mono: 512 bytes at 16 kHz, 1536 at 48 kHz.
  const int frame = rate * 32 / 1000;  // bytes
  void* h = nullptr;
  AUDIOPROCESS_CreateHandle(&h);
  const AUDIO_FORMAT f{rate, 1};
  AUDIOPROCESS_Init(h, RECORD_END, &f, nullptr, 0);
  // These values are repeated in BM_DirectChain; change both together, or the two rows no longer
  // do the same work.
  ANR_CONFIG_PARAM anr{3, 0, 0};
  AGC_CONFIG_PARAM agc{10, 1, 30};
  ALC_CONFIG_PARAM alc{70};
  AUDIOPROCESS_SetParam(h, RECORD_END, ANR_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&anr));
  AUDIOPROCESS_SetParam(h, RECORD_END, AGC_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&agc));
  AUDIOPROCESS_SetParam(h, RECORD_END, ALC_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&alc));
  // Starts with all modules off, so only the three named below run.
  MODULE_SWITCH on{};
  on.anr = on.agc = on.alc = 1;
  AUDIOPROCESS_SetModuleSwitch(h, RECORD_END, on);
  const std::vector<int16_t> in = Input(rate);
  const size_t n = static_cast<size_t>(frame / 2);
  size_t pos = 0;  // in samples, as the direct chain steps
  for (auto _ : state) {
    AUDIOPROCESS_ProcessRecordEndData(h, reinterpret_cast<const unsigned char*>(in.data() + pos),
                                      frame);
    unsigned char* out;
    int len;
    AUDIOPROCESS_GetRecordEndProcessedData(h, &out, &len);
    benchmark::DoNotOptimize(out);
    AUDIOPROCESS_ReturnRecordEndDataBuf(h, len);
    // The modulus keeps pos + n within the input. At 16 kHz it is 32000 - 256 + 1 = 31745, so
    // 31744 is the last start that fits, and the next is 32000 % 31745 = 255.
    pos = (pos + n) % (in.size() - n + 1);
  }
  AUDIOPROCESS_ReleaseHandle(h);
}
BENCHMARK(BM_ApmRecordChain)->ArgName("rate")->Arg(16000)->Arg(48000);

// Runs the size query, allocation and creation that the three libraries have in common. The memory
// goes to the caller's Block, which must outlive the returned handle.
template <typename GetMemSize, typename Create>
void* Make(GetMemSize get, Create create, const _APA_AUDIO_INFO_& info, vek_test::Block* block) {
  _APA_MEM_TAB_ mem{};
  get(&info, &mem);
  *block = vek_test::AllocFor(mem);
  void* h = nullptr;
  create(&info, &mem, &h);
  return h;
}

void BM_DirectChain(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // The same 16 ms frame as in the manager row, here in samples: 256 or 768.
  const uint32_t n = static_cast<uint32_t>(rate * 16 / 1000);
  const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(static_cast<uint32_t>(rate), n);
  vek_test::Block b1, b2, b3;
  void* anr = Make(VEK_ANR_GetMemSize, VEK_ANR_Create, info, &b1);
  void* agc = Make(VEK_AGC_GetMemSize, VEK_AGC_Create, info, &b2);
  void* alc = Make(VEK_ALC_GetMemSize, VEK_ALC_Create, info, &b3);
  for (const auto& [k, v] : {std::pair{VEK_ANR_LEVEL, 3}}) {
    _APA_KEY_PARAM_ p{k, v};
    VEK_ANR_SetConfig(anr, 1, &p, sizeof(p));
  }
  // Each key goes in a call of its own, with a count of one and the size of one struct.
  for (const auto& [k, v] : {std::pair{VEK_AGC_GAIN_LEVEL, 10}, std::pair{VEK_AGC_LIMIT_FLAG, 1},
                             std::pair{VEK_AGC_MAX_GAIN, 30}}) {
    _APA_KEY_PARAM_ p{k, v};
    VEK_AGC_SetConfig(agc, 1, &p, sizeof(p));
  }
  _APA_KEY_PARAM_ vol{VEK_ALC_VOLUME, 70};
  VEK_ALC_SetConfig(alc, 1, &vol, sizeof(vol));
  const std::vector<int16_t> in = Input(rate);
  // One buffer per stage: noise reduction writes a, gain control reads it and writes b, level
  // control reads that and writes c.
  std::vector<int16_t> a(n), b(n), c(n);
  size_t pos = 0;
  for (auto _ : state) {
    VEK_ANR_PROC_IN rin{in.data() + pos};
    VEK_ANR_PROC_OUT rout{a.data(), 0, {}};
    VEK_ANR_Process(anr, &rin, sizeof(rin), &rout, sizeof(rout));
    VEK_AGC_PROC_IN gin{a.data()};
    VEK_AGC_PROC_OUT gout{b.data(), 0, 0};
    VEK_AGC_Process(agc, &gin, sizeof(gin), &gout, sizeof(gout));
    // This call takes plain buffers with lengths in bytes, hence n * 2, where the two before it
    // take structs.
    VEK_ALC_Process(alc, b.data(), static_cast<int32_t>(n * 2), c.data(),
                    static_cast<int32_t>(n * 2));
    benchmark::DoNotOptimize(c.data());
    pos = (pos + n) % (in.size() - n + 1);
  }
}
BENCHMARK(BM_DirectChain)->ArgName("rate")->Arg(16000)->Arg(48000);

constexpr int kSpeedBlock = 1024;  // bytes, 32 ms at 16 kHz

void BM_ApmSpeed(benchmark::State& state) {
  void* h = nullptr;
  AUDIOPROCESS_CreateHandle(&h);
  const AUDIO_FORMAT f{16000, 1};
  AUDIOPROCESS_Init(h, PLAY_END, &f, nullptr, 0);
  MODULE_SWITCH on{};
  on.speed = 1;
  AUDIOPROCESS_SetModuleSwitch(h, PLAY_END, on);
  // The benchmark argument goes in unchanged: 2 doubles the speed and -2 halves it.
  AUDIOSPEED_CONFIG_PARAM cfg{1, 16000, static_cast<int32_t>(state.range(0))};
  AUDIOPROCESS_SetParam(h, PLAY_END, AUDIOSPEED_CONFIG, reinterpret_cast<_MODULE_PARAM*>(&cfg));
  const std::vector<int16_t> in = Input(16000);
  size_t pos = 0;  // in samples
  for (auto _ : state) {
    AUDIOPROCESS_ProcessPlayEndData(h, reinterpret_cast<const unsigned char*>(in.data() + pos),
                                    kSpeedBlock);
    unsigned char* out;
    int len;
    AUDIOPROCESS_GetPlayEndSonicProcessedData(h, &out, &len);
    benchmark::DoNotOptimize(out);
    // Returns the input bytes fed, since len follows the changed speed.
    AUDIOPROCESS_ReturnPlayEndDataBuf(h, kSpeedBlock);
    pos = (pos + kSpeedBlock / 2) % (in.size() - kSpeedBlock / 2 + 1);
  }
  AUDIOPROCESS_ReleaseHandle(h);
}
BENCHMARK(BM_ApmSpeed)->ArgName("setting")->Arg(2)->Arg(-2);

void BM_SonicDirect(benchmark::State& state) {
  const int setting = static_cast<int>(state.range(0));
  sonicStream s = sonicCreateStream(16000, 1);
  // Turns the setting into Sonic's factor. Every setting that is not positive becomes 0.5, which
  // suits the registered -2; another negative setting would need its own factor.
  sonicSetSpeed(s, setting > 0 ? static_cast<float>(setting) : 0.5f);
  std::vector<int16_t> in = Input(16000);
  // Ample room: a block of 512 samples at half speed comes to about 1024.
  std::vector<int16_t> out(48000);
  size_t pos = 0;
  // The stream lives across iterations, as the manager's handle does, so samples it holds back
  // from one block come out with a later one.
  for (auto _ : state) {
    sonicWriteShortToStream(s, in.data() + pos, kSpeedBlock / 2);
    // Sonic may hand over its output in pieces, so reading goes on until nothing is ready, with
    // got placing each piece after the last.
    int got = 0, n;
    while ((n = sonicReadShortFromStream(s, out.data() + got, 48000 - got)) > 0) got += n;
    benchmark::DoNotOptimize(out.data());
    pos = (pos + kSpeedBlock / 2) % (in.size() - kSpeedBlock / 2 + 1);
  }
  sonicDestroyStream(s);
}
BENCHMARK(BM_SonicDirect)->ArgName("setting")->Arg(2)->Arg(-2);

}  // namespace

BENCHMARK_MAIN();
