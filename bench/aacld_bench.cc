// AAC-LD: our encoder, and our decoder beside FFmpeg's LATM decoder on the
// same 512-line stream (FFmpeg reads only that frame length correctly).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "aacld_codec.h"
#include "codec_bench_util.h"
#include "test_signal.h"
#include "zq_osal.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Times AAC-LD encoding and decoding over 200 stereo frames. Encode generates the signal, creates
// an encoder and returns one element per frame, so the encoder row's time covers all three.
// Stream512 keeps the result of one such run, and both decoder rows read it: ours takes the bare
// elements, FFmpeg's gets each one in a LOAS frame.
constexpr int kRate = 48000;
constexpr int kFrames = 200;  // 2.1 s of stereo at 512 samples a frame

std::vector<int16_t> StereoSignal(int frame) {
  return BenchStereoSignal(static_cast<size_t>(frame) * kFrames, kRate, 91);
}

// Encodes the signal; returns the elements.
std::vector<std::vector<uint8_t>> Encode(int32_t reserved0, int frame) {
  const std::vector<int16_t> pcm = StereoSignal(frame);
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = kRate;
  p.num_channels = 2;
  p.bitrate = 128000;
  // Selects the encoder's frame length. It has to agree with frame, which sets how far the input
  // moves per call.
  p.reserved[0] = reserved0;
  _MEM_TAB mem{};
  VEK_AACLDENC_GetMemSize(&p, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  void* h = nullptr;
  VEK_AACLDENC_Create(&p, &mem, &h);
  std::vector<std::vector<uint8_t>> out;
  uint8_t element[AACLDENC_MAX_OUTPUT_BYTES];
  for (int f = 0; f < kFrames; ++f) {
    _AUDIOENC_PROCESS_PARAM_ proc{};
    // The offset counts interleaved values: at 512 samples, frame 3 starts at 3 * 512 * 2 = 3072.
    proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * frame * 2));
    proc.out_buf = element;
    VEK_AACLDENC_Encode(h, &proc);
    // Elements stay separate because the LOAS header needs the size of each.
    out.emplace_back(element, element + proc.out_frame_size);
  }
  ZQ_Aligned_Free(mem.base);
  return out;
}

const std::vector<std::vector<uint8_t>>& Stream512() {
  // Encoded on the first call, which both decoder rows make before their timed runs.
  static const auto elements = Encode(AACLDENC_SELECT_512, 512);
  return elements;
}

void BM_OurAacLdEncoder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Encode(AACLDENC_SELECT_512, 512));
  // Counts frames, so the reported rate is frames per second.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_OurAacLdEncoder)->Unit(benchmark::kMillisecond);

void BM_OurAacLdDecoder(benchmark::State& state) {
  // The output size is 512 samples, two channels and two bytes each: 2048 bytes.
  DecodeStreamFromStart(state, VEK_AACLDDEC_GetMemSize, VEK_AACLDDEC_Create, VEK_AACLDDEC_Decode,
                        _AUDIODEC_PARAM_{}, Stream512(), 512 * 4);
}
BENCHMARK(BM_OurAacLdDecoder)->Unit(benchmark::kMicrosecond);

void BM_FfmpegAacLdDecoder(benchmark::State& state) {
  // LOAS framing, which FFmpeg's LATM decoder requires.
  std::vector<std::vector<uint8_t>> loas;
  for (const auto& e : Stream512()) {
    // An 11-bit sync word is followed by a 13-bit length. A 300-byte element gets 0x56, 0xE1,
    // 0x2C. Sizes must stay below 8192, or their upper bits would spill into the sync word.
    std::vector<uint8_t> f = {0x56, static_cast<uint8_t>(0xE0 | (e.size() >> 8)),
                              static_cast<uint8_t>(e.size() & 0xFF)};
    f.insert(f.end(), e.begin(), e.end());
    loas.push_back(std::move(f));
  }
  const AVCodec* codec = avcodec_find_decoder_by_name("aac_latm");
  FfmpegDecodeStreamFromStart(state, codec, loas, kRate);
}
BENCHMARK(BM_FfmpegAacLdDecoder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
