// The TLS client of the TCP signalling link, over mbed TLS. The server must
// present a certificate that chains to the configured CA certificates and
// names the address the link connects to; the TCP connect and the handshake
// are bounded by the link's time-out.
#ifndef LIBMOX_SRC_MOX_MBEDTLS_CLIENT_H_
#define LIBMOX_SRC_MOX_MBEDTLS_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

struct mbedtls_info;

class CMoxMbedtlsClient {
 public:
  CMoxMbedtlsClient();
  ~CMoxMbedtlsClient();
  CMoxMbedtlsClient(const CMoxMbedtlsClient&) = delete;
  CMoxMbedtlsClient& operator=(const CMoxMbedtlsClient&) = delete;

  // 0 when ready; 1 when the generator cannot be seeded; -1 when the record
  // cannot be made. Every reconnect runs Init and Connect again.
  int Init();
  // Connects to `host` (a numeric address or a name) and completes the
  // handshake within `timeout_ms` in all: 0, or -1.
  int Connect(const std::string& host, const std::string& port, uint32_t timeout_ms);
  // One TLS read that never waits: 1 to `length` bytes, 0 at the end of the
  // stream or for length 0, kWouldBlock while no whole record has come (what
  // came is kept), -1 on error or without a connection.
  static constexpr int kWouldBlock = -2;
  int Readn(char* buffer, size_t length);
  // Bytes written (all of them when complete), 0 for length 0, -1 on an
  // error before the first byte or without a connection.
  int Writen(const char* data, size_t length);
  // Decrypted bytes already held, which the socket no longer signals.
  size_t Pending() const;
  int Socket() const;
  void Close();

 private:
  std::shared_ptr<mbedtls_info> m_info;
  // One TLS context serves the reading owner thread and the senders.
  mutable std::mutex m_ioMutex;
};

#endif  // LIBMOX_SRC_MOX_MBEDTLS_CLIENT_H_
