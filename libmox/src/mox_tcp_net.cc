/*
 * Carries a byte stream to and from a server over plain TCP or TLS, chosen at construction.
 * ConnectServer opens the socket and RecvMessage appends what arrives to m_message, from which
 * Deliver lets the message callback take complete messages. SendMsg and Fini share m_sendMutex, so
 * closing can't cut into a send.
 */
#include "libmox/src/mox_tcp_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"

namespace {
constexpr uint32_t kSendPiece = 1500;
}  // namespace

void CMessage::Move(int32_t n) {
  if (n <= 0) {
    MOX_LOGE("CMessage Move iLen <= 0");
    return;
  }
  MOX_LOGD("CMessage Move iLen:%d m_iRecvMsgLen:%d", n, m_iRecvMsgLen);
  // Consuming everything, or more than is held, just empties the buffer.
  if (n >= m_iRecvMsgLen) {
    m_iRecvMsgLen = 0;
    return;
  }
  // The ranges may overlap, hence memmove. With 10 bytes held and 4 consumed, the last 6 move to
  // the front.
  memmove(m_buffer.get(), m_buffer.get() + n, static_cast<size_t>(m_iRecvMsgLen - n));
  m_iRecvMsgLen -= n;
}

CMoxTcpNet::CMoxTcpNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
                       CMoxHandleBase* owner, bool tls)
    : CMoxNetBase(address, port, callback, owner), m_bTls(tls) {}

// Fini is safe to repeat, so an earlier explicit call makes this one return at once.
CMoxTcpNet::~CMoxTcpNet() { Fini(); }

void CMoxTcpNet::SetConnectTimeout(uint32_t ms) {
  MOX_LOGI("SetConnectTimeout old:%d, new:%d", m_uConnectTimeout.load(), ms);
  // Zero is ignored and keeps the old time-out; a new value is read by the next connection
  // attempt.
  if (ms != 0) m_uConnectTimeout.store(ms);
}

int32_t CMoxTcpNet::ConnectServer(std::string& address, uint16_t port, int& socket_out) {
  // Bytes left from an earlier connection would otherwise be parsed as the start of the new
  // stream.
  m_message.Clear();
  if (m_bTls) {
    const std::string port_text = std::to_string(port);
    if (m_tls.Init() != 0) return -1;
    if (m_tls.Connect(address, port_text, m_uConnectTimeout.load()) != 0) {
      m_tls.Close();
      socket_out = -1;
      return -1;
    }
    // The TLS client owns this descriptor, which is why Fini closes it through m_tls and not with
    // close.
    socket_out = m_tls.Socket();
    return socket_out >= 0 ? 0 : -1;
  }
  const uint32_t start = CMoxUtility::GetCurTick();
  const Stack stack = DetectStack(address);
  // An IPv4 literal needs no lookup when no IPv6 stack is reported. With IPv6, even a literal goes
  // through Resolve, whose answer picks the address family.
  if (!stack.ipv6 && stack.ipv4_literal) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      LogMsgEvent("create socket failed, errcode.%u, srv info.%s:%u, stream cln.%p.\r\n", errno,
                  address.c_str(), port, static_cast<void*>(this));
      // Failure here is a positive errno and elsewhere -1, so callers must test for non-zero, not
      // for negative.
      return errno;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    const int rc = ConnectAsync(fd, reinterpret_cast<sockaddr*>(&v4), sizeof(v4),
                                m_uConnectTimeout.load(), address, port);
    LogMsgEvent("ConnectServer ServerIp:%s,ServerPort:%d,time:%u", address.c_str(), port,
                CMoxUtility::GetStamp(start, CMoxUtility::GetCurTick()));
    if (rc != 0) return -1;
    socket_out = fd;
    return 0;
  }
  if (address.empty() || port == 0) {
    LogMsgEvent("invalid params, srv info.%s:%u.\r\n", address.c_str(), port);
    return -1;
  }
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (Resolve(address, port, stack.ipv6, SOCK_STREAM, &v4, &v6) != 0) {
    LogMsgEvent("GetAddrFromAddrInfo failed, srv info.%s:%u, isipv6.%d, stream cln.%p.\r\n",
                address.c_str(), port, stack.ipv6, static_cast<void*>(this));
    return -1;
  }
  // Both structures start zeroed, so the family is AF_INET6 only if Resolve filled in v6; when
  // both are filled, IPv6 wins.
  const bool use_v6 = v6.sin6_family == AF_INET6;
  int fd = socket(use_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    LogMsgEvent("create socket failed, errcode.%u, srv info.%s:%u, stream cln.%p.\r\n", errno,
                address.c_str(), port, static_cast<void*>(this));
    return -1;
  }
  const int rc = use_v6 ? ConnectAsync(fd, reinterpret_cast<sockaddr*>(&v6), sizeof(v6),
                                       m_uConnectTimeout.load(), address, port)
                        : ConnectAsync(fd, reinterpret_cast<sockaddr*>(&v4), sizeof(v4),
                                       m_uConnectTimeout.load(), address, port);
  LogMsgEvent("ConnectServer strServerIp:%s,ServerPort:%d,isipv6:%d,isipv4ip:%d,time:%u",
              address.c_str(), port, stack.ipv6, stack.ipv4_literal,
              CMoxUtility::GetStamp(start, CMoxUtility::GetCurTick()));
  if (rc != 0) return -1;
  socket_out = fd;
  return 0;
}

void CMoxTcpNet::Fini() {
  // The exchange lets one caller through; later calls, or a call before the start, do nothing.
  if (m_bStart.exchange(0) == 0) return;
  const int s = m_iSocket.exchange(-1);
  // The descriptor leaves the event loop before it is closed, since the system may reuse its
  // number at once for another connection.
  if (m_pNetEvent && s >= 0) m_pNetEvent->DeleteFdFromEvent(s);
  // Waits for a SendMsg in progress, so the descriptor isn't closed under it.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (m_bTls) {
    m_tls.Close();  // closes the socket too
  } else if (s >= 0) {
    close(s);
  }
}

int32_t CMoxTcpNet::SendMsg(const char* data, uint32_t length) {
  // Held for the whole message, so pieces of messages from different threads can't interleave.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  const int fd = Socket();
  if (fd < 0 || !Started()) return 0;
  uint32_t sent = 0;
  while (sent < length) {
    // A 3200-byte message goes out as 1500, 1500 and 200 bytes; a short write simply resumes at
    // data + sent.
    const uint32_t piece = std::min(kSendPiece, length - sent);
    int n;
    if (m_bTls) {
      n = m_tls.Writen(data + sent, piece);
    } else {
      do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that could end the process.
        n = static_cast<int>(send(fd, data + sent, piece, MSG_NOSIGNAL));
      } while (n < 0 && errno == EINTR);
    }
    // A result below length tells the caller how many bytes went out before the failure.
    if (n <= 0) return static_cast<int32_t>(sent);
    sent += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(length);
}

int32_t CMoxTcpNet::Deliver() {
  int32_t consumed = 0;
  while (consumed < m_message.Length()) {
    const int32_t left = m_message.Length() - consumed;
    // The callback sees all unread bytes and returns how many it used; zero or less means the next
    // message is incomplete. With 250 bytes holding two 100-byte messages and half of a third, it
    // is offered 250, 150 and 50, and the last 50 stay. Without a callback everything is
    // discarded.
    int32_t n = m_fMsgCallback != nullptr
                    ? m_fMsgCallback(m_message.Data() + consumed, left, m_pUser)
                    : left;
    if (n <= 0) break;
    if (n > left) {
      MOX_LOGE("message callback consumed %d of %d bytes", n, left);
      n = left;
    }
    consumed += n;
  }
  // The buffer is shifted once after the loop rather than after each message.
  if (consumed > 0) m_message.Move(consumed);
  return consumed;
}

int32_t CMoxTcpNet::RecvMessage(int socket) {
  do {
    if (m_message.Length() > CMessage::kCapacity) return -1;
    const int32_t room = m_message.Room();
    // Stays 0 when the buffer has no room, so a full buffer takes the same exit as a closed peer.
    int n = 0;
    if (room > 0) {
      if (m_bTls) {
        n = m_tls.Readn(m_message.Data() + m_message.Length(), static_cast<size_t>(room));
        // Part of a record: the rest comes with the next readiness, and a
        // server that never sends it meets the keep-alive time-out.
        if (n == CMoxMbedtlsClient::kWouldBlock) return 0;
      } else {
        n = static_cast<int>(
            recv(socket, m_message.Data() + m_message.Length(), static_cast<size_t>(room), 0));
      }
    }
    if (n == 0) {
      // The peer closed, or a message longer than the buffer can never end.
      MOX_LOGE("recvMsgLen 0");
      return -1;
    }
    if (n < 0) {
      // An interrupted recv isn't a failure: 0 keeps the connection for the next readiness. The
      // check is for plain sockets only, as TLS reports through its own return value.
      if (!m_bTls && errno == EINTR) return 0;
      MOX_LOGE("recvMsgLen:%d errno:%d", n, errno);
      return -1;
    }
    m_message.Grow(n);
    // Delivering after each read frees room before the loop reads again.
    Deliver();
    // Bytes TLS already decrypted are not signalled by the socket again.
  } while (m_bTls && m_tls.Pending() > 0);
  return 0;
}
