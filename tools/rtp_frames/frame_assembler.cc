/*
 * Groups packets into pending frames keyed by unwrapped timestamp and releases them from the front
 * of the map. Each packet of the chosen stream first updates the loss queue and the newest number,
 * then is stored or counted as late or repeated, and finally emit_ready looks at the head again.
 * Frames look their packets up in store_, so a packet is written there before its frame hears of
 * it.
 */
#include "tools/rtp_frames/frame_assembler.h"

#include <utility>

#include "libqvrtc/src/unsigned_compare.h"

namespace rtp_frames {

namespace {

constexpr uint8_t kH264PayloadType = 96;
constexpr uint8_t kH265PayloadType = 97;

}  // namespace

FrameAssembler::FrameAssembler(FrameSink sink) : sink_(std::move(sink)) {}

void FrameAssembler::add(const uint8_t* data, size_t len) {
  qvutils::shared_ptr<qvrtc::RtpPacket> packet = qvrtc::create_rtp_packet(data, len, false);
  if (!packet) {
    ++stats_.packets;
    ++stats_.refused;
    return;
  }
  add(packet);
}

int64_t FrameAssembler::unwrap(uint32_t timestamp) {
  // The signed difference handles wrap and reordering: from 0xFFFFFFF0 to 0x10 is +32, and an
  // older timestamp gives a negative step. The reference only moves forward; steps must stay below
  // half the 32-bit range.
  const int64_t unwrapped = last_unwrapped_ + static_cast<int32_t>(timestamp - last_timestamp_);
  if (unwrapped > last_unwrapped_) {
    last_unwrapped_ = unwrapped;
    last_timestamp_ = timestamp;
  }
  return unwrapped;
}

void FrameAssembler::add(const qvutils::shared_ptr<qvrtc::RtpPacket>& packet) {
  ++stats_.packets;
  const uint8_t pt = packet->payloadtype();
  if (pt != kH264PayloadType && pt != kH265PayloadType) {
    ++stats_.other;
    return;
  }
  if (!have_stream_) {
    have_stream_ = true;
    ssrc_ = packet->ssrc();
    codec_ = pt == kH264PayloadType ? QV_VIDEO_CODEC_H264 : QV_VIDEO_CODEC_H265;
    newest_seq_ = packet->seq();
    last_timestamp_ = packet->timestamp();
    last_unwrapped_ = packet->timestamp();
  } else if (packet->ssrc() != ssrc_ ||
             pt != (codec_ == QV_VIDEO_CODEC_H264 ? kH264PayloadType : kH265PayloadType)) {
    ++stats_.other;
    return;
  }
  packet->video_codec(codec_);
  const uint16_t seq = packet->seq();
  // Comes before the late and repeat checks, so the queue hears of every packet of the stream,
  // even those no frame takes.
  lost_.recv_packet(seq);
  if (qvrtc::latter<uint16_t>(newest_seq_, seq)) newest_seq_ = seq;

  const int64_t ts = unwrap(packet->timestamp());
  if (have_emitted_ && ts <= last_emitted_) {
    ++stats_.late;
  } else if (!store_.write(packet)) {
    ++stats_.repeats;
  } else {
    auto it = pending_.find(ts);
    if (it == pending_.end()) {
      it = pending_
               .try_emplace(ts, seq, packet->timestamp(),
                            qvrtc::Frame::Lookup(&store_, &qvrtc::RingBuffer::read))
               .first;
    }
    it->second.recv_packet(packet);
  }
  emit_ready();
}

void FrameAssembler::emit_ready() {
  while (!pending_.empty()) {
    const qvrtc::Frame& head = pending_.begin()->second;
    // The first frame is never in turn, since earlier packets may still arrive; it waits for the
    // window or flush().
    const bool in_turn = have_emitted_ && head.start_seq() == next_seq_ && head.complete();
    // The subtraction wraps: with an end of 65000 and a newest of 1600 the distance is 2136,
    // beyond 2048. The order test comes first because a head ending after the newest number would
    // also give a huge distance.
    const bool passed = qvrtc::latter<uint16_t>(head.end_seq(), newest_seq_) &&
                        static_cast<uint16_t>(newest_seq_ - head.end_seq()) > kWindow;
    // Only the head counts: a complete frame behind an unfinished one waits, which keeps the
    // timestamp order.
    if (!in_turn && !passed) return;
    emit_head();
  }
}

void FrameAssembler::emit_head() {
  // The node leaves the map but keeps the frame alive until the sink returns.
  auto node = pending_.extract(pending_.begin());
  const qvrtc::Frame& frame = node.mapped();
  ++stats_.frames;
  if (frame.complete()) ++stats_.complete;
  if (frame.key_frame()) ++stats_.key;
  have_emitted_ = true;
  next_seq_ = static_cast<uint16_t>(frame.end_seq() + 1);
  last_emitted_ = node.key();
  sink_(frame, codec_);
}

void FrameAssembler::flush() {
  while (!pending_.empty()) emit_head();
}

}  // namespace rtp_frames
