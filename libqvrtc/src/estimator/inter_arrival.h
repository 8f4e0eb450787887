// Groups acknowledged packets by send time and measures how the spacing of
// consecutive groups changed on the way: the inter-arrival deltas that the
// trend estimator accumulates into queuing delay.
#ifndef LIBQVRTC_SRC_ESTIMATOR_INTER_ARRIVAL_H_
#define LIBQVRTC_SRC_ESTIMATOR_INTER_ARRIVAL_H_

#include <stdint.h>

namespace qvrtc {

// Packets sent within a short span.
struct TimestampGroup {
  int64_t size = 0;
  uint32_t first_timestamp = 0;
  // Largest send timestamp in the group.
  uint32_t timestamp = 0;
  int64_t first_arrival = -1;
  // Arrival of the latest packet; -1 while the group is empty.
  int64_t complete_time = -1;
  int64_t last_system_time = 0;

  bool is_first_packet() const { return complete_time == -1; }
};

class InterArrival {
 public:
  // burst_grouping -1 turns the burst rule off.
  InterArrival(int32_t burst_grouping, uint32_t group_length_ms);

  // Adds one packet (send timestamp, arrival and processing times, bytes).
  // True when it closed a group whose predecessor was complete: the deltas
  // between the two are written out.
  bool compute_deltas(uint32_t timestamp, int64_t arrival_time, int64_t system_time,
                      uint64_t packet_size, uint32_t* timestamp_delta, int64_t* arrival_delta,
                      int32_t* size_delta);

  const TimestampGroup& current_group() const { return current_; }
  const TimestampGroup& prev_group() const { return prev_; }

 private:
  bool packet_in_order(uint32_t timestamp) const;
  bool new_timestamp_group(uint32_t timestamp, int64_t arrival_time) const;
  // A packet that arrives hard on the previous one although it was sent
  // later was held back together with it (a burst): same group.
  bool belongs_to_burst(uint32_t timestamp, int64_t arrival_time) const;
  void reset();

  TimestampGroup current_;
  TimestampGroup prev_;
  uint32_t num_consecutive_reordered_ = 0;
  const int32_t burst_grouping_;
  const uint32_t group_length_ms_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_INTER_ARRIVAL_H_
