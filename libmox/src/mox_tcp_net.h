// The TCP link: a byte stream to one server, plain or through TLS. It only
// accumulates what arrives; the owner's callback finds the messages in it.
#ifndef LIBMOX_SRC_MOX_TCP_NET_H_
#define LIBMOX_SRC_MOX_TCP_NET_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libmox/src/mox_mbedtls_client.h"
#include "libmox/src/mox_net_base.h"

// The receive buffer: bytes held until the owner consumed whole messages.
class CMessage {
 public:
  static constexpr int32_t kCapacity = 65535;

  char* Data() { return m_buffer.get(); }
  int32_t Length() const { return m_iRecvMsgLen; }
  int32_t Room() const { return kCapacity - m_iRecvMsgLen; }
  void Grow(int32_t n) { m_iRecvMsgLen += n; }
  // Drops the first `n` bytes; n <= 0 keeps everything (logged).
  void Move(int32_t n);
  void Clear() { m_iRecvMsgLen = 0; }

 private:
  int32_t m_iRecvMsgLen = 0;
  std::unique_ptr<char[]> m_buffer{new char[kCapacity]};
};

class CMoxTcpNet : public CMoxNetBase {
 public:
  CMoxTcpNet(const std::string& address, uint16_t port, MoxNetMsgCallback callback,
             CMoxHandleBase* owner, bool tls);
  ~CMoxTcpNet() override;

  // Sends in pieces of at most 1500 bytes, the whole message under the send
  // mutex; returns the bytes sent (fewer when a piece failed).
  int32_t SendMsg(const char* data, uint32_t length) override;
  int32_t RecvMessage(int socket) override;
  int32_t ConnectServer(std::string& address, uint16_t port, int& socket) override;
  void Fini() override;

  // 0 keeps the current value (8000 ms at first).
  void SetConnectTimeout(uint32_t ms);
  uint32_t ConnectTimeout() const { return m_uConnectTimeout.load(); }

 private:
  int32_t Deliver();

  CMessage m_message;
  CMoxMbedtlsClient m_tls;
  const bool m_bTls;
  std::mutex m_sendMutex;
  std::atomic<uint32_t> m_uConnectTimeout{8000};
};

#endif  // LIBMOX_SRC_MOX_TCP_NET_H_
