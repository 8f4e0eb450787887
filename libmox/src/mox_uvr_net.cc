/*
 * Runs one reliable transport session over a UDP socket. SendMsg cuts a message into pieces and
 * SendInternelMsg gives each to the transport, whose datagrams leave through UvrOutput.
 * RecvMessage feeds arriving datagrams in, and UvrRecv hands finished messages to the owner.
 * m_lock covers the session, m_socketLock the descriptor and m_ownerMutex the closing flag, so a
 * callback made inside a transport call does not need m_lock again.
 */
#include "libmox/src/mox_uvr_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_udp_net.h"
#include "libmox/src/sts_udp_protocol.h"

CMoxUvrNet::CMoxUvrNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
                       CMoxHandleBase* owner, std::shared_ptr<MoxEcdhEncrypt> crypt)
    : CMoxNetBase(address, port, callback, owner), m_pCrypt(std::move(crypt)) {}

CMoxUvrNet::~CMoxUvrNet() {
  Fini();
  DestroyUvr();
}

int32_t CMoxUvrNet::ConnectServer(std::string& address, uint16_t port, int& socket_out) {
  CMoxGoldInfo& gold = CMoxGoldInfo::Instance();
  // These calls take no session handle: log level and window sizes are set before the session
  // exists, and also when a started link refuses the call below.
  uvr_set_log_callback(static_cast<int>(gold.GetLogLevel()), &UvrLog);
  uvr_config_send_window_size(static_cast<int>(gold.m_uUdpMsgQueueNum.load()));
  uvr_config_recv_window_size(static_cast<int>(gold.m_uUdpMsgQueueNum.load()));
  if (Started()) {
    MOX_LOGE("m_bIsStart is true");
    return -1;
  }
  int fd = -1;
  const int rc = OpenDatagramSocket(address, port, false, fd, &m_server.v4, &m_server.v6);
  if (rc != 0) return rc;
  {
    // The socket is published before the session is created, because UvrOutput drops its data
    // while the descriptor is negative.
    std::unique_lock<std::shared_mutex> socket_lock(m_socketLock);
    m_iSocket.store(fd, std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> owner_lock(m_ownerMutex);
    // Fini leaves this flag set; clearing it lets errors of the new session reach the owner again.
    m_bClosing = false;
  }
  std::unique_lock<std::shared_mutex> write(m_lock);
  uvr_handle uvr = uvr_create();
  uvr_set_error_callback(uvr, &CMoxUvrNet::UvrErrorCB, this);
  uvr_set_recv_reliable_callback(uvr, &CMoxUvrNet::UvrRecv, this);
  uvr_set_output_callback(uvr, &CMoxUvrNet::UvrOutput, this);
  // The swap and the destruction of the old session happen under the write lock, when no sender or
  // receiver holds the read lock.
  uvr_handle old = m_uvr.exchange(uvr);
  if (old != nullptr) uvr_destroy(old);
  MOX_LOGI("Uvr ConnectServer strServerIp :%s sServerPort :%d uvr:%p iSocketFd:%d", address.c_str(),
           port, uvr, fd);
  socket_out = fd;
  return 0;
}

int32_t CMoxUvrNet::SendMsg(const char* data, uint32_t length) {
  // Null data becomes an empty message, whatever `length` says.
  const std::string message(data != nullptr ? data : "", data != nullptr ? length : 0);
  std::lock_guard<std::mutex> lock(m_sendMutex);
  const auto pieces =
      StsUdpProtocol::Instance().SerializeTransInfoPieces(m_uBusSession.load(), message, m_pCrypt);
  for (const std::string& piece : pieces) {
    SendInternelMsg(piece.data(), static_cast<uint32_t>(piece.size()));
  }
  return static_cast<int32_t>(length);
}

int32_t CMoxUvrNet::SendInternelMsg(const char* data, uint32_t length) {
  // The shared lock lets sends and receives overlap while it holds off ConnectServer and
  // DestroyUvr.
  std::shared_lock<std::shared_mutex> read(m_lock);
  uvr_handle uvr = m_uvr.load(std::memory_order_acquire);
  if (uvr == nullptr) return 0;
  uvr_send_reliable(uvr, data, static_cast<int>(length));
  return static_cast<int32_t>(length);
}

int32_t CMoxUvrNet::RecvMessage(int socket) {
  return MoxDrainDatagrams(socket, m_server, m_uDropped, [this](const char* data, int length) {
    std::shared_lock<std::shared_mutex> read(m_lock);
    uvr_handle uvr = m_uvr.load(std::memory_order_acquire);
    if (uvr != nullptr) {
      uvr_input(uvr, data, length);
    } else {
      MOX_LOGI("uvr_input failed uvr_ is null iRecvLen:%d %p", length, static_cast<void*>(this));
    }
  });
}

int CMoxUvrNet::UvrOutput(const char* data, int length, void* self) {
  auto* link = static_cast<CMoxUvrNet*>(self);
  // This may run with m_lock already held by the sending or receiving call, hence the separate
  // lock. It keeps Fini from closing the descriptor during the send.
  std::shared_lock<std::shared_mutex> read(link->m_socketLock);
  const int fd = link->Socket();
  if (fd < 0) return 0;
  const ssize_t n = link->m_server.SendTo(fd, data, static_cast<size_t>(length));
  if (n < 0) MOX_LOGE("sendto failed! Errno = %d %s", errno, strerror(errno));
  // A failed send is logged, but the transport gets 0 either way.
  return 0;
}

int CMoxUvrNet::UvrRecv(const char* data, int length, void* self) {
  auto* link = static_cast<CMoxUvrNet*>(self);
  if (link->m_fMsgCallback != nullptr) link->m_fMsgCallback(data, length, link->m_pUser);
  return 0;
}

int CMoxUvrNet::UvrErrorCB(UvrError error, void* self) {
  auto* link = static_cast<CMoxUvrNet*>(self);
  if (link == nullptr) {
    MOX_LOGE("uvr_destroy pMoxUvrNet:%p  error:%d", self, error);
    return 0;
  }
  // The callback may run inside a transport call made under the read lock:
  // the session is taken out without the lock, and only once.
  uvr_handle uvr = link->m_uvr.exchange(nullptr);
  if (uvr == nullptr) return 0;
  // EventNotify is called with this mutex held, so the owner must not call Fini from it on the
  // same thread: Fini takes the same non-recursive mutex.
  std::lock_guard<std::mutex> owner_lock(link->m_ownerMutex);
  if (link->m_bClosing) {
    uvr_destroy(uvr);
    return 0;
  }
  link->LogMsgEvent("uvr_destroy pMoxUvrNet:%p uvr:%p error:%d", self, uvr, error);
  MOX_LOGI("DestroyUvrNoLock uvr:%p", uvr);
  uvr_destroy(uvr);
  if (link->m_pUser != nullptr) {
    link->m_pUser->EventNotify(kNotifyNetError, 38);
  } else {
    link->LogMsgEvent("uvr_destroy pMoxUvrNet:%p uvr:%p error:%d pCMoxHandleBase is NULL", self,
                      uvr, error);
  }
  return 0;
}

void CMoxUvrNet::DestroyUvr() {
  std::unique_lock<std::shared_mutex> write(m_lock);
  uvr_handle uvr = m_uvr.exchange(nullptr);
  if (uvr != nullptr) {
    MOX_LOGI("uvr_destroy uvr:%p", uvr);
    uvr_destroy(uvr);
  } else {
    MOX_LOGD("DestroyUvr uvr_ is null");
  }
}

void CMoxUvrNet::FiniWait(uint32_t ms) {
  // With the pointer taken out first, later sends and receives find no session during the wait.
  // The socket stays open so that UvrOutput can still send what is pending; after Fini there would
  // be no session left to wait for.
  uvr_handle uvr = m_uvr.exchange(nullptr);
  if (uvr == nullptr) {
    MOX_LOGI("FiniWait uvr_ is null");
    return;
  }
  MOX_LOGI("FiniWait sleecp %d", ms);
  uvr_wait_destroy(uvr, static_cast<int>(ms));
}

void CMoxUvrNet::Fini() {
  {
    // An error callback already running finishes first; later ones stay quiet.
    std::lock_guard<std::mutex> owner_lock(m_ownerMutex);
    m_bClosing = true;
  }
  // The session goes before the socket, so it does not outlive the descriptor it sends on.
  DestroyUvr();
  if (m_bStart.exchange(0) == 0) {
    // Connected but never watched: the socket is still ours to close.
    std::unique_lock<std::shared_mutex> socket_lock(m_socketLock);
    int s = m_iSocket.exchange(-1);
    CloseFd(s);
    return;
  }
  std::unique_lock<std::shared_mutex> socket_lock(m_socketLock);
  int s = m_iSocket.exchange(-1);
  // The descriptor leaves the event loop before it is closed, since the system may give the same
  // number to the next socket opened.
  if (m_pNetEvent && s >= 0) m_pNetEvent->DeleteFdFromEvent(s);
  CloseFd(s);
}
