// The conference client over the talk bridge, a recording session client
// and recording player APIs, with the real media session: room entry and its
// announcements, the event table, short and oversized records, the audio
// session's interruptions, the local hand-over and the remote operations.
#include <gtest/gtest.h>
#include <string.h>

#include <future>
#include <mutex>

#include "bridge/qv_conference_client.h"
#include "conference_test_util.h"
#include "fake_mox.h"
#include "fake_port_api.h"
#include "media/qv_video_talk_log.h"
#include "mox_client.h"
#include "platform/audio_session.h"
#include "platform/dispatch_queue.h"
#include "platform/host_clock.h"
#include "platform/notification_center.h"
#include "qv_talk/video_talk.h"
#include "talk_test_util.h"

namespace {

using conference_test::Recorder;
using conference_test::Seen;
using talk_test::Words;

std::shared_ptr<QVRTCJoinParam> Join() {
  auto p = std::make_shared<QVRTCJoinParam>();
  p->m_szAppId = "app";
  p->m_iRoomId = 2026;
  p->m_uClientId = 5;
  p->m_iAuthType = 26;
  p->m_iCltType = 203;
  p->m_szPassword = "secret-token";
  p->m_szStsAddr = "127.0.0.1";
  p->m_iStsPort = 9000;
  return p;
}

// A record of exactly `size` bytes on the heap, so that a read past it is
// caught by the address sanitizer.
std::vector<uint8_t> Record(size_t size, uint8_t fill = 0) {
  return std::vector<uint8_t>(size, fill);
}

void Put32(std::vector<uint8_t>* r, size_t at, uint32_t v) { memcpy(r->data() + at, &v, 4); }

class ConferenceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
  void SetUp() override {
    fake_mox::Reset();
    fake_port::Reset();
    client_ = QVConferenceClient::create();
    recorder_ = std::make_shared<Recorder>();
    client_->setDelegate(recorder_);
  }
  void TearDown() override {
    client_->exitRoom();
    Drain();
    client_.reset();
  }
  void Enter() { ASSERT_EQ(client_->enterRoom(Join()), 0); }
  // Waits until the operation queue ran what was queued on it.
  void Drain() {
    ASSERT_TRUE(client_->operationQueue()->Sync([] {}));
  }
  void Notify(int32_t code, const std::vector<uint8_t>& record) {
    fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, code, record.empty() ? nullptr : record.data(),
                      static_cast<uint32_t>(record.size()));
  }
  // A message that is always delivered, to order the checks after it.
  void Sentinel() {
    Notify(21, {});
    ASSERT_TRUE(recorder_->WaitMessage(21));
  }

  std::shared_ptr<QVConferenceClient> client_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(ConferenceClientTest, EntryRefusals) {
  EXPECT_EQ(client_->enterRoom(nullptr), -1);
  EXPECT_FALSE(client_->inRoom());
  EXPECT_EQ(client_->roomID(), -1);
  Enter();
  EXPECT_EQ(client_->enterRoom(Join()), -1);
  EXPECT_EQ(fake_mox::Count("MoxCreate"), 1u);
  EXPECT_EQ(client_->roomID(), 2026);
  EXPECT_EQ(client_->clientID(), 5);
}

TEST_F(ConferenceClientTest, EntryRecord) {
  auto p = Join();
  // A key longer than its field is refused, not cut: no room, no session.
  for (const size_t length : {130u, 200u}) {
    SCOPED_TRACE(length);
    p->m_szPublicKey = std::vector<uint8_t>(length, 'k');
    EXPECT_EQ(client_->enterRoom(p), -1);
    EXPECT_FALSE(client_->inRoom());
    EXPECT_EQ(fake_mox::Count("MoxCreate"), 0u);
  }
  // One of exactly 129 bytes fills the field, with no terminator.
  p->m_szPublicKey = std::vector<uint8_t>(129);
  for (size_t i = 0; i < 129; ++i) (*p->m_szPublicKey)[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(client_->enterRoom(p), 0);
  const SMoxClientInfo_VC info = fake_mox::LastEnter();
  for (size_t i = 0; i < 129; ++i) ASSERT_EQ(static_cast<uint8_t>(info.m_szPublicKey[i]), i + 1);
  EXPECT_EQ(info.m_iAuthType, 26);
  EXPECT_EQ(info.m_iCltType, 203);
  EXPECT_STREQ(info.m_szPassword, "secret-token");
  EXPECT_STREQ(info.m_szCustomRoomId, "");  // nil text
  client_->exitRoom();
  Drain();
  // A nil key leaves the field empty.
  p->m_szPublicKey.reset();
  ASSERT_EQ(client_->enterRoom(p), 0);
  const SMoxClientInfo_VC again = fake_mox::LastEnter();
  for (size_t i = 0; i < 129; ++i) ASSERT_EQ(again.m_szPublicKey[i], 0);
}

TEST_F(ConferenceClientTest, EntryWithVideoOffAnnouncesNoVideo) {
  Enter();
  EXPECT_EQ(fake_mox::Count("MoxLocalVideo"), 0u);
  for (const auto& c : fake_mox::Calls("MoxSetSendTransportBitrate")) {
    EXPECT_NE(c.args[0], MOX_SUB_STREAM_MAIN_VIDEO);
    EXPECT_NE(c.args[0], MOX_SUB_STREAM_SMALL_VIDEO);
  }
  const auto mute = fake_mox::Calls("MoxLocalAudio");
  ASSERT_EQ(mute.size(), 1u);
  EXPECT_EQ(mute[0].args[0], 1);  // microphone off: muted
}

TEST_F(ConferenceClientTest, EntryWithDualStreamAnnouncesFiveAndTheSmallBitrate) {
  client_->setEnableDualVideoStreamMode(true);
  ASSERT_EQ(client_->enableLocalVideo(true), 0);
  const uint32_t main_max = client_->mediaSesion()->originalMaxBPSForMedia(2);
  const uint32_t small_max = client_->mediaSesion()->originalMaxBPSForMedia(8);
  ASSERT_GT(small_max, 0u);
  Enter();
  const auto rates = fake_mox::Calls("MoxSetSendTransportBitrate");
  ASSERT_GE(rates.size(), 2u);
  EXPECT_EQ(rates[0].args, (std::vector<int64_t>{MOX_SUB_STREAM_MAIN_VIDEO, main_max}));
  EXPECT_EQ(rates[1].args, (std::vector<int64_t>{MOX_SUB_STREAM_SMALL_VIDEO, small_max}));
  const auto video = fake_mox::Calls("MoxLocalVideo");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].args[0], 5);
  // Publishing off: the next announcement is 0.
  client_->setEnableLocalVideoStreamPublishing(false);
  EXPECT_EQ(fake_mox::Calls("MoxLocalVideo").back().args[0], 0);
}

TEST_F(ConferenceClientTest, ShareResult) {
  Enter();
  // Kind 1, failure, with a pending callback: the share is stopped, the
  // callback runs once on the main queue with 59001 and is dropped.
  std::promise<std::pair<int32_t, bool>> failed;
  std::atomic<int> calls{0};
  client_->startScreenShareWithName(
      "s",
      [&](int32_t r) {
        ++calls;
        failed.set_value({r, platform::MainQueue::Shared()->IsCurrent()});
      },
      nullptr);
  auto r = Record(8);
  r[0] = 1;
  Notify(17, r);
  auto result = failed.get_future().get();
  EXPECT_EQ(result.first, 59001);
  EXPECT_TRUE(result.second);
  EXPECT_FALSE(client_->hasPendingShareBlock());
  Notify(17, r);  // no callback pending: nothing
  // Success: 0, and the callback stays.
  std::promise<int32_t> ok;
  client_->startScreenShareWithName(
      "s", [&](int32_t v) { ok.set_value(v); }, nullptr);
  Put32(&r, 4, 1);
  Notify(17, r);
  EXPECT_EQ(ok.get_future().get(), 0);
  EXPECT_TRUE(client_->hasPendingShareBlock());
  // Kind 3: message 1001 with no content.
  r[0] = 3;
  Notify(17, r);
  Seen seen;
  ASSERT_TRUE(recorder_->WaitMessage(1001, &seen));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(seen.content));
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ConferenceClientTest, AudioBitrateAdaptation) {
  ASSERT_EQ(client_->enableLocalAudio(true), 0);
  Enter();
  const struct {
    uint32_t value;
    int32_t bps;
  } cases[] = {{49, 16000}, {50, 32000}, {94, 32000}, {95, 64000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Record(4);
    Put32(&r, 0, c.value);
    Notify(31, r);
    auto encoder = client_->mediaSesion()->audioEncoder();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->bitrate(), c.bps);
  }
}

TEST_F(ConferenceClientTest, VolumeList) {
  Enter();
  for (int8_t count : {int8_t{0}, int8_t{127}, int8_t{-3}}) {
    SCOPED_TRACE(count);
    recorder_->Clear();
    auto r = Record(sizeof(SMoxVolumeReport));
    for (uint32_t i = 0; i < 32; ++i) {
      Put32(&r, 4 * i, 100 + i);
      r[128 + i] = static_cast<uint8_t>(i);
    }
    r[offsetof(SMoxVolumeReport, m_cCount)] = static_cast<uint8_t>(count);
    Put32(&r, offsetof(SMoxVolumeReport, m_uVolumeSum), 77);
    Notify(23, r);
    Seen seen;
    ASSERT_TRUE(recorder_->WaitMessage(23, &seen));
    auto object = std::get<std::shared_ptr<const QVObject>>(seen.content);
    auto info = std::dynamic_pointer_cast<const QVRTCParticipantVolumeInfo>(object);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->totalVolume, 77);
    const size_t expected = count == 127 ? 32 : 0;
    ASSERT_EQ(info->clientVolumeList.size(), expected);
    if (expected) {
      EXPECT_EQ(info->clientVolumeList[31]->m_uClientId, 131u);
      EXPECT_EQ(info->clientVolumeList[31]->m_sVolume, 31);
    }
  }
}

TEST_F(ConferenceClientTest, RemoteVideoStatisticsTakeTheSizeOf1003) {
  Enter();
  auto stats = Record(36);
  Put32(&stats, 0, 12);
  Put32(&stats, 4, 300);
  Put32(&stats, 8, 25);
  Put32(&stats, 28, MOX_SUB_STREAM_SMALL_VIDEO);
  Notify(26, stats);
  Seen seen;
  ASSERT_TRUE(recorder_->WaitFor([](const Seen& s) { return s.what == "remoteVideo"; }, &seen));
  EXPECT_EQ(seen.a, 0);
  EXPECT_EQ(seen.b, 0);
  EXPECT_EQ(std::dynamic_pointer_cast<const QVRTCRemoteStatistics>(seen.object)->streamType, 1);
  // A 1003 of client 12 (as a player reports it), then the statistics again.
  const auto size = Words({320, 240});
  client_->handleTalkEvent(0, 1003, 12, size.data(), 8);
  ASSERT_TRUE(recorder_->WaitFor([](const Seen& s) { return s.what == "size"; }));
  recorder_->Clear();
  Notify(26, stats);
  ASSERT_TRUE(recorder_->WaitFor([](const Seen& s) { return s.what == "remoteVideo"; }, &seen));
  EXPECT_EQ(seen.a, 320);
  EXPECT_EQ(seen.b, 240);
  // A frame rate of 0 is dropped; a delegate without the operation gets nothing.
  recorder_->Clear();
  Put32(&stats, 8, 0);
  Notify(26, stats);
  recorder_->missing.insert(QVConferenceClientDelegate::Op::kRemoteVideoStats);
  Put32(&stats, 8, 25);
  Notify(26, stats);
  EXPECT_TRUE(recorder_->All().empty());
}

TEST_F(ConferenceClientTest, ShortAndOversizedRecords) {
  Enter();
  // What each code reads, and the lengths short of it that end inside a
  // field group: none, one byte, half, the leading ids or arrays alone, one
  // byte less. Each is dropped with a log line; the exact length is taken.
  constexpr size_t kJoin = offsetof(SMoxClientJoinInfo, m_iCltType) + 1;
  constexpr size_t kVolume = sizeof(SMoxVolumeReport);
  const struct {
    int32_t code;
    size_t need;
    std::vector<size_t> partial;  // beside 0, 1, need / 2 and need - 1
  } cases[] = {
      {2, 268, {4, 8, 16, 264}},
      {4, kJoin, {8, offsetof(SMoxClientJoinInfo, m_iCltType)}},
      {5, kJoin, {8, offsetof(SMoxClientJoinInfo, m_iCltType)}},
      {10, 5, {4}},
      {11, 5, {4}},
      {12, 5, {4}},
      {13, 5, {4}},
      {17, 8, {4}},
      {19, 9, {4, 8}},
      {22, 4, {3}},
      {23,
       kVolume,
       {128, offsetof(SMoxVolumeReport, m_cCount), offsetof(SMoxVolumeReport, m_uVolumeSum)}},
      {24, 24, {4, 8, 20}},
      {25, 12, {4, 8}},
      {26, 36, {4, 12, 28, 32}},
      {27, 36, {4, 8, 32}},
      {29, 1032, {4, 1028}},
      {31, 4, {3}},
      {33, sizeof(SMoxTextMessage), {8}}};
  // The log lines, held by the sink too: a thread may still log after the
  // sink is given back.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto logged = std::make_shared<Lines>();
  auto log = QVVideoTalkLog::sharedInstance();
  ASSERT_TRUE(log);
  const bool was_shown = log->isShowLog();
  const auto old_block = log->logCallbackBlock();
  log->setLogCallbackBlock([logged](const std::string& line) {
    std::lock_guard<std::mutex> g(logged->mu);
    logged->lines.push_back(line);
  });
  log->setIsShowLog(true);
  const auto drops = [logged](int32_t code, size_t length, size_t need) {
    const std::string want = "Drop event code " + std::to_string(code) + ": record of " +
                             std::to_string(length) + " bytes, " + std::to_string(need) + " needed";
    std::lock_guard<std::mutex> g(logged->mu);
    size_t n = 0;
    for (const auto& l : logged->lines) n += l.find(want) != std::string::npos;
    return n;
  };
  for (const auto& c : cases) {
    std::vector<size_t> lengths = {0, 1, c.need / 2, c.need - 1};
    lengths.insert(lengths.end(), c.partial.begin(), c.partial.end());
    for (const size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " length " << length);
      ASSERT_LT(length, c.need);
      // Not zero, so that no field read early ends the reading.
      const auto r = Record(length, 1);
      const size_t before = drops(c.code, length, c.need);
      client_->handleTalkEvent(0, c.code, 12, length == 0 ? nullptr : r.data(),
                               static_cast<int32_t>(length));
      EXPECT_EQ(drops(c.code, length, c.need), before + 1);
      Notify(c.code, Record(length, 1));
    }
  }
  for (const size_t length : {0u, 4u, 7u}) {
    SCOPED_TRACE(testing::Message() << "code 1003 length " << length);
    const auto r = Record(length, 1);
    client_->handleTalkEvent(0, 1003, 12, length == 0 ? nullptr : r.data(),
                             static_cast<int32_t>(length));
    EXPECT_EQ(drops(1003, length, 8), 1u);
  }
  Sentinel();
  for (const auto& s : recorder_->All()) EXPECT_EQ(s.code, 21) << s.what;
  // The whole record is taken and read (a pointer field of code 33 stays
  // null); what it reports is checked by the tests of each code.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " whole");
    const auto whole = Record(c.need, c.code == 33 ? 0 : 1);
    client_->handleTalkEvent(0, c.code, 12, whole.data(), static_cast<int32_t>(c.need));
    EXPECT_EQ(drops(c.code, c.need, c.need), 0u);
  }
  Sentinel();
  log->setIsShowLog(was_shown);
  log->setLogCallbackBlock(old_block);
  // A custom message whose length passes its 1024-byte area is cut to it.
  auto custom = Record(1032);
  Put32(&custom, 0, 12);
  memset(custom.data() + 4, 'x', 1024);
  Put32(&custom, 1028, 0xFFFFFFFFu);
  Notify(29, custom);
  Seen seen;
  // (The whole record of code 29 above came from client 0x01010101.)
  ASSERT_TRUE(recorder_->WaitFor(
      [](const Seen& s) {
        auto m = std::dynamic_pointer_cast<const QVRTCParticipantCustomMsg>(s.object);
        return s.what == "custom" && m && m->m_uClientId == 12u;
      },
      &seen));
  auto msg = std::dynamic_pointer_cast<const QVRTCParticipantCustomMsg>(seen.object);
  EXPECT_EQ(msg->data->size(), 1024u);
}

TEST_F(ConferenceClientTest, ParticipantRecords) {
  Enter();
  auto r = Record(sizeof(SMoxClientJoinInfo));
  Put32(&r, 0, 2026);
  Put32(&r, 4, 12);
  memset(r.data() + 8, 'c', 256);  // no terminator: cut at the array
  strcpy(reinterpret_cast<char*>(r.data()) + offsetof(SMoxClientJoinInfo, m_szUserName), "bob");
  r[offsetof(SMoxClientJoinInfo, m_iCltType)] = 203;
  Notify(4, r);
  Seen seen;
  ASSERT_TRUE(recorder_->WaitMessage(4, &seen));
  auto info = std::dynamic_pointer_cast<const QVRTCParticipantsInfo>(
      std::get<std::shared_ptr<const QVObject>>(seen.content));
  EXPECT_EQ(info->m_uRoomId, 2026u);
  EXPECT_EQ(info->m_uClientId, 12u);
  EXPECT_EQ(info->m_sCustomId->size(), 256u);
  EXPECT_EQ(*info->m_szUserName, "bob");
  EXPECT_EQ(info->m_iCltType, 203);
}

TEST_F(ConferenceClientTest, EventsAfterExitReachNoDelegate) {
  Enter();
  client_->exitRoom();
  client_->handleTalkEvent(0, 3, -1, nullptr, 0);
  client_->handleTalkEvent(1, 50801, -1, nullptr, 0);
  Drain();
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  // A new room's event arrives; the old one's never did.
  Enter();
  Sentinel();
  for (const auto& s : recorder_->All()) EXPECT_EQ(s.code, 21) << s.what;
}

TEST_F(ConferenceClientTest, ErrorsKeepTheirOffset) {
  Enter();
  fake_mox::Message(MOX_CLIENT_EVENT_ERROR, 801, nullptr, 0);
  ASSERT_TRUE(recorder_->WaitFor([](const Seen& s) { return s.what == "error"; }));
  EXPECT_EQ(recorder_->All()[0].code, 50801);
}

TEST_F(ConferenceClientTest, InterruptionAndTheCallThatEndsIt) {
  platform::TestClock clock;
  ASSERT_EQ(client_->enableLocalAudio(true), 0);
  Enter();
  auto& center = platform::NotificationCenter::Default();
  center.Post(platform::kAudioSessionInterruptionNotification, nullptr, {{"type", int64_t{1}}});
  EXPECT_TRUE(client_->isAudioSessionInterrupted());
  EXPECT_TRUE(client_->isAudioCaptureInterrupted());
  EXPECT_FALSE(client_->mediaSesion()->capture()->isAudioEnabled());
  // The route changes during the interruption: its end may never come.
  center.Post(platform::kAudioSessionRouteChangeNotification, &platform::AudioSession::Shared(),
              {{platform::kAudioSessionRouteChangeReasonKey, int64_t{2}}});
  EXPECT_TRUE(client_->isInterruptionResumeMayLost());
  center.Post(platform::kCallCenterCallEventNotification, nullptr,
              {{"callState", std::string("CTCallStateConnected")}});
  EXPECT_TRUE(client_->isInterruptionResumeMayLost());
  center.Post(platform::kCallCenterCallEventNotification, nullptr,
              {{"callState", std::string(platform::kCallStateDisconnected)}});
  EXPECT_FALSE(client_->isInterruptionResumeMayLost());
  clock.Advance(2'900'000'000);
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  EXPECT_TRUE(client_->isAudioSessionInterrupted());
  clock.Advance(200'000'000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client_->isAudioSessionInterrupted() && std::chrono::steady_clock::now() < deadline) {
    platform::MainQueue::Shared()->Sync([] {});
  }
  // The flag turns inside the main-queue block that then restarts capture: let it finish.
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  EXPECT_FALSE(client_->isAudioSessionInterrupted());
  EXPECT_FALSE(client_->isAudioCaptureInterrupted());
  EXPECT_TRUE(client_->mediaSesion()->capture()->isAudioEnabled());
}

TEST_F(ConferenceClientTest, InterruptionEndWithResume) {
  ASSERT_EQ(client_->enableLocalAudio(true), 0);
  auto& center = platform::NotificationCenter::Default();
  center.Post(platform::kAudioSessionInterruptionNotification, nullptr, {{"type", int64_t{1}}});
  EXPECT_FALSE(client_->mediaSesion()->capture()->isAudioEnabled());
  // An end without "should resume" leaves the microphone off.
  center.Post(platform::kAudioSessionInterruptionNotification, nullptr, {{"type", int64_t{0}}});
  EXPECT_FALSE(client_->isAudioSessionInterrupted());
  EXPECT_FALSE(client_->mediaSesion()->capture()->isAudioEnabled());
  center.Post(platform::kAudioSessionInterruptionNotification, nullptr,
              {{"type", int64_t{0}}, {"options", int64_t{1}}});
  EXPECT_TRUE(client_->mediaSesion()->capture()->isAudioEnabled());
}

TEST_F(ConferenceClientTest, HandOver) {
  Enter();
  auto frame = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65});
  client_->setEnableLocalVideoStreamPublishing(false);
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2100, 2);
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2100, 8);
  EXPECT_EQ(fake_mox::Count("MoxInputVideoData"), 0u);
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2100, 16);
  ASSERT_EQ(fake_mox::Count("MoxInputVideoData"), 1u);
  EXPECT_EQ(fake_mox::LastVideo().m_eStreamType,
            static_cast<uint32_t>(MOX_CLIENT_STREAM_SHARE_VIDEO));
  EXPECT_EQ(fake_mox::LastVideo().m_iRotation, 0);
  EXPECT_EQ(fake_mox::LastVideoBytes(), *frame);
  client_->setEnableLocalVideoStreamPublishing(true);
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2140, 8);
  EXPECT_EQ(fake_mox::LastVideo().m_eStreamType,
            static_cast<uint32_t>(MOX_CLIENT_STREAM_SMALL_VIDEO));
  EXPECT_EQ(fake_mox::LastVideo().m_uTimeStamp, 2140u);
  // Audio carries the level of the latest raw buffer.
  const int16_t pcm[4] = {42, 0, 0, 0};
  client_->mediaSessionWillEncodeData(nullptr, reinterpret_cast<const uint8_t*>(pcm), sizeof pcm, 0,
                                      4);
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2160, 4);
  EXPECT_EQ(fake_mox::LastAudio().m_uAudioLevel, 42u);
  EXPECT_EQ(fake_mox::LastAudio().m_eStreamType, static_cast<uint32_t>(MOX_CLIENT_STREAM_AUDIO));
  // Outside a room frames are dropped.
  client_->exitRoom();
  client_->mediaSessionDidReceivedEncodedData(nullptr, frame, 2200, 16);
  EXPECT_EQ(fake_mox::Count("MoxInputVideoData"), 2u);
}

TEST_F(ConferenceClientTest, EveryRoomGetsLocalMedia) {
  // The first exit lets the media session drop its delegate; the next entry
  // takes it again, so the camera's frames reach the second room.
  ASSERT_EQ(client_->enableLocalVideo(true), 0);
  Enter();
  client_->exitRoom();
  Drain();
  ASSERT_EQ(client_->enableLocalVideo(true), 0);
  Enter();
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 1, nullptr, 0);  // encoding may start
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fake_mox::Count("MoxInputVideoData") == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  }
  EXPECT_GT(fake_mox::Count("MoxInputVideoData"), 0u);
}

// The session client says that sending may start again after each reconnection: the frames'
// timestamps go on from where they were. A new time base took them back by the length of the
// call so far, and the stream made on the reconnection dropped every frame as late.
TEST_F(ConferenceClientTest, SendingMayStartAgainKeepsTheTimeBase) {
  ASSERT_EQ(client_->enableLocalVideo(true), 0);
  Enter();
  Notify(1, {});  // encoding may start
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto wait_until = [&](auto&& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
    }
    ASSERT_TRUE(done()) << "no video frame in time";
  };
  wait_until([] { return fake_mox::Count("MoxInputVideoData") > 0; });
  const uint32_t first = fake_mox::LastVideo().m_uTimeStamp;
  // Half a second of call, far more than a frame's spacing.
  wait_until([&] { return fake_mox::LastVideo().m_uTimeStamp >= first + 500; });
  const uint32_t before = fake_mox::LastVideo().m_uTimeStamp;
  Notify(1, {});  // again, as after a reconnection
  const size_t frames = fake_mox::Count("MoxInputVideoData");
  wait_until([&] { return fake_mox::Count("MoxInputVideoData") >= frames + 3; });
  EXPECT_GE(fake_mox::LastVideo().m_uTimeStamp, before);
}

TEST_F(ConferenceClientTest, RemoteOperations) {
  int view = 0;
  EXPECT_EQ(client_->setRemoteViewForSubscribedClient(&view, 12, 0), -1);  // no room
  EXPECT_EQ(client_->subscribe(true, 12, 1), -1);
  Enter();
  const size_t before = fake_port::Calls("PlayQ7_SetVideoWindow").size();
  EXPECT_EQ(client_->setRemoteViewForSubscribedClient(&view, 12, 4), 9004);
  EXPECT_EQ(client_->setRemoteViewForSubscribedClient(&view, 12, -1), 9004);
  EXPECT_EQ(client_->setRemoteViewForSubscribedClient(&view, 12, 3), 61003);  // reached the talk
  EXPECT_EQ(fake_port::Calls("PlayQ7_SetVideoWindow").size(), before);
  // With a view: subscribed and bound to region 0; nil unsubscribes.
  EXPECT_EQ(client_->setRemoteView(&view, 12, 1), 0);
  Drain();
  auto subs = fake_mox::Calls("MoxSubRemoteStreams");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].args, (std::vector<int64_t>{1, 1, 1, 12}));
  EXPECT_TRUE(client_->videoTalk()->hasPlayer(12));
  EXPECT_EQ(client_->setRemoteView(nullptr, 12, 1), 0);
  Drain();
  EXPECT_FALSE(client_->videoTalk()->hasPlayer(12));
  // Transfer messages carry their UTF-8 bytes and a zero.
  EXPECT_EQ(client_->sendTransferMsg("日本"), 0);
  const auto transfer = fake_mox::Calls("MoxTransferInfo");
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].args[0], 7);
  EXPECT_EQ(transfer[0].data, (std::vector<uint8_t>{0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC, 0}));
  fake_mox::SetResult("MoxTransferInfo", 4);
  EXPECT_EQ(client_->sendTransferMsg("a"), 50004);
  EXPECT_FALSE(client_->startRemoteVideoRecordWithPath("", 12));
  EXPECT_EQ(fake_mox::Count("MoxFarEndForceIFrame"), 0u);
  EXPECT_EQ(client_->getStatistic(), nullptr);
  EXPECT_EQ(client_->getJPEGOfClient(12), std::nullopt);
}

TEST(BridgeModelsTest, DictionaryOfObjects) {
  QVRTCJoinParam join;
  join.m_szAppId = "app";
  join.m_iRoomId = 77;
  const QVValue d = QVMOXUtility::dicFromObject(&join);
  ASSERT_EQ(d.kind, QVValue::Kind::kDict);
  EXPECT_EQ(d.find("m_iRoomId")->i, 77);
  EXPECT_EQ(d.find("m_uClientId")->i, 0);
  EXPECT_EQ(d.find("m_iVcPort")->i, 0);
  EXPECT_EQ(d.find("m_szAppId")->s, "app");
  EXPECT_EQ(d.find("m_szCustomRoomId"), nullptr);
  EXPECT_EQ(d.find("m_szPassword"), nullptr);
  EXPECT_EQ(d.dict.front().first, "m_szAppId");
  // Secrets are logged as their lengths.
  join.m_szPassword = "token-xyz";
  join.m_szPublicKey = std::vector<uint8_t>(91, 'k');
  const QVValue s = QVMOXUtility::dicFromObject(&join);
  EXPECT_EQ(s.find("m_szPassword")->i, 9);
  EXPECT_EQ(s.find("m_szPublicKey")->i, 91);
  EXPECT_EQ(s.describe().find("token-xyz"), std::string::npos);
  QVMOXParam talk;
  talk.m_szAuthToken = "abcd";
  EXPECT_EQ(QVMOXUtility::dicFromObject(&talk).find("m_szAuthToken")->i, 4);

  QVRTCParticipantVolumeInfo volumes;
  volumes.totalVolume = 9;
  for (uint32_t id : {3u, 4u}) {
    auto v = std::make_shared<QVRTCParticipantVolume>();
    v->m_uClientId = id;
    volumes.clientVolumeList.push_back(v);
  }
  const QVValue vd = QVMOXUtility::dicFromObject(&volumes);
  const QVValue* list = vd.find("clientVolumeList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->kind, QVValue::Kind::kArray);
  ASSERT_EQ(list->array.size(), 2u);
  EXPECT_EQ(list->array[1].find("m_uClientId")->i, 4);

  EXPECT_TRUE(QVMOXUtility::arrayOrDicWithObject(QVValue::String("x")).isNull());
  QVRTCParticipantsInfo fresh;
  const QVValue f = QVMOXUtility::dicFromObject(&fresh);
  for (const char* key :
       {"audioState", "videoState", "upNetState", "downNetState", "m_uRoomId", "m_uClientId"}) {
    EXPECT_EQ(f.find(key)->i, 0) << key;
  }
  EXPECT_EQ(
      QVMOXUtility::dictionaryWithJsonString(std::string("{\"a\":[1,2]}"))->find("a")->array.size(),
      2u);
  EXPECT_FALSE(QVMOXUtility::dictionaryWithJsonString(std::string("{")).has_value());
  EXPECT_FALSE(QVMOXUtility::dictionaryWithJsonString(std::nullopt).has_value());
}

}  // namespace
