/*
 * Carries a byte stream over TLS on a TCP socket, using mbed TLS with its own send and receive
 * callbacks. Init prepares the contexts, Connect opens the socket and runs the handshake within
 * one deadline, then Readn, Writen and Pending work until Close; a further connection starts again
 * at Init. The contexts, the socket and the progress flags sit together in one mbedtls_info.
 * Reads, writes and Close take the same mutex, because one TLS context must not be used by two
 * threads at once.
 */
#include "libmox/src/mox_mbedtls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "libmox/src/mox_gold_info.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_net_base.h"
#include "libmox/src/mox_utility.h"

// Everything one connection owns. Once Connect has run, ssl points to conf and to this struct, and
// conf points to ca and ctr_drbg, so the struct must not be copied or moved. connected becomes
// true only after a complete handshake.
struct mbedtls_info {
  mbedtls_net_context net;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  bool initialised = false;
  bool connected = false;
  // While set, reads give up at this monotonic millisecond (the handshake).
  uint64_t deadline_ms = 0;
  // Kept for VerifyAddress, which gets only this struct as its context.
  std::string host;

  // Releases the contexts and closes the socket. The initialised flag makes a repeated call
  // harmless and keeps the free functions away from structs that were never set up.
  void Free() {
    if (!initialised) return;
    mbedtls_net_free(&net);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&ctr_drbg);
    mbedtls_entropy_free(&entropy);
    initialised = false;
    connected = false;
  }
  ~mbedtls_info() { Free(); }
};

namespace {

// Sends never raise SIGPIPE: a closed peer is a failed write.
int BioSend(void* context, const unsigned char* data, size_t length) {
  auto* info = static_cast<mbedtls_info*>(context);
  const ssize_t n = send(info->net.fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Has two modes. With a deadline it waits for data for the remaining time only: at 9400 with a
// deadline of 10000, poll waits at most 600 ms. With deadline 0 it returns at once when nothing is
// there.
int BioRecv(void* context, unsigned char* buffer, size_t length) {
  auto* info = static_cast<mbedtls_info*>(context);
  if (info->deadline_ms != 0) {
    const uint64_t now = CMoxUtility::GetTimeTick64();
    if (now >= info->deadline_ms) return MBEDTLS_ERR_SSL_TIMEOUT;
    pollfd p{info->net.fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(info->deadline_ms - now));
    if (n == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    // An interrupted wait becomes WANT_READ, so the handshake loop calls again. The remaining time
    // is worked out anew from the fixed deadline, so signals cannot stretch it.
    if (n < 0) return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
  }
  // After the handshake reads never wait: a record whose rest does not come
  // must not hold the session's thread (and the lock its sends need); the
  // TLS layer keeps what it has and goes on at the next readiness.
  const ssize_t n = recv(info->net.fd, buffer, length, info->deadline_ms != 0 ? 0 : MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// mbed TLS 2 matches the host name only against DNS names and the common
// name; a server reached by its address is also accepted for an iPAddress
// entry of the leaf's subject alternative names that equals it.
int VerifyAddress(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  if (depth != 0 || (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) == 0) return 0;
  const std::string& host = static_cast<mbedtls_info*>(context)->host;
  unsigned char want[16];
  size_t want_length = 0;
  if (inet_pton(AF_INET, host.c_str(), want) == 1) {
    want_length = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), want) == 1) {
    want_length = 16;
  } else {
    return 0;
  }
  constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
  for (const mbedtls_x509_sequence* san = &crt->subject_alt_names; san != nullptr;
       san = san->next) {
    // The length is compared before the bytes, so a 4-byte IPv4 address never matches a 16-byte
    // entry and memcmp stays inside the entry.
    if (san->buf.tag == kIpAddressTag && san->buf.len == want_length &&
        memcmp(san->buf.p, want, want_length) == 0) {
      *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_CN_MISMATCH);
      break;
    }
  }
  return 0;
}

}  // namespace

CMoxMbedtlsClient::CMoxMbedtlsClient() = default;
CMoxMbedtlsClient::~CMoxMbedtlsClient() = default;

// Returns 0 on success, 1 if the random generator cannot be seeded and -1 without a state object.
// It frees the previous contexts first, so it can be called again for a new connection.
int CMoxMbedtlsClient::Init() {
  CMoxStmTime timer("Init", __FILE__);
  std::lock_guard<std::mutex> lock(m_ioMutex);
  if (!m_info) {
    m_info = std::make_shared<mbedtls_info>();
    if (!m_info) return -1;
  }
  mbedtls_info& info = *m_info;
  info.Free();
  mbedtls_net_init(&info.net);
  mbedtls_ssl_init(&info.ssl);
  mbedtls_ssl_config_init(&info.conf);
  mbedtls_x509_crt_init(&info.ca);
  mbedtls_ctr_drbg_init(&info.ctr_drbg);
  mbedtls_entropy_init(&info.entropy);
  // Set before the seeding, so that after a failed seed the next Free still releases the contexts.
  info.initialised = true;
  static const char kPersonalisation[] = "client";
  const int rc = mbedtls_ctr_drbg_seed(&info.ctr_drbg, mbedtls_entropy_func, &info.entropy,
                                       reinterpret_cast<const unsigned char*>(kPersonalisation),
                                       sizeof(kPersonalisation) - 1);
  if (rc != 0) {
    MOX_LOGE(" failed\n  ! mbedtls_ctr_drbg_seed returned %d", rc);
    return 1;
  }
  return 0;
}

// Needs Init first. One deadline covers the lookup, the TCP connect and the handshake: with 5000
// ms, of which 1200 have gone by when TCP is up, the handshake has 3800 left.
int CMoxMbedtlsClient::Connect(const std::string& host, const std::string& port,
                               uint32_t timeout_ms) {
  CMoxStmTime timer("Connect", __FILE__);
  if (!m_info || !m_info->initialised) return -1;
  mbedtls_info& info = *m_info;
  const uint64_t deadline = CMoxUtility::GetTimeTick64() + timeout_ms;

  // The TCP connect, bounded like the handshake.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    MOX_LOGE(" failed\n  ! mbedtls_net_connect returned %d", MBEDTLS_ERR_NET_UNKNOWN_HOST);
    if (list != nullptr) freeaddrinfo(list);
    return -1;
  }
  int fd = -1;
  // Addresses are tried in turn until one leaves fd valid. The result of ConnectAsync is not
  // looked at; fd alone decides whether the next address is tried.
  for (addrinfo* entry = list; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    const uint64_t now = CMoxUtility::GetTimeTick64();
    // An expired deadline gives 0; a plain unsigned subtraction would wrap to a huge wait.
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    CMoxNetBase::ConnectAsync(fd, entry->ai_addr, entry->ai_addrlen, left, host,
                              static_cast<uint16_t>(atoi(port.c_str())));
  }
  freeaddrinfo(list);
  if (fd < 0) {
    MOX_LOGE(" failed\n  ! mbedtls_net_connect returned %d", MBEDTLS_ERR_NET_CONNECT_FAILED);
    return -1;
  }
  // From here info owns the socket, so the error returns below need no close of their own: Free
  // does it.
  info.net.fd = fd;

  rc = mbedtls_ssl_config_defaults(&info.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    MOX_LOGE(" failed\n  ! mbedtls_ssl_config_defaults returned %d", rc);
    return -1;
  }
  // TLS 1.0 and 1.1 are broken; the default preset still offers them.
  mbedtls_ssl_conf_min_version(&info.conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                               MBEDTLS_SSL_MINOR_VERSION_3);
  const std::string ca_file = CMoxGoldInfo::Instance().GetTlsCaFile();
  rc = mbedtls_x509_crt_parse_file(&info.ca, ca_file.c_str());
  // A positive result is the number of certificates in the file that did not parse. The file is
  // accepted as long as at least one was read, which shows as a non-zero version.
  if (rc < 0 || info.ca.version == 0) {
    MOX_LOGE(" failed\n  ! mbedtls_x509_crt_parse_file %s returned %d", ca_file.c_str(), rc);
    return -1;
  }
  mbedtls_ssl_conf_authmode(&info.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&info.conf, &info.ca, nullptr);
  mbedtls_ssl_conf_verify(&info.conf, &VerifyAddress, &info);
  mbedtls_ssl_conf_rng(&info.conf, mbedtls_ctr_drbg_random, &info.ctr_drbg);
  rc = mbedtls_ssl_setup(&info.ssl, &info.conf);
  if (rc != 0) {
    MOX_LOGE(" failed\n  ! mbedtls_ssl_setup returned %d", rc);
    return -1;
  }
  // Must be set before the handshake, during which VerifyAddress reads it.
  info.host = host;
  rc = mbedtls_ssl_set_hostname(&info.ssl, host.c_str());
  if (rc != 0) {
    MOX_LOGE(" failed\n  ! mbedtls_ssl_set_hostname returned %d", rc);
    return -1;
  }
  mbedtls_ssl_set_bio(&info.ssl, &info, &BioSend, &BioRecv, nullptr);

  info.deadline_ms = deadline;
  do {
    rc = mbedtls_ssl_handshake(&info.ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  // Cleared after success and failure alike, which switches BioRecv to reads that do not wait.
  info.deadline_ms = 0;
  if (rc != 0) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&info.ssl);
    MOX_LOGI("mbedtls_ssl_handshake error ret %d\n", rc);
    // All bits set is the library's value for no verification result, for instance when the
    // handshake ended before a certificate arrived, so there is no reason to print.
    if (flags != 0 && flags != static_cast<uint32_t>(-1)) {
      char why[512] = {};
      mbedtls_x509_crt_verify_info(why, sizeof(why), "", flags);
      MOX_LOGE("server certificate refused: %s", why);
    }
    return -1;
  }
  info.connected = true;
  return 0;
}

// Returns the number of bytes read, which may be less than length, kWouldBlock when no full record
// is there yet, 0 at the end of the stream and -1 on failure. A zero length also gives 0.
int CMoxMbedtlsClient::Readn(char* buffer, size_t length) {
  if (!m_info || !m_info->connected || m_info->net.fd < 0) return -1;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  const int rc = mbedtls_ssl_read(&m_info->ssl, reinterpret_cast<unsigned char*>(buffer), length);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return kWouldBlock;
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == 0) {
    MOX_LOGI("EOF");
    return 0;
  }
  if (rc < 0) {
    MOX_LOGE("left == len ret:%d", rc);
    return -1;
  }
  MOX_LOGD("returned %d len:%zu left:%zu", rc, length, length - static_cast<size_t>(rc));
  return rc;
}

// Sends the whole buffer under one lock, so data of two callers does not mix. If an error comes
// after 16384 of 20000 bytes, the result is 16384, so callers must compare it with length.
int CMoxMbedtlsClient::Writen(const char* data, size_t length) {
  if (!m_info || !m_info->connected || m_info->net.fd < 0) return -1;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  size_t written = 0;
  while (written < length) {
    const int rc = mbedtls_ssl_write(
        &m_info->ssl, reinterpret_cast<const unsigned char*>(data + written), length - written);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      MOX_LOGI("ssl write return error_want_write ret:%d", rc);
      // mbed TLS expects the call to be repeated with the same data and length, so written stays
      // unchanged here.
      continue;
    }
    if (rc == 0) break;
    if (rc < 0) {
      if (written == 0) {
        MOX_LOGE("ssl write return %d", rc);
        return -1;
      }
      break;
    }
    written += static_cast<size_t>(rc);
  }
  return static_cast<int>(written);
}

// Counts bytes already decrypted but not yet read. Waiting on the socket does not show them, so a
// caller that polls must drain these first.
size_t CMoxMbedtlsClient::Pending() const {
  if (!m_info || !m_info->connected) return 0;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return mbedtls_ssl_get_bytes_avail(&m_info->ssl);
}

// Gives -1 before Init, after Close and until the TCP connect has succeeded.
int CMoxMbedtlsClient::Socket() const {
  return m_info && m_info->initialised ? m_info->net.fd : -1;
}

// Waits for a running read or write to let go of the mutex. The state object itself stays, so Init
// can use it again.
void CMoxMbedtlsClient::Close() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  if (m_info) m_info->Free();
}
