// Additive/multiplicative-increase, multiplicative-decrease rate control: turns
// the delay detector's usage state and the measured incoming bitrate into a
// target send bitrate. Owned by DelayBaseBwe on the transport loop thread.
#ifndef LIBQVRTC_SRC_ESTIMATOR_AIMD_RATE_CONTROLLER_H_
#define LIBQVRTC_SRC_ESTIMATOR_AIMD_RATE_CONTROLLER_H_

#include <stdint.h>

#include "libqvrtc/src/estimator/bwe_defines.h"

namespace qvrtc {

struct RateControlInput {
  BandWidthUsage state = kBwNormal;
  // bit/s; 0 means unknown and is replaced by the current bitrate.
  uint32_t incoming_bitrate = 0;
};

enum RateControlRegion : int32_t {
  kRcNearMax = 0,     // additive increase
  kRcMaxUnknown = 2,  // multiplicative increase
};

enum RateControlState : int32_t {
  kRcHold = 0,
  kRcIncrease = 1,
  kRcDecrease = 2,
};

class AimdRateController {
 public:
  AimdRateController(uint32_t max_bitrate, uint32_t min_bitrate);

  void set_start_bitrate(uint32_t bps);
  void set_min_bitrate(uint32_t bps);
  void set_max_bitrate(uint32_t bps);
  void set_rtt(uint32_t rtt_ms) { rtt_ = rtt_ms; }
  // Establishes the estimate at once (clamped to the limits).
  void set_estimate(int64_t bps, int64_t now);

  // One step of the state machine; returns the new current bitrate.
  uint32_t update(RateControlInput& input, int64_t now);
  // Whether another decrease is due: one RTT (10 to 200 ms) after the last
  // change, or at once when the incoming bitrate fell below half the estimate.
  bool time_to_reduce_further(int64_t now, uint32_t incoming_bitrate) const;

  bool init() const { return initialized_; }
  uint32_t cur_rate() const { return current_bitrate_; }
  uint32_t clamp_bitrate(uint64_t bitrate, uint32_t incoming_bitrate = 0) const;

  RateControlState state() const { return state_; }
  RateControlRegion region() const { return region_; }
  float avg_max_bitrate_kbps() const { return avg_max_bitrate_kbps_; }
  float var_max_bitrate_kbps() const { return var_max_bitrate_kbps_; }
  uint32_t rtt() const { return rtt_; }
  uint32_t min_bitrate() const { return min_bitrate_; }
  uint32_t max_bitrate() const { return max_bitrate_; }
  int64_t time_last_change() const { return time_last_change_; }

  // Near the maximum the estimate grows by about one packet per response time.
  uint32_t get_near_max_increase_rate_bps() const;

 private:
  uint32_t change_bitrate(uint32_t new_bitrate, RateControlInput& input, int64_t now);
  void change_state(const RateControlInput& input, int64_t now);
  void change_region(RateControlRegion region) { region_ = region; }
  uint32_t multiplicative_rate_increase(int64_t now, int64_t last_change, uint32_t bitrate) const;
  uint32_t additive_rate_increase(int64_t now, int64_t last_change) const;
  void update_max_bitrate_estimate(float incoming_kbps);

  uint32_t max_bitrate_;
  uint32_t min_bitrate_;
  uint32_t current_bitrate_ = 0;
  // Smoothed incoming bitrate at decreases and its normalised variance.
  float avg_max_bitrate_kbps_ = -1.0f;
  float var_max_bitrate_kbps_ = 0.4f;
  RateControlState state_ = kRcHold;
  RateControlRegion region_ = kRcMaxUnknown;
  int64_t time_last_change_ = -1;
  int64_t time_first_incoming_estimate_ = -1;
  uint32_t rtt_ = 200;
  bool initialized_ = false;
  const float beta_ = 0.85f;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_AIMD_RATE_CONTROLLER_H_
