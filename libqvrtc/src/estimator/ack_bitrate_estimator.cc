#include "libqvrtc/src/estimator/ack_bitrate_estimator.h"

#include <algorithm>
#include <cmath>

namespace qvrtc {

namespace {
constexpr int64_t kInitialRateWindowMs = 500;
constexpr int64_t kRateWindowMs = 150;
// The largest estimate whose whole-kbit/s value x 1000 fits 32 bits.
constexpr float kMaxEstimateKbps = 4294967.0f;
}  // namespace

void AckBitrateEstimator::incoming(const std::vector<FeedBackPacket>& packets) {
  // A feedback lists its packets by sequence number. A path that reorders
  // them makes their arrival times step back, and a step back starts the
  // window over (it stands for a receiver clock that jumped): taken as
  // listed, 2 ms of jitter left no estimate at all. Taken in arrival order,
  // the window sees the path's own time.
  const auto by_arrival = [](const FeedBackPacket& a, const FeedBackPacket& b) {
    return a.arrival_time < b.arrival_time;
  };
  const std::vector<FeedBackPacket>* in_order = &packets;
  if (!std::is_sorted(packets.begin(), packets.end(), by_arrival)) {
    by_arrival_.assign(packets.begin(), packets.end());
    std::stable_sort(by_arrival_.begin(), by_arrival_.end(), by_arrival);
    in_order = &by_arrival_;
  }
  for (const FeedBackPacket& packet : *in_order) update(packet.arrival_time, packet.payload_size);
}

void AckBitrateEstimator::update(int64_t arrival_time_ms, uint64_t size_bytes) {
  const int64_t window = bitrate_estimate_ < 0.0f ? kInitialRateWindowMs : kRateWindowMs;
  const float sample = update_window(arrival_time_ms, size_bytes, window);
  if (sample < 0.0f) return;
  // An estimate of 0 (windows of empty packets) cannot weigh a sample: restart from it.
  if (bitrate_estimate_ <= 0.0f) {
    bitrate_estimate_ = sample;
    return;
  }
  const float sample_uncertainty =
      10.0f * std::fabs(bitrate_estimate_ - sample) / bitrate_estimate_;
  const float sample_var = sample_uncertainty * sample_uncertainty;
  const float pred_bitrate_estimate_var = bitrate_estimate_var_ + 5.0f;
  bitrate_estimate_ = (sample_var * bitrate_estimate_ + pred_bitrate_estimate_var * sample) /
                      (sample_var + pred_bitrate_estimate_var);
  bitrate_estimate_var_ =
      sample_var * pred_bitrate_estimate_var / (sample_var + pred_bitrate_estimate_var);
}

float AckBitrateEstimator::update_window(int64_t now_ms, uint64_t bytes, int64_t window_ms) {
  if (now_ms < prev_time_ms_) {
    prev_time_ms_ = -1;
    sum_ = 0;
    current_window_ms_ = 0;
  }
  if (prev_time_ms_ >= 0) {
    current_window_ms_ += now_ms - prev_time_ms_;
    if (now_ms - prev_time_ms_ > window_ms) {
      sum_ = 0;
      current_window_ms_ %= window_ms;
    }
  }
  prev_time_ms_ = now_ms;
  float sample = -1.0f;
  if (current_window_ms_ >= window_ms) {
    sample = 8.0f * static_cast<float>(sum_) / static_cast<float>(window_ms);
    current_window_ms_ -= window_ms;
    sum_ = 0;
  }
  sum_ += static_cast<int64_t>(std::min<uint64_t>(bytes, INT32_MAX));
  return sample;
}

uint32_t AckBitrateEstimator::bitrate_bps() const {
  if (bitrate_estimate_ < 0.0f) return 0;
  const float kbps = std::min(bitrate_estimate_, kMaxEstimateKbps);
  return static_cast<uint32_t>(kbps) * 1000u;
}

}  // namespace qvrtc
