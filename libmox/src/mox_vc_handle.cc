/*
 * Keeps the attributes of one room session, turns calls into serialized requests and turns server
 * messages into events for the owner. Outgoing calls store their values in m_attr and go through
 * Send and SendMsgFunc to the session reached through m_state. Incoming data enters at MsgHandle,
 * which parses it into m_attr and passes a snapshot to VcHandle. m_knownClients, under its own
 * mutex, records the clients already announced, so that a repeated join or exit is not announced
 * again. Audio and video choices made before entry wait behind two flags until
 * MoxSendClientStateCache sends them.
 */
#include "libmox/src/mox_vc_handle.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/vc_parse.h"
#include "libmox/src/vc_protocol.h"

namespace {

constexpr auto kTypeConference = static_cast<MOX_CLIENT_EVENT_TYPE>(2);
constexpr int32_t kConferenceCode = 39;
constexpr uint64_t kKeyFrameSpacingMs = 200;
constexpr uint32_t kDismissStepMs = 50;
// 60 steps of 50 ms make the 3 seconds that MoxDissolveRoom waits at most.
constexpr int kDismissSteps = 60;
constexpr size_t kCustomMessageMax = 1024;
// The sender's id, at most 1024 bytes of the message, zero-filled.
constexpr size_t kCustomRecord = 1032;
constexpr size_t kForceIFrameRecord = 268;
constexpr uint32_t kTransferCustom = 34;
constexpr uint32_t kTransferKeyFrame = 32;

}  // namespace

// The clock and the sleep are held as callable members, and the code below takes its time from
// them. m_clock has to be set before the body reads m_createTick from it.
CMoxVcHandle::CMoxVcHandle(MoxEventCallback sink, const VcAttribute& attribute, void* manager,
                           std::weak_ptr<CMoxSessionState> state)
    : CMoxHandleBaseNoNet(sink, manager),
      m_attr(attribute),
      m_state(std::move(state)),
      m_clock(&CMoxUtility::GetTimeTick64),
      m_sleep([](uint32_t ms) { usleep(ms * 1000); }) {
  // This replaces whatever session id the caller's attributes carried.
  m_attr.m_strSessionId = "8888";
  m_createTick = m_clock();
}

// Returns a full copy, so the caller can read it without the lock and then call methods that take
// m_attrMutex themselves.
VcAttribute CMoxVcHandle::AttributeCopy() const {
  std::lock_guard<std::mutex> lock(m_attrMutex);
  return m_attr;
}

// Claims a pending change of one client, so that of several events for the same change one is
// acted on. The first call finds the mark at 1, clears it and refreshes `client` with the stored
// state; a second call finds 0 and returns false.
bool CMoxVcHandle::TakeClientMark(uint8_t VcClientInfo::*mark, VcClientInfo* client) {
  std::lock_guard<std::mutex> lock(m_attrMutex);
  for (VcClientInfo& stored : m_attr.m_vecClients) {
    if (stored.m_uClientId != client->m_uClientId) continue;
    if (stored.*mark == 0) return false;
    stored.*mark = 0;
    *client = stored;
    return true;
  }
  // A client that is not stored has no mark to compare, so the caller goes ahead with the copy it
  // already has.
  return true;
}

size_t CMoxVcHandle::KnownClients() const {
  std::lock_guard<std::mutex> lock(m_knownMutex);
  return m_knownClients.size();
}

// The shared pointer keeps the session alive for the length of the send even if the manager drops
// it meanwhile. 0 means the message was handed to a session; what the session's own SendMsg
// returned is not passed on.
int32_t CMoxVcHandle::SendMsgFunc(const char* data, uint32_t length) {
  auto state = m_state.lock();
  std::shared_ptr<CMoxCmdBs> session = state ? state->GetCopyMoxCmdBs() : nullptr;
  if (!session) {
    MOX_LOGE("m_ptrMoxCmdBs is null");
    LogMsgEvent("m_ptrMoxCmdBs is null m_pUser:%p  %s ", m_pUser, state ? "" : "no manager");
    return -1;
  }
  session->SendMsg(data, length);
  return 0;
}

// Stamps the time and serializes under m_attrMutex, then sends after releasing it, so a slow send
// does not block readers of m_attr. `write` runs inside the lock and must not call a method that
// takes m_attrMutex, which is not recursive.
int32_t CMoxVcHandle::Send(const std::function<void(std::string&, const VcAttribute&)>& write) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_lTimeStamp = CMoxUtility::GetCurTick();
    write(text, m_attr);
  }
  return SendMsgFunc(text.data(), static_cast<uint32_t>(text.size()));
}

void CMoxVcHandle::SetNeedSendAudio(bool value) {
  // True means the current audio state still has to reach the server; exchange yields the old
  // value for the log in the same step.
  const bool old = m_bNeedSeedLocalAudio.exchange(value);
  LogMsgEvent("SetNeedSeedLocalAudio old:%d,new:%d", old ? 1 : 0, value ? 1 : 0);
}

void CMoxVcHandle::SetNeedSendVideo(bool value) {
  const bool old = m_bNeedSeedLocalVideo.exchange(value);
  LogMsgEvent("SetNeedSeedLocalVideo old:%d,new:%d", old ? 1 : 0, value ? 1 : 0);
}

void CMoxVcHandle::MoxMuteLocalAudio(bool mute, bool entered) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    // The choice is stored before the entry test, so it is kept for the later send when the room
    // has not been entered.
    m_attr.m_oOwnClient.m_cMute = mute ? 1 : 0;
  }
  if (!entered) {
    SetNeedSendAudio(true);
    LogMsgEvent("bEnterSuc is false, waiting Connected");
    return;
  }
  const int32_t rc = Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcMuteReq(out, a);
  });
  // A failed send raises the flag again, which leaves the state to the next
  // MoxSendClientStateCache.
  SetNeedSendAudio(rc != 0);
}

// Follows the same path as MoxMuteLocalAudio: store, then either defer behind the flag or send and
// let the result set the flag.
void CMoxVcHandle::MoxSendVideoStreamMode(uint8_t stream_mode, bool entered) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_oOwnClient.m_cStreamMode = stream_mode;
    m_attr.m_oOwnClient.m_cStreamModeMark = 1;
  }
  if (!entered) {
    SetNeedSendVideo(true);
    return;
  }
  const int32_t rc = Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcStreamAbilityReq(out, a);
  });
  SetNeedSendVideo(rc != 0);
}

void CMoxVcHandle::MoxSendClientStateCache() {
  LogMsgEvent("MoxSendClientStateCache m_bNeedSeedLocalAudio:%d, m_bNeedSeedLocalVideo:%d",
              m_bNeedSeedLocalAudio.load() ? 1 : 0, m_bNeedSeedLocalVideo.load() ? 1 : 0);
  // The values come from a copy because the two methods called below lock m_attrMutex themselves.
  // Passing true for `entered` makes them send instead of deferring again.
  const VcAttribute a = AttributeCopy();
  if (m_bNeedSeedLocalAudio.load()) {
    MoxMuteLocalAudio(a.m_oOwnClient.m_cMute != 0, true);
    SetNeedSendAudio(false);
  }
  if (m_bNeedSeedLocalVideo.load()) {
    MoxSendVideoStreamMode(a.m_oOwnClient.m_cStreamMode, true);
    SetNeedSendVideo(false);
  }
}

// Sends both states whatever the flags say, unlike MoxSendClientStateCache, which looks at each
// flag first.
void CMoxVcHandle::MoxSendClientState() {
  const VcAttribute a = AttributeCopy();
  MoxMuteLocalAudio(a.m_oOwnClient.m_cMute != 0, true);
  MoxSendVideoStreamMode(a.m_oOwnClient.m_cStreamMode, true);
}

void CMoxVcHandle::MoxSendConnStsResult(const std::string& address, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_strStsAddr = address;
    m_attr.m_sStsPort = port;
  }
  Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcStsConnSucReq(out, a);
  });
  // Audio and video choices that were deferred go out after the connection report.
  MoxSendClientStateCache();
}

void CMoxVcHandle::MoxInviteDev(const SMoxDevInfo& device) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    // The device fields are fixed arrays that may be filled to the last byte without a NUL, so the
    // array size bounds the length.
    m_attr.m_strDevSerial.assign(device.m_szDevSerial,
                                 strnlen(device.m_szDevSerial, sizeof(device.m_szDevSerial)));
    m_attr.m_uChannelNo = device.m_uChannel;
    m_attr.m_sDevStreamType = static_cast<uint16_t>(device.m_sDevStreamType);
    m_attr.m_strToken.assign(device.m_szAuthToken,
                             strnlen(device.m_szAuthToken, sizeof(device.m_szAuthToken)));
  }
  Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcInviteDevReq(out, a);
  });
}

void CMoxVcHandle::MoxScreenShare(bool entered, const std::string& name, uint16_t type) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    // An empty name keeps the one stored earlier, while the type is replaced on each call.
    if (!name.empty()) m_attr.m_strShareName = name;
    m_attr.m_sShareType = type;
    m_attr.m_uScreenShareValue = type;
  }
  if (!entered) {
    // No flag is raised here: the values stay in m_attr, but MoxSendClientStateCache does not send
    // this request.
    LogMsgEvent("VcSessionId is null, need waiting Connected");
    return;
  }
  Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcScreenShareReq(out, a);
  });
}

void CMoxVcHandle::MoxSendStreamHead(bool entered, const std::string& head) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_strStreamHead = head;
    m_attr.m_cStreamHeadSet = 1;
  }
  if (!entered) {
    LogMsgEvent("not enter room success, need waiting Connected");
    return;
  }
  Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcStreamHeadReq(out, a);
  });
}

void CMoxVcHandle::MoxSubRemoteStreams(const uint32_t* clients, uint32_t count, uint8_t stream_type,
                                       bool unsubscribe) {
  // A null `clients` gives an empty list, whatever `count` says.
  const std::vector<uint32_t> list(clients, clients + (clients != nullptr ? count : 0));
  Send([&](std::string& out, const VcAttribute& a) {
    // The pointer into `list` goes into a copy. Stored in m_attr it would dangle once this method
    // returns, and a later serialization could read it.
    VcAttribute copy = a;
    copy.m_pSubList = list.data();
    copy.m_uSubCount = static_cast<uint32_t>(list.size());
    copy.m_cSubStreamType = stream_type;
    copy.m_cUnsubscribe = unsubscribe ? 1 : 0;
    CVcProtocol::Instance().SerializeMoxVcSubRemoteStreamsReq(out, copy);
  });
}

// Blocks the caller until VcHandle sees the answer or 3 seconds pass. It must not run on the
// thread that delivers messages to MsgHandle, or the answer could not be handled while it waits.
void CMoxVcHandle::MoxDissolveRoom() {
  Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcDissolveRoomReq(out, a);
  });
  m_bDismissAnswered = false;
  for (int step = 0; !m_bDismissAnswered.load(); ++step) {
    // The limit is tested before the sleep, so the timeout error is posted after 60 full sleeps.
    if (step == kDismissSteps) {
      LogMsgEvent("3s Can Not Recv DissolveRoom Rsp.");
      MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, 606);
      return;
    }
    m_sleep(kDismissStepMs);
  }
}

int32_t CMoxVcHandle::MoxSendNetQuality(uint32_t up, uint32_t down) {
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_uUpGrade = up;
    m_attr.m_uDownGrade = down;
  }
  return Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcNetworkQualityReq(out, a);
  });
}

void CMoxVcHandle::MoxSendVcTransferRsp(uint32_t sequence, const std::string& message_id) {
  Send([&](std::string& out, const VcAttribute& a) {
    std::string relay;
    // The key-frame answer is built first and then travels as the content of the transfer
    // response. Both use the same locked attributes, and `sequence` ties the answer to its
    // request.
    CVcProtocol::Instance().SerializeMoxVcFIRResponse(relay, a, sequence);
    CVcProtocol::Instance().SerializeMoxVcTransferResponse(out, a, 200, relay, message_id);
  });
}

void CMoxVcHandle::MoxSendVcTransferReq(const std::string& text) {
  std::string relay;
  // If the inner message cannot be built, nothing is sent and no event tells the owner.
  if (!CVcProtocol::Instance().SerializeMoxVcUserDefinedReq(relay, text, 0)) return;
  // The custom text is the host's own content: only its length is logged.
  LogMsgEvent("MoxSendVcTransferReq msg len:%zu", text.size());
  Send([&](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcTransferReq(out, a, relay);
  });
}

int32_t CMoxVcHandle::MoxRoomInfoList() {
  return Send([](std::string& out, const VcAttribute& a) {
    CVcProtocol::Instance().SerializeMoxVcRoomInfoListReq(out, a);
  });
}

// Parses into the shared attributes and takes the snapshot under one lock, then acts on the
// snapshot with the lock released. The release matters because VcHandle can end in Send, which
// takes m_attrMutex again.
void CMoxVcHandle::MsgHandle(const char* data, uint32_t length) {
  if (data == nullptr || length == 0) return;
  VcAttribute message;
  int rc;
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    rc = CVcProtocol::Instance().Userialize(data, length, m_attr);
    // The snapshot is taken before the marks are cleared: VcHandle still sees them, while the next
    // message starts without them and does not report the same change twice. A client mark such as
    // m_cMuteMark is not cleared here and stays set in m_attr.
    message = m_attr;
    // The marks these kinds act on are cleared once acted on.
    if (rc == kVcRead) {
      switch (m_attr.m_uMsgKind) {
        case kVcKindRoomStateChange:
          m_attr.m_cAllMutingMark = 0;
          m_attr.m_cCloudRecordingMark = 0;
          // The test matches the one in VcHandle: without a sharing client no event is posted, so
          // the mark stays for a later message.
          if (m_attr.m_iScreenSharingClientId >= 1) m_attr.m_cScreenShareMark = 0;
          break;
        case kVcKindRoomInfoList:
        case kVcKindRoomInfoTimerSync:
          m_attr.m_cScreenShareMark = 0;
          break;
        case kVcKindNetworkState:
          for (VcClientInfo& c : m_attr.m_vecClients) {
            c.m_cUpGradeMark = 0;
            c.m_cDownGradeMark = 0;
          }
          break;
        default:
          break;
      }
    }
  }
  LogMsgEvent("LWS_CALLBACK_CLIENT_RECEIVE Vc Rsp Time:%u ret:%d",
              static_cast<uint32_t>(m_clock() - m_createTick), rc);
  if (rc == kVcRead) {
    VcHandle(message);
  } else if (rc == kVcNotSupported) {
    LogMsgEvent("Mox LWS_CALLBACK_CLIENT_RECEIVE: not support");
  } else {
    // Any result other than read or not supported is reported to the owner as an error event, and
    // VcHandle is not called.
    MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, 601);
  }
}

void CMoxVcHandle::PostConference(EnEvent kind, const VcAttribute& message) {
  // The event data is the address of a whole VcAttribute with strings and vectors, not a flat
  // record. It points to MsgHandle's local snapshot, so the pointer itself is good until that call
  // returns.
  MessageEvent(kind, &message, sizeof(message), kTypeConference, kConferenceCode);
}

void CMoxVcHandle::PostOtherJoin(const VcAttribute& message, const VcClientInfo& client,
                                 bool listed) {
  MoxOtherJoinEvent event(kMoxEventOtherJoin);
  event.m_uRoomId = message.m_uRoomId;
  event.m_uClientId = client.m_uClientId;
  event.m_cRole = client.m_cRole;
  event.m_strCustomId = client.m_strCustomId;
  event.m_cCltType = client.m_cClientType;
  // Entries of a room list also supply the user name and the stream head; a single join notice
  // leaves those event fields at their defaults.
  if (listed) {
    event.m_cZeroClient = client.m_uClientId == 0 ? 1 : 0;
    event.m_strUserName = client.m_strNickName;
    event.m_strStreamHeader = client.m_strStreamHead;
  }
  {
    std::lock_guard<std::mutex> lock(m_knownMutex);
    // The client is recorded before the event goes out, and the mutex is released first, so a
    // handler that asks for KnownClients sees the new entry and does not deadlock.
    m_knownClients[client.m_uClientId] = message.m_uRoomId;
  }
  PostEvent(&event);
}

void CMoxVcHandle::PostOtherExit(const VcAttribute& message, const VcClientInfo& client,
                                 bool id_only) {
  MoxOtherJoinEvent event(kMoxEventOtherExit);
  event.m_uClientId = client.m_uClientId;
  // When Reconcile finds a client missing it knows nothing but the id, so the other fields keep
  // their defaults.
  if (!id_only) {
    event.m_uRoomId = message.m_uRoomId;
    event.m_cRole = client.m_cRole;
    event.m_strCustomId = client.m_strCustomId;
    event.m_cCltType = client.m_cClientType;
  }
  {
    std::lock_guard<std::mutex> lock(m_knownMutex);
    m_knownClients.erase(client.m_uClientId);
  }
  PostEvent(&event);
}

// Posts one event for each mark set on each client, so a client with both mute and stream mode
// changed yields two. `stream_head` is false for the timer sync, which leaves stream head changes
// out.
void CMoxVcHandle::ClientStateEvents(const VcAttribute& message, bool stream_head) {
  for (const VcClientInfo& c : message.m_vecClients) {
    if (c.m_cMuteMark) {
      MessageEvent(kMoxEventAudioAvailable, &c, sizeof(c), kTypeConference, kConferenceCode);
    }
    if (c.m_cStreamModeMark) {
      MessageEvent(kMoxEventStreamMode, &c, sizeof(c), kTypeConference, kConferenceCode);
    }
    if (stream_head && c.m_cStreamHeadMark) {
      MessageEvent(kMoxEventStreamHead, &c, sizeof(c), kTypeConference, kConferenceCode);
    }
  }
}

bool CMoxVcHandle::Known(uint32_t client) const {
  std::lock_guard<std::mutex> lock(m_knownMutex);
  return m_knownClients.count(client) != 0;
}

// Compares a full room list with the clients already announced and posts the difference. With 1, 2
// and 3 known and 2, 3 and 4 listed, 4 is announced as joined and 1 as gone, while 2 and 3 cause
// no join or exit.
void CMoxVcHandle::Reconcile(const VcAttribute& message, bool timer_sync) {
  const char* name = timer_sync ? "MoxVcRoomInfoTimerSync" : "MoxVcRoomInfoListRsp";
  std::set<uint32_t> absent;
  {
    // The ids are copied out because PostOtherJoin and PostOtherExit take m_knownMutex and change
    // the map.
    std::lock_guard<std::mutex> lock(m_knownMutex);
    for (const auto& entry : m_knownClients) absent.insert(entry.first);
  }
  LogMsgEvent("%s room:%u existCustom:%lu notifyClientInfo:%lu", name, message.m_uRoomId,
              static_cast<unsigned long>(absent.size()),
              static_cast<unsigned long>(message.m_vecClients.size()));
  for (const VcClientInfo& c : message.m_vecClients) {
    // Erasing does two jobs: a result of 1 shows the client was already known, and what remains
    // after the loop is what the list no longer contains.
    if (absent.erase(c.m_uClientId) != 0) continue;
    if (Known(c.m_uClientId)) continue;  // listed twice
    PostOtherJoin(message, c, true);
    LogMsgEvent("%s join client:%d customId:%s", name, static_cast<int>(c.m_uClientId),
                c.m_strCustomId.c_str());
  }
  for (uint32_t id : absent) {
    VcClientInfo gone;
    gone.m_uClientId = id;
    PostOtherExit(message, gone, true);
    LogMsgEvent("%s exit client:%d customId:%s", name, static_cast<int>(id), "");
  }
  // State events follow the joins, so the owner has heard of a new client before its mute or
  // stream mode arrives.
  ClientStateEvents(message, !timer_sync);
  if (message.m_cScreenShareMark) PostConference(kMoxEventRoomStateChange, message);
}

void CMoxVcHandle::Transfer(const VcAttribute& message) {
  // A custom message is turned into a fixed-size record for the owner and gets no response from
  // here.
  if (message.m_uTransferType == kTransferCustom) {
    const std::string& payload = message.m_strCustomPayload;
    LogMsgEvent("MOX_CMD_CUSTOM_MSG, clientId:%llu, size:%lu",
                static_cast<unsigned long long>(message.m_uCustomSenderId),
                static_cast<unsigned long>(payload.size()));
    uint8_t record[kCustomRecord] = {};
    const uint32_t sender = message.m_uCustomSenderId;
    // The id takes bytes 0 to 3 in host byte order and the message starts at byte 4.
    memcpy(record, &sender, 4);
    // A longer message is cut: of 1500 bytes the first 1024 are passed on. The record carries no
    // length, so the zero fill marks where a shorter text ends.
    memcpy(record + 4, payload.data(), std::min(payload.size(), kCustomMessageMax));
    MessageEvent(kMoxEventMessage, record, sizeof(record), MOX_CLIENT_EVENT_NOTIFY, 29);
    return;
  }
  if (message.m_uTransferType != kTransferKeyFrame) return;
  const uint64_t now = m_clock();
  LogMsgEvent("MOX_CMD_FORCE_I_FRAME, streamType:%d, interval:%llu",
              static_cast<int>(message.m_uReqStreamType),
              static_cast<unsigned long long>(m_bKeyFrameSeen ? now - m_lastKeyFrameTick : 0));
  // Limits key-frame requests to one per 200 ms. After one at 0 ms, one at 150 is dropped without
  // a response and one at 210 passes, because a dropped request does not move m_lastKeyFrameTick.
  // The seen flag lets the first request through whatever the clock reads.
  if (m_bKeyFrameSeen && now - m_lastKeyFrameTick < kKeyFrameSpacingMs) return;
  m_bKeyFrameSeen = true;
  m_lastKeyFrameTick = now;
  // The record is 268 / 4 = 67 words, all zero but word 1 and the last, word 66, which holds the
  // requested stream type.
  uint32_t record[kForceIFrameRecord / 4] = {};
  record[1] = 1;
  record[kForceIFrameRecord / 4 - 1] = message.m_uReqStreamType;
  MessageEvent(kMoxEventMessage, record, sizeof(record), MOX_CLIENT_EVENT_NOTIFY, 2);
  // The response goes out after the owner has been given the event, and carries the sequence and
  // text of the request.
  MoxSendVcTransferRsp(message.m_uSequence, message.m_strTransferText);
}

// Turns one parsed message into events, calling on m_knownClients for joins and exits. It reads
// the snapshot alone, so the attributes cannot change under it while handlers run.
void CMoxVcHandle::VcHandle(const VcAttribute& m) {
  switch (m.m_uMsgKind) {
    case kVcKindStateChange:
      ClientStateEvents(m, true);
      break;
    case kVcKindJoin:
    case kVcKindRejoin: {
      const VcClientInfo& c = m.m_oJoinClient;
      const bool rejoin = m.m_uMsgKind == kVcKindRejoin;
      LogMsgEvent(rejoin ? "MoxOtherRejoinNotify room:%u client:%u userId:%s"
                         : "MoxOtherJoinNotify room:%u client:%u userId:%s",
                  m.m_uRoomId, c.m_uClientId, c.m_strCustomId.c_str());
      // A rejoin of a known client is reported as a stream mode event, since the owner already has
      // that client. An unknown one is announced as a join, and a plain join of a known client
      // posts nothing.
      if (rejoin && Known(c.m_uClientId)) {
        MoxOtherStreamModeEvent event;
        event.m_uClientId = c.m_uClientId;
        event.m_cStreamMode = c.m_cStreamMode;
        event.m_strCustomId = c.m_strCustomId;
        PostEvent(&event);
      } else if (!Known(c.m_uClientId)) {
        PostOtherJoin(m, c, false);
      }
      break;
    }
    case kVcKindExit: {
      const VcClientInfo& c = m.m_oExitClient;
      LogMsgEvent("MoxOtherExitNotify room:%u client:%u userId:%s", m.m_uRoomId, c.m_uClientId,
                  c.m_strCustomId.c_str());
      // An exit is posted for announced clients alone, so a repeated notice has no effect.
      if (Known(c.m_uClientId)) PostOtherExit(m, c, false);
      break;
    }
    case kVcKindList:
      for (const VcClientInfo& c : m.m_vecClients) {
        // This list can add clients but removes none; removal by absence is left to Reconcile.
        if (!Known(c.m_uClientId)) PostOtherJoin(m, c, true);
      }
      ClientStateEvents(m, true);
      break;
    case kVcKindReconnect:
      // Once a moved-out directive has set this flag, a reconnect message no longer makes the
      // client ask for its place in the room again.
      if (m_bRepeatJoin.load()) {
        LogMsgEvent("Not Send Msg VcReconnected,m_bRepeatJoin = ture.");
      } else {
        LogMsgEvent("Send Msg VcReconnected,m_bRepeatJoin = false.");
        Send([](std::string& out, const VcAttribute& a) {
          CVcProtocol::Instance().SerializeMoxReconnectReq(out, a);
        });
      }
      break;
    case kVcKindMuteAllRsp:
      PostConference(kMoxEventMuteAllRsp, m);
      break;
    case kVcKindMoveOutRsp:
      PostConference(kMoxEventMoveOutRsp, m);
      break;
    case kVcKindMoveOutDirective:
      // Set before the owner hears of the move, so a reconnect message handled from then on finds
      // it.
      m_bRepeatJoin = true;
      LogMsgEvent("MoxVcMovedOutNtf :%u %llu", m.m_uRoomId,
                  static_cast<unsigned long long>(m.m_uClientId));
      PostConference(kMoxEventOtherClientMove, m);
      break;
    case kVcKindScreenShareRsp:
      PostConference(kMoxEventScreenShareResult, m);
      break;
    case kVcKindScreenShare:
      LogMsgEvent("MoxVcScreenShareNtf room:%u value:%u", m.m_uRoomId,
                  static_cast<unsigned>(m.m_iDirectiveValue));
      PostConference(kMoxEventScreenShareEnd, m);
      break;
    case kVcKindRoomStateChange:
      LogMsgEvent(
          "MoxVcRoomStateChangeNtf room:%u mute: %d state: %d, rec: %d, state: %d, screen: %d "
          "state: %d",
          m.m_uRoomId, m.m_cAllMutingMark, m.m_cAllMuting, m.m_cCloudRecordingMark,
          m.m_cCloudRecording, m.m_cScreenShareMark, m.m_iScreenSharingEnable);
      if (m.m_cAllMutingMark) PostConference(kMoxEventAllMuting, m);
      if (m.m_cCloudRecordingMark) PostConference(kMoxEventCloudRecording, m);
      // The sharing event depends on a sharing client id of at least 1, not on the mark, which is
      // merely logged.
      if (m.m_iScreenSharingClientId >= 1) PostConference(kMoxEventRoomStateChange, m);
      break;
    case kVcKindInviteDevRsp:
      LogMsgEvent("MoxVcInviteDevRsp room:%u", m.m_uRoomId);
      PostConference(kMoxEventInviteDev, m);
      break;
    case kVcKindMuteSelfRsp:
      LogMsgEvent("MoxVcMuteSelfRsp room:%u", m.m_uRoomId);
      PostConference(kMoxEventOpenMicResult, m);
      break;
    case kVcKindNetworkState:
      for (const VcClientInfo& c : m.m_vecClients) {
        // Clients without a changed grade are skipped; for the others both grades are sent, even
        // if one of them changed.
        if (!c.m_cUpGradeMark && !c.m_cDownGradeMark) continue;
        MoxNetQualityInfo info;
        info.m_uUpGrade = c.m_cUpGrade;
        info.m_uDownGrade = c.m_cDownGrade;
        info.m_uClientId = c.m_uClientId;
        MessageEvent(kMoxEventNetQuality, &info, sizeof(info), kTypeConference, kConferenceCode);
      }
      break;
    case kVcKindDismissRoomRsp:
      LogMsgEvent("Send Dismiss Room SUC");
      // Releases MoxDissolveRoom, which polls this flag from its own thread every 50 ms.
      m_bDismissAnswered = true;
      break;
    case kVcKindTransfer:
      Transfer(m);
      break;
    case kVcKindRoomInfoList:
      // Joins and exits are posted before the list event, so the owner's view of the members is
      // current when the list arrives.
      Reconcile(m, false);
      PostConference(kMoxEventRoomInfoList, m);
      break;
    case kVcKindRoomInfoTimerSync:
      // The periodic sync posts the differences but no list event.
      Reconcile(m, true);
      break;
    default:
      break;
  }
}
