// The reliable-UDP link: one reliable UDP transport session over a UDP socket
// of its own. Received datagrams from the server go into the transport; what
// the transport puts out is sent to the server; whole reliable messages go to
// the owner. Outgoing signalling messages travel as transfer-information
// pieces of at most 50000 bytes, wrapped by the ECDH adapter when there is
// one.
#ifndef LIBMOX_SRC_MOX_UVR_NET_H_
#define LIBMOX_SRC_MOX_UVR_NET_H_

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "libmox/src/mox_net_base.h"
#include "uvr.h"

class MoxEcdhEncrypt;

class CMoxUvrNet : public CMoxNetBase {
 public:
  CMoxUvrNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
             CMoxHandleBase* owner, std::shared_ptr<MoxEcdhEncrypt> crypt);
  ~CMoxUvrNet() override;

  // One signalling message as transfer-information pieces; returns `length`.
  int32_t SendMsg(const char* data, uint32_t length) override;
  // One reliable message as it is: `length`, or 0 without a transport session.
  int32_t SendInternelMsg(const char* data, uint32_t length) override;
  // Up to 100 datagrams into the transport: 0, or -1 on a socket error.
  int32_t RecvMessage(int socket) override;
  // 0, -1, or -2 when non-blocking mode cannot be set.
  int32_t ConnectServer(std::string& address, uint16_t port, int& socket) override;
  void SetBusSession(uint32_t session) override { m_uBusSession.store(session); }
  void Fini() override;
  // Ends the transport session after waiting up to `ms` for what it holds.
  void FiniWait(uint32_t ms) override;

  bool HasTransport() const { return m_uvr.load(std::memory_order_acquire) != nullptr; }
  uint64_t DroppedDatagrams() const { return m_uDropped.load(std::memory_order_relaxed); }

 private:
  static int UvrOutput(const char* data, int length, void* self);
  static int UvrRecv(const char* data, int length, void* self);
  static int UvrErrorCB(UvrError error, void* self);
  void DestroyUvr();

  std::shared_mutex m_lock;  // connecting and destroying write, transport calls read
  std::atomic<uvr_handle> m_uvr{nullptr};
  std::atomic<uint32_t> m_uBusSession{0};
  MoxServerAddress m_server;
  std::shared_ptr<MoxEcdhEncrypt> m_pCrypt;
  // The pieces of one message leave together.
  std::mutex m_sendMutex;
  // Held while the error callback reaches the owner; Fini waits for it.
  std::mutex m_ownerMutex;
  bool m_bClosing = false;
  std::shared_mutex m_socketLock;  // the output callback reads the socket
  std::atomic<uint64_t> m_uDropped{0};
};

#endif  // LIBMOX_SRC_MOX_UVR_NET_H_
