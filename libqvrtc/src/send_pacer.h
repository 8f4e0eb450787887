// The own pacer of a send channel that is not in a send transport group. It
// takes the channel's video, video FEC and video retransmissions and releases
// them to the channel's output in bursts that the 50 ms byte budget allows:
// packets leave as they come while the tick's budget lasts, retransmissions
// before queued video, and the rest waits for the next refill.
//
// Around that core it adapts the budget to the receiver's reported loss
// (decrease above 10 %, increase below 2 %, at most once per 500 ms each),
// stamps every paced packet with its 50 ms send loop, and every 4000 ms
// lowers its kept bitrate by 10 % when more came in than the budget lets out.
// The video queue holds about 2 s at the bitrate in force: beyond that the
// oldest packets that belong to no key frame are dropped and counted (the
// source's store keeps them for a NACK).
//
//   SendPacer pacer(loop);
//   pacer.set_output_callback(qvutils::Function(channel, &SendChannel::output));
//   pacer.start();
//   pacer.send_video_packet(packet);
//   pacer.stop();  // before the pacer goes
//
// With pacing switched off in the configuration every packet passes at once.
// Loop thread only.
#ifndef LIBQVRTC_SRC_SEND_PACER_H_
#define LIBQVRTC_SRC_SEND_PACER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "libqvrtc/network/event_loop.h"
#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/send_budget.h"
#include "libqvrtc/src/send_loop.h"
#include "qvutils/callback.h"

namespace qvrtc {

class SendPacer {
 public:
  static constexpr double kStatIntervalMs = 4000;
  static constexpr uint32_t kInitialBitrateKbps = 2000;
  // The queue bound: this long at the bitrate in force, and never below what
  // that time carries at kMinQueueKbps.
  static constexpr uint32_t kQueueMs = 2000;
  static constexpr uint32_t kMinQueueKbps = 200;

  explicit SendPacer(EventLoop* loop);
  // Cancels the timers when they still run.
  ~SendPacer();
  SendPacer(const SendPacer&) = delete;
  SendPacer& operator=(const SendPacer&) = delete;

  // Called with (QvDataType, shared_ptr<RtpPacket>).
  void set_output_callback(qvutils::Function callback) { output_callback_ = callback; }
  // Called with the lowered bitrate (unsigned kbps).
  void set_abr_low_callback(qvutils::Function callback) { abr_low_callback_ = callback; }
  // Refills and rate checks from now on; may follow a stop().
  void start();
  // No refills or rate checks; queued packets stay.
  void stop();

  void set_bitrate(unsigned kbps);
  // The receiver's loss, 0 to 1.
  void set_lost_rate(float rate);

  void send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void send_video_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  void resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);

  // Bytes queued, both queues together (logged).
  size_t waiting_size();

  uint32_t bitrate() const { return bitrate_; }
  bool waiting() const { return waiting_; }
  size_t video_queue_size() const { return video_queue_.size(); }
  size_t resend_queue_size() const { return resend_queue_.size(); }
  size_t video_queue_bytes() const { return video_bytes_; }
  // Video and FEC packets dropped by the queue bound so far.
  uint64_t dropped_packets() const { return dropped_packets_; }
  size_t queue_limit_bytes() const;
  const SendBudget& budget() const { return budget_; }
  SendBudget& budget() { return budget_; }

 private:
  void queue_video(const qvutils::shared_ptr<RtpPacket>& packet);
  void interval_send();
  void output(QvDataType type, const qvutils::shared_ptr<RtpPacket>& packet);
  void on_wait();
  void on_got_budge();
  void stat_sneding_bitrate();
  void abr_low();

  EventLoop* loop_;
  TimerPtr stat_timer_;
  SendBudget budget_;
  SendLoopSet loops_;
  std::deque<qvutils::shared_ptr<RtpPacket>> video_queue_;
  std::deque<qvutils::shared_ptr<RtpPacket>> resend_queue_;
  qvutils::Function output_callback_;
  qvutils::Function abr_low_callback_;
  bool waiting_ = false;
  uint32_t last_increase_tick_ = 0;
  uint32_t last_decrease_tick_ = 0;
  uint32_t input_bytes_ = 0;
  uint32_t resend_bytes_ = 0;
  uint32_t bitrate_ = kInitialBitrateKbps;
  size_t video_bytes_ = 0;
  uint64_t dropped_packets_ = 0;
  uint32_t last_drop_log_tick_ = 0;
  uint64_t dropped_since_log_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SEND_PACER_H_
