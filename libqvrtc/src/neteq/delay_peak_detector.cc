/*
 * Counts an arrival as a peak when its delay clearly exceeds the target level, and stores its
 * height with the time since the previous peak. One stopwatch runs from peak to peak; Update
 * starts it, restarts it or drops it together with the history. Each Update ends in
 * CheckPeakConditions, which draws the verdict from that history and the running stopwatch.
 */
#include "libqvrtc/src/neteq/delay_peak_detector.h"

#include <algorithm>

namespace qvrtc_webrtc {

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer, bool ignore_reordered_packets)
    : tick_timer_(tick_timer), ignore_reordered_packets_(ignore_reordered_packets) {}

DelayPeakDetector::~DelayPeakDetector() = default;

void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
  // Integer division: 20 ms packets give 78 / 20 = 3 packets. A length of 0 or less keeps the
  // previous threshold, which starts at 0.
  if (length_ms > 0) peak_detection_threshold_ = kPeakHeightMs / length_ms;
}

int DelayPeakDetector::MaxPeakHeight() const {
  int max_height = -1;
  for (const Peak& peak : peak_history_)
    max_height = std::max(max_height, peak.peak_height_packets);
  return max_height;
}

uint64_t DelayPeakDetector::MaxPeakPeriod() const {
  const auto max_period_element =
      std::max_element(peak_history_.begin(), peak_history_.end(),
                       [](const Peak& a, const Peak& b) { return a.period_ms < b.period_ms; });
  return max_period_element == peak_history_.end() ? 0 : max_period_element->period_ms;
}

bool DelayPeakDetector::Update(int inter_arrival_time, bool reordered, int target_level) {
  if (ignore_reordered_packets_ && reordered) return CheckPeakConditions();
  // 64-bit so that no target level makes the comparison overflow.
  const int64_t iat = inter_arrival_time;
  // With target 4 and threshold 3, an arrival of 8 packets counts, as 8 > 7. At target 1 the
  // doubled target is the lower bar, so 3 packets suffice.
  if (iat > static_cast<int64_t>(target_level) + peak_detection_threshold_ ||
      iat > 2 * static_cast<int64_t>(target_level)) {
    if (!peak_period_stopwatch_) {
      // The first peak only starts the period measurement.
      peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    } else if (peak_period_stopwatch_->ElapsedMs() > 0) {
      const uint64_t elapsed_ms = peak_period_stopwatch_->ElapsedMs();
      if (elapsed_ms <= kMaxPeakPeriodMs) {
        peak_history_.push_back({elapsed_ms, inter_arrival_time});
        while (peak_history_.size() > kMaxNumPeaks) peak_history_.pop_front();
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else if (elapsed_ms <= 2 * kMaxPeakPeriodMs) {
        // Too long a period to count, but conditions may still hold.
        peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      } else {
        // Conditions have changed.
        Reset();
      }
    }
  }
  return CheckPeakConditions();
}

bool DelayPeakDetector::CheckPeakConditions() {
  // The size test has to come first: the history holds entries only while the stopwatch exists, so
  // it guards the dereference. With periods of 3 s and 5 s, peaks count as present until the
  // stopwatch passes 10 s.
  peak_found_ = peak_history_.size() >= kMinPeaksToTrigger &&
                peak_period_stopwatch_->ElapsedMs() <= 2 * MaxPeakPeriod();
  return peak_found_;
}

}  // namespace qvrtc_webrtc
