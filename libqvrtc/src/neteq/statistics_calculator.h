// Counts what the jitter buffer does to the stream and turns the counts into
// the network (per report period), lifetime and operations records.
#ifndef QV_NETEQ_STATISTICS_CALCULATOR_H_
#define QV_NETEQ_STATISTICS_CALCULATOR_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "libqvrtc/src/neteq/api/neteq/neteq_statistics.h"

namespace qvrtc_webrtc {

class DelayManager;

class StatisticsCalculator {
 public:
  StatisticsCalculator();
  virtual ~StatisticsCalculator();
  StatisticsCalculator(const StatisticsCalculator&) = delete;
  StatisticsCalculator& operator=(const StatisticsCalculator&) = delete;

  // Starts a new report period for the rates and waiting times.
  void Reset();
  // Clears the loss and time counters of the period.
  void ResetMcu();

  void ExpandedVoiceSamples(size_t num_samples, bool is_new_concealment_event);
  void ExpandedNoiseSamples(size_t num_samples, bool is_new_concealment_event);
  // Merge's corrections of the expand counts; may be negative.
  void ExpandedVoiceSamplesCorrection(int num_samples);
  void ExpandedNoiseSamplesCorrection(int num_samples);
  void PreemptiveExpandedSamples(size_t num_samples);
  void AcceleratedSamples(size_t num_samples);
  virtual void PacketsDiscarded(size_t num_packets);
  virtual void SecondaryPacketsDiscarded(size_t num_packets);
  void LostSamples(size_t num_samples);
  // Advances time by 10 ms of output (or whatever `num_samples` is).
  void IncreaseCounter(size_t num_samples, int fs_hz);
  void JitterBufferDelay(size_t num_samples, uint64_t waiting_time_ms);
  void SecondaryDecodedSamples(int num_samples);
  void StoreWaitingTime(int waiting_time_ms);
  void FlushedPacketBuffer();
  void ReceivedPacket();
  virtual void RelativePacketArrivalDelay(size_t arrival_delay_ms);
  virtual void LogDelayedPacketOutageEvent(int num_samples, int fs_hz);

  // Fills the record from the period's counters, then starts a new period.
  void GetNetworkStatistics(int fs_hz, size_t num_samples_in_buffers, size_t samples_per_packet,
                            NetEqNetworkStatistics* stats);
  static void PopulateDelayManagerStats(int ms_per_packet, const DelayManager& delay_manager,
                                        NetEqNetworkStatistics* stats);
  NetEqLifetimeStatistics GetLifetimeStatistics() const { return lifetime_stats_; }
  NetEqOperationsAndState GetOperationsAndState() const { return operations_and_state_; }

 private:
  static constexpr int kMaxReportPeriod = 60;  // s
  static constexpr size_t kLenWaitingTimes = 100;

  // Per-minute metrics for a reporting hook; nothing in this system reports
  // them anywhere.
  class PeriodicUmaLogger {
   public:
    PeriodicUmaLogger(const std::string& uma_name, int report_interval_ms, int max_value);
    virtual ~PeriodicUmaLogger();
    void AdvanceClock(int step_ms);

   protected:
    void LogToUma(int value) const;
    virtual int Metric() const = 0;
    virtual void Reset() = 0;

    const std::string uma_name_;
    const int report_interval_ms_;
    const int max_value_;
    int timer_ = 0;
  };

  class PeriodicUmaCount final : public PeriodicUmaLogger {
   public:
    PeriodicUmaCount(const std::string& uma_name, int report_interval_ms, int max_value);
    ~PeriodicUmaCount() override;
    void RegisterSample();

   protected:
    int Metric() const override { return counter_; }
    void Reset() override { counter_ = 0; }

   private:
    int counter_ = 0;
  };

  class PeriodicUmaAverage final : public PeriodicUmaLogger {
   public:
    PeriodicUmaAverage(const std::string& uma_name, int report_interval_ms, int max_value);
    ~PeriodicUmaAverage() override;
    void RegisterSample(int value);

   protected:
    int Metric() const override;
    void Reset() override;

   private:
    double sum_ = 0.0;
    int counter_ = 0;
  };

  // Applies a concealed-sample count, cancelling pending negative
  // corrections first so that the lifetime counters never go down.
  void ConcealedSamplesCorrection(int num_samples, bool is_voice);

  static uint16_t CalculateQ14Ratio(size_t numerator, uint32_t denominator);

  NetEqLifetimeStatistics lifetime_stats_;
  NetEqOperationsAndState operations_and_state_;
  size_t concealed_samples_correction_ = 0;
  size_t voice_concealed_samples_correction_ = 0;
  size_t preemptive_samples_ = 0;
  size_t accelerate_samples_ = 0;
  size_t added_zero_samples_ = 0;
  size_t expanded_speech_samples_ = 0;
  size_t expanded_noise_samples_ = 0;
  size_t discarded_packets_ = 0;
  size_t lost_timestamps_ = 0;
  uint32_t timestamps_since_last_report_ = 0;
  std::deque<int> waiting_times_;
  uint32_t secondary_decoded_samples_ = 0;
  size_t discarded_secondary_packets_ = 0;
  PeriodicUmaCount delayed_packet_outage_counter_;
  PeriodicUmaAverage excess_buffer_delay_;
  PeriodicUmaCount buffer_full_counter_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_STATISTICS_CALCULATOR_H_
