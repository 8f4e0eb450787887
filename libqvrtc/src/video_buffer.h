// The video half of a receive channel's packet handling: every received video
// packet of one stream is stored once, in a ring addressed by sequence number;
// packets are grouped into frames by RTP timestamp (closed by the marker, or
// for a sender that sets none by the next timestamp), the frames kept in playout
// order and handed out one at a time when they may be played. The buffer
// gives up on missing packets by itself: it restarts on large sequence or
// timestamp jumps, skips forward to a key frame when the oldest frame cannot
// complete, and drops old frames when more than 10 s are buffered. Its lost
// queue lists the numbers still worth a NACK.
//
//   VideoBuffer buffer;
//   if (buffer.write_packet(packet)) {
//     if (auto frame = buffer.read_frame()) play(frame);  // one read per packet
//   }
//   if (buffer.take_key_frame_request()) request_idr();
//
// Frames handed out read their packets back from the ring through a weak
// reference: a frame that outlives its buffer reads nothing.
//
// Loop thread only.
#ifndef LIBQVRTC_SRC_VIDEO_BUFFER_H_
#define LIBQVRTC_SRC_VIDEO_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "libqvrtc/src/frame.h"
#include "libqvrtc/src/lost_queue.h"
#include "libqvrtc/src/ring_buffer.h"
#include "libqvrtc/src/rtp_packet.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

// Playout order of frames: true when the second frame's timestamp is later
// than the first's (32-bit wrap-around).
struct FrameLatter {
  bool operator()(const qvutils::shared_ptr<Frame>& first,
                  const qvutils::shared_ptr<Frame>& second) const;
};

class VideoBuffer {
 public:
  static constexpr uint16_t kRingSlots = 4096;
  // A packet this far or farther behind the last frame handed out restarts
  // the buffer; nearer, it is refused.
  static constexpr uint16_t kRestartDistance = 201;
  // A timestamp more than this past the last frame handed out (50 s at
  // 90 kHz) restarts the buffer.
  static constexpr uint32_t kTimestampJump = 4500000;
  // A completed key frame skips the older frames when more are buffered.
  static constexpr size_t kJumpFrames = 3;
  // The oldest frame waits (for a gap before it, or for its own packets)
  // while fewer frames are buffered.
  static constexpr size_t kWaitFrames = 5;
  // Buffered span beyond which old frames are discarded.
  static constexpr uint32_t kMaxSpanMs = 10000;
  // More frames than packet slots cannot all be read back: the oldest goes.
  static constexpr size_t kMaxFrames = kRingSlots;

  VideoBuffer();
  VideoBuffer(const VideoBuffer&) = delete;
  VideoBuffer& operator=(const VideoBuffer&) = delete;

  // Back to the fresh state with an empty ring.
  void reset();
  // Takes one received video packet. True when it joined a frame (or made
  // the buffer restart on a timestamp jump); false when it was refused as
  // old, repeated, for a complete frame, or while waiting for a key frame.
  bool write_packet(const qvutils::shared_ptr<RtpPacket>& packet);
  // The next frame to play, removed from the buffer, or an empty handle.
  qvutils::shared_ptr<Frame> read_frame();
  // The stored packet of this sequence number, or an empty handle.
  qvutils::shared_ptr<RtpPacket> read_packet(uint16_t seq) const;
  // Appends at most 20 numbers due for a retransmission request.
  void get_lost_seqs(uint32_t interval_ms, std::vector<uint16_t>& out);

  // True once after the buffer restarted or refused packets of more than one
  // frame in a row: the stream cannot go on without a key frame, and the
  // sender, whose refused packets are never asked for again, has to be told.
  bool take_key_frame_request();

  // For the channel's log, tools and tests.
  size_t frame_count() const { return frames_.size(); }
  const std::deque<qvutils::shared_ptr<Frame>>& frames() const { return frames_; }
  const LostQueue& lost_queue() const { return lost_queue_; }
  bool waiting_key_frame() const { return wait_key_frame_; }
  int32_t last_seq() const { return last_seq_; }
  // Frames closed by the next timestamp because their sender set no marker.
  uint32_t unmarked_frames() const { return unmarked_frames_; }
  uint32_t last_timestamp() const { return last_timestamp_; }
  // Newest minus oldest buffered timestamp in ms, across the wrap.
  uint32_t frame_total_time() const;

 private:
  // Back to fresh (frames and lost list dropped, ring kept).
  void restart();
  // A refused packet: part of a run that asks for a key frame once it spans
  // more than one frame.
  void refuse(const RtpPacket& packet);
  // A complete key frame, with frames before it that cannot complete, drops them.
  void jump_to_key_frame(const qvutils::shared_ptr<Frame>& frame);
  qvutils::shared_ptr<Frame> find_frame(const qvutils::shared_ptr<RtpPacket>& packet);
  qvutils::shared_ptr<Frame> create_frame(const qvutils::shared_ptr<RtpPacket>& packet);
  void discard_frames();
  void pop_front_frame();
  // Removes the frames older than frames_[index].
  void pop_front_frames(size_t count);

  std::deque<qvutils::shared_ptr<Frame>> frames_;
  // Shared so that the frames' lookups can reach it weakly.
  qvutils::shared_ptr<RingBuffer> ring_;
  Frame::Lookup lookup_;
  LostQueue lost_queue_;
  bool wait_key_frame_ = false;
  int32_t last_seq_ = -1;
  uint32_t last_timestamp_ = 0;
  bool first_frame_ = true;
  // The run of refused packets since the last accepted one.
  bool refusing_ = false;
  uint32_t refused_timestamp_ = 0;
  bool key_frame_needed_ = false;
  uint32_t unmarked_frames_ = 0;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_VIDEO_BUFFER_H_
