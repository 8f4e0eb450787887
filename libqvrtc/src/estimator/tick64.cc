#include "libqvrtc/src/estimator/tick64.h"

#include <atomic>

#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

int64_t get_curtick64() {
  static std::atomic<int64_t> last{-1};
  const uint32_t tick = RtpTime::get_curtick();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t widened = prev < 0 ? static_cast<int64_t>(tick) : widen_tick(prev, tick);
    if (last.compare_exchange_weak(prev, widened, std::memory_order_relaxed)) return widened;
  }
}

}  // namespace qvrtc
