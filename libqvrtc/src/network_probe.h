// Synthetic video traffic at a target bitrate, for probing the path: every
// 100 ms one burst of a short SPS-typed packet and a train of about-1-kB H.264
// FU-A fragments sized to the bitrate. The source channel feeds the packets
// into its own video path, so they leave like camera video. Loop thread only.
#ifndef LIBQVRTC_SRC_NETWORK_PROBE_H_
#define LIBQVRTC_SRC_NETWORK_PROBE_H_

#include <stdint.h>

#include "libqvrtc/network/timer_queue.h"
#include "qvutils/callback.h"

namespace qvrtc {

class EventLoop;

class NetworkProbe {
 public:
  static constexpr int kFragmentLength = 1012;
  static constexpr int kFirstPacketLength = 36;
  static constexpr double kBurstIntervalMs = 100;
  // One burst carries at most this many fragments, which sets the highest
  // probe rate: 250 x 8 x 10 bursts a second = 20000 kbit/s. A larger rate
  // (a caller's bit/s, INT_MAX) would keep the loop busy for seconds.
  static constexpr int kMaxBurstFragments = 250;
  static constexpr int kMaxKbps = kMaxBurstFragments * 80;
  // Every probe packet carries this SSRC (header bytes 07 B2 01 00): it is
  // how a receiver tells the bursts from the video they travel with.
  static constexpr uint32_t kSsrc = 0x07B20100;

  // The rate a probe runs at for a requested one: 0 to kMaxKbps.
  static int clamp_kbps(int64_t kbps) {
    return static_cast<int>(kbps < 0 ? 0 : kbps > kMaxKbps ? kMaxKbps : kbps);
  }

  explicit NetworkProbe(EventLoop* loop);
  ~NetworkProbe();
  NetworkProbe(const NetworkProbe&) = delete;
  NetworkProbe& operator=(const NetworkProbe&) = delete;

  // Called with (void* data, int length) for each packet; the bytes are
  // rebuilt for the next packet as soon as the call returns.
  void set_callback(qvutils::Function callback) { callback_ = callback; }
  // Bitrate in kbit/s, held to 0 to kMaxKbps; restarts the sequence and the
  // timestamps at 0. The first burst follows one interval later.
  void start(int kbps);
  // Final: a stopped probe is deleted, never started again.
  void stop();
  void set_new_bitrate(int64_t kbps) { bitrate_ = clamp_kbps(kbps); }

  // One burst (the timer's work).
  void send_probe_packet();

 private:
  void emit(int length);

  EventLoop* loop_;
  TimerPtr timer_;
  qvutils::Function callback_;
  int32_t bitrate_ = 0;
  uint8_t buffer_[1500];
  uint16_t seq_ = 0;
  uint32_t start_tick_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_NETWORK_PROBE_H_
