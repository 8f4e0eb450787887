/*
 * Each feedback runs packet by packet through process, which updates the trend and the detector
 * when a send group closes; only then does maybe_update make a single rate decision from the final
 * detector state. Feedback whose packets all predate the start time leads to no decision until
 * several have come in a row, and then the estimate is halved. The grouping and trend objects do
 * not exist until process has called reset, so their accessors give null before the first usable
 * packet.
 */
#include "libqvrtc/src/estimator/delay_base_bwe.h"

#include "libqvrtc/src/estimator/tick64.h"

namespace qvrtc {

namespace {
constexpr int64_t kStreamTimeOutMs = 2000;
constexpr int32_t kMaxConsecutiveFailedLookups = 5;
constexpr uint32_t kTimestampGroupLengthMs = 5;
}  // namespace

DelayBaseBwe::DelayBaseBwe() : DelayBaseBwe(get_curtick64()) {}

DelayBaseBwe::DelayBaseBwe(int64_t start_time_ms) : start_time_ms_(start_time_ms) {}

BweResult DelayBaseBwe::incoming(const std::vector<FeedBackPacket>& packets, uint32_t acked_bitrate,
                                 int64_t now) {
  // An empty feedback returns before the counter, so it neither adds to nor clears the run of
  // unusable feedbacks.
  if (packets.empty()) return BweResult();

  BandWidthUsage prev_state = detector_.state();
  bool probe = false;
  bool used = false;
  for (const FeedBackPacket& packet : packets) {
    if (packet.send_time < start_time_ms_) continue;
    used = true;
    process(packet, now);
    // Checked after each packet, since one feedback can pass from underusing to normal and back,
    // which a single check at the end would miss.
    if (prev_state == kBwUnderusing && detector_.state() == kBwNormal) probe = true;
    prev_state = detector_.state();
  }
  const bool overusing = detector_.state() == kBwOverusing;
  if (used) {
    consecutive_delayed_feedbacks_ = 0;
    return maybe_update(overusing, acked_bitrate, probe, now);
  }
  // Five in a row are tolerated; the sixth and each later one halves the estimate, until a usable
  // packet clears the count.
  if (++consecutive_delayed_feedbacks_ <= kMaxConsecutiveFailedLookups) return BweResult();
  // The change is stamped with our own time: the packets' arrival times are
  // the receiver's clock, which the rate controller must not mix with ours.
  return long_feedback_delay(now);
}

void DelayBaseBwe::process(FeedBackPacket packet, int64_t now) {
  if (last_process_time_ms_ == -1 || now - last_process_time_ms_ > kStreamTimeOutMs) reset();
  last_process_time_ms_ = now;

  const uint32_t timestamp = static_cast<uint32_t>(packet.send_time - start_time_ms_);
  uint32_t ts_delta = 0;
  int64_t arrival_delta = 0;
  int32_t size_delta = 0;
  if (inter_arrival_->compute_deltas(timestamp, packet.arrival_time, now, packet.payload_size,
                                     &ts_delta, &arrival_delta, &size_delta)) {
    // The trend goes first: detect must read the slope with this delta already added.
    trendline_estimator_->update(static_cast<double>(arrival_delta), ts_delta, packet.arrival_time);
    detector_.detect(trendline_estimator_->slope(), ts_delta,
                     trendline_estimator_->num_of_delteas(), packet.arrival_time);
  }
}

BweResult DelayBaseBwe::maybe_update(bool overusing, uint32_t acked_bitrate, bool probe,
                                     int64_t now) {
  BweResult result;
  if (!overusing) {
    result.updated = update(now, acked_bitrate, false, &result.target_bitrate);
    result.probe = probe;
  } else if (acked_bitrate != 0) {
    if (rate_control_.time_to_reduce_further(now, acked_bitrate)) {
      result.updated = update(now, acked_bitrate, true, &result.target_bitrate);
    }
  } else if (rate_control_.init()) {
    // Nothing measured to fall back on: cut by a quarter at most once per RTT.
    const uint64_t three_quarters = static_cast<uint64_t>(rate_control_.cur_rate()) * 3 / 4;
    // At 400000 the cut goes to 300000 and the threshold is 299999, just below it; the zero case
    // keeps the subtraction from wrapping to a huge value.
    const uint32_t threshold = three_quarters == 0 ? 0 : static_cast<uint32_t>(three_quarters - 1);
    if (rate_control_.time_to_reduce_further(now, threshold)) {
      rate_control_.set_estimate(static_cast<int64_t>(three_quarters), now);
      result.updated = true;
      result.probe = false;
      result.target_bitrate = rate_control_.cur_rate();
    }
  }
  return result;
}

bool DelayBaseBwe::update(int64_t now, uint32_t acked_bitrate, bool overusing,
                          uint32_t* target_bitrate) {
  RateControlInput input;
  input.state = overusing ? kBwOverusing : detector_.state();
  input.incoming_bitrate = acked_bitrate;
  const uint32_t prev_bitrate = rate_control_.cur_rate();
  *target_bitrate = rate_control_.update(input, now);
  // The target is written even when this returns false, so callers must go by the result and not
  // by the value.
  return rate_control_.init() && *target_bitrate != prev_bitrate;
}

BweResult DelayBaseBwe::long_feedback_delay(int64_t now) {
  rate_control_.set_estimate(rate_control_.cur_rate() / 2, now);
  BweResult result;
  result.updated = true;
  result.probe = false;
  result.target_bitrate = rate_control_.cur_rate();
  return result;
}

void DelayBaseBwe::reset() {
  // Burst grouping of 0, not -1, leaves the burst rule on.
  inter_arrival_.reset(new InterArrival(0, kTimestampGroupLengthMs));
  trendline_estimator_.reset(new TrendlineEstimator(
      trendline_window_size_, trendline_smoothing_coeff_, trendline_threshold_gain_));
}

}  // namespace qvrtc
