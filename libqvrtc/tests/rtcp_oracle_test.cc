// Outside judges of our RTCP: tshark dissects the compounds we build, and an
// independent implementation (werift-rtp, run by tests/node/rtcp_peer.js)
// reads our transport-wide feedback, NACK and sender report and builds
// transport-wide feedback that we read.
#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libqvrtc/src/rtcp_compound_packet.h"
#include "libqvrtc/src/tcc_compound_packet.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace qvrtc {
namespace {

using testing::Capture;
using testing::HaveProgram;
using testing::HexText;
using testing::PcapWriter;
using testing::ScratchDir;
using testing::Split;
using testing::TsharkFields;
using testing::TsharkRow;

using Compound = qvutils::shared_ptr<RtcpCompoundPacket>;

Compound SenderReportWithApp() {
  Compound rtcp = create_rtcp_packet();
  RtcpSRPacket* sr = rtcp->append_sr_packet();
  sr->set_sender_ssrc(0x01020304);
  sr->set_ntp_timestamp(RtpNTPTime(0xE9A1B2C3, 0x80000000));
  sr->set_rtp_timestamp(3000000000u);
  sr->set_sender_packet_count(4321);
  sr->set_ssrc(0x0A0B0C0D);
  sr->set_fraction_lost(51);
  sr->set_lost_packet_count(1234);
  sr->set_extended_highest_sequencenumber(0x00021234);
  sr->set_jitter(17);
  sr->set_lsr(0xB2C38000);
  sr->set_dlsr(98304);
  RtcpAppPacket* app = rtcp->append_app_packet();
  app->ssrc = 0x12345678;
  app->app_type = 1;
  app->app_data_len = 16;
  for (int i = 0; i < 16; ++i) app->app_data[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(rtcp->build(), 80);
  return rtcp;
}

const std::vector<uint16_t> kLost = {116, 100, 105, 101, 200, 0, 65535, 300, 301};

Compound Nack() {
  Compound rtcp = create_rtcp_packet();
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtNack);
  fb->set_nack_seq(kLost);
  EXPECT_GT(rtcp->build(), 0);
  return rtcp;
}

// Arrivals across the sequence-number wrap: runs of small deltas, scattered
// losses, a 100 ms gap (large delta), one packet 2 ms before its predecessor
// (negative delta), a base time that is not a multiple of 64 ms, and times
// between whole ticks, so that the rounding of each delta shows.
FeedbackMsg Arrivals() {
  FeedbackMsg msg;
  msg.kinds = FeedbackMsg::kTransportFeedback;
  msg.base_seq = 65500;
  msg.base_time_us = 5 * 64000 + 12345;
  int64_t t = msg.base_time_us;
  for (int i = 0; i < 70; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65500 + i);
    if (i > 20 && i % 7 == 3) continue;
    if (i == 30)
      t += 100000;
    else if (i == 44)
      t -= 2000;
    else
      t += 250 * ((i * 13) % 40) + 40 * (i % 5);
    msg.samples.push_back({seq, t});
  }
  msg.packet_num = static_cast<int32_t>(msg.samples.size());
  return msg;
}

Compound TransportFeedbackCompound() {
  Compound rtcp = create_rtcp_packet();
  RtcpFBPacket* fb = rtcp->append_fb_packet();
  fb->set_fmt(RtcpFBPacket::kFmtTransportFeedback);
  fb->set_tcc_seq(Arrivals());
  EXPECT_GT(rtcp->build(), 0);
  return rtcp;
}

Compound Pli() {
  Compound rtcp = create_rtcp_packet();
  rtcp->append_pli_packet();
  EXPECT_EQ(rtcp->build(), 12);
  return rtcp;
}

// Per status of a transport-wide feedback packet: the sequence number, the
// status symbol and the delta in µs (or -1).
struct Status {
  uint16_t seq;
  int symbol;
  int64_t delta_us;
  bool operator==(const Status&) const = default;
};

void PrintTo(const Status& s, std::ostream* os) {
  *os << s.seq << ":" << s.symbol << ":" << s.delta_us;
}

// What a feedback built from Arrivals() must carry, worked out from the
// arrival times the test put in by the format's rules: 250 µs ticks, each
// delta from the previous received packet's time as coded (the first from
// the reference time, whole 64 ms units), rounded half away from zero; one
// byte for 0 to 255 ticks, else two.
std::vector<Status> ExpectedStatuses() {
  const FeedbackMsg msg = Arrivals();
  int64_t coded = msg.base_time_us / 64000 * 64000;
  std::vector<Status> statuses;
  size_t next = 0;
  for (uint16_t seq = msg.samples.front().seq; next < msg.samples.size(); ++seq) {
    if (msg.samples[next].seq != seq) {
      statuses.push_back({seq, 0, -1});
      continue;
    }
    const int64_t delta = msg.samples[next++].recv_time - coded;
    const int64_t ticks = delta >= 0 ? (delta + 125) / 250 : (delta - 125) / 250;
    coded += ticks * 250;
    statuses.push_back({seq, ticks >= 0 && ticks <= 255 ? 1 : 2, ticks * 250});
  }
  return statuses;
}

// Our own parser's reading of a built feedback.
std::vector<Status> OurStatuses(const Compound& rtcp) {
  auto fb = TransportFeedback::parse_from(rtcp->data() + 12, rtcp->len() - 12);
  EXPECT_TRUE(fb);
  std::vector<Status> statuses;
  if (!fb) return statuses;
  size_t next = 0;
  const auto& received = fb->get_received_packets();
  for (int i = 0; i < fb->get_packet_status_count(); ++i) {
    const uint16_t seq = static_cast<uint16_t>(fb->get_base_seq() + i);
    if (next < received.size() && received[next].seq() == seq) {
      const int16_t ticks = received[next].delta_ticks();
      statuses.push_back({seq, ticks >= 0 && ticks <= 255 ? 1 : 2, received[next].delta_us()});
      ++next;
    } else {
      statuses.push_back({seq, 0, -1});
    }
  }
  return statuses;
}

class RtcpTshark : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PROGRAM("tshark"); }
  ScratchDir dir_;
};

Compound SenderReportOnly() {
  Compound rtcp = SenderReportWithApp();
  rtcp->clear_packet_list();
  Compound alone = create_rtcp_packet();
  *alone->append_sr_packet() = *create_rtcp_packet(rtcp->data(), 52)->first_sr_packet();
  EXPECT_EQ(alone->build(), 52);
  return alone;
}

TEST_F(RtcpTshark, DissectsTheCompoundsWeBuild) {
  const std::vector<Compound> compounds = {SenderReportOnly(), SenderReportWithApp(), Nack(),
                                           TransportFeedbackCompound(), Pli()};
  const std::string pcap = dir_.File("rtcp.pcap");
  PcapWriter writer(pcap, 5005);
  for (const Compound& c : compounds) writer.Add(c->data(), c->len());
  // Control: a transport-wide feedback whose deltas are cut off must draw an
  // expert remark, or the checks below would prove nothing.
  const Compound& tcc = compounds[3];
  std::vector<uint8_t> cut(tcc->data(), tcc->data() + 24);
  cut[3] = 24 / 4 - 1;
  writer.Add(cut.data(), cut.size());
  writer.Close();

  enum {
    kPt,
    kSenderSsrc,
    kNtpMsw,
    kNtpLsw,
    kRtp,
    kPackets,
    kBlockSsrc,
    kFraction,
    kCumLost,
    kExtHigh,
    kJitter,
    kLsr,
    kDlsr,
    kAppData,
    kFbFmt,
    kNackPid,
    kNackBlp,
    kTccBase,
    kTccCount,
    kTccRef,
    kTccFbCount,
    kTccDeltas,
    kPsfbFmt,
    kLength,
    kMalformed,
    kSeverity,
    kExpert
  };
  const std::vector<TsharkRow> rows = TsharkFields(pcap, "-d udp.port==5005,rtcp",
                                                   {"rtcp.pt",
                                                    "rtcp.senderssrc",
                                                    "rtcp.timestamp.ntp.msw",
                                                    "rtcp.timestamp.ntp.lsw",
                                                    "rtcp.timestamp.rtp",
                                                    "rtcp.sender.packetcount",
                                                    "rtcp.ssrc.identifier",
                                                    "rtcp.ssrc.fraction",
                                                    "rtcp.ssrc.cum_nr",
                                                    "rtcp.ssrc.ext_high",
                                                    "rtcp.ssrc.jitter",
                                                    "rtcp.ssrc.lsr",
                                                    "rtcp.ssrc.dlsr",
                                                    "rtcp.app.data",
                                                    "rtcp.rtpfb.fmt",
                                                    "rtcp.rtpfb.nack_pid",
                                                    "rtcp.rtpfb.nack_blp",
                                                    "rtcp.rtpfb.transportcc.baseseq",
                                                    "rtcp.rtpfb.transportcc.statuscount",
                                                    "rtcp.rtpfb.transportcc.reftime",
                                                    "rtcp.rtpfb.transportcc.pktcount",
                                                    "rtcp.rtpfb.transportcc.recv_delta",
                                                    "rtcp.psfb.fmt",
                                                    "rtcp.length",
                                                    "_ws.malformed",
                                                    "_ws.expert.severity",
                                                    "_ws.expert.message"});
  ASSERT_EQ(rows.size(), compounds.size() + 1);

  // The sender report, alone and with the application record behind it.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const TsharkRow& row = rows[i];
    EXPECT_EQ(row[kPt], i == 0 ? "200" : "200,204");
    EXPECT_EQ(row[kSenderSsrc], "0x01020304");
    EXPECT_EQ(row[kNtpMsw], "3919688387");
    EXPECT_EQ(row[kNtpLsw], "2147483648");
    EXPECT_EQ(row[kRtp], "3000000000");
    EXPECT_EQ(row[kPackets], "4321");
    EXPECT_EQ(Split(row[kBlockSsrc])[0], "0x0a0b0c0d");
    EXPECT_EQ(row[kFraction], "51");
    EXPECT_EQ(row[kCumLost], "1234");
    EXPECT_EQ(row[kExtHigh], std::to_string(0x00021234));
    EXPECT_EQ(row[kJitter], "17");
    EXPECT_EQ(row[kLsr], std::to_string(0xB2C38000u));
    EXPECT_EQ(row[kDlsr], "98304");
    EXPECT_EQ(row[kMalformed], "");
  }
  EXPECT_EQ(rows[0][kSeverity], "") << rows[0][kExpert];
  EXPECT_EQ(rows[0][kLength], "12");
  // Our application packet carries its kind and data length where RFC 3550
  // has a four-character name: that remark, and nothing else, is expected.
  EXPECT_EQ(rows[1][kLength], "12,6");
  EXPECT_EQ(Split(rows[1][kBlockSsrc])[1], "0x12345678");
  EXPECT_EQ(rows[1][kAppData], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(rows[1][kExpert], "Application name is not a string");

  // NACK: one item per run of numbers within 16 of its first.
  const TsharkRow& nack = rows[2];
  EXPECT_EQ(nack[kPt], "205");
  EXPECT_EQ(nack[kFbFmt], "1");
  // tshark lists every number an item marks, PID and BLP bits alike.
  EXPECT_EQ(Split(nack[kNackPid]), (std::vector<std::string>{"0", "100", "101", "105", "116", "200",
                                                             "300", "301", "65535"}));
  EXPECT_EQ(Split(nack[kNackBlp]),
            (std::vector<std::string>{"0x0000", "0x8011", "0x0000", "0x0001", "0x0000"}));
  EXPECT_EQ(nack[kLength], "7");
  EXPECT_EQ(nack[kSeverity], "") << nack[kExpert];

  // Transport-wide feedback: header fields and every receive delta, as the
  // arrival times put in give them.
  const TsharkRow& twcc = rows[3];
  EXPECT_EQ(twcc[kFbFmt], "15");
  EXPECT_EQ(twcc[kTccBase], "65500");
  EXPECT_EQ(twcc[kTccCount], "70");
  EXPECT_EQ(twcc[kTccRef], "5");
  EXPECT_EQ(twcc[kTccFbCount], "0");
  std::vector<int> deltas;
  for (const std::string& hex : Split(twcc[kTccDeltas])) {
    const long raw = strtol(hex.c_str(), nullptr, 16);
    // Two-byte deltas are signed.
    deltas.push_back(hex.size() > 4 ? static_cast<int16_t>(raw) : static_cast<int>(raw));
  }
  std::vector<int> expected;
  for (const Status& s : ExpectedStatuses()) {
    if (s.symbol != 0) expected.push_back(static_cast<int>(s.delta_us / 250));
  }
  EXPECT_EQ(deltas, expected);
  EXPECT_NE(std::find(expected.begin(), expected.end(), 400), expected.end());
  EXPECT_NE(std::find(expected.begin(), expected.end(), -8), expected.end());
  EXPECT_EQ(twcc[kMalformed], "");
  EXPECT_EQ(twcc[kSeverity], "") << twcc[kExpert];

  const TsharkRow& pli = rows[4];
  EXPECT_EQ(pli[kPt], "206");
  EXPECT_EQ(pli[kPsfbFmt], "1");
  EXPECT_EQ(pli[kLength], "2");
  EXPECT_EQ(pli[kSeverity], "") << pli[kExpert];

  EXPECT_NE(rows[5][kMalformed], "");
}

// ---- werift-rtp ----

class RtcpWerift : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/node";
    QV_REQUIRE_JUDGE(
        HaveProgram("node") && access((dir + "/node_modules/werift-rtp").c_str(), R_OK) == 0,
        "node with werift-rtp in tests/node/node_modules");
    script_ = "node '" + dir + "/rtcp_peer.js'";
  }

  std::vector<std::vector<std::string>> Parse(const Compound& rtcp) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream out(Capture(script_ + " parse " + HexText(rtcp->data(), rtcp->len())));
    std::string line;
    while (std::getline(out, line)) lines.push_back(Split(line, ' '));
    return lines;
  }

  std::string script_;
};

TEST_F(RtcpWerift, ReadsOurTransportFeedback) {
  const Compound rtcp = TransportFeedbackCompound();
  const std::vector<Status> expected = ExpectedStatuses();
  const auto lines = Parse(rtcp);
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"twcc", "65500", "70", "5", "0"}));
  std::vector<Status> theirs;
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 4u);
    EXPECT_EQ(lines[i][0], "pkt");
    theirs.push_back({static_cast<uint16_t>(atoi(lines[i][1].c_str())), atoi(lines[i][2].c_str()),
                      lines[i][3] == "-" ? -1 : atoll(lines[i][3].c_str())});
  }
  EXPECT_EQ(theirs, expected);
  // Our own parser reads the same.
  EXPECT_EQ(OurStatuses(rtcp), expected);
  // The pattern reaches every status kind and wraps the sequence numbers.
  int kinds[3] = {0, 0, 0};
  for (const Status& s : expected) ++kinds[s.symbol];
  EXPECT_GT(kinds[0], 0);
  EXPECT_GT(kinds[1], 0);
  EXPECT_GT(kinds[2], 0);
  EXPECT_EQ(expected.back().seq, static_cast<uint16_t>(65500 + 69));
}

TEST_F(RtcpWerift, ReadsOurNackAndSenderReport) {
  const auto nack = Parse(Nack());
  ASSERT_EQ(nack.size(), 1u);
  EXPECT_EQ(nack[0], (std::vector<std::string>{"nack", "0,100,101,105,116,200,300,301,65535"}));

  const auto sr = Parse(SenderReportWithApp());
  ASSERT_GE(sr.size(), 1u);
  EXPECT_EQ(sr[0], (std::vector<std::string>{
                       "sr", std::to_string(0x01020304),
                       std::to_string((0xE9A1B2C3ull << 32) | 0x80000000u), "3000000000", "4321",
                       "0", "1", std::to_string(0x0A0B0C0D), "51", "1234",
                       std::to_string(0x00021234), "17", std::to_string(0xB2C38000u), "98304"}));
}

TEST_F(RtcpWerift, WeReadTheirTransportFeedback) {
  const std::vector<std::string> built = Split(Capture(script_ + " build"), '\t');
  ASSERT_EQ(built.size(), 3u);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < built[0].size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(strtoul(built[0].substr(i, 2).c_str(), nullptr, 16)));
  }
  const Compound rtcp = create_rtcp_packet(bytes.data(), bytes.size());
  ASSERT_NE(rtcp->first_fb_packet(), nullptr);
  const FeedbackMsg& msg = rtcp->first_fb_packet()->tcc_msg();
  EXPECT_EQ(msg.kinds, FeedbackMsg::kTransportFeedback);
  EXPECT_EQ(msg.base_seq, atoi(built[1].c_str()));
  EXPECT_EQ(msg.base_time_us, 3 * 64000);
  std::vector<std::string> times;
  for (const FeedbackSample& s : msg.samples) times.push_back(std::to_string(s.recv_time));
  std::string last = built[2];
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  EXPECT_EQ(times, Split(last));
  // 30 statuses: 8 + 14 + 7 + 1, of which 8 lost.
  EXPECT_EQ(msg.packet_num, 22);
  EXPECT_EQ(msg.tcc_fraction_lost, 8 * 256 / 30);
}

}  // namespace
}  // namespace qvrtc
