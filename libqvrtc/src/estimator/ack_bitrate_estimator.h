// The bitrate that actually reached the receiver, measured over windows of
// acknowledged packets (by their arrival times) and smoothed with a Bayesian
// update: samples far from the estimate count for less.
#ifndef LIBQVRTC_SRC_ESTIMATOR_ACK_BITRATE_ESTIMATOR_H_
#define LIBQVRTC_SRC_ESTIMATOR_ACK_BITRATE_ESTIMATOR_H_

#include <stdint.h>

#include <vector>

#include "libqvrtc/src/estimator/bwe_defines.h"

namespace qvrtc {

class AckBitrateEstimator {
 public:
  AckBitrateEstimator() = default;

  // The packets of one feedback, in arrival order whatever their order in it.
  void incoming(const std::vector<FeedBackPacket>& packets);
  void update(int64_t arrival_time_ms, uint64_t size_bytes);
  // A sample in kbit/s when the packet closed a window, else -1.
  float update_window(int64_t now_ms, uint64_t bytes, int64_t window_ms);
  // 0 until the first sample, then the estimate in whole kbit/s x 1000.
  uint32_t bitrate_bps() const;

  float estimate_kbps() const { return bitrate_estimate_; }
  float estimate_var() const { return bitrate_estimate_var_; }

 private:
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  // Bytes of the current window; 64 bits, as arrival times come from the
  // receiver and may stand still.
  int64_t sum_ = 0;
  float bitrate_estimate_ = -1.0f;
  float bitrate_estimate_var_ = 50.0f;
  // A reordered feedback's packets sorted by arrival; kept to reuse its memory.
  std::vector<FeedBackPacket> by_arrival_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_ACK_BITRATE_ESTIMATOR_H_
