// One video frame: the RTP packets that share one timestamp, seen as a range
// of sequence numbers over the packet store of whoever built the frame. The
// frame holds no packet; it remembers which numbers of its range arrived,
// whether its opening and closing packets were seen, and fetches its packets
// through the store's lookup when asked.
//
//   RingBuffer store(1024);
//   auto frame = qvutils::make_shared<Frame>(p->seq(), p->timestamp(),
//       qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>(&store, &RingBuffer::read));
//   frame->recv_packet(p);                    // and every later packet of it
//   if (frame->complete()) frame->read_packets(packets);
//
// A key frame opens with its SPS packet (or an aggregation packet), a whole
// slice opens any frame, and any frame closes with its marker packet (so the
// slices of a many-slice picture make one frame); an H.265 BLA_N_LP picture
// (type 18) makes no key frame. For senders that set no marker at all, the
// owner closes a frame where the next timestamp begins (close_unmarked()), as
// a depacketiser closes an access unit on a new timestamp.
// Packets must carry their codec (RtpPacket::video_codec).
// Loop thread only.
#ifndef LIBQVRTC_SRC_FRAME_H_
#define LIBQVRTC_SRC_FRAME_H_

#include <stdint.h>

#include <deque>
#include <vector>

#include "libqvrtc/src/rtp_packet.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "qvutils/callback.h"
#include "qvutils/result_callback.h"
#include "qvutils/smart_ptr/shared_ptr.h"

namespace qvrtc {

class Frame {
 public:
  using Lookup = qvutils::ResultFunc<qvutils::shared_ptr<RtpPacket>>;

  // A range of `seq` alone, nothing seen yet: the creator adds the packet of
  // `seq` with recv_packet() right away.
  Frame(uint16_t seq, uint32_t timestamp, Lookup lookup);

  // Widest range a frame may span: less than half the sequence space, so
  // that the order of its numbers is never ambiguous.
  static constexpr uint16_t kMaxSpan = 32767;

  // Adds one packet of this timestamp. A packet that would stretch the range
  // beyond kMaxSpan numbers (a far-off or foreign number) is not taken: the
  // frame can no longer complete, and costs nothing more.
  void recv_packet(const qvutils::shared_ptr<RtpPacket>& packet);

  // Opening and closing packets seen, and every number between them.
  bool complete() const { return start_flag_ && end_flag_ && missing_count_ == 0 && !overrun_; }
  bool key_frame() const { return key_flag_; }
  uint16_t start_seq() const { return start_seq_; }
  uint16_t end_seq() const { return end_seq_; }
  uint32_t timestamp() const { return timestamp_; }
  uint64_t size() const { return size_; }
  int frame_rotate() const { return rotation_; }
  bool start_seen() const { return start_flag_; }
  bool end_seen() const { return end_flag_; }
  // Numbers of the range still missing, and a packet was refused for
  // stretching the range too far.
  uint32_t missing_count() const { return missing_count_; }
  bool overrun() const { return overrun_; }
  // The missing numbers, from the start of the range on.
  std::vector<uint16_t> missing() const;

  // `next_seq` holds a packet of another timestamp: when it follows this
  // frame's range directly, no packet of this frame can come after the range,
  // so the frame ends there as at a marker. True when that closed a frame
  // whose marker was not seen. The number right after the range is required:
  // across a gap the frame's marked packet may be the one lost.
  bool close_before(uint16_t next_seq);

  // Closes, for a sender that sets no marker, the frames that `packet` (just
  // added to `frame` and to `store`) shows to have ended: `frame` when the
  // number after the packet holds a later timestamp, and the frame before it
  // when the number before holds an earlier one; never on a fragment that
  // leaves its NAL unit open (the frame is broken, not ended). `find(timestamp)` gives the
  // owner's frame of a timestamp or an empty handle; `closed(frame)` is called
  // for each frame closed so, the older first.
  template <typename Store, typename Find, typename Closed>
  static void close_unmarked(const RtpPacket& packet, const qvutils::shared_ptr<Frame>& frame,
                             const Store& store, Find&& find, Closed&& closed);

  // Calls fn(shared_ptr<RtpPacket>) for each packet of the range that the
  // store still holds, from the start sequence on; numbers the store no
  // longer holds are skipped.
  void read(const qvutils::Function& fn) const;
  // The same walk, appending the packets.
  void read_packets(std::vector<qvutils::shared_ptr<RtpPacket>>& packets) const;

  // Set and read by the play channel (receive tick) and the receive channel
  // (frame id).
  void recv_tick(uint32_t tick) { recv_tick_ = tick; }
  uint32_t recv_tick() const { return recv_tick_; }
  void set_frame_id(uint16_t id) { frame_id_ = id; }
  uint16_t frame_id() const { return frame_id_; }

 private:
  uint16_t span() const { return static_cast<uint16_t>(end_seq_ - start_seq_); }
  bool arrived(uint16_t offset) const { return (arrived_[offset >> 6] >> (offset & 63)) & 1; }
  void mark(uint16_t offset) { arrived_[offset >> 6] |= uint64_t{1} << (offset & 63); }
  // Moves every arrival bit `by` places up: the range now starts earlier.
  void shift_up(uint16_t by, uint16_t new_span);
  void classify(const RtpPacket& packet);

  Lookup lookup_;
  // Bit i: number start + i arrived (or is the number the frame was made
  // with). The range is below half the sequence space, so each number has
  // one place and the missing count is exact.
  std::vector<uint64_t> arrived_;
  uint32_t missing_count_ = 0;
  uint16_t start_seq_;
  uint16_t end_seq_;
  uint32_t timestamp_;
  bool key_flag_ = false;
  bool start_flag_ = false;
  bool end_flag_ = false;
  bool overrun_ = false;
  uint64_t size_ = 0;
  uint32_t recv_tick_ = 0;
  uint16_t frame_id_ = 0;
  int rotation_ = 0;
};

// The newest of `frames` with timestamp `ts` (a packet's frame is usually the
// newest), or an empty handle.
inline qvutils::shared_ptr<Frame> newest_frame_of(
    const std::deque<qvutils::shared_ptr<Frame>>& frames, uint32_t ts) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if ((*it)->timestamp() == ts) return *it;
  }
  return qvutils::shared_ptr<Frame>();
}

template <typename Store, typename Find, typename Closed>
void Frame::close_unmarked(const RtpPacket& packet, const qvutils::shared_ptr<Frame>& frame,
                           const Store& store, Find&& find, Closed&& closed) {
  const uint16_t seq = packet.seq();
  const uint32_t ts = packet.timestamp();
  // The frame before first: it is the older of the two. A marked packet has
  // ended its frame already, so a marking sender costs one store read here.
  if (const RtpPacket* before = store.find(static_cast<uint16_t>(seq - 1));
      before && !before->marker() && latter<uint32_t>(before->timestamp(), ts) &&
      (!before->is_fu() || before->is_fu_end())) {
    if (auto older = find(before->timestamp()); older && older->close_before(seq)) closed(older);
  }
  if (packet.marker() || (packet.is_fu() && !packet.is_fu_end())) return;
  if (const RtpPacket* after = store.find(static_cast<uint16_t>(seq + 1));
      after && latter<uint32_t>(ts, after->timestamp()) && find(after->timestamp()) &&
      frame->close_before(static_cast<uint16_t>(seq + 1))) {
    closed(frame);
  }
}

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FRAME_H_
