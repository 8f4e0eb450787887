// The elements of an RTCP compound packet and the transport-wide feedback
// message that the congestion controllers exchange with the channels.
//
//   RtcpPacket     common header (version 2, count/FMT, packet type, length)
//   RtcpSRPacket   sender report (PT 200) with exactly one report block
//   RtcpFBPacket   transport-layer feedback (PT 205): generic NACK (FMT 1) or
//                  transport-wide feedback (FMT 15, carried as a FeedbackMsg)
//   RtcpAppPacket  application-defined record (PT 204), written and read by
//                  the compound packet itself
// The picture loss indication (PT 206) has no state: RtcpPacket::build_pli.
//
// Every element builds into a byte range (buf, room) and parses from the
// packet's own bytes (buf, len). Build results are the byte count or a
// negative code: -13 no room for a fixed-size element, -8 no room for a
// feedback packet or nothing to report, -14 bad arguments. All multi-byte
// fields are big-endian.
#ifndef LIBQVRTC_SRC_RTCP_PACKET_H_
#define LIBQVRTC_SRC_RTCP_PACKET_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include "libqvrtc/src/rtp_time.h"

namespace qvrtc {

inline constexpr int kRtcpNoRoom = -13;
inline constexpr int kRtcpFeedbackNoRoom = -8;
inline constexpr int kRtcpBadArgument = -14;

// One packet of a transport-wide feedback. recv_time is in microseconds in a
// message handed to the builder (as the receive side records arrivals) and in
// milliseconds in a message produced by the parse (as the send side's
// feedback adapter consumes it).
struct FeedbackSample {
  uint16_t seq = 0;
  int64_t recv_time = 0;
};

// What a send channel hands its send congestion controller: a parsed
// transport-wide feedback (kinds bit kTransportFeedback) or the figures of a
// received report (kinds bit kReceiverReport). Consumers test `kinds` before
// reading the rest; every field of a default-made message is 0 or empty.
struct FeedbackMsg {
  static constexpr int32_t kReceiverReport = 2;
  static constexpr int32_t kTransportFeedback = 4;

  int32_t kinds = 0;
  // Filled by the send channel from its RTCP statistics (never negative).
  int32_t rtt_ms = 0;
  // Share of the covered packets reported as not received, x 256 (0 to 255).
  uint8_t tcc_fraction_lost = 0;
  // Fraction lost of the channel's RTCP statistics, x 256 (0 to 255).
  uint8_t rtcp_fraction_lost = 0;
  // Received packets in the feedback, or a report's sender packet count.
  int32_t packet_num = 0;
  uint16_t base_seq = 0;
  int64_t base_time_us = 0;
  std::vector<FeedbackSample> samples;
};

class RtcpPacket {
 public:
  static constexpr size_t kHeaderSize = 4;
  static constexpr size_t kPliSize = 12;

  RtcpPacket() = default;
  RtcpPacket(const RtcpPacket&) = default;
  RtcpPacket& operator=(const RtcpPacket&) = default;
  virtual ~RtcpPacket() = default;

  uint8_t get_packet_type() const { return packet_type_; }
  void set_packet_type(uint8_t packet_type) { packet_type_ = packet_type; }
  // Total bytes of the packet, a multiple of 4.
  uint16_t get_length() const { return length_; }
  void set_length(uint16_t length) { length_ = length; }
  // The 5-bit count field: report count of a report, FMT of a feedback packet.
  uint8_t get_fmt() const { return count_; }
  uint8_t get_rc() const { return count_; }
  void set_fmt(uint8_t fmt) { count_ = fmt; }

  // 4, or -13 when room < 4.
  int build_rtcp_header(uint8_t* buf, size_t room) const;
  // Refuses a version other than 2, a length beyond len (or beyond what the
  // 16-bit length record holds) and a padding bit on a packet that does not
  // end exactly at len.
  bool parse_rtcp_header(const uint8_t* buf, size_t len);
  // A picture loss indication with zero SSRC words: 12, or -13 unless
  // room > 12.
  static int build_pli(uint8_t* buf, size_t room);

 private:
  uint8_t packet_type_ = 0;
  uint16_t length_ = 0;
  uint8_t count_ = 0;
};

class RtcpSRPacket : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 200;
  static constexpr size_t kSize = 52;
  // Header, sender SSRC and sender info; the report block follows.
  static constexpr size_t kSenderInfoEnd = 28;

  RtcpSRPacket() : ntp_timestamp_(0, 0) {}

  void set_sender_ssrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  uint32_t get_sender_ssrc() const { return sender_ssrc_; }
  void set_ntp_timestamp(const RtpNTPTime& ntp) { ntp_timestamp_ = ntp; }
  const RtpNTPTime& get_ntp_timestamp() const { return ntp_timestamp_; }
  void set_rtp_timestamp(uint32_t timestamp) { rtp_timestamp_ = timestamp; }
  uint32_t get_rtp_timestamp() const { return rtp_timestamp_; }
  void set_sender_packet_count(uint32_t count) { sender_packet_count_ = count; }
  uint32_t get_sender_packet_count() const { return sender_packet_count_; }
  uint32_t get_sender_octet_count() const { return sender_octet_count_; }
  int32_t get_report_count() const { return report_count_; }

  void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
  uint32_t get_ssrc() const { return ssrc_; }
  void set_fraction_lost(uint8_t fraction_lost) { fraction_lost_ = fraction_lost; }
  uint8_t get_fraction_lost() const { return fraction_lost_; }
  double get_lost_rate() const { return fraction_lost_ / 256.0; }
  // Goes on the wire as its low 24 bits.
  void set_lost_packet_count(int32_t count) { lost_packet_count_ = count; }
  int32_t get_lost_packet_count() const { return lost_packet_count_; }
  void set_extended_highest_sequencenumber(uint32_t seq) { extended_highest_seq_ = seq; }
  uint32_t get_extended_highest_sequencenumber() const { return extended_highest_seq_; }
  void set_jitter(uint32_t jitter) { jitter_ = jitter; }
  uint32_t get_jitter() const { return jitter_; }
  void set_lsr(uint32_t lsr) { lsr_ = lsr; }
  uint32_t get_lsr() const { return lsr_; }
  void set_dlsr(uint32_t dlsr) { dlsr_ = dlsr; }
  uint32_t get_dlsr() const { return dlsr_; }

  // len is the packet's own length. The sender info is read only when the
  // packet holds it, the report block likewise; what is missing stays 0.
  bool parse(const uint8_t* buf, size_t len);
  // 52, or -13 when room < 52.
  ssize_t build(uint8_t* buf, size_t room);

 private:
  uint32_t sender_ssrc_ = 0;
  RtpNTPTime ntp_timestamp_;
  uint32_t rtp_timestamp_ = 0;
  uint32_t sender_packet_count_ = 0;
  uint32_t sender_octet_count_ = 0;
  int32_t report_count_ = 0;
  uint32_t ssrc_ = 0;
  uint8_t fraction_lost_ = 0;
  int32_t lost_packet_count_ = 0;
  uint32_t extended_highest_seq_ = 0;
  uint32_t jitter_ = 0;
  uint32_t lsr_ = 0;
  uint32_t dlsr_ = 0;
};

class RtcpFBPacket : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFmtNack = 1;
  static constexpr uint8_t kFmtTransportFeedback = 15;
  // Header and the two SSRC words.
  static constexpr size_t kFixedSize = 12;

  RtcpFBPacket() { set_packet_type(kPacketType); }

  void set_nack_seq(const std::vector<uint16_t>& seqs) { nack_seq_ = seqs; }
  void get_nack_seq(std::vector<uint16_t>& out) const { out = nack_seq_; }
  const std::vector<uint16_t>& nack_seq() const { return nack_seq_; }
  void set_tcc_seq(const FeedbackMsg& msg) { msg_ = msg; }
  void get_tcc_seq(FeedbackMsg& out) const { out = msg_; }
  const FeedbackMsg& tcc_msg() const { return msg_; }

  // FMT 1 reads the NACK list, FMT 15 the transport-wide feedback into the
  // message (sample times in ms); false for anything else or a refused FCI.
  bool parse(const uint8_t* buf, size_t len);
  // The packet length; -8 when it does not fit or a transport-wide feedback
  // has no sample; -14 for an FMT other than 1 and 15, a message whose
  // packet_num differs from its sample count, or a negative base time.
  ssize_t build(uint8_t* buf, size_t room);

 private:
  bool parse_transport_feedback(const uint8_t* fci, size_t len);

  std::vector<uint16_t> nack_seq_;
  FeedbackMsg msg_;
};

// An application-defined packet: the record that a compound packet builds and
// parses. At most kMaxDataSize data bytes are held.
struct RtcpAppPacket {
  static constexpr uint8_t kPacketType = 204;
  static constexpr size_t kFixedSize = 12;
  static constexpr size_t kMaxDataSize = 128;

  uint32_t ssrc;
  uint16_t app_type;
  uint16_t app_data_len;
  uint8_t app_data[kMaxDataSize];
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_RTCP_PACKET_H_
