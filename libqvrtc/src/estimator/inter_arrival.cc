/*
 * Packets are collected into a current group until one sent late enough opens the next; closing a
 * group compares it with the one before. The deltas therefore lag by one group: packets sent at 0,
 * 10 and 20 ms that arrive at 50, 62 and 75 give nothing for the first two, and the third yields a
 * send delta of 10 and an arrival delta of 12. Both groups are dropped when arrival times jump or
 * keep running backwards.
 */
#include "libqvrtc/src/estimator/inter_arrival.h"

#include <algorithm>

namespace qvrtc {

namespace {
// An arrival gap this much longer than the gap in processing means the
// receiver's clock or the path changed under us: start over.
constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
constexpr uint32_t kMaxConsecutiveReordered = 3;
constexpr int64_t kBurstDeltaThresholdMs = 5;
constexpr int64_t kMaxBurstDurationMs = 100;
}  // namespace

InterArrival::InterArrival(int32_t burst_grouping, uint32_t group_length_ms)
    : burst_grouping_(burst_grouping), group_length_ms_(group_length_ms) {}

bool InterArrival::compute_deltas(uint32_t timestamp, int64_t arrival_time, int64_t system_time,
                                  uint64_t packet_size, uint32_t* timestamp_delta,
                                  int64_t* arrival_delta, int32_t* size_delta) {
  bool calculated = false;
  if (current_.complete_time == -1) {
    current_.timestamp = timestamp;
    current_.first_timestamp = timestamp;
    current_.first_arrival = arrival_time;
  } else if (!packet_in_order(timestamp)) {
    // Sent before the current group began: the packet is dropped and counts towards no group's
    // size.
    return false;
  } else if (new_timestamp_group(timestamp, arrival_time)) {
    if (prev_.complete_time >= 0) {
      const uint32_t ts_delta = current_.timestamp - prev_.timestamp;
      const int64_t at_delta = current_.complete_time - prev_.complete_time;
      const int64_t system_delta = current_.last_system_time - prev_.last_system_time;
      // Both gaps cover the same two groups, so ordinary queuing shows in both; only the excess
      // over our own processing gap counts. The packet that reveals the jump is dropped too, and
      // the next one opens a new group.
      if (at_delta > system_delta + kArrivalTimeOffsetThresholdMs) {
        reset();
        return false;
      }
      if (at_delta < 0) {
        ++num_consecutive_reordered_;
        // The fourth negative delta in a row clears both groups. The code below then stores an
        // empty prev_, so the next group to close yields no deltas.
        if (num_consecutive_reordered_ > kMaxConsecutiveReordered) reset();
      } else {
        num_consecutive_reordered_ = 0;
      }
      *timestamp_delta = ts_delta;
      *arrival_delta = at_delta;
      *size_delta = static_cast<int32_t>(current_.size - prev_.size);
      calculated = true;
    }
    prev_ = current_;
    current_.first_timestamp = timestamp;
    current_.timestamp = timestamp;
    current_.first_arrival = arrival_time;
    current_.size = 0;
  } else {
    // Packets may be reordered inside a group, so an earlier send time must not lower the largest
    // one.
    current_.timestamp = std::max(current_.timestamp, timestamp);
  }
  current_.size += static_cast<int64_t>(packet_size);
  current_.complete_time = arrival_time;
  current_.last_system_time = system_time;
  return calculated;
}

bool InterArrival::packet_in_order(uint32_t timestamp) const {
  return timestamp >= current_.first_timestamp;
}

bool InterArrival::new_timestamp_group(uint32_t timestamp, int64_t arrival_time) const {
  if (current_.is_first_packet()) return false;
  if (belongs_to_burst(timestamp, arrival_time)) return false;
  // With a length of 5 and a first timestamp of 100, 105 still joins the group and 106 opens a new
  // one.
  return timestamp - current_.first_timestamp > group_length_ms_;
}

bool InterArrival::belongs_to_burst(uint32_t timestamp, int64_t arrival_time) const {
  if (burst_grouping_ == -1) return false;
  const uint32_t ts_delta = timestamp - current_.timestamp;
  if (ts_delta == 0) return true;
  const int64_t at_delta = arrival_time - current_.complete_time;
  const int64_t propagation_delta = at_delta - static_cast<int64_t>(ts_delta);
  // Sent 10 ms after the last packet but arriving 2 ms after it gives a propagation delta of -8,
  // so the packet joins. The limit on the time since the first arrival keeps a steady run of such
  // packets from extending one group forever.
  return propagation_delta < 0 && at_delta <= kBurstDeltaThresholdMs &&
         arrival_time - current_.first_arrival < kMaxBurstDurationMs;
}

void InterArrival::reset() {
  num_consecutive_reordered_ = 0;
  current_ = TimestampGroup();
  prev_ = TimestampGroup();
}

}  // namespace qvrtc
