// Turns the arrival pattern of packets into a target buffer level: the 95 %
// quantile of the inter-arrival histogram, raised by recurring delay peaks
// and clipped to the configured delays and the packet buffer's capacity.
#ifndef QV_NETEQ_DELAY_MANAGER_H_
#define QV_NETEQ_DELAY_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "libqvrtc/src/neteq/delay_peak_detector.h"
#include "libqvrtc/src/neteq/histogram.h"
#include "libqvrtc/src/neteq/statistics_calculator.h"
#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class DelayManager {
 public:
  enum HistogramMode {
    INTER_ARRIVAL_TIME = 0,  // buckets are inter-arrival times in packets
  };

  DelayManager(size_t max_packets_in_buffer, int base_minimum_delay_ms, int histogram_quantile,
               HistogramMode histogram_mode, bool enable_rtx_handling,
               DelayPeakDetector* peak_detector, const TickTimer* tick_timer,
               StatisticsCalculator* statistics, std::unique_ptr<Histogram> histogram);
  virtual ~DelayManager();
  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  // 65 buckets forgetting at 0.9993, the 95 % quantile.
  static std::unique_ptr<DelayManager> Create(size_t max_packets_in_buffer,
                                              int base_minimum_delay_ms, bool enable_rtx_handling,
                                              DelayPeakDetector* peak_detector,
                                              const TickTimer* tick_timer,
                                              StatisticsCalculator* statistics);

  // Registers one packet arrival; -1 for a rate that is not positive.
  virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate_hz);
  // Returns the new target level in Q8 packets.
  virtual int CalculateTargetLevel(int iat_packets, bool reordered);
  // -1 for a length under 1 ms.
  virtual int SetPacketAudioLength(int length_ms);
  // Back to a target of 4 packets; the arrival history stays.
  virtual void Reset();
  virtual double EstimatedClockDriftPpm() const;
  virtual bool PeakFound() const;
  virtual void ResetPacketIatCount();
  // Both in Q8 packets.
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  // Q8 packets: 256 is one packet.
  virtual int TargetLevel() const;
  virtual void LastDecodedWasCngOrDtmf(bool it_was);
  // The next packet does not count the empty slot as lost.
  virtual void RegisterEmptyPacket();
  virtual bool SetMinimumDelay(int delay_ms);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual bool SetBaseMinimumDelay(int delay_ms);
  virtual int GetBaseMinimumDelay() const;
  virtual int base_target_level() const;
  virtual void set_streaming_mode(bool value);
  virtual int last_pack_cng_or_dtmf() const;
  virtual void set_last_pack_cng_or_dtmf(int value);

  int effective_minimum_delay_ms() const { return effective_minimum_delay_ms_; }
  int packet_len_ms() const { return packet_len_ms_; }
  const Histogram& histogram() const { return *histogram_; }

 private:
  static constexpr int kMaxBaseMinimumDelayMs = 10000;
  static constexpr size_t kMaxHistoryEntries = 100;

  void UpdateCumulativeIatSum(int packet_len_ms, uint16_t sequence_number);
  void LimitTargetLevel();
  bool IsValidMinimumDelay(int delay_ms) const;
  bool IsValidBaseMinimumDelay(int delay_ms) const;
  void UpdateEffectiveMinimumDelay();
  int MinimumDelayUpperBound() const;
  int MaxBufferTimeQ75() const;

  bool first_packet_received_ = false;
  const size_t max_packets_in_buffer_;
  std::unique_ptr<Histogram> histogram_;
  const int histogram_quantile_;  // Q30
  const HistogramMode histogram_mode_;
  const TickTimer* tick_timer_;
  StatisticsCalculator* statistics_;
  int base_minimum_delay_ms_;
  int effective_minimum_delay_ms_;
  std::unique_ptr<TickTimer::Stopwatch> packet_iat_stopwatch_;
  int base_target_level_ = 0;  // packets
  int target_level_ = 0;       // Q8 packets
  int packet_len_ms_ = 0;      // 0: unknown
  bool streaming_mode_ = false;
  uint16_t last_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int minimum_delay_ms_ = 0;
  int maximum_delay_ms_ = 0;
  int iat_cumulative_sum_ = 0;      // Q8 packets
  int max_iat_cumulative_sum_ = 0;  // Q8 packets
  std::unique_ptr<TickTimer::Stopwatch> max_iat_stopwatch_;
  DelayPeakDetector& peak_detector_;
  int last_pack_cng_or_dtmf_ = 1;
  const bool enable_rtx_handling_;
  int num_reordered_packets_ = 0;
  // Inter-arrival delays (ms) of the last packets in order; entries and sum
  // are saturated so that no arrival schedule overflows them.
  std::deque<int> delay_history_;
  int64_t delay_history_sum_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DELAY_MANAGER_H_
