/*
 * Turns the sender's estimates, packet sizes and loss feedback into one quality report a second
 * and a snapshot on demand. The feeding calls update three interval statistics under the mutex; a
 * repeating loop timer, started by set_ccid(), runs stats_interval(), which reports each statistic
 * and now and then logs them. get_stats() reads the same statistics under the same mutex from
 * another thread. After the tracker is stopped or ended, a timer run does nothing and get_stats()
 * returns zeros.
 */
#include "libqvrtc/src/gcc/cc_tracker.h"

#include <algorithm>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/estimator/bwe_defines.h"
#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

namespace {
constexpr double kStatsIntervalMs = 1000;
// Feedbacks are pooled until they cover this many packets, so a single lost packet moves a loss
// sample by at most 256 / 40 = 6.
constexpr int64_t kMinExpectedPackets = 40;
// About 7.8 % loss: log every second instead of every tenth.
constexpr uint32_t kHighLossAverage = 20;
constexpr uint32_t kLogEveryIntervals = 10;
}  // namespace

CcTracker::CcTracker(EventLoop* loop, int32_t channel_id, bool /*unused*/)
    : ChannelTracker(loop, channel_id) {}

CcTracker::~CcTracker() {
  // After stop() the timer is already cancelled; without set_ccid() there never was one.
  if (timer_ && !stopped()) loop_->cancel_timer(timer_);
}

void CcTracker::set_ccid(int id) {
  channel_id_ = id;
  // A later call only changes the id. A second timer would report twice a second.
  if (!timer_) {
    timer_ =
        loop_->run_every(kStatsIntervalMs, qvutils::Function(this, &CcTracker::stats_interval));
  }
}

void CcTracker::stop() {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    stopped_ = true;
  }
  // Outside the mutex: from another thread the cancel waits for the loop,
  // which may itself be waiting for the mutex in stats_interval. Once
  // stopped is set, a run that slips in does nothing.
  if (timer_) loop_->cancel_timer(timer_);
}

void CcTracker::bitrate_changed(uint32_t bps) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  estimate_stat_.update(bps);
}

void CcTracker::add_payload_size(uint32_t bits) {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  incoming_stat_.update(bits);
}

void CcTracker::update_lost_rate(uint8_t fraction_lost, int32_t packet_count, int32_t compensated) {
  // Stored ahead of the early return, so a feedback that counts no packets still refreshes it.
  compensated_fraction_.store(compensated, std::memory_order_relaxed);
  if (packet_count <= 0) return;
  qvutils::guard<qvutils::mutex> hold(mutex_);
  const int64_t received = std::min(packet_count, kMaxReportedPackets);
  const int64_t expected = expected_packets(packet_count, fraction_lost);
  lost_packets_ += expected - received;
  expected_packets_ += expected;
  // Both halves truncate: from 0, a fraction of 51 gives 25, and the next 51 gives 12 + 25 = 37.
  smoothed_fraction_ = smoothed_fraction_ / 2 + fraction_lost / 2;
  // With too few packets the totals stay, and the next feedback adds to them.
  if (expected_packets_ < kMinExpectedPackets) return;
  // 10 lost of 50 expected give 2560 / 50 = 51. Losing everything would give 256, which
  // get_franction_lost() could not hold in its 8 bits, hence the cap.
  const int64_t sample = std::min<int64_t>(255, lost_packets_ * 256 / expected_packets_);
  loss_stat_.update(static_cast<unsigned int>(sample));
  lost_packets_ = 0;
  expected_packets_ = 0;
}

void CcTracker::stats_interval() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (stopped_ || ended_) return;
  // The three on_* methods take no lock themselves and rely on the one held here.
  on_estimate_bitrate();
  on_incoming_bitrate();
  on_packet_lost();
  ++interval_counter_;
  if (interval_counter_ % kLogEveryIntervals == 0 || loss_stat_.last3() > kHighLossAverage) {
    QVRTC_LOG(3,
              "CcTracker::stats_interval: channel_id: %d, estimate_bandwidth_kbps=%d, "
              "incoming_bitrate_kbps=%d, send_packet_lostrate_percent=%d%%, "
              "send_compensate_packet_lostrate_percent=%d%%",
              channel_id_, static_cast<int>(estimate_stat_.last3() / 1000),
              static_cast<int>(incoming_stat_.last1() / 1000),
              static_cast<int>(loss_stat_.last3() * 100u / 256u),
              compensated_fraction_.load(std::memory_order_relaxed) * 100 / 256);
  }
}

void CcTracker::on_estimate_bitrate() {
  QvrtcQulityValue value;
  value.id = channel_id_;
  value.value.u = estimate_stat_.get_interval_avg() / 1000;
  report(QVRTC_QULITY_ESTIMATED_BANDWIDTH, value);
}

void CcTracker::on_incoming_bitrate() {
  QvrtcQulityValue value;
  value.id = channel_id_;
  // A sum of bits is a rate only because the interval lasts one second: 1,500,000 bits make 1500
  // kbit/s. Another kStatsIntervalMs would need scaling here.
  value.value.u = incoming_stat_.get_interval_sum() / 1000;
  report(QVRTC_QULITY_INCOMING_BITRATE, value);
}

void CcTracker::on_packet_lost() {
  QvrtcQulityValue value;
  value.id = channel_id_;
  value.value.f = static_cast<float>(loss_stat_.get_interval_avg() / 256.0);
  report(QVRTC_QULITY_SEND_LOST_RATE, value);
}

QvrtcSendTransportStats CcTracker::get_stats() {
  QvrtcSendTransportStats stats = {};
  qvutils::guard<qvutils::mutex> hold(mutex_);
  // The zeroed result has valid = 0, which tells the caller that there are no figures.
  if (stopped_ || ended_) return stats;
  stats.valid = 1;
  stats.estimated_bandwidth_kbps = estimate_stat_.last3() / 1000;
  stats.incoming_bitrate_kbps = incoming_stat_.last1() / 1000;
  // Whole percent, rounded down: 51 * 100 / 256 = 19.
  stats.lost_rate_percent = loss_stat_.last3() * 100u / 256u;
  stats.compensated_lost_rate_percent =
      static_cast<uint32_t>(compensated_fraction_.load(std::memory_order_relaxed) * 100 / 256);
  QVRTC_LOG(4,
            "CcTracker::get_stats: channel_id: %d, estimate_bandwidth_kbps=%d, "
            "incoming_bitrate_kbps=%d, send_packet_lostrate_percent=%d%%, "
            "send_compensate_packet_lostrate_percent=%d%%",
            channel_id_, static_cast<int>(stats.estimated_bandwidth_kbps),
            static_cast<int>(stats.incoming_bitrate_kbps),
            static_cast<int>(stats.lost_rate_percent),
            static_cast<int>(stats.compensated_lost_rate_percent));
  return stats;
}

}  // namespace qvrtc
