#include "libqvrtc/src/gcc/pace_sender.h"

#include <algorithm>
#include <utility>

#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {

bool pace_budget_enabled() {
  return QvrtcConfig::instance()->config().congestion_control.pace_budget_enabled;
}

}  // namespace

PaceSender::PaceSender(uint32_t max_delay_ms, int32_t priority)
    : queue_(max_delay_ms),
      charge_budget_(priority != 1),
      charge_(charge_budget_ && pace_budget_enabled()),
      last_transmit_(RtpTime::get_curtick()) {
  budget_.increase(kMinIntervalMs);
  update_video_limit();
}

void PaceSender::set_estimate_bitrate(uint32_t bps) {
  estimate_bps_ = bps;
  pacing_kbps_ = static_cast<uint32_t>(static_cast<float>(std::max(bps / 1000, min_kbps_)) * 1.2f);
  update_video_limit();
}

void PaceSender::set_bitrate_limits(uint32_t min_bps, uint32_t max_bps) {
  min_kbps_ = min_bps / 1000;
  pacing_kbps_ =
      static_cast<uint32_t>(static_cast<float>(std::max(estimate_bps_ / 1000, min_kbps_)) * 1.2f);
  max_kbps_ = static_cast<uint32_t>(max_bps * 4.0f / 1000);
  pacing_kbps_ = std::min(pacing_kbps_, max_kbps_);
  update_video_limit();
}

void PaceSender::update_video_limit() {
  // Each interval releases its allowance, or at least one packet; a packet
  // lives for the maximum delay plus one rate window before the stale drop.
  uint64_t per_interval = uint64_t{pacing_kbps_} * kMinIntervalMs / 8;
  if (max_kbps_ > 0)
    per_interval = std::min(per_interval, uint64_t{max_kbps_} * kMinIntervalMs / 8);
  per_interval = std::max(per_interval, kMaxPacketBytes);
  const uint64_t intervals =
      (uint64_t{queue_.max_delay_ms()} + PacerQueue::kRateWindowMs) / kMinIntervalMs;
  queue_.set_video_limit(per_interval * intervals);
}

bool PaceSender::insert_packet(uint16_t sequence_number, uint64_t size, int64_t enqueue_time,
                               qvutils::shared_ptr<RtpPacket> packet) {
  PacketEvent event;
  event.enqueue_time = enqueue_time;
  event.sequence_number = sequence_number;
  event.size = size;
  event.packet = std::move(packet);
  return queue_.push(std::move(event));
}

void PaceSender::try_transmit(uint32_t now, SendChannel* channel) {
  int32_t elapsed = static_cast<int32_t>(now - last_transmit_);
  if (elapsed < kMinIntervalMs) return;
  elapsed = std::min(elapsed, kMaxIntervalMs);

  queue_.calc_kbps(now);
  uint64_t audio = 0, retrans = 0, video = 0;
  queue_.get_buffer_bytes(&audio, &retrans, &video);

  uint64_t allowance = (uint64_t{pacing_kbps_} * static_cast<uint32_t>(elapsed)) >> 3;
  const uint64_t cap = (uint64_t{max_kbps_} * static_cast<uint32_t>(elapsed)) >> 3;
  // All waiting audio fits into the interval. Retransmissions and FEC do not
  // widen it: under heavy loss the answers to NACKs would otherwise go out at
  // whatever rate the peer asks for, beyond the estimate, and deepen the
  // congestion that lost the packets.
  allowance = std::max(allowance, audio);
  if (cap > 0) {
    allowance = std::min(allowance, cap);
    if (retrans / cap > 10) queue_.flush_retrans_buffer();
  }
  budget_.increase_by_bytes(static_cast<int32_t>(std::min<uint64_t>(allowance, INT32_MAX)));

  // Read once per interval: the switch is a process setting behind a lock.
  charge_ = charge_budget_ && pace_budget_enabled();
  while (!queue_.empty() && budget_.remaining() > 0) {
    PacketEvent event = queue_.pop_front();
    send(&event, channel);
  }
  last_transmit_ = now;
}

bool PaceSender::send(PacketEvent* event, SendChannel* channel) {
  if (send_callback_) send_callback_(event->sequence_number, std::move(event->packet), channel);
  if (charge_) budget_.use(static_cast<int32_t>(std::min<uint64_t>(event->size, INT32_MAX)));
  return true;
}

}  // namespace qvrtc
