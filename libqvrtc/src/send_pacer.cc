/*
 * Holds video, FEC and retransmitted packets in two queues and lets them out as long as the budget
 * accepts their size. A refusal sets waiting_, and from then on arrivals are only queued until the
 * budget's callback, on_got_budge(), clears the flag and drains again. The same callback opens a
 * new send loop, so loops advance with the refills. Beside this path, reported loss steps the
 * budget up or down, and a timer compares the input rate with the budget's bandwidth.
 */
#include "libqvrtc/src/send_pacer.h"

#include <algorithm>
#include <utility>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/qvrtc_config.h"
#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

namespace {

// The loss thresholds are doubles; the float rates are widened to meet them.
constexpr double kDecreaseLostRate = 0.1;
constexpr double kIncreaseLostRate = 0.02;
// Budget steps in either direction are at least this far apart.
constexpr uint32_t kAdaptSpacingMs = 500;
// Drops by the queue bound are logged at most this often.
constexpr uint32_t kDropLogMs = 1000;

bool pacing_on() { return QvrtcConfig::instance()->pacer_on(); }

}  // namespace

SendPacer::SendPacer(EventLoop* loop) : loop_(loop), budget_(loop) {
  budget_.set_free_callback(qvutils::Function(this, &SendPacer::on_got_budge));
}

SendPacer::~SendPacer() {
  if (stat_timer_) loop_->cancel_timer(stat_timer_);
}

void SendPacer::start() {
  // A repeated start() must not leave two rate-check timers running, as each would clear the byte
  // counts the other relies on.
  if (stat_timer_) loop_->cancel_timer(stat_timer_);
  stat_timer_ =
      loop_->run_every(kStatIntervalMs, qvutils::Function(this, &SendPacer::stat_sneding_bitrate));
  budget_.start();
}

void SendPacer::stop() {
  // waiting_ is left as it is: if it was set, packets arriving after the stop are queued and go
  // out only after a later start() brings a refill.
  if (stat_timer_) loop_->cancel_timer(stat_timer_);
  budget_.stop();
}

void SendPacer::set_bitrate(unsigned kbps) {
  bitrate_ = kbps;
  budget_.set_bitrate(kbps);
}

void SendPacer::set_lost_rate(float rate) {
  const uint32_t now = RtpTime::get_curtick();
  // Rates from 0.02 up to 0.1 change nothing. Each direction has its own tick, so an increase may
  // closely follow a decrease, but a decrease at tick 1000 blocks the next one through tick 1500.
  // A tick of 0 means no step yet, and the unsigned difference stays right when the clock wraps.
  if (static_cast<double>(rate) > kDecreaseLostRate) {
    if (last_decrease_tick_ == 0 || now - last_decrease_tick_ > kAdaptSpacingMs) {
      budget_.decrease();
      last_decrease_tick_ = now;
    }
  } else if (static_cast<double>(rate) < kIncreaseLostRate) {
    if (last_increase_tick_ == 0 || now - last_increase_tick_ > kAdaptSpacingMs) {
      budget_.increase();
      last_increase_tick_ = now;
    }
  }
}

void SendPacer::send_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  input_bytes_ += static_cast<uint32_t>(packet->len());
  if (!pacing_on()) {
    output(QV_DATA_VIDEO_RTP, packet);
    return;
  }
  // Stamping happens when the packet is queued, not when it leaves, so a packet that waits over
  // several refills still belongs to the loop it arrived in.
  loops_.send_video_packet(packet);
  queue_video(packet);
  // While waiting_ is set the budget is not asked again, so a small new packet cannot overtake
  // those already queued.
  if (!waiting_) interval_send();
}

void SendPacer::send_video_fec_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  input_bytes_ += static_cast<uint32_t>(packet->len());
  if (!pacing_on()) {
    output(QV_DATA_VIDEO_FLEXFEC, packet);
    return;
  }
  loops_.send_video_packet(packet);
  queue_video(packet);
  if (!waiting_) interval_send();
}

void SendPacer::resend_video_packet(const qvutils::shared_ptr<RtpPacket>& packet) {
  resend_bytes_ += static_cast<uint32_t>(packet->len());
  if (!pacing_on()) {
    output(QV_DATA_VIDEO_RTX, packet);
    return;
  }
  loops_.resend_video_packet(packet);
  // A packet requested again while its first retransmission is still queued goes out once. The
  // scan covers only the queue, so a number that has already left can be queued again.
  for (const auto& queued : resend_queue_) {
    if (queued->seq() == packet->seq()) return;
  }
  resend_queue_.push_back(packet);
  if (!waiting_) interval_send();
}

size_t SendPacer::queue_limit_bytes() const {
  // kbps times milliseconds gives bits: 2000 kbps over 2000 ms is 4000000 bits, or 500000 bytes.
  // The floor of 200 kbps keeps the limit at 50000 bytes or more.
  return static_cast<size_t>(std::max(bitrate_, kMinQueueKbps)) * kQueueMs / 8;
}

void SendPacer::queue_video(const qvutils::shared_ptr<RtpPacket>& packet) {
  video_queue_.push_back(packet);
  video_bytes_ += packet->len();
  const size_t limit = queue_limit_bytes();
  // The last packet is kept even if it alone exceeds the limit, so the queue is never emptied
  // here. The packet just added can itself be the victim when those before it all belong to key
  // frames.
  while (video_bytes_ > limit && video_queue_.size() > 1) {
    // The oldest packet of no key frame goes first: a key frame is what lets
    // the far end decode again. Only a queue of key-frame packets alone
    // loses its oldest one.
    auto victim = std::find_if(video_queue_.begin(), video_queue_.end(),
                               [](const auto& p) { return !p->is_key_frame(); });
    if (victim == video_queue_.end()) victim = video_queue_.begin();
    video_bytes_ -= (*victim)->len();
    video_queue_.erase(victim);
    ++dropped_packets_;
    ++dropped_since_log_;
  }
  const uint32_t now = RtpTime::get_curtick();
  // The count builds up between log lines and is cleared only when one is written, so drops held
  // back by the spacing appear in the next line.
  if (dropped_since_log_ != 0 &&
      (last_drop_log_tick_ == 0 || now - last_drop_log_tick_ >= kDropLogMs)) {
    QVRTC_LOG(2, "SendPacer: video queue over %lu bytes, dropped %lu packets",
              static_cast<unsigned long>(limit), static_cast<unsigned long>(dropped_since_log_));
    dropped_since_log_ = 0;
    last_drop_log_tick_ = now;
  }
}

void SendPacer::interval_send() {
  // Each packet leaves its queue (moved, not copied) before it goes out.
  while (!resend_queue_.empty()) {
    // A refusal ends only this loop. The video queue below is still tried, and waiting_ stays set
    // until the next refill whatever happens there.
    if (!budget_.use(static_cast<int>(resend_queue_.front()->len()))) {
      on_wait();
      break;
    }
    const qvutils::shared_ptr<RtpPacket> packet = std::move(resend_queue_.front());
    resend_queue_.pop_front();
    output(QV_DATA_VIDEO_RTX, packet);
  }
  while (!video_queue_.empty()) {
    if (!budget_.use(static_cast<int>(video_queue_.front()->len()))) {
      on_wait();
      break;
    }
    const qvutils::shared_ptr<RtpPacket> packet = std::move(video_queue_.front());
    video_queue_.pop_front();
    video_bytes_ -= packet->len();
    // Video and FEC alike: the channel takes the data type from the packet.
    output(QV_DATA_VIDEO_RTP, packet);
  }
}

void SendPacer::output(QvDataType type, const qvutils::shared_ptr<RtpPacket>& packet) {
  if (output_callback_) output_callback_(type, packet);
}

void SendPacer::on_wait() {
  waiting_ = true;
  waiting_size();
}

size_t SendPacer::waiting_size() {
  size_t resend = 0;
  for (const auto& p : resend_queue_) resend += p->len();
  QVRTC_LOG(5, "waiting size %lu,%lu", static_cast<unsigned long>(resend),
            static_cast<unsigned long>(video_bytes_));
  return resend + video_bytes_;
}

void SendPacer::on_got_budge() {
  loops_.new_loop();
  // The flag is cleared before draining because interval_send() sets it again if the new budget
  // also runs out.
  if (waiting_) {
    waiting_ = false;
    interval_send();
  }
}

void SendPacer::stat_sneding_bitrate() {
  // Bytes times 8 over 4000 ms gives kbps: 1200000 bytes make 2400. Retransmissions are not part
  // of this figure, but packets that bypass the queues with pacing off are.
  const uint32_t input_kbps = input_bytes_ * 8u / 4000u;
  if (static_cast<uint32_t>(budget_.get_bandwidth()) < input_kbps) abr_low();
  input_bytes_ = 0;
  resend_bytes_ = 0;
}

void SendPacer::abr_low() {
  // The fraction is cut off, so repeated calls give 2000, 1800, 1620. The budget is not changed
  // here, but queue_limit_bytes() shrinks with the new value.
  bitrate_ = static_cast<uint32_t>(bitrate_ * 0.9);
  if (abr_low_callback_) abr_low_callback_(static_cast<unsigned>(bitrate_));
}

}  // namespace qvrtc
