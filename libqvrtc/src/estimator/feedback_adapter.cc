/*
 * Sent packets are recorded in a ring of slots, and on_feedback copies the matching records back
 * out with the receiver's arrival time filled in. Each feedback also puts one value in the RTT
 * window, -1 when it gave no sample, and a single -1 there makes the reported RTT -1. A number
 * that was not recorded before its feedback is skipped.
 */
#include "libqvrtc/src/estimator/feedback_adapter.h"

#include <algorithm>

#include "libqvrtc/src/estimator/tick64.h"
#include "libqvrtc/src/rtcp_packet.h"

namespace qvrtc {

namespace {
constexpr size_t kInitialCapacity = 128;
}  // namespace

void SenderHistory::add(const FeedBackPacket& packet) {
  // 65535 lands in slot 2535 and the next number, 0, in slot 0, so around the wrap a record can be
  // overwritten after 2536 sends instead of 3000.
  const size_t slot = packet.sequence_number % kSize;
  packets_[slot] = packet;
  recorded_.set(slot);
}

bool SenderHistory::get(uint16_t sequence_number, FeedBackPacket& out, bool /*unused*/) const {
  const size_t slot = sequence_number % kSize;
  // out is overwritten even when nothing matches, so it is meaningful only on true.
  out = packets_[slot];
  return recorded_.test(slot) && out.sequence_number == sequence_number;
}

FeedbackAdapter::FeedbackAdapter() : history_(new SenderHistory()) {
  packets_.reserve(kInitialCapacity);
  rtt_window_.fill(-1);
}

void FeedbackAdapter::add_packet(uint16_t sequence_number, uint64_t size, int64_t creation_time) {
  FeedBackPacket packet;
  packet.creation_time = creation_time;
  packet.arrival_time = -1;
  packet.send_time = get_curtick64();
  packet.sequence_number = sequence_number;
  packet.payload_size = size;
  history_->add(packet);
}

int32_t FeedbackAdapter::on_feedback(const FeedbackMsg* message) {
  const int64_t now = get_curtick64();
  packets_.clear();
  matched_count_ = 0;
  int64_t min_rtt = -1;
  if (message != nullptr) {
    for (const FeedbackSample& sample : message->samples) {
      FeedBackPacket packet;
      if (!history_->get(sample.seq, packet, false)) continue;
      if (packet.send_time > 0 && packet.send_time < now) {
        const int64_t rtt = now - packet.send_time;
        if (min_rtt == -1 || rtt < min_rtt) min_rtt = rtt;
      }
      // Only the copy is changed; the history keeps its record, so a number reported twice matches
      // twice.
      packet.arrival_time = sample.recv_time;
      ++matched_count_;
      packets_.push_back(packet);
    }
  }
  rtt_window_[window_index_ % kRttWindowSize] =
      static_cast<int32_t>(std::min<int64_t>(min_rtt, INT32_MAX));
  window_index_ = (window_index_ + 1) % kRttWindowSize;
  feedback_rtt_ = *std::min_element(rtt_window_.begin(), rtt_window_.end());
  return matched_count_;
}

}  // namespace qvrtc
