// Matches transport-wide feedback against the record of sent packets.
//
// The send congestion controller records every packet it hands to the
// network (add_packet, with its transport-wide sequence number); for each
// feedback, on_feedback looks the acknowledged numbers up in the fixed
// 3000-slot history and yields the acknowledged packets with their send and
// arrival times, and a feedback round-trip time: the smallest per-feedback
// minimum of the last 32 feedbacks. Transport loop thread only.
#ifndef LIBQVRTC_SRC_ESTIMATOR_FEEDBACK_ADAPTER_H_
#define LIBQVRTC_SRC_ESTIMATOR_FEEDBACK_ADAPTER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <bitset>
#include <vector>

#include "libqvrtc/src/estimator/bwe_defines.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

struct FeedbackMsg;

// Slot = sequence number modulo 3000; a slot holds the last packet recorded
// under any number with that index. Matching compares the stored number, so
// it stays exact across the 16-bit wrap.
class SenderHistory {
 public:
  static constexpr size_t kSize = 3000;

  SenderHistory() = default;

  void add(const FeedBackPacket& packet);
  // Copies the slot of `sequence_number` into out; true when that slot holds
  // a packet recorded under exactly this number.
  bool get(uint16_t sequence_number, FeedBackPacket& out, bool unused = false) const;

 private:
  std::array<FeedBackPacket, kSize> packets_{};
  // A slot never written matches nothing, not even number 0.
  std::bitset<kSize> recorded_;
};

class FeedbackAdapter {
 public:
  static constexpr int32_t kRttWindowSize = 32;

  FeedbackAdapter();

  // Records a packet handed to the network now (the tick).
  void add_packet(uint16_t sequence_number, uint64_t size, int64_t creation_time);
  // Matches one transport-wide feedback; returns the number of matched
  // packets (a null message matches none).
  int32_t on_feedback(const FeedbackMsg* message);
  // The acknowledged packets of the last feedback, in message order; valid
  // until the next on_feedback.
  const std::vector<FeedBackPacket>& packets() const { return packets_; }
  // -1 until 32 feedbacks have each given an RTT sample; consumers ignore
  // values that are not positive.
  int32_t get_feedback_rtt() const { return feedback_rtt_; }
  int32_t matched_count() const { return matched_count_; }

 private:
  qvutils::unique_ptr<SenderHistory> history_;
  std::vector<FeedBackPacket> packets_;
  std::array<int32_t, kRttWindowSize> rtt_window_;
  int32_t feedback_rtt_ = 10;
  int32_t window_index_ = 0;
  int32_t matched_count_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_ESTIMATOR_FEEDBACK_ADAPTER_H_
