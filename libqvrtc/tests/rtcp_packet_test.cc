// RTCP elements: common header, sender report, NACK and transport-wide
// feedback packets, picture loss indication.
#include "libqvrtc/src/rtcp_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The rules in the table: the version must be 2, the packet must fit in the given length, and a
// packet with the padding bit (0xA0) must end exactly where the data ends. In the refused padding
// case, length 0 means 4 bytes, but 8 are given.
TEST(RtcpHeaderTest, ParseRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t len;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"version 2", {0x81, 200, 0, 1, 0, 0, 0, 0}, 8, true},
      {"version 3", {0xC0, 200, 0, 1, 0, 0, 0, 0}, 8, false},
      {"version 1", {0x40, 200, 0, 1, 0, 0, 0, 0}, 8, false},
      {"length beyond", {0x80, 200, 0, 2, 0, 0, 0, 0}, 8, false},
      {"length 0xFFFF", {0x80, 200, 0xFF, 0xFF, 0, 0, 0, 0}, 8, false},
      {"padding at the end", {0xA0, 200, 0, 1, 0, 0, 0, 4}, 8, true},
      {"padding before the end", {0xA0, 200, 0, 0, 0, 0, 0, 0}, 8, false},
      {"shorter than a header", {0x80, 200, 0}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpPacket header;
    EXPECT_EQ(header.parse_rtcp_header(c.bytes.data(), c.len), c.ok);
  }
  RtcpPacket header;
  // Just four bytes exist although 20 are passed as the length, so for this input the header parse
  // must not read past the header. get_length() returns bytes: (4 + 1) * 4 = 20.
  const Bytes fb = {0x8F, 205, 0, 4};
  ASSERT_TRUE(header.parse_rtcp_header(fb.data(), 20));
  EXPECT_EQ(header.get_fmt(), 15);
  EXPECT_EQ(header.get_packet_type(), 205);
  EXPECT_EQ(header.get_length(), 20);
}

TEST(RtcpHeaderTest, BuildNeedsFourBytes) {
  RtcpPacket header;
  header.set_packet_type(205);
  header.set_fmt(1);
  // The length is set in bytes and must count the header too; on the wire 16 becomes 16 / 4 - 1 =
  // 3.
  header.set_length(16);
  uint8_t buf[4];
  EXPECT_EQ(header.build_rtcp_header(buf, 3), kRtcpNoRoom);
  ASSERT_EQ(header.build_rtcp_header(buf, 4), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x81, 205, 0, 3}));
}

// The values are picked to show mistakes in width and sign: -1 fills all 24 bits of the loss
// count, 65537 needs more than 16 bits, and 64 of 256 makes a loss rate of exactly 0.25.
RtcpSRPacket SampleReport() {
  RtcpSRPacket sr;
  sr.set_sender_ssrc(0x11223344);
  sr.set_ntp_timestamp(RtpNTPTime(0xE1234567, 0x89ABCDEF));
  sr.set_rtp_timestamp(90000);
  sr.set_sender_packet_count(1000);
  sr.set_ssrc(0x55667788);
  sr.set_fraction_lost(64);
  sr.set_lost_packet_count(-1);
  sr.set_extended_highest_sequencenumber(65537);
  sr.set_jitter(25);
  sr.set_lsr(0x45678912);
  sr.set_dlsr(98304);
  return sr;
}

TEST(RtcpSRPacketTest, BuildsAndParsesBack) {
  RtcpSRPacket sr = SampleReport();
  uint8_t buf[52];
  EXPECT_EQ(sr.build(buf, 51), kRtcpNoRoom);
  ASSERT_EQ(sr.build(buf, 52), 52);
  // 0x81 is version 2 with one report block, and 12 is 52 / 4 - 1. Offset 32 holds the fraction
  // lost in one byte, followed by the loss count in three.
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x81, 200, 0, 12}));
  EXPECT_EQ(Bytes(buf + 32, buf + 36), (Bytes{64, 0xFF, 0xFF, 0xFF}));

  RtcpSRPacket parsed;
  ASSERT_TRUE(parsed.parse(buf, 52));
  EXPECT_EQ(parsed.get_sender_ssrc(), 0x11223344u);
  EXPECT_EQ(parsed.get_ntp_timestamp().get_msw(), 0xE1234567u);
  EXPECT_EQ(parsed.get_ntp_timestamp().get_lsw(), 0x89ABCDEFu);
  EXPECT_EQ(parsed.get_rtp_timestamp(), 90000u);
  EXPECT_EQ(parsed.get_sender_packet_count(), 1000u);
  EXPECT_EQ(parsed.get_report_count(), 1);
  EXPECT_EQ(parsed.get_ssrc(), 0x55667788u);
  EXPECT_EQ(parsed.get_fraction_lost(), 64);
  EXPECT_DOUBLE_EQ(parsed.get_lost_rate(), 0.25);
  EXPECT_EQ(parsed.get_lost_packet_count(), -1);
  EXPECT_EQ(parsed.get_extended_highest_sequencenumber(), 65537u);
  EXPECT_EQ(parsed.get_jitter(), 25u);
  EXPECT_EQ(parsed.get_lsr(), 0x45678912u);
  EXPECT_EQ(parsed.get_dlsr(), 98304u);

  // 0x800000 is the lowest 24-bit value, -8388608. The check fails if the sign is not extended
  // from bit 23.
  buf[33] = 0x80;
  buf[34] = buf[35] = 0;
  ASSERT_TRUE(parsed.parse(buf, 52));
  EXPECT_EQ(parsed.get_lost_packet_count(), -8388608);
}

TEST(RtcpSRPacketTest, ShortReportsLeaveMissingFieldsZero) {
  RtcpSRPacket full = SampleReport();
  uint8_t buf[52];
  ASSERT_EQ(full.build(buf, sizeof(buf)), 52);

  // A report without report block (28 bytes, count 0).
  Bytes no_block(buf, buf + 28);
  no_block[0] = 0x80;
  no_block[3] = 6;
  RtcpSRPacket sr;
  ASSERT_TRUE(sr.parse(no_block.data(), no_block.size()));
  EXPECT_EQ(sr.get_rtp_timestamp(), 90000u);
  EXPECT_EQ(sr.get_report_count(), 0);
  EXPECT_EQ(sr.get_ssrc(), 0u);
  EXPECT_EQ(sr.get_lsr(), 0u);
  EXPECT_EQ(sr.get_dlsr(), 0u);

  // Only the header and the sender SSRC.
  Bytes stub = {0x80, 200, 0, 1, 1, 2, 3, 4};
  RtcpSRPacket tiny;
  ASSERT_TRUE(tiny.parse(stub.data(), stub.size()));
  // The SSRC bytes are present, yet the field stays 0: a report this short is accepted without its
  // sender part being read.
  EXPECT_EQ(tiny.get_sender_ssrc(), 0u);
  EXPECT_EQ(tiny.get_ntp_timestamp().get_msw(), 0u);
}

// The function asks for one byte more than it writes, so a caller with exactly 12 bytes left gets
// kRtcpNoRoom.
TEST(RtcpPliTest, NeedsThirteenBytesOfRoom) {
  uint8_t buf[13];
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(RtcpPacket::build_pli(buf, 12), kRtcpNoRoom);
  ASSERT_EQ(RtcpPacket::build_pli(buf, 13), 12);
  EXPECT_EQ(Bytes(buf, buf + 12), (Bytes{0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtcpFBPacketTest, NackBuildAndParse) {
  RtcpFBPacket fb;
  fb.set_fmt(RtcpFBPacket::kFmtNack);
  // Given out of order on purpose. Sorted, 100 comes first, and 101, 105 and 116 set bits 0, 4 and
  // 15 of its mask, giving 0x8011. As 116 is the last number within reach, a single item is
  // enough.
  fb.set_nack_seq({116, 100, 105, 101});
  uint8_t buf[32];
  memset(buf, 0xEE, sizeof(buf));
  ASSERT_EQ(fb.build(buf, sizeof(buf)), 16);
  EXPECT_EQ(Bytes(buf, buf + 16),
            (Bytes{0x81, 205, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x64, 0x80, 0x11}));

  RtcpFBPacket parsed;
  ASSERT_TRUE(parsed.parse(buf, 16));
  std::vector<uint16_t> seqs;
  parsed.get_nack_seq(seqs);
  EXPECT_EQ(seqs, (std::vector<uint16_t>{100, 101, 105, 116}));

  // With no numbers to report, build() still succeeds and gives the bare 12 bytes of header and
  // SSRCs.
  RtcpFBPacket empty;
  empty.set_fmt(RtcpFBPacket::kFmtNack);
  ASSERT_EQ(empty.build(buf, sizeof(buf)), 12);
  EXPECT_EQ(buf[3], 2);

  RtcpFBPacket too_many;
  too_many.set_fmt(RtcpFBPacket::kFmtNack);
  // The numbers lie too far apart to share an item, so 12 + 3 * 4 = 24 bytes are needed and 20 are
  // refused. With 11 bytes even the fixed part does not fit.
  too_many.set_nack_seq({1, 100, 200});
  EXPECT_EQ(too_many.build(buf, 20), kRtcpFeedbackNoRoom);
  EXPECT_EQ(too_many.build(buf, 11), kRtcpFeedbackNoRoom);
}

// Fills a message whose packet_num agrees with its samples, which build() requires. The count is
// taken before the samples are moved away; after the move it could no longer be relied on.
FeedbackMsg Message(uint16_t base, int64_t base_us, std::vector<FeedbackSample> samples) {
  FeedbackMsg msg;
  msg.kinds = FeedbackMsg::kTransportFeedback;
  msg.base_seq = base;
  msg.base_time_us = base_us;
  msg.packet_num = static_cast<int32_t>(samples.size());
  msg.samples = std::move(samples);
  return msg;
}

TEST(RtcpFBPacketTest, TransportFeedbackBuildResults) {
  uint8_t buf[256];
  struct Case {
    const char* name;
    uint8_t fmt;
    FeedbackMsg msg;
    size_t room;
    ssize_t result;
  };
  // Two samples but a count of three, to show that build() compares the two and refuses.
  FeedbackMsg mismatch = Message(1, 0, {{1, 0}, {2, 1000}});
  mismatch.packet_num = 3;
  // Sizes are 12 fixed bytes, 8 of feedback header, 2 for a status chunk and the deltas, rounded
  // up to whole words. Three packets give 12 + 8 + 2 + 3 = 25, so 28; the skipped sample leaves
  // two deltas and exactly 24. A message without samples is refused with the no-room code, not as
  // a bad argument.
  const std::vector<Case> cases = {
      {"three packets", 15, Message(10, 64000, {{10, 64000}, {11, 65000}, {13, 67000}}), 256, 28},
      {"no samples", 15, Message(1, 0, {}), 256, kRtcpFeedbackNoRoom},
      {"packet_num differs", 15, mismatch, 256, kRtcpBadArgument},
      {"negative base time", 15, Message(1, -1, {{1, 0}}), 256, kRtcpBadArgument},
      {"fmt 2", 2, Message(1, 0, {{1, 0}}), 256, kRtcpBadArgument},
      {"no room for the FCI", 15, Message(10, 64000, {{10, 64000}}), 23, kRtcpFeedbackNoRoom},
      {"no room for the header", 15, Message(10, 64000, {{10, 64000}}), 11, kRtcpFeedbackNoRoom},
      // A sample 10 s after the previous one does not fit a delta: skipped.
      {"sample skipped", 15, Message(1, 0, {{1, 0}, {2, 10000000}, {3, 1000}}), 256, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpFBPacket fb;
    fb.set_fmt(c.fmt);
    fb.set_tcc_seq(c.msg);
    EXPECT_EQ(fb.build(buf, c.room), c.result);
  }
}

TEST(RtcpFBPacketTest, TransportFeedbackParsesToMessage) {
  RtcpFBPacket fb;
  fb.set_fmt(RtcpFBPacket::kFmtTransportFeedback);
  // Sequence number 12 is absent, so the feedback covers four statuses, 10 to 13, of which three
  // were received.
  fb.set_tcc_seq(Message(10, 64000, {{10, 64250}, {11, 64750}, {13, 67000}}));
  uint8_t buf[64];
  const ssize_t n = fb.build(buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x8F, 205, 0, static_cast<uint8_t>(n / 4 - 1)}));

  RtcpFBPacket parsed;
  ASSERT_TRUE(parsed.parse(buf, static_cast<size_t>(n)));
  FeedbackMsg msg;
  parsed.get_tcc_seq(msg);
  EXPECT_EQ(msg.kinds, FeedbackMsg::kTransportFeedback);
  EXPECT_EQ(msg.base_seq, 10);
  // The units differ after parsing: base_time_us stays in microseconds, while each recv_time is in
  // whole milliseconds.
  EXPECT_EQ(msg.base_time_us, 64000);
  EXPECT_EQ(msg.packet_num, 3);
  // 1 of 4 statuses lost: 64.
  EXPECT_EQ(msg.tcc_fraction_lost, 64);
  ASSERT_EQ(msg.samples.size(), 3u);
  // 64250 and 64750 µs are both in millisecond 64; 67000 is 67.
  EXPECT_EQ(msg.samples[0].seq, 10);
  EXPECT_EQ(msg.samples[0].recv_time, 64);
  EXPECT_EQ(msg.samples[1].recv_time, 64);
  EXPECT_EQ(msg.samples[2].seq, 13);
  EXPECT_EQ(msg.samples[2].recv_time, 67);
  EXPECT_EQ(msg.rtt_ms, 0);
}

TEST(RtcpFBPacketTest, TransportFeedbackFractionLost) {
  struct Case {
    uint16_t statuses;
    std::vector<uint16_t> received;
    uint8_t fraction;
  };
  const std::vector<Case> cases = {
      {10, {0, 1, 2, 3, 4, 5, 9}, 76},  // 3 x 256 / 10 = 76.8
      {2, {0, 1}, 0},
      {4, {3}, 192},
  };
  for (const Case& c : cases) {
    std::vector<FeedbackSample> samples;
    // Arrivals lie 1 ms apart per number, small enough for each delta. The base is 0, so losses
    // before the first arrival count too: with just 3 received, 0 to 2 are lost and the fraction
    // is 3 * 256 / 4 = 192.
    for (uint16_t seq : c.received) samples.push_back({seq, 1000 * int64_t{seq}});
    RtcpFBPacket fb;
    fb.set_fmt(15);
    fb.set_tcc_seq(Message(0, 0, samples));
    uint8_t buf[64];
    const ssize_t n = fb.build(buf, sizeof(buf));
    ASSERT_GT(n, 0);
    RtcpFBPacket parsed;
    ASSERT_TRUE(parsed.parse(buf, static_cast<size_t>(n)));
    EXPECT_EQ(parsed.tcc_msg().tcc_fraction_lost, c.fraction);
  }

  // A feedback that reports nothing received: 256/256, held as 255.
  const Bytes all_lost = {0x8F, 205, 0, 5, 0, 0, 0, 0, 0,    0,    0, 0,
                          0,    5,   0, 3, 0, 0, 0, 0, 0x00, 0x03, 0, 0};
  // The chunk 0x0003 is a run of three statuses marked not received. The fraction would be 256,
  // which does not fit in its byte, hence the cap.
  RtcpFBPacket parsed;
  ASSERT_TRUE(parsed.parse(all_lost.data(), all_lost.size()));
  EXPECT_EQ(parsed.tcc_msg().packet_num, 0);
  EXPECT_EQ(parsed.tcc_msg().tcc_fraction_lost, 255);
}

TEST(RtcpFBPacketTest, ParseRefusals) {
  RtcpFBPacket fb;
  // A recognisable message is stored first, so that the checks at the end can tell an untouched
  // one from one that was reset or half filled.
  FeedbackMsg before = Message(7, 64000, {{7, 1}});
  fb.set_tcc_seq(before);
  // Eight bytes are less than the 12 that a feedback packet needs for its header and two SSRCs.
  const Bytes short_packet = {0x81, 205, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(fb.parse(short_packet.data(), short_packet.size()));
  const Bytes fmt2 = {0x82, 205, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(fb.parse(fmt2.data(), fmt2.size()));
  // Two FCI bytes: not a whole NACK item.
  const Bytes odd_nack = {0x81, 205, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(fb.parse(odd_nack.data(), odd_nack.size()));
  // A transport-wide feedback whose FCI is refused leaves the message as it was.
  const Bytes bad_tcc = {0x8F, 205, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0,
                         0,    5,   0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  // The status count, bytes 14 and 15, is 0 here, although the base number 5 before it is
  // readable. The base number must not reach the message when the rest is refused.
  EXPECT_FALSE(fb.parse(bad_tcc.data(), bad_tcc.size()));
  EXPECT_EQ(fb.tcc_msg().base_seq, 7);
  EXPECT_EQ(fb.tcc_msg().packet_num, 1);
}

TEST(FeedbackMsgTest, DefaultIsEmpty) {
  // A kinds of 0 marks a message that no parse has filled, and the compound test relies on that
  // default to recognise a failed feedback parse.
  FeedbackMsg msg;
  EXPECT_EQ(msg.kinds, 0);
  EXPECT_EQ(msg.rtt_ms, 0);
  EXPECT_EQ(msg.tcc_fraction_lost, 0);
  EXPECT_EQ(msg.rtcp_fraction_lost, 0);
  EXPECT_EQ(msg.packet_num, 0);
  EXPECT_EQ(msg.base_seq, 0);
  EXPECT_EQ(msg.base_time_us, 0);
  EXPECT_TRUE(msg.samples.empty());
}

}  // namespace
}  // namespace qvrtc
