// The media relay's routing by the 9-byte head on a table of datagrams, its
// bounds and loss, the echo over real sockets, and its capture judged by
// tshark.
#include "tests/mox_peer/media_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qv_testing/hex.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "libmox/src/mox_rtp_packers.h"
#include "libqvrtc/tests/rtp_oracle_util.h"

namespace {

using mox_peer::MediaRelay;
using mox_peer::RelayOptions;
using mox_peer::RelayStats;

constexpr uint32_t kRoom = 7;
constexpr uint32_t kOtherRoom = 8;
constexpr uint32_t kA = 101, kB = 102, kC = 103, kD = 104;

sockaddr_in Address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::string Datagram(uint32_t room, uint32_t client, int command, int role, int data_type,
                     const std::string& payload = "payload") {
  std::string d(9, '\0');
  const uint32_t r = htonl(room), c = htonl(client);
  memcpy(&d[0], &r, 4);
  memcpy(&d[4], &c, 4);
  d[8] = static_cast<char>(command << 5 | (role & 3) << 3 | (data_type & 7));
  return d + payload;
}

struct Copy {
  uint16_t port;
  std::string bytes;
};

// A relay driven by hand: what it would send, by destination port.
class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(RelayOptions options = {}) : relay_(options) {}

  std::vector<Copy> From(uint16_t port, const std::string& datagram) {
    std::vector<Copy> out;
    relay_.Handle(Address(port), reinterpret_cast<const uint8_t*>(datagram.data()),
                  datagram.size(), now_ms_,
                  [&](const sockaddr_in& to, const uint8_t* data, size_t length) {
                    out.push_back({ntohs(to.sin_port),
                                   std::string(reinterpret_cast<const char*>(data), length)});
                  });
    return out;
  }
  // A stream at `port` registers with its NAT message; true when echoed.
  bool Register(uint16_t port, uint32_t room, uint32_t client, int role) {
    const std::string nat = Datagram(room, client, 0, role, 0, "stun");
    const auto out = From(port, nat);
    return out.size() == 1 && out[0].port == port && out[0].bytes == nat;
  }
  static std::vector<uint16_t> Ports(const std::vector<Copy>& copies) {
    std::vector<uint16_t> ports;
    for (const auto& c : copies) ports.push_back(c.port);
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  MediaRelay relay_;
  uint64_t now_ms_ = 1000;
};

// Ports of the streams: client A sends from 1001 and receives on 1000, and so on.
constexpr uint16_t kASend = 1001, kARecv = 1000, kBSend = 2001, kBRecv = 2000, kCSend = 3001,
                   kCRecv = 3000, kDSend = 4001, kDRecv = 4000, kStranger = 5000;

class RoomTest : public RelayTest {
 protected:
  void SetUp() override {
    for (auto [client, send, recv] : {std::tuple{kA, kASend, kARecv}, {kB, kBSend, kBRecv},
                                      {kC, kCSend, kCRecv}}) {
      ASSERT_TRUE(Register(send, kRoom, client, 1));
      ASSERT_TRUE(Register(recv, kRoom, client, 0));
    }
    ASSERT_TRUE(Register(kDSend, kOtherRoom, kD, 1));
    ASSERT_TRUE(Register(kDRecv, kOtherRoom, kD, 0));
  }
};

TEST_F(RoomTest, MediaAndFeedbackFollowTheHead) {
  // RTP and a send stream's RTCP: unchanged to every other receive stream of the room.
  for (int command : {1, 2}) {
    const std::string d = Datagram(kRoom, kA, command, 1, command == 1 ? 0 : 4);
    const auto out = From(kASend, d);
    EXPECT_EQ(Ports(out), (std::vector<uint16_t>{kBRecv, kCRecv})) << command;
    for (const auto& c : out) EXPECT_EQ(c.bytes, d);
  }
  // A receive stream's RTCP: to the send stream of the client it names, unchanged.
  const std::string feedback = Datagram(kRoom, kA, 2, 0, 4);
  auto out = From(kBRecv, feedback);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, kASend);
  EXPECT_EQ(out[0].bytes, feedback);

  // B takes A's small video: its feedback for A is marked role 2, C's is not.
  relay_.Subscribe(kRoom, kB, {kA}, MOX_SUB_STREAM_SMALL_VIDEO, false);
  out = From(kBRecv, feedback);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Datagram(kRoom, kA, 2, 2, 4));
  EXPECT_EQ(From(kCRecv, feedback)[0].bytes, feedback);
  // The main video again: role 0.
  relay_.Subscribe(kRoom, kB, {kA}, MOX_SUB_STREAM_MAIN_VIDEO, false);
  EXPECT_EQ(From(kBRecv, feedback)[0].bytes, feedback);
  relay_.Subscribe(kRoom, kB, {kA}, MOX_SUB_STREAM_SMALL_VIDEO, false);
  relay_.Subscribe(kRoom, kB, {kA}, MOX_SUB_STREAM_SMALL_VIDEO, true);
  EXPECT_EQ(From(kBRecv, feedback)[0].bytes, feedback);

  // Nothing crossed into the other room.
  EXPECT_EQ(relay_.stats().relayed, 7u);
}

TEST_F(RoomTest, ClientZeroIsTheRoomsSharer) {
  // Before anyone shares, feedback for client 0 has nowhere to go.
  EXPECT_TRUE(From(kBRecv, Datagram(kRoom, 0, 2, 0, 4)).empty());
  EXPECT_EQ(relay_.stats().unrouted, 1u);
  // C's share binding sends under client 0.
  const std::string share = Datagram(kRoom, 0, 1, 1, 0);
  EXPECT_EQ(Ports(From(kCSend, share)), (std::vector<uint16_t>{kARecv, kBRecv}));
  relay_.Subscribe(kRoom, kB, {kC}, MOX_SUB_STREAM_SMALL_VIDEO, false);
  const std::string feedback = Datagram(kRoom, 0, 2, 0, 4);
  const auto out = From(kBRecv, feedback);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, kCSend);
  EXPECT_EQ(out[0].bytes, feedback);  // the share is never the small video
  // The signalling names another sharer.
  relay_.SetSharer(kRoom, kA);
  EXPECT_EQ(From(kBRecv, feedback)[0].port, kASend);
}

TEST_F(RoomTest, WhatIsNotMediaOfARegisteredStreamIsDroppedAndCounted) {
  struct Case {
    const char* what;
    uint16_t from;
    std::string datagram;
    uint64_t RelayStats::*counter;
  };
  const Case cases[] = {
      {"9 bytes", kASend, Datagram(kRoom, kA, 1, 1, 0, ""), &RelayStats::short_datagrams},
      {"empty", kASend, "", &RelayStats::short_datagrams},
      {"probe", kASend, Datagram(kRoom, kA, 3, 1, 0), &RelayStats::bad_commands},
      {"command 4", kASend, Datagram(kRoom, kA, 4, 1, 0), &RelayStats::bad_commands},
      {"command 7", kBRecv, Datagram(kRoom, kA, 7, 0, 4), &RelayStats::bad_commands},
      {"RTP from a receive stream", kBRecv, Datagram(kRoom, kA, 1, 0, 0),
       &RelayStats::bad_commands},
      {"NAT message of role 2", kStranger, Datagram(kRoom, kA, 0, 2, 0),
       &RelayStats::bad_commands},
      {"unregistered RTP", kStranger, Datagram(kRoom, kA, 1, 1, 0), &RelayStats::unregistered},
      {"unregistered RTCP", kStranger, Datagram(kRoom, kA, 2, 0, 4), &RelayStats::unregistered},
      {"another room's head", kASend, Datagram(kOtherRoom, kA, 1, 1, 0),
       &RelayStats::foreign_room},
      {"feedback across rooms", kDRecv, Datagram(kOtherRoom, kA, 2, 0, 4), &RelayStats::unrouted},
      {"feedback for nobody", kBRecv, Datagram(kRoom, 999, 2, 0, 4), &RelayStats::unrouted},
  };
  for (const Case& c : cases) {
    const RelayStats before = relay_.stats();
    EXPECT_TRUE(From(c.from, c.datagram).empty()) << c.what;
    const RelayStats after = relay_.stats();
    EXPECT_EQ(after.*c.counter, before.*c.counter + 1) << c.what;
    EXPECT_EQ(after.relayed, before.relayed) << c.what;
  }
  // D alone in its room: its media reaches nobody.
  EXPECT_TRUE(From(kDSend, Datagram(kOtherRoom, kD, 1, 1, 0)).empty());
}

TEST_F(RoomTest, AStreamComingBackFromAnotherAddressReplacesItsOldOne) {
  constexpr uint16_t kBRecvAgain = 2100;
  ASSERT_TRUE(Register(kBRecvAgain, kRoom, kB, 0));
  EXPECT_EQ(Ports(From(kASend, Datagram(kRoom, kA, 1, 1, 0))),
            (std::vector<uint16_t>{kBRecvAgain, kCRecv}));
  // The old address is no stream any more.
  EXPECT_TRUE(From(kBRecv, Datagram(kRoom, kA, 2, 0, 4)).empty());
  EXPECT_EQ(relay_.stats().unregistered, 1u);
  // An address registering as another stream leaves its old place.
  ASSERT_TRUE(Register(kCRecv, kOtherRoom, kC, 0));
  EXPECT_EQ(Ports(From(kASend, Datagram(kRoom, kA, 1, 1, 0))),
            (std::vector<uint16_t>{kBRecvAgain}));
  EXPECT_EQ(Ports(From(kDSend, Datagram(kOtherRoom, kD, 1, 1, 0))),
            (std::vector<uint16_t>{kCRecv}));
}

class BoundedRelayTest : public RelayTest {
 protected:
  static RelayOptions Small() {
    RelayOptions o;
    o.max_streams = 2;
    o.max_subscriptions = 1;
    o.idle_ms = 5000;
    return o;
  }
  BoundedRelayTest() : RelayTest(Small()) {}
};

TEST_F(BoundedRelayTest, TablesAreBounded) {
  ASSERT_TRUE(Register(kASend, kRoom, kA, 1));
  ASSERT_TRUE(Register(kBRecv, kRoom, kB, 0));
  now_ms_ += 4000;
  EXPECT_FALSE(Register(kCRecv, kRoom, kC, 0));  // full, nobody idle: no echo
  EXPECT_EQ(relay_.stats().refused, 1u);
  ASSERT_TRUE(Register(kBRecv, kRoom, kB, 0));  // a keep-alive is still answered
  now_ms_ += 1000;
  // A has been silent for 5 s: C takes its place.
  EXPECT_TRUE(Register(kCRecv, kRoom, kC, 0));
  EXPECT_TRUE(From(kASend, Datagram(kRoom, kA, 1, 1, 0)).empty());
  EXPECT_EQ(relay_.stats().unregistered, 1u);

  relay_.Subscribe(kRoom, kB, {kA, kC}, MOX_SUB_STREAM_SMALL_VIDEO, false);
  EXPECT_EQ(relay_.stats().subscriptions_refused, 1u);
}

class LossyRelayTest : public RelayTest {
 protected:
  static RelayOptions Lossy() {
    RelayOptions o;
    o.loss = 0.1;
    o.seed = 35;
    return o;
  }
  LossyRelayTest() : RelayTest(Lossy()) {}
};

TEST_F(LossyRelayTest, DropsAboutItsShareOfTheSends) {
  while (!Register(kASend, kRoom, kA, 1)) {
  }
  while (!Register(kBRecv, kRoom, kB, 0)) {
  }
  const RelayStats before = relay_.stats();
  size_t delivered = 0;
  for (int i = 0; i < 2000; ++i) delivered += From(kASend, Datagram(kRoom, kA, 1, 1, 0)).size();
  const RelayStats after = relay_.stats();
  EXPECT_EQ(after.relayed - before.relayed, 2000u);
  EXPECT_EQ(after.copies - before.copies, delivered);
  EXPECT_EQ(after.lost - before.lost, 2000u - delivered);
  EXPECT_GT(delivered, 1700u);
  EXPECT_LT(delivered, 1900u);
}

// With admission on, junk cannot take or move a stream: registrations of a
// pair the signalling side never admitted, and NAT messages whose payload is
// no STUN binding request, are dropped unanswered; a flood of random bytes
// from strangers leaves the room's routing as it was.
TEST(MediaRelayAdmission, JunkWithoutASessionMovesNoStream) {
  RelayOptions options;
  options.admitted_only = true;
  MediaRelay relay(options);
  std::vector<uint16_t> sent;
  auto from = [&](uint16_t port, const std::string& d) {
    sent.clear();
    relay.Handle(
        Address(port), reinterpret_cast<const uint8_t*>(d.data()), d.size(), 1000,
        [&](const sockaddr_in& to, const uint8_t*, size_t) { sent.push_back(ntohs(to.sin_port)); });
    return sent;
  };
  const std::string stun(
      "\x00\x01\x00\x07\x21\x12\xA4\x42"
      "abcdefghijkl\x80\x22\x00\x03"
      "123",
      27);
  relay.Admit(kRoom, kA);
  relay.Admit(kRoom, kB);
  EXPECT_EQ(from(kASend, Datagram(kRoom, kA, 0, 1, 0, stun)), std::vector<uint16_t>{kASend});
  EXPECT_EQ(from(kBRecv, Datagram(kRoom, kB, 0, 0, 0, stun)), std::vector<uint16_t>{kBRecv});
  // Not admitted, or not STUN: no answer, nothing registered.
  EXPECT_TRUE(from(kStranger, Datagram(kRoom, kC, 0, 0, 0, stun)).empty());
  EXPECT_TRUE(from(kStranger, Datagram(kRoom, kB, 0, 0, 0, "stun-like junk")).empty());
  std::mt19937 random(105);
  for (int i = 0; i < 20000; ++i) {
    std::string junk(9 + random() % 64, '\0');
    for (char& b : junk) b = static_cast<char>(random());
    if (i % 2 == 0) junk[8] = static_cast<char>(junk[8] & 0x0F);  // command 0, role 0 or 1
    if (i % 4 == 0) {                                             // and the room's real ids
      junk.replace(0, 9, Datagram(kRoom, i % 8 == 0 ? kA : kB, 0, (i / 4) % 2, 0));
    }
    from(static_cast<uint16_t>(kStranger + i % 1000), junk);
  }
  const RelayStats stats = relay.stats();
  EXPECT_EQ(stats.registrations, 2u);
  EXPECT_GE(stats.unadmitted, 10000u);
  // A's media still reaches B where B registered.
  EXPECT_EQ(from(kASend, Datagram(kRoom, kA, 1, 1, 0)), std::vector<uint16_t>{kBRecv});
  // Dismissed: A's streams are gone and it may not come back.
  relay.Dismiss(kRoom, kA);
  EXPECT_TRUE(from(kASend, Datagram(kRoom, kA, 1, 1, 0)).empty());
  EXPECT_TRUE(from(kASend, Datagram(kRoom, kA, 0, 1, 0, stun)).empty());
}

// Over real sockets: the echo of a NAT message, and media from one socket
// to another through the relay's thread.
TEST(MediaRelaySockets, EchoAndRelay) {
  MediaRelay relay(RelayOptions{});
  ASSERT_TRUE(relay.Start());
  const sockaddr_in to = Address(relay.port());
  auto open = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in any = Address(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    return fd;
  };
  auto send = [&](int fd, const std::string& d) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  auto receive = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char buffer[2048];
    if (poll(&p, 1, 10000) <= 0) return std::string();
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  const int a = open(), b = open();
  const std::string nat_a = Datagram(kRoom, kA, 0, 1, 0, "stun"),
                    nat_b = Datagram(kRoom, kB, 0, 0, 0, "stun");
  send(a, nat_a);
  EXPECT_EQ(receive(a), nat_a);
  send(b, nat_b);
  EXPECT_EQ(receive(b), nat_b);
  const std::string rtp = Datagram(kRoom, kA, 1, 1, 2, std::string(1491, 'r'));
  send(a, rtp);
  EXPECT_EQ(receive(b), rtp);
  close(a);
  close(b);
}

// H.264 from the session client's packer and a sender report pass the relay
// to two receivers; tshark reads each datagram once, head stripped, as RTP
// to 5004 and RTCP to 5005.
TEST(MediaRelayCapture, TsharkReadsEachRelayedDatagramOnce) {
  QV_REQUIRE_PROGRAM("tshark");
  qv_testing::ScratchDir dir;
  RelayOptions options;
  options.pcap = dir.File("relay.pcap");
  std::vector<std::string> packets;
  {
    MediaRelay relay(options);
    auto handle = [&](uint16_t port, const std::string& d) {
      relay.Handle(Address(port), reinterpret_cast<const uint8_t*>(d.data()), d.size(), 1000,
                   [](const sockaddr_in&, const uint8_t*, size_t) {});
    };
    handle(kASend, Datagram(kRoom, kA, 0, 1, 0, "stun"));
    handle(kBRecv, Datagram(kRoom, kB, 0, 0, 0, "stun"));
    handle(kCRecv, Datagram(kRoom, kC, 0, 0, 0, "stun"));
    H264RtpCode packer;
    packer.SetOutput(
        [](unsigned char* packet, unsigned length, void* user) {
          static_cast<std::vector<std::string>*>(user)->emplace_back(
              reinterpret_cast<const char*>(packet), length);
        },
        &packets);
    // An IDR slice too long for one packet (FU-A) and a short P slice, rotated 90 degrees.
    std::string idr = std::string("\x00\x00\x00\x01\x65", 5) + std::string(3000, '\x11');
    std::string p = std::string("\x00\x00\x00\x01\x41", 5) + std::string(200, '\x22');
    ASSERT_EQ(packer.input_frame(reinterpret_cast<const uint8_t*>(idr.data()), idr.size(), 9000,
                                 90),
              0);
    ASSERT_EQ(packer.input_frame(reinterpret_cast<const uint8_t*>(p.data()), p.size(), 12600, 90),
              0);
    ASSERT_GE(packets.size(), 4u);
    for (const std::string& rtp : packets) handle(kASend, Datagram(kRoom, kA, 1, 1, 0, rtp));
    // A sender report of SSRC 0x11223344: NTP, RTP time, 4 packets, 3205 bytes.
    const auto bytes = qv_testing::Unhex("80c80006112233440000000100000002000031380000000400000c85");
    const std::string sr(bytes.begin(), bytes.end());
    handle(kASend, Datagram(kRoom, kA, 2, 1, 4, sr));
    ASSERT_EQ(relay.stats().pcap_packets, packets.size() + 1);
  }
  const auto rows = qvrtc::testing::TsharkFields(
      options.pcap, "-d udp.port==5005,rtcp",
      {"udp.dstport", "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.ext.profile",
       "rtcp.pt", "rtcp.senderssrc", "_ws.malformed"});
  ASSERT_EQ(rows.size(), packets.size() + 1);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& r = rows[i];
    const auto* rtp = reinterpret_cast<const uint8_t*>(packets[i].data());
    EXPECT_EQ(r[0], "5004");
    EXPECT_EQ(r[1], std::to_string(rtp[1] & 0x7F));
    EXPECT_EQ(r[2], std::to_string(rtp[2] << 8 | rtp[3]));
    EXPECT_EQ(r[3], std::to_string(i + 1 < packets.size() ? 9000 : 12600));
    EXPECT_EQ(strtoul(r[4].c_str(), nullptr, 0), kMoxVideoSsrc);
    EXPECT_EQ(strtoul(r[5].c_str(), nullptr, 0), 0xBEDEu) << i;
    EXPECT_EQ(r[8], "");
  }
  EXPECT_EQ(rows.back()[0], "5005");
  EXPECT_EQ(rows.back()[6], "200");
  EXPECT_EQ(strtoul(rows.back()[7].c_str(), nullptr, 0), kMoxVideoSsrc);
  EXPECT_EQ(rows.back()[8], "");
}

}  // namespace
