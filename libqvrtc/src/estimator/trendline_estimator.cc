/*
 * Each update adds the arrival-minus-send difference to a running delay, smooths it exponentially
 * and stores it in a ring against the time since the first arrival. Once the ring has filled,
 * every further sample refits the slope over the whole window; until then the trend stays 0.
 */
#include "libqvrtc/src/estimator/trendline_estimator.h"

#include <algorithm>

namespace qvrtc {

namespace {
constexpr int32_t kDeltaCounterMax = 1000;
}  // namespace

TrendlineEstimator::TrendlineEstimator(uint64_t window_size, double smoothing_coef,
                                       double threshold_gain)
    : window_size_(std::max<uint64_t>(window_size, 1)),
      smoothing_coef_(smoothing_coef),
      threshold_gain_(threshold_gain),
      history_(window_size_) {}

void TrendlineEstimator::update(double arrival_delta_ms, double send_delta_ms,
                                int64_t arrival_time_ms) {
  num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += arrival_delta_ms - send_delta_ms;
  // The coefficient weighs the old value: with 0.9, a first accumulated delay of 10 ms gives a
  // smoothed delay of 1.
  smoothed_delay_ = smoothing_coef_ * smoothed_delay_ + (1 - smoothing_coef_) * accumulated_delay_;

  DelayHist& slot = history_[sample_count_ % window_size_];
  slot.x = static_cast<double>(arrival_time_ms - first_arrival_time_ms_);
  slot.y = smoothed_delay_;
  ++sample_count_;

  // Before this point the unused slots still hold (0, 0) and would bend the line.
  if (sample_count_ >= window_size_) trendline_ = linear_fit_slope(window_size_);
}

double TrendlineEstimator::linear_fit_slope(uint64_t n) const {
  n = std::min<uint64_t>(n, window_size_);
  if (n == 0) return 0;
  double sum_x = 0;
  double sum_y = 0;
  for (uint64_t i = 0; i < n; ++i) {
    sum_x += history_[i].x;
    sum_y += history_[i].y;
  }
  const double x_avg = sum_x / static_cast<double>(n);
  const double y_avg = sum_y / static_cast<double>(n);
  double numerator = 0;
  double denominator = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const double dx = history_[i].x - x_avg;
    numerator += dx * (history_[i].y - y_avg);
    denominator += dx * dx;
  }
  return denominator == 0 ? 0 : numerator / denominator;
}

}  // namespace qvrtc
