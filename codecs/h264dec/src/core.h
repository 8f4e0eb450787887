// Core decoder internals shared by the core interface, the AVC_* layer and the
// frame-thread pool: the processor feature word, the post-decode call and the
// clock.
#ifndef QV_CODECS_H264DEC_CORE_H_
#define QV_CODECS_H264DEC_CORE_H_

#include <cstdint>

#include "h264d_types.h"

// Processor features: our own bits for the x86 kernels (the ARM bits
// 0x400/0x800 never appear here).
constexpr int32_t kCpuSse41 = 0x1000;
constexpr int32_t kCpuAvx2 = 0x2000;

// Reads the processor once per instance; QV_KERNELS=plain in the environment
// (or the test hook) forces the plain kernels, QV_KERNELS=sse41 leaves the
// AVX2 ones out.
int32_t H264D_CPU_GetCPUFeature();
// Test hook: -1 reads the processor, any other value is used as the word.
void H264D_CPU_SetFeatureOverride(int32_t features);

// Monotonic microseconds.
int64_t H264D_NowUs();

// Copies the picture description into the caller's record and calls back.
void H264D_process_callback(H264D_DECODER* d, H264D_PROCESS_OUT* out, int32_t result);

#endif  // QV_CODECS_H264DEC_CORE_H_
