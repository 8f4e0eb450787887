// RTCP statistics of one media stream of a channel (each receive and send
// channel holds one for video and one for audio).
//
// A receive channel feeds every received RTP packet (recved_packet) and closes
// an interval at each report (interval_restart); the object then supplies the
// report block: fraction lost, cumulative lost, extended highest sequence
// number, jitter, LSR and DLSR. Loss and jitter come from the receive window
// (ReceiveStat over 1000 ms evaluated 3000 ms late), jitter in ms.
//
// A send channel's object sees no packets: each received sender report hands
// it the far receiver's fraction lost and jitter. Either side measures the
// round-trip time from the LSR/DLSR of each report it takes.
//
// Loop thread only; no lock.
#ifndef LIBQVRTC_SRC_RTCP_STAT_H_
#define LIBQVRTC_SRC_RTCP_STAT_H_

#include <stdint.h>

#include <array>

#include "libqvrtc/src/math_stat.h"
#include "libqvrtc/src/rtp_time.h"
#include "libqvrtc/src/simple_receive_stat.h"

namespace qvrtc {

class RtcpSRPacket;

class RtcpStat {
 public:
  static constexpr unsigned kWindowDeferMs = 3000;
  static constexpr unsigned kWindowMs = 1000;
  // RTT histogram: samples up to 10, 20, 50, 100, 250, 500 ms and above 500 ms,
  // then one word that stays 0.
  static constexpr int kRttBuckets = 7;
  using RttHistogram = std::array<uint32_t, kRttBuckets + 1>;

  RtcpStat();
  // Back to the state of construction; the channel id stays.
  void reset();

  void set_channel_id(int channel_id) { channel_id_ = channel_id; }
  // RTP clock in ticks per millisecond (90 video; 8, 16 or 48 audio); 0 unknown.
  void set_freq(int freq) { freq_ = freq; }
  int get_freq() const { return freq_; }

  // One received RTP packet; media_ms is its RTP timestamp / freq.
  void recved_packet(uint16_t seq, uint32_t media_ms);
  // Closes a report interval: loss rate and jitter from the receive window
  // when it yields a result; nothing before the first packet.
  void interval_restart();

  // Loss rate x 256 for a report block, 255 at most (logs).
  uint8_t lost_fraction() const;
  float lost_rate() const { return lost_rate_; }
  // ms (logs).
  uint32_t get_jitter() const;
  int32_t lost_count() const;
  // cycles x 65536 + highest sequence number; 0 before the first packet.
  int32_t extend_max_seq() const;
  // Packets of the last closed interval.
  const uint32_t& recved_count() const { return last_interval_packets_; }
  uint32_t lsr() const { return lsr_; }
  // Delay since the last sender report in 1/65536 s, measured with the tick;
  // 0 before one. The argument is not used.
  uint32_t dlsr(const RtpNTPTime& now) const;

  // Takes a received sender report: keeps its LSR and arrival tick, measures
  // the RTT and, without packets of its own, takes its loss and jitter.
  void recv_sr_packet(const RtcpSRPacket* sr);
  // The RTT measurement of recv_sr_packet against the current NTP time; 0
  // (and no sample) when the report carries no LSR.
  double calc_rtt(const RtcpSRPacket* sr);
  // The same at a given "now" in compact NTP (middle 32 bits).
  double calc_rtt(const RtcpSRPacket* sr, uint32_t now_short_ntp);
  // The middle 32 bits of an NTP time.
  static uint32_t short_ntp_time(const RtpNTPTime& ntp);

  // Mean RTT, ms; 0 before the first sample.
  float get_rtt() const { return static_cast<float>(rtt_stat_.mean); }
  float get_last_rtt() const { return static_cast<float>(last_rtt_); }
  const MathStat<double>& rtt_stat() const { return rtt_stat_; }
  const RttHistogram& rtt_histogram() const { return rtt_histogram_; }
  // The remote sender's RTP time now, from its last report; 0 before one or
  // while the clock is unknown.
  uint32_t get_relative_time() const;

 private:
  int channel_id_ = 0;
  int32_t first_seq_;
  bool has_highest_;
  uint16_t highest_seq_;
  uint16_t interval_packets_;
  uint32_t last_interval_packets_;
  uint16_t seq_cycles_;
  uint32_t lsr_;
  MathStat<double> rtt_stat_;
  RttHistogram rtt_histogram_;
  // 64 bits so that a hostile sequence cannot overflow it; reported in 32.
  int64_t cumulative_lost_;
  double last_rtt_;
  bool has_report_;
  uint32_t report_tick_;
  uint32_t report_rtp_time_;
  float lost_rate_;
  uint32_t jitter_;
  ReceiveStat window_;
  int freq_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTCP_STAT_H_
