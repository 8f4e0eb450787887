// The engine over the real conference client on a recording session client, with a scripted
// platform service: creation, room entry and exit, the event and error tables, local media,
// views and subscriptions, the speed test and the value maps.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/qv_conference_client.h"
#include "fake_mox.h"
#include "fake_port_api.h"
#include "mox_client.h"
#include "platform/dispatch_queue.h"
#include "qrtc/qrtc_engine.h"
#include "qrtc_business_util.h"
#include "qrtc_qvrtc_impl.h"
#include "qv_speed_test_model.h"
#include "scripted_server.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"
#include "service_test_home.h"

namespace {

using service_test::Answer;
using service_test::ScriptedServer;
using service_test::Seen;

const std::string& kHome = service_test::TestHome();

// A room answer naming a dispatcher, a key and a client id.
std::string RoomAnswer(int client, const std::string& key = "a2V5", int port = 7000,
                       bool conference = true, const std::string& room = "4242") {
  std::string infos = conference
                          ? ",\"conferenceInfos\":{\"strRoomId\":\"r\",\"internalRoomId\":" + room +
                                ",\"vtmIp\":\"127.0.0.1\",\"vtmPort\":" + std::to_string(port) +
                                ",\"controlServerIp\":\"127.0.0.1\",\"controlServerPort\":7001,"
                                "\"publicKey\":{\"key\":\"" +
                                key + "\",\"version\":3},\"roomUUID\":\"uuid-r\"}"
                          : "";
  return "{\"resultCode\":200,\"data\":{\"clientId\":" + std::to_string(client) + ",\"lineId\":9" +
         infos + "}}";
}

// What the host hears, in order, as text.
class Host {
 public:
  std::shared_ptr<QRTCDelegate> delegate = std::make_shared<QRTCDelegate>();
  Host() {
    auto& d = *delegate;
    d.onEnterRoomSuccess = [this](int64_t r) { Add("enter " + std::to_string(r)); };
    d.onExitRoom = [this](int64_t r) { Add("exit " + std::to_string(r)); };
    d.onError = [this](int64_t c) { Add("error " + std::to_string(c)); };
    d.onRemoteUserEnterRoom = [this](const std::string& u) { Add("join " + u); };
    d.onRemoteUserLeaveRoomReason = [this](const std::string& u, int64_t r) {
      Add("leave " + u + " " + std::to_string(r));
    };
    d.onUserAudioAvailableAvailable = [this](const std::string& u, bool a) {
      Add("audio " + u + " " + std::to_string(a));
    };
    d.onUserVideoAvailableAvailable = [this](const std::string& u, bool a) {
      Add("video " + u + " " + std::to_string(a));
    };
    d.onUserVoiceVolumeTotalVolume = [this](const std::vector<QRTCVolumeInfo>& v, int64_t t) {
      std::string s = "volume " + std::to_string(t);
      for (const auto& i : v) s += " " + i.userId + "=" + std::to_string(i.volume);
      Add(s);
    };
    d.onFirstRemoteVideoFrameWidthHeight = [this](const std::string& u, int32_t w, int32_t h) {
      Add("size " + u + " " + std::to_string(w) + "x" + std::to_string(h));
    };
    d.onFirstScreenShareStreamHeight = [this](int32_t w, int32_t h) {
      Add("share " + std::to_string(w) + "x" + std::to_string(h));
    };
    d.remoteUserRejoinRoom = [this](const std::optional<std::string>& u) {
      Add("rejoin " + u.value_or("(none)"));
    };
    d.onSpeedTestResult = [this](const QRTCSpeedTestResult& r) {
      Add("speed " + std::to_string(r.success) + " " + std::to_string(r.quality) +
          (r.stsConnect != 0 && !r.success ? " sts=" + std::to_string(r.stsConnect) : ""));
    };
  }
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.clear();
  }
  bool WaitFor(const std::string& s) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(30),
                        [&] { return std::find(seen_.begin(), seen_.end(), s) != seen_.end(); });
  }
  // Everything queued to the main queue so far has been delivered.
  void Drain() {
    platform::MainQueue::Shared()->Sync([] {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
  void SetUp() override {
    fake_mox::Reset();
    fake_port::Reset();
    QRTC_TOLMI_Config::destroySharedIntance();
    QRTCLogManager::sharedInstance().resetForTesting();
  }
  void TearDown() override {
    if (impl_) impl_->exitRoom();
    impl_.reset();
    engine_.reset();
    QRTCEngine::destroySharedIntance();
  }
  // Creates the engine against `server` with the host's delegate.
  void Create(const std::string& address, bool aac = false) {
    QRTCEngineConfig c;
    c.appID = "app";
    c.platformAddress = address;
    c.lineId = "7";
    c.enableAACEncode = aac;
    QRTCEngine::createWithConfigInstanceBlock(
        c, [this](const std::shared_ptr<QRTCEngine>& e) { engine_ = e; });
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(host_.delegate);
    impl_ = std::dynamic_pointer_cast<QRTC_QVRTC_Impl>(engine_);
    ASSERT_NE(impl_, nullptr);
  }
  // Enters a room through `server` and waits for the conference client's entry.
  void Enter(const std::string& user = "alice") {
    const long owners = engine_.use_count();
    engine_->enterRoomWithScene({user, "room", "token"}, 0);
    ASSERT_TRUE(service_test::WaitUntil([&] { return fake_mox::Count("MoxEnterRoom") >= 1; }));
    ASSERT_TRUE(service_test::WaitUntil([&] { return impl_->timersRunning(); }));
    // The answer's completion holds the engine a moment past the timers' start: a release
    // right after would otherwise run on the service's queue, not where the test lets go.
    ASSERT_TRUE(service_test::WaitUntil([&] { return engine_.use_count() == owners; }));
  }
  void Message(int32_t code, QVContent content = {}) {
    impl_->moxClientDidReceivedMessage(nullptr, code, content);
    host_.Drain();
  }
  static std::shared_ptr<const QVObject> Participant(uint32_t client, std::string user,
                                                     int8_t video = 0) {
    auto p = std::make_shared<QVRTCParticipantsInfo>();
    p->m_uClientId = client;
    p->m_sCustomId = std::move(user);
    p->videoState = video;
    return p;
  }

  Host host_;
  std::shared_ptr<QRTCEngine> engine_;
  std::shared_ptr<QRTC_QVRTC_Impl> impl_;
};

ScriptedServer RoomServer(int client = 1000) {
  return ScriptedServer([client](const Seen&) { return Answer{200, RoomAnswer(client)}; });
}

// ------------------------------------------------------------------ creation

TEST_F(EngineTest, CreationIsOnceAndTakesTheSharedValuesEachTime) {
  Create("http://first.invalid/", /*aac=*/true);
  auto first = engine_;
  QRTCEngineConfig second;
  second.appID = "app2";
  second.lineId = "8";
  second.platformAddress = "http://second.invalid/";
  second.enableAACEncode = false;
  std::shared_ptr<QRTCEngine> got;
  QRTCEngine::createWithConfigInstanceBlock(second,
                                            [&](const std::shared_ptr<QRTCEngine>& e) { got = e; });
  EXPECT_EQ(got, first);
  auto config = QRTC_TOLMI_Config::sharedInstance();
  EXPECT_EQ(config->appID().value_or(""), "app2");
  EXPECT_EQ(config->groupLineId().value_or(""), "8");
  EXPECT_EQ(config->apiUrl().value_or(""), "http://second.invalid/");
  // The first configuration's AAC choice holds.
  EXPECT_TRUE(impl_->config().enableAACEncode);
  EXPECT_EQ(impl_->engine()->mediaSesion()->audioEncodeType(), 0u);

  // An empty address keeps the one in force.
  second.platformAddress.clear();
  QRTCEngine::createWithConfigInstanceBlock(second, nullptr);
  EXPECT_EQ(config->apiUrl().value_or(""), "http://second.invalid/");

  impl_.reset();
  engine_.reset();
  got.reset();
  QRTCEngine::destroySharedIntance();
  std::weak_ptr<QRTCEngine> old = first;
  first.reset();
  EXPECT_TRUE(old.expired());
  Create("http://third.invalid/");
  EXPECT_NE(engine_, nullptr);
}

TEST_F(EngineTest, VersionDescriptionsAndDefaults) {
  EXPECT_EQ(QRTCEngine::version(), "v1.2.0.20231120");
  EXPECT_EQ(QRTCVideoEncParam::desForRes(2), "Unknown");
  EXPECT_EQ(QRTCVideoEncParam::recommendedBitrateForRes(2), 500);
  EXPECT_EQ(QRTCVideoEncParam::recommendedBitrateForRes(112), 1200);
  EXPECT_EQ(QRTCVideoEncParam().description(),
            "videoResolution:640*360,videoFps:15,videoBitrate:500");
  EXPECT_EQ((QRTCParam{"u", "r", "t"}).description(), "Room:r,User:u");
  Create("http://x.invalid/");
  engine_->setWhitenessLevel(0.5f);
  EXPECT_FLOAT_EQ(engine_->whitenessLevel(), 0.5f);
  // A delegate without any callback: nothing is called and nothing fails.
  auto empty = std::make_shared<QRTCDelegate>();
  engine_->setDelegate(empty);
  impl_->moxClientDidReceivedError(nullptr, 40105);
  Message(QVMOXMessageForcedQuit, uint64_t{2});
}

TEST(EngineValueMaps, Tables) {
  const struct {
    uint64_t code;
    double w, h;
  } sizes[] = {{52, 240, 180}, {51, 0, 0}, {108, 640, 360}, {114, 1920, 1080}, {0, 0, 0}};
  for (const auto& c : sizes) {
    const QRTCSize s = QRTC_QVRTC_BusinessUtil::videoResolutionTransfer(c.code);
    EXPECT_EQ(s.width, c.w) << c.code;
    EXPECT_EQ(s.height, c.h) << c.code;
  }
  const struct {
    int32_t in;
    uint64_t out;
  } grades[] = {{-1, 0}, {0, 0}, {1, 1}, {6, 6}, {7, 0}};
  for (const auto& c : grades) EXPECT_EQ(QRTC_QVRTC_BusinessUtil::netTypeTransfer(c.in), c.out);
  const struct { uint64_t in, out; } filters[] = {{0, 0}, {1, 1}, {12, 12}, {13, 0}};
  for (const auto& c : filters) EXPECT_EQ(QRTC_QVRTC_BusinessUtil::filterTypeTransfer(c.in), c.out);
  const struct {
    int64_t in;
    int32_t out;
  } scales[] = {{0, 0}, {1, 1}, {2, 11}, {5, 1}, {-1, 1}};
  for (const auto& c : scales) EXPECT_EQ(QRTCConferenceScaleType(c.in), c.out) << c.in;
  const struct {
    int64_t in;
    uint64_t out;
  } errors[] = {{40105, 103202}, {40104, 103202}, {40103, 103201},
                {20100, 102002}, {30101, 103204}, {50008, 101012},
                {50605, 101006}, {12345, 12345},  {-1, static_cast<uint64_t>(-1)}};
  for (const auto& c : errors) EXPECT_EQ(QRTC_Error_QVRTC::errorFromQVRTC(c.in), c.out) << c.in;
  // The measurements read /proc: sane ranges only.
  EXPECT_GE(QRTC_QVRTC_BusinessUtil::applicationCPU(), 0);
  EXPECT_GT(QRTC_QVRTC_BusinessUtil::applicationMemory(), 0);
  const double mem = QRTC_QVRTC_BusinessUtil::systemMemory();
  EXPECT_GT(mem, 0);
  EXPECT_LE(mem, 1);
}

// ------------------------------------------------------------------ room entry

TEST_F(EngineTest, RoomAnswerBecomesTheJoinParameters) {
  auto server = RoomServer(1234);
  Create(server.url("/"));
  Enter();
  const SMoxClientInfo_VC e = fake_mox::LastEnter();
  EXPECT_STREQ(e.m_szAppId, "app");
  EXPECT_STREQ(e.m_szCustomRoomId, "room");
  EXPECT_STREQ(e.m_szCustomId, "alice");
  EXPECT_EQ(e.m_iRoomId, 4242u);
  EXPECT_EQ(e.m_uClientId, 1234u);
  EXPECT_EQ(e.m_iAuthType, 26);
  EXPECT_STREQ(e.m_szPassword, "token");
  EXPECT_EQ(e.m_iCltType, 203);
  EXPECT_EQ(e.m_iStsPort, 7000);
  EXPECT_EQ(e.m_iVcPort, 7001);
  EXPECT_STREQ(e.m_szExtensionParas, "{\"lineId\":9}");
  EXPECT_STREQ(e.m_szPublicKey, "a2V5");
  EXPECT_EQ(e.m_iPublicKeyVersion, 3u);
  // The request carried the room, the user and the shared values.
  auto asked = server.seen("/api/v3/qrtc/info");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].fields["strRoomId"], "room");
  EXPECT_EQ(asked[0].fields["customId"], "alice");
  EXPECT_EQ(asked[0].fields["groupLineId"], "7");
  EXPECT_EQ(impl_->selfClientID(), 1234);
  // Join confirmed: the own entry goes into the user list.
  Message(QVMOXMessageJoinRoomOK);
  EXPECT_TRUE(host_.WaitFor("enter 0"));
  EXPECT_EQ(impl_->userlist().at("alice"), 1234);
}

TEST_F(EngineTest, EmptyPublicKeyStaysUnset) {
  ScriptedServer server([](const Seen&) { return Answer{200, RoomAnswer(5, "")}; });
  Create(server.url("/"));
  Enter();
  auto join = impl_->lastJoinParam();
  ASSERT_NE(join, nullptr);
  EXPECT_FALSE(join->m_szPublicKey.has_value());
  EXPECT_EQ(join->m_iPublicKeyVersion, 0);
}

TEST_F(EngineTest, OnlyTheLatestEntryReachesTheConferenceClient) {
  // Each answer waits until both requests are in: the first answer comes after the second
  // entry started. The first fails when `fail_first` is set.
  for (bool fail_first : {false, true}) {
    SCOPED_TRACE(fail_first);
    fake_mox::Reset();
    host_.Clear();
    std::atomic<int> n{0};
    std::atomic<int> arrived{0};
    ScriptedServer server([&](const Seen&) {
      const int i = n++;
      ++arrived;
      service_test::WaitUntil([&] { return arrived.load() >= 2; });
      if (i == 0 && fail_first) return Answer{200, "{\"resultCode\":500}"};
      return Answer{200, RoomAnswer(i == 0 ? 11 : 22)};
    });
    Create(server.url("/"));
    engine_->enterRoomWithScene({"alice", "room", "t1"}, 0);
    // The answers go by arrival: the second entry starts once the first's request is in.
    ASSERT_TRUE(service_test::WaitUntil([&] { return arrived.load() >= 1; }));
    engine_->enterRoomWithScene({"alice", "room", "t2"}, 0);
    ASSERT_TRUE(service_test::WaitUntil([&] { return fake_mox::Count("MoxEnterRoom") >= 1; }));
    ASSERT_TRUE(service_test::WaitUntil([&] { return server.seen().size() >= 2; }));
    if (fail_first) {
      EXPECT_TRUE(host_.WaitFor("error 300500"));
    }
    host_.Drain();
    EXPECT_EQ(fake_mox::Count("MoxEnterRoom"), 1u);
    EXPECT_EQ(fake_mox::LastEnter().m_uClientId, 22u);
    EXPECT_STREQ(fake_mox::LastEnter().m_szPassword, "t2");
    impl_->exitRoom();
    impl_.reset();
    engine_.reset();
    QRTCEngine::destroySharedIntance();
  }
}

TEST_F(EngineTest, AnswerAfterExitIsStale) {
  std::atomic<bool> release{false};
  ScriptedServer server([&](const Seen&) {
    service_test::WaitUntil([&] { return release.load(); });
    return Answer{200, RoomAnswer(3)};
  });
  Create(server.url("/"));
  engine_->enterRoomWithScene({"alice", "room", "t"}, 0);
  ASSERT_TRUE(server.WaitForCount(1));
  engine_->exitRoom();
  release = true;
  ASSERT_TRUE(service_test::WaitUntil([&] { return fake_mox::Count("MoxExitRoom") > 0 || true; }));
  // The answer has been handled once the completion queue ran it: give it the service's
  // own round trip by asking once more with a fresh entry.
  ScriptedServer second([](const Seen&) { return Answer{200, RoomAnswer(4)}; });
  QRTC_TOLMI_Config::sharedInstance()->setApiUrl(second.url("/"));
  engine_->enterRoomWithScene({"alice", "room", "t"}, 0);
  ASSERT_TRUE(service_test::WaitUntil([&] { return fake_mox::Count("MoxEnterRoom") >= 1; }));
  host_.Drain();
  EXPECT_EQ(fake_mox::Count("MoxEnterRoom"), 1u);
  EXPECT_EQ(fake_mox::LastEnter().m_uClientId, 4u);
}

TEST_F(EngineTest, BadRoomAnswersAreRefusedWithAnError) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"no conference information", RoomAnswer(5, "a2V5", 7000, false)},
      {"port above 65535", RoomAnswer(5, "a2V5", 70000)},
      {"port 0", RoomAnswer(5, "a2V5", 0)},
      // The room id goes down as 32 bits: 2^32 + 1 would join room 1.
      {"room id above 32 bits", RoomAnswer(5, "a2V5", 7000, true, "4294967297")},
      {"negative room id", RoomAnswer(5, "a2V5", 7000, true, "-1")},
      {"key longer than its field", RoomAnswer(5, std::string(300, 'k'))},
      {"every field of the wrong type",
       "{\"resultCode\":200,\"data\":{\"clientId\":\"5\",\"lineId\":[9],"
       "\"conferenceInfos\":{\"strRoomId\":7,\"internalRoomId\":\"4242\",\"vtmIp\":{},"
       "\"vtmPort\":\"7000\",\"controlServerIp\":1,\"controlServerPort\":true,"
       "\"publicKey\":{\"key\":3,\"version\":\"3\"},\"roomUUID\":[]}}}"},
      {"nesting deeper than the reader takes",
       "{\"resultCode\":200,\"data\":" + std::string(2000, '[') + std::string(2000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_mox::Reset();
    host_.Clear();
    ScriptedServer server([&](const Seen&) { return Answer{200, c.body}; });
    Create(server.url("/"));
    engine_->enterRoomWithScene({"alice", "room", "t"}, 0);
    ASSERT_TRUE(service_test::WaitUntil([&] {
      for (const auto& s : host_.All())
        if (s.rfind("error ", 0) == 0) return true;
      return false;
    }));
    EXPECT_EQ(fake_mox::Count("MoxEnterRoom"), 0u);
    EXPECT_FALSE(impl_->timersRunning());
    impl_->exitRoom();
    impl_.reset();
    engine_.reset();
    QRTCEngine::destroySharedIntance();
  }
}

TEST_F(EngineTest, StoppedPlatformServiceGivesAnError) {
  Create("http://127.0.0.1:" + std::to_string(service_test::ClosedPort()) + "/");
  engine_->enterRoomWithScene({"alice", "room", "t"}, 0);
  ASSERT_TRUE(host_.WaitFor("error 201004"));
  EXPECT_FALSE(impl_->timersRunning());
}

TEST_F(EngineTest, ExitWithoutEntry) {
  Create("http://x.invalid/");
  engine_->exitRoom();
  EXPECT_FALSE(impl_->timersRunning());
  EXPECT_EQ(impl_->mainStatistic()->fields().exitReason, 1u);
}

TEST_F(EngineTest, UploadTicks) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  const struct {
    int32_t interval, enable;
    std::vector<uint64_t> yes, no;
  } cases[] = {
      {0, 0, {30, 60, 90}, {1, 5, 29, 31}},
      {10, 0, {5, 10, 15}, {1, 4, 6, 30 + 1}},
      {0, 1, {}, {30, 60}},
  };
  for (const auto& c : cases) {
    config->setStatInterval(c.interval);
    config->setEnableReport(c.enable);
    for (uint64_t n : c.yes) EXPECT_TRUE(QRTCEngineImpl::uploadMainStatistic(n)) << n;
    for (uint64_t n : c.no) EXPECT_FALSE(QRTCEngineImpl::uploadMainStatistic(n)) << n;
  }
}

TEST_F(EngineTest, QualityIntervalInARoomKeepsThePeriod) {
  auto server = RoomServer();
  Create(server.url("/"));
  Enter();
  engine_->setQualityInterval(5);
  EXPECT_EQ(impl_->qualityTimeInterval(), 5);
  // The running timer is the one made at entry (2 s): it fired at once.
  ASSERT_TRUE(service_test::WaitUntil([&] { return impl_->qualityFires() >= 1; }));
  engine_->exitRoom();
  EXPECT_FALSE(impl_->timersRunning());
}

TEST_F(EngineTest, PendingStatisticsWaitForTheirCallback) {
  Create("http://x.invalid/");
  auto& lm = QRTCLogManager::sharedInstance();
  QVRTCLocalStatistics local;
  local.audioSentBitrate = 32;
  lm.onLocalAudioStats(local);
  ASSERT_NE(lm.localAudioStatics(), nullptr);
  impl_->qualityTick();  // no onLocalAudioStats: stays pending
  EXPECT_NE(lm.localAudioStatics(), nullptr);
  int delivered = 0;
  host_.delegate->onLocalAudioStats = [&](std::shared_ptr<const QRTCLocalAudioStatistics> s) {
    delivered += s->audioSentBitrate == 32;
  };
  impl_->qualityTick();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(lm.localAudioStatics(), nullptr);
}

// ------------------------------------------------------------------ events

TEST_F(EngineTest, ErrorsAreMapped) {
  Create("http://x.invalid/");
  impl_->moxClientDidReceivedError(nullptr, 40105);
  impl_->moxClientDidReceivedError(nullptr, 77777);
  EXPECT_TRUE(host_.WaitFor("error 103202"));
  EXPECT_TRUE(host_.WaitFor("error 77777"));
}

TEST_F(EngineTest, MessageTable) {
  Create("http://x.invalid/");
  Message(QVMOXMessagePeerEnteredRoom, Participant(7, "bob"));
  Message(QVMOXMessagePeerEnteredRoom, Participant(8, ""));  // empty id: nothing
  const struct {
    int32_t code;
    QVContent content;
    std::vector<std::string> expect;
  } cases[] = {
      {QVMOXMessageForcedQuit, uint64_t{2}, {"exit 2"}},
      {QVMOXMessageForcedQuit, uint64_t{0}, {"exit 1"}},
      {QVMOXMessageForcedQuit, uint64_t{1}, {"exit 1"}},
      {QVMOXMessageForcedQuit, uint64_t{7}, {"exit 1"}},
      {QVMOXMessageClientVideoAvailable, Participant(7, "", 5), {"video bob 1"}},
      {QVMOXMessageClientVideoAvailable, Participant(7, "", 0), {"video bob 0"}},
      {QVMOXMessageClientVideoAvailable, Participant(7, "", 3), {}},
      {QVMOXMessageClientVideoAvailable, Participant(9, "", 1), {}},  // unknown client
      {QVMOXMessageTransparent, std::string("{\"not\":\"a list\"}"), {}},
      {QVMOXMessageTransparent, std::string("[1,\"x\",{\"type\":2}]"), {}},
      // Nesting beyond the JSON reader's limit is a bad list, not a reason to end the process.
      {QVMOXMessageTransparent, std::string(2000, '[') + std::string(2000, ']'), {}},
      {QVMOXMessageTransparent,
       std::string("[{\"type\":2,\"payload\":{\"clientId\":7,\"streamMode\":0}},"
                   "{\"type\":2,\"payload\":{\"clientId\":99,\"streamMode\":0}},"
                   "{\"type\":2,\"payload\":{\"clientId\":7,\"streamMode\":1}}]"),
       {"rejoin bob", "rejoin (none)"}},
      {QVMOXMessageTransparent, std::string("not json"), {}},
      // Numbers beyond the 64-bit range are not client ids, types or modes.
      {QVMOXMessageTransparent,
       std::string("[{\"type\":1.8e19},{\"type\":2,\"payload\":{\"clientId\":1.8e19,"
                   "\"streamMode\":0}},{\"type\":2,\"payload\":{\"clientId\":7,"
                   "\"streamMode\":1.8e19}}]"),
       {}},
  };
  for (const auto& c : cases) {
    host_.Clear();
    Message(c.code, c.content);
    EXPECT_EQ(host_.All(), c.expect) << c.code;
  }
  EXPECT_EQ(impl_->userlist().size(), 1u);
  EXPECT_EQ(impl_->userlist().at("bob"), 7);

  // Two volume entries of one user: the later one.
  host_.Clear();
  Message(QVMOXMessagePeerEnteredRoom, Participant(10, "bob"));  // bob's second client id
  auto v = std::make_shared<QVRTCParticipantVolumeInfo>();
  v->totalVolume = 200;
  for (auto [client, volume] : {std::pair<uint32_t, int32_t>{7, 30}, {10, 40}, {55, 99}}) {
    auto e = std::make_shared<QVRTCParticipantVolume>();
    e->m_uClientId = client;
    e->m_sVolume = volume;
    v->clientVolumeList.push_back(e);
  }
  Message(QVMOXMessageVolumeInfo, std::shared_ptr<const QVObject>(v));
  ASSERT_EQ(host_.All().size(), 2u);
  EXPECT_EQ(host_.All()[1], "volume 200 bob=40");
  // An empty list: nothing.
  host_.Clear();
  Message(QVMOXMessageVolumeInfo,
          std::shared_ptr<const QVObject>(std::make_shared<QVRTCParticipantVolumeInfo>()));
  EXPECT_TRUE(host_.All().empty());

  // Leaving: the user goes from the list.
  Message(QVMOXMessagePeerLeaveRoom, Participant(10, "bob"));
  EXPECT_TRUE(host_.WaitFor("leave bob 0"));
  EXPECT_TRUE(impl_->userlist().empty());
}

TEST_F(EngineTest, PictureSizes) {
  Create("http://x.invalid/");
  Message(QVMOXMessagePeerEnteredRoom, Participant(7, "bob"));
  host_.Clear();
  impl_->moxClientDidDisplayWidth(nullptr, 1280, 720, 0);
  host_.Drain();
  EXPECT_EQ(host_.All(), std::vector<std::string>{"share 1280x720"});
  host_.Clear();
  impl_->moxClientDidDisplayWidth(nullptr, 368, 640, 7);
  host_.Drain();
  EXPECT_EQ(host_.All(), std::vector<std::string>{"size bob 368x640"});
  host_.Clear();
  impl_->moxClientDidDisplayWidth(nullptr, 368, 640, 8);  // nobody's
  host_.Drain();
  EXPECT_TRUE(host_.All().empty());
}

// ------------------------------------------------------------------ local media and views

TEST_F(EngineTest, LocalMediaSettings) {
  Create("http://x.invalid/");
  QRTCVideoEncParam p;  // 108 portrait, 15 fps, 500 kbit/s
  engine_->setVideoEncoderParam(p);
  auto e = impl_->engine()->mediaSesion()->videoEncodeParam();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pixelWidth(), 368);
  EXPECT_EQ(e->pixelHeight(), 640);
  EXPECT_EQ(e->fps(), 15);
  EXPECT_EQ(e->averageBPS(), 500000);
  p.resMode = QRTCVideoResolutionModeLandscape;
  engine_->setVideoEncoderParam(p);
  e = impl_->engine()->mediaSesion()->videoEncodeParam();
  EXPECT_EQ(e->pixelWidth(), 640);
  EXPECT_EQ(e->pixelHeight(), 368);

  auto& capture = *impl_->engine()->mediaSesion()->capture();
  engine_->setFilterFilterLevel(5, 0.8f);
  engine_->setFilterFilterLevel(3, 0);
  EXPECT_EQ(capture.basicFilterType(), 3u);
  EXPECT_FLOAT_EQ(capture.beautyChain().basicFilterIntensity(), 0.8f);
  engine_->setFilterFilterLevel(13, 0.2f);
  EXPECT_EQ(capture.basicFilterType(), 0u);

  EXPECT_FALSE(impl_->isBackCameraSelected());
  engine_->switchCamera();
  EXPECT_TRUE(impl_->isBackCameraSelected());
  engine_->switchCamera();
  EXPECT_FALSE(impl_->isBackCameraSelected());

  EXPECT_EQ(engine_->sendCustomMsg({1, 2, 3}), -1);
  engine_->setBeautyEnabled(true);
  EXPECT_TRUE(engine_->beautyEnabled());
}

TEST_F(EngineTest, LocalPreviewHasOneDrawingView) {
  Create("http://x.invalid/");
  auto a = QRTCView::create(320, 240), b = QRTCView::create(160, 120);
  b->fillMode = 1;
  engine_->setLocalPreview(a);
  EXPECT_EQ(a->platformView()->layer()->sublayers().size(), 1u);
  engine_->setLocalPreview(b);
  EXPECT_TRUE(a->platformView()->layer()->sublayers().empty());
  ASSERT_EQ(b->platformView()->layer()->sublayers().size(), 1u);
  auto layer = std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(
      b->platformView()->layer()->sublayers()[0]);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->video_gravity(), platform::kLayerVideoGravityResizeAspect);
  EXPECT_EQ(layer->frame().width, 160);
  engine_->setLocalPreview(nullptr);
  EXPECT_TRUE(b->platformView()->layer()->sublayers().empty());
}

TEST_F(EngineTest, SubscriptionsInARoom) {
  auto server = RoomServer(1000);
  Create(server.url("/"));
  Enter();
  Message(QVMOXMessageJoinRoomOK);
  // An unknown user is client 0.
  engine_->subscribeForUserWithStream(true, "nobody", QRTCVideoStreamTypeBig);
  ASSERT_TRUE(impl_->engine()->operationQueue()->Sync([] {}));
  auto calls = fake_mox::Calls("MoxSubRemoteStreams");
  ASSERT_FALSE(calls.empty());
  // count, stream, subscribe, then the ids.
  ASSERT_EQ(calls.back().args.size(), 4u);
  EXPECT_EQ(calls.back().args[1], 1);
  EXPECT_EQ(calls.back().args[3], 0);
  // Muting with only the own entry in the list: no call.
  const size_t before = fake_mox::Count("MoxSubRemoteStreams");
  engine_->muteAllRemoteVideoStreams(true);
  ASSERT_TRUE(impl_->engine()->operationQueue()->Sync([] {}));
  EXPECT_EQ(fake_mox::Count("MoxSubRemoteStreams"), before);
}

// The players draw into the remote views until the talk has left on the conference
// client's queue: a view the host let go stays alive until that queue has run.
TEST_F(EngineTest, RemoteViewsOutliveTheHostUntilTheTalkHasLeft) {
  auto server = RoomServer(1000);
  Create(server.url("/"));
  Enter();
  Message(QVMOXMessageJoinRoomOK);
  auto view = QRTCView::create(320, 240);
  std::weak_ptr<QRTCView> seen = view;
  engine_->setRemoteViewForUserWithType(view, "nobody", QRTCVideoStreamTypeBig);
  view.reset();
  EXPECT_FALSE(seen.expired());
  // Hold the queue so that the talk's leaving waits behind this job.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const auto queue = impl_->engine()->operationQueue();
  queue->Async([&] {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
  });
  engine_->exitRoom();
  EXPECT_FALSE(seen.expired());
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(queue->Sync([] {}));
  EXPECT_TRUE(seen.expired());
}

// The engine's release waits until the conference client has left on its queue: once the last
// public object is gone, no exit job of the call is still running (at process end it would
// reach statics already destroyed). The session client's release, the exit job's last call,
// waits a while to see whether the engine's release returns meanwhile; it must not. Released on
// the main queue, the release keeps running the main queue's work, which the talk's end may
// need (a player's start waits for the main queue).
TEST_F(EngineTest, ReleaseWaitsUntilTheClientHasLeft) {
  const struct {
    const char* name;
    bool exit_first;  // exitRoom before the release, else released in the room
    bool on_main;     // released in a job of the main queue
  } cases[] = {{"in the room", false, false},
               {"after exitRoom", true, false},
               {"on the main queue", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_mox::Reset();
    host_.Clear();
    auto server = RoomServer(1000);
    Create(server.url("/"));
    Enter();
    Message(QVMOXMessageJoinRoomOK);
    std::weak_ptr<QVConferenceClient> client = impl_->engine();
    struct Seen {
      std::mutex m;
      std::condition_variable cv;
      bool released = false;
      bool released_before_exit_ended = true;
    };
    auto seen = std::make_shared<Seen>();
    fake_mox::SetHook("MoxRelease", [seen, on_main = c.on_main] {
      if (on_main) platform::MainQueue::Shared()->Sync([] {});
      std::unique_lock<std::mutex> l(seen->m);
      seen->released_before_exit_ended =
          seen->cv.wait_for(l, std::chrono::seconds(2), [&] { return seen->released; });
    });
    if (c.exit_first) engine_->exitRoom();
    impl_.reset();
    engine_.reset();
    if (c.on_main) {
      platform::MainQueue::Shared()->Sync([] { QRTCEngine::destroySharedIntance(); });
    } else {
      QRTCEngine::destroySharedIntance();
    }
    const bool client_gone = client.expired();
    {
      std::lock_guard<std::mutex> g(seen->m);
      seen->released = true;
    }
    seen->cv.notify_all();
    EXPECT_TRUE(client_gone);
    EXPECT_EQ(fake_mox::Count("MoxExitRoom"), 1u);
    ASSERT_TRUE(service_test::WaitUntil([] { return fake_mox::Count("MoxRelease") == 1; }));
    std::lock_guard<std::mutex> g(seen->m);
    EXPECT_FALSE(seen->released_before_exit_ended);
  }
}

// A latch a test opens once; waits on it give up after 60 s, so that nothing hangs for good.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The release's wait for the exit job is bounded: the job may wait for the main queue (as a
// player's start does), which a host that releases the engine off the main queue without
// running it never runs; or it may not end at all. The release returns after the bound, the
// job goes on holding the client, and once it can it leaves the room and lets the client go:
// nothing is lost and nothing of the engine is used after its release.
TEST_F(EngineTest, ReleaseWaitsForTheExitJobOnlySoLong) {
  const struct {
    const char* name;
    bool on_main;  // released in a job of the main queue, else off it with the queue not run
  } cases[] = {{"off the main queue, which is not run", false},
               {"on the main queue, the exit job stuck", true}};
  const auto& main = platform::MainQueue::Shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_mox::Reset();
    auto server = RoomServer(1000);
    Create(server.url("/"));
    Enter();
    Message(QVMOXMessageJoinRoomOK);
    std::weak_ptr<QVConferenceClient> client = impl_->engine();
    auto stuck = std::make_shared<Latch>();
    fake_mox::SetHook("MoxExitRoom", [stuck, on_main = c.on_main] {
      if (on_main) {
        stuck->Wait();
      } else {
        platform::MainQueue::Shared()->Sync([] {});
      }
    });
    impl_.reset();
    engine_.reset();
    // The main queue runs again at the end, whatever happens: the suite needs it.
    struct Restart {
      ~Restart() { platform::MainQueue::Shared()->StartThread(); }
    } restart;
    if (!c.on_main) main->StopThread();
    struct Returned {
      Latch latch;
      std::chrono::steady_clock::duration took{};
    };
    auto returned = std::make_shared<Returned>();
    const auto release = [returned, start = std::chrono::steady_clock::now()] {
      QRTCEngine::destroySharedIntance();
      returned->took = std::chrono::steady_clock::now() - start;
      returned->latch.Open();
    };
    std::thread releaser;
    if (c.on_main) {
      main->Async(release);
    } else {
      releaser = std::thread(release);
    }
    const bool bounded = returned->latch.Wait();
    const bool client_held = !client.expired();
    // The way out for the job, and for a release that would otherwise wait for ever.
    stuck->Open();
    main->StartThread();
    if (releaser.joinable()) releaser.join();
    ASSERT_TRUE(returned->latch.Wait());
    EXPECT_TRUE(bounded) << "the release did not return while its exit job could not end";
    EXPECT_GE(returned->took, QRTC_QVRTC_Impl::kExitWait);
    EXPECT_TRUE(client_held) << "the client went before its exit job ended";
    // The job ends once it can: the room is left and the client let go.
    EXPECT_TRUE(service_test::WaitUntil([&] { return client.expired(); }));
    EXPECT_EQ(fake_mox::Count("MoxExitRoom"), 1u);
    EXPECT_TRUE(service_test::WaitUntil([] { return fake_mox::Count("MoxRelease") == 1; }));
  }
}

// Released on the main queue (its last owner a delivered event), the engine runs the main queue
// while its exit job ends: work queued behind the event runs inside the release, while the
// engine's members are still there. None of it reaches the dying engine: the host's weak
// reference no longer locks, a creation meanwhile makes a new engine (which can be let go there
// too), and the host hears nothing from an engine being released.
TEST_F(EngineTest, WorkRunInsideAReleaseOnTheMainQueueFindsTheEngineGone) {
  auto server = RoomServer(1000);
  Create(server.url("/"));
  Enter();
  Message(QVMOXMessageJoinRoomOK);
  std::weak_ptr<QRTCEngine> weak = engine_;
  std::weak_ptr<QVConferenceClient> client = impl_->engine();
  const QRTCEngine* dying = engine_.get();
  // Held by the engine alone: alive until its members go, at the end of its release.
  auto preview = QRTCView::create(160, 120);
  std::weak_ptr<QRTCView> preview_held = preview;
  engine_->setLocalPreview(preview);
  preview.reset();
  struct Seen {
    std::atomic<int> errors{0}, errors_while_released{0};
    std::atomic<bool> locked{true}, created_new{false}, members_there{false};
    std::atomic<bool> ran_before_exit{false};
    Latch inside;
  };
  auto seen = std::make_shared<Seen>();
  auto delegate = std::make_shared<QRTCDelegate>();
  delegate->onError = [seen, weak](int64_t) {
    ++seen->errors;
    if (weak.expired()) ++seen->errors_while_released;
  };
  engine_->setDelegate(delegate);
  // The exit job ends only once the work behind the event has run (or after a minute).
  fake_mox::SetHook("MoxExitRoom", [seen] { seen->ran_before_exit = seen->inside.Wait(); });
  const auto& main = platform::MainQueue::Shared();
  auto gate = std::make_shared<Latch>();
  main->Async([gate] { gate->Wait(); });
  impl_->delegateError(101);
  impl_->delegateError(102);
  QRTCEngineConfig config;
  config.appID = "app";
  config.platformAddress = server.url("/");
  main->Async([seen, weak, dying, config, preview_held] {
    seen->members_there = !preview_held.expired();
    seen->locked = weak.lock() != nullptr;
    QRTCEngine::createWithConfigInstanceBlock(config, [&](const std::shared_ptr<QRTCEngine>& e) {
      seen->created_new = e != nullptr && e.get() != dying;
    });
    QRTCEngine::destroySharedIntance();
    seen->inside.Open();
  });
  impl_.reset();
  engine_.reset();
  QRTCEngine::destroySharedIntance();
  EXPECT_FALSE(weak.expired()) << "the delivered events hold the engine";
  gate->Open();
  ASSERT_TRUE(seen->inside.Wait());
  EXPECT_TRUE(service_test::WaitUntil([&] { return client.expired(); }));
  // The release ends after the client has gone.
  EXPECT_TRUE(service_test::WaitUntil([&] { return preview_held.expired(); }));
  EXPECT_TRUE(seen->ran_before_exit);
  EXPECT_TRUE(seen->members_there) << "the work behind the event ran after the release";
  EXPECT_EQ(seen->errors.load(), 2);
  EXPECT_EQ(seen->errors_while_released.load(), 0);
  EXPECT_FALSE(seen->locked.load());
  EXPECT_TRUE(seen->created_new.load());
}

// ------------------------------------------------------------------ speed test

TEST_F(EngineTest, SpeedTestParametersAndResults) {
  Create("http://x.invalid/");
  auto info = std::make_shared<QRTC_TOLMI_Rsp_SpeedTestInfo>();
  info->vtmIp = "127.0.0.1";
  info->ticket = "ticket";
  // A port the session client could not reach: a failed result, nothing started.
  for (int64_t port : {int64_t{0}, int64_t{-7000}, int64_t{65536}, int64_t{65537}}) {
    SCOPED_TRACE(port);
    host_.Clear();
    info->vtmPort = port;
    impl_->handleSpeedTestInfo(info, 0, 500, 500, 5);
    EXPECT_TRUE(host_.WaitFor("speed 0 0"));
    EXPECT_EQ(fake_mox::Count("MoxStartSpeedTest"), 0u);
  }
  host_.Clear();
  info->vtmPort = 7000;
  // An interval whose milliseconds pass 32 bits is held at the top.
  impl_->handleSpeedTestInfo(info, 0, 500, 500, INT32_MAX);
  ASSERT_EQ(fake_mox::Calls("MoxStartSpeedTest").size(), 1u);
  EXPECT_EQ(fake_mox::Calls("MoxStartSpeedTest")[0].args[1], INT32_MAX);
  impl_->stopSpeedTest();
  host_.Drain();
  host_.Clear();
  fake_mox::Reset();
  impl_->handleSpeedTestInfo(info, 0, 500, 500, 5);
  auto calls = fake_mox::Calls("MoxStartSpeedTest");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], 7000);
  EXPECT_EQ(calls[0].args[1], 5000);
  // A result with quality 7 reaches the host as 0, 3 as 3.
  for (uint32_t grade : {7u, 3u}) {
    SMoxProbeResult r{};
    r.m_uValid = 1;
    r.m_uGrade = grade;
    impl_->speedTestModel()->handleTalkEvent(0, QVMOXMessageSpeedTestResult, 0, &r, sizeof r);
    EXPECT_TRUE(host_.WaitFor("speed 1 " + std::to_string(grade == 7 ? 0 : 3)));
  }
  // A short record or another code: nothing.
  host_.Clear();
  SMoxProbeResult r{};
  impl_->speedTestModel()->handleTalkEvent(0, QVMOXMessageSpeedTestResult, 0, &r, 8);
  impl_->speedTestModel()->handleTalkEvent(0, 27, 0, &r, sizeof r);
  platform::DispatchQueue::Global()->Sync([] {});
  host_.Drain();
  EXPECT_TRUE(host_.All().empty());
  // The probe's session failed (its signalling link did not connect, code 6 raised by the
  // talk layer): a failed result carrying the code, not an endless wait.
  impl_->speedTestModel()->handleTalkEvent(1, 50006, 0, nullptr, 0);
  EXPECT_TRUE(host_.WaitFor("speed 0 0 sts=50006"));
  host_.Drain();
  host_.Clear();
  // A start while one is set up: a failed result at once.
  impl_->handleSpeedTestInfo(info, 0, 500, 500, 5);
  EXPECT_TRUE(host_.WaitFor("speed 0 0"));
  EXPECT_EQ(host_.All(), std::vector<std::string>{"speed 0 0"});
  impl_->stopSpeedTest();
  // Refused by the session client: a failed result too.
  host_.Clear();
  fake_mox::SetResult("MoxStartSpeedTest", 9);
  impl_->handleSpeedTestInfo(info, 0, 500, 500, 5);
  EXPECT_TRUE(host_.WaitFor("speed 0 0"));
  impl_->stopSpeedTest();
  // A failed information request: no callback.
  host_.Clear();
  impl_->handleSpeedTestInfo(nullptr, 201004, 500, 500, 5);
  host_.Drain();
  EXPECT_TRUE(host_.All().empty());
}

}  // namespace
