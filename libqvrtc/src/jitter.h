// Frame inter-arrival jitter of a played video stream: how much later frames
// arrive than their timestamps say they should. The level in ms follows a
// rise at once (to the largest sample since it last fell) and falls slowly,
// a third of the way back each time 51 samples in a row stayed below it.
//
//   Jitter jitter;
//   jitter.on_put_frame(RtpTime::get_curtick(), frame->timestamp());
//   uint32_t hold_ms = jitter.get();
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_JITTER_H_
#define LIBQVRTC_SRC_JITTER_H_

#include <stdint.h>

#include "libqvrtc/src/math_stat.h"

namespace qvrtc {

class Jitter {
 public:
  // Samples below the level before it is lowered.
  static constexpr uint32_t kLowSamples = 50;

  // Feeds one frame: its arrival tick and RTP timestamp. Returns the sample
  // taken (the arrival gap beyond the timestamp gap), or 0 when the frame is
  // the first or arrived sooner than its timestamp gap. A tick of 0 counts as
  // no previous frame.
  uint32_t on_put_frame(uint32_t receive_tick_ms, uint32_t rtp_timestamp);
  uint32_t get() const { return jitter_level_; }
  // Forgets the level and the previous frame; the statistics stay.
  void reset();

  const MathStat<unsigned int>& stats() const { return stats_; }

 private:
  void jitter_low();
  void jitter_hight();

  uint32_t clock_rate_ = 90000;
  uint32_t window_max_ = 0;
  uint32_t jitter_level_ = 0;
  uint32_t low_count_ = 0;
  uint32_t last_tick_ = 0;
  uint32_t last_timestamp_ = 0;
  MathStat<unsigned int> stats_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_JITTER_H_
