/*
 * Checks the arguments of a decimating filter, then leaves the filtering to the shared kernel.
 * Returns 0 on success, or -1 with the output untouched.
 */
#include "neteq/signal_processing/signal_processing_library.h"
#include "neteq/signal_processing/spl_kernels.h"

int qvrtc_WebRtcSpl_DownsampleFastNeon(const int16_t* data_in, size_t data_in_length,
                                       int16_t* data_out, size_t data_out_length,
                                       const int16_t* coefficients, size_t coefficients_length,
                                       int factor, size_t delay) {
  // A factor below 1 would never advance through the input.
  if (data_out_length == 0 || coefficients_length == 0 || factor < 1) return -1;
  // One past the input index of the last output: delay 6, factor 2 and 5 outputs give 6 + 2 * 4 +
  // 1 = 15.
  const size_t endpos = delay + static_cast<size_t>(factor) * (data_out_length - 1) + 1;
  if (data_in_length < endpos) return -1;
  qvrtc_spl_kernels::DownsampleFast(data_in, data_out, data_out_length, coefficients,
                                    coefficients_length, factor, delay);
  return 0;
}
