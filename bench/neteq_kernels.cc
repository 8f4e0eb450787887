// The jitter buffer's vector-named kernels, built once per benchmark
// variant: the namespace and the compiler flags come from bench/CMakeLists.txt.
#include "neteq_kernels.h"

#include "libqvrtc/src/neteq/signal_processing/spl_kernels.h"

namespace QV_KERNEL_NS {

void CrossCorrelation(int32_t* cc, const int16_t* seq1, const int16_t* seq2, size_t dim_seq,
                      size_t dim_cc, int right_shifts, int step_seq2) {
  qvrtc_spl_kernels::CrossCorrelation(cc, seq1, seq2, dim_seq, dim_cc, right_shifts, step_seq2);
}

void DownsampleFast(const int16_t* in, int16_t* out, size_t out_length, const int16_t* coef,
                    size_t coef_length, int factor, size_t delay) {
  qvrtc_spl_kernels::DownsampleFast(in, out, out_length, coef, coef_length, factor, delay);
}

int16_t MaxAbsValueW16(const int16_t* v, size_t length) {
  return qvrtc_spl_kernels::MaxAbsValueW16(v, length);
}

int32_t MaxAbsValueW32(const int32_t* v, size_t length) {
  return qvrtc_spl_kernels::MaxAbsValueW32(v, length);
}

}  // namespace QV_KERNEL_NS
