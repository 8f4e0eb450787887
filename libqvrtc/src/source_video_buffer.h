// The frame assembler of the send side: the source channel writes every
// video packet of the caller into it; it groups them by RTP timestamp into
// Frames over its own 2048-slot packet store (closed by the marker, or for a
// sender that sets none by the next timestamp) and releases complete frames in
// timestamp order through its callback. Packets of frames already released
// are dropped as late; a newer key frame that completes releases itself and
// drops every older frame still waiting. When video stops flowing here (a run
// of late frames, or complete frames held back behind one that cannot
// complete) the stall callback asks for that key frame; after a run of late
// frames a key frame starts the timeline afresh, since the sender's clock
// went back.
//
//   SourceVideoBuffer buffer;
//   buffer.set_frame_complete_callback(qvutils::Function(channel, &Channel::on_frame_complete));
//   buffer.write_packet(packet);   // packets carry their codec
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_SOURCE_VIDEO_BUFFER_H_
#define LIBQVRTC_SRC_SOURCE_VIDEO_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class SourceVideoBuffer {
 public:
  static constexpr uint16_t kStoreSlots = 2048;
  // Frames waiting at most; beyond, the oldest is dropped unreleased (a
  // frame that never completes would otherwise hold back an endless queue).
  static constexpr size_t kMaxFrames = 1024;
  // Late frames in a row (distinct timestamps, none taken in between) that
  // mean the sender's clock went back rather than a stray duplicate.
  static constexpr int kLateRun = 2;
  // How far back (90 kHz ticks, 1 s) a late timestamp must lie to count
  // toward a run: packets of frames just released are strays, and two of
  // them must not throw away the frames waiting.
  static constexpr uint32_t kBackJump = 90000;
  // Complete frames waiting behind an incomplete oldest one that mean it
  // will not complete rather than a packet merely out of order.
  static constexpr size_t kHeldBack = 2;

  SourceVideoBuffer();
  ~SourceVideoBuffer();
  SourceVideoBuffer(const SourceVideoBuffer&) = delete;
  SourceVideoBuffer& operator=(const SourceVideoBuffer&) = delete;

  // Called with each released frame (a shared_ptr<Frame>).
  void set_frame_complete_callback(qvutils::Function callback) { frame_complete_ = callback; }
  // Called (no argument) on each late packet of a late run and on each frame
  // that completes held back; the listener limits its own rate.
  void set_stall_callback(qvutils::Function callback) { stall_ = callback; }
  void write_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // The stored packet of a sequence number, or an empty handle.
  qvutils::shared_ptr<RtpPacket> read_packet(uint16_t seq);
  // Forgets the frames, the store and the last released frame.
  void reset();
  // No packet is taken or read any more.
  void destroy() { destroyed_ = true; }

  size_t frame_count() const { return frames_.size(); }
  int32_t last_seq() const { return last_seq_; }
  int64_t last_timestamp() const { return last_timestamp_; }
  // Frames closed by the next timestamp because their sender set no marker.
  uint32_t unmarked_frames() const { return unmarked_frames_; }

 private:
  void on_frame_complete(const qvutils::shared_ptr<Frame>& frame);
  void frame_out(const qvutils::shared_ptr<Frame>& frame);
  // Whether a late packet is taken anyway as the key frame that restarts
  // the timeline; counts the late run.
  bool late_restarts(const RtpPacket& packet);
  bool held_back() const;
  void stalled() {
    if (stall_) stall_();
  }

  bool destroyed_ = false;
  RingBuffer store_{kStoreSlots};
  int32_t last_seq_ = -1;
  int64_t last_timestamp_ = -1;
  // Oldest first, by timestamp with wrap-around.
  std::deque<qvutils::shared_ptr<Frame>> frames_;
  qvutils::Function frame_complete_;
  qvutils::Function stall_;
  int late_run_ = 0;
  uint32_t late_timestamp_ = 0;
  uint32_t unmarked_frames_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_SOURCE_VIDEO_BUFFER_H_
