/*
 * Checks the call statistics by moving a hand-set clock and reading back exact numbers, then
 * checks the uploader against a scripted local HTTP server. The summary tests enter a room,
 * advance the clock, feed in rates or picture sizes and compare the accumulated fields. The upload
 * tests work on two shared objects, the config and the report, so their fixture drops both before
 * a test starts. An upload finishes asynchronously, which is why those tests run the main queue
 * until the callback has left its mark.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch_queue.h"
#include "platform/logging.h"
#include "scripted_server.h"
#include "sdk/qrtc_log.h"
#include "sdk/qrtc_statistic.h"
#include "sdk/qrtc_tolmi_service.h"
#include "service_test_home.h"

namespace {

using service_test::Answer;
using service_test::ScriptedServer;
using service_test::Seen;

// Initialising this reference is what calls TestHome(), ahead of the test bodies, so QV_HOME is
// set by the time they run. It has to stay even though nothing below reads it.
const std::string& kHome = service_test::TestHome();

// A wall clock the test moves by hand.
class ManualClock {
 public:
  // The lambda holds a pointer to this object, so the clock must outlive each use of it; the
  // destructor takes the lambda out again.
  ManualClock() {
    QRTCSetClockForTesting([this] { return now.load(); });
  }
  ~ManualClock() { QRTCSetClockForTesting(nullptr); }
  void Advance(int64_t ms) { now += ms; }
  // Atomic, so code on another thread can read the time while the test advances it. The fixed
  // start lets results be compared exactly.
  std::atomic<int64_t> now{1'700'000'000'000};
};

// JsonCpp returns member names sorted, so the expected lists below are in alphabetical order, not
// in order of declaration.
std::vector<std::string> Keys(const Json::Value& v) { return v.getMemberNames(); }

TEST(Summary, FreshSummaryAndItsFieldsAfterRoomEntry) {
  // Values set by an earlier test would otherwise show up in the fresh record and break the checks
  // for unset texts.
  QRTC_TOLMI_Config::destroySharedIntance();
  auto config = QRTC_TOLMI_Config::sharedInstance();
  QRTCStatistic s(std::string("app-1"));
  Json::Value d = s.toDictionary();
  EXPECT_EQ(d["systemName"].asString(), "app_qrtc_videoTalk_statistics");
  EXPECT_EQ(d["appId"].asString(), "app-1");
  EXPECT_EQ(d["roomId"].asString(), "");
  EXPECT_EQ(d["sid"].asString(), "");
  EXPECT_EQ(d["userId"].asString(), "");
  EXPECT_EQ(d["clnVer"].asString(), "v1.2.0.20231120");
  EXPECT_EQ(d["beginTime"].asUInt64(), 0u);
  EXPECT_EQ(d["clnType"].asUInt(), 203u);
  // An unset text is left out of the dictionary altogether instead of appearing as an empty
  // string. These six are what lifts the size from 22 here to 28 after room entry.
  for (const char* nil_text : {"ip", "isp", "province", "hc", "devModel", "osVersion"})
    EXPECT_FALSE(d.isMember(nil_text)) << nil_text;
  EXPECT_EQ(d.size(), 22u);

  ManualClock clock;
  config->setExternalIp(std::string("1.2.3.4"));
  config->setIsp(std::string("isp"));
  config->setProvince(std::string("prov"));
  config->setDeviceModel(std::string("model-x"));
  s.enterRoom(std::string("room"), std::string("user"), 3);
  d = s.toDictionary();
  EXPECT_EQ(d.size(), 28u);
  EXPECT_EQ(d["ip"].asString(), "1.2.3.4");
  EXPECT_EQ(d["isp"].asString(), "isp");
  EXPECT_EQ(d["province"].asString(), "prov");
  EXPECT_EQ(d["hc"].asString(), config->hardwareCode());
  EXPECT_EQ(d["devModel"].asString(), "model-x");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test; the rest depends on the machine.
  EXPECT_EQ(d["osVersion"].asString().rfind("Linux ", 0), 0u);
  EXPECT_EQ(d["roomId"].asString(), "room");
  EXPECT_EQ(d["userId"].asString(), "user");
  EXPECT_EQ(d["supplier"].asUInt(), 3u);
  EXPECT_EQ(d["sid"].asString().size(), 36u);
  for (const char* t : {"beginTime", "endTime", "localAudioBeginTime", "localVideoBeginTime",
                        "remoteVideoBeginTime"})
    EXPECT_EQ(d[t].asInt64(), clock.now.load()) << t;
  const std::string first_sid = d["sid"].asString();
  s.enterRoom(std::string("room"), std::string("user"), 3);
  // The session id belongs to one room entry, not to the object: entering the same room as the
  // same user again must change it.
  EXPECT_NE(s.fields().sid, first_sid);
  s.exit();
  EXPECT_EQ(s.fields().exitReason, 1u);
  const std::string text = s.description();
  // The comparison stops at the sid label because the id after it changes with each entry.
  EXPECT_EQ(text.rfind("\nsystemName:app_qrtc_videoTalk_statistics\nappId:app-1\nroomId:room\n"
                       "clntver:v1.2.0.20231120\nsid:",
                       0),
            0u)
      << text;
}

TEST(Summary, ByteAndTimeAccumulation) {
  ManualClock clock;
  QRTCStatistic s(std::string("a"));
  s.enterRoom(std::string("r"), std::string("u"), 3);
  clock.Advance(2700);
  s.accuAudioByte(48);
  // Whole seconds count: 2700 ms gives 2, so 48 * 2 * 128 = 12288. The next check shows the
  // interval restarting at the current time, which drops the left-over 700 ms.
  EXPECT_EQ(s.fields().sendAudioBytes, 48u * 2 * 128);
  EXPECT_EQ(s.fields().localAudioBeginTime, static_cast<uint64_t>(clock.now.load()));
  // A rate of 0 keeps the interval: the next rate covers the whole span.
  clock.Advance(1500);
  s.accuAudioByte(0);
  EXPECT_EQ(s.fields().sendAudioBytes, 12288u);
  clock.Advance(1500);
  s.accuAudioByte(10);
  // The two spans of 1500 ms add up to 3 seconds, worth 3840 more. Had the zero rate restarted the
  // interval, just 1 second would count here.
  EXPECT_EQ(s.fields().sendAudioBytes, 12288u + 10 * 3 * 128);
  s.accuVideoByte(500);  // 5.7 s since the room was entered
  EXPECT_EQ(s.fields().sendVideoBytes, 500u * 5 * 128);
  s.enableLocalVideo();
  clock.Advance(4000);
  s.accuVideoByte(500);
  // The first call counted 5 seconds of the 5.7, and these 4000 ms add 4, hence the factor of 9.
  EXPECT_EQ(s.fields().sendVideoBytes, 500u * 9 * 128);
  s.subscribeRemoteVideo();

  const struct {
    int32_t w, h;
    uint32_t sd, hd, hhd;
  } sizes[] = {
      {1280, 720, 0, 2, 0}, {1281, 720, 0, 0, 2}, {640, 480, 2, 0, 0},
      {641, 480, 0, 2, 0},  {0, 720, 0, 0, 0},    {720, -1, 0, 0, 0},
  };
  // Both limits are inclusive: 640x480 is still sd and 1280x720 still hd, while one more column
  // moves to the next class. Keep the rows that count nothing last: they leave their 2000 ms in
  // the interval, so a counting row after one would grow by 4 instead of 2.
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto before = s.fields();
    clock.Advance(2000);
    s.accuRemoteVideoTime(c.w, c.h);
    const auto after = s.fields();
    EXPECT_EQ(after.remoteSdVideoTime - before.remoteSdVideoTime, c.sd);
    EXPECT_EQ(after.remoteHdVideoTime - before.remoteHdVideoTime, c.hd);
    EXPECT_EQ(after.remoteHhdVideoTime - before.remoteHhdVideoTime, c.hhd);
    // A size that counts nothing keeps the interval's start.
    const bool counted = c.sd + c.hd + c.hhd > 0;
    EXPECT_EQ(after.remoteVideoBeginTime,
              counted ? static_cast<uint64_t>(clock.now.load()) : before.remoteVideoBeginTime);
  }
  s.accuRemoteVideoTime();
  // The call without a size adds a fixed 2 seconds whatever the clock says, and the sized calls
  // above have left this total alone.
  EXPECT_EQ(s.fields().remoteVideoTime, 2u);
}

TEST(Summary, RemoteAudioTimeIsSignedClampedAndWaitsForRoomEntry) {
  ManualClock clock;
  QRTCStatistic before_entry(std::string("a"));
  // Without a room entry the begin time is still 0, and subtracting it would yield decades of
  // audio; the end time is set all the same.
  before_entry.calculate();
  EXPECT_EQ(before_entry.fields().remoteAudioTime, 0u);
  EXPECT_EQ(before_entry.fields().endTime, static_cast<uint64_t>(clock.now.load()));

  // Audio time is the whole seconds in the room less the video seconds: 61 - 40 = 21 and 3 - 2 =
  // 1. For 10 - 40 the result is held at 0 instead of wrapping around as unsigned.
  const struct {
    int64_t in_room_ms;
    uint32_t video_seconds;
    uint64_t want;
  } cases[] = {{61500, 40, 21}, {10000, 40, 0}, {0, 0, 0}, {3999, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_room_ms);
    QRTCStatistic s(std::string("a"));
    s.enterRoom(std::string("r"), std::string("u"), 3);
    // One call stands for 2 seconds of video, so the table needs even numbers of video seconds.
    for (uint32_t i = 0; i < c.video_seconds; i += 2) s.accuRemoteVideoTime();
    clock.Advance(c.in_room_ms);
    s.calculate();
    EXPECT_EQ(s.fields().remoteAudioTime, c.want);
  }
}

TEST(Records, ReflectionOfEventAndDetailRecords) {
  ManualClock clock;
  QRTCEventStatistic e(std::string("join_room"));
  const Json::Value d = e.toDictionary();
  // The numbers are present even when 0, whereas the unset texts, such as the session and user
  // ids, are missing.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"dataTime", "elapseTime", "errorCode", "eventType",
                                               "expireTime"}));
  EXPECT_EQ(d["dataTime"].asInt64(), clock.now.load());
  EXPECT_EQ(d["elapseTime"].asUInt64(), 0u);
  QRTCEventStatistic full(std::string("s"), std::string("u"), std::string("quit_room"));
  EXPECT_EQ(full.sessionId, std::string("s"));
  EXPECT_EQ(full.userId, std::string("u"));
  EXPECT_FALSE(full.systemName.has_value());

  QRTCDetailStatistic detail;
  const Json::Value dd = detail.toDictionary();
  EXPECT_EQ(Keys(dd), (std::vector<std::string>{"appCpu", "dataTime", "mediaType", "rtcStats",
                                                "streamType", "systemCpu"}));
  // This text starts out empty rather than unset, so it does appear in the record.
  EXPECT_EQ(dd["rtcStats"].asString(), "");
}

class UploadTest : public ::testing::Test {
 protected:
  // The report keeps its session once it has one, so without this a test would go on sending to
  // the server of the test before it.
  void SetUp() override {
    QRTC_TOLMI_Config::destroySharedIntance();
    QRTC_TOLMI_Report::destroySharedIntance();
  }
  void TearDown() override { QRTC_TOLMI_Report::destroySharedIntance(); }
};

TEST_F(UploadTest, UploadsGoToTheCollectorRootWithTheCommonFields) {
  // The reply body is deliberately not JSON: the upload must count as good on its status alone.
  ScriptedServer server([](const Seen&) { return Answer{200, "not json, and no matter"}; });
  auto config = QRTC_TOLMI_Config::sharedInstance();
  config->setAppID(std::string("app-7"));
  config->setApiUrl(std::string("https://api.example.invalid/v3"));
  Json::Value empty(Json::objectValue);
  Json::Value one(Json::objectValue);
  one["k"] = "v";
  // Collides with a common field on purpose; the server must see 203, the common value, not this
  // 1.
  one["clnType"] = 1;
  // No report address yet: nothing is sent, and the session is tried again later.
  EXPECT_FALSE(QRTC_TOLMI_Report::reportDic(one));
  config->setReporUrl(server.url("/log/statistics.do"));
  EXPECT_FALSE(QRTC_TOLMI_Report::reportDic(empty));
  std::atomic<int> ok{0};
  // A failure adds 100 and a success 1, so a total of 1 cannot hide a failed call.
  EXPECT_TRUE(QRTC_TOLMI_Report::reportDic(one, [&](bool good) { ok += good ? 1 : 100; }));
  QRTCEventStatistic nil_texts;
  EXPECT_TRUE(QRTC_TOLMI_Report::report(nil_texts));
  ASSERT_TRUE(server.WaitForCount(2));
  ASSERT_TRUE(
      platform::MainQueue::Shared()->RunUntil([&] { return ok.load() != 0; }, 30'000'000'000LL));
  EXPECT_EQ(ok.load(), 1);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    // The address was given with /log in front; just its host and port are kept and the upload
    // goes to the root.
    EXPECT_EQ(s.path, "/statistics.do");
    EXPECT_EQ(s.fields.at("appId"), "app-7");
    EXPECT_EQ(s.fields.at("clnType"), "203");
    EXPECT_EQ(s.fields.at("sdkVer"), "v1.2.0.20231120");
    EXPECT_EQ(s.fields.at("platAddr"), "https://api.example.invalid/v3");
  }
  // The two uploads may arrive in either order, so they are told apart by the key that one of them
  // has.
  const auto& a = seen[0].fields.count("k") ? seen[0] : seen[1];
  const auto& b = seen[0].fields.count("k") ? seen[1] : seen[0];
  EXPECT_EQ(a.fields.at("k"), "v");
  EXPECT_EQ(a.fields.size(), 5u);
  // A record of nil texts still sends its numbers and the common fields.
  for (const char* n : {"dataTime", "elapseTime", "errorCode", "expireTime"})
    EXPECT_EQ(b.fields.count(n), 1u) << n;
  // Four numbers and four common fields; the unset texts, eventType among them, are not sent.
  EXPECT_EQ(b.fields.size(), 8u);

  // The session is kept: a new address changes nothing.
  config->setReporUrl(std::string("http://127.0.0.1:1/statistics.do"));
  EXPECT_TRUE(QRTC_TOLMI_Report::reportDic(one));
  ASSERT_TRUE(server.WaitForCount(3));
}

TEST_F(UploadTest, AddressesThatNameNoHostSendNothingAndFailuresAreLogged) {
  auto config = QRTC_TOLMI_Config::sharedInstance();
  Json::Value one(Json::objectValue);
  one["k"] = "v";
  for (const char* address : {"", "statistics.do", "statistics.dostatistics.do"}) {
    SCOPED_TRACE(address);
    // Starts without a session, so the result depends on the address under test.
    QRTC_TOLMI_Report::destroySharedIntance();
    config->setReporUrl(std::string(address));
    EXPECT_FALSE(QRTC_TOLMI_Report::reportDic(one));
  }
  config->setReporUrl(std::nullopt);
  EXPECT_FALSE(QRTC_TOLMI_Report::reportDic(one));

  // A refused upload is logged once and dropped.
  class Sink : public platform::LogSink {
   public:
    void Write(const platform::LogLine& l) override {
      // Log lines may come from another thread than the one reading them, so both sides take this
      // lock.
      std::lock_guard<std::mutex> g(m);
      lines.push_back(l.tag + "|" + l.message);
    }
    std::mutex m;
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Sink>();
  sink->set_level(6);
  QRTCLog::sharedInstance().logger().AddSink(sink);
  QRTC_TOLMI_Report::setReportAddress(
      "http://127.0.0.1:" + std::to_string(service_test::ClosedPort()) + "/");
  std::atomic<int> done{0};
  // Zero means not finished yet, so failure needs a value of its own for the wait to end on it.
  EXPECT_TRUE(QRTC_TOLMI_Report::reportDic(one, [&](bool good) { done = good ? 1 : 2; }));
  ASSERT_TRUE(
      platform::MainQueue::Shared()->RunUntil([&] { return done.load() != 0; }, 30'000'000'000LL));
  EXPECT_EQ(done.load(), 2);
  QRTCLog::sharedInstance().logger().RemoveSink(sink);
  std::lock_guard<std::mutex> g(sink->m);
  ASSERT_EQ(sink->lines.size(), 1u);
  // The logged record is the caller's own, without the common fields. The error text that follows
  // is not compared.
  EXPECT_EQ(sink->lines[0].rfind("Tag|Report Failed For {\"k\":\"v\"} With Error:", 0), 0u)
      << sink->lines[0];
}

}  // namespace
