// The deinterlacer on one 720x576 woven frame pair (frames alternate, so
// the motion-adaptive method sees motion and history), per method and level.
// bench/zqdei_compare.sh sets it beside ffmpeg's yadif.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zqdei.h"

namespace {

// Times the deinterlacer on two noisy gradient frames fed in turn, for several method and level
// pairs. The caller supplies the working memory: the library reports the size, a vector provides
// it, and the handle is created on it, so the vector must live as long as the handle is used.
constexpr int kW = 720, kH = 576;

void BM_Deinterlace(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0)), level = static_cast<int>(state.range(1));
  ZQDEI_CREATE_PARAM p{kW, kH, nullptr, 0};
  ZQDEI_GetMemSize(&p);
  std::vector<uint8_t> mem(static_cast<size_t>(p.size));
  p.memory = mem.data();
  void* h = nullptr;
  ZQDEI_Create(&p, &h);
  const size_t frame = static_cast<size_t>(kW) * kH * 3 / 2;
  std::vector<uint8_t> in[2] = {std::vector<uint8_t>(frame), std::vector<uint8_t>(frame)};
  std::mt19937 rng(1);
  for (auto& f : in) {
    // Both frames share one gradient, but the generator runs on between them, so they differ by
    // their noise of 0 to 15.
    for (size_t i = 0; i < frame; ++i)
      f[i] = static_cast<uint8_t>((i % kW + i / kW * 3 + (rng() & 15)) & 255);
  }
  std::vector<uint8_t> out(frame);
  int n = 0;
  for (auto _ : state) {
    uint8_t* src = in[n++ & 1].data();
    uint8_t* u = src + kW * kH;
    uint8_t* v = u + kW * kH / 4;
    // Each field is a view into the woven frame: the second starts one line down, and a stride of
    // two lines skips the other field's rows. For luma that is an offset of 720 and a stride of
    // 1440, for chroma 360 and 720. The output planes are packed, with strides of 720 and 360.
    ZQDEI_FRAME_PARAM f{src,
                        u,
                        v,
                        src + kW,
                        u + kW / 2,
                        v + kW / 2,
                        out.data(),
                        out.data() + kW * kH,
                        out.data() + kW * kH * 5 / 4,
                        2 * kW,
                        kW,
                        kW,
                        kW / 2,
                        method,
                        level,
                        0};
    if (ZQDEI_DeInterlaceProcess(h, &f) != ZQDEI_OK) state.SkipWithError("refused");
  }
  state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Deinterlace)
    ->ArgNames({"method", "level"})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({0, 6})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
