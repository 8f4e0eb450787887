// The session's event sink and its room events: clients joining, leaving and
// joining again, their media headers, stream modes and audio state, the
// room's screen sharer and the own share, invitations, microphone answers,
// network quality and volume reports, and the host's subscriptions.
#include <string.h>

#include <algorithm>
#include <vector>

#include "libmox/src/mox_audio_mixer.h"
#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_manager.h"
#include "libmox/src/mox_streams.h"
#include "libmox/src/mox_sys_tsm.h"
#include "libmox/src/mox_vc_handle.h"

namespace {

// Handles of the sessions post their events to EventHandle, which finds the registered session,
// holds a reference to it and lets Dispatch pick a handler by event number. The room handlers
// bring three things into line: the table of joined clients, the host's subscriptions by client
// id, and the receive, send and mixer objects. They then tell the host through MessageHandle or
// CallData. The tables have separate mutexes, held for short blocks and released before the host
// or a subscription method is called, because those methods lock again. Subscription changes end
// in SendSubscription, which picks the session that carries them.
constexpr int32_t kResultOk = 200;

// Returns the event's payload as a Record, or null when there is none or its length differs from
// sizeof(Record). The length is the one check made, so the caller must already know from the event
// number that this is a MoxMessageEvent. The record stays the poster's; handlers that change it
// work on a copy.
template <class Record>
const Record* RecordOf(const MoxEvent* event) {
  const auto* m = static_cast<const MoxMessageEvent*>(event);
  return m->m_pData != nullptr && m->m_uLength == sizeof(Record)
             ? static_cast<const Record*>(m->m_pData)
             : nullptr;
}

// The limit counts bytes, not characters, and a shorter text comes back whole.
std::string Cut(const std::string& s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

// Copies at most size - 1 bytes and ends them with a zero: a 100-byte text in a 64-byte field
// keeps 63 bytes. The size must be at least 1, since size - 1 would wrap around at 0.
void CopyText(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

// The user pointer is compared with SinkUser() of the registered sessions and never dereferenced,
// so an event that arrives after its session left the registry is dropped instead of running on a
// destroyed object. The comparison works because handles post the same base-class pointer that
// SinkUser() returns.
void CMoxManager::EventHandle(MoxEvent* event, void* user) {
  if (event == nullptr || user == nullptr) return;
  // Only a registered session gets events; the reference keeps it alive
  // while its handler runs.
  std::shared_ptr<CMoxManager> self = CMoxGoldInfo::Instance().Registry().FindIf(
      [user](const std::shared_ptr<CMoxManager>& m) { return m && m->SinkUser() == user; });
  if (!self) return;
  self->Dispatch(event);
}

// The casts below are unchecked: the event number alone decides which struct the event is taken
// for, so a poster must send exactly the struct its case expects.
void CMoxManager::Dispatch(MoxEvent* event) {
  // On the number: kinds without a name of their own (13) take a case too.
  switch (static_cast<uint32_t>(event->m_eEvent)) {
    case kMoxEventMessage: {
      auto* m = static_cast<MoxMessageEvent*>(event);
      MessageHandle(m->m_eType, m->m_iCode, m->m_pData, m->m_uLength);
      break;
    }
    case kMoxEventSendDataToUser:
      SendDataToUser(*static_cast<MoxStreamDataEvent*>(event));
      break;
    case kMoxEventConnectVtm:
      if (const auto* a = RecordOf<StsAttribute>(event)) ConnectVtm(*a);
      break;
    case kMoxEventConnectSts:
      ConnectStsServer(*static_cast<MoxMessageEvent*>(event));
      break;
    case kMoxEventSetLocalTransferType:
      SetLocalTransferType(static_cast<MoxTransferType*>(event)->m_uTransferType);
      break;
    case kMoxEventSetQosType:
      SetQosType(*static_cast<MoxQosType*>(event));
      break;
    case kMoxEventUpdateStatus:
      UpdateStatus(static_cast<MoxUpdateStatusEvent*>(event)->m_uStatus);
      break;
    case kMoxEventCreateRoomSuc:
    case kMoxEventJoinRoomSuc:
      // Both kinds carry the same data; the flag keeps creating and joining apart for the handler.
      RoomSucEvent(*static_cast<MoxCreatUdpEvent*>(event), event->m_eEvent == kMoxEventJoinRoomSuc);
      break;
    case kMoxEventLogMsg: {
      auto* e = static_cast<MoxLogMsgEvent*>(event);
      // The length goes along with the text, so the text need not end with a zero.
      LogInfo("%.*s", static_cast<int>(e->m_uLength), e->m_pText);
      break;
    }
    case kMoxEventStatusNotify:
      UpdateStatus(kMoxStatusServer);
      break;
    case kMoxEventOtherJoin:
      OtherClientJoinDeal(*static_cast<MoxOtherJoinEvent*>(event));
      break;
    case kMoxEventOtherExit:
      OtherClientExitDeal(*static_cast<MoxOtherJoinEvent*>(event));
      break;
    case 13:  // a client's record from the conference session
      if (!m_ptrMoxVcHandle || !GetCopyMoxCmdBs()) {
        LogError("m_ptrMoxVcHandle is NULL");
      } else if (RecordOf<VcAttribute>(event) == nullptr) {
        LogError("OtherClientInfoDeal failed");
      }
      break;
    case kMoxEventOtherStat:
      if (const auto* s = RecordOf<SMoxClientStat>(event)) {
        LogInfo("OtherClientStatDeal clientid: %d volume: %d", s->m_uClientId, s->m_cVolume);
        SMoxClientStat copy = *s;
        MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_STAT, &copy, sizeof(copy));
      } else {
        LogError("OtherClientStatDeal failed");
      }
      break;
    case kMoxEventStreamMode:
    case kMoxEventStreamHead:
    case kMoxEventAudioAvailable: {
      const auto* c = RecordOf<VcClientInfo>(event);
      if (c == nullptr) {
        LogError("EventType :%d, record invalid", static_cast<int>(event->m_eEvent));
        break;
      }
      // A copy, because the handlers clear marks in it and TakeMark may refresh it from the stored
      // entry, while the record in the event is const and belongs to the poster.
      VcClientInfo client = *c;
      if (event->m_eEvent == kMoxEventStreamMode) StreamModeDeal(client);
      if (event->m_eEvent == kMoxEventStreamHead) StreamHeadDeal(client);
      if (event->m_eEvent == kMoxEventAudioAvailable) AudioAvailableDeal(client);
      break;
    }
    case kMoxEventRoomStateChange:
      // A missing or wrongly sized record is passed on as null here and in the next cases; each of
      // these handlers has its own answer to that.
      RoomStateChange(RecordOf<VcAttribute>(event));
      break;
    case kMoxEventScreenShareResult:
      ScreenShareResult(RecordOf<VcAttribute>(event));
      break;
    case kMoxEventInviteDev:
      InviteDevDeal(RecordOf<VcAttribute>(event));
      break;
    case kMoxEventOpenMicResult:
      OpenMicResultDeal(RecordOf<VcAttribute>(event));
      break;
    case kMoxEventOtherClientMove:
      OtherClientMove(RecordOf<VcAttribute>(event));
      break;
    case kMoxEventScreenShareEnd: {
      // With the flag cleared first, a later successful share counts as a new start and is
      // reported to the host again.
      m_bSelfIsSharing = 0;
      SMoxShareResult r{3, 0};
      MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_RESULT, &r, sizeof(r));
      break;
    }
    // Accepted without action; the case keeps this kind away from the error line of the default.
    case kMoxEventQuality:
      break;
    case kMoxEventNetQuality:
      if (const auto* q = RecordOf<MoxNetQualityInfo>(event)) {
        LogInfo("NetQualityReport clientId:%d,upQuality:%d,downQuality:%d", q->m_uClientId,
                q->m_uUpGrade, q->m_uDownGrade);
        SMoxClientNetQuality r{q->m_uClientId, q->m_uUpGrade, q->m_uDownGrade};
        MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_NET_QUALITY, &r, sizeof(r));
      } else {
        LogError("NetQualityReport failed");
      }
      break;
    case kMoxEventReconnect:
      StartReconnectServer(static_cast<MoxReconEvent*>(event));
      break;
    case kMoxEventCreateRoomDetect:
      CreateRoomDetect(*static_cast<MoxCreatUdpEvent*>(event));
      break;
    case kMoxEventTransferTypeDetect:
      TransferTypeDetect(*static_cast<MoxQosType*>(event));
      break;
    case kMoxEventVoiceVolume:
      StatisticVoiceVolume();
      break;
    case kMoxEventNetworkQuality:
      StatisticNetworkQuality();
      break;
    case kMoxEventCreateStreamChannel:
      CreateStreamChannel(*static_cast<MoxCreatUdpEvent*>(event));
      break;
    case kMoxEventOtherStreamMode:
      OtherClientRejoinDeal(*event);
      break;
    case kMoxEventRoomInfoList:
      UpdateRoomInfoList(RecordOf<VcAttribute>(event));
      break;
    default:
      LogError("EventType :%d, is not support!", static_cast<int>(event->m_eEvent));
      break;
  }
}

// The stored or given header of a client, as handed up: system format RTP,
// PCM audio when the mixer mixes; the default header when the given one
// names no video or no audio codec.
std::string CMoxManager::HeaderForClient(const std::string& given, uint32_t client_id,
                                         const char* from) {
  const bool mix = CMoxGoldInfo::Instance().GetAudioMix();
  if (given.size() == kMoxMediaHeaderSize) {
    // Reads a little-endian 16-bit field. The casts to uint8_t matter where char is signed: a byte
    // of 0x80 would otherwise extend its sign and fill the high byte with ones.
    const auto word = [&](size_t at) {
      return static_cast<uint16_t>(static_cast<uint8_t>(given[at]) |
                                   static_cast<uint8_t>(given[at + 1]) << 8);
    };
    // Both codec fields must be non-zero, else the whole header is replaced by the default and not
    // patched field by field.
    if (word(10) != 0 && word(12) != 0) {
      std::string h = given;
      h[8] = 4;
      h[9] = 0;
      if (mix) {
        // Stored low byte first, so the audio field reads back as 0x7001. Without mixing the
        // client's own audio codec stays in place.
        h[12] = 0x01;
        h[13] = 0x70;
        LogInfo("Not Public MOX_CLIENT_DATA_STREAM_HEADER %s audio_format m_uClientId:%d", from,
                client_id);
      }
      return h;
    }
  }
  LogInfo("Public MOX_CLIENT_DATA_STREAM_HEADER m_uClientId:%d", client_id);
  return m_strDefaultHeader;
}

void CMoxManager::SetShareClient(uint32_t id) {
  // A new sharer's header goes up under id 0 only with the share's next
  // subscription, which forgets the last one given.
  m_uMoxJoinScreenShareId = id;
  // Without a receive stream only the stored id changes.
  if (auto recv = RecvStream()) recv->SetScreenShareClientId(id);
}

// Client id 0 stands for the room's screen share, with the sharer in m_uShareClientId, and is
// announced as a share state instead of a join. Stream type 1 ends after handing up the header,
// without table entry or notice. Type 2 stores the header but does not hand it up here; there it
// goes up for subscribed clients, as in StreamHeadDeal.
void CMoxManager::OtherClientJoinDeal(const MoxOtherJoinEvent& e) {
  SMoxClientJoinInfo info{};
  info.m_uRoomId = e.m_uRoomId;
  info.m_uClientId = e.m_uClientId;
  CopyText(info.m_sCustomId, sizeof(info.m_sCustomId), Cut(e.m_strCustomId, 255));
  CopyText(info.m_szUserName, sizeof(info.m_szUserName), Cut(e.m_strUserName, 63));
  info.m_sStreamType = e.m_sStreamType;
  info.m_iCltType = e.m_cCltType;
  const uint32_t mode = m_enStreamType.load();
  LogInfo("OtherClientJoinDeal %u m_enStreamType:%d m_strCustomId:%s, m_szUserName:%s",
          e.m_uClientId, mode, info.m_sCustomId, info.m_szUserName);
  if (mode != 2) m_uRemoteClientId = e.m_uClientId;
  // The check comes before the table is touched, so without a data callback the client is neither
  // recorded nor announced.
  if (m_pDataCb.load() == nullptr) {
    LogError("m_pDataCb is NULL, please set MsgCallBack");
    return;
  }
  const std::string header = HeaderForClient(e.m_strStreamHeader, e.m_uClientId, "join");
  if (mode == 1) {
    CallData(MOX_CLIENT_DATA_STREAM_HEADER, reinterpret_cast<const uint8_t*>(header.data()),
             static_cast<uint32_t>(header.size()), e.m_uClientId);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    auto it = m_mapClients.find(e.m_uClientId);
    if (it == m_mapClients.end()) {
      MoxOtherInfoEvent entry;
      entry.m_uRoomId = e.m_uRoomId;
      entry.m_uClientId = e.m_uClientId;
      entry.m_sStreamType = e.m_sStreamType;
      entry.m_uShareClientId = e.m_uShareClientId;
      entry.m_strUserName = e.m_strUserName;
      entry.m_strStreamHeader = header;
      entry.m_strCustomId = e.m_strCustomId;
      entry.m_cCltType = e.m_cCltType;
      m_mapClients.emplace(e.m_uClientId, std::move(entry));
    } else {
      // A client that joins again keeps its stored names and extension; the header and the room,
      // stream and share values are replaced. The extension reaches the host from here, as the
      // join event is not asked for one.
      it->second.m_sStreamType = e.m_sStreamType;
      it->second.m_uRoomId = e.m_uRoomId;
      it->second.m_uShareClientId = e.m_uShareClientId;
      it->second.m_strStreamHeader = header;
      CopyText(info.m_szExtension, sizeof(info.m_szExtension), it->second.m_strExtension);
    }
  }
  if (mode != 2) {
    CallData(MOX_CLIENT_DATA_STREAM_HEADER, reinterpret_cast<const uint8_t*>(header.data()),
             static_cast<uint32_t>(header.size()), e.m_uClientId);
  }
  if (e.m_uClientId != 0) {
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_JOINED, &info, sizeof(info));
  } else {
    SetShareClient(e.m_uShareClientId);
    SMoxShareState s{e.m_uShareClientId, 1};
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_STATE, &s, sizeof(s));
  }
  if (m_ptrMoxVcHandle) {
    // What the conference session already knows of the client applies at once.
    VcAttribute known = m_ptrMoxVcHandle->AttributeCopy();
    // This must follow the insertion above: the three handlers ignore a client that is not in the
    // table. They take the marks, so a later event with the same marks does not repeat the work.
    for (VcClientInfo& c : known.m_vecClients) {
      if (c.m_uClientId != e.m_uClientId) continue;
      if (c.m_cStreamHeadMark) StreamHeadDeal(c);
      if (c.m_cStreamModeMark) StreamModeDeal(c);
      if (c.m_cMuteMark) AudioAvailableDeal(c);
    }
  }
}

void CMoxManager::OtherClientExitDeal(const MoxOtherJoinEvent& e) {
  LogInfo("OtherClientExitDeal start, clientId:%d", e.m_uClientId);
  auto recv = RecvStream();
  if (!recv) {
    LogError("m_pMoxRvStream is NULL");
    return;
  }
  // Without a stream kind the call covers the client as a whole, unlike the calls in the
  // subscription methods, which name one.
  if (m_enStreamType.load() == 2) recv->DelRecvQos(e.m_uClientId);
  // A client that comes back under the same id must not be measured against the header given for
  // its earlier stay.
  ForgetGivenHeader(e.m_uClientId);
  SMoxClientJoinInfo info{};
  info.m_uRoomId = e.m_uRoomId;
  info.m_uClientId = e.m_uClientId;
  CopyText(info.m_sCustomId, sizeof(info.m_sCustomId), Cut(e.m_strCustomId, 255));
  CopyText(info.m_szUserName, sizeof(info.m_szUserName), Cut(e.m_strUserName, 63));
  info.m_sStreamType = e.m_sStreamType;
  info.m_iCltType = e.m_cCltType;
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    auto it = m_mapClients.find(e.m_uClientId);
    if (it != m_mapClients.end()) {
      // Read before the erase, since the entry is the source of the extension in the notice.
      CopyText(info.m_szExtension, sizeof(info.m_szExtension), it->second.m_strExtension);
      m_mapClients.erase(it);
    }
  }
  LogInfo("OtherClientExitDeal %u m_enStreamType:%d sharedid:%d m_strCustomId:%s, m_szUserName:%s",
          e.m_uClientId, m_enStreamType.load(), e.m_uShareClientId, info.m_sCustomId,
          info.m_szUserName);
  if (e.m_uClientId != 0) {
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_LEFT, &info, sizeof(info));
  } else {
    // Id 0 leaving means the share is over: the sharer id and the share subscription are dropped
    // locally, while the notice still names the former sharer from the event.
    SetShareClient(0);
    ClearSubShare();
    SMoxShareState s{e.m_uShareClientId, 0};
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_STATE, &s, sizeof(s));
  }
}

// Renews what the host had subscribed for a client whose stream came back. Video and share are
// looked up separately, because a sharer can have both: its video under its own id and its share
// under 0.
void CMoxManager::OtherClientRejoinDeal(const MoxEvent& event) {
  const auto& e = static_cast<const MoxOtherStreamModeEvent&>(event);
  const uint32_t sharer = m_uMoxJoinScreenShareId.load();
  LogInfo("OtherClientRejoinDeal %u m_sStreamMode:%d m_uMoxJoinScreenShareId:%d", e.m_uClientId,
          e.m_cStreamMode, sharer);
  MOX_SUB_STREAM_TYPE kind = MOX_SUB_STREAM_NONE;
  bool share_sub = false;
  {
    // Both answers are copied out under the lock, since MoxSubRemoteStreams takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_subMutex);
    auto it = m_mapSubs.find(e.m_uClientId);
    if (it != m_mapSubs.end()) kind = it->second;
    share_sub = m_mapSubs.count(0) != 0;
  }
  // A stream mode of 0 renews no video subscription, but the share below is still looked at and
  // the report still sent.
  if (kind != MOX_SUB_STREAM_NONE && e.m_cStreamMode > 0) {
    LogInfo("OtherClientRejoinDeal subvideo clientId:%d, streamType:%d", e.m_uClientId, kind);
    MoxSubRemoteStreams(&e.m_uClientId, 1, kind, true);
  }
  // 0 means that nobody shares, so it must not match a client id of 0.
  if (sharer != 0 && sharer == e.m_uClientId) {
    if (share_sub) {
      LogInfo("OtherClientRejoinDeal subshare clientId:%d, streamType:%d", e.m_uClientId,
              MOX_SUB_STREAM_SCREEN_SHARE);
      const uint32_t zero = 0;
      MoxSubRemoteStreams(&zero, 1, MOX_SUB_STREAM_SCREEN_SHARE, true);
    } else {
      LogInfo("OtherClientRejoinDeal subshare not exist");
    }
  }
  MoxJson::Value payload;
  payload["clientId"] = e.m_uClientId;
  payload["streamMode"] = e.m_cStreamMode;
  payload["customId"] = e.m_strCustomId;
  SendStatisticsReport(2, payload, "OtherClientRejoinDeal");
}

// The conference session keeps a client's marks in its stored entry and
// every later message of the room carries them: an event whose mark an
// earlier event took (a mute change after a header change) is not acted on
// again, and one that is acts on the entry as it is now.
bool CMoxManager::TakeMark(uint8_t VcClientInfo::*mark, VcClientInfo& c) {
  c.*mark = 0;
  // Without a conference session there is no stored entry to ask, and the event's own copy is
  // acted on.
  return !m_ptrMoxVcHandle || m_ptrMoxVcHandle->TakeClientMark(mark, &c);
}

void CMoxManager::StreamModeDeal(VcClientInfo& c) {
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // The table is checked before the mark is taken. A mark of a client that has not joined yet
    // stays in the conference session, and OtherClientJoinDeal applies it later; taking it here
    // would lose the change.
    if (m_mapClients.count(c.m_uClientId) == 0) {
      MOX_LOGD("StreamModeDeal cannot find clientId:%d", c.m_uClientId);
      return;
    }
  }
  if (!TakeMark(&VcClientInfo::m_cStreamModeMark, c)) return;
  bool need_change = false;
  {
    std::lock_guard<std::mutex> lock(m_subMutex);
    auto it = m_mapSubs.find(c.m_uClientId);
    // A host on the small video is moved to the main one when the client reports mode 1. For
    // example, a subscription {7: small} becomes {7: main}; a client the host did not subscribe to
    // is left alone and just reported.
    if (it != m_mapSubs.end() && it->second == MOX_SUB_STREAM_SMALL_VIDEO && c.m_cStreamMode == 1) {
      need_change = true;
    }
  }
  if (need_change) {
    // The old kind goes first: the table holds one kind per id and unsubscribing erases the entry
    // whatever its kind, so the reverse order would leave no record of the main video.
    MoxSubRemoteStreams(&c.m_uClientId, 1, MOX_SUB_STREAM_SMALL_VIDEO, false);
    MoxSubRemoteStreams(&c.m_uClientId, 1, MOX_SUB_STREAM_MAIN_VIDEO, true);
  }
  LogInfo("StreamModeDeal needChange:%d %d", need_change ? 1 : 0, c.m_uClientId);
  SMoxClientState s{c.m_uClientId, c.m_cStreamMode};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_STREAM_MODE, &s, sizeof(s));
}

void CMoxManager::StreamHeadDeal(VcClientInfo& c) {
  if (m_pDataCb.load() == nullptr) LogError("m_pDataCb is invalid!");
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // As in StreamModeDeal, a client that has not joined keeps its mark for the join handler.
    if (m_mapClients.count(c.m_uClientId) == 0) return;
  }
  if (!TakeMark(&VcClientInfo::m_cStreamHeadMark, c)) return;
  const std::string header = HeaderForClient(c.m_strStreamHead, c.m_uClientId, "head");
  bool subscribed;
  {
    std::lock_guard<std::mutex> lock(m_subMutex);
    subscribed = m_mapSubs.count(c.m_uClientId) != 0;
  }
  // The header goes up at once just for a subscribed client and while m_bSendHeader is set;
  // otherwise it is merely stored below.
  const bool send = subscribed && m_bSendHeader.load();
  LogInfo("StreamHeadDeal client:%u needSend:%d", c.m_uClientId, send ? 1 : 0);
  if (send) GiveHeader(header, c.m_uClientId);
  const uint32_t room = m_uRoomId.load();
  std::lock_guard<std::mutex> lock(m_clientMutex);
  // The entry under the room id holds the latest header of whichever client sent one. It is
  // created on first use and is not a joined client, which matters to code that walks the table.
  auto r = m_mapClients.find(room);
  if (r == m_mapClients.end()) {
    MoxOtherInfoEvent entry;
    entry.m_uRoomId = room;
    entry.m_uClientId = room;
    r = m_mapClients.emplace(room, std::move(entry)).first;
    LogInfo("StreamHeadDeal on roomId, client: %u m_enStreamType:%d", c.m_uClientId,
            m_enStreamType.load());
  }
  r->second.m_strStreamHeader = header;
  auto it = m_mapClients.find(c.m_uClientId);
  // The lock was released since the check at the top, so the client may have left meanwhile; it
  // then gets a new entry with nothing but the ids and the header.
  if (it == m_mapClients.end()) {
    MoxOtherInfoEvent entry;
    entry.m_uRoomId = room;
    entry.m_uClientId = c.m_uClientId;
    entry.m_strStreamHeader = header;
    m_mapClients.emplace(c.m_uClientId, std::move(entry));
    LogInfo("StreamHeadDeal but client not joined, client: %u m_enStreamType:%d", c.m_uClientId,
            m_enStreamType.load());
    return;
  }
  it->second.m_strStreamHeader = header;
}

void CMoxManager::AudioAvailableDeal(VcClientInfo& c) {
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_mapClients.count(c.m_uClientId) == 0) return;
  }
  if (!TakeMark(&VcClientInfo::m_cMuteMark, c)) return;
  const bool muted = c.m_cMute != 0;
  // The mixer's client list and the audio subscription change together, so that a muted client is
  // neither mixed nor received.
  if (auto mixer = GetAudioMixer()) {
    if (muted) {
      mixer->DeleteClient(c.m_uClientId);
    } else {
      mixer->AddClient(c.m_uClientId);
    }
  }
  // Goes through SubscribeOne, so the audio state is not entered in the subscription table and
  // UpdateRoomInfoList does not renew it.
  SubscribeOne(c.m_uClientId, MOX_SUB_STREAM_AUDIO, !muted);
  LogInfo("AudioAvailableDeal m_uClientId:%d mute:%d", c.m_uClientId, muted ? 1 : 0);
  // The value tells whether audio is available, the reverse of the mute flag: muted gives 0.
  SMoxClientState s{c.m_uClientId, muted ? 0u : 1u};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_AUDIO, &s, sizeof(s));
}

void CMoxManager::RoomStateChange(const VcAttribute* record) {
  if (record == nullptr) {
    LogError("RoomStateChange failed");
    return;
  }
  const auto client = static_cast<uint32_t>(record->m_iScreenSharingClientId);
  const auto state = static_cast<uint32_t>(record->m_iScreenSharingEnable);
  SetShareClient(client);
  // The sharer id is set first and taken back when the share has ended. With client 7 and state 0,
  // the stored id ends as 0 and the host still gets {7, 0}, so it learns whose share stopped.
  if (state == 0) {
    ClearSubShare();
    SetShareClient(0);
  }
  SMoxShareState s{client, state};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_STATE, &s, sizeof(s));
}

// A success needs code 200 as well as the signalling session and the send stream. The first value
// of the result says what the answer concerns: 1 for a start, 3 for a share already running. A
// refusal gives {1, 0} when not sharing and {3, 0} while sharing.
void CMoxManager::ScreenShareResult(const VcAttribute* record) {
  const bool sharing = m_bSelfIsSharing.load() != 0;
  LogInfo("ScreenShareResult m_bSelfIsSharing:%d", sharing ? 1 : 0);
  auto cmd = GetCopyMoxCmdBs();
  auto send = SendStream();
  if (record != nullptr) {
    LogInfo("ScreenShareResult : %d", record->m_uRspCode);
    if (record->m_uRspCode == kResultOk && cmd && send) {
      cmd->MoxShareScreen(record->m_strShareName, 0);
      send->MoxCreateSCQos();
      // A repeated success sets the streams up again without a second start notice.
      if (!sharing) {
        SMoxShareResult r{1, 1};
        MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_RESULT, &r, sizeof(r));
      }
      m_bSelfIsSharing = 1;
      return;
    }
    if (!cmd || !send) LogError("m_ptrMoxCmdBs || m_ptrMoxSdStream is NULL");
  } else {
    LogError("ScreenShareResult failed");
  }
  SMoxShareResult r{sharing ? 3u : 1u, 0};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_RESULT, &r, sizeof(r));
}

// The host hears of failures alone: a missing record and a code other than 200 give different
// errors, and 200 passes silently.
void CMoxManager::InviteDevDeal(const VcAttribute* record) {
  if (record == nullptr) {
    LogError("InviteDevDeal failed");
    MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_DEVICE_ANSWER, nullptr, 0);
    return;
  }
  if (record->m_uRspCode == kResultOk) return;
  MessageHandle(MOX_CLIENT_EVENT_ERROR, MOX_ERR_DEVICE_REFUSED, nullptr, 0);
}

void CMoxManager::OpenMicResultDeal(const VcAttribute* record) {
  // The answer starts as refused, so a missing record reaches the host as 0 just like a code other
  // than 200.
  uint32_t opened = 0;
  if (record == nullptr) {
    LogError("OpenMicResultDeal failed");
  } else {
    opened = record->m_uRspCode == kResultOk ? 1 : 0;
  }
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_MIC_ANSWER, &opened, sizeof(opened));
}

void CMoxManager::OtherClientMove(const VcAttribute* record) {
  if (record == nullptr) {
    LogError("repeadJoin quit");
    uint32_t zero = 0;
    MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_MOVED, &zero, sizeof(zero));
    return;
  }
  // Directive value 1 becomes 0, which ends this session below; 2 becomes 1 and is only reported.
  // A directive value of 0 wraps around to 4294967295.
  const uint32_t value = static_cast<uint32_t>(record->m_iDirectiveValue) - 1;
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_CLIENT_MOVED, &value, sizeof(value));
  if (value == 0) {
    m_bRepeatJoin = 1;
    m_bMovedOut = true;
    AsyncFini();
  }
}

// Lists the own client first, then the remote ones, up to the size of the report. Own volume 40
// with remotes 30 and -1 gives two entries and a sum of 70.
void CMoxManager::StatisticVoiceVolume() {
  SMoxVolumeReport report{};
  uint32_t count = 0;
  if (auto send = SendStream()) {
    MoxClientVolume own;
    const int rc = send->GetClientVolume(own);
    if (rc == 0) {
      report.m_uClientIds[count] = own.m_uClientId;
      report.m_cVolumes[count] = static_cast<uint8_t>(own.m_iVolume);
      report.m_uVolumeSum += static_cast<uint32_t>(own.m_iVolume);
      ++count;
    } else if (rc == -2) {
      report.m_uClientIds[count] = own.m_uClientId;
      report.m_cVolumes[count] = 255;
      ++count;
    }
  }
  if (auto recv = RecvStream()) {
    std::vector<MoxClientVolume> remote;
    recv->GetRemoteVolume(remote);
    for (const MoxClientVolume& v : remote) {
      if (count >= MOX_VOLUME_REPORT_MAX) break;
      // A negative volume must not reach the casts: -1 would turn into 255, the special value
      // above, and wrap the sum.
      if (v.m_iVolume < 0) continue;
      report.m_uClientIds[count] = v.m_uClientId;
      report.m_cVolumes[count] = static_cast<uint8_t>(v.m_iVolume);
      report.m_uVolumeSum += static_cast<uint32_t>(v.m_iVolume);
      ++count;
    }
  }
  if (count == 0) return;
  report.m_cCount = static_cast<uint8_t>(count);
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_VOLUME_REPORT, &report, sizeof(report));
}

// The send figures go up on each successful reading, but the pair of grades only when one of them
// changed. A grade stays 0 without a reading, so losing a stream also counts as a change. From 0/0
// to 2/0 is sent; another 2/0 is not.
void CMoxManager::StatisticNetworkQuality() {
  uint32_t up = 0, down = 0;
  if (auto send = SendStream()) {
    MoxNetworkQuality q;
    if (send->GetNetworkQuality(q) == 0) {
      up = MoxQualityGrade(static_cast<uint32_t>(q.m_iLevel));
      SMoxSendQuality s{};
      s.m_uBitrate = static_cast<uint32_t>(q.m_oSend.m_iSentBitrate);
      s.m_uLossRate = static_cast<uint32_t>(q.m_oSend.m_iPacketLossRate);
      s.m_uCompensatedLossRate = static_cast<uint32_t>(q.m_oSend.m_iCompensateLossRate);
      s.m_iRtt = static_cast<int32_t>(q.m_fRtt);
      s.m_uUpGrade = up;
      MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SEND_QUALITY, &s, sizeof(s));
    }
  }
  if (auto recv = RecvStream()) {
    MoxNetworkQuality q;
    // Preset outside the levels 0 to 6, so that a call that succeeds without filling in the level
    // is not taken for level 0.
    q.m_iLevel = -1;
    if (recv->GetNetworkQuality(q) == 0) down = MoxQualityGrade(static_cast<uint32_t>(q.m_iLevel));
  }
  const uint32_t own = m_uOwnClientId.load();
  MOX_LOGD("StatisticNetworkQuality clientId:%d upQuality:[%d->%d] downQuality:[%d->%d]", own,
           m_uLastUpGrade.load(), up, m_uLastDownGrade.load(), down);
  if (up == m_uLastUpGrade.load() && down == m_uLastDownGrade.load()) return;
  // The same pair goes to the room and to the host, and is remembered for the next comparison.
  m_uLastUpGrade = up;
  m_uLastDownGrade = down;
  if (m_ptrMoxVcHandle) m_ptrMoxVcHandle->MoxSendNetQuality(up, down);
  SMoxClientNetQuality r{own, up, down};
  MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_NET_QUALITY, &r, sizeof(r));
}

// Renews the subscriptions first, even without a record, then compares the own share flag with
// what the room says. If both sides say no share, nothing changes.
void CMoxManager::UpdateRoomInfoList(const VcAttribute* record) {
  // Works on a copy, so the table is not locked during the calls in the loop.
  std::map<uint32_t, MOX_SUB_STREAM_TYPE> subs = Subscriptions();
  for (const auto& [id, kind] : subs) {
    if (kind != MOX_SUB_STREAM_MAIN_VIDEO && kind != MOX_SUB_STREAM_SMALL_VIDEO &&
        kind != MOX_SUB_STREAM_SCREEN_SHARE) {
      continue;
    }
    // Forgotten so that the header can go up again for the renewed subscription.
    ForgetGivenHeader(id);
    if (auto recv = RecvStream()) {
      recv->AddRecvQos(id, kind);
      recv->NeedSendStreamHead(id);
    }
    // Sent directly, since the table already holds these entries and MoxSubRemoteStreams would
    // just write them again.
    SendSubscription(&id, 1, kind, true);
    LogInfo("UpdateRoomInfoList subvideo clientId:%d ability:%d", id, kind);
  }
  if (record == nullptr) {
    LogError("UpdateRoomInfoList failed");
    return;
  }
  const bool sharing = m_bSelfIsSharing.load() != 0;
  const auto status = static_cast<uint32_t>(record->m_iScreenSharingEnable);
  const auto sharer = static_cast<uint32_t>(record->m_iScreenSharingClientId);
  const uint32_t own = m_uOwnClientId.load();
  LogInfo("UpdateRoomInfoList m_bSelfIsSharing:%d, m_uRoomScreenSharingStatus:%d, clientId:%d",
          sharing ? 1 : 0, status, sharer);
  auto cmd = GetCopyMoxCmdBs();
  auto send = SendStream();
  if (sharing && status != 0) {
    // The room agrees that this client shares, so the share is set up again on the signalling
    // session and the send stream, without a notice to the host.
    if (sharer == own) {
      LogInfo("MoxVcRoomInfoListRsp share status not change");
      if (cmd) cmd->MoxShareScreen("", 0);
      if (send) send->MoxCreateSCQos();
    } else {
      // Somebody else holds the share now: the own one is closed and the host told that it ended.
      m_bSelfIsSharing = 0;
      if (send) send->MoxCloseSCQos();
      SMoxShareResult r{3, 0};
      MessageHandle(MOX_CLIENT_EVENT_NOTIFY, MOX_MSG_SHARE_RESULT, &r, sizeof(r));
    }
  } else if (sharing && status == 0) {
    // The room knows of no share although this client has one, so the request goes to the
    // conference session again; the send stream is left as it is.
    if (m_ptrMoxVcHandle) m_ptrMoxVcHandle->MoxScreenShare(m_bEntered.load(), "", 1);
  } else if (!sharing && status == 1) {
    // The room still names this client as sharer although it shares nothing, so the share is
    // withdrawn at both sessions and closed on the send stream.
    if (sharer == own) {
      if (m_ptrMoxVcHandle) m_ptrMoxVcHandle->MoxScreenShare(m_bEntered.load(), "", 0);
      if (cmd) cmd->MoxShareScreen("", 1);
      if (send) send->MoxCloseSCQos();
    } else {
      SetShareClient(sharer);
    }
  }
}

// ---------------------------------------------------------------- subscriptions

std::map<uint32_t, MOX_SUB_STREAM_TYPE> CMoxManager::Subscriptions() const {
  // Returned by value, so a caller can loop over it while subscriptions change.
  std::lock_guard<std::mutex> lock(m_subMutex);
  return m_mapSubs;
}

// The share is kept under id 0 whoever the sharer is. This drops the local record alone; no
// unsubscription is sent and the receive stream is not touched.
void CMoxManager::ClearSubShare() {
  bool exist;
  {
    std::lock_guard<std::mutex> lock(m_subMutex);
    exist = m_mapSubs.erase(0) != 0;
  }
  LogInfo("ClearSubShare exist:%d", exist ? 1 : 0);
}

// The receive side of one subscription change: the stream's binding.
void CMoxManager::SubscribeOne(uint32_t id, MOX_SUB_STREAM_TYPE kind, bool subscribe) {
  if (auto recv = RecvStream()) {
    if (subscribe) {
      recv->AddRecvQos(id, kind);
    } else {
      recv->DelRecvQos(id, kind);
    }
  }
  // The change is sent even without a receive stream, and nothing is written to the subscription
  // table.
  SendSubscription(&id, 1, kind, subscribe);
}

void CMoxManager::SendSubscription(const uint32_t* ids, uint32_t count, MOX_SUB_STREAM_TYPE kind,
                                   bool subscribe) {
  bool secured;
  {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    // Reduced to a flag under the lock, so that the mutex is free again before the calls below.
    secured = !m_oBaseInfo.m_strPublicKey.empty();
  }
  if (secured) {
    if (auto cmd = GetCopyMoxCmdBs()) {
      uint32_t sharer = m_uMoxJoinScreenShareId.load();
      // The receive stream's sharer id stands in when the manager has none stored.
      if (sharer == 0) {
        if (auto recv = RecvStream()) sharer = recv->GetScreenShareClientId();
      }
      // The flag is inverted on both paths: subscribing sends 0 here and false to the conference
      // session, unsubscribing 1 and true.
      cmd->MoxSubRemoteStreams(ids, count, static_cast<uint8_t>(kind), subscribe ? 0 : 1, sharer);
    }
  } else if (m_ptrMoxVcHandle) {
    m_ptrMoxVcHandle->MoxSubRemoteStreams(ids, count, static_cast<uint8_t>(kind), !subscribe);
  }
}

// The path for changes that must be remembered. It needs the signalling session and stream type 2,
// otherwise it logs an error and changes nothing; an empty list is ignored silently.
void CMoxManager::MoxSubRemoteStreams(const uint32_t* ids, uint32_t count, MOX_SUB_STREAM_TYPE kind,
                                      bool subscribe) {
  if (!GetCopyMoxCmdBs()) {
    LogError("m_ptrMoxCmdBs is NULL");
    return;
  }
  if (m_enStreamType.load() != 2) {
    LogError("m_enStreamType is invalid %d", m_enStreamType.load());
    return;
  }
  if (ids == nullptr || count == 0) return;
  // A copy, because share ids are rewritten in it while the caller's array is const.
  std::vector<uint32_t> list(ids, ids + count);
  auto recv = RecvStream();
  for (uint32_t& id : list) {
    LogInfo("MoxSubRemoteStreams:%d  subtype: %d mute: %d", id, kind, subscribe ? 0 : 1);
    // A share is addressed as id 0 and not by its sharer: ids {7} become {0} for the table, the
    // receive stream and the message. The loop takes its ids by reference so that the message sees
    // the change.
    if (kind == MOX_SUB_STREAM_SCREEN_SHARE) id = 0;
    if (kind == MOX_SUB_STREAM_MAIN_VIDEO || kind == MOX_SUB_STREAM_SMALL_VIDEO ||
        kind == MOX_SUB_STREAM_SCREEN_SHARE) {
      {
        std::lock_guard<std::mutex> lock(m_subMutex);
        if (subscribe) {
          // One kind per id: subscribing to the main video replaces a recorded small one. Audio
          // does not come here, so a mute change leaves the video entry as it is.
          m_mapSubs[id] = kind;
        } else {
          m_mapSubs.erase(id);
        }
      }
      // Each video or share change starts a new subscription, for which the header may have to go
      // up again; audio changes leave the record alone.
      ForgetGivenHeader(id);
    }
    if (recv) {
      if (subscribe) {
        recv->AddRecvQos(id, kind);
        recv->NeedSendStreamHead(id);
      } else {
        recv->DelRecvQos(id, kind);
      }
    }
  }
  // Sent once for the whole list, after the receive side has been set up for each id.
  SendSubscription(list.data(), static_cast<uint32_t>(list.size()), kind, subscribe);
}
