// One session and its wire format, with time driven by hand.
#include <string.h>

#include <string>
#include <thread>

#include "libuvr/src/uvr_config.h"
#include "libuvr/src/uvr_session.h"
#include "libuvr/tests/uvr_test_util.h"

namespace uvr {
namespace {

using uvr_test::Bytes;
using uvr_test::Errors;
using uvr_test::Inbox;
using uvr_test::LogLines;
using uvr_test::session;
using uvr_test::Wire;

class SessionTest : public uvr_test::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    a_ = uvr_create();
    wire_ = std::make_unique<Wire>(a_);
    inbox_.attach(a_);
    errors_.attach(a_);
  }
  void TearDown() override {
    uvr_destroy(a_);
    ManualTime::TearDown();
  }
  void feed(const Bytes& d) { uvr_input(a_, reinterpret_cast<const char*>(d.data()), d.size()); }
  void send(const std::string& s) { uvr_send_reliable(a_, s.data(), static_cast<int>(s.size())); }
  Bytes next_out() {
    if (wire_->from_a.empty()) return {};
    Bytes d = wire_->from_a.front();
    wire_->from_a.pop_front();
    return d;
  }
  size_t sent() const { return wire_->from_a.size(); }

  uvr_handle a_ = nullptr;
  std::unique_ptr<Wire> wire_;
  Inbox inbox_;
  Errors errors_;
};

const Bytes kConv42 = {0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A};

TEST_F(SessionTest, GoldenPacketsOfEverySegmentWeSend) {
  send("hi");
  EXPECT_EQ(next_out(), (Bytes{0x24, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 'h', 'i'}));
  feed(kConv42);
  EXPECT_EQ(session(a_)->conv(), 42u);
  // Peer's reliable 0: delivered, and the una rides on our next segment.
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 'x'});
  ASSERT_EQ(inbox_.messages.size(), 1u);
  send("yo");
  EXPECT_EQ(next_out(), (Bytes{0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A,  // conv
                               0x0F, 0x00, 0x02, 0x00, 0x00,                          // una 0
                               0x03, 0x00, 0x04, 0x00, 0x01, 'y',  'o'}));
  // Out of order 2: acked by the next cycle (ack, then una when due).
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 'z'});
  session(a_)->cycle();
  EXPECT_EQ(next_out(), (Bytes{0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x0B, 0x00,
                               0x02, 0x00, 0x02}));
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 'y'});
  session(a_)->cycle();
  EXPECT_EQ(next_out(), (Bytes{0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x0F, 0x00,
                               0x02, 0x00, 0x02}));
  EXPECT_EQ(inbox_.messages.size(), 3u);
  // A KCP push from the peer is acknowledged by the engine's next update,
  // inside a type-10 segment.
  const Bytes push = {0x24, 0x00, 0x2B, 0x00, 0x1B,                // KCP segment, 27 bytes
                      0x23, 0,    0,    0,    81,   0,   0x20, 0,  // conv 35, push, wnd 32
                      100,  0,    0,    0,    0,    0,   0,    0,
                      0,    0,    0,    0,  // ts 100, sn 0, una 0
                      3,    0,    0,    0,    'a',  'b', 'c'};
  feed(push);
  session(a_)->kcp().update();
  EXPECT_EQ(next_out(),
            (Bytes{0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A,  // conv
                   0x2B, 0x00, 0x18,                                      // KCP
                   0x23, 0,    0,    0,    82,   0,    0x00, 0x08,        // ack, window 2048
                   100,  0,    0,    0,    0,    0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0}));
  // The bye of our stop.
  uvr_destroy(a_);
  Bytes bye;
  while (sent() > 0) bye = next_out();  // a resend may precede it
  EXPECT_EQ(bye, (Bytes{0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x13, 0x00, 0x00}));
}

TEST_F(SessionTest, FragmentCodesFollowTheMtu) {
  const unsigned mtu = session(a_)->mtu();
  struct Case {
    size_t size;
    std::vector<uint8_t> codes;
  };
  const Case cases[] = {{mtu, {3}}, {mtu + 1, {2, 1}}, {3 * mtu, {2, 0, 1}}, {1, {3}}};
  for (const Case& c : cases) {
    send(std::string(c.size, 'q'));
    std::vector<uint8_t> codes;
    while (sent() > 0) {
      Bytes p = next_out();
      ASSERT_GE(p.size(), 7u);
      EXPECT_EQ(p[2] >> 2, 0);
      codes.push_back(p[2] & 3);
      EXPECT_LE(p.size(), mtu + 7) << "head 2 + reliable head 5";
    }
    EXPECT_EQ(codes, c.codes) << c.size;
  }
}

TEST_F(SessionTest, EmptyMessageSendsNothing) {
  send("");
  uvr_send_reliable(a_, nullptr, 5);
  EXPECT_EQ(sent(), 0u);
  send("after");
  Bytes p = next_out();
  EXPECT_EQ(p[5] << 8 | p[6], 0) << "the empty message took no sequence number";
}

TEST_F(SessionTest, MagicVersionAndSegmentParsing) {
  LogLines log;
  // '#' is accepted; version 1 is logged and processed.
  feed({0x23, 0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 'a'});
  EXPECT_EQ(inbox_.messages.size(), 1u);
  EXPECT_EQ(log.count("not match version 1"), 1u);
  // Another magic drops the datagram.
  feed({0x25, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 'b'});
  EXPECT_EQ(inbox_.messages.size(), 1u);
  EXPECT_EQ(log.count("error magic %"), 1u);
  // Type 7 ends the parsing: the reliable segment after it is not seen.
  feed({0x24, 0x00, 0x1F, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 'c'});
  EXPECT_EQ(inbox_.messages.size(), 1u);
  EXPECT_EQ(log.count("error segment type 7"), 1u);
  EXPECT_EQ(log.count("redundant len 11"), 0u);
  EXPECT_EQ(log.count("redundant len 9"), 1u);
}

TEST_F(SessionTest, ConvIsLearnedOnceAndEchoed) {
  LogLines log;
  feed(kConv42);
  feed({0x24, 0x00, 0x1B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07});
  EXPECT_EQ(session(a_)->conv(), 42u);
  EXPECT_EQ(log.count("error conv local 42 recv 7"), 1u);
  send("m");
  const Bytes p = next_out();
  EXPECT_TRUE(std::equal(kConv42.begin(), kConv42.end(), p.begin()));
}

// Malformed input is logged and dropped without reading past the data, and
// leaves queued messages and windows as they were.
TEST_F(SessionTest, BadInputIsDroppedAndStateKept) {
  feed(kConv42);
  send("pending");  // one segment waits for its ack
  next_out();
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 'x'});  // buffered out of order
  ASSERT_EQ(session(a_)->recv_window().buffered(), 1u);
  LogLines log;
  struct Case {
    const char* what;
    Bytes datagram;
    const char* line;
  };
  const Case cases[] = {
      {"empty", {}, "error head size 0"},
      {"one byte", {0x24}, "error head size 1"},
      {"conv body of 3", {0x24, 0x00, 0x1B, 0x00, 0x03, 0x00, 0x00, 0x01}, "error conv size 3"},
      {"length past the end",
       {0x24, 0x00, 0x03, 0x00, 0x09, 0x00, 0x05, 'a'},
       "error segment len 9"},
      {"odd ack list", {0x24, 0x00, 0x0B, 0x00, 0x03, 0x00, 0x00, 0x00}, "error ack size 3"},
      {"empty ack list", {0x24, 0x00, 0x0B, 0x00, 0x00}, "error ack size 0"},
      {"una of 3", {0x24, 0x00, 0x0F, 0x00, 0x03, 0x00, 0x00, 0x00}, "error una size 3"},
      {"reliable of 2", {0x24, 0x00, 0x03, 0x00, 0x02, 0x00, 0x05}, "error reliable size 2"},
      {"kcp of 23", Bytes{0x24, 0x00, 0x2B, 0x00, 0x17}, "data_view.size():23 < 24"},
      {"kcp of another conv", Bytes{0x24, 0x00, 0x2B, 0x00, 0x18}, "kcp input err -1 len 24"},
      {"one byte after the head", {0x24, 0x00, 0x13}, "redundant len 1"},
  };
  for (const Case& c : cases) {
    Bytes d = c.datagram;
    if (std::string(c.what) == "kcp of 23") d.resize(d.size() + 23, 0);
    if (std::string(c.what) == "kcp of another conv") {
      d.resize(d.size() + 24, 0);
      d[5] = 36;
    }
    // An exact-size copy, so that ASan catches any read past the datagram.
    std::vector<char> exact(d.begin(), d.end());
    uvr_input(a_, exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
    EXPECT_EQ(log.count(c.line), 1u) << c.what;
  }
  EXPECT_TRUE(errors_.codes.empty());
  EXPECT_EQ(session(a_)->send_window().count(), 1);
  EXPECT_EQ(session(a_)->recv_window().buffered(), 1u);
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 'w'});
  ASSERT_EQ(inbox_.messages.size(), 2u);
  EXPECT_EQ(inbox_.messages[1], Bytes{'x'});
}

TEST_F(SessionTest, FeedbackRoomOfSixOrSevenCarriesOnlyTheUna) {
  UvrSession* s = session(a_);
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 'a'});  // una due
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 'b'});  // ack pending
  const unsigned mtu = s->mtu();
  // A message leaving 7 bytes of room: una fits, the ack list is empty.
  send(std::string(mtu - 5 - 7, 'p'));
  Bytes p = next_out();
  ASSERT_GE(p.size(), 15u);
  EXPECT_EQ(Bytes(p.begin() + 2, p.begin() + 10),
            (Bytes{0x0F, 0x00, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x00}));
  // Room under 6: no feedback at all.
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 'c'});
  send(std::string(mtu - 5 - 5, 'p'));
  p = next_out();
  EXPECT_EQ(p[2], 0x03);
}

TEST_F(SessionTest, FullReceiveBufferReportsOne) {
  uvr_config_recv_window_size(2);
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 'a'});
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 'b'});
  EXPECT_TRUE(errors_.codes.empty());
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 'a'});  // a repeat is no overflow
  EXPECT_TRUE(errors_.codes.empty());
  feed({0x24, 0x00, 0x03, 0x00, 0x03, 0x00, 0x04, 'c'});
  EXPECT_EQ(errors_.codes, std::vector<int>{UVR_ERROR_RECV_WINDOW_FULL});
  uvr_config_recv_window_size(32);
}

TEST_F(SessionTest, NoByeAfterThePeersBye) {
  feed({0x24, 0x00, 0x13, 0x00, 0x00});
  EXPECT_EQ(errors_.codes, std::vector<int>{UVR_ERROR_PEER_BYE});
  uvr_destroy(a_);
  EXPECT_EQ(sent(), 0u);
}

TEST_F(SessionTest, InactivityIsReportedEachCycleUntilStopped) {
  uvr_config_active_timeout(1000);
  send("x");  // never acknowledged: resends and feedback go on
  advance(1000, 5);
  EXPECT_TRUE(errors_.codes.empty());
  advance(100, 5);
  ASSERT_GE(errors_.codes.size(), 1u);
  const size_t first = errors_.codes.size();
  EXPECT_LE(first, 2u);
  advance(500, 5);
  EXPECT_GT(errors_.codes.size(), first + 5);
  for (int c : errors_.codes) EXPECT_EQ(c, UVR_ERROR_INACTIVE);
  EXPECT_GT(sent(), 3u) << "resends went out but did not count as activity";
  // A received datagram counts.
  feed({0x24, 0x00, 0x05, 0x00, 0x00});
  const size_t after = errors_.codes.size();
  advance(900, 5);
  EXPECT_EQ(errors_.codes.size(), after);
  advance(200, 5);
  EXPECT_GT(errors_.codes.size(), after);
  uvr_destroy(a_);
  const size_t final_count = errors_.codes.size();
  advance(2000, 5);
  EXPECT_EQ(errors_.codes.size(), final_count) << "no report after the stop";
  uvr_config_active_timeout(5000);
}

TEST_F(SessionTest, ResendsAfter30To60MsThenEvery120) {
  send("r");
  const uint64_t t0 = uvr_test::g_manual_ms;
  next_out();
  std::vector<uint64_t> at;
  for (int i = 0; i < 700; ++i) {
    advance(1, 1);
    while (sent() > 0) {
      Bytes p = next_out();
      if (p.size() == 8 && p[2] == 0x03) at.push_back(uvr_test::g_manual_ms - t0);
    }
  }
  ASSERT_GE(at.size(), 4u);
  // Each pass of the 30 ms timer runs 1 ms after its expiration here.
  EXPECT_GE(at[0], 30u);
  EXPECT_LE(at[0], 62u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 120u);
    EXPECT_LE(at[i] - at[i - 1], 124u);
  }
}

TEST_F(SessionTest, FullSendWindowSendsOnceAndReportsZero) {
  uvr_config_send_window_size(2);
  send("1");
  send("2");
  send("3");
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(errors_.codes, std::vector<int>{UVR_ERROR_SEND_WINDOW_FULL});
  while (sent() > 0) next_out();
  advance(400, 5);
  // Only 0 and 1 come back as resends.
  while (sent() > 0) {
    Bytes p = next_out();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_NE(p[6], 2) << "the refused segment is never resent";
  }
  // A larger window applies to the existing session at its next write.
  uvr_config_send_window_size(128);
  send("4");
  EXPECT_EQ(errors_.codes.size(), 1u);
  uvr_config_send_window_size(32);
}

// Two senders at once: each message's fragments get consecutive numbers, so
// the receiver joins every message intact.
TEST_F(SessionTest, ConcurrentSendersDoNotInterleaveFragments) {
  constexpr int kEach = 150;
  uvr_config_send_window_size(4 * kEach * 2 + 10);
  uvr_handle b = uvr_create();
  Inbox inbox_b;
  inbox_b.attach(b);
  const unsigned mtu = session(a_)->mtu();
  const Bytes one = uvr_test::pattern(3 * mtu + 10, 1);
  const Bytes two = uvr_test::pattern(3 * mtu + 20, 2);
  std::atomic<int> ready{0};
  auto sender = [&](const Bytes& m) {
    ++ready;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < kEach; ++i) {
      uvr_send_reliable(a_, reinterpret_cast<const char*>(m.data()), m.size());
    }
  };
  std::thread t1(sender, one), t2(sender, two);
  t1.join();
  t2.join();
  while (sent() > 0) {
    Bytes p = next_out();
    uvr_input(b, reinterpret_cast<const char*>(p.data()), p.size());
  }
  ASSERT_EQ(inbox_b.messages.size(), 2u * kEach);
  int intact = 0;
  for (const Bytes& m : inbox_b.messages) intact += m == one || m == two;
  EXPECT_EQ(intact, 2 * kEach);
  uvr_destroy(b);
  uvr_config_send_window_size(32);
}

}  // namespace
}  // namespace uvr
