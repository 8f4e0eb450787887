#include "libqvrtc/src/video_buffer.h"

#include <algorithm>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/unsigned_compare.h"
#include "qvutils/check.h"

namespace qvrtc {

namespace {
// 90 kHz video clock: ticks per millisecond.
constexpr uint32_t kTicksPerMs = 90;
}  // namespace

bool FrameLatter::operator()(const qvutils::shared_ptr<Frame>& first,
                             const qvutils::shared_ptr<Frame>& second) const {
  return latter<uint32_t>(first->timestamp(), second->timestamp());
}

VideoBuffer::VideoBuffer()
    : ring_(qvutils::make_shared<RingBuffer>(kRingSlots)),
      lookup_(qvutils::weak_ptr<RingBuffer>(ring_), &RingBuffer::read) {}

void VideoBuffer::reset() {
  restart();
  ring_->reset();
  refusing_ = false;
  key_frame_needed_ = false;
}

void VideoBuffer::restart() {
  wait_key_frame_ = false;
  last_seq_ = -1;
  last_timestamp_ = 0;
  first_frame_ = true;
  lost_queue_.clear();
  frames_.clear();
}

bool VideoBuffer::take_key_frame_request() {
  const bool needed = key_frame_needed_;
  key_frame_needed_ = false;
  return needed;
}

void VideoBuffer::refuse(const RtpPacket& packet) {
  if (!refusing_) {
    refusing_ = true;
    refused_timestamp_ = packet.timestamp();
  } else if (packet.timestamp() != refused_timestamp_) {
    // A second frame refused in a row: the sender goes on with a stream we
    // cannot take, and retransmits none of it.
    key_frame_needed_ = true;
    refused_timestamp_ = packet.timestamp();
  }
}

bool VideoBuffer::write_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return false;
  const uint16_t seq = packet->seq();
  const uint32_t ts = packet->timestamp();
  if (last_seq_ != -1) {
    const auto last = static_cast<uint16_t>(last_seq_);
    if (latter<uint16_t>(seq, static_cast<uint16_t>(last + 1))) {
      QVRTC_LOG(5, "VideoBuffer::packet seq %u is less than last_seq %d", seq, last_seq_);
      // How far behind, across the wrap: a sender that restarts its numbers
      // below the last frame handed out is a new stream, not a late packet.
      if (static_cast<uint16_t>(last - seq) < kRestartDistance) {
        refuse(*packet);
        return false;
      }
      QVRTC_LOG(4, "VideoBuffer::packet seq %u is less than last_seq %d too large", seq, last_seq_);
      restart();
      key_frame_needed_ = true;
    }
  }
  lost_queue_.recv_packet(seq);
  if (!first_frame_ && ts - last_timestamp_ > kTimestampJump) {
    QVRTC_LOG(4, "VideoBuffer::packet timestamp %u too large than last %u", ts, last_timestamp_);
    restart();
    key_frame_needed_ = true;
    write_packet(packet);
    return true;
  }
  // A repeat of a stored packet: nothing new, and no sign of a broken stream.
  if (!ring_->write(packet)) return false;
  qvutils::shared_ptr<Frame> frame = find_frame(packet);
  if (!frame) {
    refuse(*packet);
    return false;
  }
  if (frame->complete()) return false;
  refusing_ = false;
  frame->recv_packet(packet);
  Frame::close_unmarked(
      *packet, frame, *ring_,
      [this](uint32_t timestamp) { return newest_frame_of(frames_, timestamp); },
      [this](const qvutils::shared_ptr<Frame>& closed) {
        // Counted and told: a sender without markers costs every frame a
        // frame interval of delay.
        if (unmarked_frames_++ % 1000 == 0) {
          QVRTC_LOG(2, "VideoBuffer::frame %u ~ %u closed by the next timestamp, no marker (%u)",
                    closed->start_seq(), closed->end_seq(), unmarked_frames_);
        }
        jump_to_key_frame(closed);
      });
  jump_to_key_frame(frame);
  return true;
}

void VideoBuffer::jump_to_key_frame(const qvutils::shared_ptr<Frame>& frame) {
  if (!frame->complete() || !frame->key_frame() || frames_.size() <= kJumpFrames ||
      frames_.front()->complete()) {
    return;
  }
  // Gone already when an earlier jump passed it.
  if (std::find(frames_.begin(), frames_.end(), frame) == frames_.end()) return;
  QVRTC_LOG(2, "VideoBuffer::jump to frame %u ~ %u\n", frame->start_seq(), frame->end_seq());
  while (frames_.front() != frame) frames_.pop_front();
  lost_queue_.discard_until(frame->start_seq());
}

qvutils::shared_ptr<Frame> VideoBuffer::find_frame(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (qvutils::shared_ptr<Frame> frame = newest_frame_of(frames_, packet->timestamp())) {
    return frame;
  }
  if (wait_key_frame_) {
    if (!packet->is_key_frame()) {
      QVRTC_LOG(1, "waiting key frame");
      return qvutils::shared_ptr<Frame>();
    }
    wait_key_frame_ = false;
  }
  return create_frame(packet);
}

qvutils::shared_ptr<Frame> VideoBuffer::create_frame(const qvutils::shared_ptr<RtpPacket>& packet) {
  const uint16_t seq = packet->seq();
  const uint32_t ts = packet->timestamp();
  if (frame_total_time() > kMaxSpanMs) {
    QVRTC_LOG(2, "VideoBuffer::discard frames, when recv packet seq %d, timestamp %u", seq, ts);
    discard_frames();
  }
  if (frames_.size() >= kMaxFrames) {
    QVRTC_LOG(2, "VideoBuffer::drop frame %u, %zu frames buffered", frames_.front()->timestamp(),
              frames_.size());
    pop_front_frame();
  }
  auto frame = qvutils::make_shared<Frame>(seq, ts, lookup_);
  // Kept sorted by inserting from the newest end: the order of a list whose
  // timestamps spread over the whole range is not transitive, so a full sort
  // of such a list would be undefined.
  auto at = frames_.end();
  while (at != frames_.begin() && FrameLatter()(frame, *(at - 1))) --at;
  frames_.insert(at, frame);
  QVRTC_LOG(5, "VideoBuffer::create frame start_seq: %d, timestamp: %u, is_key: %d",
            frame->start_seq(), frame->timestamp(), frame->key_frame() ? 1 : 0);
  return frame;
}

uint32_t VideoBuffer::frame_total_time() const {
  if (frames_.empty()) return 0;
  return (frames_.back()->timestamp() - frames_.front()->timestamp()) / kTicksPerMs;
}

void VideoBuffer::discard_frames() {
  size_t key = frames_.size();
  for (size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i]->key_frame()) {
      key = i;
      break;
    }
  }
  if (key == frames_.size() || key == 0) {
    wait_key_frame_ = true;
    return;
  }
  pop_front_frames(key);
}

void VideoBuffer::pop_front_frame() {
  QV_CHECK_TEXT(frames_.size() > 0, "frames_.size() > 0", "libqvrtc/src/video_buffer");
  const qvutils::shared_ptr<Frame>& front = frames_.front();
  if (front->key_frame()) lost_queue_.discard_until(front->start_seq());
  frames_.pop_front();
}

void VideoBuffer::pop_front_frames(size_t count) {
  for (size_t i = 0; i < count; ++i) pop_front_frame();
}

qvutils::shared_ptr<Frame> VideoBuffer::read_frame() {
  if (frames_.empty()) return qvutils::shared_ptr<Frame>();
  // Asked after every packet: the front is looked at in place, and taken only
  // when it goes.
  if (const Frame& front = *frames_.front(); front.complete()) {
    if (!first_frame_ && front.start_seq() != static_cast<uint16_t>(last_seq_ + 1) &&
        frames_.size() < kWaitFrames) {
      QVRTC_LOG(2, "VideoBuffer:frame jump seq %d, last_seq %d, frame size %d", front.start_seq(),
                last_seq_, static_cast<int>(frames_.size()));
      return qvutils::shared_ptr<Frame>();
    }
  } else {
    if (frames_.size() < kWaitFrames) return qvutils::shared_ptr<Frame>();
    size_t key = frames_.size();
    for (size_t i = frames_.size(); i-- > 0;) {
      if (frames_[i]->key_frame() && frames_[i]->complete()) {
        key = i;
        break;
      }
    }
    if (key == frames_.size()) return qvutils::shared_ptr<Frame>();
    QVRTC_LOG(2, "VideoBuffer:frame jump count %d", static_cast<int>(key));
    pop_front_frames(key);
  }
  qvutils::shared_ptr<Frame> frame = frames_.front();
  first_frame_ = false;
  last_seq_ = frame->end_seq();
  last_timestamp_ = frame->timestamp();
  pop_front_frame();
  return frame;
}

qvutils::shared_ptr<RtpPacket> VideoBuffer::read_packet(uint16_t seq) const {
  return ring_->read(seq);
}

void VideoBuffer::get_lost_seqs(uint32_t interval_ms, std::vector<uint16_t>& out) {
  lost_queue_.get_lost_seq(interval_ms, out);
}

}  // namespace qvrtc
