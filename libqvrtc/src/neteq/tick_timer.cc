/*
 * Measures time as the difference between a shared timer's tick count now and at construction.
 */
#include "libqvrtc/src/neteq/tick_timer.h"

#include <limits>

namespace qvrtc_webrtc {

TickTimer::Stopwatch::Stopwatch(const TickTimer& ticktimer)
    : ticktimer_(ticktimer), starttick_(ticktimer.ticks()) {}

uint64_t TickTimer::Stopwatch::ElapsedMs() const {
  const uint64_t elapsed_ticks = ElapsedTicks();
  const uint64_t ms_per_tick = static_cast<uint64_t>(ticktimer_.ms_per_tick());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Dividing the limit avoids the overflow a trial product could have. At 10 ms per tick, counts
  // from kMax / 10 on give kMax.
  return elapsed_ticks < kMax / ms_per_tick ? elapsed_ticks * ms_per_tick : kMax;
}

TickTimer::Countdown::Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count)
    : stopwatch_(ticktimer.GetNewStopwatch()), ticks_to_count_(ticks_to_count) {}

}  // namespace qvrtc_webrtc
