#include "libqvrtc/src/lost_queue.h"

#include <iterator>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {

void LostQueue::recv_packet(uint16_t seq) {
  if (last_seq_ == -1 || seq == (last_seq_ & 0xFFFF) + 1) {
    last_seq_ = seq;
    return;
  }
  const uint16_t newest = static_cast<uint16_t>(last_seq_);
  if (latter<uint16_t>(seq, newest) || seq == newest) {
    lost_.erase(seq);
    return;
  }
  // The numbers enter in ascending order (but for one wrap to 0), each right
  // before the entry the hint points at: constant time apiece.
  uint16_t i = static_cast<uint16_t>(newest + 1);
  auto hint = lost_.lower_bound(i);
  for (; i != seq; ++i) {
    QVRTC_LOG(5, "lost seq %u", i);
    if (i == 0) hint = lost_.begin();
    hint = std::next(lost_.insert_or_assign(hint, i, Entry{}));
  }
  last_seq_ = seq;
}

void LostQueue::get_lost_seq(uint32_t interval_ms, std::vector<uint16_t>& out) {
  const uint32_t now = RtpTime::get_curtick();
  size_t taken = 0;
  for (auto it = lost_.begin(); it != lost_.end();) {
    Entry& entry = it->second;
    // Ticks wrap every 49.7 days: the time since the last request is taken
    // modulo 2^32, so a number requested just before the wrap is due again
    // one interval later like any other.
    const bool due =
        entry.requested == kNeverRequested ||
        static_cast<uint32_t>(now - static_cast<uint32_t>(entry.requested)) > interval_ms;
    if (!due) {
      ++it;
      continue;
    }
    if (entry.requests >= kMaxRequests) {
      QVRTC_LOG(5, "lost seq %u given up after %d requests", unsigned{it->first}, entry.requests);
      it = lost_.erase(it);
      continue;
    }
    if (taken == kMaxPerPass) break;
    out.push_back(it->first);
    entry.requested = now;
    ++entry.requests;
    ++taken;
    ++it;
  }
}

void LostQueue::discard_until(uint16_t seq) {
  for (auto it = lost_.begin(); it != lost_.end();) {
    if (latter<uint16_t>(it->first, seq)) {
      it = lost_.erase(it);
    } else {
      ++it;
    }
  }
}

void LostQueue::clear() {
  lost_.clear();
  last_seq_ = -1;
}

std::vector<uint16_t> LostQueue::lost_seqs() const {
  std::vector<uint16_t> numbers;
  numbers.reserve(lost_.size());
  for (const auto& entry : lost_) numbers.push_back(entry.first);
  return numbers;
}

}  // namespace qvrtc
