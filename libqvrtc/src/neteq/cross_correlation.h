#ifndef QV_NETEQ_CROSS_CORRELATION_H_
#define QV_NETEQ_CROSS_CORRELATION_H_

#include <cstddef>
#include <cstdint>

namespace qvrtc_webrtc {

// Cross-correlation that picks its own right shift so that the sums cannot
// overflow 32 bits: value k correlates sequence_1 with sequence_2 moved by
// k × cross_correlation_step (+1 or -1; with -1 it reads before sequence_2).
// Returns the shift.
int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t cross_correlation_length,
                                  int cross_correlation_step, int32_t* cross_correlation);

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_CROSS_CORRELATION_H_
