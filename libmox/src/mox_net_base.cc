/*
 * Gives the socket links their shared life cycle, server resolution and datagram reading. Init has
 * the derived link connect, then registers the socket with the link's CMoxNetEvent; later
 * CheckNetEvent calls wait there and pass readiness through OnReady to the derived RecvMessage.
 * Datagram links get their socket from OpenDatagramSocket, which detects the network stack,
 * resolves the server and fills its IPv4 or IPv6 address. Stack detection also sets a process-wide
 * IPv6 flag, and MoxServerAddress reads it on sends and sender checks, so detection has to come
 * before traffic.
 */
#include "libmox/src/mox_net_base.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_utility.h"

namespace {

constexpr int kMaxEvents = 10;
constexpr uint16_t kRouteProbePort = 65535;
constexpr char kNat64Prefix[] = "64:ff9b::";
// Has to equal the character count of kNat64Prefix without its terminator: 2 + 1 + 4 + 2 = 9.
constexpr size_t kNat64PrefixLength = 9;
constexpr int kDatagramBufferBytes = 10 * 1024 * 1024;
// Goes into tv_usec beside zero seconds, so it has to stay below 1000000.
constexpr suseconds_t kDatagramTimeoutUs = 60000;

// Connecting a UDP socket makes the kernel look up a route without any exchange with the peer, so
// the answer comes at once. A probe address that is empty or does not parse in the requested
// family counts as no route.
bool HaveRoute(int family) {
  const std::string probe = CMoxGoldInfo::Instance().GetRouteProbe(family == AF_INET6);
  if (probe.empty()) return false;
  sockaddr_storage target{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kRouteProbePort);
    if (inet_pton(AF_INET, probe.c_str(), &v4->sin_addr) != 1) return false;
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(kRouteProbePort);
    if (inet_pton(AF_INET6, probe.c_str(), &v6->sin6_addr) != 1) return false;
    length = sizeof(*v6);
  }
  const int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&target), length);
  } while (rc != 0 && errno == EINTR);
  while (close(s) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

// ---- CMoxNetEvent

CMoxNetEvent::CMoxNetEvent() {
  if (!m_queue.valid()) {
    MOX_LOGE("create event.%d, errno.%u stream cln.%p", -1, errno, static_cast<void*>(this));
  }
}

void CMoxNetEvent::SetCallback(ReadyCallback callback, void* user) {
  m_fCallback = callback;
  m_pUser = user;
}

// The socket number doubles as the queue's user value, which lets CheckNetEvent match an event to
// the watched socket. The number is published after registration succeeds, so a failure leaves the
// previous value in place.
int32_t CMoxNetEvent::AddFdToEvent(int socket) {
  if (m_queue.AddRead(socket, static_cast<uint64_t>(socket)) != 0) {
    MOX_LOGE("add epoll ctl fail.%d, errno.%u socket.%d  stream cln.%p", -1, errno, socket,
             static_cast<void*>(this));
    return -1;
  }
  m_iSocket.store(socket, std::memory_order_release);
  return 0;
}

int32_t CMoxNetEvent::DeleteFdFromEvent(int socket) {
  // Clearing the watched number first makes CheckNetEvent skip an event it has already fetched for
  // this socket. Deleting some other socket leaves the number alone.
  if (m_iSocket.load(std::memory_order_acquire) == socket) m_iSocket.store(-1);
  return m_queue.DeleteRead(socket) == 0 ? 0 : -1;
}

int32_t CMoxNetEvent::CheckNetEvent(int wait_ms) {
  uint64_t users[kMaxEvents];
  // A negative count from a failed wait skips the loop, so the result is then 0, as for an idle
  // wait.
  const int n = m_queue.Wait(users, kMaxEvents, wait_ms);
  int32_t result = 0;
  for (int i = 0; i < n; ++i) {
    // Read again for each event, because a callback may have stopped the watch during this same
    // round.
    const int watched = m_iSocket.load(std::memory_order_acquire);
    if (watched >= 0 && users[i] == static_cast<uint64_t>(watched) && m_fCallback != nullptr) {
      result = m_fCallback(watched, m_pUser);
    }
  }
  return result;
}

// ---- CMoxNetBase

CMoxNetBase::CMoxNetBase(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
                         CMoxHandleBase* owner)
    : m_strAddress(address),
      m_sPort(port),
      m_pUser(owner),
      m_fMsgCallback(callback),
      m_pNetEvent(std::make_shared<CMoxNetEvent>()) {}

CMoxNetBase::~CMoxNetBase() {
  // Fini leaves -1 here, so a link that was already finished does not close its descriptor a
  // second time.
  int s = m_iSocket.exchange(-1);
  if (s >= 0) close(s);
}

std::string CMoxNetBase::Address() const {
  std::lock_guard<std::mutex> lock(m_addressMutex);
  return m_strAddress;
}

void CMoxNetBase::SetAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_addressMutex);
  m_strAddress = address;
}

// The event object holds a plain function pointer, so the link travels as `user`; Init passes
// `this`, and the cast relies on that.
int32_t CMoxNetBase::OnReady(int socket, void* user) {
  return static_cast<CMoxNetBase*>(user)->RecvMessage(socket);
}

bool CMoxNetBase::Init() {
  // ConnectServer may rewrite the text to a numeric address, so it works on a copy and the stored
  // address changes only after success. A later Init then starts from that numeric address.
  std::string address = Address();
  MOX_LOGI("ConnectServer ip:%s port:%d start", address.c_str(), m_sPort);
  int socket = -1;
  if (ConnectServer(address, m_sPort, socket) != 0) {
    LogMsgEvent("ConnectServer ip:%s port:%d fail", address.c_str(), m_sPort);
    return false;
  }
  SetAddress(address);
  m_iSocket.store(socket, std::memory_order_release);
  MOX_LOGI("ConnectServer ip:%s port:%d suc", address.c_str(), m_sPort);
  m_pNetEvent->SetCallback(&CMoxNetBase::OnReady, this);
  m_pNetEvent->AddFdToEvent(socket);
  // Set last, with release order: a thread that sees Started() also sees the socket and callback
  // stored above.
  m_bStart.store(1, std::memory_order_release);
  return true;
}

void CMoxNetBase::Fini() {
  // The exchange lets one caller through, so repeated or competing calls do not close twice.
  if (m_bStart.exchange(0) == 0) return;
  int s = m_iSocket.exchange(-1);
  if (s >= 0) {
    // The watch is removed while the descriptor is still open; once closed, its number can be
    // given to an unrelated socket.
    if (m_pNetEvent) m_pNetEvent->DeleteFdFromEvent(s);
    CloseFd(s);
  }
}

int32_t CMoxNetBase::CheckNetEvent(int wait_ms) {
  // Returns without waiting, so a link that is not started gives the calling loop no pause.
  if (!Started()) return 0;
  return m_pNetEvent->CheckNetEvent(wait_ms);
}

// The socket stays open and the link stays started: CheckNetEvent still waits, but runs no
// callback for this socket. Fini does the closing.
void CMoxNetBase::DeleteFromEvent() {
  const int s = Socket();
  if (m_pNetEvent && s >= 0) m_pNetEvent->DeleteFdFromEvent(s);
}

void CMoxNetBase::LogMsgEvent(const char* format, ...) {
  char text[2024] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (m_pUser == nullptr) {
    MOX_LOGI("m_pUser is NULL");
    MOX_LOGI("%s", text);
    return;
  }
  if (m_pUser->EventSink() == nullptr) {
    MOX_LOGI("m_fMoxEventCB is NULL");
    return;
  }
  MoxLogMsgEvent event(text, static_cast<uint32_t>(strlen(text)));
  m_pUser->PostEvent(&event);
}

bool CMoxNetBase::HaveIpVFour() { return HaveRoute(AF_INET); }

bool CMoxNetBase::HaveIpVSix() { return HaveRoute(AF_INET6); }

bool CMoxNetBase::IsIpVFour(const std::string& address) {
  if (address.empty() || address[0] == '0') return false;
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

std::string CMoxNetBase::RemoveIpv6Header(const std::string& address) {
  if (address.size() > kNat64PrefixLength &&
      address.compare(0, kNat64PrefixLength, kNat64Prefix) == 0) {
    return address.substr(kNat64PrefixLength);
  }
  return address;
}

// IPv4 wins on a dual-stack network: the IPv6 route is probed only when there is no IPv4 route.
// With neither route both fields stay false, and callers go on with IPv4. Each call overwrites the
// process-wide flag.
CMoxNetBase::Stack CMoxNetBase::DetectStack(const std::string& address) {
  Stack stack;
  if (HaveIpVFour()) {
    stack.ipv4_literal = IsIpVFour(address);
  } else {
    stack.ipv6 = HaveIpVSix();
  }
  CMoxGoldInfo::Instance().m_bIpv6.store(stack.ipv6 ? 1 : 0);
  MOX_LOGI("apple environment isipv6:%d isipv4ip:%d", stack.ipv6, stack.ipv4_literal);
  return stack;
}

int CMoxNetBase::GetAddrFromAddrInfo(const addrinfo* entry, bool to_v6, uint16_t port,
                                     std::string& address, sockaddr_in* v4, sockaddr_in6* v6) {
  CMoxStmTime timer("GetAddrFromAddrInfo", __FILE__);
  int ret = -1;
  char text[INET6_ADDRSTRLEN] = {};
  if (entry != nullptr && entry->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    if (to_v6 && v6 != nullptr) {
      // NAT64: the IPv4 address behind the well-known prefix.
      const std::string synthesized = std::string(kNat64Prefix) + text;
      *v6 = sockaddr_in6{};
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      if (inet_pton(AF_INET6, synthesized.c_str(), &v6->sin6_addr) == 1) {
        address = synthesized;
        ret = 0;
      }
    } else if (!to_v6 && v4 != nullptr) {
      *v4 = sockaddr_in{};
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr = in->sin_addr;
      address = text;
      ret = 0;
    }
  } else if (entry != nullptr && entry->ai_family == AF_INET6 && v6 != nullptr) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
    *v6 = *in6;
    // Resolve passes no service name to getaddrinfo, so the entry carries no port and it has to be
    // set here. `to_v6` does not matter for an IPv6 entry.
    v6->sin6_port = htons(port);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    address = text;
    ret = 0;
  }
  MOX_LOGI("GetAddrFromAddrInfo ip:[%s-%u],ret:%d", address.c_str(), port, ret);
  return ret;
}

int CMoxNetBase::Resolve(std::string& address, uint16_t port, bool ipv6_stack, int socktype,
                         sockaddr_in* v4, sockaddr_in6* v6) {
  if (address.empty() || port == 0) {
    MOX_LOGE("invalid params, srv info.%s:%u.", address.c_str(), port);
    return -1;
  }
  // Turns an address synthesized by an earlier call back into its IPv4 text before the lookup.
  if (ipv6_stack) address = RemoveIpv6Header(address);
  addrinfo hints{};
  // On an IPv6-only network IPv4 answers are wanted too: they are reached
  // through NAT64.
  hints.ai_family = ipv6_stack ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = socktype;
  hints.ai_protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(address.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    MOX_LOGE("getaddrinfo failed, srv info.%s:%u, isipv6.%d, ret.%u, errinfo.%s.", address.c_str(),
             port, ipv6_stack, rc, gai_strerror(rc));
    if (list != nullptr) freeaddrinfo(list);
    return -1;
  }
  const bool to_v6 = ipv6_stack || list->ai_family == AF_INET6;
  // Only the head of the list is converted, so the resolver's ordering decides which address is
  // used; later entries are not tried.
  const int ret = GetAddrFromAddrInfo(list, to_v6, port, address, v4, v6);
  freeaddrinfo(list);
  if (ret != 0) {
    MOX_LOGE("GetAddrFromAddrInfo failed, srv info.%s:%u, isipv6.%d.", address.c_str(), port,
             ipv6_stack);
  }
  return ret;
}

// Connects in non-blocking mode so that poll can bound the wait, then restores blocking mode. The
// function takes over the descriptor on failure: it is closed and the caller's variable becomes
// -1.
int CMoxNetBase::ConnectAsync(int& socket, const sockaddr* address, socklen_t length,
                              uint32_t timeout_ms, const std::string& ip, uint16_t port) {
  const uint32_t start = CMoxUtility::GetCurTick();
  int ret = -1;
  if (SetFdNoBlock(socket) != 0) {
    ret = errno;
    MOX_LOGE("setfdnoblock failed, iSocketFd.%u, ret.%u, errcode.%u, srv info.%s:%u", socket, -1,
             errno, ip.c_str(), port);
    CloseFd(socket);
  } else {
    int rc;
    rc = connect(socket, address, length);
    if (rc == 0) {
      ret = 0;
    } else if (errno == EINPROGRESS) {
      pollfd p{socket, POLLOUT, 0};
      int n;
      // An absolute deadline keeps interruptions from extending the wait: with 3000 ms allowed and
      // a signal after 1000 ms, the next poll gets about 2000 ms.
      const uint64_t deadline = CMoxUtility::GetTimeTick64() + timeout_ms;
      do {
        const uint64_t now = CMoxUtility::GetTimeTick64();
        // Past the deadline the wait is 0, which still checks once. Subtracting there would wrap
        // the unsigned value.
        n = poll(&p, 1, now >= deadline ? 0 : static_cast<int>(deadline - now));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        MOX_LOGE("select fail.%d, errcode.%u, srv info.%s:%u", n, errno, ip.c_str(), port);
      } else if (p.revents & POLLOUT) {
        // A socket turns writable when the connect has failed as well as when it has succeeded;
        // SO_ERROR tells the two apart.
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
          MOX_LOGE("getsockopt fail, errcode.%u, srv info.%s:%u", error, ip.c_str(), port);
        } else {
          ret = 0;
        }
      }
    } else {
      MOX_LOGE("iRet:%d errno:%d", rc, errno);
    }
    // Callers are promised a blocking socket, so failing to restore that mode counts as a failed
    // connect.
    if (ret == 0 && SetFdBlock(socket) != 0) {
      MOX_LOGE("setfdblock failed, iSocketFd.%d errcode.%u, srv info.%s:%u", socket, errno,
               ip.c_str(), port);
      ret = -1;
    }
    if (ret == 0) {
      MOX_LOGI("connect srv success, srv info.%s:%u, sock.%d", ip.c_str(), port, socket);
    } else {
      CloseFd(socket);
    }
  }
  MOX_LOGI("ConnectAsync strServerIp :%s sServerPort :%d time:%u", ip.c_str(), port,
           CMoxUtility::GetStamp(start, CMoxUtility::GetCurTick()));
  return ret;
}

int CMoxNetBase::SetFdNoBlock(int socket) {
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

int CMoxNetBase::SetFdBlock(int socket) {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}

// Taking the variable by reference and setting it to -1 makes a second call harmless.
void CMoxNetBase::CloseFd(int& socket) {
  if (socket >= 0) close(socket);
  socket = -1;
}

int CMoxNetBase::SetDatagramOptions(int socket) {
  timeval timeout{0, kDatagramTimeoutUs};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const int bytes = kDatagramBufferBytes;
  // The sizes are requests that the kernel may limit. Their outcome does not affect the return
  // value, which depends on the switch to non-blocking mode alone.
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  return SetFdNoBlock(socket) == 0 ? 0 : -2;
}

int CMoxNetBase::OpenDatagramSocket(std::string& address, uint16_t port, bool resolve_literal,
                                    int& socket_out, sockaddr_in* v4, sockaddr_in6* v6) {
  // Has to come first, since the detected stack decides the family of the socket created next.
  const Stack stack = DetectStack(address);
  int fd = socket(stack.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    MOX_LOGE("socket fail iSocketFd:%d errno:%d", fd, errno);
    return -1;
  }
  *v4 = sockaddr_in{};
  *v6 = sockaddr_in6{};
  const bool literal = !stack.ipv6 && stack.ipv4_literal;
  if (literal) {
    LogMsgEvent("ConnectServer strServerIp :%s sServerPort :%d", address.c_str(), port);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
  }
  if ((!literal || resolve_literal) &&
      Resolve(address, port, stack.ipv6, SOCK_DGRAM, v4, v6) != 0) {
    LogMsgEvent("GetAddrFromAddrInfo failed, srv info.%s:%u, isipv6.%d, stream cln.%p.\r\n",
                address.c_str(), port, stack.ipv6, static_cast<void*>(this));
    CloseFd(fd);
    return -1;
  }
  if (SetDatagramOptions(fd) != 0) {
    LogMsgEvent("setsockopt NONBLOCK fail");
    CloseFd(fd);
    return -2;
  }
  if (stack.ipv6 && IPv6Create(address, port, fd, v6) != 0) {
    CloseFd(fd);
    return -1;
  }
  // Handed out only once every step has succeeded; the failure paths above close the descriptor
  // and leave the caller's variable untouched.
  socket_out = fd;
  return 0;
}

int CMoxNetBase::IPv6Create(std::string& address, uint16_t port, int socket, sockaddr_in6* v6) {
  // The port stays 0 from the initialization, which asks the kernel to choose a free one;
  // getsockname below reads that choice back for the log.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    MOX_LOGE("bind failed iSocketFd:%d ret:%d,errinfo:%s,errno:%d", socket, -1, strerror(errno),
             errno);
    return -1;
  }
  sockaddr_in6 bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    MOX_LOGE("getsockname failed ret:%d,errinfo:%s,errno:%d", -1, strerror(errno), errno);
    return -1;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &bound.sin6_addr, text, sizeof(text));
  LogMsgEvent("IPv6Create iSocketFd:%d ipv6:%s, ipv6port:%d", socket, text, ntohs(bound.sin6_port));
  // No IPv4 target is needed: the `true` for the IPv6 stack sends even an IPv4 answer into `v6`
  // through the NAT64 prefix.
  if (Resolve(address, port, true, SOCK_DGRAM, nullptr, v6) != 0) return -1;
  LogMsgEvent("ConnectServer udp strServerIp :%s sServerPort :%d", address.c_str(), port);
  return 0;
}

ssize_t MoxServerAddress::SendTo(int socket, const char* data, size_t length) const {
  // The flag has to agree with the family the socket was created with. MSG_NOSIGNAL turns a
  // SIGPIPE into an ordinary error return.
  if (CMoxGoldInfo::Instance().m_bIpv6.load() != 0) {
    return sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&v6),
                  sizeof(v6));
  }
  return sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&v4),
                sizeof(v4));
}

bool MoxServerAddress::Matches(const sockaddr_storage& from) const {
  if (CMoxGoldInfo::Instance().m_bIpv6.load() != 0) {
    if (from.ss_family != AF_INET6) return false;
    const auto& f = reinterpret_cast<const sockaddr_in6&>(from);
    // Both sides hold ports and addresses in network byte order, so they compare without
    // conversion.
    return f.sin6_port == v6.sin6_port &&
           memcmp(&f.sin6_addr, &v6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  if (from.ss_family != AF_INET) return false;
  const auto& f = reinterpret_cast<const sockaddr_in&>(from);
  return f.sin_port == v4.sin_port && f.sin_addr.s_addr == v4.sin_addr.s_addr;
}

int MoxDrainDatagrams(int socket, const MoxServerAddress& server, std::atomic<uint64_t>& dropped,
                      const std::function<void(const char*, int)>& deliver) {
  // The extra byte leaves room for the terminator: a full datagram of 2048 bytes puts it at index
  // 2048.
  char buffer[kMoxDatagramMax + 1];
  // The cap keeps a busy socket from holding the owner's loop. Dropped datagrams use up turns too:
  // 30 from strangers leave at most 70 to deliver.
  for (int i = 0; i < kMoxDatagramsPerCheck; ++i) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    // MSG_DONTWAIT ends the round on an empty socket even if the descriptor is in blocking mode.
    // Bytes beyond 2048 are cut off and lost with that datagram.
    const ssize_t n = recvfrom(socket, buffer, kMoxDatagramMax, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      MOX_LOGE("iRecvLen:%d errCode:%d", static_cast<int>(n), errno);
      return -1;
    }
    // Only the server speaks on a link, and an empty datagram says nothing.
    if (n == 0 || !server.Matches(from)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Lets the receiver read the bytes as a C string; the length passed on excludes the
    // terminator. The next turn reuses the buffer, so `deliver` has to copy whatever it wants to
    // keep.
    buffer[n] = 0;
    deliver(buffer, static_cast<int>(n));
  }
  return 0;
}
