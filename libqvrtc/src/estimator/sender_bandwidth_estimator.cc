/*
 * Loss reports are pooled in update_block until they cover enough packets, and then update picks a
 * new bitrate from the pooled loss. With zero loss the bitrate follows the stored REMB and
 * delay-based values directly; otherwise it grows, holds or falls and passes through
 * cap_bitrate_to_threshold. update_remb and update_delay_base only store their values, which take
 * effect at the next update or set_send_bitrate.
 */
#include "libqvrtc/src/estimator/sender_bandwidth_estimator.h"

#include <algorithm>

namespace qvrtc {

namespace {
constexpr uint32_t kDefaultMaxBitrate = 1000000000;
constexpr int64_t kLimitNumPackets = 20;
constexpr int64_t kTimeoutMs = 6000;
constexpr int64_t kTimeoutDecreaseIntervalMs = 1000;
constexpr int64_t kHistoryWindowMs = 1000;
constexpr int64_t kLossDecreaseGuardMs = 300;

uint32_t saturate_u32(double v) {
  // Written as a negation so that NaN also gives 0; converting an out-of-range double to an
  // integer is undefined.
  if (!(v > 0)) return 0;
  return v >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}
}  // namespace

SenderBandwidthEstimator::SenderBandwidthEstimator(uint32_t min_bitrate, uint32_t max_bitrate)
    : min_bitrate_(min_bitrate), max_bitrate_(max_bitrate) {}

void SenderBandwidthEstimator::set_min_max_bitrate(uint32_t min_bitrate, uint32_t max_bitrate) {
  min_bitrate_ = std::max(min_bitrate_, min_bitrate);
  max_bitrate_ = max_bitrate > 0 ? std::max(min_bitrate_, max_bitrate) : kDefaultMaxBitrate;
}

void SenderBandwidthEstimator::set_send_bitrate(uint32_t bps) {
  cap_bitrate_to_threshold(-1, bps);
  // Older, lower entries would otherwise hold back growth from the new bitrate.
  min_history_.clear();
}

void SenderBandwidthEstimator::update_remb(int64_t /*now*/, uint32_t bps) { remb_bitrate_ = bps; }

void SenderBandwidthEstimator::update_delay_base(int64_t /*now*/, uint32_t bps,
                                                 BandWidthUsage state) {
  delay_base_bitrate_ = bps;
  delay_base_state_ = state;
}

void SenderBandwidthEstimator::update_block(uint8_t fraction_lost, uint32_t rtt_ms,
                                            int32_t packet_count, int64_t now,
                                            uint32_t /*acked_bitrate*/) {
  last_report_time_ = now;
  if (rtt_ms != 0) rtt_ = rtt_ms;
  // A report without packets still counts as a sign of life for the timeout, as its time is
  // already stored.
  if (packet_count < 1) return;

  const int64_t received = std::min(packet_count, kMaxReportedPackets);
  if (fraction_lost == 0) {
    expected_packets_ += received;
  } else {
    // 90 received at 26/256 gives (90 * 256 + 128) / 230 = 100 expected, so 10 lost.
    const int64_t expected = expected_packets(packet_count, fraction_lost);
    lost_packets_ += expected - received;
    expected_packets_ += expected;
  }
  if (expected_packets_ < kLimitNumPackets) return;

  decreased_since_loss_ = false;
  // 10 lost of 100 gives 25. Loss below 1/256 rounds down to 0 and is handled by update as no
  // loss.
  last_fraction_loss_ =
      static_cast<uint8_t>(std::min<int64_t>(255, lost_packets_ * 256 / expected_packets_));
  lost_packets_ = 0;
  expected_packets_ = 0;
  update(now);
}

void SenderBandwidthEstimator::update(int64_t now) {
  if (last_fraction_loss_ == 0) {
    const uint32_t target = std::min(std::max(remb_bitrate_, delay_base_bitrate_), max_bitrate_);
    if (target != bitrate_) {
      min_history_.clear();
      // The replaced bitrate starts the new history, so if loss appears within a second, growth is
      // reckoned from it when it is the lower one.
      min_history_.push_back(MinBitrate{now, bitrate_});
      bitrate_ = target;
    }
    return;
  }

  // Must run before the growth step, which reads front(): it always leaves at least the current
  // bitrate in the history.
  update_history(now);
  uint64_t new_bitrate = bitrate_;
  // update_block stores the report time just before calling update, so this is reached only by
  // calls made between reports.
  if (now - last_report_time_ >= kTimeoutMs) {
    if (last_timeout_decrease_ == -1 || now - last_timeout_decrease_ > kTimeoutDecreaseIntervalMs) {
      new_bitrate = saturate_u32(bitrate_ * 0.8);
      lost_packets_ = 0;
      expected_packets_ = 0;
      last_timeout_decrease_ = now;
    }
  } else {
    const float loss = last_fraction_loss_ / 256.0f;
    // 5/256 still counts as low loss, 6/256 to 25/256 hold the bitrate and 26/256 is high. Low
    // loss while overusing also holds.
    if (loss <= low_loss_threshold_ && delay_base_state_ != kBwOverusing) {
      // 8 % over the lowest bitrate of the last second, plus 1 kbit/s.
      new_bitrate = saturate_u32(min_history_.front().bitrate * 1.08 + 0.5 + 1000);
    } else if (loss > high_loss_threshold_ && !decreased_since_loss_ &&
               now - last_loss_decrease_ >= static_cast<int64_t>(rtt_) + kLossDecreaseGuardMs) {
      last_loss_decrease_ = now;
      // Cuts by half the loss fraction: at 64/256 the factor is 448/512, so 1000000 becomes
      // 875000.
      new_bitrate = static_cast<uint64_t>(bitrate_) * (512 - last_fraction_loss_) / 512;
      decreased_since_loss_ = true;
    }
  }
  cap_bitrate_to_threshold(now, new_bitrate);
}

void SenderBandwidthEstimator::update_history(int64_t now) {
  while (!min_history_.empty() && now - min_history_.front().time > kHistoryWindowMs) {
    min_history_.pop_front();
  }
  // Entries not below the current bitrate can no longer be the minimum. With 300, 400, 500 stored
  // and 400 current, 300 and a fresh 400 remain, so the front stays the lowest.
  while (!min_history_.empty() && min_history_.back().bitrate >= bitrate_) {
    min_history_.pop_back();
  }
  min_history_.push_back(MinBitrate{now, bitrate_});
}

void SenderBandwidthEstimator::cap_bitrate_to_threshold(int64_t /*now*/, uint64_t bitrate) {
  if (remb_bitrate_ > 0) bitrate = std::min<uint64_t>(bitrate, remb_bitrate_);
  if (delay_base_bitrate_ > 0) bitrate = std::min<uint64_t>(bitrate, delay_base_bitrate_);
  bitrate = std::min<uint64_t>(bitrate, max_bitrate_);
  // Applied last, so the configured minimum wins over a lower REMB or delay-based value.
  bitrate = std::max<uint64_t>(bitrate, min_bitrate_);
  bitrate_ = static_cast<uint32_t>(bitrate);
}

}  // namespace qvrtc
