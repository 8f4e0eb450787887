/*
 * Checks statistics and event reports from the conversion helpers through to the form fields that
 * reach an HTTP server. The log manager takes in engine figures and event records, its report
 * calls turn them into uploads, and the scripted server behind the config's report URL keeps each
 * request for the test to read back. The config, the report sender and the log manager are
 * process-wide, so the fixture resets them before every test that uses it. Tests wait for a number
 * of requests before they look at any fields.
 */
#include <gtest/gtest.h>

#include "scripted_server.h"
#include "sdk/qrtc_json_value.h"
#include "sdk/qrtc_log_manager.h"
#include "sdk/qrtc_public_statistics.h"
#include "sdk/qrtc_tolmi_service.h"
#include "service_test_home.h"

namespace {

using service_test::Answer;
using service_test::ScriptedServer;
using service_test::Seen;

const std::string& kHome = service_test::TestHome();

// A failed parse marks the test as failed but still returns a value, so callers carry on.
// Comparing parsed values instead of text makes member order and white space irrelevant.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(platform::HttpSessionManager::ParseJson(text, &v)) << text;
  return v;
}

// Every source field gets its own number, so a figure copied into the wrong member shows up as a
// mismatch.
TEST(PublicStatistics, ConversionsCopyTheFiguresAndLeaveTheUserIdUnset) {
  QVRTCLocalStatistics local;
  local.videoSentBitrate = 1;
  local.videoSentFrameRate = 2;
  local.videoPacketLossRate = 3;
  local.videoStreamType = 4;
  local.videoPacketCount = 5;
  local.videoCompensateLossRate = 6;
  local.audioSentBitrate = 7;
  local.audioPacketLossRate = 8;
  local.audioPacketCount = 9;
  auto la = QRTCDataManager::transferQVRTCLocalAudioStatistics(local);
  EXPECT_EQ(la->audioSentBitrate, 7);
  EXPECT_EQ(la->audioPacketLossRate, 8);
  EXPECT_EQ(la->audioPacketCount, 9);
  // The size comes from the arguments, because the engine's figures are passed in without one.
  auto lv = QRTCDataManager::transferQVRTCLocalVideoStatistics(local, 640, 360);
  EXPECT_EQ(lv->videoSentBitrate, 1);
  EXPECT_EQ(lv->videoSentFrameRate, 2);
  EXPECT_EQ(lv->videoPacketLossRate, 3);
  EXPECT_EQ(lv->videoStreamType, 4);
  EXPECT_EQ(lv->videoPacketCount, 5);
  EXPECT_EQ(lv->videoCompensateLossRate, 6);
  EXPECT_EQ(lv->width, 640);
  EXPECT_EQ(lv->heigth, 360);

  QVRTCRemoteStatistics remote;
  remote.videoReceivedBitrate = 11;
  remote.videoReceivedFrameRate = 12;
  remote.videoPacketLossRate = 13;
  remote.videoTotalFrozenTime = 14;
  remote.videoFrozenRate = 15;
  remote.streamType = 16;
  remote.videoPacketCount = 17;
  remote.videoUncompensateLoss = 18;
  remote.audioReceivedBitrate = 21;
  remote.audioPacketLossRate = 22;
  remote.audioTotalFrozenTime = 23;
  remote.audioFrozenRate = 24;
  remote.audioPacketCount = 25;
  remote.audioPlcPacketCount = 26;
  remote.audioUncompensateLoss = 27;
  remote.audioTotalTime = 28;
  auto ra = QRTCDataManager::transferQVRTCRemoteAudioStatisics(remote);
  // The engine names a remote peer by a numeric client id, so the conversion leaves the user id
  // for its caller to fill in.
  EXPECT_FALSE(ra->userId.has_value());
  // Both arrays list the members in the same order, and the loop bound must grow with them when a
  // figure is added. The same holds for the ten video entries below.
  const int32_t want_audio[] = {21, 22, 23, 24, 25, 26, 27, 28};
  const int32_t got_audio[] = {ra->audioReceivedBitrate,  ra->audioPacketLossRate,
                               ra->audioTotalFrozenTime,  ra->audioFrozenRate,
                               ra->audioPacketCount,      ra->audioPlcPacketCount,
                               ra->audioUncompensateLoss, ra->audioTotalTime};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got_audio[i], want_audio[i]) << i;
  auto rv = QRTCDataManager::transferQVRTCRemoteVideoStatisics(remote, 1280, 720);
  EXPECT_FALSE(rv->userId.has_value());
  const int32_t want_video[] = {11, 12, 13, 14, 15, 16, 17, 18, 1280, 720};
  const int32_t got_video[] = {rv->videoReceivedBitrate,
                               rv->videoReceivedFrameRate,
                               rv->videoPacketLossRate,
                               rv->videoTotalFrozenTime,
                               rv->videoFrozenRate,
                               rv->streamType,
                               rv->videoPacketCount,
                               rv->videoUncompensateLoss,
                               rv->width,
                               rv->heigth};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got_video[i], want_video[i]) << i;
}

TEST(PublicStatistics, CompactJsonHasNoSpaceOrLineFeedAnywhere) {
  Json::Value d(Json::objectValue);
  d["os"] = "Linux 6.1 x";
  d["n"]["list"].append(1);
  d["n"]["list"].append("a b\nc");
  const std::string text = QRTCDataManager::transferJSONString(d);
  // Spaces go even from inside strings, so "Linux 6.1 x" becomes "Linux6.1x". The line feed in the
  // list entry was already escaped to a backslash and an n, and those two characters stay. Members
  // come out sorted by name, so "n" precedes "os" although it was set later.
  EXPECT_EQ(text, R"({"n":{"list":[1,"ab\nc"]},"os":"Linux6.1x"})");
  QRTCDetailStatistic record;
  record.rtcStats = std::string("kept");
  // Replaces the text that was in rtcStats instead of adding to it.
  QRTCDataManager::formatDetailData(record, d);
  EXPECT_EQ(record.rtcStats, text);
}

// Gives each test fresh singletons and a server that records the uploads.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old singletons must go before the URL and app id are set below, since destroying the
    // config afterwards would lose both.
    QRTC_TOLMI_Config::destroySharedIntance();
    QRTC_TOLMI_Report::destroySharedIntance();
    QRTCLogManager::sharedInstance().resetForTesting();
    server_ = std::make_unique<ScriptedServer>([](const Seen&) { return Answer{}; });
    QRTC_TOLMI_Config::sharedInstance()->setReporUrl(server_->url("/log/statistics.do"));
    QRTC_TOLMI_Config::sharedInstance()->setAppID(std::string("app-e"));
  }
  void TearDown() override {
    server_.reset();
    QRTC_TOLMI_Report::destroySharedIntance();
  }
  // The uploads so far, once `n` have come.
  std::vector<Seen> Uploads(size_t n) {
    // A timeout is recorded as a failure but does not stop the test, so the list may be shorter
    // than n; callers check its size before indexing.
    EXPECT_TRUE(server_->WaitForCount(n));
    return server_->seen();
  }
  std::unique_ptr<ScriptedServer> server_;
};

// Local video figures are kept by stream type written as text, remote ones by user id. A newer
// figure for the same key replaces the pending one, and a report sends and clears what is pending.
TEST_F(ReportsTest, StatisticsIntakeKeepsOnePendingDetailPerStream) {
  auto& m = QRTCLogManager::sharedInstance();
  m.setUserId(std::string("me"));
  m.setRoomId(std::string("room-1"));
  m.setSid(std::string("sid-1"));
  // Maps user ids to client ids. Remote figures carry only the number, so this list must be set
  // before they arrive: 6 resolves to bob.
  m.setUserlist({{"alice", 5}, {"bob", 6}});
  QVRTCLocalStatistics local;
  local.videoStreamType = 2;
  local.videoSentBitrate = 100;
  QRTCLogManager::onLocalVideoStats(local, 320, 180);
  local.videoSentBitrate = 200;
  // Same stream type 2 as the call before, so one detail stays pending, and it holds bitrate 200
  // instead of 100.
  QRTCLogManager::onLocalVideoStats(local, 320, 180);
  local.audioSentBitrate = 32;
  local.audioPacketLossRate = 4;
  QRTCLogManager::onLocalAudioStats(local);
  QVRTCRemoteStatistics remote;
  // One struct carries separate ids for video and audio, so the same figures can resolve for one
  // and not for the other.
  remote.videoClientId = 6;
  remote.audioClientId = 99;  // nobody
  remote.videoReceivedBitrate = 300;
  remote.streamType = 1;
  QRTCLogManager::onRemoteVideoStats(remote, 640, 480);
  QRTCLogManager::onRemoteAudioStats(remote);

  EXPECT_EQ(m.localVideoDetailStaticsDic().size(), 1u);
  EXPECT_EQ(m.localVideoStaticsDic().at("2")->videoSentBitrate, 200);
  EXPECT_EQ(m.remoteVideoStaticsDic().at("bob")->userId, std::string("bob"));
  // Client id 99 is not in the user list, so the audio figures are dropped instead of being stored
  // without a name.
  EXPECT_TRUE(m.remoteAudioStaticsDic().empty());
  EXPECT_TRUE(m.remoteAudioDetailStaticsDic().empty());

  QRTCLogManager::reportData();
  // Three uploads are due: local video, local audio and bob's video. The unmatched remote audio
  // adds none.
  const auto uploads = Uploads(3);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(m.localVideoDetailStaticsDic().empty());
  EXPECT_FALSE(m.localAudioDetailStatics());
  EXPECT_TRUE(m.remoteVideoDetailStaticsDic().empty());
  // The public objects stay for the engine's timer.
  EXPECT_EQ(m.localVideoStaticsDic().size(), 1u);

  std::map<std::string, Seen> by_kind;
  for (const auto& s : uploads) {
    EXPECT_EQ(s.path, "/statistics.do");
    EXPECT_EQ(s.fields.at("roomId"), "room-1");
    EXPECT_EQ(s.fields.at("userId"), "me");
    EXPECT_EQ(s.fields.at("sid"), "sid-1");
    EXPECT_EQ(s.fields.at("clnVer"), "v1.2.0.20231120");
    EXPECT_EQ(s.fields.at("appCpu"), "0");
    // Filing the uploads by system name and media type, 1 for video and 2 for audio, keeps the
    // checks free of arrival order. If one kind came twice, another would be missing and at()
    // below would throw.
    by_kind[s.fields.at("systemName") + "/" + s.fields.at("mediaType")] = s;
  }
  const Seen& sv = by_kind.at("app_qrtc_send_videoTalk_detail/1");
  EXPECT_EQ(sv.fields.at("streamType"), "2");
  EXPECT_EQ(Parse(sv.fields.at("rtcStats")),
            Parse(R"({"videoList":[{"bitRate":200,"frameRate":0,"streamType":2,"frozenTime":0,
                      "packetLossRate":0,"width":320,"height":180}]})"));
  const Seen& sa = by_kind.at("app_qrtc_send_videoTalk_detail/2");
  // For local audio the loss rate sits beside the audio object, while the video figures above
  // carry theirs inside the list entry.
  EXPECT_EQ(Parse(sa.fields.at("rtcStats")),
            Parse(R"({"audio":{"bitRate":32},"packetLossRate":4})"));
  const Seen& rv = by_kind.at("app_qrtc_recv_videoTalk_detail/1");
  EXPECT_EQ(rv.fields.at("remoteUserId"), "bob");
  // The form field stays "0" here; the engine's stream type 1 travels only inside rtcStats.
  EXPECT_EQ(rv.fields.at("streamType"), "0");
  EXPECT_EQ(Parse(rv.fields.at("rtcStats")),
            Parse(R"({"video":{"bitRate":300,"frameRate":0,"packetLossRate":0,"frozenRate":0,
                      "frozenTime":0,"streamType":1,"width":640,"height":480}})"));
  // Nothing new since the last tick: nothing is sent.
  QRTCLogManager::reportData();
  // The user list is searched backwards, from client id to user id; an id that is not listed gives
  // no value.
  EXPECT_EQ(QRTCLogManager::getUserIdWithClientId(5), std::string("alice"));
  EXPECT_EQ(QRTCLogManager::getUserIdWithClientId(7), std::nullopt);
}

// Sends the reports one after another against shared state. The enter-room record stays in the
// manager and lends its session identity to later reports until quit-room removes it, so the order
// of the blocks matters.
TEST_F(ReportsTest, TheEventCatalogue) {
  auto& m = QRTCLogManager::sharedInstance();
  m.setRoomId(std::string("room-9"));
  auto enter = std::make_shared<QRTCEventStatistic>(std::string("sess"), std::string("me"),
                                                    std::string("join_room"));
  enter->roomUuid = std::string("uuid-9");
  m.setEnterRoomEventStatistic(enter);
  size_t n = 0;
  // Waits for one more upload and returns it. This relies on each report sending exactly one
  // request and on the test waiting before it sends the next. If the upload does not come, the
  // empty Seen makes the field checks fail without indexing past the end.
  auto next = [&]() {
    const auto all = Uploads(++n);
    return all.size() >= n ? all[n - 1] : Seen{};
  };

  QRTCLogManager::reportEnterRoom();
  Seen s = next();
  EXPECT_EQ(s.fields["systemName"], "app_qvrtc_events_detail");
  EXPECT_EQ(s.fields["eventType"], "join_room");
  EXPECT_EQ(s.fields["sessionId"], "sess");
  EXPECT_EQ(s.fields["userId"], "me");
  EXPECT_EQ(s.fields["roomUuid"], "uuid-9");
  const std::string enter_text = s.fields["rtcStats"];
  // Checked on the raw text, because parsing would hide any white space between the members.
  EXPECT_EQ(enter_text.find(' '), std::string::npos);
  Json::Value j = Parse(enter_text);
  EXPECT_EQ(j["errorCode"].asInt(), 0);
  EXPECT_EQ(j["roomID"].asString(), "room-9");
  EXPECT_EQ(j["platform"].asInt(), 2);
  EXPECT_EQ(j["osName"].asString(), "Linux");
  EXPECT_EQ(j["osVersion"].asString().rfind("Linux", 0), 0u);
  EXPECT_EQ(j["serialNumbers"].asString(), QRTC_TOLMI_Config::sharedInstance()->hardwareCode());
  EXPECT_TRUE(m.enterRoomEventStatistic());  // kept

  m.setGetRoomTokenEventStatistic(std::make_shared<QRTCEventStatistic>(
      std::string(), std::string("me"), std::string("access_token")));
  QRTCLogManager::reportGetToken();
  j = Parse(next().fields["rtcStats"]);
  // The error code is left out for this event when none was set, whereas the enter-room report
  // above writes it as 0.
  EXPECT_FALSE(j.isMember("errorCode"));
  EXPECT_EQ(j["appID"].asString(), "app-e");
  // This record is used up by its report, unlike the enter-room one.
  EXPECT_FALSE(m.getRoomTokenEventStatistic());

  const struct {
    const char* type;
    const char* name;
  } devices[] = {{"1", "camera"}, {"2", "microphone"}, {"3", "speaker"}, {"4", ""}};
  // Type "4" is outside the three named devices: it is still reported as given, but with an empty
  // name.
  for (const auto& d : devices) {
    m.setControlDeviceEventStatistic(
        std::make_shared<QRTCEventStatistic>(std::string("open_device")));
    QRTCLogManager::reportControlDevice(d.type);
    j = Parse(next().fields["rtcStats"]);
    EXPECT_EQ(j["deviceType"].asString(), d.type);
    EXPECT_EQ(j["deviceName"].asString(), d.name);
  }

  auto check = std::make_shared<QRTCEventStatistic>(std::string("start_quality_check"));
  check->errorCode = 77;
  check->roomUuid = std::string("check-uuid");
  m.setStartQualityCheckStatistic(check);
  QRTCLogManager::reportStartQualityCheck(1, 2, 3);
  s = next();
  // The uuid comes from the check's own record, not "uuid-9" from the enter-room record, and no
  // session id is added even though that record is still held.
  EXPECT_EQ(s.fields["roomUuid"], "check-uuid");
  EXPECT_EQ(s.fields.count("sessionId"), 0u);
  // The form field stays "0"; the measured figures travel in rtcStats, where the second argument,
  // 2, is the down bitrate.
  EXPECT_EQ(s.fields["checkBitrate"], "0");
  j = Parse(s.fields["rtcStats"]);
  EXPECT_EQ(j["errorCode"].asInt(), 77);
  EXPECT_EQ(j["checkDownBitrate"].asInt(), 2);

  m.setSettingVideoStatistic(std::make_shared<QRTCEventStatistic>(std::string("video_profile")));
  // The arguments are frame rate, bitrate and resolution in that order; gopsize has no argument
  // and is reported as 0.
  QRTCLogManager::reportSettingVideoWithFramerate(15, 800000, 4);
  s = next();
  // The record was made with an event type alone, so "sess" can only have come from the enter-room
  // record.
  EXPECT_EQ(s.fields["sessionId"], "sess");
  EXPECT_EQ(s.fields["gopsize"], "0");
  EXPECT_EQ(Parse(s.fields["rtcStats"]),
            Parse(R"({"resolution":4,"framerate":15,"gopsize":0,"bitrate":800000})"));

  // Without a source the record has no event type and dataTime 0.
  QRTCLogManager::reportStopScreenshot();
  s = next();
  // Presence is tested with count() because reading a missing key with [] would add it to the map
  // and hide the difference between absent and empty.
  EXPECT_EQ(s.fields.count("eventType"), 0u);
  EXPECT_EQ(s.fields["dataTime"], "0");
  EXPECT_EQ(s.fields.count("rtcStats"), 0u);

  Json::Value payload(Json::objectValue);
  payload["reason"] = "moved here";
  m.setReconnectSTSEventStatistic(
      std::make_shared<QRTCEventStatistic>(std::string("reconnect_sts")));
  QRTCLogManager::reportReconnectSTS(payload);
  // The payload goes through the same compacting as the other texts, so its string value loses its
  // space.
  EXPECT_EQ(next().fields["rtcStats"], R"({"reason":"movedhere"})");
  EXPECT_TRUE(m.reconnectSTSEventStatistic());  // kept

  m.setQuitRoomEventStatistic(std::make_shared<QRTCEventStatistic>(std::string("quit_room")));
  QRTCLogManager::reportQuitRoom();
  s = next();
  EXPECT_EQ(s.fields["eventType"], "quit_room");
  // The session identity is copied into the quit report before the enter-room record is dropped,
  // so this upload still carries it.
  EXPECT_EQ(s.fields["sessionId"], "sess");
  EXPECT_EQ(Parse(s.fields["rtcStats"])["roomID"].asString(), "room-9");
  EXPECT_FALSE(m.enterRoomEventStatistic());
  // Later records carry no session identity.
  m.setSubscribeVideoStatistic(std::make_shared<QRTCEventStatistic>(std::string("subscribe")));
  QRTCLogManager::reportSubscribeVideoWithType(1, std::string("bob"));
  s = next();
  EXPECT_EQ(s.fields.count("sessionId"), 0u);
  EXPECT_EQ(s.fields.count("userId"), 0u);
  EXPECT_EQ(s.fields.count("roomUuid"), 0u);
  EXPECT_EQ(Parse(s.fields["rtcStats"]), Parse(R"({"mediaType":1,"peerID":"bob"})"));
}

// Uses two servers: api answers the token requests, while the fixture's server receives the
// reports about them. Both outcomes are covered, and the token itself must not appear in a report.
TEST_F(ReportsTest, TokenRequestReportsItsEventOnlyWithACompletion) {
  ScriptedServer api([](const Seen& s) {
    // The count comes first because at() throws on a missing key. The refusal is sent with HTTP
    // status 200, so the failure has to be read from the code in the body.
    if (s.fields.count("rtctoken") && s.fields.at("rtctoken") == "bad")
      return Answer{200, R"({"code":40001})"};
    return Answer{200, R"({"code":200,"data":{"token":"rtc-secret-token","expire":99}})"};
  });
  auto config = QRTC_TOLMI_Config::sharedInstance();
  config->setApiUrl(api.url());
  // Without a completion the request goes out and nothing is reported.
  EXPECT_NE(QRTC_TOLMI_Service::getTokenWithUserId(std::string("u"), std::string("r"),
                                                   std::string("given"), nullptr),
            nullptr);
  ASSERT_TRUE(api.WaitForCount(1));
  const Seen t = api.seen().at(0);
  EXPECT_EQ(t.path, "/qrtc/vc/rtc/token");
  EXPECT_EQ(t.fields.at("roomId"), "r");
  EXPECT_EQ(t.fields.at("userId"), "u");
  EXPECT_EQ(t.fields.at("rtctoken"), "given");
  EXPECT_EQ(t.fields.at("supplier"), "3");

  for (const char* rtc : {"good", "bad"}) {
    SCOPED_TRACE(rtc);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<QRTC_Rsp_Token> got;
    QRTCErrorPtr error;
    QRTC_TOLMI_Service::getTokenWithUserId(
        std::nullopt, std::string(""), std::string(rtc),
        [&](std::shared_ptr<QRTC_Rsp_Token> token, QRTCErrorPtr e) {
          // The lock is held through notify_all, so the waiting test cannot move on and destroy cv
          // while the callback is still using it.
          std::lock_guard<std::mutex> g(mu);
          got = token;
          error = e;
          done = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lk(mu);
    // The predicate looks at done, so a completion that ran before the wait began is not missed.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; }));
    if (std::string(rtc) == "good") {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->token, std::string("rtc-secret-token"));
      EXPECT_EQ(got->expire, 99);
      EXPECT_EQ(config->token(), std::nullopt);  // not stored
    } else {
      ASSERT_NE(error, nullptr);
      // The server's code 40001 reaches the caller as 340001, which is 300000 more.
      EXPECT_EQ(error->code, 340001);
    }
  }
  // Three token requests were made but two reports are expected, since the first request had no
  // completion.
  const auto uploads = Uploads(2);
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& s : uploads) {
    EXPECT_EQ(s.fields.at("eventType"), "access_token");
    EXPECT_EQ(s.fields.count("token"), 0u);
    // Searches the whole raw body, so the token would also be found in a field that the test does
    // not name.
    EXPECT_EQ(s.body.find("rtc-secret-token"), std::string::npos);
    const Json::Value j = Parse(s.fields.at("rtcStats"));
    EXPECT_EQ(j["token"].asString(), "");
  }
  // Arrival order is not assumed: the upload with an error code is taken as the refused one. If
  // neither had one, the lookup below would read 0 and fail.
  const Json::Value bad = Parse(uploads[0].fields.at("rtcStats")).isMember("errorCode")
                              ? Parse(uploads[0].fields.at("rtcStats"))
                              : Parse(uploads[1].fields.at("rtcStats"));
  EXPECT_EQ(bad["errorCode"].asInt(), 340001);
}

}  // namespace
