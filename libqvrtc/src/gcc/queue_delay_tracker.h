// How long packets wait in the path's queues now, from the one-way delays of
// acknowledged packets (receiver's arrival time minus sender's send time; the
// clocks' offset cancels out): the mean delay of the last half second over
// the least of the last minute. Loss while the queue stays short is the
// path's own (radio, a lossy link), not a bottleneck's.
#ifndef LIBQVRTC_SRC_GCC_QUEUE_DELAY_TRACKER_H_
#define LIBQVRTC_SRC_GCC_QUEUE_DELAY_TRACKER_H_

#include <stdint.h>

#include <deque>

namespace qvrtc {

class QueueDelayTracker {
 public:
  static constexpr int64_t kBucketMs = 250;
  static constexpr int64_t kBaseMs = 60000;

  // One acknowledged packet sent at `now_ms` (sender's clock) with the given
  // one-way delay (any fixed offset).
  void add(int64_t now_ms, int64_t delay_ms);
  // The queue in ms (0 until a sample came).
  int64_t queue_ms() const;

 private:
  struct Bucket {
    int64_t start_ms;
    int64_t min_delay;
    int64_t sum;
    int64_t count;
  };
  std::deque<Bucket> buckets_;  // oldest first, at most kBaseMs of them
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_QUEUE_DELAY_TRACKER_H_
