/*
 * Correlates two sequences at several lags, after choosing from their peak values a right shift
 * that keeps the sums within 32 bits.
 */
#include "libqvrtc/src/neteq/cross_correlation.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "libqvrtc/src/neteq/signal_processing/signal_processing_library.h"

namespace qvrtc_webrtc {

int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t cross_correlation_length,
                                  int cross_correlation_step, int32_t* cross_correlation) {
  if (cross_correlation_length == 0) return 0;
  // Returning here also keeps the division by the length further down from dividing by zero.
  if (sequence_1_length == 0) {
    for (size_t k = 0; k < cross_correlation_length; ++k) cross_correlation[k] = 0;
    return 0;
  }
  const int32_t max_1 = qvrtc_WebRtcSpl_MaxAbsValueW16(sequence_1, sequence_1_length);

  // The part of sequence_2 that the correlation reads.
  const ptrdiff_t sequence_2_shift = static_cast<ptrdiff_t>(cross_correlation_step) *
                                     static_cast<ptrdiff_t>(cross_correlation_length - 1);
  // With step -1 and 9 lags the lowest sample read is sequence_2 - 8, so the peak search has to
  // start there.
  const int16_t* sequence_2_start =
      sequence_2_shift >= 0 ? sequence_2 : sequence_2 + sequence_2_shift;
  const size_t sequence_2_length =
      sequence_1_length + static_cast<size_t>(std::labs(sequence_2_shift));
  const int32_t max_2 = qvrtc_WebRtcSpl_MaxAbsValueW16(sequence_2_start, sequence_2_length);

  // The largest product times the number of products must fit 31 bits.
  const size_t products_limit = std::max<size_t>(
      1, static_cast<size_t>(std::numeric_limits<int32_t>::max()) / sequence_1_length);
  // For 256 samples the limit is 8388607. Peaks of 8000 give 64000000 / 8388607 = 7, whose norm is
  // 28, so the shift is 3; 256 such products then sum to 2.048 billion, just below 2^31.
  const int32_t factor = (max_1 * max_2) / static_cast<int32_t>(products_limit);
  const int scaling = factor == 0 ? 0 : 31 - qvrtc_WebRtcSpl_NormW32(factor);

  qvrtc_WebRtcSpl_CrossCorrelation(cross_correlation, sequence_1, sequence_2, sequence_1_length,
                                   cross_correlation_length, scaling, cross_correlation_step);
  return scaling;
}

}  // namespace qvrtc_webrtc
