// The conference signalling session over reliable UDP with ECDH against the
// loopback conference peer, with a recording manager: hello, join, the room
// answer's settings, pending local state, rooms of two clients, pieces,
// undecryptable and foreign input, error 38, the liveness rules on an
// injected clock, and the stop request.
#include "libmox/src/mox_cmd_bs_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_uvr_net.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/tests/mox_conference_client.h"
#include "libmox/tests/mox_net_test_util.h"
#include "libmox/tests/mox_session_fakes.h"
#include "tests/mox_peer/conference_peer.h"

namespace mox_test {
namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;

constexpr uint32_t kRoom = 31337;

// Restores the settings a room answer may change.
class GoldGuard {
 public:
  GoldGuard()
      : check_(gold().m_uReconnectCheckTime),
        quit_(gold().m_uQuitWaitInterval),
        timeout_(gold().m_uReconnectTimeout),
        udp_timeout_(gold().m_iUdpTimeOut) {}
  ~GoldGuard() {
    gold().m_uReconnectCheckTime = check_;
    gold().m_uQuitWaitInterval = quit_;
    gold().m_uReconnectTimeout = timeout_;
    gold().m_iUdpTimeOut = udp_timeout_;
  }

 private:
  static CMoxGoldInfo& gold() { return CMoxGoldInfo::Instance(); }
  uint32_t check_, quit_, timeout_, udp_timeout_;
};

// One conference client of room kRoom.
struct Client : ConferenceClient {
  Client(ConferencePeer& peer, uint32_t client_id, bool fake_clock,
         std::atomic<uint64_t>* clock = nullptr)
      : ConferenceClient(peer, kRoom, client_id, fake_clock ? clock : nullptr) {}
};

class CmdBsUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConferenceConfig config;
    config.key_version = 3;
    config.secret = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw";
    config.rtc_config = "{\"roomId\":" + std::to_string(kRoom) +
                        ",\"quitWaitInterval\":150,\"reconnectCheckTime\":15}";
    peer_ = std::make_unique<ConferencePeer>(config);
    ASSERT_TRUE(peer_->ok());
  }

  GoldGuard guard_;
  std::unique_ptr<ConferencePeer> peer_;
  std::atomic<uint64_t> now_{5000000};
};

TEST_F(CmdBsUdpTest, HelloJoinStatusAndTheRoomAnswersSettings) {
  CMoxGoldInfo::Instance().m_uQuitWaitInterval = 100;
  Client c(*peer_, 0, false);
  // Muted before the room answer: the request leaves right after it.
  c.vc->MoxMuteLocalAudio(true, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  ASSERT_TRUE(WaitFor([&] { return c.recorder.Count(kMoxEventStatusNotify) == 1; }));
  const auto events = c.recorder.Events();
  const RecordedEvent* room = nullptr;
  for (const auto& e : events) {
    if (e.kind == kMoxEventJoinRoomSuc) room = &e;
  }
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->room.m_uRoomId, kRoom);
  EXPECT_NE(room->room.m_uClientId, 0u);  // the peer's id: the join named none
  EXPECT_EQ(room->room.m_strStreamSecret, "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw");
  EXPECT_EQ(room->room.m_sStreamPort, peer_->relay_port());
  EXPECT_EQ(CMoxGoldInfo::Instance().m_uQuitWaitInterval.load(), 150u);  // the configuration
  EXPECT_EQ(CMoxGoldInfo::Instance().m_iUdpTimeOut.load(), 30000u);      // microseconds / 1000
  EXPECT_EQ(peer_->stats().hellos, 1u);
  EXPECT_EQ(peer_->Count(MoxJoinReq), 1u);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& t : peer_->json_in()) {
      if (t.find("\"MUTE_SELF\"") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(c.recorder.LogCount("DecodeMsg failed!"), 0u);
}

TEST_F(CmdBsUdpTest, TwoClientsSeeEachOtherJoinAndLeave) {
  auto a = std::make_unique<Client>(*peer_, 501, false);
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(a->InRoom());
  Client b(*peer_, 502, false);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.InRoom());
  // The newcomer learns of the first from the room's list, the first of it
  // from its join.
  ASSERT_TRUE(WaitFor([&] { return b.Others(kMoxEventOtherJoin).size() == 1; }));
  EXPECT_EQ(b.Others(kMoxEventOtherJoin)[0], 501u);
  ASSERT_TRUE(WaitFor([&] { return a->Others(kMoxEventOtherJoin).size() == 1; }));
  EXPECT_EQ(a->Others(kMoxEventOtherJoin)[0], 502u);

  // Room information from the service agrees: nothing new.
  b.vc->MoxRoomInfoList();
  ASSERT_TRUE(WaitFor([&] { return b.recorder.Count(kMoxEventRoomInfoList) == 1; }));
  EXPECT_EQ(b.Others(kMoxEventOtherJoin).size(), 1u);
  EXPECT_TRUE(b.Others(kMoxEventOtherExit).empty());

  // A custom message reaches the other one.
  a->vc->MoxSendVcTransferReq("hello b");
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : b.recorder.Events()) {
      if (e.kind == kMoxEventMessage && e.code == 29) return true;
    }
    return false;
  }));

  a->session->SyncStopReq();
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return b.Others(kMoxEventOtherExit).size() == 1; }));
  EXPECT_EQ(b.Others(kMoxEventOtherExit)[0], 501u);
  EXPECT_EQ(peer_->Count(MoxStopReq), 1u);
}

TEST_F(CmdBsUdpTest, PiecesUndecryptableAndForeignInput) {
  Client c(*peer_, 601, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  const int index = peer_->SessionOf(601);
  ASSERT_GE(index, 0);
  auto transfers = [&] { return c.Transfers(); };
  StsAttribute info;
  info.m_uRoomId = kRoom;
  info.m_strTransferInfo = std::string(3000, 'p') + "end";
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 3));
  ASSERT_TRUE(WaitFor([&] { return transfers().size() == 1; }));
  EXPECT_EQ(transfers()[0], info.m_strTransferInfo);

  // A message the client cannot decrypt is dropped; the session goes on.
  peer_->SendUndecryptable(index);
  ASSERT_TRUE(WaitFor([&] { return c.session->Undecryptable() == 1; }));
  // Empty and foreign datagrams at the client's socket change nothing.
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ASSERT_EQ(0,
            getsockname(c.session->Link()->Socket(), reinterpret_cast<sockaddr*>(&local), &length));
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  for (const std::string& d : {std::string(), std::string("garbage"), std::string(600, '$')}) {
    sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  close(stranger);
  ASSERT_TRUE(WaitFor([&] { return c.session->Link()->DroppedDatagrams() >= 2; }));
  info.m_strTransferInfo = "after";
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 1));
  ASSERT_TRUE(WaitFor([&] { return transfers().size() == 2; }));
  EXPECT_EQ(transfers()[1], "after");
  EXPECT_TRUE(c.recorder.Messages().size() == 2);  // the two transfers, no error
  EXPECT_TRUE(c.session->Running());
}

// Pieces left by an empty last piece or by a message that outgrew one
// signalling message never reach the next message.
TEST_F(CmdBsUdpTest, EmptyAndOversizedPiecesResetTheReassembly) {
  Client c(*peer_, 602, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  const int index = peer_->SessionOf(602);
  ASSERT_GE(index, 0);
  auto transfers = [&] { return c.Transfers(); };
  StsAttribute info;
  info.m_uRoomId = kRoom;
  info.m_strTransferInfo = std::string(2000, 'x');
  // One of three pieces, then an empty piece flagged last: no message.
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 3, 1));
  std::string empty(16, '\0');
  empty[0] = '$';
  empty[1] = 5;
  empty[12] = 0x40;
  peer_->SendRaw(index, empty);
  info.m_strTransferInfo = "after-empty";
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 2));
  ASSERT_TRUE(WaitFor([&] { return !transfers().empty(); }));
  EXPECT_EQ(transfers(), std::vector<std::string>{"after-empty"});

  // Two of three pieces of a 60000-byte message, twice: over one message.
  info.m_strTransferInfo = std::string(60000, 'y');
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 3, 2));
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 3, 2));
  ASSERT_TRUE(WaitFor([&] { return c.session->Oversized() == 1; }));
  info.m_strTransferInfo = "after-oversized";
  ASSERT_TRUE(peer_->Send(index, MoxTransferInfoCmd, info, 1));
  ASSERT_TRUE(WaitFor([&] { return transfers().size() == 2; }));
  EXPECT_EQ(transfers()[1], "after-oversized");
  EXPECT_TRUE(c.session->Running());
}

TEST_F(CmdBsUdpTest, AnswerThirtyEightMovesTheClientOut) {
  peer_->SetHandler([](ConferencePeer& peer, const ConferencePeer::Request& r) {
    if (r.cmd != MoxSubRemoteStreamsReq) return false;
    StsAttribute a;
    a.m_uResponseCode = 38;
    peer.Send(r.client, MoxSubRemoteStreamsReq, a);
    return true;
  });
  Client c(*peer_, 701, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  const uint32_t ids[] = {0};
  c.session->MoxSubRemoteStreams(ids, 1, 1, 0, 702);
  ASSERT_TRUE(WaitFor([&] { return c.recorder.Count(kMoxEventOtherClientMove) == 1; }));
  EXPECT_TRUE(c.recorder.Messages().empty());
  // The subscription to client 0 named the sharer, as screen share.
  std::string json;
  for (const auto& text : peer_->json_in()) {
    if (text.find("\"SUBSCRIBE\"") != std::string::npos) json = text;
  }
  EXPECT_NE(json.find("\"clientId\":702"), std::string::npos) << json;
  EXPECT_NE(json.find("\"streamMode\":8"), std::string::npos) << json;
}

// A subscription of a client's small video reaches the peer's relay: the
// subscriber's feedback for that client goes to its send stream as role 2.
TEST_F(CmdBsUdpTest, SmallVideoSubscriptionMarksTheRelaysFeedback) {
  Client c(*peer_, 711, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  const uint32_t ids[] = {712};
  c.session->MoxSubRemoteStreams(ids, 1, MOX_SUB_STREAM_SMALL_VIDEO, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return peer_->Count(MoxSubRemoteStreamsReq) == 1; }));
  auto datagram = [](uint32_t client, uint8_t head) {
    std::string d(9, '\0');
    for (int i = 0; i < 4; ++i) {
      d[i] = static_cast<char>(kRoom >> (24 - 8 * i));
      d[4 + i] = static_cast<char>(client >> (24 - 8 * i));
    }
    d[8] = static_cast<char>(head);
    // Registrations carry a STUN binding request (type 1, the magic cookie).
    if ((head >> 5) == 0)
      return d + std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) + "transaction!";
    return d + "data";
  };
  // 712 stands for a client that joined the room.
  peer_->relay().Admit(kRoom, 712);
  std::vector<std::pair<uint16_t, uint8_t>> out;
  auto from = [&](uint16_t port, const std::string& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    peer_->relay().Handle(a, reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0,
                          [&](const sockaddr_in& to, const uint8_t* data, size_t) {
                            out.emplace_back(ntohs(to.sin_port), data[8]);
                          });
  };
  from(1001, datagram(712, 0x08));  // 712's send stream
  from(1002, datagram(711, 0x00));  // 711's receive stream
  out.clear();
  from(1002, datagram(712, 0x44));  // its RTCP for 712
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 1001);
  EXPECT_EQ(out[0].second, 0x54);  // command 2, role 2, RTCP
}

TEST_F(CmdBsUdpTest, LivenessChecksOnTheInjectedClock) {
  // Keep-alives go unanswered from the room answer on.
  peer_->SetHandler(
      [](ConferencePeer&, const ConferencePeer::Request& r) { return r.cmd == MoxKeepLiveReq; });
  Client c(*peer_, 801, true, &now_);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  EXPECT_EQ(c.session->InterruptCheckInterval(), 15000u);
  const uint64_t answer = now_.load();
  // The interrupt check fires after 15 s, 30 s, 60 s, ... while the manager
  // sees no network change.
  const uint64_t checks_at[] = {15001, 30001, 60001, 120001, 240001, 480001};
  int expected = 0;
  for (uint64_t at : checks_at) {
    now_ = answer + at;
    ++expected;
    ASSERT_TRUE(WaitFor([&] { return c.manager->checks.load() == expected; })) << at;
  }
  // The session doubles the interval after the manager's check returns.
  EXPECT_TRUE(WaitFor([&] { return c.session->InterruptCheckInterval() == 960000u; }))
      << c.session->InterruptCheckInterval();
  EXPECT_EQ(c.recorder.Count(kMoxEventReconnect), 0u);
  // The keep-alive time-out: 200 x 3 s.
  now_ = answer + 600001;
  ASSERT_TRUE(WaitFor([&] { return c.recorder.Count(kMoxEventReconnect) == 1; }));
  for (const auto& e : c.recorder.Events()) {
    if (e.kind == kMoxEventReconnect) {
      EXPECT_EQ(e.scene, 2u);
    }
  }
  EXPECT_EQ(c.manager->checks.load(), 6);
}

TEST_F(CmdBsUdpTest, ANetworkChangeAsksForReconnectScene1) {
  peer_->SetHandler(
      [](ConferencePeer&, const ConferencePeer::Request& r) { return r.cmd == MoxKeepLiveReq; });
  Client c(*peer_, 802, true, &now_);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  c.manager->need = true;
  now_ += 15001;
  ASSERT_TRUE(WaitFor([&] { return c.recorder.Count(kMoxEventReconnect) == 1; }));
  for (const auto& e : c.recorder.Events()) {
    if (e.kind == kMoxEventReconnect) {
      EXPECT_EQ(e.scene, 1u);
    }
  }
}

TEST_F(CmdBsUdpTest, KeepAliveAnswersKeepTheSessionQuiet) {
  Client c(*peer_, 803, true, &now_);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  // Every 3 s a keep-alive leaves and is answered: no check ever fires.
  for (int i = 0; i < 10; ++i) {
    now_ += 3001;
    ASSERT_TRUE(WaitFor([&] { return c.manager->m_lastKeepAlive.load() == now_.load(); })) << i;
  }
  EXPECT_EQ(c.manager->checks.load(), 0);
  EXPECT_EQ(c.recorder.Count(kMoxEventReconnect), 0u);
}

TEST_F(CmdBsUdpTest, RequestsFromFourThreadsAndKeepAlivesNeverInterleave) {
  Client c(*peer_, 901, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  const uint64_t before = peer_->stats().json_in;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 10; ++i) {
        // Large enough to travel in two reliable fragments; the send window
        // holds all of them.
        c.vc->MoxSendVcTransferReq(std::string(1200 + 100 * t, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitFor([&] { return peer_->stats().json_in == before + 40; }, 30));
  EXPECT_EQ(peer_->stats().garbage, 0u);
}

TEST_F(CmdBsUdpTest, ASecondSessionAgainstAPeerWithAnotherKey) {
  Client a(*peer_, 1001, false);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.InRoom());
  ConferenceConfig other;
  other.key_version = 9;
  ConferencePeer second(other);
  ASSERT_TRUE(second.ok());
  Client b(second, 1002, false);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.InRoom());
  EXPECT_EQ(b.recorder.LogCount("DecodeMsg failed!"), 0u);
}

TEST_F(CmdBsUdpTest, AStopSendsOneStopRequest) {
  Client c(*peer_, 1101, false);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.InRoom());
  c.session->SyncStopReq();
  c.session->StopAndJoin();
  ASSERT_TRUE(WaitFor([&] { return peer_->Count(MoxStopReq) == 1; }));
  // Fini found the reliable session closed: it could send nothing more.
  EXPECT_FALSE(c.session->Link()->HasTransport());
}

}  // namespace
}  // namespace mox_test
