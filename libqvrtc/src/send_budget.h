// The byte budget of a send pacer. Time is cut into 50 ms ticks; each tick
// grants the larger of two budgets: one the pacer adapts to the receiver's
// loss reports (increase/decrease), and one derived from the channel's target
// bitrate. After each refill the free callback lets the waiting pacer send.
//
//   SendBudget budget(loop);
//   budget.set_free_callback(qvutils::Function(pacer, &Pacer::on_budget));
//   budget.start();
//   if (budget.use(packet->len())) send(packet);  // else wait for the refill
//   budget.stop();
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_SEND_BUDGET_H_
#define LIBQVRTC_SRC_SEND_BUDGET_H_

#include <stdint.h>

#include "libqvrtc/network/event_loop.h"
#include "qvutils/callback.h"
#include "qvutils/mutex.h"

namespace qvrtc {

class SendBudget {
 public:
  static constexpr double kTickMs = 50;
  // 62500 bytes per tick: 10000 kbit/s.
  static constexpr int32_t kInitialBudget = 62500;
  // 6250 bytes per tick: 1000 kbit/s.
  static constexpr int32_t kInitialBitrateBudget = 6250;
  // Floor of the adapted budget: 200 kbit/s.
  static constexpr int32_t kMinAdaptedBudget = 1250;
  // No increase while the tick still has more than this (20000 kbit/s).
  static constexpr int32_t kIncreaseCeiling = 125000;

  explicit SendBudget(EventLoop* loop);
  // Cancels the refill timer when it still runs: its callback refers to the
  // budget.
  ~SendBudget();
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  void set_free_callback(qvutils::Function callback) { free_callback_ = callback; }
  // Refills every 50 ms from now on while pacing is switched on in the
  // configuration (also after a stop()); with pacing off the budget is never
  // refilled.
  void start();
  // No refill after this returns. Not from inside the free callback.
  void stop();

  // The bitrate budget: the bytes of one tick at kbps.
  void set_bitrate(unsigned kbps);
  // Adapted budget x 1.1, and the current tick refilled with it; nothing
  // while the tick still has more than kIncreaseCeiling bytes.
  void increase();
  // Adapted budget x 0.9, not below kMinAdaptedBudget.
  void decrease();
  // The adapted budget in kbit/s.
  int32_t get_bandwidth() const;
  // Spends bytes: false, spending nothing, once the tick is overdrawn. A
  // packet larger than what remains still goes, leaving a debt that only the
  // next refill clears.
  bool use(int bytes);

  int32_t adapted_budget() const { return adapted_budget_; }
  int32_t bitrate_budget() const { return bitrate_budget_; }
  int32_t remaining_budget() const { return remaining_budget_; }

 private:
  void reset_budge();

  EventLoop* loop_;
  bool stopped_ = false;
  qvutils::Function free_callback_;
  int32_t adapted_budget_ = kInitialBudget;
  int32_t bitrate_budget_ = kInitialBitrateBudget;
  int32_t remaining_budget_ = kInitialBudget;
  TimerPtr refill_timer_;
  qvutils::mutex mutex_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SEND_BUDGET_H_
