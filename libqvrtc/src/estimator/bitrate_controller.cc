/*
 * Combines delay, loss and REMB inputs in one estimator and reports the outcome through a
 * callback. Loss reports and REMB values only feed the estimator; their effect is reported by a
 * later heartbeat or updated delay result. Both of those go through get_parameter, which detects a
 * change, and notify. Times passed in must share the tick clock, since some methods read it
 * themselves.
 */
#include "libqvrtc/src/estimator/bitrate_controller.h"

#include <algorithm>

#include "libqvrtc/src/estimator/tick64.h"

namespace qvrtc {

namespace {
constexpr int64_t kHeartbeatIntervalMs = 100;
constexpr int64_t kMaxCallbackIntervalMs = 2000;
}  // namespace

BitrateController::BitrateController() : BitrateController(get_curtick64()) {}

BitrateController::BitrateController(int64_t now)
    : estimator_(new SenderBandwidthEstimator(kDefaultMinBitrate, kDefaultMaxBitrate)),
      last_heartbeat_(now),
      last_callback_(now) {}

void BitrateController::set_bitrates(uint32_t send_bitrate, uint32_t min_bitrate,
                                     uint32_t max_bitrate) {
  estimator_->set_min_max_bitrate(min_bitrate, max_bitrate);
  // Until this is set the cap is 0 and get_parameter yields just the estimator's minimum.
  cap_ = max_bitrate;
  estimator_->set_send_bitrate(send_bitrate);
}

void BitrateController::on_basedelay_result(bool updated, bool probe, uint32_t target_bitrate,
                                            BandWidthUsage state) {
  const int64_t now = get_curtick64();
  // A result that was not updated may carry no bitrate at all; storing its 0
  // would read as "no delay-based limit" and drop the estimate to the minimum
  // at the next heartbeat.
  if (target_bitrate == 0) target_bitrate = estimator_->delay_base_bitrate();
  estimator_->update_delay_base(now, target_bitrate, state);
  // The estimator has the state by now; without an update there is no callback.
  if (!updated) return;
  probe_ = probe;
  maybe_trigger_network_changed();
}

void BitrateController::on_report(uint32_t rtt_ms, int64_t now, uint8_t fraction_lost,
                                  int32_t packet_count, uint32_t acked_bitrate) {
  if (packet_count > 0) {
    estimator_->update_block(fraction_lost, rtt_ms, packet_count, now, acked_bitrate);
  }
}

void BitrateController::on_remb(uint32_t bps) { estimator_->update_remb(get_curtick64(), bps); }

void BitrateController::heartbeat(int64_t now, uint32_t /*acked_bitrate*/) {
  if (now < last_heartbeat_ + kHeartbeatIntervalMs) return;
  estimator_->update(now);
  // With no callback set, get_parameter is not called, as it would record the change as reported.
  if (callback_) {
    uint32_t bitrate = 0;
    uint8_t fraction_lost = 0;
    const bool changed = get_parameter(&bitrate, &fraction_lost);
    if (changed || now >= last_callback_ + kMaxCallbackIntervalMs) {
      notify(bitrate, fraction_lost, false, now);
    }
  }
  // Taken from now, not advanced by 100 ms, so a late call causes no catch-up runs.
  last_heartbeat_ = now;
}

// Recording the values consumes the change: an immediate second call returns false. The minimum is
// applied after the cap and wins over it.
bool BitrateController::get_parameter(uint32_t* bitrate, uint8_t* fraction_lost) {
  *bitrate = std::max(std::min(estimator_->cur_bitrate(), cap_), estimator_->min_conf_bitrate());
  *fraction_lost = estimator_->last_fraction_loss();
  const bool changed =
      *bitrate != last_bitrate_ || *fraction_lost != last_fraction_lost_ || cap_ != last_cap_;
  if (changed) {
    last_bitrate_ = *bitrate;
    last_fraction_lost_ = *fraction_lost;
    last_cap_ = cap_;
  }
  return changed;
}

bool BitrateController::maybe_trigger_network_changed() {
  if (!callback_) return false;
  uint32_t bitrate = 0;
  uint8_t fraction_lost = 0;
  if (!get_parameter(&bitrate, &fraction_lost)) return false;
  notify(bitrate, fraction_lost, probe_, get_curtick64());
  return true;
}

void BitrateController::notify(uint32_t bitrate, uint8_t fraction_lost, bool probe, int64_t now) {
  // Stamped for both callers, so a callback triggered by a delay result also postpones the 2 s
  // repeat.
  last_callback_ = now;
  callback_(bitrate, fraction_lost, probe);
}

}  // namespace qvrtc
