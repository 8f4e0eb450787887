// The dispatcher query against the test dispatcher (reliable UDP and TCP on
// one port of 127.0.0.1): the first answer wins, the error codes and the
// silent re-check.
#include "libmox/src/mox_vtm_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/tests/mox_net_test_util.h"
#include "tests/mox_peer/mox_peer.h"

namespace mox_test {
namespace {

using mox_peer::TestDispatcher;

// Runs CMoxVtmHandle against a dispatcher on the loopback interface. A test sets what the
// dispatcher answers, starts the query with AsyncInit, waits until the recorder holds the
// resulting event, and calls Join before it checks the details. Answer holds the values a
// successful query must deliver, while Query holds the request side, so a field's value shows
// which of the two it came from. The last test goes on to repeat the question through
// CheckNetworkConnection.
StsAttribute Answer() {
  StsAttribute a;
  a.m_uRoomId = 1234;
  a.m_strCmdAddr = "127.0.0.1";
  a.m_sCmdPort = 7000;
  a.m_strStreamAddr = "127.0.0.2";
  a.m_sStreamPort = 7002;
  a.m_cIspType = 2;
  a.m_strNatAddr = "198.51.100.9";
  return a;
}

// The default mode and role lead to a real query. Mode 1 with role 1 or 2 is the combination that
// ends without one.
StsAttribute Query(uint16_t port, uint32_t mode = 2, uint32_t role = 0) {
  StsAttribute a;
  a.m_strCmdAddr = "127.0.0.1";
  a.m_sCmdPort = port;
  a.m_uBusinessMode = mode;
  a.m_uRole = role;
  a.m_uRoomId = 1234;
  a.m_uClientId = 77;
  a.m_strExtension = "{\"lineId\":2}";
  return a;
}

class VtmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1");
    ASSERT_TRUE(dispatcher_.ok());
    // This only fills the fixture's copy; the dispatcher uses it once a test passes it to Set, and
    // each later change needs another Set.
    config_.answer = Answer();
  }
  // Runs one query to its end.
  void Run(CMoxVtmHandle& handle) {
    ASSERT_TRUE(handle.AsyncInit());
    // Waits for whichever event comes first, success or error. A failed assertion here returns
    // from Run only, and the calling test carries on.
    ASSERT_TRUE(WaitFor([&] { return !recorder_.Events().empty(); }));
    handle.Join();
  }

  TestDispatcher dispatcher_;
  TestDispatcher::Config config_;
  // Handles keep a pointer to this recorder; they are locals of the test bodies and are gone
  // before the fixture is destroyed.
  EventRecorder recorder_;
};

TEST_F(VtmTest, FirstAnswerWinsOnEitherLink) {
  struct Case {
    bool udp, tcp;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.udp) + std::to_string(c.tcp));
    // A fresh dispatcher for each case starts its request counters at zero, which the check for
    // exactly one request per link relies on.
    TestDispatcher dispatcher;
    TestDispatcher::Config config;
    config.answer = Answer();
    config.answer_udp = c.udp;
    config.answer_tcp = c.tcp;
    dispatcher.Set(config);
    EventRecorder recorder;
    CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher.port()), &recorder);
    ASSERT_TRUE(handle.AsyncInit());
    ASSERT_TRUE(WaitFor([&] { return recorder.Count(kMoxEventConnectSts) == 1; }));
    // Joining first means the query has ended before the events are counted, so with both links
    // answering, the size of 1 shows that the second answer added no event.
    handle.Join();
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 2);
    EXPECT_EQ(events[0].code, 39);
    const StsAttribute& a = events[0].sts;
    EXPECT_EQ(a.m_strCmdAddr, "127.0.0.1");
    EXPECT_EQ(a.m_sCmdPort, 7000);
    EXPECT_EQ(a.m_strStreamAddr, "127.0.0.2");
    EXPECT_EQ(a.m_sStreamPort, 7002);
    EXPECT_EQ(a.m_cIspType, 2);
    EXPECT_EQ(a.m_strNatAddr, "198.51.100.9");
    // Not part of the configured answer: the handle sets this mark itself.
    EXPECT_EQ(a.m_cDispatcherAnswered, 1);
    EXPECT_EQ(a.m_cLineId, 2);  // from the extension JSON
    // The request went out on both links.
    EXPECT_TRUE(
        WaitFor([&] { return dispatcher.udp_requests() == 1 && dispatcher.tcp_requests() == 1; }));
    EXPECT_EQ(dispatcher.last_request().m_uRoomId, 1234u);
  }
}

TEST_F(VtmTest, AnswerWithoutCommandAddressIs31) {
  config_.answer.m_strCmdAddr.clear();
  dispatcher_.Set(config_);
  CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher_.port()), &recorder_);
  Run(handle);
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 31}}));
}

TEST_F(VtmTest, MissingAddressIs32AndSendsNothing) {
  StsAttribute q = Query(dispatcher_.port());
  q.m_strCmdAddr.clear();
  CMoxVtmHandle handle(&EventRecorder::Sink, q, &recorder_);
  Run(handle);
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 32}}));
  // Error 32 is raised before either link is used, so the dispatcher must have seen nothing.
  EXPECT_EQ(dispatcher_.udp_requests() + dispatcher_.tcp_requests(), 0);
}

TEST_F(VtmTest, TalkJoinerAndStopperNeedNoQuery) {
  for (uint32_t role : {1u, 2u}) {
    EventRecorder recorder;
    CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher_.port(), 1, role), &recorder);
    ASSERT_TRUE(handle.AsyncInit());
    ASSERT_TRUE(WaitFor([&] { return recorder.Count(kMoxEventConnectSts) == 1; }));
    handle.Join();
    EXPECT_EQ(recorder.Events()[0].code, 39);
    // The port is the one from the query and not the 7000 of Answer, because the attributes come
    // back without having been replaced by a dispatcher's answer.
    EXPECT_EQ(recorder.Events()[0].sts.m_sCmdPort, dispatcher_.port());
  }
  EXPECT_EQ(dispatcher_.udp_requests() + dispatcher_.tcp_requests(), 0);
}

TEST_F(VtmTest, LinkThatDoesNotOpenIsRetriedOnceThen14) {
  // Reliable UDP answers on this port, but nothing listens for TCP.
  std::atomic<int> requests{0};
  mox_peer::UvrPeer udp_only([&](mox_peer::UvrPeer&, int, const std::string&) { ++requests; });
  ASSERT_TRUE(udp_only.ok());
  CMoxVtmHandle handle(&EventRecorder::Sink, Query(udp_only.port()), &recorder_);
  Run(handle);
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 14}}));
  // Two failure lines stand for the first attempt and its single retry, while the manager is told
  // only once.
  EXPECT_EQ(recorder_.LogCount("port:" + std::to_string(udp_only.port()) + " fail"), 2u);
  // No request went out (each attempt's transport only says goodbye).
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(VtmTest, PeerCloseIs14) {
  // With both answers switched off, the query is still open when the connection is dropped.
  config_.answer_udp = config_.answer_tcp = false;
  dispatcher_.Set(config_);
  CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher_.port()), &recorder_);
  ASSERT_TRUE(handle.AsyncInit());
  // The drop has to wait for the TCP request; before that there might be no connection to close.
  ASSERT_TRUE(WaitFor([&] { return dispatcher_.tcp_requests() == 1; }));
  dispatcher_.DropTcp();
  ASSERT_TRUE(WaitFor([&] { return !recorder_.Events().empty(); }));
  handle.Join();
  EXPECT_EQ(recorder_.Messages(), (std::vector<std::pair<int, int>>{{1, 14}}));
}

// Short or garbled answers are not taken: the query ends by its time-out,
// which the test's clock passes.
TEST_F(VtmTest, NoUsableAnswerIs15After8000Ms) {
  // A complete 8-byte head for command 319 (0x013F) that announces a body of 500 bytes (0x01F4)
  // which never follows. The cast is needed because 0xF4 does not fit a signed char in a braced
  // list.
  std::string long_head = {'$', 0, 0x01, static_cast<char>(0xF4), 0, 0, 0x01, 0x3F};
  for (const std::string& prefix : {std::string(), std::string("$\x01\x02"), long_head}) {
    TestDispatcher dispatcher;
    TestDispatcher::Config config;
    config.prefix = prefix;
    config.send_answer = false;
    dispatcher.Set(config);
    EventRecorder recorder;
    std::atomic<uint64_t> now{1000000};
    CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher.port()), &recorder);
    // Set before AsyncInit, so the query measures its whole duration on the test's clock.
    handle.SetClock([&] { return now.load(); });
    ASSERT_TRUE(handle.AsyncInit());
    // The clock may move only after both requests have arrived, since the query must time out
    // while waiting for an answer and not while connecting.
    ASSERT_TRUE(
        WaitFor([&] { return dispatcher.udp_requests() == 1 && dispatcher.tcp_requests() == 1; }));
    now += 8000;  // not yet
    now += 1;
    ASSERT_TRUE(WaitFor([&] { return !recorder.Events().empty(); }));
    handle.Join();
    EXPECT_EQ(recorder.Messages(), (std::vector<std::pair<int, int>>{{1, 15}}));
  }
}

TEST_F(VtmTest, RecheckSeesANatChangeAndRestoresOnSilence) {
  auto& gold = CMoxGoldInfo::Instance();
  // CMoxGoldInfo is a single shared instance, so these shorter limits would also apply to later
  // tests; they are set to 2000 again at the end.
  gold.m_uVtmUdpCheckTimeout = 400;
  gold.m_uVtmTcpCheckTimeout = 400;
  dispatcher_.Set(config_);
  CMoxVtmHandle handle(&EventRecorder::Sink, Query(dispatcher_.port()), &recorder_);
  Run(handle);
  ASSERT_EQ(recorder_.Count(kMoxEventConnectSts), 1u);

  config_.answer.m_strNatAddr = "198.51.100.10";
  dispatcher_.Set(config_);
  bool sts = false, isp = false, nat = false;
  // The result tells whether an answer came, and the three flags tell what differs from the
  // previous one. Only the NAT address was changed.
  EXPECT_TRUE(handle.CheckNetworkConnection(sts, isp, nat));
  EXPECT_FALSE(sts);
  EXPECT_FALSE(isp);
  EXPECT_TRUE(nat);
  EXPECT_EQ(handle.GetStsAttribute().m_strNatAddr, "198.51.100.10");

  config_.answer_udp = config_.answer_tcp = false;
  dispatcher_.Set(config_);
  sts = isp = nat = false;
  EXPECT_FALSE(handle.CheckNetworkConnection(sts, isp, nat));
  EXPECT_FALSE(sts || isp || nat);
  // After a silent check the attributes are those of the last answer, including the NAT address
  // learned by the first check.
  const StsAttribute a = handle.GetStsAttribute();
  EXPECT_EQ(a.m_strCmdAddr, "127.0.0.1");
  EXPECT_EQ(a.m_sCmdPort, 7000);
  EXPECT_EQ(a.m_strNatAddr, "198.51.100.10");
  // Asked over reliable UDP, then over TCP; nothing reached the manager.
  EXPECT_EQ(dispatcher_.udp_requests(), 3);
  EXPECT_EQ(dispatcher_.tcp_requests(), 2);
  EXPECT_EQ(recorder_.Events().size(), 1u);
  gold.m_uVtmUdpCheckTimeout = 2000;
  gold.m_uVtmTcpCheckTimeout = 2000;
}

}  // namespace
}  // namespace mox_test
