// MPEG audio: our decoder (libmad in the caller's block, dithered output)
// beside FFmpeg's layer II and III decoders on the same frames, and our layer
// II encoder wrapper beside libavcodec's encoder called directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec_bench_util.h"
#include "mpaudio_decoder.h"
#include "mpl2enc.h"
#include "test_signal.h"
#include "zq_osal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 100;  // 2.6 s of stereo

// Yields 1152 samples per channel for each of kFrames frames. The encoders step through it 2304
// values at a time (1152 x 2 interleaved channels), so the last frame, f = 99, reads values 228096
// to 230399.
std::vector<int16_t> StereoSignal() { return BenchStereoSignal(1152 * kFrames, kRate, 37); }

// 192 kbit/s stereo at the bench rate.
_AUDIOENC_PARAM_ Layer2Params() {
  _AUDIOENC_PARAM_ p{};
  p.sample_rate = kRate;
  p.num_channels = 2;
  p.bitrate = 192000;
  return p;
}

// Layer II frames of the signal at 192 kbit/s, from our encoder.
const std::vector<std::vector<uint8_t>>& Layer2Frames() {
  // Encoded once, on the first call, and then shared, so both decoder benchmarks read identical
  // frames. Each of them calls this before its decode helper starts, which keeps the encoding out
  // of the timed loop.
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<int16_t> pcm = StereoSignal();
    _AUDIOENC_PARAM_ p = Layer2Params();
    _MEM_TAB mem{};
    VEK_MPL2ENC_GetMemSize(&p, &mem);
    // The encoder lives in this caller-owned block, sized and aligned as GetMemSize reported, so
    // it is freed only after Release.
    mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
    void* h = nullptr;
    VEK_MPL2ENC_Create(&p, &mem, &h);
    uint8_t frame[MPL2ENC_MAX_FRAME_BYTES];
    for (int f = 0; f < kFrames; ++f) {
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * 2304));
      proc.out_buf = frame;
      // A frame that fails to encode is left out, so the list can hold fewer than kFrames entries.
      // The bytes are copied because the next pass reuses the buffer.
      if (VEK_MPL2ENC_Encode(h, &proc) == AUDIOCODEC_S_OK) {
        out.emplace_back(frame, frame + proc.out_frame_size);
      }
    }
    VEK_MPL2ENC_Release(h);
    ZQ_Aligned_Free(mem.base);
    return out;
  }();
  return frames;
}

void BM_OurLayer2Decoder(benchmark::State& state) {
  // 4608 is the PCM size of one decoded frame: 1152 samples x 2 channels x 2 bytes.
  DecodeStreamFromStart(state, VEK_MPAUDDEC_GetMemSize, VEK_MPAUDDEC_Create, VEK_MPAUDDEC_Decode,
                        _AUDIODEC_PARAM_{}, Layer2Frames(), 4608);
}
BENCHMARK(BM_OurLayer2Decoder)->Unit(benchmark::kMicrosecond);

void BM_FfmpegLayer2Decoder(benchmark::State& state) {
  const auto& frames = Layer2Frames();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP2);
  FfmpegDecodeStreamFromStart(state, codec, frames);
}
BENCHMARK(BM_FfmpegLayer2Decoder)->Unit(benchmark::kMicrosecond);

void BM_OurLayer2Encoder(benchmark::State& state) {
  const std::vector<int16_t> pcm = StereoSignal();
  _AUDIOENC_PARAM_ p = Layer2Params();
  _MEM_TAB mem{};
  VEK_MPL2ENC_GetMemSize(&p, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  uint8_t out[MPL2ENC_MAX_FRAME_BYTES];
  for (auto _ : state) {
    // A new handle per iteration, built in the same block, starts every pass from fresh encoder
    // state. Create and Release are therefore timed, while the allocation is not.
    void* h = nullptr;
    VEK_MPL2ENC_Create(&p, &mem, &h);
    for (int f = 0; f < kFrames; ++f) {
      _AUDIOENC_PROCESS_PARAM_ proc{};
      proc.in_buf = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + f * 2304));
      proc.out_buf = out;
      VEK_MPL2ENC_Encode(h, &proc);
    }
    VEK_MPL2ENC_Release(h);
  }
  ZQ_Aligned_Free(mem.base);
  // One item is one frame, so the reported rate is frames per second.
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_OurLayer2Encoder)->Unit(benchmark::kMicrosecond);

void BM_FfmpegLayer2EncoderDirect(benchmark::State& state) {
  const std::vector<int16_t> pcm = StereoSignal();
  const AVCodec* codec = avcodec_find_encoder_by_name("mp2fixed");
  AVPacket* packet = av_packet_alloc();
  for (auto _ : state) {
    // Opened anew in each iteration, like our encoder's handle, so setup is part of the time here
    // too.
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = kRate;
    ctx->bit_rate = 192000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* frame = av_frame_alloc();
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which sizes
    // the buffer from them.
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = 1152;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    for (int f = 0; f < kFrames; ++f) {
      // The encoder may still hold a reference to the buffer sent last time. This gives the frame
      // a buffer of its own in that case, so the copy below cannot alter queued audio.
      av_frame_make_writable(frame);
      std::memcpy(frame->data[0], pcm.data() + f * 2304, 4608);
      avcodec_send_frame(ctx, frame);
      while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
    }
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  av_packet_free(&packet);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FfmpegLayer2EncoderDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
