/*
 * Runs the signalling session over an encrypted UDP link, reusing the base session's requests and
 * most of its message handling. Init connects and sends a hello, and only the hello answer
 * triggers the start or join request. MessageHandle checks and decrypts each packet, HandleDecoded
 * sorts it by type, and pieces of a signalling message are joined until the last one, when the
 * whole goes to CmdBusHandle. With reconnecting switched on, link errors and timed turns choose
 * between asking the dispatcher, a reconnect event and a final error. The choice rests on the last
 * answer time in the manager's shared state and on whether a request is still waiting.
 */
#include "libmox/src/mox_cmd_bs_udp.h"

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "libmox/src/mox_ecdh_encrypt.h"
#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_rtc_config.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/mox_uvr_net.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/vc_protocol.h"

namespace {

// Applies to the hello and then anew to the start or join request, since each of them sets
// m_lStartTime.
constexpr uint64_t kAnswerTimeoutMs = 10000;
constexpr uint32_t kNoStopRequest = 0xFFFFFFFF;
// Reassembled pieces never make more than one signalling message.
constexpr size_t kMaxSignallingMessage = kStsHeadSize + 0xFFFF;
// A moved-out client: answer 38 to a request other than start or join.
constexpr uint32_t kMovedOutCode = 38;
constexpr auto kTypeConference = static_cast<MOX_CLIENT_EVENT_TYPE>(2);
constexpr int32_t kConferenceCode = 39;

}  // namespace

CMoxCmdBsUdp::CMoxCmdBsUdp(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
                           std::weak_ptr<CMoxSessionState> state, std::shared_ptr<CMoxVcHandle> vc,
                           const std::string& public_key, uint32_t key_version)
    : CMoxCmdBs(sink, attribute, manager, std::move(state), NoTcpLink{}),
      m_pVcHandle(std::move(vc)),
      m_strPublicKey(public_key) {
  // Makes the base write a log line even for response codes that it does not report to the sink.
  m_bLogEveryError = true;
  // Made before the link, which takes the same object; hello, re-authentication and received
  // packets all go through it.
  m_pCrypt = std::make_shared<MoxEcdhEncrypt>(public_key, key_version);
  m_pUvr = std::make_shared<CMoxUvrNet>(attribute.m_strCmdAddr, attribute.m_sCmdPort,
                                        &CMoxCmdBs::RecvCallback, this, m_pCrypt);
  m_pCMoxNet = m_pUvr;
  ResetInterruptInterval();
  MOX_LOGI("CMoxCmdBsUdp %p", static_cast<void*>(this));
}

// Has to run before m_pUvr, m_pCrypt and the reassembly buffer are destroyed, and while calls to
// MessageHandle and EventNotify still reach this class.
CMoxCmdBsUdp::~CMoxCmdBsUdp() { StopAndJoin(); }

// A started link without a transport counts as closed, so Fini and SyncStopReq do not try a stop
// request on it.
bool CMoxCmdBsUdp::LinkOpen() const { return m_pUvr->Started() && m_pUvr->HasTransport(); }

// Returns to the configured value, in milliseconds. TimedTurn doubles the interval at each check,
// so room and keep-alive answers have to bring it back.
void CMoxCmdBsUdp::ResetInterruptInterval() {
  m_uInterruptInterval = CMoxGoldInfo::Instance().m_uReconnectCheckTime.load() * 1000ull;
}

bool CMoxCmdBsUdp::ReconnectAttempt() const { return GetStsAttribute().m_cReconnect != 0; }

bool CMoxCmdBsUdp::DispatcherAnswered() const {
  return GetStsAttribute().m_cDispatcherAnswered == 1;
}

// Sends the hello where the base sends its first request; SendStartCmd follows in HandleHelloRsp,
// once the link knows its session number.
void CMoxCmdBsUdp::Init() {
  if (!Connect()) return;
  SendClientHelloReq();
  LogMsgEvent("Connect Sts m_iTime:%llu Time:%u", static_cast<unsigned long long>(m_iTime.load()),
              static_cast<uint32_t>(Now() - m_connectStart));
}

void CMoxCmdBsUdp::SendClientHelloReq() {
  EnUdpHelloReq hello;
  hello.m_uSeq = StsUdpProtocol::Instance().NextSequence();
  hello.m_strRoomId = std::to_string(GetStsAttribute().m_uRoomId);
  // Starts the answer timer for the hello, so a server that stays silent is noticed before any
  // start or join request exists.
  m_lStartTime = Now();
  std::string out;
  StsUdpProtocol::Instance().SerializeHelloReq(hello, out, m_pCrypt);
  if (!m_pUvr) {
    MOX_LOGE("SendClientHelloReq m_pCMoxNet is NULL");
    return;
  }
  m_pUvr->SendInternelMsg(out.data(), static_cast<uint32_t>(out.size()));
}

// Lets the sink set up the stream channel before the room answer arrives. Only a port is passed
// in, so the command address serves as the stream address as well. Storing the ids this early also
// lets keep-alive requests go out before the room answer, because SendKeepLiveReq waits only for a
// non-zero room.
void CMoxCmdBsUdp::PreCreateStreamChannel(uint16_t port, uint32_t room, uint32_t client) {
  SetRoomIdAndClientId(room, client);
  m_uRoomId = room;
  m_uClientId = client;
  const StsAttribute a = GetStsAttribute();
  MoxCreatUdpEvent event(kMoxEventCreateStreamChannel);
  event.m_strStreamAddr = a.m_strCmdAddr;
  event.m_strCmdAddr = a.m_strCmdAddr;
  event.m_sStreamPort = port;
  event.m_sCmdPort = a.m_sCmdPort;
  event.m_uRoomId = room;
  event.m_uClientId = client;
  PostEvent(&event);
}

// Wraps a JSON text into one signalling message. It returns -1 without a link or when the message
// cannot be serialised, and otherwise what the link returns; null data sends an empty text.
int32_t CMoxCmdBsUdp::SendMsg(const char* data, uint32_t length) {
  if (!m_pUvr) {
    MOX_LOGE("SendMsg m_pCMoxNet is NULL");
    return -1;
  }
  MOX_LOGI("SendTransInfoMsg RoomId:%u client:%u", m_uRoomId.load(), m_uClientId.load());
  std::string message;
  StsAttribute copy = GetStsAttribute();
  copy.m_uStampTime = CMoxUtility::GetCurTick();
  copy.m_strJson.assign(data != nullptr ? data : "", data != nullptr ? length : 0);
  if (!CStsProtocol::Instance().Serialize(message, copy, MoxTransferVcInfoReq, 1)) return -1;
  return m_pUvr->SendMsg(message.data(), static_cast<uint32_t>(message.size()));
}

void CMoxCmdBsUdp::MoxSubRemoteStreams(const uint32_t* clients, uint32_t count, uint8_t stream_type,
                                       uint8_t unsubscribe, uint32_t share_client) {
  MOX_LOGI("MoxSubRemoteStreams, count:%d streamType:%d, Mute:%d", static_cast<int>(count),
           stream_type, unsubscribe);
  if (!m_pUvr) {
    MOX_LOGE("MoxSubRemoteStreams m_pCMoxNet is NULL");
    return;
  }
  // A null list is treated as empty, so neither the loop nor the look at clients[0] below reads
  // through it.
  if (clients == nullptr) count = 0;
  std::string list;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = clients[i];
    // Packs the id with the highest byte first on any host: 0x01020304 becomes the bytes 01 02 03
    // 04.
    const char bytes[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                           static_cast<char>(id >> 8), static_cast<char>(id)};
    list.append(bytes, 4);
  }
  // The JSON request names the current sharer for the single client id 0.
  uint32_t share_only = share_client;
  // Only the JSON form is rewritten for the sharer. The packed list keeps the id 0, and the
  // request itself keeps the stream type the caller gave.
  const bool share = count == 1 && clients[0] == 0;
  VcAttribute vc = m_pVcHandle ? m_pVcHandle->AttributeCopy() : VcAttribute{};
  // Borrows the local variable or the caller's array without copying, so the JSON has to be built
  // before this method returns.
  vc.m_pSubList = share ? &share_only : clients;
  vc.m_uSubCount = count;
  vc.m_cSubStreamType = share ? static_cast<uint8_t>(MOX_SUB_STREAM_SCREEN_SHARE) : stream_type;
  vc.m_cUnsubscribe = unsubscribe;
  std::string json;
  CVcProtocol::Instance().SerializeMoxVcSubRemoteStreamsReq(json, vc);
  SendCommand(MoxSubRemoteStreamsReq, [&](StsAttribute& a) {
    a.m_strClientList = list;
    a.m_cStreamType = stream_type;
    a.m_cUnsubscribe = unsubscribe;
    a.m_strJson = json;
  });
}

void CMoxCmdBsUdp::MoxSubAllRemoteStreams(uint8_t stream_type, uint8_t flag) {
  MOX_LOGI("MoxSubAllRemoteStreams streamType:%d flag:%d", stream_type, flag);
  std::string out;
  CStsMessage::MessageToArray(out, MoxSubAllRemoteStreamsReq, 1, 0, 0, 0);
  m_pUvr->SendMsg(out.data(), static_cast<uint32_t>(out.size()));
}

void CMoxCmdBsUdp::SyncStopReq() {
  LogMsgEvent("SyncStopReq begin RoomId:%u client:%u m_lStartTime:%llu m_uReCode:%d",
              m_uRoomId.load(), m_uClientId.load(),
              static_cast<unsigned long long>(m_lStartTime.load()),
              static_cast<int>(m_uReCode.load()));
  // The stop request goes to the link before FiniWait ends it, under the same three conditions as
  // in Fini: a reason that allows it, a client that was not moved out and an open link.
  auto state = m_state.lock();
  const bool moved_out = state && state->m_bMovedOut.load();
  if (m_uReCode.load() != kNoStopRequest && !moved_out && LinkOpen()) {
    SendMoxStopReq(m_uStopCode.load(), m_uReCode.load());
  }
  const uint32_t wait = CMoxGoldInfo::Instance().m_uQuitWaitInterval.load();
  m_pUvr->FiniWait(wait);
  LogMsgEvent("SyncStopReq end RoomId:%u client:%u waitTime:%d", m_uRoomId.load(),
              m_uClientId.load(), static_cast<int>(wait));
}

// Handles one packet and returns its full size, head plus payload. 0 means that there was nothing
// to read, that the head was not valid or that the payload could not be decrypted.
int32_t CMoxCmdBsUdp::MessageHandle(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) return 0;
  StsUdpProtocol::Udp_Addition_Head head;
  unsigned skip = 0;
  if (StsUdpProtocol::Instance().ParseMsgIsValid(data, static_cast<unsigned>(length), skip, head) !=
      1) {
    return 0;
  }
  const uint32_t since_connect = static_cast<uint32_t>(Now() - m_connectStart);
  if (head.m_cType == kUdpHelloRsp) LogMsgEvent("hello rsp, recv Time: %u", since_connect);
  // The payload follows the fixed-size head. For an empty piece `plain` stays empty, and
  // HandleTransInfo then completes the message from what it already holds.
  const auto* payload = reinterpret_cast<const uint8_t*>(data) + kUdpHeadSize;
  std::string plain;
  if (head.m_cType == kUdpTransInfo && head.m_sLength == 0) {
    // An empty piece (our link never sends one): it ends the message.
    head.m_cLast = 1;
  } else if (!m_pCrypt || m_pCrypt->dec(payload, head.m_sLength, plain) != 1) {
    LogMsgEvent("DecodeMsg failed!");
    ++m_uUndecryptable;
    // Pieces before it cannot make a message any more.
    m_strReassembly.clear();
    return 0;
  }
  HandleDecoded(head, plain);
  return static_cast<int32_t>(kUdpHeadSize + head.m_sLength);
}

// Takes packets that are already decrypted; a type without a case is dropped, yet MessageHandle
// still reports its bytes as used.
void CMoxCmdBsUdp::HandleDecoded(const StsUdpProtocol::Udp_Addition_Head& head,
                                 const std::string& plain) {
  switch (head.m_cType) {
    case kUdpHelloRsp:
      LogMsgEvent("hello rsp, decode Time: %u", static_cast<uint32_t>(Now() - m_connectStart));
      HandleHelloRsp(head, plain);
      break;
    case kUdpReAuthReq:
      HandleReAuthReq(head, plain);
      break;
    case kUdpTransInfo:
      HandleTransInfo(head, plain);
      break;
    default:
      break;
  }
}

// Joins the pieces of one signalling message and handles it when the piece marked as last arrives.
// Pieces are appended in order of arrival without a look at the sequence number, so the link has
// to deliver them in order.
void CMoxCmdBsUdp::HandleTransInfo(const StsUdpProtocol::Udp_Addition_Head& head,
                                   const std::string& body) {
  EnUdpTransInfo piece;
  StsUdpProtocol::Instance().ParseUdpMessage(body.data(), static_cast<unsigned>(body.size()),
                                             piece);
  // Tested before appending, so the buffer never grows past one message of the largest size. Going
  // over drops everything gathered so far, not just the new piece.
  if (m_strReassembly.size() + piece.m_strPiece.size() > kMaxSignallingMessage) {
    LogMsgEvent("trans info over %zu bytes dropped", kMaxSignallingMessage);
    ++m_uOversized;
    m_strReassembly.clear();
    return;
  }
  m_strReassembly += piece.m_strPiece;
  if (!head.m_cLast) {
    MOX_LOGD("trans info piece seq:%u len:%zu", head.m_uSeq, body.size());
    return;
  }
  std::string message;
  // The swap empties the buffer before parsing, so a message that turns out to be unreadable
  // leaves nothing in front of the next one.
  message.swap(m_strReassembly);
  CStsMessage sts;
  StsAttribute attribute;
  if (sts.MessageFromArray(message.data(), static_cast<unsigned>(message.size()), attribute) == 0) {
    LogMsgEvent("trans info of %zu bytes is no signalling message", message.size());
    return;
  }
  CmdBusHandle(sts, attribute);
}

void CMoxCmdBsUdp::HandleHelloRsp(const StsUdpProtocol::Udp_Addition_Head& head,
                                  const std::string& body) {
  LogMsgEvent("HandleHelloRsp recv info len: %d packlen: %d seq: %d session: %d type: %d",
              static_cast<int>(body.size()), head.m_sLength, head.m_uSeq, head.m_uSession,
              head.m_cType);
  // Puts an answer on record. From here on LinkErrorTurn and TimedTurn no longer treat the server
  // as one that never replied.
  if (auto state = m_state.lock()) state->m_lastKeepAlive = Now();
  EnUdpHelloRsp rsp;
  StsUdpProtocol::Instance().ParseUdpMessage(body.data(), static_cast<unsigned>(body.size()), rsp);
  // An id the session already holds takes the place of the one offered here, so a session created
  // with a client id keeps it.
  if (m_uClientId.load() != 0) rsp.m_uClientId = m_uClientId.load();
  // Has to come before SendStartCmd, so that the start or join request is sent with the link's
  // session number in place.
  m_pUvr->SetBusSession(head.m_uSession);
  LogMsgEvent("hello rsp:%s Time:%u KcpSid:%d", rsp.m_strSignature.c_str(),
              static_cast<uint32_t>(Now() - m_connectStart), head.m_uSession);
  // Goes out before PreCreateStreamChannel stores the offered ids, so the request is built from
  // the record as it was. It also restarts the answer timer that the hello had set.
  SendStartCmd();
  // A zero leaves the earlier setting alone; other values are scaled as in SaveRoomAnswerSettings,
  // so 30000000 gives 30000.
  if (rsp.m_uTimeOut != 0) CMoxGoldInfo::Instance().m_iUdpTimeOut = rsp.m_uTimeOut / 1000;
  LogMsgEvent("HandleHelloRsp serverinfo: %s port: %u timeout: %u roomid: %u clientid: %u ",
              rsp.m_strServerInfo.c_str(), rsp.m_sPort, rsp.m_uTimeOut, rsp.m_uRoomId,
              rsp.m_uClientId);
  // The early channel needs all three values; if one is zero, the session simply waits for the
  // room answer.
  if (BusinessMode() == 1 && rsp.m_uRoomId != 0 && rsp.m_uClientId != 0 && rsp.m_sPort != 0) {
    PreCreateStreamChannel(rsp.m_sPort, rsp.m_uRoomId, rsp.m_uClientId);
  }
}

// Answers straight from the receiving call. The ids, the answer timer and the keep-alive time stay
// as they are, so the exchange does not disturb a request that is still waiting.
void CMoxCmdBsUdp::HandleReAuthReq(const StsUdpProtocol::Udp_Addition_Head& head,
                                   const std::string& body) {
  EnUdpReAuthReq req;
  StsUdpProtocol::Instance().ParseUdpMessage(body.data(), static_cast<unsigned>(body.size()), req);
  LogMsgEvent("EnUdpReAuthReq: session:%u signature:%s lastrecvseq:%u", head.m_uSession,
              req.m_strSignature.c_str(), req.m_uLastSeq);
  EnUdpReAuthRsp rsp;
  rsp.m_uSeq = StsUdpProtocol::Instance().NextSequence();
  // The server's own number comes back: the last sequence it received.
  rsp.m_uValue = req.m_uLastSeq;
  // The key is public; the log names it by its length only.
  LogMsgEvent("HandleReAuthReq room:%u secret:%zu seq:%d seq2:%d", m_uRoomId.load(),
              m_strPublicKey.size(), rsp.m_uSeq, req.m_uLastSeq);
  std::string out;
  StsUdpProtocol::Instance().SerializeReAuthRsp(rsp, 0, out, m_pCrypt);
  m_pUvr->SendInternelMsg(out.data(), static_cast<uint32_t>(out.size()));
}

// Handles what differs over this link and leaves the rest to the base, including error codes other
// than the moved-out one.
void CMoxCmdBsUdp::CmdBusHandle(const CStsMessage& message, const StsAttribute& a) {
  const uint16_t cmd = message.m_sCmd;
  const bool room_answer = cmd == MoxStartRsp || cmd == MoxJoinRsp;
  if (a.m_uResponseCode != 0) {
    // The base would only log code 38 here, since ConferenceReports does not list it. On a start
    // or join answer the code is an ordinary error and goes to the base.
    if (a.m_uResponseCode == kMovedOutCode && !room_answer && BusinessMode() == 2) {
      LogMsgEvent("Error Room:%u Client:%u uReasonCode:%u rspCode:%d", m_uRoomId.load(),
                  m_uClientId.load(), a.m_uReasonCode, static_cast<int>(a.m_uResponseCode));
      MessageEvent(kMoxEventOtherClientMove, nullptr, 0, kTypeConference, kConferenceCode);
      return;
    }
    CMoxCmdBs::CmdBusHandle(message, a);
    return;
  }
  switch (cmd) {
    case MoxStartRsp:
    case MoxJoinRsp: {
      LogMsgEvent("Sts Rsp Time:%u", static_cast<uint32_t>(Now() - m_connectStart));
      if (auto state = m_state.lock()) state->m_lastKeepAlive = Now();
      SaveRoomAnswerSettings(a);
      // Saved before MoxRoomSsnHandle posts the room event, so whoever handles that event finds
      // the new configuration.
      RtcConfigParseAndSave(a.m_strRtcConfig, a.m_uRoomId);
      CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
      LogMsgEvent("m_szWriteRtp:%d m_iUdpTimeOut:%d m_szSrtp:%d m_szClLog:%d",
                  gold.m_szWriteRtp.load(), gold.m_iUdpTimeOut.load(), gold.m_szSrtp.load(),
                  gold.m_szClLog.load());
      m_lStartTime = 0;
      ResetInterruptInterval();
      MoxRoomSsnHandle(a);
      // Runs after MoxRoomSsnHandle has stored the ids, because SendMsg copies them into each
      // conference message.
      if (m_pVcHandle) m_pVcHandle->MoxSendClientStateCache();
      break;
    }
    case MoxKeepLiveRsp:
      // Only the check interval is handled here; the base call below records the time of the
      // answer.
      ResetInterruptInterval();
      CMoxCmdBs::CmdBusHandle(message, a);
      break;
    case MoxTransferVcInfoReq:
      if (m_pVcHandle) {
        m_pVcHandle->MsgHandle(a.m_strJson.data(), static_cast<uint32_t>(a.m_strJson.size()));
      }
      break;
    default:
      CMoxCmdBs::CmdBusHandle(message, a);
      break;
  }
}

// Stops this session and leaves the new connection to the receiver of the event. The scene gives
// the cause: 1 for a dispatcher check that asked for it, 2 for a keep-alive time-out, 3 for a link
// error and 5 for link error 38.
void CMoxCmdBsUdp::Reconnect(uint32_t scene) {
  Stop();
  MoxReconEvent event(scene);
  PostEvent(&event);
}

void CMoxCmdBsUdp::EventNotify(EnNotifyType type, int32_t code) {
  // With reconnecting switched off, link errors and time-outs end the session exactly as over TCP.
  if (CMoxGoldInfo::Instance().m_bReconnect.load() == 0) {
    CMoxCmdBs::EventNotify(type, code);
    return;
  }
  // Holding the shared pointer for the whole turn keeps the reference passed on below valid, even
  // if the manager lets go of the state meanwhile.
  auto state = m_state.lock();
  if (!state) {
    LogMsgEvent("CMoxManager instance is invalid %p", User());
    return;
  }
  if (type == kNotifyNetError) {
    LinkErrorTurn(code, *state);
  } else if (type == kNotifyTimedWork) {
    TimedTurn(*state);
  }
}

// Separates three situations. Without any answer on record the error is final. With a request
// still waiting it is final too, unless this session is itself a reconnect attempt. In an
// established session the error leads to a reconnect event and no error message.
void CMoxCmdBsUdp::LinkErrorTurn(int32_t code, CMoxSessionState& state) {
  const uint32_t room = m_uRoomId.load();
  const uint32_t client = m_uClientId.load();
  if (state.m_lastKeepAlive.load() == 0) {
    Stop();
    m_pCMoxNet->DeleteFromEvent();
    MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, code);
    return;
  }
  if (m_lStartTime.load() != 0) {
    const bool attempt = ReconnectAttempt();
    LogMsgEvent("CMoxCmdBsUdp interrupt socket RoomId:%u client:%u stsrecon:%d %p", room, client,
                attempt ? 1 : 0, static_cast<void*>(this));
    Stop();
    // A failed reconnect attempt posts no error from here. The dispatcher is asked again only if
    // it had answered before, and the result of that call is not used.
    if (attempt) {
      if (DispatcherAnswered()) state.CheckNeedReconnect();
    } else {
      m_pCMoxNet->DeleteFromEvent();
      MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, code);
    }
    return;
  }
  // This code goes straight to a reconnect, without asking the dispatcher first.
  if (code == 38) {
    Reconnect(5);
    return;
  }
  // The result is only logged, as a reconnect follows either way; the call can hold up this thread
  // for a few seconds.
  const bool need = state.CheckNeedReconnect();
  LogMsgEvent("CMoxCmdBsUdp interrupt socket RoomId:%u client:%u errorcode:%d, needReconnect:%d",
              room, client, code, need ? 1 : 0);
  Reconnect(3);
}

int64_t CMoxCmdBsUdp::TimedWorkDueInMs() {
  if (CMoxGoldInfo::Instance().m_bReconnect.load() == 0) return CMoxCmdBs::TimedWorkDueInMs();
  auto state = m_state.lock();
  if (!state) return 0;
  const int64_t now = static_cast<int64_t>(Now());
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const uint64_t interval = gold.m_cUdpKeepaliveInterval.load() * 1000ull;
  // The first of TimedTurn's checks that can fire ("more than" each limit),
  // and SendKeepLiveReq's.
  int64_t due = INT64_MAX;
  const uint64_t last = state->m_lastKeepAlive.load();
  const uint64_t start = m_lStartTime.load();
  // While a request is waiting, TimedTurn skips its three keep-alive checks, so they must not set
  // a deadline here either.
  if (last != 0 && start == 0) {
    // The smallest limit fires first: 30000, 25000 and 5000 give 5000, so the turn is due 5001 ms
    // after the last answer. The interrupt interval doubles with each check, so this minimum can
    // change from turn to turn.
    const uint64_t limit =
        std::min({static_cast<uint64_t>(gold.m_uReconnectTimeout.load()) * 1000,
                  static_cast<uint64_t>(gold.m_cUdpKeepaliveTimeoutTimes.load()) * interval,
                  static_cast<uint64_t>(m_uInterruptInterval.load())});
    due = static_cast<int64_t>(last + limit + 1) - now;
  }
  if (start != 0) due = std::min(due, static_cast<int64_t>(start + kAnswerTimeoutMs + 1) - now);
  if (const uint64_t sent = m_iTime.load(); sent != 0) {
    due = std::min(due, static_cast<int64_t>(sent + interval) - now);
  }
  return due;
}

void CMoxCmdBsUdp::TimedTurn(CMoxSessionState& state) {
  const uint64_t now = Now();
  const uint64_t last = state.m_lastKeepAlive.load();
  const uint64_t start = m_lStartTime.load();
  const bool pending = start != 0;
  // Stays 0 when no answer is on record or the clock reads earlier than it, which keeps the
  // unsigned difference from wrapping into a huge time-out.
  const uint64_t elapsed = last != 0 && now > last ? now - last : 0;
  const uint64_t waiting = pending && now > start ? now - start : 0;
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const uint64_t reconnect_timeout = gold.m_uReconnectTimeout.load() * 1000ull;
  const uint64_t keepalive_timeout = static_cast<uint64_t>(gold.m_cUdpKeepaliveTimeoutTimes) *
                                     gold.m_cUdpKeepaliveInterval * 1000ull;
  const uint32_t room = m_uRoomId.load();
  const uint32_t client = m_uClientId.load();
  // At most one branch acts per turn, and the gravest outcome is tested first. With limits of
  // 30000, 15000 and 5000 ms, a silence of 16000 asks for a reconnect and one of 31000 ends in
  // error 12. With the order turned round, the shortest limit would catch both.
  if (last != 0 && !pending && elapsed > reconnect_timeout) {
    LogMsgEvent(
        "CMoxCmdBsUdp interrupt reconnect timeout RoomId:%u client:%u keepaliveTime:%lld "
        "timeout:%llu %p",
        room, client, static_cast<long long>(last), static_cast<unsigned long long>(elapsed),
        static_cast<void*>(this));
    Fail(12);
  } else if (last != 0 && !pending && elapsed > keepalive_timeout) {
    LogMsgEvent(
        "CMoxCmdBsUdp interrupt keeplive timeout RoomId:%u client:%u keepaliveTime:%lld "
        "timeout:%llu %p",
        room, client, static_cast<long long>(last), static_cast<unsigned long long>(elapsed),
        static_cast<void*>(this));
    Reconnect(2);
  } else if (last != 0 && !pending && elapsed > m_uInterruptInterval.load()) {
    const bool need = state.CheckNeedReconnect();
    LogMsgEvent(
        "CMoxCmdBsUdp interrupt check needReconnect:%d keepAliveInterval:%lld, "
        "keepAliveInterrupt:%llu %p",
        need ? 1 : 0, static_cast<long long>(elapsed),
        static_cast<unsigned long long>(m_uInterruptInterval.load()), static_cast<void*>(this));
    // Spreads the dispatcher checks out: starting from 5000 ms they come after 5000, 10000 and
    // 20000 ms of silence, unless a longer limit above takes over or an answer resets the
    // interval.
    m_uInterruptInterval = m_uInterruptInterval.load() * 2;
    if (need) Reconnect(1);
  } else if (last != 0 && waiting > kAnswerTimeoutMs) {
    // An answer is on record, but the current hello, start or join has waited too long. A
    // reconnect attempt then stops without an error message, while a first connection reports
    // error 12.
    const bool attempt = ReconnectAttempt();
    MOX_LOGE("CMoxCmdBsUdp interrupt cmd timeout RoomId:%u client:%u stsrecon:%d %p", room, client,
             attempt ? 1 : 0, static_cast<void*>(this));
    LogMsgEvent("CMoxCmdBsUdp interrupt cmd timeout RoomId:%u client:%u stsrecon:%d %p", room,
                client, attempt ? 1 : 0, static_cast<void*>(this));
    if (attempt) {
      Stop();
      if (DispatcherAnswered()) state.CheckNeedReconnect();
    } else {
      Fail(12);
    }
  } else if (last == 0 && waiting > kAnswerTimeoutMs) {
    MOX_LOGE("CMoxCmdBsUdp cmd timeout RoomId:%u client:%u %p", room, client,
             static_cast<void*>(this));
    // No answer was ever recorded, so this is final even for a reconnect attempt.
    Fail(12);
  }
  // Reached after every branch, including those that asked for a stop; the method itself decides
  // whether a request is due.
  SendKeepLiveReq();
  ++m_uTurns;
}
