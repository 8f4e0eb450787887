// The talk session against a recording session client: the entry record,
// the stream header it injects when sending may start, the client ids it
// passes on, refusals and short records.
#include "qv_talk/talk_session.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "fake_mox.h"
#include "qv_talk/talk_log.h"
#include "qv_talk/video_talk.h"
#include "talk_test_util.h"

namespace {

using talk_test::Owner;
using talk_test::Words;

// A data callback that ignores what it gets, for tests that look at messages only.
int Noop(int, uint8_t*, unsigned, long long, int) { return 0; }

// A valid entry record. The value initialisation leaves the fields not named here zero, and the
// audio type is the one thing the callers vary.
qv_talk::QVConferenceParam Param(int audio_type) {
  qv_talk::QVConferenceParam p{};
  qv_talk::CopyText(p.appId, "app");
  p.roomId = 2026;
  p.clientId = 5;
  p.audioEncodeType = audio_type;
  p.stsPort = 9000;
  qv_talk::CopyText(p.stsAddr, "127.0.0.1");
  return p;
}

// Reads a little-endian value without checking the range, so the caller makes sure of the length
// first.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// The top byte is widened to unsigned before its shift: as an int, a byte of 0x80 or more moved up
// by 24 would not fit.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class TalkSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_mox::Reset(); }
  // A member of the fixture, so it outlives the sessions that the test bodies create and that
  // report to it.
  Owner owner_;
};

// Notice 1 makes the session send its own stream header first and tell the owner second. The audio
// type picks the codec and sample rate written into the header; -1 and 7 select no codec and leave
// both 0.
TEST_F(TalkSessionTest, StartMessageInjectsTheHeaderBeforeTheOwnerHearsIt) {
  struct Case {
    int audio_type;
    uint16_t codec;
    uint32_t rate;
  } cases[] = {{1, 0x3002, 48000}, {0, 0x2001, 16000}, {-1, 0, 0}, {7, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_type);
    fake_mox::Reset();
    // A new owner for each case keeps the events apart. It is declared before the session, so it
    // is destroyed after it.
    Owner owner;
    qv_talk::TalkSession session;
    session.setCallback(Noop, Owner::OnMessage, nullptr, reinterpret_cast<long long>(&owner));
    const auto param = Param(c.audio_type);
    ASSERT_EQ(session.enterRoom(&param), 0);
    // The record holds the type plus one in an unsigned byte: -1 becomes 0, 0 becomes 1 and 7
    // becomes 8.
    EXPECT_EQ(fake_mox::LastEnter().m_cAudioType, static_cast<uint8_t>(c.audio_type + 1));
    fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 1, nullptr, 0);
    const auto inputs = fake_mox::Calls("MoxInputData");
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].handle, 7);
    EXPECT_EQ(inputs[0].args, (std::vector<int64_t>{40, 0, MOX_CLIENT_STREAM_HEADER}));
    const auto& h = inputs[0].data;
    // An ASSERT, because the reads below index up to byte 39.
    ASSERT_EQ(h.size(), 40u);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "IMQZ");
    EXPECT_EQ(U16(h, 4), 0x0102);
    EXPECT_EQ(U16(h, 8), 4);
    // Bytes 10 and 11 are 0 and 1, which read as 0x0100 with the low byte first.
    EXPECT_EQ(U16(h, 10), 0x0100);
    EXPECT_EQ(U16(h, 12), c.codec);
    EXPECT_EQ(h[14], 1);
    EXPECT_EQ(h[15], 16);
    EXPECT_EQ(U32(h, 16), c.rate);
    EXPECT_EQ(U32(h, 20), 32000u);
    // The last 16 bytes are unused and must be zero.
    for (size_t i = 24; i < 40; ++i) EXPECT_EQ(h[i], 0) << i;
    const auto events = owner.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 1);
    EXPECT_EQ(events[0].client, -1);
    // The owner noted how many inputs had been made when it heard the message. One means the
    // header was already sent; 0 would mean the order was reversed.
    EXPECT_EQ(events[0].inputs_before, 1u);
  }
}

// Records are pairs of 32-bit words, and the code decides what the second word means: a new room
// id for 3, a client id for 4 and 5. Code 6 is passed on with client -1 although its record holds
// 12.
TEST_F(TalkSessionTest, ClientIdsAndRoomIdFromRecords) {
  qv_talk::TalkSession session;
  session.setCallback(Noop, Owner::OnMessage, nullptr, reinterpret_cast<long long>(&owner_));
  const auto param = Param(1);
  ASSERT_EQ(session.enterRoom(&param), 0);
  EXPECT_EQ(session.roomId(), 2026);
  const auto room = Words({0, 77});
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 3, room.data(), 8);
  EXPECT_EQ(session.roomId(), 77);
  const auto left = Words({0, 12});
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 5, left.data(), 8);
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 4, left.data(), 8);
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 6, left.data(), 8);
  // Short records are dropped; an error's data is not read as a record.
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 3, room.data(), 7);
  // No data with notice 5 is dropped, while the same number sent as an error on the next line gets
  // through, because there it is an error code.
  fake_mox::Message(MOX_CLIENT_EVENT_NOTIFY, 5, nullptr, 0);
  fake_mox::Message(MOX_CLIENT_EVENT_ERROR, 5, nullptr, 0);
  const auto events = owner_.Events();
  // Seven messages went in; the record of 7 bytes and the one without data are missing.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].code, 3);
  EXPECT_EQ(events[0].client, -1);
  EXPECT_EQ(events[1].code, 5);
  EXPECT_EQ(events[1].client, 12);
  EXPECT_EQ(events[2].code, 4);
  EXPECT_EQ(events[2].client, 12);
  EXPECT_EQ(events[3].client, -1);
  EXPECT_EQ(events[4].type, 1);
  EXPECT_EQ(events[4].client, -1);
  EXPECT_EQ(session.roomId(), 77);
}

// The session client's log text comes with its length and no zero behind
// it: the line holds those bytes and nothing after them.
std::string g_log_line;
// Copies the text, so the checks do not depend on how long the logger keeps its line.
void KeepLine(char* line) { g_log_line = line; }

// The text is given twice, once from a block of exactly 5 bytes and once with more text behind the
// fifth byte. Both must give the same line, so neither a missing zero nor readable bytes after the
// end may matter.
TEST_F(TalkSessionTest, SessionLogTextIsBoundedByItsLength) {
  qv_talk_setLogPrintEnable(true);
  qv_talk_setLogCallback(KeepLine, nullptr);
  const char kText[] = "hello world";
  std::unique_ptr<char[]> text(new char[5]);  // no terminating zero
  memcpy(text.get(), kText, 5);
  qv_talk::TalkSession::s_moxLogCallback(text.get(), 5, nullptr);
  EXPECT_EQ(g_log_line, "hello");
  std::string longer(kText);
  qv_talk::TalkSession::s_moxLogCallback(longer.data(), 5, nullptr);
  EXPECT_EQ(g_log_line, "hello");
  // The callback and the switch are process-wide. Left on, they would write the log lines of later
  // tests into g_log_line.
  qv_talk_setLogCallback(nullptr, nullptr);
  qv_talk_setLogPrintEnable(false);
}

// A session with a handle refuses another entry before a second client is created. VideoTalk adds
// 50000 to the result of the session, so the same refusal, -1, comes out as 49999.
TEST_F(TalkSessionTest, SecondEntryIsRefused) {
  qv_talk::TalkSession session;
  const auto param = Param(0);
  EXPECT_EQ(session.enterRoom(nullptr), -1);
  ASSERT_EQ(session.enterRoom(&param), 0);
  EXPECT_EQ(session.enterRoom(&param), -1);
  EXPECT_EQ(fake_mox::Count("MoxCreate"), 1u);

  fake_mox::Reset();
  qv_talk::VideoTalk talk;
  ASSERT_EQ(talk.enterRoom(&param), 0);
  EXPECT_EQ(talk.enterRoom(&param), 49999);
}

// The client's result 3 becomes 50000 + 3 = 50003. The handle made for the entry is given back, so
// the same object can enter again once the client accepts.
TEST_F(TalkSessionTest, FailedEntryReleasesTheHandle) {
  fake_mox::SetResult("MoxEnterRoom", 3);
  qv_talk::VideoTalk talk;
  const auto param = Param(0);
  EXPECT_EQ(talk.enterRoom(&param), 50003);
  EXPECT_EQ(fake_mox::Count("MoxRelease"), 1u);
  EXPECT_EQ(talk.getStatusParam(), 0);
  fake_mox::SetResult("MoxEnterRoom", 0);
  EXPECT_EQ(talk.enterRoom(&param), 0);
}

TEST_F(TalkSessionTest, EntryRecordCopiesAndCuts) {
  qv_talk::TalkSession session;
  auto param = Param(1);
  memset(param.extensionParas, 'x', sizeof param.extensionParas);  // no terminator
  // The key starts with a zero byte, so a copy made as text would stop at once. The comparison of
  // 129 bytes below shows that it is copied as binary data.
  for (size_t i = 0; i < sizeof param.publicKey; ++i) param.publicKey[i] = static_cast<uint8_t>(i);
  param.authType = 26;
  param.cltType = 203;
  ASSERT_EQ(session.enterRoom(&param), 0);
  const SMoxClientInfo_VC info = fake_mox::LastEnter();
  EXPECT_STREQ(info.m_szAppId, "app");
  EXPECT_EQ(info.m_iRoomId, 2026u);
  EXPECT_EQ(info.m_uClientId, 5u);
  EXPECT_EQ(info.m_iAuthType, 26);
  EXPECT_EQ(info.m_iCltType, 203);
  EXPECT_EQ(info.m_iStsPort, 9000);
  EXPECT_EQ(memcmp(info.m_szPublicKey, param.publicKey, 129), 0);
  // The source has no terminator, so the copy is cut at 512 characters and ended with a zero of
  // its own.
  EXPECT_EQ(strlen(info.m_szExtensionParas), 512u);
  // The client's callbacks get this pointer back and find their session through it.
  EXPECT_EQ(info.m_pUser, &session);
}

// Without a handle nothing is sent to the client. The requests give -1, the statistics are empty,
// and video input gives 0.
TEST_F(TalkSessionTest, OperationsWithoutHandle) {
  qv_talk::TalkSession session;
  session.exitRoom(21);
  EXPECT_EQ(fake_mox::Count("MoxExitRoom"), 0u);
  EXPECT_EQ(session.getCallEndStatistics(), "");
  EXPECT_EQ(session.sendCustomMsg("a", 1), -1);
  EXPECT_EQ(session.sendTransferData("a", 1), -1);
  EXPECT_EQ(session.syncVideoStreamState(MOX_SUB_STREAM_MAIN_VIDEO), -1);
  EXPECT_EQ(session.inputVideoData("a", 1, MOX_CLIENT_STREAM_VIDEO, 1, 0), 0);
  qv_talk::QVMoxDevInfo dev{};
  EXPECT_EQ(session.inviteDev(&dev), -1);
  EXPECT_EQ(fake_mox::Count("MoxInputVideoData"), 0u);
}

TEST_F(TalkSessionTest, ExitAndDissolveReleaseTheHandle) {
  qv_talk::TalkSession session;
  const auto param = Param(0);
  ASSERT_EQ(session.enterRoom(&param), 0);
  session.exitRoom(21);
  EXPECT_EQ(fake_mox::Calls("MoxExitRoom")[0].args[0], 21);
  EXPECT_EQ(fake_mox::Count("MoxRelease"), 1u);
  EXPECT_EQ(session.handle(), 0);
  // The second entry works because the exit released the handle and set it to 0.
  ASSERT_EQ(session.enterRoom(&param), 0);
  session.dissolveRoom();
  std::vector<std::string> names;
  for (const auto& c : fake_mox::Calls()) names.push_back(c.name);
  ASSERT_GE(names.size(), 3u);
  // Only the last three calls are compared, since the log also holds both entries and the first
  // exit. Dissolving is followed by the normal exit, and the release comes last.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"MoxDissolveRoom", "MoxExitRoom", "MoxRelease"}));
}

// The first of the fixed values becomes the QoS type and the first element of the array the
// minimum send rate. The header goes out inside the start record, with codec bytes 0x01 and 0x20,
// that is 0x2001.
TEST_F(TalkSessionTest, OneToOneStartRecord) {
  qv_talk::QV_TALK_PARAM p{};
  p.cltRole = 1;
  p.roomId = 55;
  p.fixed1 = 1;
  p.fixed2[0] = 31, p.fixed2[1] = 1, p.fixed2[2] = 1;
  p.maxBPS = 600000;
  p.averageBPS = 400000;
  qv_talk::CopyText(p.selfId, "me");
  qv_talk::CopyText(p.otherId, "you");
  qv_talk::TalkSession session(p);
  ASSERT_EQ(session.start(), 0);
  EXPECT_EQ(session.roomId(), 55);
  const SMoxClientInfo info = fake_mox::LastStart();
  EXPECT_EQ(info.m_emQosType, 1);
  EXPECT_EQ(info.m_iMinSendBps, 31u);
  EXPECT_EQ(info.m_iMaxBps, 600000u);
  EXPECT_EQ(info.m_iAverageBps, 400000u);
  EXPECT_STREQ(info.m_szSelfId, "me");
  EXPECT_STREQ(info.m_szOtherId, "you");
  EXPECT_EQ(info.m_szStreamHeader[12] | (info.m_szStreamHeader[13] << 8), 0x2001);
  // MoxStart gives a handle, so 0 means failure, unlike MoxEnterRoom, where 0 is success.
  fake_mox::SetResult("MoxStart", 0);
  qv_talk::TalkSession failed(p);
  EXPECT_EQ(failed.start(), -1);
}

}  // namespace
