// The signalling session over TCP with TLS against the test talk responder:
// roles, room answers, keep-alives, time-outs, error answers, every command's
// event, the stop request and the handshake time-out.
#include "libmox/src/mox_cmd_bs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_net_test_util.h"
#include "tests/mox_peer/mox_peer.h"

namespace mox_test {
namespace {

using mox_peer::StreamPeer;
using mox_peer::TalkResponder;
using Request = TalkResponder::Request;
using Messages = std::vector<std::pair<int, int>>;

constexpr uint32_t kRoom = 4242;
constexpr uint32_t kClient = 9;

class CmdBsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1");
    const TestCertificates& certs = Certificates();
    ASSERT_TRUE(certs.ok);
    CMoxGoldInfo::Instance().SetTlsCaFile(certs.ca);
    responder_ = std::make_unique<TalkResponder>(
        StreamPeer::Tls{certs.server_cert, certs.server_key}, kRoom, kClient);
    ASSERT_TRUE(responder_->ok());
  }
  void TearDown() override {
    session_.reset();
    CMoxGoldInfo::Instance().m_szClLog = 0;
  }

  StsAttribute Attributes(uint32_t role, uint32_t mode = 1) {
    StsAttribute a;
    a.m_strCmdAddr = "127.0.0.1";
    a.m_sCmdPort = responder_->port();
    a.m_uRole = role;
    a.m_uBusinessMode = mode;
    a.m_uClientId = 5;
    a.m_uReasonCode = 801;
    return a;
  }
  CMoxCmdBs& Start(uint32_t role, uint32_t mode = 1, bool fake_clock = false) {
    session_ = std::make_unique<CMoxCmdBs>(&EventRecorder::Sink, Attributes(role, mode), &recorder_,
                                           state_);
    if (fake_clock) session_->SetClock([this] { return now_.load(); });
    EXPECT_TRUE(session_->AsyncInit());
    return *session_;
  }
  // Waits until the room answer arrived.
  void InRoom() {
    ASSERT_TRUE(WaitFor([&] {
      return recorder_.Count(kMoxEventCreateRoomSuc) + recorder_.Count(kMoxEventJoinRoomSuc) == 1;
    }));
  }
  // Lets the session run two more timed turns.
  void Turns() {
    const uint64_t start = session_->TimedTurns();
    ASSERT_TRUE(WaitFor([&] { return session_->TimedTurns() >= start + 2; }));
  }
  std::vector<Request> StopRequests() {
    std::vector<Request> out;
    for (const auto& r : responder_->requests()) {
      if (r.cmd == MoxStopReq) out.push_back(r);
    }
    return out;
  }
  void Stop() { session_->StopAndJoin(); }

  std::unique_ptr<TalkResponder> responder_;
  EventRecorder recorder_;
  std::shared_ptr<CMoxSessionState> state_ = std::make_shared<CMoxSessionState>();
  std::atomic<uint64_t> now_{1000000};
  std::unique_ptr<CMoxCmdBs> session_;
};

TEST_F(CmdBsTest, EachRoleSendsItsRequestAndPostsItsRoomEvent) {
  struct Case {
    uint32_t role;
    uint16_t request;
    EnEvent event;
  };
  const std::vector<Case> cases = {{0, MoxStartReq, kMoxEventCreateRoomSuc},
                                   {1, MoxJoinReq, kMoxEventJoinRoomSuc},
                                   {3, MoxStartReq, kMoxEventCreateRoomSuc},
                                   {4, MoxJoinReq, kMoxEventJoinRoomSuc},
                                   {5, MoxStartReq, kMoxEventCreateRoomDetect}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    SetUp();
    recorder_.Clear();
    Start(c.role);
    ASSERT_TRUE(WaitFor([&] { return recorder_.Count(c.event) == 1; }));
    const auto requests = responder_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].cmd, c.request);
    const auto events = recorder_.Events();
    const MoxCreatUdpEvent& room = events[0].room;
    EXPECT_EQ(room.m_uRoomId, kRoom);
    EXPECT_EQ(room.m_uClientId, kClient);
    EXPECT_EQ(room.m_strStreamAddr, "127.0.0.1");
    EXPECT_EQ(room.m_sStreamPort, 20000);
    if (c.request == MoxStartReq) {
      EXPECT_EQ(room.m_sCmdPort, responder_->port());
    }
    EXPECT_EQ(room.m_uUdpTimeOut, 30000000u);
    EXPECT_EQ(room.m_strStreamSecret, "stream-secret");
    EXPECT_EQ(CMoxGoldInfo::Instance().m_iUdpTimeOut.load(), 30000u);  // divided by 1000
    EXPECT_EQ(session_->GetStsAttribute().m_uRoomId, kRoom);
    Stop();
    // A normal end sends the stop request.
    ASSERT_TRUE(WaitFor([&] { return StopRequests().size() == 1; }));
    EXPECT_EQ(StopRequests()[0].attribute.m_uRoomId, kRoom);
  }
}

TEST_F(CmdBsTest, RoleTwoOnlyStopsAndAnInvalidRoleIs39) {
  Start(2);
  ASSERT_TRUE(WaitFor([&] { return StopRequests().size() == 1; }));
  Stop();
  EXPECT_EQ(responder_->requests().size(), 1u);
  EXPECT_EQ(StopRequests()[0].attribute.m_uResponseCode, 21u);
  EXPECT_EQ(StopRequests()[0].attribute.m_uReasonCode, 801u);
  EXPECT_TRUE(recorder_.Events().empty());

  Start(6);
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Messages().empty(); }));
  Stop();
  EXPECT_EQ(recorder_.Messages(), (Messages{{1, 39}}));
  EXPECT_EQ(responder_->Count(MoxStartReq) + responder_->Count(MoxJoinReq), 0u);
}

TEST_F(CmdBsTest, StopRequestCarriesTheManagersCodeUnlessTold) {
  // Code and reason set by the manager, with the session log when the
  // server asked for it.
  responder_->SetHandler([](TalkResponder& r, const Request& q) {
    if (q.cmd != MoxStartReq) return false;
    StsAttribute a;
    a.m_uRoomId = kRoom;
    a.m_uClientId = kClient;
    a.m_cClLog = 1;
    r.Send(MoxStartRsp, a);
    return true;
  });
  state_->AppendLog("session log");
  Start(0);
  InRoom();
  session_->SetStopCode(22, 801);
  Stop();
  ASSERT_TRUE(WaitFor([&] { return StopRequests().size() == 1; }));
  EXPECT_EQ(StopRequests()[0].attribute.m_uResponseCode, 22u);
  EXPECT_EQ(StopRequests()[0].attribute.m_uReasonCode, 801u);
  EXPECT_EQ(StopRequests()[0].attribute.m_strTransferInfo, "session logLen:11");

  // Released for a reconnect, or moved out of the room: no stop request.
  for (bool moved_out : {false, true}) {
    recorder_.Clear();
    state_->m_bMovedOut = moved_out;
    Start(0);
    InRoom();
    if (!moved_out) session_->SetStopCode(22, 0xFFFFFFFF);
    Stop();
    const size_t before = StopRequests().size();
    // The responder saw the connection end: nothing else came.
    ASSERT_TRUE(WaitFor([&] { return responder_->peer().closed() >= (moved_out ? 3 : 2); }));
    EXPECT_EQ(StopRequests().size(), before);
    EXPECT_EQ(before, 1u);
  }
}

TEST_F(CmdBsTest, KeepAlivesOnlyWithARoomId) {
  // The start answer is held back: no room id yet.
  responder_->SetHandler([](TalkResponder&, const Request& q) { return q.cmd == MoxStartReq; });
  Start(0, 1, true);
  ASSERT_TRUE(WaitFor([&] { return responder_->Count(MoxStartReq) == 1; }));
  for (int i = 0; i < 3; ++i) {
    now_ += 3100;
    Turns();
  }
  EXPECT_EQ(session_->KeepAlivesSent(), 0u);
  StsAttribute answer;
  answer.m_uRoomId = kRoom;
  answer.m_uClientId = kClient;
  ASSERT_TRUE(responder_->Send(MoxStartRsp, answer));
  InRoom();
  // The interval passed long ago: the first keep-alive leaves at once, the
  // next one an interval later.
  ASSERT_TRUE(WaitFor([&] { return responder_->Count(MoxKeepLiveReq) == 1; }));
  now_ += 2900;
  Turns();
  EXPECT_EQ(responder_->Count(MoxKeepLiveReq), 1u);
  now_ += 200;
  ASSERT_TRUE(WaitFor([&] { return responder_->Count(MoxKeepLiveReq) == 2; }));
  // The session counts a keep-alive once its send returns, which can be after
  // the responder has read it.
  EXPECT_TRUE(WaitFor([&] { return session_->KeepAlivesSent() == 2u; }));
  EXPECT_EQ(session_->KeepAlivesSent(), 2u);
  EXPECT_TRUE(recorder_.Messages().empty());
  // Between keep-alives the session's thread waits for the next one (or for
  // the link), not the 2 ms pace.
  Turns();
  EXPECT_EQ(session_->TimedWorkDueInMs(), 3000);
  now_ += 2900;
  EXPECT_EQ(session_->TimedWorkDueInMs(), 100);
}

// In the room with nothing due for seconds (the test's clock stands still),
// the session's thread waits: no pass every 100 ms to look at its settings.
// A wake of every handle (a process-wide interval changed) gives a pass at
// once, not at the end of the wait.
TEST_F(CmdBsTest, AnIdleSessionWaitsUntilWokenOrDue) {
  Start(0, 1, true);
  InRoom();
  Turns();
  ASSERT_EQ(session_->TimedWorkDueInMs(), 3000);
  const uint64_t idle_start = session_->TimedTurns();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A poll capped at 100 ms makes about 10 passes in that second.
  EXPECT_LT(session_->TimedTurns() - idle_start, 5u);

  // Five wakes, each waited for: well under a second in all, where each
  // would otherwise wait for the 1 s bound.
  const auto wakes_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const uint64_t before = session_->TimedTurns();
    CMoxHandleBase::WakeAll();
    ASSERT_TRUE(WaitFor([&] { return session_->TimedTurns() > before; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - wakes_start, std::chrono::milliseconds(2500));
  EXPECT_EQ(responder_->Count(MoxKeepLiveReq), 0u);
}

TEST_F(CmdBsTest, KeepAliveAndAnswerTimeOutsInOneTurn) {
  responder_->SetHandler([](TalkResponder&, const Request& q) { return q.cmd == MoxStartReq; });
  state_->m_lastKeepAlive = now_.load();
  Start(0, 1, true);
  ASSERT_TRUE(WaitFor([&] { return responder_->Count(MoxStartReq) == 1; }));
  now_ += 600001;  // past both 600000 ms of keep-alive silence and 10000 ms of no answer
  ASSERT_TRUE(WaitFor([&] { return recorder_.Messages().size() == 2; }));
  session_->Join();
  EXPECT_EQ(recorder_.Messages(), (Messages{{1, 8}, {1, 12}}));
}

TEST_F(CmdBsTest, ErrorAnswersAreTypedByCodeAndFilteredInAConference) {
  struct Case {
    uint32_t mode;
    std::vector<std::pair<uint16_t, uint32_t>> answers;  // command, code
    Messages expected;
  };
  const std::vector<Case> cases = {
      // In a conference only some codes of other answers are reported (5 is
      // not among them); the room answers report every code.
      {2,
       {{MoxKeepLiveRsp, 20},
        {MoxKeepLiveRsp, 17},
        {MoxKeepLiveRsp, 5},
        {MoxKeepLiveRsp, 501},
        {MoxJoinRsp, 20}},
       {{1, 17}, {1, 501}, {1, 20}}},
      {1, {{MoxKeepLiveRsp, 20}, {MoxKeepLiveRsp, 5}}, {{1, 20}, {0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetUp();
    recorder_.Clear();
    Start(0, c.mode);
    InRoom();
    for (const auto& [cmd, code] : c.answers) {
      StsAttribute a;
      a.m_uResponseCode = code;
      // The user id of the error goes with it, whatever the command.
      std::string message;
      CStsProtocol::Instance().Serialize(message, a, static_cast<EnStsMoxCmd>(cmd), 1);
      mox::WriteAttribute(message, 23, std::string("u-9"));
      mox::PatchUint16(message, 6, static_cast<uint16_t>(message.size() - kStsHeadSize));
      ASSERT_TRUE(responder_->SendRaw(message));
    }
    ASSERT_TRUE(WaitFor([&] { return recorder_.Messages().size() == c.expected.size(); }))
        << ::testing::PrintToString(recorder_.Messages());
    // The last answer is handled after every earlier one.
    EXPECT_EQ(recorder_.Messages(), c.expected);
    for (const auto& e : recorder_.Events()) {
      if (e.kind == kMoxEventMessage) {
        EXPECT_EQ(e.data, "u-9");
      }
    }
    Stop();
  }
}

TEST_F(CmdBsTest, EachServerCommandPostsItsEvent) {
  Start(0);
  InRoom();
  StsAttribute header;
  header.m_strStreamHeader = std::string(40, 'H');
  StsAttribute data;
  data.m_strData = "payload";
  StsAttribute qos;
  qos.m_cTransferType = 3;
  qos.m_strAudioInfo = std::string(MOX_AUDIO_INFO_WIRE_LEN, 'a');
  StsAttribute large;
  large.m_uRoomId = 100000000;
  large.m_uClientId = 1;
  StsAttribute join;
  join.m_uRoomId = 55;
  join.m_uClientId = 7;
  join.m_strUserId = "bob";
  join.m_sOtherStreamType = 2;
  join.m_uShareClientId = 4;
  StsAttribute info;
  info.m_strTransferInfo = "info";
  ASSERT_TRUE(responder_->Send(MoxInivteTmpRsp, header));
  ASSERT_TRUE(responder_->Send(MoxDataReq, data));
  ASSERT_TRUE(responder_->Send(MoxTransferTypeRsp, qos));
  ASSERT_TRUE(responder_->Send(MoxForceIFrameReq, StsAttribute()));
  ASSERT_TRUE(responder_->Send(MoxOtherJoinNotify, large));
  ASSERT_TRUE(responder_->Send(MoxOtherJoinNotify, join));
  ASSERT_TRUE(responder_->Send(MoxTransferInfoCmd, info));
  ASSERT_TRUE(responder_->Send(MoxStatusNotify, StsAttribute()));
  // The exit notice has the join notice's attributes.
  std::string exit;
  CStsProtocol::Instance().Serialize(exit, join, MoxOtherJoinNotify, 1);
  exit[5] = MoxOtherExitNotify;
  ASSERT_TRUE(responder_->SendRaw(exit));
  ASSERT_TRUE(WaitFor([&] { return recorder_.Events().size() == 9; }));
  const auto e = recorder_.Events();
  EXPECT_EQ(e[1].kind, kMoxEventSendDataToUser);
  EXPECT_EQ(e[1].data_type, MOX_CLIENT_DATA_STREAM_HEADER);
  EXPECT_EQ(e[1].data, std::string(40, 'H'));
  EXPECT_EQ(e[1].data_client, kClient);
  EXPECT_EQ(e[2].data_type, MOX_CLIENT_DATA_VIDEO);
  EXPECT_EQ(e[2].data, "payload");
  EXPECT_EQ(e[3].kind, kMoxEventSetQosType);
  EXPECT_EQ(e[3].qos.m_uTransferType, 3u);
  EXPECT_EQ(e[3].qos.m_bAudioInfoValid, 1);
  EXPECT_EQ(e[4].kind, kMoxEventMessage);
  EXPECT_EQ(e[4].code, 2);
  ASSERT_EQ(e[4].data.size(), 268u);
  EXPECT_EQ(e[4].data[4], 1);
  EXPECT_EQ(e[4].data[264], 1);
  EXPECT_EQ(e[5].kind, kMoxEventOtherJoin);  // the large room's notice was ignored
  EXPECT_EQ(e[5].other.m_uRoomId, 55u);
  EXPECT_EQ(e[5].other.m_uClientId, 7u);
  EXPECT_EQ(e[5].other.m_strCustomId, "bob");
  EXPECT_EQ(e[5].other.m_sStreamType, 2);
  EXPECT_EQ(e[5].other.m_uShareClientId, 4u);
  EXPECT_EQ(e[6].code, 6);
  EXPECT_EQ(e[6].data, "info");
  EXPECT_EQ(e[7].kind, kMoxEventStatusNotify);
  EXPECT_EQ(e[7].code, 8);
  EXPECT_EQ(e[8].kind, kMoxEventOtherExit);
  EXPECT_EQ(e[8].other.m_uClientId, 7u);
  Stop();
}

TEST_F(CmdBsTest, RequestsOfTheManagerReachTheServer) {
  Start(0);
  InRoom();
  session_->SendForceIFrame();
  session_->SendQosType(2);
  session_->MoxShareScreen("screen", 8);
  session_->SendTransferInfo("abc", 3);
  session_->SendMoxDataReq("xyz", 3);
  EXPECT_EQ(session_->SendMsg("json", 4), 0);  // nothing over TCP
  ASSERT_TRUE(WaitFor([&] { return responder_->Count(MoxDataReq) == 1; }));
  EXPECT_EQ(responder_->Count(MoxForceIFrameReq), 1u);
  EXPECT_EQ(responder_->Count(MoxTransferTypeReq), 1u);
  EXPECT_EQ(responder_->Count(MoxShareScreenReq), 1u);
  EXPECT_EQ(responder_->Count(MoxTransferInfoCmd), 1u);
  for (const auto& r : responder_->requests()) {
    if (r.cmd == MoxShareScreenReq) {
      EXPECT_EQ(r.attribute.m_strShareName, "screen");
    }
    if (r.cmd == MoxDataReq) {
      EXPECT_EQ(r.attribute.m_strData, "xyz");
    }
    if (r.cmd == MoxTransferInfoCmd) {
      EXPECT_EQ(r.attribute.m_strTransferInfo, "abc");
    }
    if (r.cmd == MoxTransferTypeReq) {
      EXPECT_EQ(r.attribute.m_cTransferType, 2);
    }
  }
  Stop();
}

TEST_F(CmdBsTest, HandshakeTimeOutIsRetriedOnceThen6) {
  StreamPeer silent([](StreamPeer&, std::string& held) { held.clear(); });
  StsAttribute a = Attributes(0);
  a.m_sCmdPort = silent.port();
  CMoxCmdBs session(&EventRecorder::Sink, a, &recorder_, state_);
  session.SetConnectTimeout(200);
  ASSERT_TRUE(session.AsyncInit());
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Messages().empty(); }));
  session.Join();
  EXPECT_EQ(recorder_.Messages(), (Messages{{1, 6}}));
  EXPECT_EQ(silent.accepted(), 2);
}

TEST_F(CmdBsTest, PeerCloseIsTheLinkError7) {
  Start(0);
  InRoom();
  responder_->peer().Drop();
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Messages().empty(); }));
  session_->Join();
  EXPECT_EQ(recorder_.Messages(), (Messages{{1, 7}}));
}

}  // namespace
}  // namespace mox_test

namespace mox_test {
namespace {

// The probe tool against the loopback dispatcher and talk responder.
TEST_F(CmdBsTest, ProbeToolRunsTheQueryAndTheSession) {
  mox_peer::TestDispatcher dispatcher;
  ASSERT_TRUE(dispatcher.ok());
  mox_peer::TestDispatcher::Config config;
  config.answer.m_strCmdAddr = "127.0.0.1";
  config.answer.m_sCmdPort = responder_->port();
  dispatcher.Set(config);
  const std::string command = std::string(MOX_SIGNAL_PROBE) +
                              " --dispatcher 127.0.0.1:" + std::to_string(dispatcher.port()) +
                              " --room 4242 --client 9 --ca ";
  auto r = qv_testing::RunShell(command + Certificates().ca + " --quiet");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("dispatcher cmd=127.0.0.1:" + std::to_string(responder_->port()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("room room=4242 client=9\n"), std::string::npos) << r.out;
  ASSERT_TRUE(WaitFor([&] { return StopRequests().size() == 1; }));
  // A CA the server's certificate does not chain to: the connect fails.
  r = qv_testing::RunShell(command + Certificates().self_cert + " --quiet");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("message type=1 code=6\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("room room="), std::string::npos) << r.out;
  // Usage errors.
  EXPECT_EQ(qv_testing::RunShell(std::string(MOX_SIGNAL_PROBE) + " --room 1 2>/dev/null").status,
            2);
}

}  // namespace
}  // namespace mox_test
