// The pacer of one send channel in a send transport group. The channel's
// packets wait in a PacerQueue; every 5 ms the group's controller calls
// try_transmit, which grants the interval's allowance at the pacing rate
// (1.2 x the channel's bitrate, at most 4 x its target), lets all waiting
// audio through, and releases packets, audio first, then retransmissions and
// FEC, then video, to the send callback while the budget lasts.
//
// Transport loop thread only. Times are ticks of RtpTime::get_curtick (ms),
// rates kbit/s unless named bps.
#ifndef LIBQVRTC_SRC_GCC_PACE_SENDER_H_
#define LIBQVRTC_SRC_GCC_PACE_SENDER_H_

#include <stdint.h>

#include "libqvrtc/src/gcc/interval_budget.h"
#include "libqvrtc/src/gcc/pacer_queue.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"

namespace qvrtc {

class SendChannel;

class PaceSender {
 public:
  // The longest interval one try_transmit accounts for, and the shortest it
  // acts on.
  static constexpr int32_t kMaxIntervalMs = 50;
  static constexpr int32_t kMinIntervalMs = 5;
  static constexpr uint32_t kInitialPacingKbps = 10000;
  // Largest RTP packet the transport sends.
  static constexpr uint64_t kMaxPacketBytes = 1500;

  // Priority 1 (screen share) is never charged against the budget.
  PaceSender(uint32_t max_delay_ms, int32_t priority);

  // Called as callback(uint16_t sequence_number, qvutils::shared_ptr<RtpPacket>,
  // SendChannel*) for every released packet.
  void set_send_callback(qvutils::Function callback) { send_callback_ = std::move(callback); }
  void set_estimate_bitrate(uint32_t bps);
  void set_bitrate_limits(uint32_t min_bps, uint32_t max_bps);
  // False when the queue refuses the packet (a retransmission that waits).
  bool insert_packet(uint16_t sequence_number, uint64_t size, int64_t enqueue_time,
                     qvutils::shared_ptr<RtpPacket> packet);
  void try_transmit(uint32_t now, SendChannel* channel);
  // Hands the packet to the send callback (it may take the packet handle)
  // and charges its size unless charging is off.
  bool send(PacketEvent* event, SendChannel* channel);
  void get_input_bitrates(uint32_t now, uint32_t* audio_kbps, uint32_t* retrans_kbps,
                          uint32_t* video_kbps) const {
    queue_.get_input_bitrates(now, audio_kbps, retrans_kbps, video_kbps);
  }

  uint32_t pacing_kbps() const { return pacing_kbps_; }
  uint32_t min_kbps() const { return min_kbps_; }
  uint32_t max_kbps() const { return max_kbps_; }
  uint32_t estimate_bps() const { return estimate_bps_; }
  bool charges_budget() const { return charge_budget_; }
  const PacerQueue& queue() const { return queue_; }

 private:
  // Keeps the video queue within what the pacer can release before the
  // stale drop would take it.
  void update_video_limit();

  IntervalBudget budget_{0, false};
  PacerQueue queue_;
  qvutils::Function send_callback_;
  const bool charge_budget_;
  // charge_budget_ and the configuration's switch, as of the last interval.
  bool charge_;
  uint32_t min_kbps_ = 0;
  uint32_t max_kbps_ = 0;
  uint32_t estimate_bps_ = 0;
  uint32_t pacing_kbps_ = kInitialPacingKbps;
  uint32_t last_transmit_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_PACE_SENDER_H_
