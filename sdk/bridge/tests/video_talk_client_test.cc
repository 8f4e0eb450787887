// The one-to-one talk client over the talk bridge and a recording session
// client: the start record, encoder control, the peer shown and transfer
// messages.
#include <gtest/gtest.h>
#include <string.h>

#include "bridge/qv_video_talk.h"
#include "fake_mox.h"
#include "fake_port_api.h"
#include "mox_client.h"
#include "platform/dispatch_queue.h"
#include "qv_talk/video_talk.h"
#include "talk_test_util.h"

namespace {

class VideoTalkClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::MainQueue::Shared()->StartThread(); }
  static void TearDownTestSuite() { platform::MainQueue::Shared()->StopThread(); }
  // Both recorders are cleared before the client is created, so the lists hold calls of the
  // current test alone.
  void SetUp() override {
    fake_mox::Reset();
    fake_port::Reset();
    client_ = QVVideoTalk::create();
  }
  // Runs after each test, including those that did not start the client, so stop must also work
  // without a start.
  void TearDown() override {
    client_->stop();
    client_.reset();
  }
  // A complete start record; the tests compare its ids and token with what reaches the session
  // client.
  std::shared_ptr<QVMOXParam> Param() {
    auto p = std::make_shared<QVMOXParam>();
    p->m_iCltRole = 1;
    p->m_iRoomId = 88;
    p->m_szSelfId = "me";
    p->m_szOterId = "peer";
    p->m_szAuthToken = "tok";
    return p;
  }
  std::shared_ptr<QVVideoTalk> client_;
};

// The maximum is the controlled bitrate times 1.2: 500 gives 600, and 7 gives 8.4, which becomes
// 8. The second half sends the same 500 through a control message and reads the result from the
// encoder.
TEST_F(VideoTalkClientTest, MaximumBitrateOfAnEncoderControl) {
  EXPECT_EQ(QVVideoTalk::maxBitrateForControl(500), 600);
  EXPECT_EQ(QVVideoTalk::maxBitrateForControl(7), 8);  // 8.4 cut toward zero
  ASSERT_EQ(client_->enableVideoCapture(true), 0);
  ASSERT_EQ(client_->startWithParam(Param()), 0);
  std::vector<uint8_t> control(268, 0);
  const uint32_t bps = 500;
  // The bitrate is a 32-bit word at byte 12 of the 268-byte control record.
  memcpy(control.data() + 12, &bps, 4);
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 2, control.data(), 268);
  auto encoder = client_->mediaSesion()->videoEncoder();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->maxBPSAllowed(), 600);
}

// Before the start, and after a refused null record, the room id and the requests give -1. After
// it the record's texts arrive unchanged.
TEST_F(VideoTalkClientTest, StartRecordAndRefusals) {
  EXPECT_EQ(client_->startWithParam(nullptr), -1);
  EXPECT_EQ(client_->roomID(), -1);
  EXPECT_EQ(client_->sendTransferMsg("x"), -1);
  EXPECT_EQ(client_->enableRemoteSound(true), -1);
  ASSERT_EQ(client_->startWithParam(Param()), 0);
  const SMoxClientInfo info = fake_mox::LastStart();
  EXPECT_STREQ(info.m_szSelfId, "me");
  EXPECT_STREQ(info.m_szOtherId, "peer");
  EXPECT_STREQ(info.m_szAuthToken, "tok");
  EXPECT_EQ(info.m_iMinSendBps, 31u);
  EXPECT_EQ(client_->roomID(), 88);
  EXPECT_EQ(fake_mox::Calls("MoxLocalAudio").at(0).args[0], 1);  // microphone off
  EXPECT_EQ(client_->sendTransferMsg("é"), 0);
  // The text goes out as UTF-8 with its closing zero: two bytes for the one letter and the zero
  // make 3.
  EXPECT_EQ(fake_mox::Calls("MoxTransferInfo")[0].data, (std::vector<uint8_t>{0xC3, 0xA9, 0}));
}

// The view is set before anyone has joined, so the client must keep it and give it to the first
// participant, 12. The later arrival of 13 must change neither the peer nor the sound.
TEST_F(VideoTalkClientTest, SecondParticipantDoesNotChangeThePeerShown) {
  ASSERT_EQ(client_->startWithParam(Param()), 0);
  int view = 0;
  EXPECT_EQ(client_->setRemoteWindow(&view), 0);
  EXPECT_EQ(client_->setRemoteWindow(&view), 0);  // the same view: nothing
  for (uint32_t id : {12u, 13u}) {
    std::vector<uint8_t> r(sizeof(SMoxClientJoinInfo), 0);
    // The client id sits at byte 4 of the join record; the rest may be zero.
    memcpy(r.data() + 4, &id, 4);
    fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 4, r.data(), static_cast<uint32_t>(r.size()));
  }
  EXPECT_EQ(client_->remoteClientID(), 12);
  // Waits for the work that the join left on the main queue before the player is examined.
  ASSERT_TRUE(platform::MainQueue::Shared()->Sync([] {}));
  // The first participant's player got the view and the sound.
  EXPECT_TRUE(client_->videoTalk()->hasPlayer(12));
  const auto audio = fake_mox::Calls("MoxRemoteAudio");
  // One call, for client 12: nothing was requested for 13.
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].args, (std::vector<int64_t>{12, 0}));
  // A short participant record is dropped.
  const uint8_t short_record[8] = {};
  // These 8 bytes hold client id 0. Had they been read as a record, the peer could have changed
  // from 12.
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 4, short_record, 8);
  EXPECT_EQ(client_->remoteClientID(), 12);
}

}  // namespace
