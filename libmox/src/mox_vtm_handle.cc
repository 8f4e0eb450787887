/*
 * Asks a dispatcher which signalling address serves a room and reports one outcome, an address or
 * an error code, through MessageEvent. Init opens a reliable-UDP and a TCP link and sends the same
 * request on both; replies reach OnAnswer through the static RecvCallback, while EventHandle polls
 * the links and the time-out. A nonzero m_lStartTime means that a request is pending, and m_bEnded
 * that the outcome is settled; m_attr is shared under m_attrMutex. CheckNetworkConnection later
 * reuses the request and answer code on one link at a time.
 */
#include "libmox/src/mox_vtm_handle.h"

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_json.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_tcp_net.h"
#include "libmox/src/mox_utility.h"
#include "libmox/src/mox_uvr_net.h"
#include "libmox/src/sts_protocol.h"

namespace {

// One more connect attempt only within this much of the first.
constexpr uint64_t kConnectRetryMs = 3000;
// Counted from the sending of the request, not from the start of connecting.
constexpr uint64_t kAnswerTimeoutMs = 8000;

}  // namespace

// m_uBusinessMode is a constant copy beside m_attr, so Init can read it without the lock. Both
// links get this object as the owner that RecvCallback casts back.
CMoxVtmHandle::CMoxVtmHandle(MoxEventCallback sink, const StsAttribute& attribute, void* manager)
    : CMoxHandleBase(sink, manager),
      m_uBusinessMode(attribute.m_uBusinessMode),
      m_attr(attribute),
      m_clock(&CMoxUtility::GetTimeTick64) {
  m_pTcpCMoxNet = std::make_shared<CMoxTcpNet>(attribute.m_strCmdAddr, attribute.m_sCmdPort,
                                               &CMoxVtmHandle::RecvCallback, this, false);
  m_pCMoxNet = std::make_shared<CMoxUvrNet>(attribute.m_strCmdAddr, attribute.m_sCmdPort,
                                            &CMoxVtmHandle::RecvCallback, this, nullptr);
}

// Stopped here, while the links and attributes still exist, because Init and EventHandle use both.
CMoxVtmHandle::~CMoxVtmHandle() { StopAndJoin(); }

// The result comes from the copy constructor, so its conference JSON and RTC configuration are
// empty.
StsAttribute CMoxVtmHandle::GetStsAttribute() const {
  std::lock_guard<std::mutex> lock(m_attrMutex);
  return m_attr;
}

void CMoxVtmHandle::Fail(int32_t code) {
  // Lets the first failure through and drops later ones, as when both links report an error in the
  // same round.
  if (m_bEnded.exchange(true)) return;
  MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, code);
  AsyncFini();
}

void CMoxVtmHandle::Init() {
  StsAttribute attr = GetStsAttribute();
  if (m_uBusinessMode == 1 && (attr.m_uRole == 1 || attr.m_uRole == 2)) {
    // Joining or stopping a talk whose signalling address is known already.
    m_lStartTime = 0;
    // Set before the event goes out, so that a later EventNotify or Fail stays silent.
    m_bEnded = true;
    MessageEvent(kMoxEventConnectSts, &attr, sizeof(attr), static_cast<MOX_CLIENT_EVENT_TYPE>(2),
                 39);
    AsyncFini();
    return;
  }
  m_connectStart = Now();
  for (bool first = true;; first = false) {
    if (!m_pCMoxNet || m_pCMoxNet->Address().empty() || !m_pTcpCMoxNet) {
      Fail(32);
      return;
    }
    m_pTcpCMoxNet->SetConnectTimeout(CMoxGoldInfo::Instance().m_uVtmTcpCheckTimeout.load());
    // Two separate results, so that the TCP link is tried even when the UDP link did not open.
    const bool udp = m_pCMoxNet->Init();
    const bool tcp = m_pTcpCMoxNet->Init();
    const uint64_t elapsed = Now() - m_connectStart;
    if (udp && tcp) {
      SendMoxGetStsInfoReq();
      LogMsgEvent("Connect Vtm Time:%u", static_cast<uint32_t>(elapsed));
      return;
    }
    // A link that opened is closed again: the retry opens both anew.
    m_pCMoxNet->Fini();
    m_pTcpCMoxNet->Fini();
    // The time runs from before the first attempt: a failure after 1200 ms is tried again, one
    // after 3000 ms is not, and a second failure ends the query whatever the time.
    if (!first || elapsed >= kConnectRetryMs) {
      LogMsgEvent("Connect Vtm failed Time:%u", static_cast<uint32_t>(elapsed));
      Fail(14);
      return;
    }
  }
}

void CMoxVtmHandle::Fini() {
  if (m_pTcpCMoxNet) m_pTcpCMoxNet->Fini();
  if (m_pCMoxNet) m_pCMoxNet->Fini();
}

void CMoxVtmHandle::EventHandle() {
  if (m_pCMoxNet && m_pCMoxNet->CheckNetEvent() != 0) EventNotify(kNotifyNetError, 7);
  EventNotify(kNotifyTimedWork, 0);
  if (m_pTcpCMoxNet && m_pTcpCMoxNet->CheckNetEvent() != 0) EventNotify(kNotifyNetError, 7);
  EventNotify(kNotifyTimedWork, 0);
}

void CMoxVtmHandle::EventNotify(EnNotifyType type, int32_t code) {
  // Once the query has ended (answered or failed), nothing more is reported.
  if (m_bEnded.load()) return;
  if (type == kNotifyNetError) {
    LogMsgEvent("enNotifyType:%d errorCode:%d", type, code);
    Fail(14);
  } else if (type == kNotifyTimedWork) {
    const uint64_t start = m_lStartTime.load();
    const uint64_t now = Now();
    // The difference is unsigned and would wrap if the clock read behind the start, hence the
    // comparison before it. With a start of 1000, 9000 is still in time and 9001 fails with error
    // 15.
    if (start != 0 && now > start && now - start > kAnswerTimeoutMs) {
      StsAttribute attr = GetStsAttribute();
      LogMsgEvent("boost room:%u client:%u m_lStartTime:%llu lStartTime:%llu", attr.m_uRoomId,
                  attr.m_uClientId, static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(now));
      Fail(15);
    }
  }
}

// Updates the line id and the time stamp in m_attr before serialising, all under one lock, so a
// caller must not hold m_attrMutex.
std::string CMoxVtmHandle::BuildRequest() {
  std::lock_guard<std::mutex> lock(m_attrMutex);
  MoxJson::Value root;
  MoxJson::CharReaderBuilder builder;
  std::string errors;
  const std::string& text = m_attr.m_strExtension;
  std::unique_ptr<MoxJson::CharReader> reader(builder.newCharReader());
  // An empty or malformed extension, or a lineId that is no integer, leaves the line id as it was.
  if (!text.empty() && reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
      root.isObject() && root["lineId"].isInt()) {
    m_attr.m_cLineId = static_cast<uint8_t>(root["lineId"].asInt());
    MOX_LOGI("SendMoxGetStsInfoReq m_szServerLineId:%d", m_attr.m_cLineId);
  }
  m_attr.m_uStampTime = CMoxUtility::GetCurTick();
  std::string out;
  CStsProtocol::Instance().SerializeClnVtmReq(out, m_attr);
  return out;
}

void CMoxVtmHandle::SendMoxGetStsInfoReq() {
  {
    // The block ends before BuildRequest, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_attrMutex);
    MOX_LOGI("SendMoxGetStsInfoReq room:%u client:%u", m_attr.m_uRoomId, m_attr.m_uClientId);
    m_attr.m_cDispatcherAnswered = 0;
  }
  const std::string request = BuildRequest();
  // Marked pending before the first send, because OnAnswer drops whatever arrives while this is 0.
  m_lStartTime = Now();
  // The same bytes on both links; over reliable UDP as one raw message.
  m_pCMoxNet->SendInternelMsg(request.data(), static_cast<uint32_t>(request.size()));
  m_pTcpCMoxNet->SendMsg(request.data(), static_cast<uint32_t>(request.size()));
}

int32_t CMoxVtmHandle::RecvCallback(const char* data, int32_t length, CMoxHandleBase* owner) {
  return owner != nullptr ? static_cast<CMoxVtmHandle*>(owner)->OnAnswer(data, length) : 0;
}

int32_t CMoxVtmHandle::OnAnswer(const char* data, int32_t length) {
  if (data == nullptr || length < static_cast<int32_t>(kVtmHeadSize) || m_lStartTime.load() == 0) {
    return 0;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  // Big-endian length in bytes 2 and 3: 0x01 0x2C means 300 body bytes. A body that is not there
  // in full consumes nothing and leaves the query pending.
  const int32_t body = (p[2] << 8) | p[3];
  if (body + static_cast<int32_t>(kVtmHeadSize) > length) return 0;
  // The first answer wins: a later one on the other link finds nothing pending.
  if (m_lStartTime.exchange(0) == 0) return 0;
  StsAttribute attr;
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    // Parsing appends text to what a field holds, and m_strCmdAddr still names the dispatcher, so
    // a new address would be glued to the old one.
    m_attr.m_strCmdAddr.clear();
    m_attr.m_strStreamAddr.clear();
    m_attr.m_strNatAddr.clear();
    CStsProtocol::Instance().Userialize(data + kVtmHeadSize, static_cast<unsigned>(body), m_attr);
    m_attr.m_cDispatcherAnswered = 1;
    // Assignment, unlike copy construction, keeps the JSON and the RTC configuration. Posting from
    // this copy after the lock is released lets a sink call GetStsAttribute without blocking.
    attr = m_attr;
  }
  LogMsgEvent(
      "CMoxVtmHandle RecvStsInfoRsp RoomId:%u StsCmdAddr:[%s:%d] StsStreamAddr:[%s:%d] "
      "ClientIspType:%d ClientNatAddr:%s Time:%u",
      attr.m_uRoomId, attr.m_strCmdAddr.c_str(), attr.m_sCmdPort, attr.m_strStreamAddr.c_str(),
      attr.m_sStreamPort, attr.m_cIspType, attr.m_strNatAddr.c_str(),
      static_cast<uint32_t>(Now() - m_connectStart));
  // When Fail has settled the query already, the answer is stored but no second event follows.
  if (!m_bEnded.exchange(true)) {
    if (!attr.m_strCmdAddr.empty()) {
      MessageEvent(kMoxEventConnectSts, &attr, sizeof(attr), static_cast<MOX_CLIENT_EVENT_TYPE>(2),
                   39);
    } else {
      // An answer without a signalling address is an error of its own, 31, not a time-out.
      MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, 31);
    }
  }
  AsyncFini();
  return static_cast<int32_t>(kVtmHeadSize) + body;
}

bool CMoxVtmHandle::AskOnce(bool tcp, uint32_t timeout_ms) {
  const char* name = tcp ? "CheckTcpConnection" : "CheckUdpConnection";
  CMoxNetBase* link = tcp ? static_cast<CMoxNetBase*>(m_pTcpCMoxNet.get()) : m_pCMoxNet.get();
  if (link == nullptr) {
    MOX_LOGE("%s m_pCMoxNet is null", name);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    m_attr.m_cDispatcherAnswered = 0;
  }
  if (tcp) m_pTcpCMoxNet->SetConnectTimeout(timeout_ms);
  m_lStartTime = Now();
  if (!link->Init()) {
    MOX_LOGE("%s m_pCMoxNet->Init() failed", name);
    // Withdraws the pending mark, since no request went out.
    m_lStartTime = 0;
    return false;
  }
  // Serialised anew: "lineId" is read again.
  const std::string request = BuildRequest();
  if (tcp) {
    link->SendMsg(request.data(), static_cast<uint32_t>(request.size()));
  } else {
    link->SendInternelMsg(request.data(), static_cast<uint32_t>(request.size()));
  }
  // Readiness waits on this thread until the answer or the time-out.
  const uint64_t start = Now();
  while (m_lStartTime.load() != 0 && Now() - start <= timeout_ms) {
    if (link->CheckNetEvent() != 0) break;
  }
  // Already 0 means that OnAnswer took the request; otherwise the exchange withdraws it, and an
  // answer after the time-out is ignored.
  const bool answered = m_lStartTime.exchange(0) == 0;
  link->Fini();
  const StsAttribute attr = GetStsAttribute();
  MOX_LOGI("%s vtm RoomId:%u StsTcpAddr:%s-%d, ClientIsp:%d, ClientNatIp:%s", name, attr.m_uRoomId,
           attr.m_strCmdAddr.c_str(), attr.m_sCmdPort, attr.m_cIspType, attr.m_strNatAddr.c_str());
  return answered;
}

bool CMoxVtmHandle::CheckUdpConnection() {
  const uint32_t timeout = CMoxGoldInfo::Instance().m_uVtmUdpCheckTimeout.load();
  MOX_LOGI("CheckUdpConnection vtmUdpCheckTimeout:%u", timeout);
  return AskOnce(false, timeout);
}

bool CMoxVtmHandle::CheckTcpConnection() {
  const uint32_t timeout = CMoxGoldInfo::Instance().m_uVtmTcpCheckTimeout.load();
  MOX_LOGI("CheckTcpConnection vtmTcpCheckTimeout:%u", timeout);
  return AskOnce(true, timeout);
}

// The two change flags are only ever raised here, so the caller has to set them to false first.
bool CMoxVtmHandle::CheckNetworkConnection(bool& stsAddrChange, bool& ispChange,
                                           bool& natAddrChange) {
  std::string saved_addr, saved_nat;
  uint16_t saved_port;
  {
    std::lock_guard<std::mutex> lock(m_attrMutex);
    saved_addr = m_attr.m_strCmdAddr;
    saved_port = m_attr.m_sCmdPort;
    saved_nat = m_attr.m_strNatAddr;
    m_attr.m_strCmdAddr.clear();
    m_attr.m_sCmdPort = 0;
    m_attr.m_strNatAddr.clear();
    m_attr.m_cIspType = 0;
  }
  // Nothing of the re-check reaches the manager, now or later.
  DropEventSink();
  // Must follow the dropping of the sink: with this flag down, OnAnswer goes on to post its event.
  m_bEnded = false;
  m_connectStart = Now();
  if (!CheckUdpConnection()) CheckTcpConnection();
  m_bEnded = true;
  // Locked only now, because the checks above take the same mutex.
  std::lock_guard<std::mutex> lock(m_attrMutex);
  if (!m_attr.m_strCmdAddr.empty() && m_attr.m_sCmdPort != 0) {
    if (m_attr.m_strCmdAddr != saved_addr || m_attr.m_sCmdPort != saved_port) {
      stsAddrChange = true;
      MOX_LOGI("CheckNetworkConnection sts addr diff, [%s:%d]->[%s:%d]", saved_addr.c_str(),
               saved_port, m_attr.m_strCmdAddr.c_str(), m_attr.m_sCmdPort);
    }
    // An answer that carries no NAT address does not count as a change.
    if (!m_attr.m_strNatAddr.empty() && m_attr.m_strNatAddr != saved_nat) {
      natAddrChange = true;
      MOX_LOGI("CheckNetworkConnection nat addr diff, [%s]->[%s]", saved_nat.c_str(),
               m_attr.m_strNatAddr.c_str());
    }
  } else {
    // Puts the saved values back, so that the next re-check compares with the last known server
    // and not with blanks.
    m_attr.m_strCmdAddr = saved_addr;
    m_attr.m_sCmdPort = saved_port;
    m_attr.m_strNatAddr = saved_nat;
    MOX_LOGI("CheckNetworkConnection sts addr is empty, addr:[%s-%d]", saved_addr.c_str(),
             saved_port);
  }
  // Also true for an answer without an address, as OnAnswer sets the mark before the address is
  // looked at.
  return m_attr.m_cDispatcherAnswered == 1;
}
