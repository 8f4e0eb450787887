// The KCP engine alone and inside a session.
#include <random>

#include "libuvr/kcp/ikcp.h"
#include "libuvr/kcp/kcp_session.h"
#include "libuvr/tests/uvr_test_util.h"

namespace uvr {
namespace {

using uvr_test::Bytes;

// A wire in memory: each engine's output lands in the queue that feeds the other. The fixed seed
// makes the losses the same on each run.
struct Link {
  std::deque<Bytes> to_b, to_a;
  std::mt19937 rng{11};
  double loss = 0;
};

int out_a(const char* d, int n, IKCPCB*, void* user) {
  auto* l = static_cast<Link*>(user);
  // The draw lies in [0, 1), so a loss of 0 drops nothing. A dropped datagram still returns 0, and
  // the engine has to notice the loss by missing acknowledgements.
  if (std::uniform_real_distribution<double>(0, 1)(l->rng) >= l->loss)
    l->to_b.emplace_back(d, d + n);
  return 0;
}
int out_b(const char* d, int n, IKCPCB*, void* user) {
  auto* l = static_cast<Link*>(user);
  if (std::uniform_real_distribution<double>(0, 1)(l->rng) >= l->loss)
    l->to_a.emplace_back(d, d + n);
  return 0;
}

TEST(IkcpTest, TwoEnginesDeliverInOrderUnderLoss) {
  Link link;
  link.loss = 0.2;
  IKCPCB* a = ikcp_create(35, &link);
  IKCPCB* b = ikcp_create(35, &link);
  ikcp_setoutput(a, out_a);
  ikcp_setoutput(b, out_b);
  for (IKCPCB* k : {a, b}) {
    // No-delay mode, a 10 ms flush interval, fast resend after 2 skipping acknowledgements, and no
    // congestion window. The interval matches the step of the clock below.
    ikcp_nodelay(k, 1, 10, 2, 1);
    ikcp_wndsize(k, 128, 128);
  }
  std::vector<Bytes> sent, got;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 1 to 5000, such as 1, 998 and 1995 for the first three, so single-fragment
    // and multi-fragment messages mix and each fits buf.
    sent.push_back(uvr_test::pattern(1 + (i * 997) % 5000, i));
    ASSERT_EQ(ikcp_send(a, reinterpret_cast<const char*>(sent.back().data()), sent.back().size()),
              0);
  }
  char buf[8192];
  // Simulated time, so no real waiting: both engines flush, the queues are drained, then b hands
  // over what is complete. The 60 s bound ends the loop if delivery stalls, and the comparison
  // afterwards then fails.
  for (uint32_t now = 0; now < 60000 && got.size() < sent.size(); now += 10) {
    ikcp_update(a, now);
    ikcp_update(b, now);
    while (!link.to_b.empty()) {
      ASSERT_EQ(ikcp_input(b, reinterpret_cast<const char*>(link.to_b.front().data()),
                           link.to_b.front().size()),
                0);
      link.to_b.pop_front();
    }
    while (!link.to_a.empty()) {
      ASSERT_EQ(ikcp_input(a, reinterpret_cast<const char*>(link.to_a.front().data()),
                           link.to_a.front().size()),
                0);
      link.to_a.pop_front();
    }
    int n;
    while ((n = ikcp_recv(b, buf, sizeof(buf))) > 0) got.emplace_back(buf, buf + n);
  }
  EXPECT_TRUE(got == sent);
  ikcp_release(a);
  ikcp_release(b);
}

TEST(IkcpTest, RefusesBadDatagramsWithTheirCodes) {
  IKCPCB* k = ikcp_create(35, nullptr);
  // A 24-byte header in little-endian order: conversation 35 in bytes 0 to 3, command 81 (push) in
  // byte 4, window 32 in bytes 6 and 7. The data length starts at byte 20.
  uint8_t seg[30] = {35, 0, 0, 0, 81, 0, 32, 0};
  EXPECT_EQ(ikcp_input(k, reinterpret_cast<const char*>(seg), 23), -1);  // short
  seg[20] = 7;                                                           // length 7, 6 present
  EXPECT_EQ(ikcp_input(k, reinterpret_cast<const char*>(seg), 30), -2);
  // With the length back at 0, the 24 bytes passed next are consistent and just the command is
  // wrong.
  seg[20] = 0;
  seg[4] = 80;  // unknown command
  EXPECT_EQ(ikcp_input(k, reinterpret_cast<const char*>(seg), 24), -3);
  // Command 80 is still in place, so getting -1 and not -3 shows that the conversation is checked
  // before the command.
  seg[0] = 36;  // another conversation
  EXPECT_EQ(ikcp_input(k, reinterpret_cast<const char*>(seg), 24), -1);
  EXPECT_EQ(ikcp_peeksize(k), -1);
  // A message of more fragments than one byte counts.
  std::vector<char> huge(300 * 1376);
  EXPECT_EQ(ikcp_send(k, huge.data(), huge.size()), -2);
  // The refusal leaves no fragments behind; a partly queued message could never be completed by
  // the receiver.
  EXPECT_EQ(ikcp_waitsnd(k), 0);
  ikcp_release(k);
}

// The round-trip sample is our clock minus the time stamp the peer echoes:
// a stamp from 2^31 - 1 ms ago saturates the retransmission time instead of
// overflowing the estimate, and later samples bring it down again.
TEST(IkcpTest, AnEchoFromLongAgoHoldsTheRetransmissionTimeAtItsCeiling) {
  IKCPCB* k = ikcp_create(35, nullptr);
  ikcp_setoutput(k, [](const char*, int, IKCPCB*, void*) { return 0; });
  const uint32_t now = 0x7FFFFFFFu;
  ikcp_update(k, now);
  // Feeds an acknowledgement of sn 0 with the echoed stamp in bytes 8 to 11. Nothing was sent, so
  // it matches no segment, yet the round-trip sample is still taken.
  auto ack = [&](uint32_t ts) {
    Bytes seg{35, 0, 0, 0, IKCP_CMD_ACK, 0, 0, 1};
    seg.resize(IKCP_OVERHEAD);
    for (int i = 0; i < 4; ++i) seg[8 + i] = static_cast<uint8_t>(ts >> (8 * i));
    ASSERT_EQ(ikcp_input(k, reinterpret_cast<const char*>(seg.data()), seg.size()), 0);
  };
  // The first sample becomes the smoothed value unchanged: 0x7FFFFFFF - 0, the largest value that
  // fits a signed 32-bit field.
  ack(0);
  EXPECT_EQ(k->rx_srtt, 0x7FFFFFFF);
  EXPECT_EQ(k->rx_rto, static_cast<int32_t>(IKCP_RTO_MAX));
  // Each 20 ms sample moves the smoothed value just part of the way, hence the many repeats.
  for (int i = 0; i < 300; ++i) ack(now - 20);
  EXPECT_GE(k->rx_srtt, 20);
  EXPECT_LT(k->rx_rto, 1000);
  ikcp_release(k);
}

// A hostile peer ignores the window we advertise and pushes far ahead of it:
// what lies beyond rcv_nxt + rcv_wnd is neither acknowledged (the peer would
// drop it from its own buffer as delivered) nor held.
TEST(IkcpTest, SegmentsBeyondTheReceiveWindowAreNeitherAcknowledgedNorKept) {
  std::vector<Bytes> sent;
  IKCPCB* k = ikcp_create(35, &sent);
  ikcp_setoutput(k, [](const char* d, int n, IKCPCB*, void* user) {
    static_cast<std::vector<Bytes>*>(user)->emplace_back(d, d + n);
    return 0;
  });
  // Packs count consecutive segments into one datagram. Ending on != instead of < keeps the loop
  // right even where first + count wraps around.
  auto push = [&](uint32_t first, uint32_t count) {
    Bytes datagram;
    for (uint32_t sn = first; sn != first + count; ++sn) {
      // conv 35, PUSH, window 256, sequence number, 4 bytes of data
      Bytes head{35, 0, 0, 0, IKCP_CMD_PUSH, 0, 0, 1};
      head.resize(IKCP_OVERHEAD);
      for (int i = 0; i < 4; ++i) head[12 + i] = static_cast<uint8_t>(sn >> (8 * i));
      head[20] = 4;
      datagram.insert(datagram.end(), head.begin(), head.end());
      datagram.insert(datagram.end(), {'d', 'a', 't', 'a'});
    }
    ASSERT_EQ(ikcp_input(k, reinterpret_cast<const char*>(datagram.data()), datagram.size()), 0);
  };
  // Segment 0 never comes, so nothing moves on to the receive queue.
  const uint32_t last_inside = IKCP_WND_RCV - 1;
  push(1, 1);
  push(last_inside, 1);
  // Starts at the first number outside the window and sends 40 datagrams of 500 segments each.
  for (uint32_t sn = IKCP_WND_RCV; sn < IKCP_WND_RCV + 20000; sn += 500) push(sn, 500);
  // These end at 0x7FFFFFFF, the farthest number that a signed 32-bit difference still counts as
  // ahead of 0.
  push(0x7FFFFFF0u, 16);
  EXPECT_EQ(k->rcv_buf.size(), 2u);
  EXPECT_TRUE(k->rcv_queue.empty());

  // Acknowledgements wait inside the engine until a flush, so the update has to come before sent
  // is examined.
  ikcp_update(k, 0);
  std::vector<uint32_t> acked;
  for (const Bytes& d : sent) {
    // Acknowledgements are bare headers without data, so they are stepped through one header
    // length at a time.
    for (size_t at = 0; at + IKCP_OVERHEAD <= d.size(); at += IKCP_OVERHEAD) {
      if (d[at + 4] != IKCP_CMD_ACK) continue;
      acked.push_back(d[at + 12] | d[at + 13] << 8 | d[at + 14] << 16 |
                      static_cast<uint32_t>(d[at + 15]) << 24);
    }
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{1, last_inside}));
  ikcp_release(k);
}

using KcpSessionTest = uvr_test::ManualTime;

// A peer engine feeding our session's engine directly.
struct Feeder {
  // Output goes straight into the session, so its receive callback runs inside the peer's
  // ikcp_update.
  KcpSession* target;
  static int out(const char* d, int n, IKCPCB*, void* user) {
    static_cast<Feeder*>(user)->target->input(DataView(d, n));
    return 0;
  }
};

TEST_F(KcpSessionTest, MessagesOver2000BytesStayQueued) {
  KcpSession ours;
  std::vector<Bytes> got;
  ours.set_recv_callback([&](const uint8_t* d, size_t n) { got.emplace_back(d, d + n); });
  Feeder f{&ours};
  IKCPCB* peer = ikcp_create(35, &f);
  ikcp_setoutput(peer, &Feeder::out);
  ikcp_nodelay(peer, 1, 10, 2, 1);
  const Bytes small = uvr_test::pattern(2000, 1), big = uvr_test::pattern(2001, 2);
  ikcp_send(peer, reinterpret_cast<const char*>(small.data()), small.size());
  ikcp_send(peer, reinterpret_cast<const char*>(big.data()), big.size());
  ikcp_send(peer, reinterpret_cast<const char*>(small.data()), 10);
  // Without a congestion window the peer can send all three messages in this one update. The
  // session delivers the 2000-byte one and stops at the next, even though the last has just 10
  // bytes.
  ikcp_update(peer, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], small);
  ikcp_update(peer, 20);
  EXPECT_EQ(got.size(), 1u) << "the 2001-byte message blocks what follows";
  ikcp_release(peer);
}

TEST_F(KcpSessionTest, NothingLeavesAfterStop) {
  KcpSession ours;
  int outputs = 0;
  ours.set_output_callback([&](const uint8_t*, size_t) { ++outputs; });
  // A push with sn 0 in bytes 12 to 15 and length 3 in byte 20, followed by its data.
  const uint8_t push[27] = {35, 0, 0, 0, 81, 0, 32, 0, 1, 0, 0,   0,   0,  0,
                            0,  0, 0, 0, 0,  0, 3,  0, 0, 0, 'a', 'b', 'c'};
  ours.input(DataView(push, sizeof(push)));
  advance(30);
  EXPECT_EQ(outputs, 1) << "acknowledged by the update timer";
  ours.stop();
  uint8_t second[27];
  memcpy(second, push, sizeof(push));
  // A new number makes this a fresh segment, which a running session would acknowledge; the
  // unchanged count shows that the stopped one stays silent.
  second[12] = 1;  // sn 1
  ours.input(DataView(second, sizeof(second)));
  advance(100);
  EXPECT_EQ(outputs, 1);
}

}  // namespace
}  // namespace uvr
