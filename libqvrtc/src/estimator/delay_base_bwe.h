// Delay-based bandwidth estimation of a send transport group. After each
// transport-wide feedback the acknowledged packets run through grouping
// (InterArrival), the delay trend (TrendlineEstimator) and the adaptive
// threshold (OveruseDetector); the usage state then drives the AIMD rate
// controller to a new target. Runs on the transport loop thread; no locks.
//
//   DelayBaseBwe bwe;
//   bwe.set_start_bitrate(300000);
//   BweResult r = bwe.incoming(adapter.packets(), acked_bps, get_curtick64());
#ifndef LIBQVRTC_SRC_ESTIMATOR_DELAY_BASE_BWE_H_
#define LIBQVRTC_SRC_ESTIMATOR_DELAY_BASE_BWE_H_

#include <stdint.h>

#include <vector>

#include "libqvrtc/src/estimator/aimd_rate_controller.h"
#include "libqvrtc/src/estimator/bwe_defines.h"
#include "libqvrtc/src/estimator/inter_arrival.h"
#include "libqvrtc/src/estimator/overuse_detector.h"
#include "libqvrtc/src/estimator/trendline_estimator.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class DelayBaseBwe {
 public:
  static constexpr uint32_t kMaxBitrate = 12800000;
  static constexpr uint32_t kMinBitrate = 64000;

  // The start time (packets sent before it are ignored) is the tick now.
  DelayBaseBwe();
  // The same with a given start time.
  explicit DelayBaseBwe(int64_t start_time_ms);

  // One transport-wide feedback: packets in feedback order, the acknowledged
  // bitrate (bit/s, 0 when unknown) and the current tick.
  BweResult incoming(const std::vector<FeedBackPacket>& packets, uint32_t acked_bitrate,
                     int64_t now);
  void process(FeedBackPacket packet, int64_t now);
  BweResult maybe_update(bool overusing, uint32_t acked_bitrate, bool probe, int64_t now);
  bool update(int64_t now, uint32_t acked_bitrate, bool overusing, uint32_t* target_bitrate);
  // Feedback keeps coming without usable packets: halve the estimate.
  BweResult long_feedback_delay(int64_t now);

  void rtt_update(uint32_t rtt_ms) { rate_control_.set_rtt(rtt_ms); }
  void set_start_bitrate(uint32_t bps) { rate_control_.set_start_bitrate(bps); }
  void set_min_bitrate(uint32_t bps) { rate_control_.set_min_bitrate(bps); }
  void set_max_bitrate(uint32_t bps) { rate_control_.set_max_bitrate(bps); }
  BandWidthUsage overuse_state() const { return detector_.state(); }
  // Fresh grouping and trend; the detector and the rate controller stay.
  void reset();

  const AimdRateController& rate_controller() const { return rate_control_; }
  const OveruseDetector& detector() const { return detector_; }
  const TrendlineEstimator* trend_estimator() const { return trendline_estimator_.get(); }
  const InterArrival* inter_arrival() const { return inter_arrival_.get(); }
  int64_t start_time() const { return start_time_ms_; }
  int32_t consecutive_delayed_feedbacks() const { return consecutive_delayed_feedbacks_; }

 private:
  qvutils::unique_ptr<InterArrival> inter_arrival_;
  AimdRateController rate_control_{kMaxBitrate, kMinBitrate};
  qvutils::unique_ptr<TrendlineEstimator> trendline_estimator_;
  OveruseDetector detector_;
  int64_t last_process_time_ms_ = -1;
  const int64_t start_time_ms_;
  const uint64_t trendline_window_size_ = 20;
  const double trendline_smoothing_coeff_ = 0.9;
  const double trendline_threshold_gain_ = 4.0;
  int32_t consecutive_delayed_feedbacks_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_DELAY_BASE_BWE_H_
