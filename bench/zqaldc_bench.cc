// Lens correction of a 1920x1080 YV12 frame: table mode per frame (the
// table built once), table building, and the per-pixel mode.
// bench/zqaldc_compare.sh sets table mode beside OpenCV's cv::remap.
#include <benchmark/benchmark.h>

#include <vector>

#include "zqaldc.h"

namespace {

// Times three ways of running the lens correction on a synthetic 1080p frame: with a table already
// built, with a table made anew each time, and pixel by pixel. Setup owns the library memory and
// both pictures, and Run processes its input picture into its output picture. The mode is given
// both when the handle is created and on each call, and the benchmarks pass the same one to both.
constexpr int kW = 1920, kH = 1080;

struct Setup {
  ZQA_MEM_TAB tab[2] = {};
  void* h = nullptr;
  std::vector<uint8_t> in, out;
  ZQALDC_PICTURE pin{}, pout{};
  explicit Setup(int mode, float ratio = 1.0f) {
    const ZQALDC_CAPABILITY cap{kW, kH, mode};
    // The order matters: the size query describes the two memory blocks, the next call allocates
    // them, and creation builds the handle on them. The destructor frees them.
    ZQALDC_GetMemSize(&cap, tab);
    ZQA_AllocMemTab(tab, 2);
    ZQALDC_Create(&cap, tab, &h);
    const ZQALDC_CAMERA cam{1800, 1050, 960, 540, -0.3f, 0.1f, -0.01f, 0.001f, -0.0015f, {}};
    ZQALDC_SetConfig(h, ZQALDC_CFG_CAMERA, &cam, sizeof(cam));
    const ZQALDC_RATIO r{ratio, {0, 0, 0}, 0};
    ZQALDC_SetConfig(h, ZQALDC_CFG_RATIO, &r, sizeof(r));
    in.resize(static_cast<size_t>(kW) * kH * 3 / 2);
    // Values wrap at 256. Each luma row starts 129 above the one before (1920 * 13 + 1, modulo
    // 256), so neighbouring rows differ.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + i / kW);
    out.resize(in.size());
    pin = ZQALDC_PICTURE{ZQALDC_FORMAT_YV12,
                         kW,
                         kH,
                         kW,
                         kW / 2,
                         kW / 2,
                         {0, 0},
                         in.data(),
                         in.data() + kW * kH,
                         in.data() + kW * kH * 5 / 4,
                         nullptr};
    // Copying takes over the format and geometry, leaving just the plane pointers to redirect.
    // They point into the vectors, which must not be resized afterwards.
    pout = pin;
    pout.y = out.data();
    pout.u = out.data() + kW * kH;
    pout.v = out.data() + kW * kH * 5 / 4;
  }
  ~Setup() { ZQA_FreeMemTab(tab, 2); }
  int32_t Run(int mode) { return ZQALDC_Process(h, mode, &pin, sizeof(pin), &pout, sizeof(pout)); }
};

void BM_Table(benchmark::State& state) {
  Setup s(ZQALDC_MODE_TABLE);
  s.Run(ZQALDC_MODE_TABLE);  // builds the table
  for (auto _ : state) {
    if (s.Run(ZQALDC_MODE_TABLE) != ZQALDC_OK) state.SkipWithError("refused");
  }
  state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TableBuild(benchmark::State& state) {
  Setup s(ZQALDC_MODE_TABLE);
  float ratio = 1.0f;
  for (auto _ : state) {
    // Setup already applied 1.0, so the first pass switches to 1.01 and no pass repeats the
    // previous ratio. The time includes setting the ratio and correcting a frame.
    ratio = ratio == 1.0f ? 1.01f : 1.0f;  // a new parameter set each time
    const ZQALDC_RATIO r{ratio, {0, 0, 0}, 0};
    ZQALDC_SetConfig(s.h, ZQALDC_CFG_RATIO, &r, sizeof(r));
    if (s.Run(ZQALDC_MODE_TABLE) != ZQALDC_OK) state.SkipWithError("refused");
  }
}

void BM_PerPixel(benchmark::State& state) {
  Setup s(ZQALDC_MODE_PER_PIXEL);
  for (auto _ : state) {
    if (s.Run(ZQALDC_MODE_PER_PIXEL) != ZQALDC_OK) state.SkipWithError("refused");
  }
}

BENCHMARK(BM_Table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerPixel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
