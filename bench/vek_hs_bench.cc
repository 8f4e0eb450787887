// CPU per frame of howling suppression at 48 kHz with twelve notches standing,
// beside a plain float cascade of the same biquads over the same blocks.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/process/testing/apa_test_util.h"
#include "hs_state.h"
#include "vek_hs_lib.h"

namespace {

// Compares the howling suppressor with a bare cascade of biquads doing the same filtering.
// TwelveNotches prepares an instance with its notches already computed; one benchmark runs the
// suppressor on it, and the other only reads the coefficients out and filters by itself. Both walk
// through the same second of noise in 480-sample frames.
constexpr uint32_t kRate = 48000, kFrame = 480;

// An instance whose notch list holds twelve notches that do not age.
struct TwelveNotches {
  _APA_MEM_TAB_ mem{};
  vek_test::Block block;
  void* h = nullptr;
  TwelveNotches() {
    const _APA_AUDIO_INFO_ info = vek_test::MonoInfo(kRate, kFrame);
    VEK_HS_GetMemSize(&info, &mem);
    block = vek_test::AllocFor(mem);
    VEK_HS_Create(&info, &mem, &h);
    _APA_KEY_PARAM_ hold{VEK_HS_HOLD, 1};
    VEK_HS_SetConfig(h, 1, &hold, sizeof(hold));
    auto* s = static_cast<vek_hs::HsState*>(h);
    s->n_confirmed = 12;
    // The frequency list is filled by hand, from 400 up to 14700 in steps of 1300, so no howling
    // has to be detected first. The compute call turns the list into filters, so it must come
    // after the filling and before the count is cleared.
    for (int i = 0; i < 12; ++i) s->confirmed[i] = 400 + 1300 * i;
    vek_hs::VEK_HS_IIR_Compute(s);
    s->n_confirmed = 0;
  }
  const vek_hs::HsState& state() const { return *static_cast<vek_hs::HsState*>(h); }
};

void BM_VekHs48k(benchmark::State& state) {
  TwelveNotches hs;
  const std::vector<int16_t> in = vek_test::Noise(kRate, 3000, 1);
  std::vector<int16_t> out(kFrame);
  VEK_HS_PROC_OUT rout{};
  size_t pos = 0;
  for (auto _ : state) {
    VEK_HS_PROC_IN rin{in.data() + pos};
    rout.data = out.data();
    VEK_HS_Process(hs.h, &rin, sizeof(rin), &rout, sizeof(rout));
    pos = (pos + kFrame) % (in.size() - kFrame + 1);
  }
  // The timing only means something if all twelve filters ran to the end, so a run that lost any
  // is marked as an error.
  if (hs.state().n_notches != 12) state.SkipWithError("notches went away");
}
BENCHMARK(BM_VekHs48k);

// The same twelve biquads in series, streaming, over the same frames.
void BM_PlainCascade48k(benchmark::State& state) {
  TwelveNotches hs;
  struct Biquad {
    float b1, b2, a1, a2, g, x1 = 0, x2 = 0, w1 = 0, w2 = 0;
  };
  std::vector<Biquad> cascade;
  for (int i = 0; i < hs.state().n_notches; ++i) {
    const vek_hs::Notch& n = hs.state().notch[i];
    // Only the five coefficients are given; the four history values take their zero defaults, so
    // each filter starts from silence.
    cascade.push_back({n.b1, n.b2, n.a1, n.a2, n.g});
  }
  const std::vector<int16_t> in = vek_test::Noise(kRate, 3000, 1);
  std::vector<float> buf(kFrame);
  std::vector<int16_t> out(kFrame);
  size_t pos = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kFrame; ++i) buf[i] = in[pos + i];
    for (Biquad& c : cascade) {
      for (float& v : buf) {
        // The history keeps w before the gain is applied, so g scales the output without entering
        // the feedback. Writing the result back to v makes this stage's output the next stage's
        // input.
        const float w = v + c.b1 * c.x1 + c.b2 * c.x2 - c.a1 * c.w1 - c.a2 * c.w2;
        c.x2 = c.x1;
        c.x1 = v;
        c.w2 = c.w1;
        c.w1 = w;
        v = c.g * w;
      }
    }
    for (uint32_t i = 0; i < kFrame; ++i) out[i] = static_cast<int16_t>(buf[i]);
    // Nothing else reads out, so without this the compiler could drop the conversion back to 16
    // bits.
    benchmark::DoNotOptimize(out.data());
    pos = (pos + kFrame) % (in.size() - kFrame + 1);
  }
}
BENCHMARK(BM_PlainCascade48k);

}  // namespace

BENCHMARK_MAIN();
