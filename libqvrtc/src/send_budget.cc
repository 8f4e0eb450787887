#include "libqvrtc/src/send_budget.h"

#include <stdint.h>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"

namespace qvrtc {

namespace {

// Budgets are signed 32-bit; a product beyond that range stays at its edge
// instead of wrapping (the increase has no ceiling of its own).
int32_t scaled(int32_t budget, double factor) {
  const double v = static_cast<double>(budget) * factor;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace

SendBudget::SendBudget(EventLoop* loop) : loop_(loop) {}

SendBudget::~SendBudget() {
  if (refill_timer_) loop_->cancel_timer(refill_timer_);
}

void SendBudget::start() {
  if (!QvrtcConfig::instance()->pacer_on()) return;
  {
    // A budget stopped before (its channel left a transport group) runs again.
    qvutils::guard<qvutils::mutex> hold(mutex_);
    stopped_ = false;
  }
  if (refill_timer_) loop_->cancel_timer(refill_timer_);
  refill_timer_ = loop_->run_every(kTickMs, qvutils::Function(this, &SendBudget::reset_budge));
}

void SendBudget::stop() {
  {
    qvutils::guard<qvutils::mutex> hold(mutex_);
    stopped_ = true;
  }
  if (refill_timer_) loop_->cancel_timer(refill_timer_);
}

void SendBudget::set_bitrate(unsigned kbps) {
  bitrate_budget_ = static_cast<int32_t>((kbps * 50u) >> 3);
}

void SendBudget::increase() {
  if (remaining_budget_ > kIncreaseCeiling) return;
  QVRTC_LOG(5, "SendBudge increase %lu kbps", static_cast<unsigned long>(get_bandwidth()));
  adapted_budget_ = scaled(adapted_budget_, 1.1);
  remaining_budget_ = adapted_budget_;
}

void SendBudget::decrease() {
  adapted_budget_ = scaled(adapted_budget_, 0.9);
  if (adapted_budget_ < kMinAdaptedBudget) adapted_budget_ = kMinAdaptedBudget;
}

int32_t SendBudget::get_bandwidth() const {
  return static_cast<int32_t>(int64_t{adapted_budget_} * 8 / 50);
}

bool SendBudget::use(int bytes) {
  if (remaining_budget_ < 0) return false;
  remaining_budget_ -= bytes;
  return true;
}

void SendBudget::reset_budge() {
  qvutils::guard<qvutils::mutex> hold(mutex_);
  if (stopped_) return;
  // Set, not added: an overdraft or an unspent rest of the last tick is
  // forgotten.
  remaining_budget_ = bitrate_budget_ > adapted_budget_ ? bitrate_budget_ : adapted_budget_;
  if (free_callback_) free_callback_();
}

}  // namespace qvrtc
