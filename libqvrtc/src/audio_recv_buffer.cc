#include "libqvrtc/src/audio_recv_buffer.h"

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {

namespace {

struct Prebuffer {
  int32_t packets;
  int32_t clock_khz;
};

// Packets to buffer before the first goes out, and the RTP clock, by payload
// type; {0, 0} for types this system does not play.
Prebuffer prebuffer_of(uint8_t payload_type) {
  switch (payload_type) {
    case 0:
    case 8:
      return {6, 8};
    case 104:
      return {2, 16};
    case 105:
      return {6, 48};
    default:
      return {0, 0};
  }
}

}  // namespace

bool PacketLatter::operator()(const qvutils::shared_ptr<RtpPacket>& first,
                              const qvutils::shared_ptr<RtpPacket>& second) const {
  return latter<uint16_t>(first->seq(), second->seq());
}

AudioRecvBuffer::AudioRecvBuffer() : ring_(kRingSlots) {}

void AudioRecvBuffer::reset() {
  last_seq_ = -1;
  first_seq_ = -1;
  min_packets_ = 0;
  lost_queue_.clear();
  packets_.clear();
  ring_.reset();
  jitter_ = 0;
  last_tick_ = 0;
}

void AudioRecvBuffer::restart() {
  last_seq_ = -1;
  last_tick_ = 0;
  lost_queue_.clear();
  packets_.clear();
}

bool AudioRecvBuffer::recv_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  if (!packet) return false;
  const uint16_t seq = packet->seq();
  if (last_seq_ != -1) {
    const auto last = static_cast<uint16_t>(last_seq_);
    // Distances across the wrap: a stream whose numbers restart or jump over
    // 65535 is told from a late packet by how far it is, not by its sign.
    if (!latter<uint16_t>(last, seq)) {
      if (static_cast<uint16_t>(last - seq) < kRestartDistance) {
        QVRTC_LOG(5, "audio packet %lu too late", static_cast<unsigned long>(seq));
        return false;
      }
      QVRTC_LOG(4, "packet seq %u is less than last_seq %d too large", seq, last_seq_);
      restart();
    } else if (static_cast<uint16_t>(seq - last) > kJumpDistance) {
      QVRTC_LOG(2, "audio packet seq from %d jump to %d", last_seq_, seq);
      restart();
      first_seq_ = -1;
    }
  }
  if (!ring_.write(packet)) return false;
  if (first_seq_ < 0) first_seq_ = seq;
  if (min_packets_ == 0) {
    const Prebuffer prebuffer = prebuffer_of(packet->payloadtype());
    if (prebuffer.packets != 0) {
      min_packets_ = prebuffer.packets;
      clock_khz_ = prebuffer.clock_khz;
    }
  }
  lost_queue_.recv_packet(seq);

  // Sorted by inserting from the newest end (a full sort with an order that
  // is not transitive over the whole number range would be undefined).
  auto at = packets_.end();
  while (at != packets_.begin() && PacketLatter()(packet, *(at - 1))) --at;
  packets_.insert(at, packet);
  if (packets_.size() > kMaxPackets) {
    QVRTC_LOG(2, "AudioRecvBuffer::drop packet %u, %zu packets buffered", packets_.front()->seq(),
              packets_.size());
    packets_.pop_front();
  }
  const RtpPacket& oldest = *packets_.front();
  const RtpPacket& newest = *packets_.back();
  if (last_seq_ == -1) last_seq_ = static_cast<int32_t>(oldest.seq()) - 1;

  if (audio_diff_ == 0 && clock_khz_ > 0 && newest.timestamp() > oldest.timestamp() &&
      newest.seq() > oldest.seq()) {
    audio_diff_ = static_cast<int32_t>((newest.timestamp() - oldest.timestamp()) /
                                       ((newest.seq() - oldest.seq()) * uint32_t(clock_khz_)));
  }
  const uint32_t buffer_time =
      clock_khz_ > 0 ? (newest.timestamp() - oldest.timestamp()) / uint32_t(clock_khz_) : 0;
  const auto now = static_cast<int32_t>(RtpTime::get_curtick());
  const auto tick_diff =
      static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(last_tick_));
  QVRTC_LOG(
      4, "AudioRecvBuffer::try_pop_packet: buffer time %d, jitter %d, audio_diff %d, tick_diff %d",
      static_cast<int>(buffer_time), jitter_, audio_diff_, tick_diff);
  // Packets came further apart than one lasts while more than the jitter is
  // buffered: one more goes out, so that the buffer drains.
  const bool extra = last_tick_ != 0 && audio_diff_ > 0 && tick_diff > audio_diff_ &&
                     static_cast<int64_t>(buffer_time) > jitter_;
  if (try_pop_packet() && extra) try_pop_packet();
  last_tick_ = now;
  return true;
}

bool AudioRecvBuffer::try_pop_packet() {
  if (min_packets_ <= 0 || packets_.size() < static_cast<size_t>(min_packets_)) return false;
  const uint16_t oldest = packets_.front()->seq();
  const int span = static_cast<uint16_t>(packets_.back()->seq() - oldest);
  const auto next = static_cast<uint16_t>((last_seq_ & 0xFFFF) + 1);
  if (oldest == next || packets_.size() > static_cast<size_t>(kOverfullFactor * min_packets_) ||
      span > kMaxSpan || oldest == first_seq_) {
    pop_packet();
    return true;
  }
  return false;
}

void AudioRecvBuffer::pop_packet() {
  if (packets_.empty()) return;
  const qvutils::shared_ptr<RtpPacket> packet = packets_.front();
  last_seq_ = packet->seq();
  QVRTC_LOG(4, "AudioRecvBuffer::pop_packet %d ", last_seq_);
  if (ready_callback_) ready_callback_(packet);
  packets_.pop_front();
}

void AudioRecvBuffer::get_lost(uint32_t interval_ms, std::vector<uint16_t>& out) {
  if (packets_.empty() || packets_.front()->seq() == first_seq_) return;
  lost_queue_.discard_until(static_cast<uint16_t>(last_seq_));
  lost_queue_.get_lost_seq(interval_ms, out);
}

}  // namespace qvrtc
