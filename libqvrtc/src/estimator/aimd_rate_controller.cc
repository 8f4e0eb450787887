/*
 * Moves a send bitrate one step per update, driven by the detector's usage state and the measured
 * incoming rate. The usage picks hold, increase or decrease, and the region then decides whether
 * an increase is additive or multiplicative. A decrease feeds the incoming rate into a smoothed
 * maximum, which later increases are compared with to choose the region. Increases scale with the
 * time since the last change, so callers must pass times from one clock.
 */
#include "libqvrtc/src/estimator/aimd_rate_controller.h"

#include <algorithm>
#include <cmath>

#include "qvutils/check.h"

namespace qvrtc {

namespace {

constexpr char kFile[] = "libqvrtc/src/estimator/aimd_rate_controller";
// Until the caller gives a start bitrate, the measured one is trusted after this long.
constexpr int64_t kInitializationTimeMs = 5000;
constexpr double kMaxIncreasePerSecond = 1.2;
constexpr uint32_t kMinIncreaseBps = 1000;
constexpr uint32_t kMinNearMaxIncreaseBps = 4000;
constexpr double kFramesPerSecond = 30.0;
constexpr double kPacketSizeBits = 8000.0;

bool valid_usage(BandWidthUsage usage) {
  return usage == kBwNormal || usage == kBwUnderusing || usage == kBwOverusing;
}

}  // namespace

AimdRateController::AimdRateController(uint32_t max_bitrate, uint32_t min_bitrate)
    : max_bitrate_(max_bitrate), min_bitrate_(min_bitrate) {}

void AimdRateController::set_start_bitrate(uint32_t bps) {
  // Stored as given; the limits apply from the next update. Being initialised skips the wait for a
  // measured rate.
  current_bitrate_ = bps;
  initialized_ = true;
}

void AimdRateController::set_min_bitrate(uint32_t bps) {
  min_bitrate_ = bps;
  current_bitrate_ = std::max(current_bitrate_, min_bitrate_);
}

void AimdRateController::set_max_bitrate(uint32_t bps) {
  max_bitrate_ = bps;
  current_bitrate_ = std::min(current_bitrate_, max_bitrate_);
}

void AimdRateController::set_estimate(int64_t bps, int64_t now) {
  initialized_ = true;
  current_bitrate_ = clamp_bitrate(static_cast<uint64_t>(std::max<int64_t>(bps, 0)));
  time_last_change_ = now;
}

uint32_t AimdRateController::clamp_bitrate(uint64_t bitrate, uint32_t /*incoming_bitrate*/) const {
  // The maximum is applied last, so it wins if the limits cross, and it brings the 64-bit sum back
  // into 32 bits.
  bitrate = std::max<uint64_t>(bitrate, min_bitrate_);
  return static_cast<uint32_t>(std::min<uint64_t>(bitrate, max_bitrate_));
}

uint32_t AimdRateController::update(RateControlInput& input, int64_t now) {
  if (!initialized_) {
    // The first nonzero measurement only starts the clock: seen at 1000 ms, a rate arriving at
    // 6000 is still too early and one at 6001 is adopted.
    if (time_first_incoming_estimate_ < 0) {
      if (input.incoming_bitrate != 0) time_first_incoming_estimate_ = now;
    } else if (now - time_first_incoming_estimate_ > kInitializationTimeMs &&
               input.incoming_bitrate != 0) {
      current_bitrate_ = input.incoming_bitrate;
      initialized_ = true;
    }
  }
  current_bitrate_ = change_bitrate(current_bitrate_, input, now);
  return current_bitrate_;
}

uint32_t AimdRateController::change_bitrate(uint32_t new_bitrate, RateControlInput& input,
                                            int64_t now) {
  QV_CHECK(valid_usage(input.state), kFile);
  // Writes to the caller's struct as well; an unknown rate then acts as if exactly the current
  // bitrate were arriving.
  if (input.incoming_bitrate == 0) input.incoming_bitrate = current_bitrate_;
  // Returning before change_state leaves state, region and timestamp untouched while there is no
  // settled bitrate to cut.
  if (!initialized_ && input.state == kBwOverusing) return current_bitrate_;

  change_state(input, now);
  const float incoming_kbps = static_cast<float>(input.incoming_bitrate) / 1000.0f;
  // The variance is kept divided by the average, so the product restores it: average 1000 and
  // variance 0.4 give 20 kbit/s, a band of 60 either way. With the average at -1 the root is NaN,
  // so both uses test the average first.
  const float deviation = std::sqrt(avg_max_bitrate_kbps_ * var_max_bitrate_kbps_);
  uint64_t bitrate = new_bitrate;
  switch (state_) {
    case kRcHold:
      break;
    case kRcIncrease:
      // Traffic above the band shows the remembered maximum to be out of date: forget it and grow
      // multiplicatively again.
      if (avg_max_bitrate_kbps_ >= 0 && incoming_kbps > avg_max_bitrate_kbps_ + 3 * deviation) {
        change_region(kRcMaxUnknown);
        avg_max_bitrate_kbps_ = -1.0f;
      }
      if (region_ == kRcNearMax) {
        bitrate += additive_rate_increase(now, time_last_change_);
      } else {
        bitrate += multiplicative_rate_increase(now, time_last_change_, new_bitrate);
      }
      // Never below what is already getting through.
      bitrate = std::max<uint64_t>(bitrate, input.incoming_bitrate);
      time_last_change_ = now;
      break;
    case kRcDecrease:
      // Cut from the estimate, not from the incoming rate: 1000000 becomes 850000. Overuse on the
      // next call cuts again, to 722500, as update does not space the cuts itself.
      bitrate = static_cast<uint64_t>(beta_ * static_cast<double>(current_bitrate_) + 0.5);
      change_region(kRcNearMax);
      // Below the band, the average restarts from this sample instead of drifting down by 5%
      // steps.
      if (avg_max_bitrate_kbps_ >= 0 && incoming_kbps < avg_max_bitrate_kbps_ - 3 * deviation) {
        avg_max_bitrate_kbps_ = -1.0f;
      }
      initialized_ = true;
      update_max_bitrate_estimate(incoming_kbps);
      state_ = kRcHold;
      time_last_change_ = now;
      break;
  }
  return clamp_bitrate(bitrate);
}

void AimdRateController::change_state(const RateControlInput& input, int64_t now) {
  QV_CHECK(valid_usage(input.state), kFile);
  switch (input.state) {
    case kBwNormal:
      if (state_ == kRcHold) {
        // Time spent holding must not count as growth: the first step after a hold sees 0 ms
        // elapsed, which adds nothing near the maximum and 1000 bit/s otherwise.
        time_last_change_ = now;
        state_ = kRcIncrease;
      }
      break;
    case kBwUnderusing:
      state_ = kRcHold;
      break;
    case kBwOverusing:
      state_ = kRcDecrease;
      break;
  }
}

uint32_t AimdRateController::multiplicative_rate_increase(int64_t now, int64_t last_change,
                                                          uint32_t bitrate) const {
  double alpha = kMaxIncreasePerSecond;
  if (last_change >= 0) {
    const uint32_t elapsed = static_cast<uint32_t>(now - last_change);
    // Compounds to 20% over a second, and longer gaps count as one second: 1000000 after 500 ms
    // gains about 95445.
    alpha = std::pow(kMaxIncreasePerSecond, std::min<uint32_t>(elapsed, 1000) / 1000.0);
  }
  const double increase = std::max(bitrate * (alpha - 1.0), static_cast<double>(kMinIncreaseBps));
  return static_cast<uint32_t>(increase);
}

uint32_t AimdRateController::additive_rate_increase(int64_t now, int64_t last_change) const {
  // A change stamped later than now (a time from another clock) adds nothing.
  const int64_t elapsed = std::max<int64_t>(now - last_change, 0);
  const double increase = static_cast<double>(elapsed) * get_near_max_increase_rate_bps() / 1000.0;
  // Converting a double beyond the 32-bit range is undefined, hence the cap.
  return static_cast<uint32_t>(std::min(increase, static_cast<double>(UINT32_MAX)));
}

uint32_t AimdRateController::get_near_max_increase_rate_bps() const {
  // A zero bitrate would make the packet size below 0/0.
  if (current_bitrate_ == 0) return kMinNearMaxIncreaseBps;
  // At 1000000 bit/s a frame is 33333 bits in 5 packets of 6667; an RTT of 200 ms makes the
  // response time 600 ms, so the rate grows by 11111 bit/s per second.
  const double bits_per_frame = current_bitrate_ / kFramesPerSecond;
  const double packets_per_frame = std::ceil(bits_per_frame / kPacketSizeBits);
  const double avg_packet_size_bits = bits_per_frame / packets_per_frame;
  const double response_time_ms = (static_cast<double>(rtt_) + 100.0) * 2.0;
  const double rate = avg_packet_size_bits * 1000.0 / response_time_ms;
  return static_cast<uint32_t>(std::max(rate, static_cast<double>(kMinNearMaxIncreaseBps)));
}

void AimdRateController::update_max_bitrate_estimate(float incoming_kbps) {
  const float alpha = 0.05f;
  // The exact comparison works because -1 is only ever assigned; averages of incoming rates are
  // not negative.
  if (avg_max_bitrate_kbps_ == -1.0f) {
    avg_max_bitrate_kbps_ = incoming_kbps;
  } else {
    avg_max_bitrate_kbps_ = (1 - alpha) * avg_max_bitrate_kbps_ + alpha * incoming_kbps;
  }
  // Keeps the division defined for an average of 0. Average 1000, variance 0.4 and a sample of 960
  // give 998 and about 0.452.
  const float norm = std::max(avg_max_bitrate_kbps_, 1.0f);
  const float diff = avg_max_bitrate_kbps_ - incoming_kbps;
  var_max_bitrate_kbps_ = (1 - alpha) * var_max_bitrate_kbps_ + alpha * diff * diff / norm;
  var_max_bitrate_kbps_ = std::clamp(var_max_bitrate_kbps_, 0.4f, 2.5f);
}

bool AimdRateController::time_to_reduce_further(int64_t now, uint32_t incoming_bitrate) const {
  const int64_t reduction_interval = std::clamp<uint32_t>(rtt_, 10, 200);
  if (now - time_last_change_ > reduction_interval) return true;
  return initialized_ && incoming_bitrate < current_bitrate_ / 2;
}

}  // namespace qvrtc
