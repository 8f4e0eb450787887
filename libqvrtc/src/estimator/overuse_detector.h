// Compares the delay trend with an adaptive threshold and keeps the usage
// hypothesis: overusing needs the trend above the threshold for more than
// 20 ms of send time over at least two deltas, without the trend falling.
#ifndef LIBQVRTC_SRC_ESTIMATOR_OVERUSE_DETECTOR_H_
#define LIBQVRTC_SRC_ESTIMATOR_OVERUSE_DETECTOR_H_

#include <stdint.h>

#include "libqvrtc/src/estimator/bwe_defines.h"

namespace qvrtc {

// Deltas beyond this many do not scale the trend further.
inline constexpr int32_t MIN_NUM_DELTAS = 60;

class OveruseDetector {
 public:
  OveruseDetector() = default;

  // trend is the estimator's gain-scaled slope; now is the arrival time of
  // the packet that produced it.
  BandWidthUsage detect(double trend, double send_delta_ms, int32_t num_of_deltas, int64_t now);
  BandWidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

  void update_threshold(double modified_trend, int64_t now);

 private:
  const double k_up_ = 0.0187;
  const double k_down_ = 0.039;
  const double overusing_time_threshold_ = 20.0;
  double threshold_ = 12.5;
  double time_over_using_ = -1;
  double prev_trend_ = 0;
  int64_t last_update_ms_ = -1;
  int32_t overuse_counter_ = 0;
  BandWidthUsage state_ = kBwNormal;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_OVERUSE_DETECTOR_H_
