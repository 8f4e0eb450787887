// Wraps the send bandwidth estimate: feeds it delay-based results, loss
// reports and REMB values, runs it on a heartbeat and calls the
// bitrate-changed callback (bit/s, fraction lost x256, probe) when the
// outcome changes, and at least every 2 s from the heartbeat.
#ifndef LIBQVRTC_SRC_ESTIMATOR_BITRATE_CONTROLLER_H_
#define LIBQVRTC_SRC_ESTIMATOR_BITRATE_CONTROLLER_H_

#include <stdint.h>

#include "libqvrtc/src/estimator/bwe_defines.h"
#include "libqvrtc/src/estimator/sender_bandwidth_estimator.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class BitrateController {
 public:
  static constexpr uint32_t kDefaultMinBitrate = 10000;
  static constexpr uint32_t kDefaultMaxBitrate = 1500000;

  // Heartbeat and callback times start at the tick now.
  BitrateController();
  // The same with a given current time.
  explicit BitrateController(int64_t now);

  // Called as callback(uint32_t bps, uint8_t fraction_lost, bool probe).
  void set_bitrate_changed_callback(qvutils::Function callback) { callback_ = std::move(callback); }
  // The maximum also caps every reported bitrate.
  void set_bitrates(uint32_t send_bitrate, uint32_t min_bitrate, uint32_t max_bitrate);
  // A zero target (the delay-based estimator had nothing to say) keeps the
  // previous delay-based bitrate; the state is always taken.
  void on_basedelay_result(bool updated, bool probe, uint32_t target_bitrate, BandWidthUsage state);
  void on_report(uint32_t rtt_ms, int64_t now, uint8_t fraction_lost, int32_t packet_count,
                 uint32_t acked_bitrate);
  void on_remb(uint32_t bps);
  void heartbeat(int64_t now, uint32_t acked_bitrate);

  // The bitrate to report (the estimate, capped, at least the minimum) and
  // the fraction lost; true when they or the cap changed since the last call.
  bool get_parameter(uint32_t* bitrate, uint8_t* fraction_lost);
  bool maybe_trigger_network_changed();

  const SenderBandwidthEstimator& estimator() const { return *estimator_; }

 private:
  void notify(uint32_t bitrate, uint8_t fraction_lost, bool probe, int64_t now);

  qvutils::unique_ptr<SenderBandwidthEstimator> estimator_;
  qvutils::Function callback_;
  int64_t last_heartbeat_;
  int64_t last_callback_;
  uint32_t cap_ = 0;
  uint32_t last_bitrate_ = 0;
  uint8_t last_fraction_lost_ = 0;
  uint32_t last_cap_ = 0;
  bool probe_ = false;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_BITRATE_CONTROLLER_H_
