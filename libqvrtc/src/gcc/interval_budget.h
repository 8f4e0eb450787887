// Byte budget of one pacing interval. The budget grows with the target rate
// (or by whole allowances) and shrinks by the bytes sent; it may turn into a
// debt down to one 500 ms window of the target rate.
#ifndef LIBQVRTC_SRC_GCC_INTERVAL_BUDGET_H_
#define LIBQVRTC_SRC_GCC_INTERVAL_BUDGET_H_

#include <stdint.h>

#include <algorithm>

namespace qvrtc {

class IntervalBudget {
 public:
  // 500 ms of the target rate bound both the budget and the debt.
  static constexpr int32_t kWindowMs = 500;

  IntervalBudget(int32_t target_kbps, bool can_build_up);

  void set_target_rate_kbps(int32_t kbps);
  // The budget of `elapsed_ms` at the target rate; unspent budget is kept
  // only with build-up or while paying off a debt.
  void increase(int32_t elapsed_ms);
  // A whole allowance, not bounded by the window.
  void increase_by_bytes(int32_t bytes);
  void use(int32_t bytes);
  // What may still be spent (never negative).
  int32_t remaining() const {
    return static_cast<int32_t>(std::clamp<int64_t>(remaining_, 0, INT32_MAX));
  }

  int32_t target_rate_kbps() const { return target_kbps_; }
  int32_t max_bytes() const { return static_cast<int32_t>(max_bytes_); }

 private:
  int32_t target_kbps_ = 0;
  // 64 bits so that no rate or allowance can overflow the arithmetic.
  int64_t max_bytes_ = 0;
  int64_t remaining_ = 0;
  bool can_build_up_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_INTERVAL_BUDGET_H_
