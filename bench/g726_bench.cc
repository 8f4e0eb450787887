// G.726 frames (320 samples of 8 kHz PCM) per second at each rate, ours
// beside spandsp doing the same work: PCM to mu-law to ADPCM, and back.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "g726_codec.h"
#include "test_signal.h"

namespace {

constexpr int kFrame = 320;
constexpr int kFrames = 50;

std::vector<int16_t> TestSignal() { return BenchSignal(kFrame * kFrames, 8000); }

// An encoder together with the memory it works in. The handle is valid only as long as this
// object, and a copy would free the block twice.
struct OurEncoder {
  explicit OurEncoder(uint32_t bitrate) {
    _AUDIOENC_PARAM_ p{};
    p.sample_rate = 8000;
    p.num_channels = 1;
    p.bitrate = bitrate;
    _MEM_TAB mem{};
    // The order matters: the codec first reports the size and alignment it needs for these
    // parameters, then the block is allocated and entered as base, and only then can the handle be
    // created.
    VEK_G726ENC_GetMemSize(&p, &mem);
    // Rounds the size up to a multiple of the alignment, as aligned_alloc asks. With size 1000 and
    // alignment 128 it gives 1000 + 128 - 104 = 1024; a size that is already a multiple gets one
    // more unit, so 1024 becomes 1152.
    block = std::aligned_alloc(mem.alignment, mem.size + mem.alignment - mem.size % mem.alignment);
    mem.base = block;
    VEK_G726ENC_Create(&p, &mem, &handle);
  }
  ~OurEncoder() { std::free(block); }
  void* block;
  void* handle = nullptr;
};

struct OurDecoder {
  explicit OurDecoder(uint32_t bitrate) {
    _AUDIODEC_PARAM_ p{};
    // The decoder has no bitrate field like the encoder's; the rate goes in the first slot of its
    // parameter array.
    p.param[0] = bitrate;
    _MEM_TAB mem{};
    VEK_G726DEC_GetMemSize(&p, &mem);
    block = std::aligned_alloc(mem.alignment, mem.size + mem.alignment - mem.size % mem.alignment);
    mem.base = block;
    VEK_G726DEC_Create(&p, &mem, &handle);
  }
  ~OurDecoder() { std::free(block); }
  void* block;
  void* handle = nullptr;
};

// A stream of the given rate to decode: the test signal, encoded.
std::vector<uint8_t> Encoded(uint32_t bitrate) {
  const auto pcm = TestSignal();
  OurEncoder enc(bitrate);
  // One byte per sample is more than enough: at 40 kbit/s a sample takes 5 bits, so a frame needs
  // 200 bytes of its 320.
  std::vector<uint8_t> out(pcm.size());
  size_t bytes = 0;
  for (int f = 0; f < kFrames; ++f) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * kFrame));
    proc.out_buf = out.data() + bytes;
    // Only the first frame resets the encoder. The ADPCM predictor adapts from sample to sample,
    // so later frames must continue from the state before them.
    proc.g726enc_reset = f == 0;
    VEK_G726ENC_Encode(enc.handle, &proc);
    bytes += proc.out_frame_size;
  }
  // Cuts the unused tail, because the decode benches find the frame size by dividing the stream's
  // size by kFrames.
  out.resize(bytes);
  return out;
}

void BM_OursEncode(benchmark::State& state) {
  const auto bitrate = static_cast<uint32_t>(state.range(0));
  const auto pcm = TestSignal();
  OurEncoder enc(bitrate);
  uint8_t out[kFrame];
  _AUDIOENC_PROCESS_PARAM_ proc{};
  proc.out_buf = out;
  int f = 0;
  for (auto _ : state) {
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * kFrame));
    VEK_G726ENC_Encode(enc.handle, &proc);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpandspEncode(benchmark::State& state) {
  const int bitrate = static_cast<int>(state.range(0));
  const auto pcm = TestSignal();
  g726_state_t* s = g726_init(nullptr, bitrate, G726_ENCODING_ULAW, G726_PACKING_LEFT);
  uint8_t ulaw[kFrame];
  uint8_t out[kFrame];
  int f = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrame; ++i) ulaw[i] = linear_to_ulaw(pcm[f * kFrame + i]);
    // With mu-law coding spandsp reads this pointer as bytes, one code per sample, despite its
    // int16_t type. The length is still the number of samples.
    g726_encode(s, out, reinterpret_cast<const int16_t*>(ulaw), kFrame);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
  g726_free(s);
  state.SetItemsProcessed(state.iterations());
}

void BM_OursDecode(benchmark::State& state) {
  const auto bitrate = static_cast<uint32_t>(state.range(0));
  auto stream = Encoded(bitrate);
  // Relies on all frames having the same size. 40 ms at 16 kbit/s is 80 bytes, at 40 kbit/s 200.
  const size_t frame_bytes = stream.size() / kFrames;
  OurDecoder dec(bitrate);
  int16_t pcm[kFrame];
  _AUDIODEC_PROCESS_PARAM_ proc{};
  proc.out_buf = reinterpret_cast<uint8_t*>(pcm);
  proc.in_data_size = static_cast<uint32_t>(frame_bytes);
  int f = 0;
  for (auto _ : state) {
    proc.in_buf = stream.data() + f * frame_bytes;
    VEK_G726DEC_Decode(dec.handle, &proc);
    benchmark::DoNotOptimize(pcm);
    f = (f + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SpandspDecode(benchmark::State& state) {
  const int bitrate = static_cast<int>(state.range(0));
  // Encoded by our encoder, so both decoders read the same bytes; the left packing chosen below
  // has to match its bit order.
  const auto stream = Encoded(static_cast<uint32_t>(bitrate));
  const size_t frame_bytes = stream.size() / kFrames;
  g726_state_t* s = g726_init(nullptr, bitrate, G726_ENCODING_ULAW, G726_PACKING_LEFT);
  uint8_t ulaw[kFrame];
  int16_t pcm[kFrame];
  int f = 0;
  for (auto _ : state) {
    // Writes one mu-law byte per sample through the cast pointer, so 320 bytes of ulaw suffice;
    // the loop after it expands them to PCM.
    g726_decode(s, reinterpret_cast<int16_t*>(ulaw), stream.data() + f * frame_bytes,
                static_cast<int>(frame_bytes));
    for (int i = 0; i < kFrame; ++i) pcm[i] = ulaw_to_linear(ulaw[i]);
    benchmark::DoNotOptimize(pcm);
    f = (f + 1) % kFrames;
  }
  g726_free(s);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OursEncode)->Arg(16000)->Arg(24000)->Arg(32000)->Arg(40000);
BENCHMARK(BM_SpandspEncode)->Arg(16000)->Arg(24000)->Arg(32000)->Arg(40000);
BENCHMARK(BM_OursDecode)->Arg(16000)->Arg(24000)->Arg(32000)->Arg(40000);
BENCHMARK(BM_SpandspDecode)->Arg(16000)->Arg(24000)->Arg(32000)->Arg(40000);

}  // namespace

BENCHMARK_MAIN();
