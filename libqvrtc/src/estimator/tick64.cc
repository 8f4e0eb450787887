/*
 * Extends the 32-bit tick to 64 bits by measuring each reading against the last published value,
 * which all threads share through one atomic.
 */
#include "libqvrtc/src/estimator/tick64.h"

#include <atomic>
#include <cstdint>

#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {
constexpr int64_t kUnset = INT64_MIN;
}  // namespace

int64_t get_curtick64() {
  static std::atomic<int64_t> last{kUnset};
  const uint32_t tick = RtpTime::get_curtick();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t widened = prev == kUnset ? static_cast<int64_t>(tick) : widen_tick(prev, tick);
    // Within the same millisecond there is nothing to publish.
    if (widened == prev) return widened;
    // On failure prev receives the value now stored, and the same tick is widened again from
    // there.
    if (last.compare_exchange_weak(prev, widened, std::memory_order_relaxed)) return widened;
  }
}

}  // namespace qvrtc
