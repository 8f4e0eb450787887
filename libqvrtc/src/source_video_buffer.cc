/*
 * Takes packets in any order, collects them into frames kept oldest first, and releases complete
 * frames from the front. write_packet() drops a packet no later than the last released timestamp
 * unless late_restarts() accepts it as a new start; a frame that completes goes to
 * on_frame_complete(), which releases it, lets it wait, or skips ahead to it if it is a key frame.
 * last_timestamp_, set by frame_out(), is the line between late and current.
 */
#include "libqvrtc/src/source_video_buffer.h"

#include <algorithm>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {

namespace {

// a before b when b's timestamp is later, with 32-bit wrap-around.
bool FrameLatter(const qvutils::shared_ptr<Frame>& a, const qvutils::shared_ptr<Frame>& b) {
  return latter<uint32_t>(a->timestamp(), b->timestamp());
}

}  // namespace

SourceVideoBuffer::SourceVideoBuffer() = default;
SourceVideoBuffer::~SourceVideoBuffer() = default;

qvutils::shared_ptr<RtpPacket> SourceVideoBuffer::read_packet(uint16_t seq) {
  if (destroyed_) return qvutils::shared_ptr<RtpPacket>();
  return store_.read(seq);
}

void SourceVideoBuffer::reset() {
  // Both fields are wider than the values they hold, so -1 can mean "nothing released yet" without
  // clashing with a real number.
  last_seq_ = -1;
  last_timestamp_ = -1;
  late_run_ = 0;
  frames_.clear();
  store_.reset();
}

bool SourceVideoBuffer::late_restarts(const RtpPacket& packet) {
  const uint32_t ts = packet.timestamp();
  // A repeat of the last released frame is a duplicate, not a run.
  if (ts == static_cast<uint32_t>(last_timestamp_)) return false;
  // Unsigned distance, so it holds across a wrap: with 1000000 released last, 950000 is 50000 back
  // and a stray, 900000 is 100000 back and counts.
  if (static_cast<uint32_t>(last_timestamp_) - ts < kBackJump) return false;
  // Packets of one late frame share a timestamp and count once, so a single old frame, however
  // many packets it has, cannot reach kLateRun.
  if (late_run_ == 0 || ts != late_timestamp_) {
    late_timestamp_ = ts;
    if (late_run_ < kLateRun) ++late_run_;
  }
  if (late_run_ < kLateRun) return false;
  if (!packet.is_key_frame()) {
    stalled();
    return false;
  }
  QVRTC_LOG(2, "SourceVideoBuffer::timestamps went back to %u (last %u): restart at a key frame",
            ts, static_cast<uint32_t>(last_timestamp_));
  // The waiting frames belong to the old timeline and would hold the new one.
  frames_.clear();
  // With no last timestamp the remaining packets of this key frame are no longer late and pass
  // write_packet() normally.
  last_timestamp_ = -1;
  return true;
}

bool SourceVideoBuffer::held_back() const {
  if (frames_.empty() || frames_.front()->complete()) return false;
  size_t complete = 0;
  for (auto it = frames_.begin() + 1; it != frames_.end(); ++it) {
    if ((*it)->complete() && ++complete >= kHeldBack) return true;
  }
  return false;
}

void SourceVideoBuffer::write_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (destroyed_ || !packet) return;
  const uint32_t ts = packet->timestamp();
  if (last_timestamp_ != -1 && !latter<uint32_t>(static_cast<uint32_t>(last_timestamp_), ts)) {
    QVRTC_LOG(4, "SourceVideoBuffer::seq %u too late timestamp %u,last timestamp %u",
              static_cast<unsigned>(packet->seq()), ts, static_cast<uint32_t>(last_timestamp_));
    if (!late_restarts(*packet)) return;
  }
  // Any packet taken in ends the late run.
  late_run_ = 0;
  // Stored before the frame sees it, since frames look their packets up by sequence number through
  // read_packet().
  store_.write(packet);
  qvutils::shared_ptr<Frame> frame = newest_frame_of(frames_, ts);
  if (!frame) {
    frame = qvutils::make_shared<Frame>(packet->seq(), ts,
                                        Frame::Lookup(this, &SourceVideoBuffer::read_packet));
    QVRTC_LOG(5, "SourceVideoBuffer::create frame start_seq: %d, timestamp: %u, is_key: %d",
              frame->start_seq(), ts, frame->key_frame() ? 1 : 0);
    // Into its place by timestamp: behind the newest frame that is earlier.
    // (Inserting keeps the walk bounded whatever the timestamps; a sort with
    // the wrap-around order could not promise that for hostile ones.)
    auto at = frames_.end();
    while (at != frames_.begin() && !FrameLatter(*(at - 1), frame)) --at;
    frames_.insert(at, frame);
    if (frames_.size() > kMaxFrames) {
      QVRTC_LOG(2, "SourceVideoBuffer::drop frame timestamp %u: %zu frames wait",
                frames_.front()->timestamp(), frames_.size());
      const bool dropped_self = frames_.front() == frame;
      frames_.pop_front();
      // The new frame was itself the oldest and is no longer queued, so its packet must not
      // complete it.
      if (dropped_self) return;
    }
  }
  frame->recv_packet(packet);
  Frame::close_unmarked(
      *packet, frame, store_,
      [this](uint32_t timestamp) { return newest_frame_of(frames_, timestamp); },
      [this, &frame](const qvutils::shared_ptr<Frame>& closed) {
        if (unmarked_frames_++ % 1000 == 0) {
          QVRTC_LOG(2,
                    "SourceVideoBuffer::frame %u ~ %u closed by the next timestamp, no marker (%u)",
                    closed->start_seq(), closed->end_seq(), unmarked_frames_);
        }
        // When the closed frame is the current one, the check after this call handles it, which
        // avoids releasing it twice.
        if (closed != frame && closed->complete()) on_frame_complete(closed);
      });
  // Released already when the older frame's release reached it.
  if (frame->complete() && std::find(frames_.begin(), frames_.end(), frame) != frames_.end()) {
    on_frame_complete(frame);
  }
}

// The frame must still be in the queue, and the handle passed in must not be the queue's own
// element, because that is erased before the frame is used.
void SourceVideoBuffer::on_frame_complete(const qvutils::shared_ptr<Frame>& frame) {
  if (frames_.front() == frame) {
    do {
      // A handle of its own keeps the frame alive once the queue has let go of it.
      const qvutils::shared_ptr<Frame> oldest = frames_.front();
      frames_.pop_front();
      frame_out(oldest);
    } while (!frames_.empty() && frames_.front()->complete());
    return;
  }
  if (!frame->key_frame()) {
    if (held_back()) stalled();
    return;
  }
  QVRTC_LOG(4, "SourceVideoBuffer::source buffer skip to key frame from %u to %u",
            static_cast<uint32_t>(last_seq_), static_cast<unsigned>(frame->start_seq()));
  // Everything older than the key frame goes unreleased; newer frames stay.
  auto key = std::find(frames_.begin(), frames_.end(), frame);
  frames_.erase(frames_.begin(), key + 1);
  frame_out(frame);
}

void SourceVideoBuffer::frame_out(const qvutils::shared_ptr<Frame>& frame) {
  QVRTC_LOG(5, "SourceVideoBuffer::source frame complete %u ~ %u size %lu",
            static_cast<unsigned>(frame->start_seq()), static_cast<unsigned>(frame->end_seq()),
            static_cast<unsigned long>(frame->size()));
  // The callback runs first, so during it last_seq() and last_timestamp() still describe the frame
  // before.
  if (frame_complete_) frame_complete_(frame);
  last_seq_ = frame->end_seq();
  last_timestamp_ = frame->timestamp();
}

}  // namespace qvrtc
