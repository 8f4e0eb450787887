// The routines that have a vector implementation, as portable C over the
// lane-shaped kernels. Optimised builds compile this file with the full
// vectoriser (see CMakeLists.txt).
#include <limits>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"
#include "libqvrtc/src/neteq/signal_processing/spl_kernels.h"

namespace k = qvrtc_spl_kernels;

// The arguments go on to the kernel in the same order and nothing is checked at this level, so the
// lengths and the shift must already suit both sequences.
void qvrtc_WebRtcSpl_CrossCorrelationNeon(int32_t* cross_correlation, const int16_t* seq1,
                                          const int16_t* seq2, size_t dim_seq,
                                          size_t dim_cross_correlation, int right_shifts,
                                          int step_seq2) {
  qvrtc_spl_kernels::CrossCorrelation(cross_correlation, seq1, seq2, dim_seq, dim_cross_correlation,
                                      right_shifts, step_seq2);
}

int qvrtc_WebRtcSpl_DownsampleFastNeon(const int16_t* data_in, size_t data_in_length,
                                       int16_t* data_out, size_t data_out_length,
                                       const int16_t* coefficients, size_t coefficients_length,
                                       int factor, size_t delay) {
  // A factor below 1 would never advance through the input.
  if (data_out_length == 0 || coefficients_length == 0 || factor < 1) return -1;
  // One past the newest input sample that the last output lines up with: outputs sit at delay,
  // delay + factor and so on. With delay 3, factor 2 and 4 outputs this is 3 + 2 * 3 + 1 = 10, so
  // an input of 9 samples is refused with -1 before the output is touched.
  const size_t endpos = delay + static_cast<size_t>(factor) * (data_out_length - 1) + 1;
  if (data_in_length < endpos) return -1;
  qvrtc_spl_kernels::DownsampleFast(data_in, data_out, data_out_length, coefficients,
                                    coefficients_length, factor, delay);
  return 0;
}

int16_t qvrtc_WebRtcSpl_MaxAbsValueW16Neon(const int16_t* vector, size_t length) {
  return k::MaxAbsValueW16(vector, length);
}

int32_t qvrtc_WebRtcSpl_MaxAbsValueW32Neon(const int32_t* vector, size_t length) {
  return k::MaxAbsValueW32(vector, length);
}

int16_t qvrtc_WebRtcSpl_MaxValueW16Neon(const int16_t* vector, size_t length) {
  // The smallest int16_t is a neutral start for a maximum, since no sample lies below it; a start
  // of 0 would give a wrong answer for an all-negative vector.
  return k::Extreme<int16_t, true>(vector, length, std::numeric_limits<int16_t>::min());
}

int32_t qvrtc_WebRtcSpl_MaxValueW32Neon(const int32_t* vector, size_t length) {
  return k::Extreme<int32_t, true>(vector, length, std::numeric_limits<int32_t>::min());
}

int16_t qvrtc_WebRtcSpl_MinValueW16Neon(const int16_t* vector, size_t length) {
  // For a minimum the neutral start is the other end of the range, because no sample lies above
  // it.
  return k::Extreme<int16_t, false>(vector, length, std::numeric_limits<int16_t>::max());
}

int32_t qvrtc_WebRtcSpl_MinValueW32Neon(const int32_t* vector, size_t length) {
  return k::Extreme<int32_t, false>(vector, length, std::numeric_limits<int32_t>::max());
}
