// The session manager and the Mox* API: room entry against the loopback
// conference service, readiness, local input, room events (from the real
// service, and injected where the streams' part is what a case needs),
// subscriptions, reconnection on the session's clock, and teardown.
#include "libmox/src/mox_manager.h"

#include <gtest/gtest.h>
#include <qv_testing/judge.h>
#include <qv_testing/shell.h>
#include <qv_testing/threads.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_speed_test.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/sts_protocol.h"
#include "libmox/tests/mox_log_capture.h"
#include "libmox/tests/mox_session_test_util.h"

namespace {

using mox_peer::ConferenceConfig;
using mox_peer::ConferencePeer;
using mox_test::EntryFor;
using mox_test::Host;
using mox_test::Jq;
using mox_test::WaitFor;

constexpr char kSecret[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNk";  // 40 characters

std::shared_ptr<CMoxManager> ManagerOf(int32_t handle) {
  return CMoxGoldInfo::Instance().GetMoxManager(handle);
}

void Inject(const std::shared_ptr<CMoxManager>& m, MoxEvent* event) {
  CMoxManager::EventHandle(event, m->SinkUser());
}

void InjectMessage(const std::shared_ptr<CMoxManager>& m, EnEvent kind, const void* data,
                   uint32_t length) {
  MoxMessageEvent e(kind, data, length, static_cast<MOX_CLIENT_EVENT_TYPE>(2), 0);
  Inject(m, &e);
}

// The streams' part of readiness: both first NAT answers and the send
// stream's transfer-type report (the peer answers the transfer-type request).
void StreamsAnswered(const std::shared_ptr<CMoxManager>& m) {
  MoxUpdateStatusEvent send(4), recv(2);
  Inject(m, &send);
  Inject(m, &recv);
  MoxTransferType udp(MOX_TRANSFER_UDP);
  Inject(m, &udp);
}

std::string Header(uint16_t video, uint16_t audio) {
  std::string h = MoxDefaultStreamHeader(false, 1);
  h[10] = static_cast<char>(video & 0xFF);
  h[11] = static_cast<char>(video >> 8);
  h[12] = static_cast<char>(audio & 0xFF);
  h[13] = static_cast<char>(audio >> 8);
  h[8] = 2;  // not RTP: the manager hands it up as RTP
  return h;
}

uint16_t Word(const std::string& h, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(h[at]) | static_cast<uint8_t>(h[at + 1]) << 8);
}

// One entered session of a test.
struct Session {
  Session(ConferencePeer& peer, uint32_t room, uint32_t client) {
    handle = MoxCreate();
    info = EntryFor(peer, host, room, client);
  }
  ~Session() { MoxRelease(handle); }
  bool Enter() {
    MoxEnterRoom(handle, &info);
    return Entered();
  }
  bool Entered() {
    return host.WaitFor(0, MOX_MSG_ROOM_JOINED) && WaitFor([&] {
             auto m = ManagerOf(handle);
             return m && m->SendStream() && m->RecvStream();
           });
  }
  std::shared_ptr<CMoxManager> m() const { return ManagerOf(handle); }

  Host host;
  int32_t handle = 0;
  SMoxClientInfo_VC info;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CMoxGoldInfo::Instance();
    ASSERT_TRUE(peer_.ok());
  }
  ConferencePeer peer_{ConferenceConfig{}};
};

TEST(ManagerEntry, AnEntryWithoutAKeyOrVersionFailsOnTheCallingThreadAndLeavesNothing) {
  // The process's threads that live for good (transport, runtime loop) start
  // with the first session.
  {
    Host warm;
    SMoxClientInfo_VC info{};
    info.m_pUser = &warm;
    info.m_pMsgCb = &Host::Msg;
    MoxEnterRoom(MoxCreate(), &info);
  }
  struct Case {
    const char* key;
    uint32_t version;
  } cases[] = {{"", 1}, {"QUJD", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::set<int> threads = qv_testing::ThreadIds();
    Host host;
    SMoxClientInfo_VC info{};
    snprintf(info.m_szPublicKey, sizeof(info.m_szPublicKey), "%s", c.key);
    info.m_iPublicKeyVersion = c.version;
    snprintf(info.m_szStsAddr, sizeof(info.m_szStsAddr), "127.0.0.1");
    info.m_iStsPort = 9;
    info.m_pUser = &host;
    info.m_pMsgCb = &Host::Msg;
    const int32_t handle = MoxCreate();
    ASSERT_GT(handle, 0);
    EXPECT_EQ(0, MoxEnterRoom(handle, &info));
    const auto failed = host.Of(MOX_CLIENT_EVENT_ERROR, MOX_ERR_ENTER_ROOM);
    ASSERT_EQ(1u, failed.size());
    EXPECT_TRUE(pthread_equal(failed[0].thread, pthread_self()));
    EXPECT_EQ(nullptr, ManagerOf(handle));
    // Threads of the warm-up session may still be ending: none may be added.
    EXPECT_TRUE(qv_testing::WaitForThreadsSince(threads))
        << qv_testing::ThreadsStartedSince(threads) << " threads added";
    mox_test::MoxLogCapture log;
    EXPECT_EQ(0, MoxRelease(handle));
    EXPECT_EQ(1u, log.Count("iHandle:" + std::to_string(handle)));
  }
}

TEST_F(SessionTest, EntryReachesReadinessAndTakesMediaOnlyThen) {
  Session s(peer_, 3001, 41);
  // The header is given from inside the (0, 1) callback, as the bridge does.
  const std::string header = MoxDefaultStreamHeader(true, 2);
  std::atomic<int> header_result{99};
  s.host.on_message = [&](const mox_test::HostMessage& msg) {
    if (msg.type == 0 && msg.code == MOX_MSG_READY) {
      header_result =
          MoxInputData(s.handle, reinterpret_cast<uint8_t*>(const_cast<char*>(header.data())), 40,
                       0, MOX_CLIENT_STREAM_HEADER);
    }
  };
  uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  SMoxInputVideoData video{MOX_CLIENT_STREAM_VIDEO, frame, sizeof(frame), 40, 0};
  MoxEnterRoom(s.handle, &s.info);
  EXPECT_EQ(-1, MoxInputVideoData(s.handle, &video));  // not in the room yet
  ASSERT_TRUE(s.Entered());
  const auto joined = s.host.Of(0, MOX_MSG_ROOM_JOINED);
  ASSERT_EQ(1u, joined.size());
  ASSERT_EQ(sizeof(SMoxRoomServerInfo), joined[0].data.size());
  SMoxRoomServerInfo room;
  memcpy(&room, joined[0].data.data(), sizeof(room));
  EXPECT_EQ(3001u, room.m_uRoomId);
  EXPECT_STREQ("127.0.0.1", room.m_szStsAddr);
  EXPECT_EQ(peer_.signalling_port(), room.m_iStsPort);
  // The adaptation strategy of the room answer comes as (0, 35).
  ASSERT_TRUE(s.host.WaitFor(0, MOX_CLIENT_EVENT_ADAPTE_STRATEGY));
  EXPECT_EQ("{}", s.host.Of(0, MOX_CLIENT_EVENT_ADAPTE_STRATEGY)[0].data);

  EXPECT_TRUE(WaitFor([&] {
    return (s.m()->ReadinessBits() & (kMoxStatusRoom | kMoxStatusServer)) ==
           (kMoxStatusRoom | kMoxStatusServer);
  }));
  StreamsAnswered(s.m());
  ASSERT_TRUE(s.host.WaitFor(0, MOX_MSG_READY));
  EXPECT_EQ(sizeof(Audio_Info), s.host.Of(0, MOX_MSG_READY)[0].data.size());
  ASSERT_TRUE(WaitFor([&] { return header_result.load() != 99; }));
  EXPECT_EQ(0, header_result.load());
  EXPECT_EQ(0, MoxInputVideoData(s.handle, &video));
  SMoxInputVideoData empty{MOX_CLIENT_STREAM_VIDEO, nullptr, 0, 40, 0};
  EXPECT_EQ(-1, MoxInputVideoData(s.handle, &empty));
  EXPECT_EQ(-1, MoxInputVideoData(s.handle, nullptr));
  std::vector<uint8_t> long_rtp(1600, 0x80);
  EXPECT_EQ(-1, MoxInputData(s.handle, long_rtp.data(), 1600, 0, MOX_CLIENT_STREAM_VIDEO_RTP));
  SMoxInputAudioData other{4, 0, frame, sizeof(frame), 0, 0, 0};
  EXPECT_EQ(0, MoxInputAudioData(s.handle, &other));

  // Leaving sends the stop request; no thread of the session is left.
  EXPECT_EQ(0, MoxExitRoom(s.handle, -1));
  EXPECT_TRUE(s.m()->Running());
  EXPECT_EQ(0, MoxExitRoom(s.handle, 0));
  EXPECT_TRUE(WaitFor([&] { return peer_.stats().stops == 1; }));
  EXPECT_FALSE(s.m()->StreamsRunning());
  EXPECT_EQ(0, s.m()->Stop(0));  // twice: nothing joined twice, no second request
  EXPECT_EQ(1u, peer_.stats().stops);
}

TEST_F(SessionTest, TwoClientsSeeEachOtherShareAndTalk) {
  Session a(peer_, 3002, 51);
  Session b(peer_, 3002, 52);
  ASSERT_TRUE(a.Enter());
  ASSERT_TRUE(b.Enter());
  ASSERT_TRUE(a.host.WaitFor(0, MOX_MSG_CLIENT_JOINED));
  SMoxClientJoinInfo joined;
  memcpy(&joined, a.host.Of(0, MOX_MSG_CLIENT_JOINED)[0].data.data(), sizeof(joined));
  EXPECT_EQ(52u, joined.m_uClientId);
  EXPECT_STREQ("user-52", joined.m_sCustomId);
  ASSERT_TRUE(b.host.WaitFor(0, MOX_MSG_CLIENT_JOINED));

  // A custom message reaches the other client only, with its sender.
  const std::string text = "hello \"room\"";
  EXPECT_EQ(0,
            MoxSendCustomMsg(b.handle, reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())),
                             static_cast<uint32_t>(text.size())));
  ASSERT_TRUE(a.host.WaitFor(0, 29));
  const std::string custom = a.host.Of(0, 29)[0].data;
  uint32_t sender;
  memcpy(&sender, custom.data(), 4);
  EXPECT_EQ(52u, sender);
  EXPECT_EQ(text, std::string(custom.data() + 4, text.size()));
  EXPECT_EQ(0u, b.host.Count(0, 29));

  // Screen share: the sharer gets its answer, the other the room's sharer.
  MoxShareScreen(a.handle, "desk", 1);
  ASSERT_TRUE(a.host.WaitFor(0, MOX_MSG_SHARE_RESULT));
  SMoxShareResult result;
  memcpy(&result, a.host.Of(0, MOX_MSG_SHARE_RESULT)[0].data.data(), sizeof(result));
  EXPECT_EQ(1u, result.m_uKind);
  EXPECT_EQ(1u, result.m_uResult);
  ASSERT_TRUE(b.host.WaitFor(0, MOX_MSG_SHARE_STATE));
  SMoxShareState share;
  memcpy(&share, b.host.Of(0, MOX_MSG_SHARE_STATE).back().data.data(), sizeof(share));
  EXPECT_EQ(51u, share.m_uClientId);
  EXPECT_EQ(1u, share.m_uShareOn);
  EXPECT_EQ(51u, b.m()->ShareClientId());

  // Subscribing the share stands for the sharer whatever ids are given.
  uint32_t ids[] = {3, 4};
  MoxSubRemoteStreams(b.handle, ids, 2, MOX_SUB_STREAM_SCREEN_SHARE, true);
  const auto subs = b.m()->Subscriptions();
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(MOX_SUB_STREAM_SCREEN_SHARE, subs.at(0));

  MoxExitRoom(b.handle, 0);
  ASSERT_TRUE(a.host.WaitFor(0, MOX_MSG_CLIENT_LEFT));
  SMoxClientJoinInfo left;
  memcpy(&left, a.host.Of(0, MOX_MSG_CLIENT_LEFT)[0].data.data(), sizeof(left));
  EXPECT_EQ(52u, left.m_uClientId);
}

TEST_F(SessionTest, RoomEventsAsTheManagerHandsThemUp) {
  Session s(peer_, 3003, 61);
  ASSERT_TRUE(s.Enter());
  auto m = s.m();
  const uint32_t own = 61;

  // An event for a session that is not registered reaches no callback.
  const size_t before = s.host.Messages().size();
  MoxUpdateStatusEvent stray(4);
  int not_a_session = 0;
  CMoxManager::EventHandle(&stray, &not_a_session);
  EXPECT_EQ(before, s.host.Messages().size());

  // Client 7 joins with its header and shares; a header request for client
  // 0 hands up client 7's header under client id 0.
  MoxOtherJoinEvent seven(kMoxEventOtherJoin);
  seven.m_uRoomId = 3003;
  seven.m_uClientId = 7;
  seven.m_strStreamHeader = Header(0x100, 0x2001);
  Inject(m, &seven);
  VcAttribute share;
  share.m_iScreenSharingClientId = 7;
  share.m_iScreenSharingEnable = 1;
  InjectMessage(m, kMoxEventRoomStateChange, &share, sizeof(share));
  EXPECT_EQ(7u, m->ShareClientId());
  MoxStreamDataEvent ask;
  ask.m_uClientId = 0;
  Inject(m, &ask);
  auto headers = s.host.DataOf(MOX_CLIENT_DATA_STREAM_HEADER);
  ASSERT_EQ(1u, headers.size());
  EXPECT_EQ(0u, headers[0].client);
  EXPECT_EQ(4, Word(headers[0].data, 8));  // RTP
  EXPECT_EQ(0x100, Word(headers[0].data, 10));
  EXPECT_EQ(0x7001, Word(headers[0].data, 12));  // mixed: PCM

  // A join of client 0 announces a share by client 9, not a client.
  s.host.Clear();
  MoxOtherJoinEvent zero(kMoxEventOtherJoin);
  zero.m_uClientId = 0;
  zero.m_uShareClientId = 9;
  Inject(m, &zero);
  EXPECT_EQ(0u, s.host.Count(0, MOX_MSG_CLIENT_JOINED));
  ASSERT_EQ(1u, s.host.Count(0, MOX_MSG_SHARE_STATE));
  SMoxShareState state;
  memcpy(&state, s.host.Of(0, MOX_MSG_SHARE_STATE)[0].data.data(), sizeof(state));
  EXPECT_EQ(9u, state.m_uClientId);
  EXPECT_EQ(1u, state.m_uShareOn);

  // A header without an audio codec gives way to the default header.
  s.host.Clear();
  MoxOtherJoinEvent five(kMoxEventOtherJoin);
  five.m_uClientId = 5;
  five.m_strStreamHeader = Header(0x100, 0);
  Inject(m, &five);
  ASSERT_EQ(1u, s.host.Count(0, MOX_MSG_CLIENT_JOINED));
  ask.m_uClientId = 5;
  Inject(m, &ask);
  headers = s.host.DataOf(MOX_CLIENT_DATA_STREAM_HEADER);
  ASSERT_EQ(1u, headers.size());
  EXPECT_EQ(MoxDefaultStreamHeader(true, 2), headers[0].data);

  // Stream mode 1: the small-video subscriber moves to main video; a main
  // subscriber only hears of the mode.
  MoxOtherJoinEvent six(kMoxEventOtherJoin);
  six.m_uClientId = 6;
  Inject(m, &six);
  uint32_t id5 = 5, id6 = 6;
  MoxSubRemoteStreams(s.handle, &id5, 1, MOX_SUB_STREAM_SMALL_VIDEO, true);
  MoxSubRemoteStreams(s.handle, &id6, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
  for (uint32_t id : {5u, 6u}) {
    VcClientInfo mode;
    mode.m_uClientId = id;
    mode.m_cStreamModeMark = 1;
    mode.m_cStreamMode = 1;
    InjectMessage(m, kMoxEventStreamMode, &mode, sizeof(mode));
  }
  auto subs = m->Subscriptions();
  EXPECT_EQ(MOX_SUB_STREAM_MAIN_VIDEO, subs.at(5));
  EXPECT_EQ(MOX_SUB_STREAM_MAIN_VIDEO, subs.at(6));
  EXPECT_EQ(2u, s.host.Count(0, MOX_MSG_CLIENT_STREAM_MODE));

  // A volume report with no audio measured lists the own client at 255. The
  // send stream sets up its QoS on its own thread after the join: wait for it.
  ASSERT_TRUE(WaitFor([&] {
    auto send = m->SendStream();
    return send && send->MainQos();
  }));
  s.host.Clear();
  MoxEvent volume(kMoxEventVoiceVolume);
  Inject(m, &volume);
  ASSERT_EQ(1u, s.host.Count(0, MOX_MSG_VOLUME_REPORT));
  SMoxVolumeReport report;
  memcpy(&report, s.host.Of(0, MOX_MSG_VOLUME_REPORT)[0].data.data(), sizeof(report));
  EXPECT_EQ(1, report.m_cCount);
  EXPECT_EQ(own, report.m_uClientIds[0]);
  EXPECT_EQ(255, report.m_cVolumes[0]);
  EXPECT_EQ(0u, report.m_uVolumeSum);

  // A device refusal and a missing answer; a microphone answer.
  VcAttribute answer;
  answer.m_uRspCode = 403;
  InjectMessage(m, kMoxEventInviteDev, &answer, sizeof(answer));
  InjectMessage(m, kMoxEventInviteDev, nullptr, 0);
  EXPECT_EQ(1u, s.host.Count(1, MOX_ERR_DEVICE_REFUSED));
  EXPECT_EQ(1u, s.host.Count(1, MOX_ERR_DEVICE_ANSWER));
  answer.m_uRspCode = 200;
  InjectMessage(m, kMoxEventOpenMicResult, &answer, sizeof(answer));
  ASSERT_EQ(1u, s.host.Count(0, MOX_MSG_MIC_ANSWER));
  EXPECT_EQ(std::string("\1\0\0\0", 4), s.host.Of(0, MOX_MSG_MIC_ANSWER)[0].data);

  // An error message marks reconnection failed and the session not ready.
  MoxMessageEvent error(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, 13);
  Inject(m, &error);
  EXPECT_EQ(MOX_RECONNECT_FAILED, m->ReconnectState());
}

// A conference text as the service sends it: event `name` with `payload`.
std::string RoomEvent(const std::string& name, const std::string& payload) {
  return "{\"videoConference\":\"message\",\"timeStamp\":1,\"sessionId\":\"s\",\"data\":{"
         "\"event\":\"" +
         name + "\",\"payload\":" + payload + "}}";
}

// The conference session keeps each client's change marks in its stored
// list, and every later text of the room carries the list: a mark the
// manager acted on is not acted on again, and the host gets the other's
// header once per subscription (the header change and the stream's request
// before the first video both hand it up), again only when it changes.
TEST_F(SessionTest, EachSubscriptionHandsUpTheOthersHeaderOnce) {
  mox_test::MoxLogCapture log;
  Session s(peer_, 3005, 63);
  ASSERT_TRUE(s.Enter());
  // The service's list of the room (empty) would clear the clients below.
  ASSERT_TRUE(WaitFor([&] { return log.Count("\"event\":\"LIST\"") > 0; }));
  auto m = s.m();
  auto vc = m->VcHandle();
  ASSERT_TRUE(vc);
  const auto text = [&](const std::string& name, const std::string& payload) {
    const std::string t = RoomEvent(name, payload);
    vc->MsgHandle(t.data(), static_cast<uint32_t>(t.size()));
  };
  const auto state = [&](uint32_t id, const std::string& json) {
    text("STATE_CHANGE", "[{\"clientId\":" + std::to_string(id) + ",\"state\":" + json + "}]");
  };
  const auto headers_of = [&](uint32_t id) {
    std::vector<std::string> out;
    for (const auto& d : s.host.DataOf(MOX_CLIENT_DATA_STREAM_HEADER)) {
      if (d.client == id) out.push_back(d.data);
    }
    return out;
  };
  MoxStreamDataEvent ask;  // the receive stream's request before the first video
  ask.m_uClientId = 8;

  for (uint32_t id : {8u, 9u}) {
    text("JOIN", "[{\"clientId\":" + std::to_string(id) +
                     ",\"customId\":\"c\",\"state\":{\"mute\":1,\"streamMode\":0,"
                     "\"streamHead\":\"\"}}]");
  }
  uint32_t id8 = 8;
  MoxSubRemoteStreams(s.handle, &id8, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
  s.host.Clear();
  // Video codec words other than the default header's.
  const std::string head = Header(0x200, 0x2001);
  state(8, "{\"mute\":0}");
  state(8, "{\"streamMode\":1}");
  state(8, "{\"streamHead\":\"" + mox::Base64Encode(head) + "\"}");
  state(9, "{\"mute\":0}");
  Inject(m, &ask);
  auto got = headers_of(8);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(1u, got.size());
  EXPECT_EQ(0x200, Word(got[0], 10));  // the client's own header, not the default one
  EXPECT_EQ(4, Word(got[0], 8));
  std::map<uint32_t, unsigned> audio, mode;
  for (const auto& msg : s.host.Of(0, MOX_MSG_CLIENT_AUDIO)) {
    ++audio[reinterpret_cast<const SMoxClientState*>(msg.data.data())->m_uClientId];
  }
  for (const auto& msg : s.host.Of(0, MOX_MSG_CLIENT_STREAM_MODE)) {
    ++mode[reinterpret_cast<const SMoxClientState*>(msg.data.data())->m_uClientId];
  }
  EXPECT_EQ(1u, audio[8]);
  EXPECT_EQ(1u, audio[9]);
  EXPECT_EQ(1u, mode[8]);

  // A new subscription: the header once more.
  MoxSubRemoteStreams(s.handle, &id8, 1, MOX_SUB_STREAM_MAIN_VIDEO, false);
  MoxSubRemoteStreams(s.handle, &id8, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
  Inject(m, &ask);
  Inject(m, &ask);
  EXPECT_EQ(2u, headers_of(8).size());

  // A changed header goes up at once; asking again gives nothing new.
  state(8, "{\"streamHead\":\"" + mox::Base64Encode(Header(0x300, 0x2001)) + "\"}");
  Inject(m, &ask);
  got = headers_of(8);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(0x300, Word(got[2], 10));

  // The other leaves and comes back with the same header while subscribed:
  // it is a new stream, so the header goes up once more.
  const std::string head8 = mox::Base64Encode(Header(0x300, 0x2001));
  const std::string entry8 =
      "{\"clientId\":8,\"customId\":\"c\",\"state\":{\"mute\":0,"
      "\"streamMode\":0,\"streamHead\":\"" +
      head8 + "\"}}";
  text("EXIT", "[{\"clientId\":8,\"cause\":\"x\"}]");
  text("JOIN", "[" + entry8 + "]");
  Inject(m, &ask);
  EXPECT_EQ(4u, headers_of(8).size());

  // After a rejoin the room list sends the subscriptions again and the new
  // stream asks: the header once more, though unchanged.
  const std::string list =
      "{\"videoConference\":\"response\",\"timeStamp\":1,\"data\":{\"response\":"
      "\"ROOM_INFO_LIST\",\"messageId\":\"m1\",\"meta\":{\"code\":200,\"moreInfo\":{"
      "\"roomState\":{\"screenSharingState\":{\"enable\":0,\"clientId\":0}},\"list\":[" +
      entry8 + ",{\"clientId\":9,\"customId\":\"c\",\"state\":{\"mute\":0}}]}}}}";
  vc->MsgHandle(list.data(), static_cast<uint32_t>(list.size()));
  EXPECT_EQ(1u, log.Count("UpdateRoomInfoList subvideo clientId:8"));
  Inject(m, &ask);
  EXPECT_EQ(5u, headers_of(8).size());

  // Each new sharer's header goes up under the share's id 0 with the share's
  // next subscription, even when it is the same as the last sharer's: after
  // a hand-over from one sharer to the next, and after an end and a new share.
  state(9, "{\"streamHead\":\"" + head8 + "\"}");
  const auto share = [&](uint32_t id, int enable) {
    text("ROOM_STATE_CHANGE",
         "[{\"roomState\":{\"screenSharingState\":{\"enable\":" + std::to_string(enable) +
             ",\"clientId\":" + std::to_string(id) + "}}}]");
  };
  MoxStreamDataEvent ask_share;
  ask_share.m_uClientId = 0;
  uint32_t zero = 0;
  const struct {
    uint32_t sharer;
    int ended_by;  // the sharer that ends first, 0 for a hand-over
  } turns[] = {{8, 0}, {9, 0}, {8, 9}};
  for (size_t i = 0; i < std::size(turns); ++i) {
    SCOPED_TRACE(i);
    if (turns[i].ended_by != 0) share(turns[i].ended_by, 0);
    share(turns[i].sharer, 1);
    ASSERT_EQ(turns[i].sharer, m->ShareClientId());
    MoxSubRemoteStreams(s.handle, &zero, 1, MOX_SUB_STREAM_SCREEN_SHARE, true);
    Inject(m, &ask_share);
    Inject(m, &ask_share);
    got = headers_of(0);
    ASSERT_EQ(i + 1, got.size());
    EXPECT_EQ(headers_of(8).back(), got.back());
  }
}

TEST_F(SessionTest, ALongSignallingAddressIsNotReportedButTheStreamsOpen) {
  // The peer never answers the join: the room answer is the test's.
  peer_.SetHandler(
      [](ConferencePeer&, const ConferencePeer::Request& r) { return r.cmd == MoxJoinReq; });
  Session s(peer_, 3004, 71);
  MoxEnterRoom(s.handle, &s.info);
  ASSERT_TRUE(WaitFor([&] { return peer_.Count(MoxJoinReq) == 1; }));
  MoxCreatUdpEvent room(kMoxEventJoinRoomSuc);
  room.m_uRoomId = 3004;
  room.m_uClientId = 71;
  room.m_strCmdAddr = std::string(65, 'a');
  room.m_sStreamPort = peer_.relay_port();
  room.m_strStreamAddr = "127.0.0.1";
  room.m_strStreamSecret = kSecret;
  Inject(s.m(), &room);
  EXPECT_EQ(0u, s.host.Count(0, MOX_MSG_ROOM_JOINED));
  EXPECT_TRUE(s.m()->SendStream() != nullptr);
  EXPECT_TRUE(s.m()->RecvStream() != nullptr);
  EXPECT_TRUE(s.m()->Entered());
}

TEST(MoxApi, ProcessWideSettings) {
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  MoxSetQualityInterval(1500);
  MoxSetQualityInterval(999);
  EXPECT_EQ(1500u, gold.GetQualityInterval());
  MoxSetQualityInterval(1000);
  EXPECT_EQ(1000u, gold.GetQualityInterval());
  MoxSetQualityInterval(0);
  std::vector<int16_t> zeros(160, 0);
  const uint64_t silent = uint64_t{127} << 32 | 127;
  EXPECT_EQ(silent, MoxCalcAudioLevel(zeros.data(), 320));
  EXPECT_EQ(silent, MoxCalcAudioLevel(nullptr, 0));
  EXPECT_EQ(silent, MoxCalcAudioLevel(zeros.data(), 0));
  // Unknown handles are logged and ignored.
  mox_test::MoxLogCapture log;
  EXPECT_EQ(0, MoxExitRoom(987654, 0));
  EXPECT_EQ(0, MoxFarEndForceIFrame(987654));
  EXPECT_EQ(2u, log.Count("iHandle:987654"));
}

// ---------------------------------------------------------------- callbacks and teardown

TEST_F(SessionTest, StoppingFromTheSessionsOwnCallbackIsRefused) {
  Session s(peer_, 3005, 81);
  std::atomic<int> exit_rc{9}, stop_rc{9}, release_rc{9};
  s.host.on_message = [&](const mox_test::HostMessage& msg) {
    if (msg.type == 0 && msg.code == MOX_MSG_ROOM_JOINED) {
      exit_rc = MoxExitRoom(s.handle, 0);
      stop_rc = MoxStop(s.handle, 0);
      release_rc = MoxRelease(s.handle);
    }
  };
  ASSERT_TRUE(s.Enter());
  ASSERT_TRUE(WaitFor([&] { return release_rc.load() != 9; }));
  EXPECT_EQ(-1, exit_rc.load());
  EXPECT_EQ(-1, stop_rc.load());
  EXPECT_EQ(-1, release_rc.load());
  ASSERT_NE(nullptr, s.m());
  EXPECT_TRUE(s.m()->Running());
}

TEST_F(SessionTest, ReleasingARunningSessionStopsItFirst) {
  {
    Session warm(peer_, 3006, 90);
    ASSERT_TRUE(warm.Enter());
  }
  const std::set<int> threads = qv_testing::ThreadIds();
  {
    Session s(peer_, 3006, 91);
    ASSERT_TRUE(s.Enter());
    EXPECT_GT(qv_testing::ThreadsStartedSince(threads), 0u);
    EXPECT_EQ(0, MoxRelease(s.handle));  // no MoxExitRoom before
    EXPECT_EQ(nullptr, ManagerOf(s.handle));
  }
  EXPECT_TRUE(WaitFor([&] { return peer_.stats().stops == 2; }));
  // A joined thread can stay listed for a moment (see qv_testing/threads.h).
  EXPECT_TRUE(qv_testing::WaitForThreadsSince(threads)) << "a session thread outlived it";
}

TEST(SessionSecrets, NoLogLineOfACallHoldsThePasswordSecretOrCustomText) {
  ConferenceConfig config;
  config.secret = kSecret;
  ConferencePeer peer(config);
  ASSERT_TRUE(peer.ok());
  mox_test::MoxLogCapture log(MOX_LOG_LEVEL_TRACE);
  const std::string custom = "private words of the host";
  {
    Session a(peer, 3007, 95);
    Session b(peer, 3007, 96);
    ASSERT_TRUE(a.Enter());
    ASSERT_TRUE(b.Enter());
    ASSERT_TRUE(a.host.WaitFor(0, MOX_MSG_CLIENT_JOINED));
    MoxSendCustomMsg(b.handle, reinterpret_cast<uint8_t*>(const_cast<char*>(custom.data())),
                     static_cast<uint32_t>(custom.size()));
    ASSERT_TRUE(a.host.WaitFor(0, 29));
    MoxExitRoom(a.handle, 0);
    MoxExitRoom(b.handle, 0);
  }
  const auto lines = log.lines();
  ASSERT_GT(lines.size(), 100u);
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find("secret-password")) << line;
    EXPECT_EQ(std::string::npos, line.find(kSecret)) << line;
    EXPECT_EQ(std::string::npos, line.find(custom)) << line;
  }
}

// ---------------------------------------------------------------- reconnection

// The reconnect tests' clock, read by the log sink that notes each attempt.
std::atomic<uint64_t> g_clock_ms{5000000};
std::mutex g_attempts_mutex;
std::vector<uint64_t> g_attempts;

int32_t NoteAttempts(char* text, uint32_t length, void*) {
  if (std::string(text, length).find("ReconnectStsServer reconnectCount") != std::string::npos) {
    std::lock_guard<std::mutex> lock(g_attempts_mutex);
    g_attempts.push_back(g_clock_ms.load());
  }
  return 0;
}

TEST_F(SessionTest, ReconnectionWithTheSwitchOffOnlyLogs) {
  Session s(peer_, 3008, 101);
  ASSERT_TRUE(s.Enter());
  CMoxGoldInfo::Instance().m_bReconnect = 0;
  mox_test::MoxLogCapture log;
  MoxReconEvent lost(3);
  Inject(s.m(), &lost);
  CMoxGoldInfo::Instance().m_bReconnect = 1;
  EXPECT_EQ(MOX_RECONNECT_NONE, s.m()->ReconnectState());
  EXPECT_EQ(1u, log.Count("StartReconnectServer not, Reconnect Switch Close"));
  EXPECT_TRUE(s.m()->SendStream() != nullptr);
}

TEST_F(SessionTest, AttemptsFollowThePeriodUntilTheTimeOut) {
  QV_REQUIRE_PROGRAM("jq");
  std::atomic<int> joins{0};
  peer_.SetHandler([&](ConferencePeer&, const ConferencePeer::Request& r) {
    return r.cmd == MoxJoinReq && joins++ > 0;  // only the first join is answered
  });
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const mox_test::ScopedSetting period(gold.m_uReconnectPeriod, 20);
  const mox_test::ScopedSetting timeout(gold.m_uReconnectTimeout, 45);
  Session s(peer_, 3009, 111);
  ASSERT_TRUE(s.Enter());
  auto m = s.m();
  m->SetClock([] { return g_clock_ms.load(); });
  m->SetSleep([](uint32_t) { g_clock_ms += 500; });
  {
    std::lock_guard<std::mutex> lock(g_attempts_mutex);
    g_attempts.clear();
  }
  const MoxLogCallback saved = mox::LogSink();
  mox::SetLogSink(&NoteAttempts);
  const uint64_t start = g_clock_ms.load();
  MoxReconEvent lost(3);
  Inject(m, &lost);
  const bool gave_up = s.host.WaitFor(1, MOX_ERR_RECONNECT_GAVE_UP, 1, 30);
  mox::SetLogSink(saved);
  ASSERT_TRUE(gave_up);
  std::vector<uint64_t> attempts;
  {
    std::lock_guard<std::mutex> lock(g_attempts_mutex);
    for (uint64_t t : g_attempts) attempts.push_back(t - start);
  }
  EXPECT_EQ((std::vector<uint64_t>{0, 20000, 40000}), attempts);
  EXPECT_EQ(MOX_RECONNECT_FAILED, m->ReconnectState());
  EXPECT_EQ(nullptr, m->SendStream());  // released for the attempts
  ASSERT_TRUE(s.host.WaitFor(0, MOX_MSG_STATISTICS_REPORT));
  const std::string report = s.host.Of(0, MOX_MSG_STATISTICS_REPORT)[0].data;
  EXPECT_EQ("[1,1,3,3]", Jq("[.[0].type, .[0].payload.reconRes, .[0].payload.reconCount, "
                            ".[0].payload.reconScene]",
                            report));
  const uint64_t cost = std::stoull(Jq(".[0].payload.reconCost", report));
  EXPECT_GT(cost, 45000u);
  EXPECT_LE(cost, 45500u);
}

TEST_F(SessionTest, ALostLinkIsJoinedAgainAndReported) {
  QV_REQUIRE_PROGRAM("jq");
  Session s(peer_, 3010, 121);
  ASSERT_TRUE(s.Enter());
  MoxReconEvent lost(3);
  Inject(s.m(), &lost);
  ASSERT_TRUE(s.host.WaitFor(0, MOX_MSG_STATISTICS_REPORT));
  const std::string report = s.host.Of(0, MOX_MSG_STATISTICS_REPORT)[0].data;
  EXPECT_EQ("[1,0,1,\"127.0.0.1\"]",
            Jq("[.[0].type, .[0].payload.reconRes, .[0].payload.reconCount, "
               ".[0].payload.vtmIp]",
               report));
  EXPECT_TRUE(WaitFor([&] { return s.m()->ReconnectState() == MOX_RECONNECT_NONE; }));
  EXPECT_TRUE(WaitFor([&] { return s.m()->SendStream() != nullptr; }));
  EXPECT_EQ(2u, peer_.stats().joins);
  EXPECT_EQ(0u, s.host.Count(1, MOX_ERR_RECONNECT_GAVE_UP));
  // Only the rejoin carries the reconnect flag (tag 83), as the service reads it.
  std::vector<int> flags;
  for (const ConferencePeer::Request& r : peer_.requests()) {
    if (r.cmd == MoxJoinReq) flags.push_back(r.attribute.m_cReconnect);
  }
  EXPECT_EQ((std::vector<int>{0, 1}), flags);
  EXPECT_EQ(1u, peer_.stats().rejoins);
}

// The service takes the flagged rejoin as the same client coming back: the
// others hear REJOIN, not a new JOIN, and report it (type 2).
TEST_F(SessionTest, TheOthersHearALostClientRejoin) {
  QV_REQUIRE_PROGRAM("jq");
  Session a(peer_, 3013, 181), b(peer_, 3013, 182);
  ASSERT_TRUE(a.Enter());
  ASSERT_TRUE(b.Enter());
  MoxReconEvent lost(3);
  Inject(a.m(), &lost);
  ASSERT_TRUE(b.host.WaitFor(0, MOX_MSG_STATISTICS_REPORT));
  EXPECT_EQ("[2,181]", Jq("[.[0].type, .[0].payload.clientId]",
                          b.host.Of(0, MOX_MSG_STATISTICS_REPORT)[0].data));
}

// After a rejoin the client asks the service for the room's clients; the
// answer carries each other client's state as that client last set it
// (microphone, stream mode, media header), read by jq and base64.
TEST_F(SessionTest, ARoomInfoListAnswerCarriesEachClientsState) {
  QV_REQUIRE_PROGRAM("jq");
  QV_REQUIRE_PROGRAM("base64");
  Session a(peer_, 3012, 171), b(peer_, 3012, 172), c(peer_, 3012, 173);
  ASSERT_TRUE(a.Enter());
  ASSERT_TRUE(b.Enter());
  ASSERT_TRUE(c.Enter());
  struct State {
    Session* s;
    uint32_t id;
    bool mute;
    MOX_SUB_STREAM_TYPE mode;
    std::string header;
  } states[] = {
      {&b, 172, false, MOX_SUB_STREAM_MAIN_VIDEO, Header(0x100, 0x3002)},
      {&c, 173, true, static_cast<MOX_SUB_STREAM_TYPE>(5), Header(0x100, 0x2001)},
  };
  std::string expected = "[";
  for (const State& st : states) {
    // In this order on one signalling link: the service has the header and
    // the mode once it passes the microphone state on.
    std::string header = st.header;
    ASSERT_EQ(0, MoxInputData(st.s->handle, reinterpret_cast<uint8_t*>(header.data()), 40, 0,
                              MOX_CLIENT_STREAM_HEADER));
    MoxLocalVideo(st.s->handle, st.mode);
    MoxLocalAudio(st.s->handle, st.mute);
    const auto b64 = qv_testing::RunShell("base64 -w0", header);
    ASSERT_EQ(0, b64.status);
    expected += (expected.size() > 1 ? "," : "") + std::string("[") + std::to_string(st.id) + "," +
                (st.mute ? "1" : "0") + "," + std::to_string(st.mode) + ",\"" + b64.out + "\"]";
  }
  expected += "]";
  auto passed_on = [&](uint32_t id) {
    for (const std::string& t : peer_.json_out()) {
      if (t.find("STATE_CHANGE") != std::string::npos &&
          t.find("\"clientId\":" + std::to_string(id)) != std::string::npos &&
          t.find("\"mute\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return passed_on(172) && passed_on(173); }));

  MoxReconEvent lost(3);
  Inject(a.m(), &lost);
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& t : peer_.json_out()) {
      if (t.find("\"response\":\"ROOM_INFO_LIST\"") != std::string::npos) answer = t;
    }
    return !answer.empty();
  }));
  EXPECT_EQ(expected, Jq("[.data.meta.moreInfo.list[] | [.clientId, .state.mute, "
                         ".state.streamMode, .state.streamHead]] | sort",
                         answer))
      << answer;
}

TEST_F(SessionTest, ARejoinReportIsValidJsonWhateverTheCustomId) {
  QV_REQUIRE_PROGRAM("jq");
  Session s(peer_, 3011, 131);
  ASSERT_TRUE(s.Enter());
  MoxOtherStreamModeEvent rejoin;
  rejoin.m_uClientId = 7;
  rejoin.m_cStreamMode = 1;
  rejoin.m_strCustomId = "a\"b\\c";
  Inject(s.m(), &rejoin);
  ASSERT_EQ(1u, s.host.Count(0, MOX_MSG_STATISTICS_REPORT));
  const std::string report = s.host.Of(0, MOX_MSG_STATISTICS_REPORT)[0].data;
  EXPECT_EQ("[2,7,1,\"a\\\"b\\\\c\"]",
            Jq("[.[0].type, .[0].payload.clientId, .[0].payload.streamMode, "
               ".[0].payload.customId]",
               report));
}

// ---------------------------------------------------------------- speed test

SMoxSpeedTestParams ProbeParams(uint16_t port, uint32_t up, uint32_t down, uint32_t interval) {
  SMoxSpeedTestParams p{};
  p.m_iStsPort = port;
  snprintf(p.m_szStsAddr, sizeof(p.m_szStsAddr), "127.0.0.1");
  p.m_expectedUpBandwidth = up;
  p.m_expectedDownBandwidth = down;
  p.testInterval = interval;
  return p;
}

TEST_F(SessionTest, SpeedTestParameterLimits) {
  const uint16_t port = peer_.dispatcher_port();
  struct Case {
    SMoxSpeedTestParams params;
    int32_t result;
  } cases[] = {
      {ProbeParams(0, 100, 0, 1000), -1},      {ProbeParams(port, 100, 0, 999), -1},
      {ProbeParams(port, 100, 0, 1000), 0},    {ProbeParams(port, 10, 0, 1000), 0},
      {ProbeParams(port, 0, 0, 1000), -1},     {ProbeParams(port, 9, 0, 1000), -1},
      {ProbeParams(port, 0, 9, 1000), -1},     {ProbeParams(port, 12289, 0, 1000), -1},
      {ProbeParams(port, 0, 12289, 1000), -1}, {ProbeParams(port, 12288, 12288, 1000), 0},
  };
  EXPECT_EQ(-1, MoxStartSpeedTest(nullptr));
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.params.m_iStsPort) + " " +
                 std::to_string(c.params.m_expectedUpBandwidth) + " " +
                 std::to_string(c.params.m_expectedDownBandwidth) + " " +
                 std::to_string(c.params.testInterval));
    EXPECT_EQ(c.result, MoxStartSpeedTest(&c.params));
    EXPECT_EQ(c.result == 0, CSpeedTestManager::Instance().Running());
    EXPECT_EQ(0, MoxStopSpeedTest());
  }
  EXPECT_EQ(0, MoxStopSpeedTest());  // nothing running
}

TEST_F(SessionTest, SpeedTestReportsOncePerIntervalAndKeepsTheFirstProbe) {
  CSpeedTestManager& runner = CSpeedTestManager::Instance();
  std::atomic<uint64_t> clock{1000000};
  std::mutex mutex;
  std::vector<uint64_t> reports;
  runner.SetClock([&] { return clock.load(); });
  runner.SetSleep([&](uint32_t ms) { clock += ms; });
  runner.SetReportHook([&] {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(clock.load());
  });
  SMoxSpeedTestParams p = ProbeParams(peer_.dispatcher_port(), 500, 0, 1000);
  const uint64_t start = clock.load();
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size() >= 4;
  }));
  SMoxSpeedTestParams second = ProbeParams(peer_.dispatcher_port(), 800, 0, 2000);
  EXPECT_EQ(-1, MoxStartSpeedTest(&second));
  EXPECT_TRUE(runner.Running());
  EXPECT_EQ(0, MoxStopSpeedTest());
  runner.SetReportHook(nullptr);
  runner.SetClock(&CMoxUtility::GetTimeTick64);
  runner.SetSleep([](uint32_t ms) { CMoxUtility::Sleepcp(ms); });
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t last = start;
  for (uint64_t t : reports) {
    EXPECT_GE(t - last, 1000u);
    EXPECT_LE(t - last, 1050u);
    last = t;
  }
}

// The probe result reaches the host on the speed test's own thread: a stop or
// start from there is refused instead of joining that thread from itself.
TEST_F(SessionTest, SpeedTestStartAndStopFromItsOwnCallbackAreRefused) {
  CSpeedTestManager& runner = CSpeedTestManager::Instance();
  std::atomic<int> from_callback{0};
  std::atomic<int> stop_result{1};
  std::atomic<int> start_result{1};
  runner.SetReportHook([&] {
    if (from_callback.fetch_add(1) != 0) return;
    SMoxSpeedTestParams again = ProbeParams(peer_.dispatcher_port(), 500, 0, 1000);
    start_result = MoxStartSpeedTest(&again);
    stop_result = MoxStopSpeedTest();
  });
  SMoxSpeedTestParams p = ProbeParams(peer_.dispatcher_port(), 500, 0, 1000);
  ASSERT_EQ(0, MoxStartSpeedTest(&p));
  ASSERT_TRUE(WaitFor([&] { return from_callback.load() > 0 && stop_result.load() != 1; }));
  EXPECT_EQ(-1, start_result.load());
  EXPECT_EQ(-1, stop_result.load());
  EXPECT_TRUE(runner.Running());
  EXPECT_EQ(0, MoxStopSpeedTest());
  EXPECT_FALSE(runner.Running());
  runner.SetReportHook(nullptr);
}

}  // namespace
