/*
 * Collects sample, packet and delay counts from the jitter buffer and converts them into reports.
 * Event methods add to counters of the current period, to lifetime totals, or to both, while
 * IncreaseCounter moves time forward and so supplies the denominator of most rates.
 * GetNetworkStatistics turns the period's counters into Q14 ratios and then clears them; the
 * lifetime and operations records are never cleared here. Concealment corrections that would lower
 * a lifetime total are held back and set against later counts. The periodic loggers run on the
 * same clock as the rates.
 */
#include "libqvrtc/src/neteq/statistics_calculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "libqvrtc/src/neteq/delay_manager.h"

namespace qvrtc_webrtc {

namespace {

// counter + n, floored at 0 for negative n.
size_t AddIntToSizeTWithLowerCap(int a, size_t b) {
  // A negative a becomes a huge unsigned number, and the addition wraps back to the plain
  // difference: 100 and -30 give 70. If the result would fall below zero it wraps to something
  // larger than b, as with 100 and -130, and the next line turns that into 0.
  const size_t ret = b + static_cast<size_t>(static_cast<int64_t>(a));
  if (a < 0 && ret > b) return 0;
  return ret;
}

int32_t SaturatedInt32(double value) {
  // Converting a NaN or an out-of-range double to int32_t is undefined, so both ends are handled
  // before the cast. NaN needs its own test because every ordered comparison with it is false; it
  // maps to the maximum.
  if (std::isnan(value) || value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

StatisticsCalculator::PeriodicUmaLogger::PeriodicUmaLogger(const std::string& uma_name,
                                                           int report_interval_ms, int max_value)
    : uma_name_(uma_name), report_interval_ms_(report_interval_ms), max_value_(max_value) {}

StatisticsCalculator::PeriodicUmaLogger::~PeriodicUmaLogger() = default;

void StatisticsCalculator::PeriodicUmaLogger::AdvanceClock(int step_ms) {
  // The part of the step beyond the interval carries over, so reports do not drift: with an
  // interval of 60000, a timer at 59995 and a step of 10, one report is made and 5 remains. A
  // single call reports at most once, however long the step. Metric must be read before Reset
  // clears it.
  timer_ += step_ms;
  if (timer_ < report_interval_ms_) return;
  LogToUma(Metric());
  Reset();
  timer_ -= report_interval_ms_;
}

// No metrics service exists here; the metric is computed and dropped.
void StatisticsCalculator::PeriodicUmaLogger::LogToUma(int /*value*/) const {}

StatisticsCalculator::PeriodicUmaCount::PeriodicUmaCount(const std::string& uma_name,
                                                         int report_interval_ms, int max_value)
    : PeriodicUmaLogger(uma_name, report_interval_ms, max_value) {}

// Flushes the unfinished interval. This has to happen in the derived destructor, because by the
// time the base destructor runs, Metric no longer dispatches to this class.
StatisticsCalculator::PeriodicUmaCount::~PeriodicUmaCount() { LogToUma(Metric()); }

void StatisticsCalculator::PeriodicUmaCount::RegisterSample() { ++counter_; }

StatisticsCalculator::PeriodicUmaAverage::PeriodicUmaAverage(const std::string& uma_name,
                                                             int report_interval_ms, int max_value)
    : PeriodicUmaLogger(uma_name, report_interval_ms, max_value) {}

StatisticsCalculator::PeriodicUmaAverage::~PeriodicUmaAverage() { LogToUma(Metric()); }

void StatisticsCalculator::PeriodicUmaAverage::RegisterSample(int value) {
  sum_ += value;
  ++counter_;
}

int StatisticsCalculator::PeriodicUmaAverage::Metric() const {
  // Without samples the division would give NaN, whose conversion to int is undefined, so the
  // average of nothing is defined as 0.
  return counter_ == 0 ? 0 : static_cast<int>(sum_ / counter_);
}

void StatisticsCalculator::PeriodicUmaAverage::Reset() {
  sum_ = 0.0;
  counter_ = 0;
}

StatisticsCalculator::StatisticsCalculator()
    : delayed_packet_outage_counter_("DelayedPacketOutageEventsPerMinute", 60000, 100),
      excess_buffer_delay_("AverageExcessBufferDelayMs", 60000, 1000),
      buffer_full_counter_("JitterBufferFullPerMinute", 60000, 100) {}

StatisticsCalculator::~StatisticsCalculator() = default;

// Leaves the elapsed time and the loss count to ResetMcu. Pending concealment corrections also
// survive, since they belong to the lifetime totals and not to a period.
void StatisticsCalculator::Reset() {
  preemptive_samples_ = 0;
  accelerate_samples_ = 0;
  added_zero_samples_ = 0;
  expanded_speech_samples_ = 0;
  expanded_noise_samples_ = 0;
  secondary_decoded_samples_ = 0;
  discarded_secondary_packets_ = 0;
  waiting_times_.clear();
}

// Clears the denominator of most rates. Until IncreaseCounter runs again, a non-zero count divided
// by it is reported as a full ratio of 16384.
void StatisticsCalculator::ResetMcu() {
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  timestamps_since_last_report_ = 0;
}

void StatisticsCalculator::ExpandedVoiceSamples(size_t num_samples, bool is_new_concealment_event) {
  expanded_speech_samples_ += num_samples;
  ConcealedSamplesCorrection(static_cast<int>(num_samples), true);
  // The bool adds 0 or 1, so a concealment spread over several calls counts as one event if only
  // its first call passes true.
  lifetime_stats_.concealment_events += is_new_concealment_event;
}

void StatisticsCalculator::ExpandedNoiseSamples(size_t num_samples, bool is_new_concealment_event) {
  expanded_noise_samples_ += num_samples;
  ConcealedSamplesCorrection(static_cast<int>(num_samples), false);
  lifetime_stats_.concealment_events += is_new_concealment_event;
}

void StatisticsCalculator::ExpandedVoiceSamplesCorrection(int num_samples) {
  // The period count drops at once, floored at 0, whereas the lifetime total cannot go down and is
  // handled by the call below.
  expanded_speech_samples_ = AddIntToSizeTWithLowerCap(num_samples, expanded_speech_samples_);
  ConcealedSamplesCorrection(num_samples, true);
}

void StatisticsCalculator::ExpandedNoiseSamplesCorrection(int num_samples) {
  expanded_noise_samples_ = AddIntToSizeTWithLowerCap(num_samples, expanded_noise_samples_);
  ConcealedSamplesCorrection(num_samples, false);
}

void StatisticsCalculator::ConcealedSamplesCorrection(int num_samples, bool is_voice) {
  // Widening to 64 bits before the negation keeps the most negative int representable.
  if (num_samples < 0) {
    // Held back and subtracted from future counts.
    const size_t correction = static_cast<size_t>(-static_cast<int64_t>(num_samples));
    concealed_samples_correction_ += correction;
    if (is_voice) voice_concealed_samples_correction_ += correction;
    return;
  }
  const size_t n = static_cast<size_t>(num_samples);
  // New samples first pay off the pending correction. With 50 pending and 80 new, 50 cancel and
  // the lifetime total grows by 30; with 50 pending and 30 new, the total stays put and 20 remain
  // pending.
  const size_t canceled_out = std::min(n, concealed_samples_correction_);
  concealed_samples_correction_ -= canceled_out;
  lifetime_stats_.concealed_samples += n - canceled_out;
  if (is_voice) {
    // Voice keeps a separate balance that only voice counts reduce. Noise samples may therefore
    // settle the overall correction while the voice part is still waiting.
    const size_t voice_canceled_out = std::min(n, voice_concealed_samples_correction_);
    voice_concealed_samples_correction_ -= voice_canceled_out;
    lifetime_stats_.voice_concealed_samples += n - voice_canceled_out;
  }
}

void StatisticsCalculator::PreemptiveExpandedSamples(size_t num_samples) {
  // Counted twice on purpose of scope: the first feeds the rate of the period and is cleared with
  // it, the second keeps growing.
  preemptive_samples_ += num_samples;
  operations_and_state_.preemptive_samples += num_samples;
}

void StatisticsCalculator::AcceleratedSamples(size_t num_samples) {
  accelerate_samples_ += num_samples;
  operations_and_state_.accelerate_samples += num_samples;
}

void StatisticsCalculator::PacketsDiscarded(size_t num_packets) {
  operations_and_state_.discarded_primary_packets += num_packets;
}

void StatisticsCalculator::SecondaryPacketsDiscarded(size_t num_packets) {
  discarded_secondary_packets_ += num_packets;
}

void StatisticsCalculator::LostSamples(size_t num_samples) { lost_timestamps_ += num_samples; }

void StatisticsCalculator::IncreaseCounter(size_t num_samples, int fs_hz) {
  // Whole milliseconds, with any fraction dropped: 480 samples at 48000 Hz advance the loggers by
  // 10. fs_hz must not be zero.
  const int time_step_ms = static_cast<int>(static_cast<int64_t>(1000 * num_samples)) / fs_hz;
  delayed_packet_outage_counter_.AdvanceClock(time_step_ms);
  excess_buffer_delay_.AdvanceClock(time_step_ms);
  buffer_full_counter_.AdvanceClock(time_step_ms);
  timestamps_since_last_report_ += static_cast<uint32_t>(num_samples);
  // At 48000 Hz the limit is 2880000 samples, and the restart happens only once it is exceeded.
  if (timestamps_since_last_report_ > static_cast<uint32_t>(fs_hz * kMaxReportPeriod)) {
    // A report period lasts at most a minute.
    lost_timestamps_ = 0;
    timestamps_since_last_report_ = 0;
    discarded_packets_ = 0;
  }
  lifetime_stats_.samples_received += num_samples;
}

void StatisticsCalculator::JitterBufferDelay(size_t num_samples, uint64_t waiting_time_ms) {
  // The wait is weighted by the number of samples, so dividing this sum by emitted_samples gives
  // the mean delay per sample. 480 samples that waited 40 ms add 19200.
  lifetime_stats_.buffer_delay_ms_sum += waiting_time_ms * num_samples;
  lifetime_stats_.emitted_samples += num_samples;
}

void StatisticsCalculator::SecondaryDecodedSamples(int num_samples) {
  secondary_decoded_samples_ += static_cast<uint32_t>(num_samples);
}

void StatisticsCalculator::FlushedPacketBuffer() {
  operations_and_state_.buffer_flushes++;
  buffer_full_counter_.RegisterSample();
}

void StatisticsCalculator::ReceivedPacket() { ++lifetime_stats_.packets_received; }

void StatisticsCalculator::RelativePacketArrivalDelay(size_t arrival_delay_ms) {
  lifetime_stats_.arrival_delay_ms_sum += arrival_delay_ms;
}

void StatisticsCalculator::LogDelayedPacketOutageEvent(int num_samples, int /*fs_hz*/) {
  lifetime_stats_.outage_samples += static_cast<uint64_t>(static_cast<int64_t>(num_samples));
  delayed_packet_outage_counter_.RegisterSample();
}

void StatisticsCalculator::StoreWaitingTime(int waiting_time_ms) {
  excess_buffer_delay_.RegisterSample(waiting_time_ms);
  // Keeps the latest 100 waits. Testing for equality is enough because each call adds a single
  // entry after making room for it.
  if (waiting_times_.size() == kLenWaitingTimes) waiting_times_.pop_front();
  waiting_times_.push_back(waiting_time_ms);
  operations_and_state_.last_waiting_ms =
      static_cast<uint64_t>(static_cast<int64_t>(waiting_time_ms));
}

// Reading is destructive: a second call straight after the first yields zero rates and -1 for the
// waiting times. stats must be non-null and fs_hz non-zero.
void StatisticsCalculator::GetNetworkStatistics(int fs_hz, size_t num_samples_in_buffers,
                                                size_t samples_per_packet,
                                                NetEqNetworkStatistics* stats) {
  stats->zero_samples_added = added_zero_samples_;
  stats->buffer_size_ms =
      static_cast<uint16_t>(num_samples_in_buffers * 1000 / static_cast<size_t>(fs_hz));
  stats->loss_rate_q14 = CalculateQ14Ratio(lost_timestamps_, timestamps_since_last_report_);
  stats->accelerate_rate_q14 =
      CalculateQ14Ratio(accelerate_samples_, timestamps_since_last_report_);
  stats->preemptive_rate_q14 =
      CalculateQ14Ratio(preemptive_samples_, timestamps_since_last_report_);
  stats->expand_rate_q14 = CalculateQ14Ratio(expanded_speech_samples_ + expanded_noise_samples_,
                                             timestamps_since_last_report_);
  stats->speech_expand_rate_q14 =
      CalculateQ14Ratio(expanded_speech_samples_, timestamps_since_last_report_);
  stats->secondary_decoded_rate_q14 =
      CalculateQ14Ratio(secondary_decoded_samples_, timestamps_since_last_report_);
  // Discards are counted in packets but secondary decoding in samples, so the packets are
  // converted first. The rate below is a share of all secondary samples, not of elapsed time: one
  // discarded packet of 960 against 960 decoded samples gives 8192, one half.
  const size_t discarded_secondary_samples = discarded_secondary_packets_ * samples_per_packet;
  stats->secondary_discarded_rate_q14 = CalculateQ14Ratio(
      discarded_secondary_samples,
      static_cast<uint32_t>(discarded_secondary_samples + secondary_decoded_samples_));

  if (waiting_times_.empty()) {
    // -1 marks the absence of data, which a value of 0 could not be told apart from a real wait of
    // 0 ms.
    stats->mean_waiting_ms = -1;
    stats->median_waiting_ms = -1;
    stats->min_waiting_ms = -1;
    stats->max_waiting_ms = -1;
  } else {
    std::vector<int> sorted(waiting_times_.begin(), waiting_times_.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t size = sorted.size();
    // For an odd size both indices name the middle element; for an even size they are the two
    // around the middle, so {10, 20, 30, 40} gives 25.
    stats->median_waiting_ms = (sorted[(size - 1) / 2] + sorted[size / 2]) / 2;
    stats->min_waiting_ms = sorted.front();
    stats->max_waiting_ms = sorted.back();
    double sum = 0;
    for (int time : sorted) sum += time;
    stats->mean_waiting_ms = static_cast<int>(sum / static_cast<double>(size));
  }

  ResetMcu();
  Reset();
}

void StatisticsCalculator::PopulateDelayManagerStats(int ms_per_packet,
                                                     const DelayManager& delay_manager,
                                                     NetEqNetworkStatistics* stats) {
  // The shift removes 8 fraction bits from the target level before the multiplication, so only
  // whole packets count: a level of 640 gives 2, and at 20 ms per packet the target is 40 ms.
  stats->target_buffer_size_ms = static_cast<uint16_t>(static_cast<int64_t>(ms_per_packet) *
                                                       (delay_manager.TargetLevel() >> 8));
  stats->delay_peaks_found = delay_manager.PeakFound() ? 1 : 0;
  stats->clock_drift_ppm = SaturatedInt32(delay_manager.EstimatedClockDriftPpm());
}

// Returns the ratio scaled so that 16384 means 1; 1 out of 4 gives 4096. A zero numerator is
// tested first, so 0 over 0 is 0. A numerator at or above the denominator, including any non-zero
// count over 0, is capped at 16384 without dividing.
uint16_t StatisticsCalculator::CalculateQ14Ratio(size_t numerator, uint32_t denominator) {
  if (numerator == 0) return 0;
  if (numerator < denominator) {
    return static_cast<uint16_t>((static_cast<uint64_t>(numerator) << 14) / denominator);
  }
  return 1 << 14;
}

}  // namespace qvrtc_webrtc
