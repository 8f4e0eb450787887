/*
 * Keeps a byte allowance that grows with time at a target rate and shrinks with use, held within
 * one window's worth of debt.
 */
#include "libqvrtc/src/gcc/interval_budget.h"

#include <algorithm>

namespace qvrtc {

IntervalBudget::IntervalBudget(int32_t target_kbps, bool can_build_up)
    : can_build_up_(can_build_up) {
  set_target_rate_kbps(target_kbps);
}

void IntervalBudget::set_target_rate_kbps(int32_t kbps) {
  target_kbps_ = kbps;
  // kbit/s times ms gives bits. kbps must not be negative, or the clamp's bounds would cross.
  max_bytes_ = int64_t{kbps} * kWindowMs / 8;
  remaining_ = std::clamp(remaining_, -max_bytes_, max_bytes_);
}

// At 800 kbit/s, 5 ms add 500 bytes: -200 becomes 300, while 300 becomes 800 with build-up and 500
// without, if the cap allows.
void IntervalBudget::increase(int32_t elapsed_ms) {
  const int64_t bytes = int64_t{target_kbps_} * elapsed_ms / 8;
  if (remaining_ < 0 || can_build_up_) {
    remaining_ = std::min(remaining_ + bytes, max_bytes_);
  } else {
    remaining_ = std::min(bytes, max_bytes_);
  }
}

void IntervalBudget::increase_by_bytes(int32_t bytes) {
  if (remaining_ < 0 || can_build_up_) {
    remaining_ += bytes;
  } else {
    remaining_ = bytes;
  }
}

void IntervalBudget::use(int32_t bytes) { remaining_ = std::max(remaining_ - bytes, -max_bytes_); }

}  // namespace qvrtc
