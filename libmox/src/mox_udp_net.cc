/*
 * Opens a datagram socket to one server, sends each message as one datagram and passes what that
 * server sends back to the owner's callback. ConnectServer fills m_server, which SendMsg and
 * RecvMessage both use, so it has to come first.
 */
#include "libmox/src/mox_udp_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"

CMoxUdpNet::CMoxUdpNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
                       CMoxHandleBase* owner)
    : CMoxNetBase(address, port, callback, owner) {}

// The link ends while m_server and m_uDropped still exist, since RecvMessage works on both.
CMoxUdpNet::~CMoxUdpNet() { Fini(); }

int32_t CMoxUdpNet::ConnectServer(std::string& address, uint16_t port, int& socket_out) {
  if (Started()) return -1;
  // The link resolves even an IPv4 literal.
  return OpenDatagramSocket(address, port, true, socket_out, &m_server.v4, &m_server.v6);
}

int32_t CMoxUdpNet::SendMsg(const char* data, uint32_t length) {
  const int fd = Socket();
  if (fd < 0) return -1;
  return static_cast<int32_t>(m_server.SendTo(fd, data, length));
}

int32_t CMoxUdpNet::RecvMessage(int socket) {
  // Receive errors never fail a media link.
  MoxDrainDatagrams(socket, m_server, m_uDropped, [this](const char* data, int length) {
    if (m_fMsgCallback != nullptr) m_fMsgCallback(data, length, m_pUser);
  });
  return 0;
}
