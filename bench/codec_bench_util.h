// Runs a memory-table audio decoder over a whole stream, as a player does
// from the stream's start: a fresh instance in the caller's block per pass.
#ifndef QV_BENCH_CODEC_BENCH_UTIL_H_
#define QV_BENCH_CODEC_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio_codec_api.h"
#include "zq_osal.h"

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

#endif  // QV_BENCH_CODEC_BENCH_UTIL_H_
