// The audio half of a receive channel's packet handling: received audio
// packets of one stream are checked for lateness and repeats, kept in
// sequence order and handed, one at a time and in order, to the packet-ready
// callback once a small prebuffer has built up (6 packets for G.711 and Opus,
// 2 for AAC; nothing for other payload types). A missing packet is waited for
// until the buffer is over-full or spans more than 200 numbers; meanwhile its
// lost queue lists it for NACK requests. When packets arrive further apart
// than one packet lasts while more than the jitter is buffered, one extra
// packet goes out to drain the buffer.
//
//   AudioRecvBuffer buffer;
//   buffer.set_packet_ready_callback(qvutils::Function(this, &Channel::pop_audio_packet));
//   if (!buffer.recv_packet(packet)) return;  // late or repeated
//
// Loop thread only; the callback must not call back into the buffer.
#ifndef LIBQVRTC_SRC_AUDIO_RECV_BUFFER_H_
#define LIBQVRTC_SRC_AUDIO_RECV_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "libqvrtc/src/lost_queue.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

// Order of the packet list: true when the second packet's sequence number is
// later than the first's (16-bit wrap-around).
struct PacketLatter {
  bool operator()(const qvutils::shared_ptr<RtpPacket>& first,
                  const qvutils::shared_ptr<RtpPacket>& second) const;
};

class AudioRecvBuffer {
 public:
  static constexpr uint16_t kRingSlots = 512;
  // A packet this far or farther behind the last one handed out restarts
  // the buffer; nearer (or equal), it is refused as late.
  static constexpr uint16_t kRestartDistance = 201;
  // A packet more than this far ahead of the last one handed out restarts it.
  static constexpr uint16_t kJumpDistance = 500;
  // Over-full above this many prebuffers: the oldest goes out, hole or not.
  static constexpr int kOverfullFactor = 25;
  // A wider buffered span releases the oldest packet.
  static constexpr int kMaxSpan = 200;
  // More packets than slots cannot be stored apart (a stream that never
  // releases, or repeats numbers with new timestamps): the oldest is dropped.
  static constexpr size_t kMaxPackets = kRingSlots;

  AudioRecvBuffer();
  AudioRecvBuffer(const AudioRecvBuffer&) = delete;
  AudioRecvBuffer& operator=(const AudioRecvBuffer&) = delete;

  // Called with each packet handed out (a shared_ptr<RtpPacket>).
  void set_packet_ready_callback(qvutils::Function callback) { ready_callback_ = callback; }
  void set_jitter(int32_t ms) { jitter_ = ms; }
  // Empty, the prebuffer unknown again; the packet duration and the clock
  // are kept. The jitter has to be set again.
  void reset();
  // Takes one packet and hands out zero, one or two. False when it was
  // refused as late or repeated.
  bool recv_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // The stored packet of this sequence number, or an empty handle.
  qvutils::shared_ptr<RtpPacket> read_packet(uint16_t seq) const { return ring_.read(seq); }
  // Appends at most 20 numbers due for a retransmission request; none before
  // the first packet has been handed out.
  void get_lost(uint32_t interval_ms, std::vector<uint16_t>& out);

  // For tools and tests.
  size_t size() const { return packets_.size(); }
  const std::deque<qvutils::shared_ptr<RtpPacket>>& packets() const { return packets_; }
  const LostQueue& lost_queue() const { return lost_queue_; }
  int32_t last_seq() const { return last_seq_; }
  int32_t first_seq() const { return first_seq_; }
  int32_t min_packets() const { return min_packets_; }
  int32_t clock_khz() const { return clock_khz_; }
  int32_t audio_diff() const { return audio_diff_; }
  int32_t jitter() const { return jitter_; }

 private:
  // The list and the lost queue emptied, the last number forgotten.
  void restart();
  bool try_pop_packet();
  void pop_packet();

  std::deque<qvutils::shared_ptr<RtpPacket>> packets_;
  LostQueue lost_queue_;
  qvutils::Function ready_callback_;
  int32_t last_seq_ = -1;
  int32_t first_seq_ = -1;
  int32_t min_packets_ = 0;
  RingBuffer ring_;
  int32_t jitter_ = 0;
  int32_t clock_khz_ = 0;
  int32_t audio_diff_ = 0;
  int32_t last_tick_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_AUDIO_RECV_BUFFER_H_
