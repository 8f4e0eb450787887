// Wrap-around order of RTP sequence numbers and timestamps.
#ifndef QV_NETEQ_SEQUENCE_ORDER_H_
#define QV_NETEQ_SEQUENCE_ORDER_H_

#include <cstdint>
#include <limits>
#include <type_traits>

namespace qvrtc_webrtc {

// Whether `value` is newer than `prev_value` modulo 2^N. At exactly half the
// range apart the larger plain value counts as newer, so the relation stays
// antisymmetric.
template <typename U>
constexpr bool IsNewer(U value, U prev_value) {
  static_assert(std::is_unsigned_v<U>, "wrap-around order needs an unsigned type");
  constexpr U kBreakpoint = (std::numeric_limits<U>::max() >> 1) + 1;
  const U difference = static_cast<U>(value - prev_value);
  if (difference == kBreakpoint) return value > prev_value;
  return value != prev_value && difference < kBreakpoint;
}

constexpr bool IsNewerSequenceNumber(uint16_t sequence_number, uint16_t prev_sequence_number) {
  return IsNewer(sequence_number, prev_sequence_number);
}

constexpr bool IsNewerTimestamp(uint32_t timestamp, uint32_t prev_timestamp) {
  return IsNewer(timestamp, prev_timestamp);
}

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_SEQUENCE_ORDER_H_
