/*
 * Turns packet arrival times into a target buffer level in Q8 packets, where 256 is one packet.
 * Update measures the gap since the last packet, adds it to a histogram and takes a high quantile
 * as the target, which delay peaks and, in streaming mode, accumulated lateness can raise.
 * LimitTargetLevel then fits the result to the configured delays and the buffer size. Delays in
 * milliseconds take part only once SetPacketAudioLength has supplied a packet length. The
 * histogram is owned; the peak detector, timer and statistics are borrowed.
 */
#include "libqvrtc/src/neteq/delay_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "libqvrtc/src/neteq/rtc_base/checks.h"
#include "libqvrtc/src/neteq/rtc_base/rtc_logger.h"
#include "libqvrtc/src/neteq/sequence_order.h"

namespace qvrtc_webrtc {

namespace {

constexpr int kLimitProbability = 1020054733;           // 0.95 in Q30
constexpr int kLimitProbabilityStreaming = 1073204953;  // 0.9995 in Q30
constexpr int kMaxStreamingPeakPeriodMs = 600000;       // 10 minutes
// Each update takes 2/256 of a packet off the sum, so small lasting timing differences do not pile
// up.
constexpr int kCumulativeSumDrift = 2;                  // Q8 packets per update
// Create asks for one bucket more, so gaps of 0 to 64 packets each have their own.
constexpr size_t kMaxIat = 64;                          // packets
constexpr int kForgetFactor = 32745;                    // 0.9993 in Q15

// Narrows by clamping instead of wrapping: 3000000000 becomes 2147483647.
int SaturatedInt(int64_t value) {
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

DelayManager::DelayManager(size_t max_packets_in_buffer, int base_minimum_delay_ms,
                           int histogram_quantile, HistogramMode histogram_mode,
                           bool enable_rtx_handling, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer, StatisticsCalculator* statistics,
                           std::unique_ptr<Histogram> histogram)
    : max_packets_in_buffer_(max_packets_in_buffer),
      histogram_(std::move(histogram)),
      histogram_quantile_(histogram_quantile),
      histogram_mode_(histogram_mode),
      tick_timer_(tick_timer),
      statistics_(statistics),
      base_minimum_delay_ms_(base_minimum_delay_ms),
      effective_minimum_delay_ms_(base_minimum_delay_ms),
      target_level_(4 << 8),
      peak_detector_(*peak_detector),
      enable_rtx_handling_(enable_rtx_handling) {
  QV_NETEQ_CHECK(peak_detector);
  QV_NETEQ_CHECK(histogram_);
  // Reset uses the histogram and takes stopwatches from the timer, so both must be valid by now.
  Reset();
}

DelayManager::~DelayManager() = default;

std::unique_ptr<DelayManager> DelayManager::Create(size_t max_packets_in_buffer,
                                                   int base_minimum_delay_ms,
                                                   bool enable_rtx_handling,
                                                   DelayPeakDetector* peak_detector,
                                                   const TickTimer* tick_timer,
                                                   StatisticsCalculator* statistics) {
  return std::make_unique<DelayManager>(max_packets_in_buffer, base_minimum_delay_ms,
                                        kLimitProbability, INTER_ARRIVAL_TIME, enable_rtx_handling,
                                        peak_detector, tick_timer, statistics,
                                        std::make_unique<Histogram>(kMaxIat + 1, kForgetFactor));
}

// Measures the packet against the previous one first and only then stores its numbers and restarts
// the stopwatch. Returns -1 for a rate that cannot be divided by, otherwise 0.
int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz) {
  if (sample_rate_hz <= 0) return -1;

  if (!first_packet_received_) {
    // Only starts the measurement.
    packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    return 0;
  }

  // The length found here serves this update only.
  int packet_len_ms;
  // Both must have advanced, which also keeps the sequence difference below from being zero. A
  // step of 1920 in timestamp and 2 in sequence at 48000 Hz gives 960 samples, or 20 ms.
  if (IsNewerTimestamp(timestamp, last_timestamp_) &&
      IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
    const uint32_t timestamp_diff = timestamp - last_timestamp_;
    const uint16_t sequence_diff = static_cast<uint16_t>(sequence_number - last_seq_no_);
    const uint32_t packet_len_samp = timestamp_diff / sequence_diff;
    packet_len_ms = SaturatedInt(int64_t{1000} * packet_len_samp / sample_rate_hz);
  } else {
    // Reordered and repeated packets use the configured length, which is 0 until it has been set.
    packet_len_ms = packet_len_ms_;
  }

  bool reordered = false;
  // Without a length the gap cannot be expressed in packets, so the statistics and the target stay
  // as they are.
  if (packet_len_ms > 0) {
    // Must run while the stopwatch and last_seq_no_ still describe the previous packet.
    if (streaming_mode_) UpdateCumulativeIatSum(packet_len_ms, sequence_number);

    // Wide arithmetic: a hostile schedule must not overflow the counts.
    int64_t iat_ms = static_cast<int>(packet_iat_stopwatch_->ElapsedMs());
    // Rounds down: 45 ms with 20 ms packets counts as 2.
    int64_t iat_packets = iat_ms / packet_len_ms;

    // If 13 follows 10 after 60 ms with 20 ms packets, two skipped packets reduce the gap from 3
    // to 1 and from 60 to 20 ms, which is on time.
    if (IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
      // Skipped packets were lost, not late.
      const uint16_t skipped = static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
      iat_packets -= skipped;
      iat_ms -= static_cast<int64_t>(skipped) * packet_len_ms;
    } else if (!IsNewerSequenceNumber(sequence_number, last_seq_no_)) {
      // A late packet is charged for its place in the sequence. If 9 arrives 5 ms after 10 with 20
      // ms packets, the distance is 2 and the gap becomes 45 ms, so it is 25 ms late. A repeat of
      // the last number has distance 1.
      const uint16_t distance = static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
      iat_packets += distance;
      iat_ms += static_cast<int64_t>(distance) * packet_len_ms;
      reordered = true;
    }

    // Zero is on time; a negative value is early.
    const int iat_delay = SaturatedInt(iat_ms - packet_len_ms);
    int64_t relative_delay;
    if (reordered) {
      relative_delay = std::max(iat_delay, 0);
    } else {
      // Only packets in order enter the history. The running sum must change with every push and
      // pop, or it would no longer match the entries.
      delay_history_.push_back(iat_delay);
      delay_history_sum_ += iat_delay;
      if (delay_history_.size() > kMaxHistoryEntries) {
        delay_history_sum_ -= delay_history_.front();
        delay_history_.pop_front();
      }
      // Early arrivals cancel earlier lateness: gaps of 30, -10 and -20 ms give relative delays of
      // 30, 20 and 0.
      relative_delay = std::max<int64_t>(delay_history_sum_, 0);
    }
    statistics_->RelativePacketArrivalDelay(static_cast<size_t>(relative_delay));

    // Subtracting skipped packets can make the count negative, and a long pause can exceed the
    // last bucket; both ends are clamped to a valid index.
    const int iat = static_cast<int>(
        std::clamp<int64_t>(iat_packets, 0, static_cast<int64_t>(histogram_->NumBuckets()) - 1));
    histogram_->Add(iat);
    // Follows Add so that the quantile already includes this gap.
    target_level_ = CalculateTargetLevel(iat, reordered);
    if (streaming_mode_) target_level_ = std::max(target_level_, max_iat_cumulative_sum_);
    // Comes last because the streaming peak may have lifted the target above the limits.
    LimitTargetLevel();
  }

  // Up to ten reordered packets in a row leave the stopwatch and last numbers alone, so the next
  // packet in order is still measured from the last one in order. The eleventh restarts the
  // measurement.
  if (enable_rtx_handling_ && reordered && num_reordered_packets_ < 10) {
    // A retransmission may arrive late without restarting the measurement.
    ++num_reordered_packets_;
    return 0;
  }
  num_reordered_packets_ = 0;
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  return 0;
}

// Adds the gap beyond what the sequence advance explains. With 20 ms packets, 30 ms for one step
// is 384 in Q8; less 256 and the drift of 2, the sum grows by 126.
void DelayManager::UpdateCumulativeIatSum(int packet_len_ms, uint16_t sequence_number) {
  const int iat_q8 = static_cast<int>((packet_iat_stopwatch_->ElapsedMs() << 8) /
                                      static_cast<uint64_t>(packet_len_ms));
  // The sequence advance is taken modulo 2^16, so a wrap adds nothing odd.
  const int advance = static_cast<uint16_t>(sequence_number - last_seq_no_);
  int64_t sum = static_cast<int64_t>(iat_cumulative_sum_) + iat_q8 - (int64_t{advance} << 8);
  sum -= kCumulativeSumDrift;
  // The floor at zero means that early packets earn no credit against later delays.
  iat_cumulative_sum_ = SaturatedInt(std::max<int64_t>(sum, 0));
  if (iat_cumulative_sum_ > max_iat_cumulative_sum_) {
    max_iat_cumulative_sum_ = iat_cumulative_sum_;
    max_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  }
  // A peak that has stood for over ten minutes fades by 2 per update, about one packet in 128
  // updates, until a new peak restarts its age.
  if (max_iat_stopwatch_->ElapsedMs() > kMaxStreamingPeakPeriodMs) {
    max_iat_cumulative_sum_ -= kCumulativeSumDrift;
  }
}

// The order sets the priority: the maximum overrides the minimum, the buffer bound overrides both,
// and the final floor of one packet overrides everything. With 20 ms packets, a 100 ms minimum
// means at least 1280, or five packets.
void DelayManager::LimitTargetLevel() {
  int64_t target = target_level_;
  if (packet_len_ms_ > 0 && effective_minimum_delay_ms_ > 0) {
    target =
        std::max<int64_t>(target, (int64_t{effective_minimum_delay_ms_} << 8) / packet_len_ms_);
  }
  if (maximum_delay_ms_ > 0 && packet_len_ms_ > 0) {
    target = std::min<int64_t>(target, (int64_t{maximum_delay_ms_} << 8) / packet_len_ms_);
  }
  // Never more than three quarters of the packet buffer.
  const uint64_t buffer_q75 = 3 * ((static_cast<uint64_t>(max_packets_in_buffer_) << 8)) / 4;
  // A buffer of 50 packets caps the target at 9600, or 37.5 packets.
  target = std::min<int64_t>(target, static_cast<int>(buffer_q75));
  target_level_ = static_cast<int>(std::max<int64_t>(target, 1 << 8));
}

// The bucket index at the quantile is itself a number of packets. It is kept as the base level
// before any peak raises the target, and the peak detector is given that unraised value.
int DelayManager::CalculateTargetLevel(int iat_packets, bool reordered) {
  const int limit_probability = streaming_mode_ ? kLimitProbabilityStreaming : histogram_quantile_;
  const int bucket_index = histogram_->Quantile(limit_probability);
  int target_level = bucket_index;
  base_target_level_ = target_level;
  if (peak_detector_.Update(iat_packets, reordered, target_level)) {
    target_level = std::max(target_level, peak_detector_.MaxPeakHeight());
  }
  target_level = std::max(target_level, 1);
  target_level_ = target_level << 8;
  return target_level_;
}

// A length of zero or less is rejected with the state unchanged. The stopwatch restarts, so the
// next gap is counted from this call.
int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) {
    qvrtc_rtc::RTCLogger::Instance() << "length_ms = " << length_ms;
    return -1;
  }
  // The histogram keeps its buckets.
  packet_len_ms_ = length_ms;
  peak_detector_.SetPacketAudioLength(packet_len_ms_);
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_pack_cng_or_dtmf_ = 1;
  return 0;
}

// The configured minimum, maximum and base delays survive. The target starts again at four
// packets, and with the length at 0 the limits in milliseconds have no effect until a new length
// is set.
void DelayManager::Reset() {
  packet_len_ms_ = 0;
  streaming_mode_ = false;
  peak_detector_.Reset();
  histogram_->Reset();
  base_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  max_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  iat_cumulative_sum_ = 0;
  max_iat_cumulative_sum_ = 0;
  last_pack_cng_or_dtmf_ = 1;
}

double DelayManager::EstimatedClockDriftPpm() const {
  double sum = 0.0;
  const std::vector<int> buckets = histogram_->buckets();
  for (size_t i = 0; i < buckets.size(); ++i) sum += static_cast<double>(buckets[i]) * i;
  // Mean inter-arrival time in packets; 1.0 means no drift.
  return (sum / static_cast<double>(1 << 30) - 1.0) * 1e6;
}

bool DelayManager::PeakFound() const { return peak_detector_.peak_found(); }

void DelayManager::ResetPacketIatCount() { packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch(); }

// Gives the band around the target in Q8 packets. With a target of 1024 and 10 ms packets the
// window is 512, so the limits are 768 and 1280. While the length is unknown, a very wide window
// stands in.
void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  if (!lower_limit || !higher_limit) {
    qvrtc_rtc::RTCLogger::Instance() << "NULL pointers supplied as input";
    QV_NETEQ_CHECK(lower_limit && higher_limit);
  }
  // 20 ms in Q8 packets.
  const int window_20ms = packet_len_ms_ > 0 ? (20 << 8) / packet_len_ms_ : 0x7FFF;
  *lower_limit = (target_level_ * 3) / 4;
  *higher_limit = std::max(target_level_, *lower_limit + window_20ms);
}

int DelayManager::TargetLevel() const { return target_level_; }

// 1 means the last decoded packet was comfort noise or DTMF, and -1 that other audio has followed.
// A 0 put in through the setter stays until the next such packet.
void DelayManager::LastDecodedWasCngOrDtmf(bool it_was) {
  if (it_was) {
    last_pack_cng_or_dtmf_ = 1;
  } else if (last_pack_cng_or_dtmf_ != 0) {
    last_pack_cng_or_dtmf_ = -1;
  }
}

// Moves the expected sequence on without restarting the stopwatch, so the next packet is not taken
// to have skipped one.
void DelayManager::RegisterEmptyPacket() { ++last_seq_no_; }

// 50 packets of 20 ms hold 1000 ms and give 750. The result is 0 while the length is unknown.
int DelayManager::MaxBufferTimeQ75() const {
  const int max_buffer_time =
      static_cast<int>(max_packets_in_buffer_ * static_cast<size_t>(packet_len_ms_));
  return SaturatedInt(3 * int64_t{max_buffer_time} / 4);
}

// A zero on either side means that no such limit is known, so the fixed ceiling replaces it rather
// than forcing the bound to zero.
int DelayManager::MinimumDelayUpperBound() const {
  const int q75 = MaxBufferTimeQ75();
  const int max_buffer_time_ms = q75 > 0 ? q75 : kMaxBaseMinimumDelayMs;
  const int max_delay_ms = maximum_delay_ms_ > 0 ? maximum_delay_ms_ : kMaxBaseMinimumDelayMs;
  return std::min(max_delay_ms, max_buffer_time_ms);
}

bool DelayManager::IsValidMinimumDelay(int delay_ms) const {
  return 0 <= delay_ms && delay_ms <= MinimumDelayUpperBound();
}

bool DelayManager::IsValidBaseMinimumDelay(int delay_ms) const {
  return 0 <= delay_ms && delay_ms <= kMaxBaseMinimumDelayMs;
}

// The base delay is clamped here while its stored value stays intact, so it takes full effect
// again once the bound rises. With a base of 500, a maximum of 300, a minimum of 100 and enough
// buffer, the result is 300.
void DelayManager::UpdateEffectiveMinimumDelay() {
  const int base_minimum_delay_ms = std::clamp(base_minimum_delay_ms_, 0, MinimumDelayUpperBound());
  effective_minimum_delay_ms_ = std::max(minimum_delay_ms_, base_minimum_delay_ms);
}

bool DelayManager::SetMinimumDelay(int delay_ms) {
  if (!IsValidMinimumDelay(delay_ms)) return false;
  minimum_delay_ms_ = delay_ms;
  UpdateEffectiveMinimumDelay();
  return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
  // Zero removes the maximum.
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
  } else {
    // Neither below the minimum nor below one packet.
    if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) return false;
    maximum_delay_ms_ = delay_ms;
  }
  // The maximum is part of the bound on the base delay, so the effective minimum must be worked
  // out again.
  UpdateEffectiveMinimumDelay();
  return true;
}

bool DelayManager::SetBaseMinimumDelay(int delay_ms) {
  // Checked against the fixed range only; the current maximum and buffer size are applied when the
  // effective minimum is computed.
  if (!IsValidBaseMinimumDelay(delay_ms)) return false;
  base_minimum_delay_ms_ = delay_ms;
  UpdateEffectiveMinimumDelay();
  return true;
}

int DelayManager::GetBaseMinimumDelay() const { return base_minimum_delay_ms_; }

int DelayManager::base_target_level() const { return base_target_level_; }

// Takes effect at the next Update; the current target is not recomputed.
void DelayManager::set_streaming_mode(bool value) { streaming_mode_ = value; }

int DelayManager::last_pack_cng_or_dtmf() const { return last_pack_cng_or_dtmf_; }

void DelayManager::set_last_pack_cng_or_dtmf(int value) { last_pack_cng_or_dtmf_ = value; }

}  // namespace qvrtc_webrtc
