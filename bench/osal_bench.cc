// ZQ_Aligned_Malloc/Free beside the C library's aligned_alloc.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zq_osal.h"

// Times one allocate-and-free pair per iteration through ZQ_Aligned_Malloc and std::aligned_alloc,
// with equal sizes and alignment so the rows compare directly, then an enter/leave pair on a mutex
// no other thread touches.
static void BM_ZqAlignedMalloc(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = ZQ_Aligned_Malloc(size, 64);
    benchmark::DoNotOptimize(p);
    ZQ_Aligned_Free(p);
  }
}
BENCHMARK(BM_ZqAlignedMalloc)->Arg(256)->Arg(64 << 10);

static void BM_StdAlignedAlloc(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Alignment comes first here, and sizes stay multiples of it: 256 is 4 * 64.
    void* p = std::aligned_alloc(64, size);
    // Without this the compiler may drop the unused allocation together with its free.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_StdAlignedAlloc)->Arg(256)->Arg(64 << 10);

static void BM_RecursiveMutexEnterLeave(benchmark::State& state) {
  ZQ_MUTEX m;
  ZQ_InitializeMutex(&m);
  for (auto _ : state) {
    ZQ_EnterMutex(&m);
    ZQ_LeaveMutex(&m);
  }
  ZQ_DeleteMutex(&m);
}
BENCHMARK(BM_RecursiveMutexEnterLeave);

BENCHMARK_MAIN();
