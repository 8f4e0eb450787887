/*
 * Runs one signalling session over a TCP link: opens the link, sends the first request the role
 * calls for and turns received messages into events for the sink. Init connects and sends; the
 * room answer then stores the room and client ids, clears the answer timer and posts the create or
 * join event. Timed turns in EventNotify check the keep-alive and answer limits and send
 * keep-alive requests, and Fini sends the stop request before it closes the link. Ids, times and
 * stop codes are atomics, while the attribute record is guarded by m_sessionMutex. A derived
 * session can supply another link through the NoTcpLink constructor and reuse the requests and the
 * message handling.
 */
#include "libmox/src/mox_cmd_bs.h"

#include <stdio.h>

#include <algorithm>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_tcp_net.h"
#include "libmox/src/mox_utility.h"

namespace {

// A first attempt that fails after this time or later is not repeated.
constexpr uint64_t kConnectRetryMs = 1500;
// Counted from m_lStartTime, which is set when a start or join request goes out; 0 there means
// that no answer is awaited.
constexpr uint64_t kAnswerTimeoutMs = 10000;
// Rooms above this are large rooms: their join and exit notices are not ours.
constexpr uint32_t kLargeRoomId = 99999999;
constexpr uint32_t kNoStopRequest = 0xFFFFFFFF;
// The key-frame request record handed to the manager (message code 2).
constexpr size_t kForceIFrameRecord = 268;

// In a conference, answers to requests other than start and join report only
// these codes (and every code above 500).
bool ConferenceReports(uint32_t code) {
  switch (code) {
    case 17:
    case 25:
    case 35:
    case 36:
    case 39:
    case 40:
    case 41:
    case 42:
      return true;
    default:
      return code > 500;
  }
}

}  // namespace

CMoxCmdBs::CMoxCmdBs(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
                     std::weak_ptr<CMoxSessionState> state)
    : CMoxHandleBase(sink, manager),
      m_uClientId(attribute.m_uClientId),
      m_attr(attribute),
      m_state(std::move(state)),
      m_clock(&CMoxUtility::GetTimeTick64) {
  m_pTcp = std::make_shared<CMoxTcpNet>(attribute.m_strCmdAddr, attribute.m_sCmdPort,
                                        &CMoxCmdBs::RecvCallback, this, true);
  // Both pointers share one link: general calls go through m_pCMoxNet, while SetConnectTimeout
  // needs the TCP type. With the other constructor m_pTcp stays empty, hence the null check there.
  m_pCMoxNet = m_pTcp;
}

CMoxCmdBs::CMoxCmdBs(MoxEventCallback sink, const StsAttribute& attribute, void* manager,
                     std::weak_ptr<CMoxSessionState> state, NoTcpLink)
    : CMoxHandleBase(sink, manager),
      m_uClientId(attribute.m_uClientId),
      m_attr(attribute),
      m_state(std::move(state)),
      m_clock(&CMoxUtility::GetTimeTick64) {}

// Stops here, while this class's members and overrides still exist; from the base destructor
// virtual calls would no longer reach them.
CMoxCmdBs::~CMoxCmdBs() { StopAndJoin(); }

void CMoxCmdBs::SetConnectTimeout(uint32_t ms) {
  if (m_pTcp) m_pTcp->SetConnectTimeout(ms);
}

bool CMoxCmdBs::LinkOpen() const { return m_pCMoxNet && m_pCMoxNet->Started(); }

uint32_t CMoxCmdBs::Role() const {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_attr.m_uRole;
}

uint32_t CMoxCmdBs::BusinessMode() const {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_attr.m_uBusinessMode;
}

// Hands out a copy, so the lock is not held while a request is filled, serialised and sent.
StsAttribute CMoxCmdBs::GetStsAttribute() const {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  return m_attr;
}

// Changes only the record that requests are copied from. The atomics that events, log lines and
// the keep-alive check read are stored separately, as MoxRoomSsnHandle does.
void CMoxCmdBs::SetRoomIdAndClientId(uint32_t room, uint32_t client) {
  std::lock_guard<std::mutex> lock(m_sessionMutex);
  m_attr.m_uRoomId = room;
  m_attr.m_uClientId = client;
  MOX_LOGI("SetRoomIdAndClientId roomId:%u clientId:%u", room, client);
}

// Roles 1 and 4, the ones SendStartCmd lets join, get the join event and role 5 the detect event;
// any other role, known or not, counts as a creation.
EnEvent CMoxCmdBs::GetCreateRoomEventTypeOnRole(uint32_t role) {
  EnEvent kind = kMoxEventCreateRoomSuc;
  if (role == 1 || role == 4) kind = kMoxEventJoinRoomSuc;
  if (role == 5) kind = kMoxEventCreateRoomDetect;
  MOX_LOGI("GetCreateRoomEventTypeOnRole ClientRole:%d sEventType:%d", role, kind);
  return kind;
}

// Posts the error first and then asks for the stop. Control returns to the caller, so code after a
// Fail still runs, and a timed turn in which two checks fail calls it twice.
void CMoxCmdBs::Fail(int32_t code) {
  MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, code);
  AsyncFini();
}

// `fill` changes only a private copy, so the payload or response code of one request cannot show
// up in the next. The stamp is set before `fill` runs, which could therefore replace it. The
// result is true only when the link took all the serialised bytes; the request methods of this
// class ignore it.
bool CMoxCmdBs::SendCommand(EnStsMoxCmd cmd, const std::function<void(StsAttribute&)>& fill,
                            bool stamp) {
  StsAttribute copy = GetStsAttribute();
  if (stamp) copy.m_uStampTime = CMoxUtility::GetCurTick();
  if (fill) fill(copy);
  std::string out;
  if (!CStsProtocol::Instance().Serialize(out, copy, cmd, 1)) return false;
  return m_pCMoxNet->SendMsg(out.data(), static_cast<uint32_t>(out.size())) ==
         static_cast<int32_t>(out.size());
}

// Makes at most two attempts. A first failure after 400 ms is followed by a second try, one after
// 2000 ms is final, and a second failure is final at any time.
bool CMoxCmdBs::Connect() {
  m_connectStart = Now();
  for (bool first = true;; first = false) {
    const bool open = m_pCMoxNet->Init();
    // Base of the keep-alive interval: the first keep-alive request is due one interval after the
    // connect, not at once.
    m_iTime = Now();
    if (open) return true;
    const uint64_t elapsed = Now() - m_connectStart;
    LogMsgEvent("bTry:%s time:%u", first ? "true" : "false", static_cast<uint32_t>(elapsed));
    if (!first || elapsed >= kConnectRetryMs) {
      Fail(6);
      LogMsgEvent("Connect Sts m_iTime:%llu Time:%u",
                  static_cast<unsigned long long>(m_iTime.load()), static_cast<uint32_t>(elapsed));
      return false;
    }
    LogMsgEvent("try connect");
  }
}

void CMoxCmdBs::Init() {
  // Connect has already posted the error and asked for the stop, so nothing is left to do here.
  if (!Connect()) return;
  SendStartCmd();
  LogMsgEvent("Connect Sts m_iTime:%llu Time:%u", static_cast<unsigned long long>(m_iTime.load()),
              static_cast<uint32_t>(Now() - m_connectStart));
}

void CMoxCmdBs::SendStartCmd() {
  // Role() releases m_sessionMutex before it returns, so case 2 can lock it again; the mutex is
  // not recursive.
  const uint32_t role = Role();
  switch (role) {
    case 0:
    case 3:
    case 5:
      SendMoxStartReq();
      break;
    case 1:
    case 4:
      SendMoxJoinReq();
      break;
    case 2: {
      // Stops a talk at once: the stop request of Fini is all it sends.
      std::lock_guard<std::mutex> lock(m_sessionMutex);
      // Both values have to be in place before AsyncFini, because Fini reads them. A reason of
      // 0xFFFFFFFF in the attributes would suppress the stop request.
      m_uStopCode = 21;
      m_uReCode = m_attr.m_uReasonCode;
      AsyncFini();
      break;
    }
    default:
      LogMsgEvent("INVALID %d", role);
      Fail(39);
      break;
  }
}

void CMoxCmdBs::Fini() {
  LogMsgEvent("Fini start RoomId:%u client:%u m_lStartTime:%llu m_uReCode:%d", m_uRoomId.load(),
              m_uClientId.load(), static_cast<unsigned long long>(m_lStartTime.load()),
              static_cast<int>(m_uReCode.load()));
  // The stop request has to leave before the link is closed below. It is left out for the
  // no-request reason, for a client that was moved out and for a link that is not open. When the
  // manager's state is already gone, the client counts as not moved out and the request is still
  // sent.
  auto state = m_state.lock();
  const bool moved_out = state && state->m_bMovedOut.load();
  if (m_uReCode.load() != kNoStopRequest && !moved_out && LinkOpen()) {
    SendMoxStopReq(m_uStopCode.load(), m_uReCode.load());
  }
  m_pCMoxNet->Fini();
  LogMsgEvent("Fini end RoomId:%u client:%u", m_uRoomId.load(), m_uClientId.load());
}

void CMoxCmdBs::SendMoxStartReq() {
  // Starts the answer timer, which the room answer sets back to 0. The result of the send is not
  // checked, so a request that never left is caught by the same time-out as a missing answer.
  m_lStartTime = Now();
  SendCommand(MoxStartReq, nullptr);
}

void CMoxCmdBs::SendMoxJoinReq() {
  m_lStartTime = Now();
  SendCommand(MoxJoinReq, nullptr);
}

void CMoxCmdBs::SendMoxStopReq(uint32_t code, uint32_t reason) {
  std::string log;
  auto state = m_state.lock();
  // The session log travels along only when this process-wide setting is 1; SaveRoomAnswerSettings
  // takes it from the room answer.
  if (CMoxGoldInfo::Instance().m_szClLog.load() == 1 && state) {
    log = state->CollectedLog();
    char length[32];
    // Gives the length without this suffix: a log of 120 bytes ends in "Len:120", and the log line
    // below then reports 127.
    snprintf(length, sizeof(length), "Len:%d", static_cast<int>(log.size()));
    log += length;
    MOX_LOGI("strReasondes Len:%d", static_cast<int>(log.size()));
  }
  SendCommand(MoxStopReq, [&](StsAttribute& a) {
    a.m_uResponseCode = code;
    a.m_uReasonCode = reason;
    a.m_strTransferInfo = log;
  });
}

void CMoxCmdBs::SendKeepLiveReq() {
  const uint64_t last = m_iTime.load();
  const uint64_t now = Now();
  const uint64_t interval = CMoxGoldInfo::Instance().m_cUdpKeepaliveInterval.load() * 1000ull;
  // Allows one request per interval: with an interval of 5 s and a last time of 20000, nothing is
  // sent before 25000. Testing now < last first keeps the unsigned difference from wrapping.
  if (last == 0 || now < last || now - last < interval) return;
  if (m_uRoomId.load() == 0) {
    // No room yet: nothing to keep alive; the next turn checks again.
    if (++m_uSkipped % 1000 == 0) {
      MOX_LOGI("SendKeepLiveReq none RoomId:%u time:%llu count:%u", m_uRoomId.load(),
               static_cast<unsigned long long>(now), m_uSkipped);
    }
    return;
  }
  SendCommand(MoxKeepLiveReq, nullptr);
  const uint32_t count = m_uKeepAliveCount++;
  if (count % 10 == 0) {
    MOX_LOGI("SendKeepLiveReq RoomId:%u count:%u", m_uRoomId.load(), count);
  } else {
    MOX_LOGD("SendKeepLiveReq RoomId:%u count:%u", m_uRoomId.load(), count);
  }
  // Moves on even when the send failed, so the next request waits a full interval instead of
  // following on the next turn.
  m_iTime = now;
}

void CMoxCmdBs::SendTransferInfo(const char* data, uint32_t length) {
  SendCommand(MoxTransferInfoCmd, [&](StsAttribute& a) {
    // A null pointer gives an empty text whatever the length says; otherwise exactly `length`
    // bytes are taken, embedded zeros included.
    a.m_strTransferInfo.assign(data ? data : "", data ? length : 0);
  });
}

void CMoxCmdBs::SendForceIFrame() { SendCommand(MoxForceIFrameReq, nullptr); }

void CMoxCmdBs::MoxShareScreen(const std::string& name, uint16_t type) {
  SendCommand(MoxShareScreenReq, [&](StsAttribute& a) {
    a.m_strShareName = name;
    a.m_sShareType = type;
  });
}

// Passes false for the stamp, so the copied record keeps the stamp time it had. This matches
// CmdBusHandle, which logs no delay for this command.
void CMoxCmdBs::SendMoxDataReq(const char* data, uint32_t length) {
  SendCommand(
      MoxDataReq, [&](StsAttribute& a) { a.m_strData.assign(data ? data : "", data ? length : 0); },
      false);
}

void CMoxCmdBs::SendQosType(uint8_t type) {
  SendCommand(MoxTransferTypeReq, [&](StsAttribute& a) { a.m_cTransferType = type; });
}

void CMoxCmdBs::MoxSubRemoteStreams(const uint32_t*, uint32_t, uint8_t, uint8_t, uint32_t) {
  MOX_LOGI("MoxSubRemoteStreams");
}

void CMoxCmdBs::MoxSubAllRemoteStreams(uint8_t, uint8_t) { MOX_LOGI("MoxSubAllRemoteStreams"); }

int32_t CMoxCmdBs::SendMsg(const char* data, uint32_t length) {
  MOX_LOGI("SendMsg nDataLen:%d", static_cast<int>(length));
  return 0;
}

// A link error ends the session at once, timed work runs the periodic checks, and other
// notifications are ignored.
void CMoxCmdBs::EventNotify(EnNotifyType type, int32_t code) {
  if (type == kNotifyNetError) {
    Fail(code);
    LogMsgEvent("error RoomId:%u client:%u errorcode:%d", m_uRoomId.load(), m_uClientId.load(),
                code);
    m_pCMoxNet->DeleteFromEvent();
    return;
  }
  if (type != kNotifyTimedWork) return;
  auto state = m_state.lock();
  if (!state) {
    LogMsgEvent("CMoxManager instance is invalid");
    return;
  }
  const uint64_t now = Now();
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const uint64_t last = state->m_lastKeepAlive.load();
  // Seconds per interval times the number of intervals, in milliseconds: 5 s and 6 times give
  // 30000. While `last` is 0 no answer is on record and the check below is off.
  const uint64_t limit = static_cast<uint64_t>(gold.m_cUdpKeepaliveTimeoutTimes.load()) *
                         gold.m_cUdpKeepaliveInterval.load() * 1000ull;
  // A stop takes effect after the turn: every check of it still runs.
  if (last != 0 && last < now && now - last > limit) {
    Fail(8);
    LogMsgEvent("keeplive timeout RoomId:%u client:%u %llu %llu", m_uRoomId.load(),
                m_uClientId.load(), static_cast<unsigned long long>(last),
                static_cast<unsigned long long>(now));
  }
  const uint64_t start = m_lStartTime.load();
  if (start != 0 && now > start && now - start > kAnswerTimeoutMs) {
    Fail(12);
    LogMsgEvent("boost RoomId:%u client:%u", m_uRoomId.load(), m_uClientId.load());
  }
  SendKeepLiveReq();
  // Counted last, so whoever sees the number grow knows that all checks of that turn have run.
  ++m_uTurns;
}

// Gives the earliest moment at which a check of the timed turn can fire. The two time-outs test
// for "more than" the limit and so get + 1, while a keep-alive request is due exactly at its
// interval. With a last answer at 1000, a limit of 30000 and a clock of 21000, the first deadline
// is 10001 ms away. A result of 0 or less means overdue; with no timer set it is INT64_MAX.
int64_t CMoxCmdBs::TimedWorkDueInMs() {
  auto state = m_state.lock();
  if (!state) return 0;
  const int64_t now = static_cast<int64_t>(Now());
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  const uint64_t interval = gold.m_cUdpKeepaliveInterval.load() * 1000ull;
  const uint64_t limit = static_cast<uint64_t>(gold.m_cUdpKeepaliveTimeoutTimes.load()) * interval;
  int64_t due = INT64_MAX;
  // The same tests as EventNotify and SendKeepLiveReq make.
  if (const uint64_t last = state->m_lastKeepAlive.load(); last != 0) {
    due = std::min(due, static_cast<int64_t>(last + limit + 1) - now);
  }
  if (const uint64_t start = m_lStartTime.load(); start != 0) {
    due = std::min(due, static_cast<int64_t>(start + kAnswerTimeoutMs + 1) - now);
  }
  if (const uint64_t sent = m_iTime.load(); sent != 0) {
    due = std::min(due, static_cast<int64_t>(sent + interval) - now);
  }
  return due;
}

// The constructor gave the link `this` as owner, so the downcast holds. MessageHandle is virtual,
// which is how a derived session gets its own parsing through the same callback.
int32_t CMoxCmdBs::RecvCallback(const char* data, int32_t length, CMoxHandleBase* owner) {
  return owner != nullptr ? static_cast<CMoxCmdBs*>(owner)->MessageHandle(data, length) : 0;
}

// Handles one message per call and returns the bytes it used, so a caller with more data has to
// call again. 0 means that no message could be taken from the data.
int32_t CMoxCmdBs::MessageHandle(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) return 0;
  CStsMessage message;
  StsAttribute attribute;
  const unsigned used = message.MessageFromArray(data, static_cast<unsigned>(length), attribute);
  if (used == 0) return 0;
  CmdBusHandle(message, attribute);
  return static_cast<int32_t>(used);
}

void CMoxCmdBs::PostData(const std::string& data, MOX_CLIENT_DATA_TYPE type) {
  MoxStreamDataEvent event;
  // Points into the caller's string, which has to stay alive and unchanged while the event is
  // being read.
  event.m_pData = data.data();
  event.m_uLength = static_cast<uint32_t>(data.size());
  event.m_uRoomId = m_uRoomId.load();
  event.m_uClientId = m_uClientId.load();
  event.m_eDataType = type;
  PostEvent(&event);
}

void CMoxCmdBs::PostOther(EnEvent kind, const StsAttribute& a, bool with_header) {
  MoxOtherJoinEvent event(kind);
  // These ids come from the message and name the other client, unlike PostData, which uses the
  // session's own.
  event.m_uRoomId = a.m_uRoomId;
  event.m_uClientId = a.m_uClientId;
  event.m_sStreamType = static_cast<int16_t>(a.m_sOtherStreamType);
  event.m_uShareClientId = a.m_uShareClientId;
  event.m_strCustomId = a.m_strUserId;
  if (with_header) event.m_strStreamHeader = a.m_strStreamHeader;
  PostEvent(&event);
}

void CMoxCmdBs::CmdBusHandle(const CStsMessage& message, const StsAttribute& a) {
  const uint16_t cmd = message.m_sCmd;
  if (cmd != MoxDataReq) {
    LogMsgEvent("CmdBusHandle StampTime:%u STSDelay:%u Cmd:%d",
                CMoxUtility::GetStamp(a.m_uStampTime, CMoxUtility::GetCurTick()), a.m_uServerDelay,
                cmd);
  }
  const uint32_t room = m_uRoomId.load();
  const uint32_t client = m_uClientId.load();
  // A non-zero code ends the handling here, so a refused start or join never reaches the room
  // set-up and its answer timer keeps running.
  if (a.m_uResponseCode != 0) {
    const uint32_t code = a.m_uResponseCode;
    const auto type = code == 5 ? MOX_CLIENT_EVENT_NOTIFY : MOX_CLIENT_EVENT_ERROR;
    const uint32_t mode = BusinessMode();
    const bool room_answer = cmd == MoxStartRsp || cmd == MoxJoinRsp;
    // In business mode 2 a code 30 on a keep-alive answer is not passed on, while 17, 501 or any
    // code on a start or join answer is. In other modes every non-zero code goes to the sink.
    const bool report = mode != 2 || room_answer || ConferenceReports(code);
    if (report || m_bLogEveryError) {
      LogMsgEvent("Error Room:%u Client:%u uReasonCode:%u rspCode:%d", room, client,
                  a.m_uReasonCode, static_cast<int>(code));
    }
    if (report) {
      MessageEvent(kMoxEventMessage, a.m_strUserId.data(),
                   static_cast<uint32_t>(a.m_strUserId.size()), type, static_cast<int32_t>(code));
    }
    LogMsgEvent("Room:%u Client:%u uReasonCode:%u", room, client, a.m_uReasonCode);
    return;
  }
  auto state = m_state.lock();
  switch (cmd) {
    case MoxStartRsp:
    case MoxJoinRsp: {
      LogMsgEvent("Sts Rsp Time:%u", static_cast<uint32_t>(Now() - m_connectStart));
      // The room answer counts as a sign of life too, and it arms the keep-alive time-out by
      // making the time non-zero.
      if (state) state->m_lastKeepAlive = Now();
      // Comes before MoxRoomSsnHandle, so the settings are in place when the room event is posted.
      SaveRoomAnswerSettings(a);
      CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
      LogMsgEvent("CmdBusHandle m_szWriteRtp:%d m_iUdpTimeOut:%d m_szSrtp:%d m_szClLog:%d",
                  gold.m_szWriteRtp.load(), gold.m_iUdpTimeOut.load(), gold.m_szSrtp.load(),
                  gold.m_szClLog.load());
      m_lStartTime = 0;
      MoxRoomSsnHandle(a);
      break;
    }
    case MoxKeepLiveRsp:
    case MoxKeepLiveAck:
      if (state) state->m_lastKeepAlive = Now();
      break;
    case MoxInivteTmpRsp:
      PostData(a.m_strStreamHeader, MOX_CLIENT_DATA_STREAM_HEADER);
      LogMsgEvent("MoxInivteTmpRsp MOX_CLIENT_DATA_STREAM_HEADER room:%u client:%u", room, client);
      break;
    case MoxDataReq:
      PostData(a.m_strData, MOX_CLIENT_DATA_VIDEO);
      break;
    case MoxTransferTypeRsp: {
      uint32_t role;
      {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        role = m_attr.m_uRole;
      }
      const EnEvent kind = role == 5 ? kMoxEventTransferTypeDetect : kMoxEventSetQosType;
      LogMsgEvent("GetTransferEventTypeOnRole ClientRole:%d sEventType:%d", role, kind);
      MoxQosType event(kind);
      event.m_uTransferType = a.m_cTransferType;
      event.m_strAudioInfo = a.m_strAudioInfo;
      // Only the exact wire length counts as valid; an empty or cut text is still passed on, but
      // with the flag at 0.
      event.m_bAudioInfoValid = a.m_strAudioInfo.size() == MOX_AUDIO_INFO_WIRE_LEN ? 1 : 0;
      LogMsgEvent("MoxTransferTypeRsp m_enQosType:%d", a.m_cTransferType);
      PostEvent(&event);
      break;
    }
    case MoxForceIFrameReq: {
      // 268 bytes make 67 words; only indexes 1 and 66 are set, and the rest stay zero.
      uint32_t record[kForceIFrameRecord / 4] = {};
      record[1] = 1;
      record[kForceIFrameRecord / 4 - 1] = 1;  // the stream type
      LogMsgEvent("MoxForceIFrameReq LMQ_CMD_FORCE_I_FRAME RoomId:%u ClientId:%u", room, client);
      MessageEvent(kMoxEventMessage, record, sizeof(record), MOX_CLIENT_EVENT_NOTIFY, 2);
      break;
    }
    case MoxOtherJoinNotify:
      if (a.m_uRoomId > kLargeRoomId) break;
      LogMsgEvent("MoxOtherJoinNotify room:%u client:%u userId:%s shareclientid: %d", a.m_uRoomId,
                  a.m_uClientId, a.m_strUserId.c_str(), a.m_uShareClientId);
      PostOther(kMoxEventOtherJoin, a, true);
      break;
    case MoxTransferInfoCmd:
      LogMsgEvent("MoxTransferInfoCmd room:%u client:%u userId:%s", a.m_uRoomId, a.m_uClientId,
                  a.m_strUserId.c_str());
      MessageEvent(kMoxEventMessage, a.m_strTransferInfo.data(),
                   static_cast<uint32_t>(a.m_strTransferInfo.size()), MOX_CLIENT_EVENT_NOTIFY, 6);
      break;
    case MoxStatusNotify:
      MessageEvent(kMoxEventStatusNotify, nullptr, 0, MOX_CLIENT_EVENT_NOTIFY, 8);
      break;
    case MoxOtherExitNotify:
      if (a.m_uRoomId > kLargeRoomId) break;
      LogMsgEvent("MoxOtherExitNotify room:%u client:%u userId:%s", a.m_uRoomId, a.m_uClientId,
                  a.m_strUserId.c_str());
      PostOther(kMoxEventOtherExit, a, false);
      break;
    default:
      break;
  }
}

// The targets are process-wide, so the latest room answer decides for every session. The time-out
// is an integer division: 30000000 becomes 30000, and a value below 1000 becomes 0.
void CMoxCmdBs::SaveRoomAnswerSettings(const StsAttribute& a) {
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  gold.m_szWriteRtp = a.m_cWriteRtp;
  // The media streams compare it with a difference of millisecond ticks.
  gold.m_iUdpTimeOut = a.m_uUdpTimeOut / 1000;
  gold.m_szSrtp = a.m_cSrtp;
  gold.m_szClLog = a.m_cClLog;
}

void CMoxCmdBs::MoxRoomSsnHandle(const StsAttribute& a) {
  uint32_t role;
  {
    // The lock ends with this block because SetRoomIdAndClientId takes the same mutex next.
    std::lock_guard<std::mutex> lock(m_sessionMutex);
    role = m_attr.m_uRole;
  }
  // The ids go into the record for later requests and into the atomics for events and logs, both
  // before the event is posted. A non-zero m_uRoomId also lets SendKeepLiveReq start sending.
  SetRoomIdAndClientId(a.m_uRoomId, a.m_uClientId);
  m_uRoomId = a.m_uRoomId;
  m_uClientId = a.m_uClientId;
  MoxCreatUdpEvent event(GetCreateRoomEventTypeOnRole(role));
  event.m_sStreamPort = a.m_sStreamPort;
  event.m_sCmdPort = a.m_sCmdPort;
  event.m_uRoomId = a.m_uRoomId;
  event.m_uClientId = a.m_uClientId;
  event.m_uUdpTimeOut = a.m_uUdpTimeOut;
  event.m_strStreamAddr = a.m_strStreamAddr;
  event.m_strCmdAddr = a.m_strCmdAddr;
  event.m_strStreamSecret = a.m_strStreamSecret;
  event.m_strAdaptStrategy = a.m_strAdaptStrategy;
  PostEvent(&event);
}
