// One declaration per benchmark variant of the jitter buffer's kernels.
#ifndef QV_BENCH_NETEQ_KERNELS_H_
#define QV_BENCH_NETEQ_KERNELS_H_

#include <cstddef>
#include <cstdint>

#define QV_DECLARE_NETEQ_KERNELS(ns)                                                           \
  namespace ns {                                                                               \
  void CrossCorrelation(int32_t* cc, const int16_t* seq1, const int16_t* seq2, size_t dim_seq, \
                        size_t dim_cc, int right_shifts, int step_seq2);                       \
  void DownsampleFast(const int16_t* in, int16_t* out, size_t out_length, const int16_t* coef, \
                      size_t coef_length, int factor, size_t delay);                           \
  int16_t MaxAbsValueW16(const int16_t* v, size_t length);                                     \
  int32_t MaxAbsValueW32(const int32_t* v, size_t length);                                     \
  }

// Built without the compiler's vectoriser.
QV_DECLARE_NETEQ_KERNELS(neteq_scalar)
// Built with -O3 for the release target's SIMD.
QV_DECLARE_NETEQ_KERNELS(neteq_vectorised)

#endif  // QV_BENCH_NETEQ_KERNELS_H_
