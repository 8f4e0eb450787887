// Watches inter-arrival times for isolated large delays and reports when
// such peaks recur at intervals of at most 10 s.
#ifndef QV_NETEQ_DELAY_PEAK_DETECTOR_H_
#define QV_NETEQ_DELAY_PEAK_DETECTOR_H_

#include <cstdint>
#include <list>
#include <memory>

#include "libqvrtc/src/neteq/tick_timer.h"

namespace qvrtc_webrtc {

class DelayPeakDetector {
 public:
  DelayPeakDetector(const TickTimer* tick_timer, bool ignore_reordered_packets);
  virtual ~DelayPeakDetector();
  DelayPeakDetector(const DelayPeakDetector&) = delete;
  DelayPeakDetector& operator=(const DelayPeakDetector&) = delete;

  // Drops the history and the period measurement; the threshold stays.
  virtual void Reset();
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool peak_found() const { return peak_found_; }
  // -1 for an empty history.
  virtual int MaxPeakHeight() const;
  // 0 for an empty history.
  virtual uint64_t MaxPeakPeriod() const;
  // Registers one inter-arrival time (packets) against the target level
  // (packets); returns whether peaks are present.
  virtual bool Update(int inter_arrival_time, bool reordered, int target_level);

  int peak_detection_threshold() const { return peak_detection_threshold_; }
  size_t num_peaks() const { return peak_history_.size(); }

 private:
  static constexpr size_t kMaxNumPeaks = 8;
  static constexpr size_t kMinPeaksToTrigger = 2;
  static constexpr int kPeakHeightMs = 78;
  static constexpr uint64_t kMaxPeakPeriodMs = 10000;

  struct Peak {
    uint64_t period_ms;
    int peak_height_packets;
  };

  bool CheckPeakConditions();

  std::list<Peak> peak_history_;
  bool peak_found_ = false;
  int peak_detection_threshold_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
  const bool ignore_reordered_packets_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DELAY_PEAK_DETECTOR_H_
