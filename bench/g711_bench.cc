// G.711 frames (320 samples) per second, ours beside spandsp's g711_encode
// and g711_decode on the same speech-like input.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "g711_codec.h"
#include "test_signal.h"

namespace {

// At 8000 Hz a frame lasts 40 ms. G.711 keeps one byte per sample, so the same constant is also
// the size of a coded frame.
constexpr int kFrame = 320;

// Fifty frames, 16000 samples or two seconds. The loops below wrap at the same 50, so the two
// numbers must change together.
std::vector<int16_t> TestSignal() { return BenchSignal(kFrame * 50, 8000); }

void BM_OursEncode(benchmark::State& state) {
  const auto pcm = TestSignal();
  std::vector<uint8_t> codes(kFrame);
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.out_buf = codes.data();
  proc.g711_type = static_cast<int32_t>(state.range(0));
  size_t frame = 0;
  for (auto _ : state) {
    // The parameter block holds a plain byte pointer, so the cast drops both the sample type and
    // const; the encoder must only read through it.
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + frame * kFrame));
    VEK_G711ENC_Encode(nullptr, &proc);
    benchmark::DoNotOptimize(codes.data());
    // The last frame, 49, ends at sample 49 * 320 + 319 = 15999, the end of the signal; then the
    // walk starts over.
    frame = (frame + 1) % 50;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpandspEncode(benchmark::State& state) {
  const auto pcm = TestSignal();
  std::vector<uint8_t> codes(kFrame);
  g711_state_t* s = g711_init(nullptr, state.range(0) ? G711_ALAW : G711_ULAW);
  size_t frame = 0;
  for (auto _ : state) {
    g711_encode(s, codes.data(), pcm.data() + frame * kFrame, kFrame);
    benchmark::DoNotOptimize(codes.data());
    frame = (frame + 1) % 50;
  }
  g711_free(s);
  state.SetItemsProcessed(state.iterations());
}

std::vector<uint8_t> Codes() {
  std::vector<uint8_t> codes(kFrame * 50);
  // The i >> 3 term shifts the pattern every eight codes: i = 7 gives 259, stored as 3, and i = 8
  // gives 297, stored as 41. Without it the codes would repeat after 256 bytes; with it they
  // repeat after 2048.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
  return codes;
}

void BM_OursDecode(benchmark::State& state) {
  auto codes = Codes();
  std::vector<int16_t> pcm(kFrame);
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.out_buf = reinterpret_cast<uint8_t*>(pcm.data());
  // Counted in bytes of input, one per sample; the output takes twice that, 640 bytes, which is
  // what pcm holds.
  proc.in_data_size = kFrame;
  proc.g711_type = static_cast<int32_t>(state.range(0));
  size_t frame = 0;
  for (auto _ : state) {
    proc.in_buf = codes.data() + frame * kFrame;
    VEK_G711DEC_Decode(nullptr, &proc);
    benchmark::DoNotOptimize(pcm.data());
    frame = (frame + 1) % 50;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpandspDecode(benchmark::State& state) {
  const auto codes = Codes();
  std::vector<int16_t> pcm(kFrame);
  g711_state_t* s = g711_init(nullptr, state.range(0) ? G711_ALAW : G711_ULAW);
  size_t frame = 0;
  for (auto _ : state) {
    g711_decode(s, pcm.data(), codes.data() + frame * kFrame, kFrame);
    benchmark::DoNotOptimize(pcm.data());
    frame = (frame + 1) % 50;
  }
  g711_free(s);
  state.SetItemsProcessed(state.iterations());
}

// Argument: 0 mu-law, 1 A-law.
BENCHMARK(BM_OursEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_SpandspEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_OursDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_SpandspDecode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
