// The plain UDP link of a media stream: datagrams to and from one server.
// The socket stays unconnected (ICMP errors never fail the link); datagrams
// from any other address or port are dropped and counted.
#ifndef LIBMOX_SRC_MOX_UDP_NET_H_
#define LIBMOX_SRC_MOX_UDP_NET_H_

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "libmox/src/mox_net_base.h"

class CMoxUdpNet : public CMoxNetBase {
 public:
  CMoxUdpNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
             CMoxHandleBase* owner);
  ~CMoxUdpNet() override;

  // One datagram; the result of sendto.
  int32_t SendMsg(const char* data, uint32_t length) override;
  // Up to 100 datagrams into the callback; always 0.
  int32_t RecvMessage(int socket) override;
  int32_t ConnectServer(std::string& address, uint16_t port, int& socket) override;

  uint64_t DroppedDatagrams() const { return m_uDropped.load(std::memory_order_relaxed); }

 private:
  MoxServerAddress m_server;
  std::atomic<uint64_t> m_uDropped{0};
};

#endif  // LIBMOX_SRC_MOX_UDP_NET_H_
