// The send bandwidth estimate of a transport group: follows the delay-based
// (and REMB) value while nothing is lost; once loss is measured it grows by
// 8 % a second below 2 % loss, holds between 2 and 10 %, and cuts in
// proportion to the loss above 10 %; always capped by REMB, the delay-based
// value and the configured limits.
#ifndef LIBQVRTC_SRC_ESTIMATOR_SENDER_BANDWIDTH_ESTIMATOR_H_
#define LIBQVRTC_SRC_ESTIMATOR_SENDER_BANDWIDTH_ESTIMATOR_H_

#include <stdint.h>

#include <deque>

#include "libqvrtc/src/estimator/bwe_defines.h"

namespace qvrtc {

// One entry of the minimum-bitrate history.
struct MinBitrate {
  int64_t time = -1;
  uint32_t bitrate = 0;
};

class SenderBandwidthEstimator {
 public:
  SenderBandwidthEstimator(uint32_t min_bitrate, uint32_t max_bitrate);

  // The minimum never decreases; a maximum of 0 means no limit (10^9).
  void set_min_max_bitrate(uint32_t min_bitrate, uint32_t max_bitrate);
  void set_send_bitrate(uint32_t bps);
  void update_remb(int64_t now, uint32_t bps);
  void update_delay_base(int64_t now, uint32_t bps, BandWidthUsage state);
  // One loss report: fraction lost (x256) and the packets received.
  void update_block(uint8_t fraction_lost, uint32_t rtt_ms, int32_t packet_count, int64_t now,
                    uint32_t acked_bitrate);
  void update(int64_t now);

  uint32_t cur_bitrate() const { return bitrate_; }
  uint32_t min_conf_bitrate() const { return min_bitrate_; }
  uint32_t max_conf_bitrate() const { return max_bitrate_; }
  uint8_t last_fraction_loss() const { return last_fraction_loss_; }
  uint32_t delay_base_bitrate() const { return delay_base_bitrate_; }
  uint32_t remb_bitrate() const { return remb_bitrate_; }
  BandWidthUsage delay_base_state() const { return delay_base_state_; }
  uint32_t rtt() const { return rtt_; }

 private:
  void update_history(int64_t now);
  void cap_bitrate_to_threshold(int64_t now, uint64_t bitrate);

  uint32_t bitrate_ = 0;
  uint32_t min_bitrate_;
  uint32_t max_bitrate_;
  int64_t last_report_time_ = -1;
  int64_t last_timeout_decrease_ = -1;
  uint32_t rtt_ = 0;
  uint8_t last_fraction_loss_ = 0;
  bool decreased_since_loss_ = false;
  uint32_t remb_bitrate_ = 0;
  uint32_t delay_base_bitrate_ = 0;
  BandWidthUsage delay_base_state_ = kBwNormal;
  int64_t last_loss_decrease_ = -1;
  // 64 bits: products of network counts must not overflow.
  int64_t lost_packets_ = 0;
  int64_t expected_packets_ = 0;
  const float low_loss_threshold_ = 0.02f;
  const float high_loss_threshold_ = 0.1f;
  // Bitrates of the last second, increasing from front to back.
  std::deque<MinBitrate> min_history_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_SENDER_BANDWIDTH_ESTIMATOR_H_
