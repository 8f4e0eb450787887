// Per-interval accumulator of the statistics trackers: samples go in as
// packets and frames pass; each periodic pass takes the sum or the average of
// the interval that just ended, while running totals stay for summaries.
//
//   IntervalStat<unsigned int> bytes;
//   bytes.update(1200);
//   uint32_t last_second = bytes.get_interval_sum();  // starts a new interval
//
// No lock of its own: updated on the loop thread, read under the owner's lock.
#ifndef LIBQVRTC_SRC_INTERVAL_STAT_H_
#define LIBQVRTC_SRC_INTERVAL_STAT_H_

namespace qvrtc {

template <typename T>
class IntervalStat {
 public:
  void update(T v) { update_in_loop(v); }
  void update_in_loop(T v) {
    interval_sum_ += v;
    total_sum_ += v;
    ++interval_count_;
    ++total_count_;
  }

  // Ends the interval; returns its sum.
  T get_interval_sum() {
    last_sum_ = interval_sum_;
    restart();
    return last_sum_;
  }
  // Ends the interval; returns its average, or the previous average when the
  // interval saw no sample.
  T get_interval_avg() {
    if (interval_count_ != 0) last_avg_ = average1();
    restart();
    return last_avg_;
  }
  // Average of the running interval (integer division for integral T).
  T average1() const { return interval_count_ == 0 ? T{} : interval_sum_ / interval_count_; }

  // The names are the ones the trackers use.
  T totoal_sum() const { return total_sum_; }
  T totoal_sample() const { return total_count_; }
  T last1() const { return last_sum_; }
  T last3() const { return last_avg_; }

  void reset() { *this = IntervalStat(); }

 private:
  void restart() {
    interval_sum_ = T{};
    interval_count_ = T{};
  }

  T interval_sum_{};
  T total_sum_{};
  T last_sum_{};
  T last_avg_{};
  T interval_count_{};
  T total_count_{};
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_INTERVAL_STAT_H_
