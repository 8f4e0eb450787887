// The jitter buffer's only clock: one tick per 10 ms of produced output.
#ifndef QV_NETEQ_TICK_TIMER_H_
#define QV_NETEQ_TICK_TIMER_H_

#include <cstdint>
#include <memory>

namespace qvrtc_webrtc {

// Time moves only through Increment; stopwatches and countdowns poll the count and are never
// notified.
class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& ticktimer);

    uint64_t ElapsedTicks() const { return ticktimer_.ticks() - starttick_; }
    // Saturates at the largest value instead of wrapping.
    uint64_t ElapsedMs() const;

   private:
    // A reference, so the timer must outlive its stopwatches and countdowns.
    const TickTimer& ticktimer_;
    const uint64_t starttick_;
  };

  class Countdown {
   public:
    Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count);

    // A count of 3 is finished from the third increment after construction on; a count of 0 is
    // finished at once.
    bool Finished() const { return stopwatch_->ElapsedTicks() >= ticks_to_count_; }

   private:
    const std::unique_ptr<Stopwatch> stopwatch_;
    const uint64_t ticks_to_count_;
  };

  TickTimer() = default;
  // Copying is ruled out, since existing stopwatches would go on reading the old timer.
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  void Increment() { ++ticks_; }
  uint64_t ticks() const { return ticks_; }
  int ms_per_tick() const { return ms_per_tick_; }

  // The caller owns the result, which starts at the current tick.
  std::unique_ptr<Stopwatch> GetNewStopwatch() const { return std::make_unique<Stopwatch>(*this); }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks_to_count) const {
    return std::make_unique<Countdown>(*this, ticks_to_count);
  }

 private:
  uint64_t ticks_ = 0;
  const int ms_per_tick_ = 10;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_TICK_TIMER_H_
