/*
 * Runs one direction of a UDP media link. Init opens the socket, builds the main binding and sends
 * a NAT message; timed-work events then resend it until an answer comes, and afterwards drive
 * statistics, keep-alives and timeouts. Received datagrams are sorted by the command in their
 * header, unprotected in place where SRTP applies, and handed to the main, screen or small
 * binding; SendData does the reverse under the send lock. Send and receive streams meet in the
 * manager's last-heard time and timeout mask. Bindings are used through copies taken under a lock,
 * because ReSetQos may replace them.
 */
#include "libmox/src/mox_stream_base.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_srtp.h"
#include "libmox/src/mox_stun.h"
#include "libmox/src/mox_udp_net.h"
#include "libmox/src/mox_utility.h"

namespace {

// The same for every NAT message of every stream.
constexpr char kNatTransactionId[] = "QvMoxNat0Rq1";
// Kept as bytes in wire order, so a received probe is compared with memcmp and needs no byte swap.
constexpr uint8_t kProbeSsrc[4] = {0x55, 0x66, 0x77, 0x88};
constexpr uint64_t kSrtpLogIntervalMs = 1000;

const char* QosTypeName(int type) { return type == MOX_QOS_TYPE_LMQ ? "LMQ" : "QVRTC"; }

// Copies through memcpy because the header fields sit at arbitrary buffer addresses; a cast to
// uint32_t* could be misaligned.
void Put32(unsigned char* p, uint32_t v) {
  const uint32_t be = htonl(v);
  memcpy(p, &be, 4);
}

uint32_t Get32(const char* p) {
  uint32_t be;
  memcpy(&be, p, 4);
  return ntohl(be);
}

// Read anew at each call, so a caller that needs one consistent answer for a packet must keep the
// result.
bool SrtpOn() { return CMoxGoldInfo::Instance().m_szSrtp.load() == 1; }

}  // namespace

CMoxStreamBase::CMoxStreamBase(const SMoxUdpInfo& info, void* user)
    : CMoxHandleBase(info.m_fEventCb, info.m_pManager),
      m_pUserData(user),
      m_uRoomId(info.m_uRoomId),
      m_uClientId(info.m_uClientId),
      m_pManager(info.m_pManager),
      m_clock(&CMoxUtility::GetClockTick) {
  // The link gets a raw pointer to this object and hands it back to MsgHandle, so it must not
  // deliver anything once the object is gone.
  m_pCMoxNet = std::make_shared<CMoxUdpNet>(info.m_strStreamAddr, info.m_sStreamPort,
                                            &CMoxStreamBase::MsgHandle, this);
}

// Stops here, while the link and the bindings still exist: both hold a raw pointer to this object.
CMoxStreamBase::~CMoxStreamBase() { StopAndJoin(); }

// An installed factory takes precedence over the built-in creation, for each binding InitQos
// makes.
std::shared_ptr<CMoxQos> CMoxStreamBase::NewQos(eMoxQosType type) {
  return m_qosFactory ? m_qosFactory(type) : CMoxQos::Create(type);
}

// The returned copy keeps the binding alive for the caller after the lock is released, even if
// StoreQos swaps the slot meanwhile. Use a binding through such a copy and never through the slot
// itself.
std::shared_ptr<CMoxQos> CMoxStreamBase::CopyQos(const std::shared_ptr<CMoxQos>& slot) const {
  std::lock_guard<std::mutex> lock(m_qosMutex);
  return slot;
}

void CMoxStreamBase::StoreQos(std::shared_ptr<CMoxQos>& slot, std::shared_ptr<CMoxQos> qos) {
  std::shared_ptr<CMoxQos> old;
  {
    // Only the swap happens under the lock. Stop runs after it, so a slow stop does not hold up
    // packets waiting in CopyQos, nor deadlock if it leads back there.
    std::lock_guard<std::mutex> lock(m_qosMutex);
    old = std::move(slot);
    slot = std::move(qos);
  }
  // Its channels go now, even while a caller still holds a copy.
  if (old) old->Stop();
}

bool CMoxStreamBase::BindingRunning(const std::shared_ptr<CMoxQos>& slot) const {
  const std::shared_ptr<CMoxQos> qos = CopyQos(slot);
  return qos && qos->IsActive();
}

std::shared_ptr<CMoxQos> CMoxStreamBase::MainQos() const { return CopyQos(m_oQos); }
std::shared_ptr<CMoxQos> CMoxStreamBase::ScreenQos() const { return CopyQos(m_oSCQos); }
std::shared_ptr<CMoxQos> CMoxStreamBase::SmallQos() const { return CopyQos(m_oSmallQos); }

// Builds the datagram that serves both as NAT request and as keep-alive: bytes 0 to 3 hold the
// room, 4 to 7 the client, and byte 8 the command in its top three bits with the role in bits 3
// and 4 (role 2 adds 2 << 3 = 16). A STUN message follows the header. It is built once per Init
// and resent unchanged, so a later change of role or ids would need a new call.
void CMoxStreamBase::CreatNatData() {
  unsigned char head[kMoxUdpHeadLength];
  Put32(head, m_uRoomId);
  Put32(head + 4, m_uClientId);
  head[8] = static_cast<unsigned char>((MOX_CMD_NAT << 5) | ((m_eQosRole & 3) << 3));
  m_strNatData.assign(reinterpret_cast<const char*>(head), sizeof(head));

  using namespace MoxStunNameSpace;
  tag_STUN_MESSGE_INFO_S info;
  memcpy(info.transaction_id, kNatTransactionId, 12);
  info.attrs.flags = kStunAttrSoftware;
  // Four bytes, to include the terminating zero.
  memcpy(info.attrs.software, "123", 4);
  unsigned char* stun = nullptr;
  unsigned length = 0;
  const int ret = StsStunProtoProcess::EncapsulateMessageStunMessageInfo(&info, &stun, &length);
  if (ret != kStunOk) {
    MOX_LOGE("EncapsulateMessageStunMessageInfo failed:%d", ret);
    return;
  }
  // The append copies the encoded message, which is why its buffer can be freed straight after.
  m_strNatData.append(reinterpret_cast<const char*>(stun), length);
  StsStunProtoProcess::FreeMemory(stun);
}

void CMoxStreamBase::SendNatMessage() {
  m_pCMoxNet->SendMsg(m_strNatData.data(), static_cast<uint32_t>(m_strNatData.size()));
}

// The order matters: the main binding exists before the NAT message goes out, so media that
// follows the answer finds a receiver. The send times are set last, so resend and keep-alive
// intervals count from this first message. If the socket cannot be opened, neither the binding nor
// the message is made.
void CMoxStreamBase::Init() {
  MOX_LOGI("CMoxStreamBase Init eQosRole:%d", m_eQosRole);
  m_lStartUs = NowUs();
  if (!m_pCMoxNet->Init()) {
    MOX_LOGE("CMoxStreamBase Init open udp failed");
    return;
  }
  PreStartQos();
  CreatNatData();
  SendNatMessage();
  m_lLastNatSend = m_lLastKeepAliveSend = NowUs();
}

void CMoxStreamBase::StopAllQos() {
  struct Slot {
    std::shared_ptr<CMoxQos>* slot;
    const char* name;
  };
  const Slot slots[] = {{&m_oQos, "qos"}, {&m_oSCQos, "screen"}, {&m_oSmallQos, "small"}};
  for (const Slot& s : slots) {
    // The copy is stopped without holding the slot lock; the binding itself stays in its slot.
    std::shared_ptr<CMoxQos> qos = CopyQos(*s.slot);
    if (!qos) continue;
    MOX_LOGI("close %s start", s.name);
    qos->Stop();
    MOX_LOGI("close %s end", s.name);
  }
}

void CMoxStreamBase::Fini() {
  StopAllQos();
  m_pCMoxNet->Fini();
  MOX_LOGI("Fini");
}

void CMoxStreamBase::EventHandle() {
  // Without a socket nothing paces the loop.
  if (!m_pCMoxNet->Started()) usleep(2000);
  CMoxHandleBase::EventHandle();
}

// Tells how many milliseconds may pass before the next timed check has work. 0 means at once,
// which is also the answer until the NAT reply arrives, since resends are spaced in microseconds.
// A negative result means the work is overdue.
int64_t CMoxStreamBase::TimedWorkDueInMs() {
  CMoxStreamManager* manager = Manager();
  if (manager == nullptr || !NatAnswered()) return 0;
  const uint64_t now_us = NowUs();
  const uint64_t now = now_us / 1000;
  // Each check below is "more than the interval since the last time".
  const uint64_t keepalive_us =
      CMoxGoldInfo::Instance().m_cUdpKeepaliveInterval.load() * 1000000ull;
  // Rounded up, with 1 us added because KeepAlive needs strictly more than the interval. With a
  // last send at 0, an interval of 5 s and now at 4,999,500 us, this gives (501 + 999) / 1000 = 1
  // ms; rounding down would give 0 and wake the loop before anything is due.
  const int64_t keepalive_ms = (static_cast<int64_t>(m_lLastKeepAliveSend + keepalive_us + 1) -
                                static_cast<int64_t>(now_us) + 999) /
                               1000;
  const uint64_t timeout_ms = CMoxGoldInfo::Instance().m_uReconnectTimeout.load() * 1000ull;
  // No extra millisecond here: CheckTimeOut acts as soon as the silence reaches the limit, not one
  // step past it.
  const int64_t timeout_in =
      static_cast<int64_t>(manager->GetKeepAlive() + timeout_ms) - static_cast<int64_t>(now);
  return std::min({keepalive_ms, timeout_in, StatisticsDueInMs(now)});
}

// Must agree with StatisticPeriodDue, which wants strictly more than the interval. With a last
// period at 10000, an interval of 2000 and now at 11500, it returns 501, and at 12001 the period
// is indeed due. INT64_MAX for switched-off statistics drops out of the caller's minimum; 0 lets
// the first call start the clock.
int64_t CMoxStreamBase::StatisticPeriodDueInMs(uint64_t now_ms) const {
  const uint32_t interval = m_uStatsInterval.load();
  if (interval == 0) return INT64_MAX;
  if (!m_bStatStarted) return 0;
  return static_cast<int64_t>(m_lLastStatTime + interval + 1) - static_cast<int64_t>(now_ms);
}

void CMoxStreamBase::EventNotify(EnNotifyType type, int32_t) {
  if (type != kNotifyTimedWork) return;
  // Comes first because it applies in both phases, with a different limit before and after the NAT
  // answer. Statistics and keep-alives wait for that answer; until then only the NAT message is
  // repeated.
  CheckTimeOut();
  if (!NatAnswered()) {
    SendNatFec();
    return;
  }
  StatisticVolume();
  StatisticQos();
  StatisticNetworkQuality();
  StatisticQos1v1();
  KeepAlive();
}

// Repeats the NAT message with growing gaps. While the count is 0 the gap is reloaded from the
// settings; each resend then lengthens it by 5000 us and moves the count down by one. From a count
// of 0 and a setting of 20000 us, the gaps are just over 20, 25 and 30 ms, and so on.
void CMoxStreamBase::SendNatFec() {
  if (m_iNatFecCount == 0) {
    m_lNatFecInterval = CMoxGoldInfo::Instance().m_uNatFecExtraInterval.load();
  }
  const uint64_t now = NowUs();
  if (now - m_lLastNatSend <= m_lNatFecInterval) return;
  m_lNatFecInterval += 5000;
  SendNatMessage();
  m_lLastNatSend = now;
  --m_iNatFecCount;
}

void CMoxStreamBase::KeepAlive() {
  const uint64_t now = NowUs();
  const uint64_t interval = CMoxGoldInfo::Instance().m_cUdpKeepaliveInterval.load() * 1000000ull;
  if (now - m_lLastKeepAliveSend <= interval) return;
  // The NAT message doubles as keep-alive: a NAT datagram coming back refreshes the manager's
  // last-heard time in RecvMsgHandle.
  SendNatMessage();
  m_lLastKeepAliveSend = now;
}

// Measures the silence since the manager last heard from the network and decides what it means for
// this stream. After the NAT answer the limit is the reconnect timeout in seconds; before it, the
// UDP timeout, which is compared directly in milliseconds.
void CMoxStreamBase::CheckTimeOut() {
  CMoxStreamManager* manager = Manager();
  if (manager == nullptr) {
    MOX_LOGE("pCMoxManager is NULL");
    return;
  }
  const uint64_t keep = manager->GetKeepAlive();
  const uint64_t now = NowMs();
  // One bit per direction in the manager's mask: 1 for sending, 2 for receiving, so 3 says that
  // both have timed out.
  const uint8_t bit = m_eQosRole == MOX_QOS_ROLE_SEND ? 1 : 2;
  auto& gold = CMoxGoldInfo::Instance();
  if (NatAnswered()) {
    // The first test protects the unsigned subtraction: a last-heard time later than now would
    // wrap into an enormous silence. Within the limit the stream withdraws its own bit and leaves
    // the other direction's alone.
    if (now < keep || now - keep < gold.m_uReconnectTimeout.load() * 1000ull) {
      manager->m_cKeepAliveTimeOut.fetch_and(static_cast<uint8_t>(~bit));
      return;
    }
    // fetch_or returns the mask from before the call, so the own bit is added again. If the
    // receiver had set 2, the sender gets 2 | 1 = 3 and reports the error. With one bit set while
    // the streams are running, the stream carries on and checks again next time.
    const uint8_t mask = manager->m_cKeepAliveTimeOut.fetch_or(bit) | bit;
    MOX_LOGE("role:%d keepalive time out", m_eQosRole);
    if (mask == 3 || !manager->StreamsRunning()) {
      MessageEvent(kMoxEventMessage, nullptr, 0, MOX_CLIENT_EVENT_ERROR, 13);
      AsyncFini();
    }
    return;
  }
  if (now < keep || now - keep < gold.m_iUdpTimeOut.load()) return;
  // While m_bNatWait is set, a receiving stream past its limit sends another NAT message instead
  // of failing.
  if (m_eQosRole == MOX_QOS_ROLE_RECV && manager->m_bNatWait.load()) {
    MOX_LOGW("Recv Udp Nat Time Out:%d ", static_cast<int>(now - keep));
    SendNatMessage();
    return;
  }
  // Clearing the flag ends that grace: a receiving stream still without an answer then fails at
  // its own next check.
  manager->m_bNatWait = false;
  MOX_LOGE("Send Udp Nat Time Out:%d ", static_cast<int>(now - keep));
  UpdateStatus(MOX_TRANSFER_FAILED);
  AsyncFini();
}

// Static entry point for the link. A datagram needs at least one byte beyond the header; shorter
// ones are counted as dropped, and 0 is returned either way.
int32_t CMoxStreamBase::MsgHandle(const char* data, int32_t length, CMoxHandleBase* owner) {
  auto* self = static_cast<CMoxStreamBase*>(owner);
  if (self == nullptr || data == nullptr || length <= static_cast<int32_t>(kMoxUdpHeadLength)) {
    MOX_LOGW("MsgHandle is invalid len: %d!", length);
    if (self != nullptr) self->m_uDropped.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The link's receive buffer is ours to change during the call.
  self->RecvMsgHandle(const_cast<char*>(data), length);
  return 0;
}

// Decrypts in place and reduces length to the plain payload. False means the caller must discard
// the packet, which is already counted here; a missing manager or SRTP object counts as a failure
// too.
bool CMoxStreamBase::Unprotect(char* payload, int& length) {
  CMoxStreamManager* manager = Manager();
  CMoxSrtp* srtp = manager != nullptr ? manager->GetSrtp() : nullptr;
  const int ret = srtp != nullptr ? srtp->kx_srtpUnProtect(payload, &length) : -1;
  if (ret == 0) return true;
  // Unauthenticated bytes never reach a binding; a flood is logged once a second.
  const uint64_t failures = m_uSrtpFailures.fetch_add(1, std::memory_order_relaxed) + 1;
  m_uDropped.fetch_add(1, std::memory_order_relaxed);
  // One is added so that a stored time is never 0, the mark for nothing logged yet: a first
  // failure at clock 0 stores 1.
  const uint64_t now = NowMs() + 1;
  const uint64_t last = m_lLastSrtpLog.load(std::memory_order_relaxed);
  if (last == 0 || now - last >= kSrtpLogIntervalMs) {
    m_lLastSrtpLog.store(now, std::memory_order_relaxed);
    MOX_LOGE("srtp unprotect failed:%d, dropped:%llu", ret,
             static_cast<unsigned long long>(failures));
  }
  return false;
}

void CMoxStreamBase::RecvMsgHandle(char* data, int length) {
  if (data == nullptr || length <= static_cast<int>(kMoxUdpHeadLength)) {
    MOX_LOGW("MsgHandle is invalid len: %d!", length);
    m_uDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CMoxStreamManager* manager = Manager();
  // Undoes the packing of SendData. For 0x51, the command is 0x51 >> 5 = 2, the role (0x51 >> 3) &
  // 3 = 2 and the data type 0x51 & 7 = 1.
  const uint8_t flags = static_cast<uint8_t>(data[8]);
  const int cmd = flags >> 5;
  const unsigned role = (flags >> 3) & 3;
  const int data_type = flags & 7;
  char* payload = data + kMoxUdpHeadLength;
  int payload_length = length - static_cast<int>(kMoxUdpHeadLength);
  switch (cmd) {
    case MOX_CMD_NAT: {
      // Only the first answer changes the transfer status; later ones just refresh the last-heard
      // time. Without a manager the first answer is not recorded, so the stream stays in its NAT
      // phase.
      if (!NatAnswered()) {
        UpdateStatus(MOX_TRANSFER_UDP);
        if (manager == nullptr) {
          MOX_LOGE("CMoxManager instance is invalid");
          return;
        }
        MOX_LOGI("first recv Nat Role:%d time:%llu", m_eQosRole,
                 static_cast<unsigned long long>((NowUs() - m_lStartUs) / 1000));
      }
      if (manager != nullptr) manager->UpdateKeepAlive(NowMs());
      m_bNatAnswered.store(true, std::memory_order_release);
      return;
    }
    case MOX_CMD_RTP:
    case MOX_CMD_RTCP: {
      if (manager != nullptr) {
        manager->UpdateKeepAlive(NowMs());
      } else {
        MOX_LOGE("pCMoxManager is NULL");
      }
      const uint32_t client_id = Get32(data + 4);
      m_uLastClientId.store(client_id, std::memory_order_relaxed);
      const uint64_t start = NowUs();
      // Only RTP is unprotected; RTCP goes to the binding as it arrived. payload_length no longer
      // includes the tag after this.
      if (cmd == MOX_CMD_RTP && SrtpOn() && !Unprotect(payload, payload_length)) return;
      if (data_type == QV_DATA_AUDIO_RTP) {
        MOX_LOGD("recv audio rtp clientId:%u len:%d spend:%llu us", client_id, payload_length,
                 static_cast<unsigned long long>(NowUs() - start));
      }
      InputData(reinterpret_cast<unsigned char*>(payload), static_cast<unsigned>(payload_length),
                data_type, client_id, role);
      return;
    }
    case MOX_CMD_PROBE: {
      MOX_LOGI("recv probe info");
      if (SrtpOn() && !Unprotect(payload, payload_length)) return;
      const auto* p = reinterpret_cast<const uint8_t*>(payload);
      if (payload_length >= 12) {
        uint32_t ssrc;
        memcpy(&ssrc, p + 8, 4);
        MOX_LOGI("recv probe head: %d %d %x", p[0] >> 6, p[1] >> 7, ssrc);
      }
      // Accepts a probe only at its exact length, with RTP version 2, the marker bit set and the
      // probe SSRC at offset 8. The length test stands first, so the reads after it stay inside
      // the payload.
      if (payload_length == static_cast<int>(kMoxProbeLength) && (p[0] >> 6) == 2 &&
          (p[1] & 0x80) != 0 && memcmp(p + 8, kProbeSsrc, 4) == 0) {
        uint32_t magic;
        // The number is for the log only; the answer carries the word's original bytes, so the
        // host's byte order does not matter.
        memcpy(&magic, p + 12, 4);
        MOX_LOGI("recv probe magic word: %d", static_cast<int>(magic));
        // Passes the datagram header plus the 12-byte RTP header as the part to echo, and the 4
        // bytes after them as the word. Unprotect worked in place, so the word is already plain
        // here.
        SendProbeRsp(data, kMoxUdpHeadLength + 12, data + kMoxUdpHeadLength + 12, 4);
      } else {
        MOX_LOGW("Parse Probe info failed");
        m_uDropped.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    default:
      MOX_LOGW("signalling :%c is invalid", '0' + cmd);
      m_uDropped.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

// Picks the binding by header fields: client id 0 means screen sharing whatever the role, role 2
// the small video, anything else the main binding. An inactive binding is started by its first
// packet. Returns -1 if the slot is empty or the start fails.
int CMoxStreamBase::InputData(unsigned char* data, unsigned length, int data_type,
                              unsigned client_id, unsigned role) {
  std::shared_ptr<CMoxQos> qos;
  if (client_id == 0) {
    qos = CopyQos(m_oSCQos);
  } else if (role == 2) {
    qos = CopyQos(m_oSmallQos);
  } else {
    qos = CopyQos(m_oQos);
  }
  if (!qos) return -1;
  if (!qos->IsActive() && qos->Start() != 0) return -1;
  return qos->InputData(data, length, static_cast<unsigned>(data_type));
}

// Puts header and payload into the shared send buffer, protects RTP and sends. -1 means no manager
// or no SRTP object, which is required even with SRTP off; 0 means the packet was refused as too
// long, null or impossible to protect; otherwise the link's result is returned.
int CMoxStreamBase::SendData(const unsigned char* payload, unsigned length, EnCmdType cmd,
                             int data_type, unsigned role, unsigned client_id) {
  CMoxStreamManager* manager = Manager();
  CMoxSrtp* srtp = manager != nullptr ? manager->GetSrtp() : nullptr;
  if (srtp == nullptr) {
    MOX_LOGE("pCMoxManager is NULL");
    return -1;
  }
  // Decided once, so the room reserved for the tag and the protection below cannot disagree if the
  // setting changes in between.
  const bool protect = cmd == MOX_CMD_RTP && SrtpOn();
  // Summed in 64 bits, so a length close to the 32-bit maximum cannot wrap round and pass the size
  // check.
  const uint64_t total =
      kMoxUdpHeadLength + static_cast<uint64_t>(length) + (protect ? CMoxSrtp::kTagLength : 0);
  // Checked before anything is copied: the buffer holds 2024 bytes.
  if (payload == nullptr || total > kMoxDatagramMaxLength) {
    MOX_LOGE("nDataLen + UDPHEADLEN:%d > ARRAYMAXLEN:%d", static_cast<int>(total),
             static_cast<int>(kMoxSendBufferLength));
    return 0;
  }
  // Held until the datagram has been sent, because m_szSendBuf is shared by all callers. The
  // protect lock is taken inside this one; code that needs both must keep that order.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  Put32(m_szSendBuf, m_uRoomId);
  Put32(m_szSendBuf + 4, client_id);
  m_szSendBuf[8] =
      static_cast<unsigned char>((data_type & 7) | ((cmd & 7) << 5) | ((role & 3) << 3));
  memcpy(m_szSendBuf + kMoxUdpHeadLength, payload, length);
  int payload_length = static_cast<int>(length);
  // The header stays in clear, as the receiver needs it for routing. On success payload_length
  // grows by the tag: 100 payload bytes become 110.
  if (protect && srtp->kx_srtpProtect(m_szSendBuf + kMoxUdpHeadLength, &payload_length,
                                      kMoxSendBufferLength - kMoxUdpHeadLength) != 0) {
    // Never in clear when SRTP is on.
    m_uSrtpFailures.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return m_pCMoxNet->SendMsg(reinterpret_cast<const char*>(m_szSendBuf),
                             kMoxUdpHeadLength + static_cast<uint32_t>(payload_length));
}

// Answers a probe with its own first head_length bytes followed by the word twice. Echoing the
// header returns room, client, command and role unchanged.
int CMoxStreamBase::SendProbeRsp(const char* datagram, unsigned head_length, const char* word,
                                 unsigned word_length) {
  CMoxStreamManager* manager = Manager();
  CMoxSrtp* srtp = manager != nullptr ? manager->GetSrtp() : nullptr;
  if (srtp == nullptr) {
    MOX_LOGE("pCMoxManager is NULL");
    return -1;
  }
  const bool protect = SrtpOn();
  const uint64_t total = static_cast<uint64_t>(head_length) + 2ull * word_length +
                         (protect ? CMoxSrtp::kTagLength : 0);
  if (datagram == nullptr || word == nullptr || head_length < kMoxUdpHeadLength ||
      total > kMoxDatagramMaxLength) {
    MOX_LOGE("SendProbeRsp invalid len head:%u word:%u", head_length, word_length);
    return 0;
  }
  char answer[kMoxDatagramMaxLength] = {};
  memcpy(answer, datagram, head_length);
  memcpy(answer + head_length, word, word_length);
  memcpy(answer + head_length + word_length, word, word_length);
  // Everything after the datagram header. For a probe this is 12 + 2 * 4 = 20 bytes, or 30 once
  // the tag is added.
  int payload_length = static_cast<int>(head_length + 2 * word_length - kMoxUdpHeadLength);
  // The answer has its own stack buffer, so the lock is not for its contents: it keeps protecting
  // and sending in one step with respect to SendData.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (protect && srtp->kx_srtpProtect(answer + kMoxUdpHeadLength, &payload_length,
                                      sizeof(answer) - kMoxUdpHeadLength) != 0) {
    m_uSrtpFailures.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return m_pCMoxNet->SendMsg(answer, kMoxUdpHeadLength + static_cast<uint32_t>(payload_length));
}

void CMoxStreamBase::SetSendTransportBitrate(MOX_SUB_STREAM_TYPE sub_stream, unsigned bps) {
  MOX_LOGI("SetSendTransportBitrate begin ability:%d, bitrate:%d", static_cast<int>(sub_stream),
           static_cast<int>(bps));
  std::shared_ptr<CMoxQos> qos;
  switch (sub_stream) {
    case MOX_SUB_STREAM_MAIN_VIDEO:
    // Audio shares the main binding, which tells the two apart by the sub-stream passed on below.
    case MOX_SUB_STREAM_AUDIO:
      qos = CopyQos(m_oQos);
      break;
    case MOX_SUB_STREAM_SMALL_VIDEO:
      qos = CopyQos(m_oSmallQos);
      break;
    case MOX_SUB_STREAM_SCREEN_SHARE:
      qos = CopyQos(m_oSCQos);
      break;
    default:
      return;
  }
  if (!qos) return;
  qos->SetSendTransportBitrate(sub_stream, bps);
  MOX_LOGI("SetSendTransportBitrate end ability:%d, bitrate:%d", static_cast<int>(sub_stream),
           static_cast<int>(bps));
}

// True once per elapsed interval, with the real length of the period: with an interval of 2000 and
// a last period at 10000, a call at 12040 reports 2040. A true result restarts the period, so a
// second call in the same round gets false. Use *period_ms only when the result is true.
bool CMoxStreamBase::StatisticPeriodDue(uint32_t* period_ms) {
  const uint32_t interval = m_uStatsInterval.load();
  if (interval == 0) return false;
  const uint64_t now = NowMs();
  if (m_bStatStarted && now - m_lLastStatTime <= interval) return false;
  const bool due = m_bStatStarted;  // the first interval only starts the clock
  *period_ms = static_cast<uint32_t>(now - m_lLastStatTime);
  m_bStatStarted = true;
  m_lLastStatTime = now;
  return due;
}

void CMoxStreamBase::SetStatsQosInterval(unsigned ms) {
  MOX_LOGI("SetStatsQosInterval old:%d new:%d", static_cast<int>(m_uStatsInterval.load()),
           static_cast<int>(ms));
  // Stored before the wake-up, so the woken thread works out its wait from the new interval. 0
  // switches the statistics off.
  m_uStatsInterval = ms;
  m_pCMoxNet->Wake();  // the first statistics may be due before the thread's wait ends
}

void CMoxStreamBase::TransferTypeEvent(EnTransferType type) {
  MoxTransferType event(type);
  PostEvent(&event);
}

void CMoxStreamBase::MessageCallback(EnEvent kind) {
  MoxEvent event(kind);
  PostEvent(&event);
}

// The RTCP data types count as such only while the stream's kind is QVRTC; for the other kinds the
// answer is false.
bool CMoxStreamBase::IsRtcp(int data_type) const {
  return m_eMoxQosType == MOX_QOS_TYPE_QVRTC &&
         (data_type == QV_DATA_RTCP || data_type == QV_DATA_AUDIO_RTCP);
}

void CMoxStreamBase::OutDataCb(int data_type, int role, int role_type, unsigned char* data,
                               unsigned length, unsigned client_id, void* user) {
  // The range 0 to 7 is what fits the three data-type bits of the header; SendData would silently
  // cut a larger value.
  if (user == nullptr || data_type > 7 || data_type < 0) return;
  static_cast<CMoxStreamBase*>(user)->OutData(data_type, role, role_type, data, length, client_id);
}

void CMoxStreamBase::QualityCallback(int id, unsigned kind, float value, unsigned client_id,
                                     void* user) {
  if (user != nullptr) static_cast<CMoxStreamBase*>(user)->OutQuality(id, kind, value, client_id);
}

void CMoxStreamBase::EncodeAdCb(int role_type, unsigned char* data, unsigned length,
                                unsigned client_id, void* user) {
  if (user != nullptr) {
    static_cast<CMoxStreamBase*>(user)->OutEncodeAd(role_type, data, length, client_id);
  }
}

// Prepares the new binding completely before it enters the slot, so packets keep reaching the old
// one until the swap; StoreQos then stops the old one. The binding is stored whatever Init
// returned, and callers learn of a failure only from the result.
int CMoxStreamBase::InitQos(eMoxQosType type, std::shared_ptr<CMoxQos>& slot, unsigned client_id,
                            unsigned role_type) {
  const uint64_t start = NowUs();
  std::shared_ptr<CMoxQos> qos = NewQos(type);
  qos->SetClientId(client_id);
  qos->SetVideoRoleType(static_cast<int>(role_type));
  CMoxQosConfig config;
  config.m_eRole = m_eQosRole;
  config.m_fOutData = &CMoxStreamBase::OutDataCb;
  config.m_fQuality = &CMoxStreamBase::QualityCallback;
  config.m_fEncodeAd = &CMoxStreamBase::EncodeAdCb;
  // Comes back as the user argument of the three static callbacks, which cast it to this class.
  config.m_pUser = this;
  const int ret = qos->Init(config);
  if (ret != 0) MOX_LOGE("InitQos enMoxQosType:%s Fail", QosTypeName(type));
  StoreQos(slot, std::move(qos));
  MOX_LOGI("InitQos role:%d StampTime:%u enMoxQosType:%s QosRole:%d", m_eQosRole,
           static_cast<unsigned>((NowUs() - start) / 1000), QosTypeName(type),
           static_cast<int>(role_type));
  return ret;
}

// Makes only the main binding, before the transfer kind is known; ReSetQos adds the small one
// later. IsRtcp depends on the kind set here.
void CMoxStreamBase::PreStartQos() {
  InitQos(MOX_QOS_TYPE_QVRTC, m_oQos, m_uClientId, 1);
  m_eMoxQosType = MOX_QOS_TYPE_QVRTC;
}

void CMoxStreamBase::ReSetQos(eMoxQosType type) {
  MOX_LOGI("ReSetQos enMoxQosType:%s Role:%s", QosTypeName(type),
           m_eQosRole == MOX_QOS_ROLE_SEND ? "send" : "recv");
  // Recorded before the kind is examined, so IsRtcp follows it even where no binding is touched:
  // LMQ ends here, and an unknown kind ends the stream.
  m_eMoxQosType = type;
  if (type == MOX_QOS_TYPE_LMQ) {
    MOX_LOGI("Qos is LMQ");
    return;
  }
  if (type != MOX_QOS_TYPE_QVRTC) {
    AsyncFini();
    return;
  }
  // A binding still running is the one a rebuild would make (every binding is
  // the runtime's, whatever the kind), so it stays. Rebuilt mid-call, its
  // channels numbered RTP from the first sequence number again under the same
  // SSRC and dropped the frames in flight: after a rejoin, whose stream sends
  // before the transfer kind arrives, receivers refused the new key frame as
  // repeats and played the frames after it on a picture they never had.
  auto& memory = QosTransportManager::instance();
  if (!BindingRunning(m_oQos)) InitQos(type, m_oQos, m_uClientId, 1);
  // A fresh binding knows nothing of bitrates set earlier, so the remembered ones are applied
  // again, to a binding that stayed as well. For the two video streams 0 counts as nothing
  // remembered.
  const int main_bps = memory.GetSendBitrate(MOX_SUB_STREAM_MAIN_VIDEO);
  if (main_bps > 0) SetSendTransportBitrate(MOX_SUB_STREAM_MAIN_VIDEO, main_bps);
  const int audio_bps = memory.GetSendBitrate(MOX_SUB_STREAM_AUDIO);
  // Unlike video, audio accepts 0 as a value. Negative results must be kept out, since -1 would
  // turn into 4294967295 in the unsigned parameter.
  if (audio_bps >= 0) SetSendTransportBitrate(MOX_SUB_STREAM_AUDIO, audio_bps);
  // Role type 2 is given to the small video, the same number by which InputData routes packets to
  // this slot.
  if (!BindingRunning(m_oSmallQos)) InitQos(type, m_oSmallQos, m_uClientId, 2);
  const int small_bps = memory.GetSendBitrate(MOX_SUB_STREAM_SMALL_VIDEO);
  if (small_bps > 0) SetSendTransportBitrate(MOX_SUB_STREAM_SMALL_VIDEO, small_bps);
}
