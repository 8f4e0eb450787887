#include "libqvrtc/src/gcc/queue_delay_tracker.h"

#include <algorithm>

namespace qvrtc {

void QueueDelayTracker::add(int64_t now_ms, int64_t delay_ms) {
  // A clock that went back restarts the history.
  if (!buckets_.empty() && now_ms < buckets_.back().start_ms) buckets_.clear();
  if (buckets_.empty() || now_ms - buckets_.back().start_ms >= kBucketMs) {
    buckets_.push_back({now_ms, delay_ms, delay_ms, 1});
  } else {
    Bucket& b = buckets_.back();
    b.min_delay = std::min(b.min_delay, delay_ms);
    b.sum += delay_ms;
    ++b.count;
  }
  while (buckets_.size() > 1 && now_ms - buckets_.front().start_ms > kBaseMs) {
    buckets_.pop_front();
  }
}

int64_t QueueDelayTracker::queue_ms() const {
  if (buckets_.empty()) return 0;
  int64_t base = buckets_.front().min_delay;
  for (const Bucket& b : buckets_) base = std::min(base, b.min_delay);
  // The newest bucket may hold a few samples only: the last two are taken.
  int64_t sum = 0, count = 0;
  for (size_t i = buckets_.size() >= 2 ? buckets_.size() - 2 : 0; i < buckets_.size(); ++i) {
    sum += buckets_[i].sum;
    count += buckets_[i].count;
  }
  return sum / count - base;
}

}  // namespace qvrtc
