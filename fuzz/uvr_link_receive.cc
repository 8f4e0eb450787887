// The reliable-UDP link's receive path: datagrams from the server's socket
// through the link's check into the transport, and every whole message as
// the signalling session's pieces. Script: per datagram, a u16 length and
// that many bytes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_handle_base.h"
#include "libmox/src/mox_uvr_net.h"
#include "libmox/src/sts_udp_protocol.h"
#include "script_input.h"

namespace {

class Owner : public CMoxHandleBase {
 public:
  Owner() : CMoxHandleBase(nullptr, nullptr) {}
  void Init() override {}
  void Fini() override {}
  void EventNotify(EnNotifyType, int32_t) override {}
};

int32_t Pieces(const char* data, int32_t length, CMoxHandleBase*) {
  const std::string message(data, static_cast<size_t>(length));
  unsigned skip = 0;
  StsUdpProtocol::Udp_Addition_Head head;
  if (StsUdpProtocol::Instance().ParseMsgIsValid(
          message.data(), static_cast<unsigned>(message.size()), skip, head) == 1) {
    EnUdpTransInfo info;
    StsUdpProtocol::Instance().ParseUdpMessage(message.data() + kUdpHeadSize, head.m_sLength, info);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int server = [] {
    CMoxGoldInfo::Instance().SetRouteProbe("127.0.0.1", "::1");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    return fd;
  }();
  sockaddr_in server_addr{};
  socklen_t length = sizeof(server_addr);
  getsockname(server, reinterpret_cast<sockaddr*>(&server_addr), &length);
  Owner owner;
  CMoxUvrNet link("127.0.0.1", ntohs(server_addr.sin_port), &Pieces, &owner, nullptr);
  if (!link.Init()) return 0;
  sockaddr_in client{};
  length = sizeof(client);
  getsockname(link.Socket(), reinterpret_cast<sockaddr*>(&client), &length);
  ScriptInput in(data, size);
  char drain[4096];
  while (!in.empty()) {
    size_t n = in.take<uint16_t>() % 4096;
    const uint8_t* bytes = in.bytes(&n);
    sendto(server, bytes, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
    link.RecvMessage(link.Socket());
    // What the transport answered is not read by anyone.
    while (recv(server, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
    }
  }
  link.Fini();
  while (recv(server, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
  }
  return 0;
}
