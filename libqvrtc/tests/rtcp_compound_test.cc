// RTCP compound packets: parse of the kinds the transport reads, skipping of
// the others, refusals, and the build order and limits.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqvrtc/src/qvrtc_thread.h"
#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/tests/log_capture.h"

namespace qvrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a 52-byte sender report, report block included, with just the RTP timestamp set. That
// value lets a test tell which report it got back.
Bytes Report(uint32_t rtp_timestamp) {
  RtcpSRPacket sr;
  sr.set_rtp_timestamp(rtp_timestamp);
  Bytes out(52);
  sr.build(out.data(), out.size());
  return out;
}

// Joins the parts with nothing between them, as packets lie in one compound datagram. A part may
// also be a few stray bytes, which the refusal cases use.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte 3 holds the packet's size in 32-bit words minus one: 1 stands for these 8 bytes, and the 3
// in the packets below for 16.
const Bytes kReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 1};
const Bytes kSdes = {0x81, 202, 0, 3, 0, 0, 0, 1, 1, 1, 'a', 0, 0, 0, 0, 0};
// The last four bytes are one NACK item, a first number and a mask of the 16 numbers after it: 10
// with mask 0x0003 marks 10, 11 and 12.
const Bytes kNack = {0x81, 205, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x03};
const Bytes kNack2 = {0x81, 205, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x64, 0x00, 0x00};

// data_len is what the packet claims and data_bytes what it carries; they are separate so that a
// test can claim too much. The size is rounded up to whole words: 16 data bytes give 28 bytes and
// a length field of 6. Just the low byte of that field is written, so the size must not exceed
// 1024.
Bytes App(uint16_t type, uint16_t data_len, size_t data_bytes) {
  const size_t size = (12 + data_bytes + 3) & ~size_t{3};
  Bytes out(size, 0);
  out[0] = 0x80;
  out[1] = 204;
  out[3] = static_cast<uint8_t>(size / 4 - 1);
  out[4] = 0x12, out[5] = 0x34, out[6] = 0x56, out[7] = 0x78;
  out[8] = type >> 8, out[9] = type & 0xFF;
  out[10] = data_len >> 8, out[11] = data_len & 0xFF;
  // Data counts up from 1, so real bytes differ from zero fill: in the parse test app_data[15] is
  // 16 while app_data[16], past the data, is 0.
  for (size_t i = 0; i < data_bytes; ++i) out[12 + i] = static_cast<uint8_t>(i + 1);
  return out;
}

TEST(RtcpCompoundParseTest, ReadsTheKindsItKnowsAndSkipsTheRest) {
  const Bytes datagram = Concat({Report(1234),
                                 kReceiverReport,
                                 kSdes,
                                 kNack,
                                 kNack2,
                                 {0x84, 206, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},
                                 App(1, 16, 16)});
  // The skipped kinds stand between the ones that are read, so a wrong step over any of them would
  // make the later NACK, PLI or application checks fail.
  auto rtcp = create_rtcp_packet(datagram.data(), datagram.size());
  EXPECT_EQ(rtcp->len(), static_cast<int>(datagram.size()));
  ASSERT_NE(rtcp->first_sr_packet(), nullptr);
  EXPECT_EQ(rtcp->first_sr_packet()->get_rtp_timestamp(), 1234u);
  ASSERT_EQ(rtcp->fb_packets().size(), 2u);
  EXPECT_EQ(rtcp->first_fb_packet()->nack_seq(), (std::vector<uint16_t>{10, 11, 12}));
  EXPECT_EQ(rtcp->fb_packets()[1].nack_seq(), (std::vector<uint16_t>{100}));
  EXPECT_TRUE(rtcp->contain_pli());  // FMT 4 counts like FMT 1
  ASSERT_NE(rtcp->first_app_packet(), nullptr);
  EXPECT_EQ(rtcp->first_app_packet()->ssrc, 0x12345678u);
  EXPECT_EQ(rtcp->first_app_packet()->app_type, 1);
  EXPECT_EQ(rtcp->first_app_packet()->app_data_len, 16);
  EXPECT_EQ(rtcp->first_app_packet()->app_data[15], 16);
  EXPECT_EQ(rtcp->first_app_packet()->app_data[16], 0);

  // create_rtcp_packet() returns the object, not the parse result, so create() is called directly
  // to see the 0 of a full success.
  RtcpCompoundPacket again;
  EXPECT_EQ(again.create(datagram.data(), static_cast<int>(datagram.size())), 0);
}

TEST(RtcpCompoundParseTest, Refusals) {
  LogCapture log;
  // srs_left is the number of sender reports still listed after the refusal, and an empty line
  // means that nothing may be logged. Stray bytes at the end leave no report listed, whereas a bad
  // later packet keeps the reports read before it.
  struct Case {
    const char* name;
    Bytes datagram;
    int result;
    size_t srs_left;
    const char* line;
  };
  Bytes version1 = kReceiverReport;
  version1[0] = 0x40;
  // App(1, 20, 16) is a 28-byte packet claiming 20 data bytes, which would need 12 + 20 = 32.
  // App(1, 132, 132) does carry its data but exceeds the 128 bytes the record holds.
  const std::vector<Case> cases = {
      {"three bytes", {0x80, 200, 0}, -15, 0, ""},
      {"two trailing bytes", Concat({Report(1), {0, 0}}), -15, 0, ""},
      {"second packet version 1", Concat({Report(1), version1}), -15, 1, ""},
      {"app data beyond the compound", Concat({Report(1), App(1, 20, 16)}), -2, 1,
       "RtcpCompoundPacket: parse rtcp app data len too large: 20"},
      // The data would fit the compound (a report follows) but not the packet.
      {"app data beyond its packet", Concat({App(1, 20, 16), Report(1)}), -2, 0,
       "RtcpCompoundPacket: parse rtcp app data len too large: 20"},
      {"app data beyond the record", Concat({Report(1), App(1, 132, 132)}), -2, 1,
       "RtcpCompoundPacket: parse rtcp app data len too large: 132"},
      {"app shorter than its fixed part", Concat({Report(1), {0x80, 204, 0, 1, 0, 0, 0, 0}}), -2, 1,
       "RtcpCompoundPacket: parse rtcp app packet too short: 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpCompoundPacket rtcp;
    EXPECT_EQ(rtcp.create(c.datagram.data(), static_cast<int>(c.datagram.size())), c.result);
    EXPECT_EQ(rtcp.sr_packets().size(), c.srs_left);
    EXPECT_EQ(rtcp.app_packets().size(), 0u);
    // A refused datagram still sets len() to its full size, so len() does not tell whether the
    // parse succeeded. Only the size limit, tested below, leaves it at 0.
    EXPECT_EQ(rtcp.len(), static_cast<int>(c.datagram.size()));
    // The log is taken once per case; the count of one line in successive cases holds only if
    // earlier lines are gone.
    const std::vector<std::string> lines = log.take();
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(RtcpCompoundParseTest, TrailingBytesKeepThePliFlag) {
  // A complete 12-byte PLI and one stray byte. The flag is set while walking the packets and
  // outlives the refusal, unlike the report list in the case of two trailing bytes.
  const Bytes datagram = {0x81, 206, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RtcpCompoundPacket rtcp;
  EXPECT_EQ(rtcp.create(datagram.data(), static_cast<int>(datagram.size())), -15);
  EXPECT_TRUE(rtcp.contain_pli());
}

TEST(RtcpCompoundParseTest, LengthLimit) {
  Bytes big(1500, 0);
  // 1500 bytes: one report, then an unknown packet of 1448 bytes.
  const Bytes sr = Report(7);
  std::copy(sr.begin(), sr.end(), big.begin());
  big[52] = 0x80;
  big[53] = 210;
  // 1448 / 4 - 1 is 361, or 0x0169, so this length needs both bytes of the field.
  big[54] = (1448 / 4 - 1) >> 8;
  big[55] = (1448 / 4 - 1) & 0xFF;
  auto ok = create_rtcp_packet(big.data(), big.size());
  EXPECT_EQ(ok->len(), 1500);
  EXPECT_NE(ok->first_sr_packet(), nullptr);

  // One byte over the limit. The factory still returns an object, so the caller can notice the
  // refusal by len() being 0; create() reports it as -15.
  big.push_back(0);
  auto refused = create_rtcp_packet(big.data(), big.size());
  EXPECT_EQ(refused->len(), 0);
  EXPECT_EQ(refused->first_sr_packet(), nullptr);
  RtcpCompoundPacket direct;
  EXPECT_EQ(direct.create(big.data(), 1501), -15);
  EXPECT_EQ(direct.len(), 0);
}

TEST(RtcpCompoundParseTest, FailedElementParseStaysListed) {
  // A transport-wide feedback with status count 0: listed, message default.
  const Bytes datagram = {0x8F, 205, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto rtcp = create_rtcp_packet(datagram.data(), datagram.size());
  // Being listed does not mean that an element was parsed; a reader has to check kinds, which
  // stays 0 here.
  ASSERT_NE(rtcp->first_fb_packet(), nullptr);
  EXPECT_EQ(rtcp->first_fb_packet()->tcc_msg().kinds, 0);
}

TEST(RtcpCompoundBuildTest, ReportAndApplicationRecord) {
  auto rtcp = create_rtcp_packet();
  RtcpSRPacket* sr = rtcp->append_sr_packet();
  sr->set_rtp_timestamp(90000);
  RtcpAppPacket* app = rtcp->append_app_packet();
  app->ssrc = 0x12345678;
  app->app_type = 1;
  app->app_data_len = 16;
  for (int i = 0; i < 16; ++i) app->app_data[i] = static_cast<uint8_t>(i);
  // 52 bytes of report plus 12 fixed and 16 data bytes of the application packet. The data
  // therefore starts at offset 64 and ends at 79.
  ASSERT_EQ(rtcp->build(), 80);
  EXPECT_EQ(rtcp->len(), 80);
  const uint8_t* p = rtcp->data();
  EXPECT_EQ(p[1], 200);
  EXPECT_EQ(Bytes(p + 52, p + 64), (Bytes{0x80, 204, 0, 6, 0x12, 0x34, 0x56, 0x78, 0, 1, 0, 16}));
  EXPECT_EQ(p[64 + 15], 15);

  // And read back.
  auto back = create_rtcp_packet(rtcp->data(), rtcp->len());
  ASSERT_NE(back->first_app_packet(), nullptr);
  EXPECT_EQ(memcmp(back->first_app_packet()->app_data, app->app_data, 16), 0);
  EXPECT_EQ(back->first_sr_packet()->get_rtp_timestamp(), 90000u);
}

TEST(RtcpCompoundBuildTest, ApplicationPaddingIsZero) {
  auto rtcp = create_rtcp_packet();
  // The buffer is filled with a nonzero pattern first, so the zeros expected below must have been
  // written by build().
  memset(rtcp->data(), 0xEE, RtcpCompoundPacket::kBufferSize);
  RtcpAppPacket* app = rtcp->append_app_packet();
  app->app_data_len = 13;
  memset(app->app_data, 0xAB, 13);
  // 12 + 13 = 25 bytes are rounded up to 28, which gives the length field 28 / 4 - 1 = 6 and three
  // padding bytes at 25 to 27.
  ASSERT_EQ(rtcp->build(), 28);
  EXPECT_EQ(rtcp->data()[3], 6);
  EXPECT_EQ(Bytes(rtcp->data() + 25, rtcp->data() + 28), (Bytes{0, 0, 0}));
}

TEST(RtcpCompoundBuildTest, OrderIsReportFeedbackApplicationPli) {
  auto rtcp = create_rtcp_packet();
  // Elements are appended in reverse of the expected order, so the result shows that build()
  // orders by kind and not by call. The packets then start at 0, 52, 68 and 84.
  rtcp->append_pli_packet();
  rtcp->append_app_packet()->app_data_len = 4;
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtNack);
  fb->set_nack_seq({5});
  rtcp->append_sr_packet();
  ASSERT_EQ(rtcp->build(), 52 + 16 + 16 + 12);
  const uint8_t* p = rtcp->data();
  EXPECT_EQ(p[1], 200);
  EXPECT_EQ(p[52 + 1], 205);
  EXPECT_EQ(p[68 + 1], 204);
  EXPECT_EQ(Bytes(p + 84, p + 96), (Bytes{0x81, 0xCE, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtcpCompoundBuildTest, PliAlone) {
  auto rtcp = create_rtcp_packet();
  // Without this fill, the two zero SSRC fields of the PLI could pass the check without having
  // been written.
  memset(rtcp->data(), 0xEE, RtcpCompoundPacket::kBufferSize);
  rtcp->append_pli_packet();
  ASSERT_EQ(rtcp->build(), 12);
  EXPECT_EQ(Bytes(rtcp->data(), rtcp->data() + 12),
            (Bytes{0x81, 0xCE, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtcpCompoundBuildTest, Limits) {
  LogCapture log;
  // 28 reports fill 1456 bytes; a 29th has no room.
  auto full = create_rtcp_packet();
  for (int i = 0; i < 29; ++i) full->append_sr_packet();
  EXPECT_EQ(full->build(), -13);
  // After a failed build len() holds the bytes written so far, here the 28 whole reports; the 29th
  // would have ended at 1508.
  EXPECT_EQ(full->len(), 28 * 52);

  // With 1488 bytes written a PLI (13 bytes of room needed) does not fit.
  auto pli = create_rtcp_packet();
  for (int i = 0; i < 28; ++i) pli->append_sr_packet();
  pli->append_app_packet()->app_data_len = 20;  // 32 bytes: 1488
  pli->append_pli_packet();
  EXPECT_EQ(pli->build(), -13);
  EXPECT_EQ(pli->len(), 1488);

  // An application packet ending exactly at byte 1500 is refused.
  auto exact = create_rtcp_packet();
  for (int i = 0; i < 28; ++i) exact->append_sr_packet();
  exact->append_app_packet()->app_data_len = 32;  // 44 bytes: 1500
  EXPECT_EQ(exact->build(), -13);

  // A data length beyond the record's 128 bytes cannot be sent.
  auto oversized = create_rtcp_packet();
  oversized->append_app_packet()->app_data_len = 129;
  EXPECT_EQ(oversized->build(), -13);

  // Feedback errors pass through.
  auto bad_fmt = create_rtcp_packet();
  bad_fmt->append_fb_packet()->set_fmt(3);
  EXPECT_EQ(bad_fmt->build(), -14);
  auto empty_tcc = create_rtcp_packet();
  empty_tcc->append_fb_packet()->set_fmt(15);
  EXPECT_EQ(empty_tcc->build(), -8);
  // None of these failures logs anything, unlike the full buffer after feedback in the next test.
  EXPECT_TRUE(log.take().empty());
}

TEST(RtcpCompoundBuildTest, BufferFullAfterFeedbackIsLogged) {
  LogCapture log;
  auto rtcp = create_rtcp_packet();
  for (int i = 0; i < 28; ++i) rtcp->append_sr_packet();
  // 1456 + 44: the feedback fills the buffer exactly.
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtNack);
  // The numbers are 20 apart, beyond the 16 that one item's mask can reach, so each takes its own
  // 4-byte item: 12 + 8 * 4 = 44.
  fb->set_nack_seq({0, 20, 40, 60, 80, 100, 120, 140});
  EXPECT_EQ(rtcp->build(), -2);
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "RtcpCompoundPacket: build fb data_len_=1500, sr_size=28, fb_size=1");
}

TEST(RtcpCompoundTest, RebuildStartsFromByteZeroAndClearKeepsFlag) {
  auto rtcp = create_rtcp_packet();
  rtcp->append_sr_packet();
  ASSERT_EQ(rtcp->build(), 52);
  // A second build overwrites the first and does not append to it, otherwise the result would be
  // 104.
  ASSERT_EQ(rtcp->build(), 52);
  // Appending a PLI sets the flag at once, without a build. Clearing empties the lists but leaves
  // the flag and the length of the last build, so a reused object would still report a PLI.
  rtcp->append_pli_packet();
  rtcp->clear_packet_list();
  EXPECT_EQ(rtcp->first_sr_packet(), nullptr);
  EXPECT_TRUE(rtcp->contain_pli());
  EXPECT_EQ(rtcp->len(), 52);
}

TEST(RtcpCompoundTest, LiveCounter) {
  // The counter belongs to a shared instance, so the test compares with the value at the start and
  // does not assume zero. The inner block ends the life of both packets before the last check.
  const int32_t before = QvrtcDbg::instance()->rtcp_count();
  {
    auto a = create_rtcp_packet();
    auto b = create_rtcp_packet();
    EXPECT_EQ(QvrtcDbg::instance()->rtcp_count(), before + 2);
  }
  EXPECT_EQ(QvrtcDbg::instance()->rtcp_count(), before);
}

}  // namespace
}  // namespace qvrtc
