// Reliable segments sent and not yet acknowledged, resent on a fixed schedule:
// a 30 ms timer walks four buckets, so a segment goes out again 30 to 60 ms
// after it was sent and then every 120 ms until an ack or una removes it.
#ifndef LIBUVR_SRC_SEND_WINDOW_H_
#define LIBUVR_SRC_SEND_WINDOW_H_

#include <stdint.h>

#include <functional>
#include <map>

#include "libuvr/src/data_view.h"
#include "libuvr/src/seq.h"
#include "libuvr/src/uvr_timer.h"
#include "qvutils/mutex.h"

namespace uvr {

class SendWindow {
 public:
  static constexpr uint32_t kResendIntervalMs = 30;
  // (sequence number, whole reliable segment); runs with the window's mutex held.
  using ResendCallback = std::function<void(uint16_t, DataView&)>;

  // Starts the resend timer.
  SendWindow();
  ~SendWindow();
  SendWindow(const SendWindow&) = delete;
  SendWindow& operator=(const SendWindow&) = delete;

  void set_resend_callback(ResendCallback cb) { resend_callback_ = std::move(cb); }

  // False, nothing stored, when the window holds the configured size.
  bool write(uint16_t seq, const DataView& segment);
  void ack(uint16_t seq);
  void una(uint16_t seq);
  uint16_t count();
  void stop();
  // Blocks up to ms while segments remain (they are still resent meanwhile).
  void stop(uint32_t ms);

  // The resend pass (public for tests that drive time by hand).
  void resend();

 private:
  qvutils::mutex mutex_;
  std::map<uint16_t, DataView, SeqLatter> buckets_[4];
  int current_ = 0;
  UvrTimerPtr timer_;
  ResendCallback resend_callback_;
  uint32_t count_ = 0;
};

}  // namespace uvr

#endif  // LIBUVR_SRC_SEND_WINDOW_H_
