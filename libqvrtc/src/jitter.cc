/*
 * Feeds each frame's delay beyond its timestamp gap into a level that larger samples raise and
 * runs of smaller ones lower.
 */
#include "libqvrtc/src/jitter.h"

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

uint32_t Jitter::on_put_frame(uint32_t receive_tick_ms, uint32_t rtp_timestamp) {
  uint32_t sample = 0;
  if (last_tick_ != 0) {
    const uint32_t ticks_per_ms = clock_rate_ / 1000;
    const uint32_t arrival_gap = receive_tick_ms - last_tick_;
    // At 90 ticks per ms a gap of 3000 ticks is 33 ms; arriving 50 ms apart gives a sample of 17.
    const uint32_t timestamp_gap = (rtp_timestamp - last_timestamp_) / ticks_per_ms;
    if (arrival_gap >= timestamp_gap) {
      sample = arrival_gap - timestamp_gap;
      if (sample > window_max_) window_max_ = sample;
      if (sample < jitter_level_) {
        jitter_low();
      } else if (sample > jitter_level_) {
        jitter_hight();
      }
      stats_.update(sample);
      QVRTC_LOG(5, "jitter %lu jitter max %lu jitter min %lu jitter mean %f",
                static_cast<unsigned long>(sample), static_cast<unsigned long>(stats_.max),
                static_cast<unsigned long>(stats_.min), stats_.mean);
    }
  }
  last_tick_ = receive_tick_ms;
  last_timestamp_ = rtp_timestamp;
  return sample;
}

void Jitter::reset() {
  jitter_level_ = 0;
  window_max_ = 0;
  low_count_ = 0;
  last_tick_ = 0;
}

void Jitter::jitter_low() {
  if (++low_count_ <= kLowSamples) return;
  // Level 60 with a window maximum of 30 falls by 10 to 50. The minimum of 1 keeps it falling when
  // the third rounds to 0, as right after a rise, when both are equal.
  uint32_t step = (jitter_level_ - window_max_) / 3;
  if (step < 1) step = 1;
  jitter_level_ -= step;
  window_max_ = 0;
  low_count_ = 0;
}

void Jitter::jitter_hight() {
  jitter_level_ = window_max_;
  low_count_ = 0;
}

}  // namespace qvrtc
