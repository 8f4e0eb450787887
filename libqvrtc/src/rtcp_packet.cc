/*
 * Encodes and decodes the RTCP elements that a compound packet is made of. Parsing checks the
 * common header first and then reads the body within the packet's length, while building sets the
 * length, type and count before writing the header from them. Feedback bodies are delegated to
 * NackCompoundPacket or TransportFeedback, chosen by the FMT, and this code adds the 12 fixed
 * bytes in front of them.
 */
#include "libqvrtc/src/rtcp_packet.h"

#include <string.h>

#include <algorithm>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/nack_packet.h"
#include "libqvrtc/src/tcc_compound_packet.h"

namespace qvrtc {
namespace {

constexpr uint8_t kVersionBits = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
// The low five bits of the first byte; the version takes the top two and the padding bit sits
// between them.
constexpr uint8_t kCountMask = 0x1F;
constexpr uint8_t kPliType = 206;
constexpr uint8_t kPliFmt = 1;

inline uint32_t Read32(const uint8_t* p) { return ByteReader<uint32_t>::ReadBigEndian(p); }
inline void Write32(uint8_t* p, uint32_t v) { ByteWriter<uint32_t>::WriteBigEndian(p, v); }

}  // namespace

// ---- RtcpPacket ----

int RtcpPacket::build_rtcp_header(uint8_t* buf, size_t room) const {
  if (room < kHeaderSize) return kRtcpNoRoom;
  // The mask keeps a count above 31 from spilling into the padding and version bits.
  buf[0] = static_cast<uint8_t>(kVersionBits | (count_ & kCountMask));
  buf[1] = packet_type_;
  // The wire counts 32-bit words minus one, so 52 bytes become 12. length_ must already be set:
  // its default of 0 would be written as 65535.
  ByteWriter<uint16_t>::WriteBigEndian(buf + 2, static_cast<uint16_t>(length_ / 4 - 1));
  return static_cast<int>(kHeaderSize);
}

bool RtcpPacket::parse_rtcp_header(const uint8_t* buf, size_t len) {
  if (len < kHeaderSize) return false;
  if ((buf[0] >> 6) != 2) return false;
  // Computed in size_t because the field can describe up to 262144 bytes, more than length_ can
  // hold. The limit below makes 65532 the longest packet accepted.
  const size_t length = (size_t{ByteReader<uint16_t>::ReadBigEndian(buf + 2)} + 1) * 4;
  if (length > len || length > UINT16_MAX) return false;
  if ((buf[0] & kPaddingBit) != 0 && length != len) return false;
  // Members change only after every check has passed, so a refused header leaves the object as it
  // was.
  count_ = buf[0] & kCountMask;
  packet_type_ = buf[1];
  length_ = static_cast<uint16_t>(length);
  return true;
}

int RtcpPacket::build_pli(uint8_t* buf, size_t room) {
  // Strict, like the application packet check in the compound: a PLI does not fill the buffer to
  // its last byte.
  if (room <= kPliSize) return kRtcpNoRoom;
  buf[0] = kVersionBits | kPliFmt;
  buf[1] = kPliType;
  buf[2] = 0;
  buf[3] = kPliSize / 4 - 1;
  // Neither SSRC is known to the sender of a PLI here; receivers ignore them.
  memset(buf + 4, 0, 8);
  return static_cast<int>(kPliSize);
}

// ---- RtcpSRPacket ----

bool RtcpSRPacket::parse(const uint8_t* buf, size_t len) {
  if (!parse_rtcp_header(buf, len)) return false;
  report_count_ = get_rc();
  const size_t length = get_length();
  // The two size tests are separate so that a 28-byte report without a block still yields its
  // sender info. Only the first report block is read, even when report_count_ is higher.
  if (length >= kSenderInfoEnd) {
    sender_ssrc_ = Read32(buf + 4);
    ntp_timestamp_ = RtpNTPTime(Read32(buf + 8), Read32(buf + 12));
    rtp_timestamp_ = Read32(buf + 16);
    sender_packet_count_ = Read32(buf + 20);
    sender_octet_count_ = Read32(buf + 24);
  }
  if (length >= kSize) {
    ssrc_ = Read32(buf + 28);
    fraction_lost_ = buf[32];
    // The loss figures share one word: byte 32 is the fraction, bytes 33 to 35 the signed count.
    lost_packet_count_ = ByteReader<int32_t, 3>::ReadBigEndian(buf + 33);
    extended_highest_seq_ = Read32(buf + 36);
    jitter_ = Read32(buf + 40);
    lsr_ = Read32(buf + 44);
    dlsr_ = Read32(buf + 48);
  }
  return true;
}

ssize_t RtcpSRPacket::build(uint8_t* buf, size_t room) {
  if (room < kSize) return kRtcpNoRoom;
  set_length(kSize);
  set_packet_type(kPacketType);
  // The count is fixed at one because the block is always written, zeros included; report_count_
  // from an earlier parse plays no part.
  set_fmt(1);
  build_rtcp_header(buf, room);
  Write32(buf + 4, sender_ssrc_);
  Write32(buf + 8, ntp_timestamp_.get_msw());
  Write32(buf + 12, ntp_timestamp_.get_lsw());
  Write32(buf + 16, rtp_timestamp_);
  Write32(buf + 20, sender_packet_count_);
  Write32(buf + 24, sender_octet_count_);
  Write32(buf + 28, ssrc_);
  buf[32] = fraction_lost_;
  ByteWriter<int32_t, 3>::WriteBigEndian(buf + 33, lost_packet_count_);
  Write32(buf + 36, extended_highest_seq_);
  Write32(buf + 40, jitter_);
  Write32(buf + 44, lsr_);
  Write32(buf + 48, dlsr_);
  return static_cast<ssize_t>(kSize);
}

// ---- RtcpFBPacket ----

bool RtcpFBPacket::parse(const uint8_t* buf, size_t len) {
  // len must be the packet's own length, as the compound passes it: the extent of the feedback
  // body is taken from len, not from the header. The two SSRC words are skipped.
  if (len < kFixedSize) return false;
  if (!parse_rtcp_header(buf, len)) return false;
  switch (get_fmt()) {
    case kFmtNack:
      return NackCompoundPacket::parse(buf + kFixedSize, len - kFixedSize, nack_seq_);
    case kFmtTransportFeedback:
      return parse_transport_feedback(buf + kFixedSize, len - kFixedSize);
    default:
      return false;
  }
}

bool RtcpFBPacket::parse_transport_feedback(const uint8_t* fci, size_t len) {
  const qvutils::unique_ptr<TransportFeedback> feedback = TransportFeedback::parse_from(fci, len);
  if (!feedback) return false;
  const std::vector<ReceivedPacket>& received = feedback->get_received_packets();
  // Counts lost packets as well as received ones: 100 statuses with 75 received give 25 * 256 /
  // 100 = 64 as the lost fraction.
  const int status_count = feedback->get_packet_status_count();

  msg_.kinds = FeedbackMsg::kTransportFeedback;
  msg_.base_seq = feedback->get_base_seq();
  msg_.base_time_us = feedback->get_base_time_us();
  msg_.packet_num = static_cast<int32_t>(received.size());
  // A feedback that reports every packet lost is 256/256: held as 255, not as
  // the 0 its low byte would give.
  const int lost = static_cast<int>((status_count - msg_.packet_num) * 256.0 / status_count);
  msg_.tcc_fraction_lost = static_cast<uint8_t>(std::min(lost, 255));

  msg_.samples.clear();
  msg_.samples.reserve(received.size());
  // Up to 65535 deltas of up to 8 s each: the running sum needs 64 bits.
  int64_t delta_sum_us = 0;
  for (const ReceivedPacket& packet : received) {
    delta_sum_us += packet.delta_us();
    // Each delta is relative to the packet before it. Dividing the sum, not each delta, keeps
    // rounding from piling up: two deltas of 1500 us from base 0 give 1 and 3 ms, not 1 and 2.
    msg_.samples.push_back({packet.seq(), (msg_.base_time_us + delta_sum_us) / 1000});
  }
  return true;
}

ssize_t RtcpFBPacket::build(uint8_t* buf, size_t room) {
  if (room < kFixedSize) return kRtcpFeedbackNoRoom;
  memset(buf + 4, 0, 8);
  size_t length;
  // The caller must have chosen the FMT with set_fmt(); the default of 0 ends in kRtcpBadArgument.
  switch (get_fmt()) {
    case kFmtNack: {
      const int written = NackCompoundPacket::build(nack_seq_, buf + kFixedSize, room - kFixedSize);
      if (written < 0) return kRtcpFeedbackNoRoom;
      length = kFixedSize + static_cast<size_t>(written);
      break;
    }
    case kFmtTransportFeedback: {
      if (msg_.packet_num < 0 || static_cast<size_t>(msg_.packet_num) != msg_.samples.size()) {
        return kRtcpBadArgument;
      }
      // The reference time cannot be negative; a caller's message that says
      // otherwise is refused rather than trusted.
      if (msg_.base_time_us < 0) return kRtcpBadArgument;
      TransportFeedback feedback;
      // The base comes before the samples, whose times are in microseconds here. A message
      // produced by the parse holds milliseconds and cannot be passed back unconverted.
      feedback.set_base(msg_.base_seq, msg_.base_time_us);
      feedback.set_feedback_seq(0);
      // A sample the feedback cannot express is left out; the rest still goes.
      for (const FeedbackSample& sample : msg_.samples) {
        feedback.add_received_packet(sample.seq, sample.recv_time);
      }
      // Counts from the start of the feedback body, so the fixed bytes are added afterwards.
      size_t position = 0;
      if (!feedback.create(buf + kFixedSize, &position, room - kFixedSize)) {
        return kRtcpFeedbackNoRoom;
      }
      length = kFixedSize + position;
      break;
    }
    default:
      return kRtcpBadArgument;
  }
  // The 16-bit length record bounds a packet however large the room.
  if (length > UINT16_MAX) return kRtcpFeedbackNoRoom;
  // The header goes in last because its length is known only once the body is written. Its result
  // needs no test, as room for 12 bytes was checked at the start.
  set_length(static_cast<uint16_t>(length));
  set_packet_type(kPacketType);
  build_rtcp_header(buf, room);
  return static_cast<ssize_t>(length);
}

}  // namespace qvrtc
