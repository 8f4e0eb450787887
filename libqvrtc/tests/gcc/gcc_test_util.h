// Helpers of the congestion-control tests: the runtime loop on a manual clock
// and packets as the channels hand them over.
#ifndef LIBQVRTC_TESTS_GCC_GCC_TEST_UTIL_H_
#define LIBQVRTC_TESTS_GCC_GCC_TEST_UTIL_H_

#include <stdint.h>

#include "libqvrtc/network/clock.h"
#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/tests/loop_gate.h"
#include "qvutils/callback.h"

namespace qvrtc::testing {

// Puts the runtime loop and the tick on a manual clock that starts at the
// monotonic time of now, so that timers already queued keep their order,
// and gives both their own clock back at the end.
class ManualRuntime {
 public:
  ManualRuntime() : clock_(Timestamp::now()), loop_(main_loop()) {
    loop_->wait(qvutils::Function([this] { loop_->set_clock(&clock_); }));
    RtpTime::set_tick_clock(&clock_);
  }
  ~ManualRuntime() {
    loop_->wait(qvutils::Function([this] { loop_->set_clock(MonotonicClock::instance()); }));
    RtpTime::set_tick_clock(nullptr);
  }
  ManualRuntime(const ManualRuntime&) = delete;
  ManualRuntime& operator=(const ManualRuntime&) = delete;

  // Moves time on in steps, letting the loop run every timer that falls due.
  void advance(double ms, double step_ms = 1) {
    for (double done = 0; done < ms; done += step_ms) {
      clock_.advance_ms(step_ms);
      loop_->sync();
    }
  }
  template <class F>
  void on_loop(F f) {
    loop_->wait(qvutils::Function(std::move(f)));
  }
  uint32_t tick() const { return RtpTime::get_curtick(); }
  ManualClock& clock() { return clock_; }
  EventLoop* loop() const { return loop_; }

 private:
  ManualClock clock_;
  EventLoop* loop_;
};

// Restores the process configuration when it goes.
class ConfigGuard {
 public:
  ConfigGuard() : saved_(QvrtcConfig::instance()->config()) {}
  ~ConfigGuard() { set(saved_); }
  static void set(const QvConfig& config) {
    QvConfiguration record;
    config.to_record(&record);
    QvrtcConfig::instance()->set_config(record);
  }
  template <class F>
  static void change(F f) {
    QvConfig config = QvrtcConfig::instance()->config();
    f(config);
    set(config);
  }

 private:
  QvConfig saved_;
};

// A packet as a channel hands it to its group: tagged, stamped, with a
// payload of `payload` bytes.
inline qvutils::shared_ptr<RtpPacket> channel_packet(QvDataType type, int channel_id, uint16_t seq,
                                                     size_t payload = 200) {
  auto packet = qvutils::make_shared<RtpPacket>(payload);
  packet->set_payloadtype(type == QV_DATA_AUDIO_RTP ? 0 : 96);
  packet->set_seq(seq);
  packet->set_timestamp(seq * 90u);
  packet->set_ssrc(0x1000u + static_cast<uint32_t>(channel_id));
  packet->set_qv_type(type);
  packet->set_channel_id(channel_id);
  return packet;
}

}  // namespace qvrtc::testing

#endif  // LIBQVRTC_TESTS_GCC_GCC_TEST_UTIL_H_
