/*
 * Ties each outgoing packet to the loop that was current when it was counted, so that a later
 * retransmission can be charged back to that loop by its id. Sending touches only the current
 * loop, while a resend searches the kept ones. Loops leave the list in two ways: new_loop()
 * retires the oldest when the list is full, and a resend that pushes a loop over the limit cuts it
 * and the newer ones out at once.
 */
#include "libqvrtc/src/send_loop.h"

#include "libqvrtc/src/qv_log.h"

namespace qvrtc {

namespace {

// The judgement thresholds are doubles; a float rate of exactly 0.1 or 0.2 is
// slightly above them once widened.
constexpr double kHighLostRate = 0.1;
constexpr double kRetireLostRate = 0.2;

// Bits per millisecond equal kbps: 12500 bytes are 100000 bits, and over 50 ms that gives 2000.
unsigned long loop_kbps(const SendLoop& loop) {
  // A loop spans 50 ms.
  return static_cast<unsigned long>(loop.get_bytes() * 8 / 50);
}

}  // namespace

void SendLoop::send_video_packet(const RtpPacket& packet) {
  bytes_ += packet.len();
  if (first_seq_ == -1) first_seq_ = packet.seq();
  last_seq_ = packet.seq();
  ++packets_;
}

float SendLoop::resend_video_packet(const RtpPacket& packet) {
  resent_seqs_.insert(packet.seq());
  return lost_rate();
}

float SendLoop::lost_rate() const {
  if (first_seq_ == -1) return 0;
  // packets_ is at least 1 here, because the call that sets first_seq_ also counts a packet. With
  // 40 packets and 5 distinct numbers resent the rate is 0.125.
  return static_cast<float>(static_cast<double>(resent_seqs_.size()) /
                            static_cast<double>(packets_));
}

SendLoopSet::SendLoopSet() { new_loop(); }

bool SendLoopSet::new_loop() {
  current_loop_ = qvutils::make_shared<SendLoop>(next_loop_id_);
  ++next_loop_id_;
  loop_list_.push_front(current_loop_);
  if (loop_list_.size() <= kMaxLoops) return false;
  const qvutils::shared_ptr<SendLoop> oldest = loop_list_.back();
  loop_list_.pop_back();
  // The loop is already off the list, so low_lost_rate() compares it with the remaining loops
  // only: if the largest holds 10000 bytes, it needs more than 9000.
  if (static_cast<double>(oldest->lost_rate()) < kRetireLostRate) return low_lost_rate(*oldest);
  return false;
}

void SendLoopSet::send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  packet->set_send_loop_id(current_loop_->get_loop_id());
  current_loop_->send_video_packet(*packet);
}

bool SendLoopSet::resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  // Ids wrap at 256 but at most 80 loops are kept, so no two loops in the list share an id.
  const uint16_t id = packet->get_send_loop_id();
  for (auto it = loop_list_.begin(); it != loop_list_.end(); ++it) {
    if ((*it)->get_loop_id() != id) continue;
    const float rate = (*it)->resend_video_packet(*packet);
    if (static_cast<double>(rate) <= kHighLostRate) return false;
    // Must run before the erase, which may release the loop. current_loop_ keeps its own
    // reference, so stamping goes on even when the current loop leaves the list.
    hight_lost_rate(**it);
    // Later retransmissions of this loop and of the newer ones go uncharged.
    loop_list_.erase(loop_list_.begin(), it + 1);
    return true;
  }
  return false;
}

bool SendLoopSet::hight_lost_rate(const SendLoop& loop) const {
  QVRTC_LOG(5, "decrease budget loop %u,bytes: %lu,kbps %lu,lostrate %f", loop.get_loop_id(),
            static_cast<unsigned long>(loop.get_bytes()), loop_kbps(loop),
            static_cast<double>(loop.lost_rate()));
  return true;
}

bool SendLoopSet::low_lost_rate(const SendLoop& loop) const {
  const bool increase =
      static_cast<double>(loop.get_bytes()) > 0.9 * static_cast<double>(max_bytes());
  QVRTC_LOG(5, "%s budget loop %u,bytes: %lu,kbps %lu,lostrate %f", increase ? "increase" : "keep",
            loop.get_loop_id(), static_cast<unsigned long>(loop.get_bytes()), loop_kbps(loop),
            static_cast<double>(loop.lost_rate()));
  return increase;
}

uint64_t SendLoopSet::max_bytes() const {
  uint64_t most = 0;
  for (const auto& loop : loop_list_) {
    if (loop->get_bytes() > most) most = loop->get_bytes();
  }
  return most;
}

}  // namespace qvrtc
