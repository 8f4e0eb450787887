/*
 * detect scales the trend by the number of deltas, sets the hypothesis against the current
 * threshold and only then lets the threshold drift towards the trend's magnitude. Overusing has to
 * build up over several calls, while underusing and normal take effect at once.
 */
#include "libqvrtc/src/estimator/overuse_detector.h"

#include <algorithm>
#include <cmath>

namespace qvrtc {

namespace {
// Spikes this far above the threshold (a route change, a burst) do not move it.
constexpr double kMaxAdaptOffset = 15.0;
constexpr int64_t kMaxTimeDeltaMs = 100;
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;
}  // namespace

BandWidthUsage OveruseDetector::detect(double trend, double send_delta_ms, int32_t num_of_deltas,
                                       int64_t now) {
  // state_ is left alone here, so state() can still give an older hypothesis than the normal
  // returned.
  if (num_of_deltas < 2) return kBwNormal;
  const double modified_trend = std::min(num_of_deltas, MIN_NUM_DELTAS) * trend;
  if (modified_trend > threshold_) {
    if (time_over_using_ == -1) {
      // The crossing came somewhere within this delta, so half of it is counted. With 10 ms deltas
      // the time goes 5, 15, 25 and passes 20 on the third.
      time_over_using_ = send_delta_ms / 2;
    } else {
      time_over_using_ += send_delta_ms;
    }
    ++overuse_counter_;
    if (time_over_using_ > overusing_time_threshold_ && overuse_counter_ > 1 &&
        trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      state_ = kBwOverusing;
    }
  } else if (modified_trend < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    state_ = kBwUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    state_ = kBwNormal;
  }
  prev_trend_ = trend;
  update_threshold(modified_trend, now);
  return state_;
}

void OveruseDetector::update_threshold(double modified_trend, int64_t now) {
  if (last_update_ms_ == -1) last_update_ms_ = now;
  const double magnitude = std::fabs(modified_trend);
  if (magnitude > threshold_ + kMaxAdaptOffset) {
    // The time still moves on, so the skipped interval is not counted in the next adaptation.
    last_update_ms_ = now;
    return;
  }
  const double k = magnitude < threshold_ ? k_down_ : k_up_;
  const int64_t elapsed = std::min(now - last_update_ms_, kMaxTimeDeltaMs);
  threshold_ += k * (magnitude - threshold_) * static_cast<double>(elapsed);
  // A long interval can overshoot: from 12.5 with magnitude 0 over 100 ms the step is -48.75, and
  // the clamp brings the result to 6.
  threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  last_update_ms_ = now;
}

}  // namespace qvrtc
