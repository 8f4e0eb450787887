/*
 * Keeps the reception figures of one channel and derives report values from them. recved_packet()
 * feeds sequence tracking and the sliding window, and interval_restart() turns that window into
 * the loss rate and jitter the getters return. recv_sr_packet() takes the peer's report, measures
 * the round trip and anchors the sender's RTP clock to the local tick. Until a first media packet
 * arrives, loss and jitter come from those reports instead.
 */
#include "libqvrtc/src/rtcp_stat.h"

#include <algorithm>

#include "libqvrtc/src/qv_log.h"
#include "libqvrtc/src/rtcp_packet.h"
#include "libqvrtc/src/unsigned_compare.h"

namespace qvrtc {
namespace {

// Upper bounds are inclusive: 10 ms falls in bucket 0, 10.5 in bucket 1, and everything above 500
// in bucket 6, so the histogram needs seven entries.
int RttBucket(double rtt_ms) {
  static constexpr double kUpperBounds[] = {10, 20, 50, 100, 250, 500};
  int bucket = 0;
  for (double bound : kUpperBounds) {
    if (rtt_ms <= bound) return bucket;
    ++bucket;
  }
  return bucket;
}

}  // namespace

RtcpStat::RtcpStat() : window_(kWindowDeferMs) { reset(); }

void RtcpStat::reset() {
  // -1 cannot be a 16-bit sequence number, so it marks that no packet has arrived.
  first_seq_ = -1;
  has_highest_ = false;
  highest_seq_ = 0;
  interval_packets_ = 0;
  last_interval_packets_ = 0;
  seq_cycles_ = 0;
  lsr_ = 0;
  rtt_stat_.reset();
  rtt_histogram_.fill(0);
  cumulative_lost_ = 0;
  last_rtt_ = 0;
  has_report_ = false;
  report_tick_ = 0;
  report_rtp_time_ = 0;
  lost_rate_ = 0;
  jitter_ = 0;
  window_.reset();
  // Without a frequency there is no RTP time extrapolation, so it has to be set again after a
  // reset.
  freq_ = 0;
}

void RtcpStat::recved_packet(uint16_t seq, uint32_t media_ms) {
  if (!has_highest_) {
    // Losses count from the first packet received, like every other figure.
    has_highest_ = true;
    highest_seq_ = seq;
    cumulative_lost_ = 0;
  } else if (latter(highest_seq_, seq)) {
    // The 16-bit cast makes the distance right across a wrap: from 65534 to 2 it is 4, which adds
    // 3 losses. A late packet does not come here, so a gap once counted stays counted.
    const uint16_t distance = static_cast<uint16_t>(seq - highest_seq_);
    cumulative_lost_ += distance - 1;
    // A later number that is numerically smaller has passed 65535.
    if (seq < highest_seq_) ++seq_cycles_;
    highest_seq_ = seq;
  }
  if (first_seq_ == -1) first_seq_ = seq;
  window_.onReceive(seq, media_ms, RtpTime::get_curtick());
  ++interval_packets_;
}

void RtcpStat::interval_restart() {
  if (first_seq_ == -1) return;
  StatResult result;
  // When the window gives no usable result, the previous loss rate and jitter stay in force, but
  // the packet counter below still rolls over.
  if (window_.calculate(RtpTime::get_curtick(), kWindowMs, result) && result.duration != 0) {
    QVRTC_LOG(5, "channel-id:%d, %s", channel_id_, result.dump().c_str());
    lost_rate_ = result.lost_ratio / 100.0f;
    // Averages with the previous value to smooth it: 40 followed by a reading of 20 gives 30.
    jitter_ = (jitter_ + result.jitter95) / 2;
    QVRTC_LOG(5, "channel-id:%d, jitter:%u", channel_id_, jitter_);
  }
  last_interval_packets_ = interval_packets_;
  interval_packets_ = 0;
}

uint8_t RtcpStat::lost_fraction() const {
  // A loss rate of 1.0 is 256/256: held as 255, not as its low byte 0.
  const int fraction = std::min(static_cast<int>(lost_rate_ * 256), 255);
  QVRTC_LOG(5, "channel-id:%d, rtcp lost:%f,%d", channel_id_, lost_rate_, fraction);
  return static_cast<uint8_t>(fraction);
}

uint32_t RtcpStat::get_jitter() const {
  QVRTC_LOG(5, "channel-id:%d, jitter:%u", channel_id_, jitter_);
  return jitter_;
}

int32_t RtcpStat::lost_count() const {
  return static_cast<int32_t>(std::clamp<int64_t>(cumulative_lost_, INT32_MIN, INT32_MAX));
}

int32_t RtcpStat::extend_max_seq() const {
  if (!has_highest_) return 0;
  // Wraps fill the upper 16 bits: one wrap and a highest number of 2 give 65538.
  return static_cast<int32_t>((uint32_t{seq_cycles_} << 16) | highest_seq_);
}

uint32_t RtcpStat::dlsr(const RtpNTPTime& /*now*/) const {
  if (!has_report_) return 0;
  // Unsigned subtraction stays correct when the millisecond tick wraps. An elapsed 500 ms becomes
  // 32768 units; the result saturates after 65536 seconds.
  const uint32_t elapsed_ms = RtpTime::get_curtick() - report_tick_;
  // 64 bits: 65536 units per second overflow 32 bits after 65 s.
  const uint64_t units = uint64_t{elapsed_ms} * 65536 / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(units, UINT32_MAX));
}

uint32_t RtcpStat::short_ntp_time(const RtpNTPTime& ntp) {
  // Keeps the middle 32 bits of the NTP time, 16 of seconds and 16 of fraction: 0x12345678 and
  // 0x9ABCDEF0 give 0x56789ABC.
  return ((ntp.get_msw() & 0xFFFF) << 16) | (ntp.get_lsw() >> 16);
}

void RtcpStat::recv_sr_packet(const RtcpSRPacket* sr) {
  lsr_ = short_ntp_time(sr->get_ntp_timestamp());
  const double rtt = calc_rtt(sr);
  const uint32_t now = RtpTime::get_curtick();
  uint32_t relative = 0;
  if (sr->get_rtp_timestamp() != 0 && freq_ > 0) {
    // The sender's RTP time when the report arrived: half a round trip later
    // than the report says.
    const uint64_t travel = static_cast<uint64_t>(rtt / 2 * freq_);
    // freq_ is in RTP units per millisecond: a 40 ms round trip at 90 adds 1800.
    relative = sr->get_rtp_timestamp() + static_cast<uint32_t>(travel);
  }
  if (first_seq_ == -1) {
    lost_rate_ = sr->get_fraction_lost() / 256.0f;
    jitter_ = sr->get_jitter();
    QVRTC_LOG(5, "channel-id:%d, get rtcp lost rate %f, jitter95 %u", channel_id_, lost_rate_,
              jitter_);
  }
  // Must run before the assignments below, since it compares this report with the previous one.
  if (has_report_ && freq_ > 0) {
    QVRTC_LOG(
        5, "timestamp diff %lu,tick diff %lu,rtt %f",
        static_cast<unsigned long>((relative - report_rtp_time_) / static_cast<uint32_t>(freq_)),
        static_cast<unsigned long>(now - report_tick_), rtt);
  }
  has_report_ = true;
  report_tick_ = now;
  report_rtp_time_ = relative;
  QVRTC_LOG(5, "channel-id:%d, recv sr packet tick:%u, relative_timestamp: %u, freq_:%d, rtt:%f",
            channel_id_, report_tick_, report_rtp_time_, freq_, rtt);
}

double RtcpStat::calc_rtt(const RtcpSRPacket* sr) {
  return calc_rtt(sr, short_ntp_time(RtpTime::current_time().get_ntp_time()));
}

double RtcpStat::calc_rtt(const RtcpSRPacket* sr, uint32_t now_short_ntp) {
  const uint32_t lsr = sr->get_lsr();
  // A zero LSR means the peer has no report of ours to refer to; the statistics are left
  // untouched.
  if (lsr == 0) return 0;
  const uint32_t dlsr = sr->get_dlsr();
  QVRTC_LOG(5, "now %lu lsr %lu dlsr %lu", static_cast<unsigned long>(now_short_ntp),
            static_cast<unsigned long>(lsr), static_cast<unsigned long>(dlsr));
  // In double precision from the three unsigned values: a report that claims
  // more delay than has passed gives 0, never a wrapped huge value.
  double rtt = (static_cast<double>(now_short_ntp) - lsr - dlsr) / 65536 * 1000;
  if (rtt < 0) rtt = 0;
  // A result clamped to 0 is recorded too. For example, now at 3 s, LSR at 1 s and a delay of 1.5
  // s give 500 ms.
  rtt_stat_.update(rtt);
  ++rtt_histogram_[RttBucket(rtt)];
  last_rtt_ = rtt;
  QVRTC_LOG(5, "rtt %f,max %f,min %f,mean %f m2 %f", rtt, rtt_stat_.max, rtt_stat_.min,
            rtt_stat_.mean, rtt_stat_.m2);
  return rtt;
}

uint32_t RtcpStat::get_relative_time() const {
  if (!has_report_ || freq_ <= 0) return 0;
  const uint32_t elapsed_ms = RtpTime::get_curtick() - report_tick_;
  // Wraps modulo 2^32 as RTP timestamps do. With 1000 at the report, 20 ms later at frequency 90
  // it returns 2800.
  return report_rtp_time_ + elapsed_ms * static_cast<uint32_t>(freq_);
}

}  // namespace qvrtc
