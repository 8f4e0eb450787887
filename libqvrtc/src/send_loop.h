// Send loops of a pacer: one SendLoop per 50 ms budget tick. Every video (and
// video FEC) packet the pacer queues is stamped with the id of the loop that
// is current and counted in it; a retransmission is charged to the loop its
// packet was stamped with, so a loop's lost rate is the share of its packets
// that had to be resent.
//
// SendLoopSet keeps the last 80 loops (4 s) and judges them: a loop whose
// rate passes 10 % is judged for decrease (and it and every newer loop leave
// the set), a loop retired with less than 20 % for increase when it carried
// nearly as much as the largest loop kept, else for keep. The judgements are
// logged and returned; they are advice, nothing acts on them here.
//
//   SendLoopSet loops;
//   loops.send_video_packet(packet);     // stamps the packet
//   loops.resend_video_packet(packet);   // on a NACK for it
//   loops.new_loop();                    // after every budget refill
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_SEND_LOOP_H_
#define LIBQVRTC_SRC_SEND_LOOP_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <set>

#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class SendLoop {
 public:
  explicit SendLoop(unsigned char id) : loop_id_(id) {}

  unsigned char get_loop_id() const { return loop_id_; }
  // Counts one sent packet.
  void send_video_packet(const RtpPacket& packet);
  // Records a retransmission (each number once) and returns lost_rate().
  float resend_video_packet(const RtpPacket& packet);
  // Distinct numbers resent over the packets counted; 0 before any packet.
  float lost_rate() const;
  uint64_t get_bytes() const { return bytes_; }
  int32_t first_seq() const { return first_seq_; }
  int32_t last_seq() const { return last_seq_; }

 private:
  unsigned char loop_id_;
  int32_t first_seq_ = -1;
  int32_t last_seq_ = -1;
  uint64_t bytes_ = 0;
  // Packets counted. The share is taken over them, not over the span of
  // their numbers: media and FEC packets carry numbers of two sequences, and
  // a loop may straddle the 65535 -> 0 wrap.
  uint32_t packets_ = 0;
  std::set<uint16_t> resent_seqs_;
};

class SendLoopSet {
 public:
  // Loops kept: 80 ticks of 50 ms.
  static constexpr size_t kMaxLoops = 80;

  // Loop 0 is open.
  SendLoopSet();

  // Opens the next loop (ids wrap after 255). True when the loop that this
  // retires is judged for increase.
  bool new_loop();
  // Stamps the packet with the current loop and counts it there.
  void send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // Charges a retransmission to the packet's loop; true when that loop is
  // judged for decrease. Packets of loops no longer kept are not charged.
  bool resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet);

  // The judgements: a log line each; decrease is always true, increase true
  // and keep false.
  bool hight_lost_rate(const SendLoop& loop) const;
  bool low_lost_rate(const SendLoop& loop) const;
  // Largest byte count of the loops kept; 0 with none.
  uint64_t max_bytes() const;

  size_t size() const { return loop_list_.size(); }
  const qvutils::shared_ptr<SendLoop>& current_loop() const { return current_loop_; }

 private:
  // Newest first.
  std::deque<qvutils::shared_ptr<SendLoop>> loop_list_;
  unsigned char next_loop_id_ = 0;
  qvutils::shared_ptr<SendLoop> current_loop_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SEND_LOOP_H_
