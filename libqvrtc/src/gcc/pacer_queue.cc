/*
 * Sorts a channel's outgoing packets into three queues and hands them out by strict priority,
 * counting the bytes that come in and the bytes that wait. Packets enter through append and leave
 * one by one through take_front, whether sent, stale or over the video limit, so byte counts and
 * the marks of waiting retransmissions stay in step with the queues. The flush empties a queue at
 * once and does that bookkeeping itself. PaceSender runs calc_kbps before it reads the waiting
 * bytes, so packets just dropped as stale no longer count.
 */
#include "libqvrtc/src/gcc/pacer_queue.h"

#include <algorithm>
#include <utility>

namespace qvrtc {

namespace {

bool is_retransmission(const PacketEvent& event) {
  return event.packet->get_qv_type() == QV_DATA_VIDEO_RTX;
}

// Audio answers keep the audio data type; they are told by their count.
bool is_audio_retransmission(const PacketEvent& event) {
  return event.packet->get_qv_type() == QV_DATA_AUDIO_RTP && event.packet->get_nack_count() > 0;
}

}  // namespace

// Video FlexFEC is not an answer, although push puts it into the retransmission queue.
bool PacerQueue::is_answer(const RtpPacket& packet) {
  return packet.get_qv_type() == QV_DATA_VIDEO_RTX ||
         (packet.get_qv_type() == QV_DATA_AUDIO_RTP && packet.get_nack_count() > 0);
}

PacerQueue::PacerQueue(uint32_t max_delay_ms)
    : max_delay_(std::max(max_delay_ms, kMinPaceDelayMs)) {}

bool PacerQueue::push(PacketEvent event) {
  // A null packet counts as accepted, so false keeps its single meaning and later reads of
  // event.packet find a packet.
  if (!event.packet) return true;
  switch (event.packet->get_qv_type()) {
    case QV_DATA_AUDIO_RTP:
      if (is_audio_retransmission(event)) {
        // An answer waits with the video's: audio widens the allowance,
        // and the far receiver's requests would widen it without bound.
        if (queued_audio_retrans_[event.sequence_number]) return false;
        queued_audio_retrans_[event.sequence_number] = true;
        append(kRetransmission, std::move(event));
      } else {
        append(kAudio, std::move(event));
      }
      break;
    case QV_DATA_AUDIO_FLEXFEC:
      append(kAudio, std::move(event));
      break;
    case QV_DATA_VIDEO_RTX:
      if (check_double_retrans(event.sequence_number)) return false;
      queued_retrans_[event.sequence_number] = true;
      append(kRetransmission, std::move(event));
      break;
    case QV_DATA_VIDEO_FLEXFEC:
      append(kRetransmission, std::move(event));
      break;
    case QV_DATA_VIDEO_RTP:
      append(kVideo, std::move(event));
      // What waits beyond the limit would go stale before its turn; the
      // newest packet is always kept.
      while (kinds_[kVideo].buffered_bytes > video_limit_ && queues_[kVideo].size() > 1) {
        // With a limit of 3000 and packets of 1200 bytes, the third brings the queue to 3600, so
        // the oldest leaves and 2400 remain.
        take_front(kVideo);
        ++overflow_drops_;
      }
      break;
    default:
      break;
  }
  return true;
}

void PacerQueue::append(Kind kind, PacketEvent event) {
  KindState& state = kinds_[kind];
  // Counts what is offered, including packets that are dropped later; buffered_bytes goes down
  // again as packets leave.
  state.input_bytes += event.size;
  state.buffered_bytes += event.size;
  if (state.first_input_time == -1) state.first_input_time = event.enqueue_time;
  queues_[kind].push_back(std::move(event));
}

PacketEvent PacerQueue::take_front(Kind kind) {
  std::deque<PacketEvent>& queue = queues_[kind];
  PacketEvent event = std::move(queue.front());
  queue.pop_front();
  KindState& state = kinds_[kind];
  state.buffered_bytes = queue.empty() ? 0 : state.buffered_bytes - event.size;
  // Runs while the event still holds its packet, whose type and answer count select the mark to
  // clear. A mark left set would make push refuse that number from then on.
  if (kind == kRetransmission) forget_retransmission(event);
  return event;
}

void PacerQueue::forget_retransmission(const PacketEvent& event) {
  if (is_retransmission(event)) queued_retrans_[event.sequence_number] = false;
  if (is_audio_retransmission(event)) queued_audio_retrans_[event.sequence_number] = false;
}

PacketEvent PacerQueue::pop_front() {
  if (!queues_[kAudio].empty()) return take_front(kAudio);
  if (!queues_[kRetransmission].empty()) return take_front(kRetransmission);
  // Taken without a check: with all three queues empty this would read the front of an empty
  // deque, so callers test empty() first.
  return take_front(kVideo);
}

void PacerQueue::flush_retrans_buffer() {
  flushed_retrans_ += queues_[kRetransmission].size();
  for (const PacketEvent& event : queues_[kRetransmission]) {
    forget_retransmission(event);
  }
  queues_[kRetransmission].clear();
  kinds_[kRetransmission].buffered_bytes = 0;
}

void PacerQueue::calc_kbps(uint32_t now) {
  // Zero means no window has started; the first call only sets its beginning.
  if (last_calculation_ == 0) {
    last_calculation_ = now;
    return;
  }
  if (static_cast<int32_t>(now - last_calculation_) < static_cast<int32_t>(kRateWindowMs)) return;
  for (int k = 0; k < kKindCount; ++k) {
    KindState& state = kinds_[k];
    // The span starts at the kind's first packet of the window, not at the last calculation: 50000
    // bytes since a first packet 400 ms ago give 50000 x 8 / 400 = 1000 kbit/s.
    const int32_t span = static_cast<int32_t>(now - static_cast<uint32_t>(state.first_input_time));
    if (state.first_input_time == -1 || span <= 0) {
      state.input_kbps = 0;
    } else {
      // bytes x 8 / ms is kbit/s.
      state.input_kbps = static_cast<uint32_t>(
          std::min<uint64_t>(state.input_bytes * 8 / static_cast<uint32_t>(span), UINT32_MAX));
    }
    state.input_bytes = 0;
    state.first_input_time = -1;
    std::deque<PacketEvent>& queue = queues_[k];
    // This runs once per window, so a packet can outstay max_delay_ before it is dropped here.
    while (!queue.empty() && now - static_cast<uint32_t>(queue.front().enqueue_time) > max_delay_) {
      take_front(static_cast<Kind>(k));
      ++stale_drops_;
    }
  }
  last_calculation_ = now;
}

// The figures come from the last finished window, whatever tick is passed, and are 0 until one has
// ended.
void PacerQueue::get_input_bitrates(uint32_t /*now*/, uint32_t* audio_kbps, uint32_t* retrans_kbps,
                                    uint32_t* video_kbps) const {
  *audio_kbps = kinds_[kAudio].input_kbps;
  *retrans_kbps = kinds_[kRetransmission].input_kbps;
  *video_kbps = kinds_[kVideo].input_kbps;
}

void PacerQueue::get_buffer_bytes(uint64_t* audio, uint64_t* retrans, uint64_t* video) const {
  *audio = kinds_[kAudio].buffered_bytes;
  *retrans = kinds_[kRetransmission].buffered_bytes;
  *video = kinds_[kVideo].buffered_bytes;
}

}  // namespace qvrtc
