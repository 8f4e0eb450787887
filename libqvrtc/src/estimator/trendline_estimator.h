// Fits a straight line through the smoothed accumulated queuing delay of the
// latest inter-arrival deltas; its slope is the delay trend.
#ifndef LIBQVRTC_SRC_ESTIMATOR_TRENDLINE_ESTIMATOR_H_
#define LIBQVRTC_SRC_ESTIMATOR_TRENDLINE_ESTIMATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace qvrtc {

// One sample of the trend window: ms since the first arrival, smoothed delay.
struct DelayHist {
  double x = 0;
  double y = 0;
};

class TrendlineEstimator {
 public:
  TrendlineEstimator(uint64_t window_size, double smoothing_coef, double threshold_gain);

  void update(double arrival_delta_ms, double send_delta_ms, int64_t arrival_time_ms);
  // Least-squares slope over the first n ring entries (their order does not
  // matter); 0 when the x values do not spread.
  double linear_fit_slope(uint64_t n) const;

  double slope() const { return threshold_gain_ * trendline_; }
  int32_t num_of_delteas() const { return num_of_deltas_; }
  double trendline() const { return trendline_; }
  double smoothed_delay() const { return smoothed_delay_; }
  double accumulated_delay() const { return accumulated_delay_; }

 private:
  const uint64_t window_size_;
  const double smoothing_coef_;
  const double threshold_gain_;
  int32_t num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  double trendline_ = 0;
  // Ring of the latest window_size samples, allocated once.
  std::vector<DelayHist> history_;
  uint64_t sample_count_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_TRENDLINE_ESTIMATOR_H_
