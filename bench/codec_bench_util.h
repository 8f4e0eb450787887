// Runs an audio decoder over a whole stream, as a player does
// from the stream's start: a fresh instance per pass (ours in the caller's
// memory block).
#ifndef QV_BENCH_CODEC_BENCH_UTIL_H_
#define QV_BENCH_CODEC_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio_codec_api.h"
#include "zq_osal.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

template <typename GetMemSize, typename Create, typename Decode>
void DecodeStreamFromStart(benchmark::State& state, GetMemSize get_mem_size, Create create,
                           Decode decode, _AUDIODEC_PARAM_ param,
                           const std::vector<std::vector<uint8_t>>& packets, size_t out_bytes) {
  _MEM_TAB mem{};
  get_mem_size(&param, &mem);
  mem.base = ZQ_Aligned_Malloc(mem.size, mem.alignment);
  std::vector<uint8_t> out(out_bytes);
  for (auto _ : state) {
    void* handle = nullptr;
    create(&param, &mem, &handle);
    for (const auto& packet : packets) {
      _AUDIODEC_PROCESS_PARAM_ proc{};
      proc.in_buf = const_cast<uint8_t*>(packet.data());
      proc.in_data_size = static_cast<uint32_t>(packet.size());
      proc.out_buf = out.data();
      decode(handle, &proc);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZQ_Aligned_Free(mem.base);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

// The same for a libavcodec decoder; `sample_rate` is set on the context when
// the stream does not carry it in a form the decoder reads (0: leave unset).
inline void FfmpegDecodeStreamFromStart(benchmark::State& state, const AVCodec* codec,
                                        const std::vector<std::vector<uint8_t>>& packets,
                                        int sample_rate = 0) {
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (sample_rate > 0) ctx->sample_rate = sample_rate;
    avcodec_open2(ctx, codec, nullptr);
    for (const auto& p : packets) {
      av_new_packet(packet, static_cast<int>(p.size()));
      std::memcpy(packet->data, p.data(), p.size());
      avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(ctx, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

#endif  // QV_BENCH_CODEC_BENCH_UTIL_H_
