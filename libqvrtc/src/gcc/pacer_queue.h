// The three queues of one channel's pacer: audio, retransmissions (video and
// audio answers to NACKs, with video FlexFEC) and video, released in that
// order of priority. The queue measures
// the input rate of each kind, drops packets that waited longer than its
// maximum delay, refuses a second retransmission of a packet that still
// waits, and keeps the video queue within what could ever leave before going
// stale. Transport loop thread only.
#ifndef LIBQVRTC_SRC_GCC_PACER_QUEUE_H_
#define LIBQVRTC_SRC_GCC_PACER_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <bitset>
#include <deque>

#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

// One queued packet.
struct PacketEvent {
  // Tick given when the packet was inserted.
  int64_t enqueue_time = 0;
  uint16_t sequence_number = 0;
  uint64_t size = 0;
  qvutils::shared_ptr<RtpPacket> packet;
};

class PacerQueue {
 public:
  // Smallest maximum queuing delay, ms.
  static constexpr uint32_t kMinPaceDelayMs = 250;
  // Input rates are measured, and stale packets dropped, at most this often.
  static constexpr uint32_t kRateWindowMs = 500;

  enum Kind { kAudio = 0, kRetransmission = 1, kVideo = 2, kKindCount = 3 };

  explicit PacerQueue(uint32_t max_delay_ms);

  // An answer to a NACK: retransmitted video, or audio RTP with an answer
  // count (audio answers keep the audio data type).
  static bool is_answer(const RtpPacket& packet);

  // Queues the packet by its data type: audio RTP and FlexFEC; retransmitted
  // video, audio answers (audio RTP with an answer count) and video FlexFEC;
  // video; other types are accepted and dropped. False only for a
  // retransmission of a sequence number that still waits.
  bool push(PacketEvent event);
  bool check_double_retrans(uint16_t sequence_number) const {
    return queued_retrans_[sequence_number];
  }
  // Audio first, then retransmissions, then video. Not on an empty queue.
  PacketEvent pop_front();
  bool empty() const { return queues_[kAudio].empty() && size_retrans_video() == 0; }
  // Drops the whole retransmission queue.
  void flush_retrans_buffer();
  // Every 500 ms: input rates since the last calculation, and the stale drop.
  void calc_kbps(uint32_t now);
  void get_input_bitrates(uint32_t now, uint32_t* audio_kbps, uint32_t* retrans_kbps,
                          uint32_t* video_kbps) const;
  void get_buffer_bytes(uint64_t* audio, uint64_t* retrans, uint64_t* video) const;

  // The most video bytes that may wait: beyond it the oldest video is dropped.
  void set_video_limit(uint64_t bytes) { video_limit_ = bytes; }
  uint32_t max_delay_ms() const { return max_delay_; }
  size_t packet_count() const {
    return queues_[kAudio].size() + queues_[kRetransmission].size() + queues_[kVideo].size();
  }
  // Packets dropped without being sent: stale, over the video limit, flushed.
  uint64_t stale_drops() const { return stale_drops_; }
  uint64_t overflow_drops() const { return overflow_drops_; }
  uint64_t flushed_retrans() const { return flushed_retrans_; }

 private:
  struct KindState {
    uint64_t input_bytes = 0;
    int64_t first_input_time = -1;
    uint32_t input_kbps = 0;
    uint64_t buffered_bytes = 0;
  };

  size_t size_retrans_video() const {
    return queues_[kRetransmission].size() + queues_[kVideo].size();
  }
  void append(Kind kind, PacketEvent event);
  // Removes the front of a kind's queue, with its bookkeeping.
  PacketEvent take_front(Kind kind);
  // The event's number no longer waits as a retransmission.
  void forget_retransmission(const PacketEvent& event);

  uint32_t max_delay_;
  uint32_t last_calculation_ = 0;
  uint64_t video_limit_ = UINT64_MAX;
  KindState kinds_[kKindCount];
  std::deque<PacketEvent> queues_[kKindCount];
  // Sequence numbers of the retransmitted video packets that wait. Video
  // FlexFEC numbers belong to another stream and are not recorded.
  std::bitset<65536> queued_retrans_;
  // The same for audio answers (audio numbers are a stream of their own).
  std::bitset<65536> queued_audio_retrans_;
  uint64_t stale_drops_ = 0;
  uint64_t overflow_drops_ = 0;
  uint64_t flushed_retrans_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_GCC_PACER_QUEUE_H_
