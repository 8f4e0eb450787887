/*
 * Makes a self-signed loopback certificate and runs a TLS server whose single thread polls a
 * listener, a wake-up eventfd and the client sockets. Each round steps the polled connections
 * through handshake, reading, the bytes callback and writing, and only then accepts newcomers.
 * Other threads never touch a connection: Send and Close record their request under pending_mutex_
 * and wake the thread, which collects it in Step. A connection's id is in open_ids_ from the end
 * of its handshake until End, and requests for other ids are refused.
 */
#include "tests/mox_peer/tls_stream_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace mox_peer {

namespace {

// Steady time, so a change of the wall clock neither shortens nor stretches the handshake and idle
// limits.
uint64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string X509Time(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  // Fourteen digits and the terminating zero take 15 bytes, as in 20240101000000 for the start of
  // 2024 in UTC.
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d%H%M%S", &parts);
  return text;
}

// Sends never raise SIGPIPE; a socket with nothing to give or no room is a
// retry, not an error.
int BioSend(void* context, const unsigned char* data, size_t length) {
  const int fd = *static_cast<int*>(context);
  const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int BioRecv(void* context, unsigned char* buffer, size_t length) {
  const int fd = *static_cast<int*>(context);
  const ssize_t n = recv(fd, buffer, length, 0);
  // A recv of 0 is the peer's end of stream; passed on as 0, it makes the handshake or read in
  // Step fail, which ends the connection.
  if (n >= 0) return static_cast<int>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

}  // namespace

bool MakeLoopbackCertificate(std::string* cert_pem, std::string* key_pem) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  // Every context is initialised before anything can fail, so the frees at the end are valid on
  // every path.
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  // subjectAltName: dNSName "localhost", iPAddress 127.0.0.1.
  static const unsigned char kNames[] = {0x30, 0x11, 0x82, 0x09, 'l',  'o',  'c',  'a', 'l',
                                         'h',  'o',  's',  't',  0x87, 0x04, 0x7f, 0x00, 0x00,
                                         0x01};
  static const char kPers[] = "loopback certificate";
  const time_t now = time(nullptr);
  const std::string from = X509Time(now - 86400);
  const std::string until = X509Time(now + 30 * 86400);
  unsigned char buffer[4096];
  // The chain stops at the first failure, and its order matters: the generator must be seeded
  // before the key and the serial draw from it.
  bool ok =
      mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                            reinterpret_cast<const unsigned char*>(kPers), sizeof(kPers) - 1) == 0 &&
      mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0 &&
      mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random,
                          &drbg) == 0 &&
      mbedtls_mpi_fill_random(&serial, 8, mbedtls_ctr_drbg_random, &drbg) == 0;
  if (ok) {
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    // The same key as subject and issuer makes the certificate self-signed, which is why both
    // names below are equal too.
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    ok = mbedtls_x509write_crt_set_subject_name(&crt, "CN=127.0.0.1") == 0 &&
         mbedtls_x509write_crt_set_issuer_name(&crt, "CN=127.0.0.1") == 0 &&
         mbedtls_x509write_crt_set_serial(&crt, &serial) == 0 &&
         mbedtls_x509write_crt_set_validity(&crt, from.c_str(), until.c_str()) == 0 &&
         mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1) == 0 &&
         mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                             kNames, sizeof(kNames)) == 0 &&
         mbedtls_x509write_crt_pem(&crt, buffer, sizeof(buffer), mbedtls_ctr_drbg_random,
                                   &drbg) == 0;
  }
  // The certificate is copied out before the buffer is reused for the key. If writing the key
  // fails, the result is false with cert_pem already set and key_pem untouched.
  if (ok) {
    cert_pem->assign(reinterpret_cast<const char*>(buffer));
    ok = mbedtls_pk_write_key_pem(&key, buffer, sizeof(buffer)) == 0;
    if (ok) key_pem->assign(reinterpret_cast<const char*>(buffer));
  }
  // The buffer last held the private key's PEM text, so it is wiped before the stack is given
  // back.
  mbedtls_platform_zeroize(buffer, sizeof(buffer));
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return ok;
}

struct TlsStreamServer::Tls {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;

  Tls() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~Tls() {
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // Leaves conf pointing at this object's drbg, cert and key, so the object must stay in place and
  // outlive each connection set up from conf.
  bool Load(const std::string& cert_pem, const std::string& key_pem) {
    static const char kPers[] = "tls stream server";
    // The PEM parsers want the terminating zero counted.
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                              reinterpret_cast<const unsigned char*>(kPers),
                              sizeof(kPers) - 1) != 0 ||
        mbedtls_x509_crt_parse(&cert, reinterpret_cast<const unsigned char*>(cert_pem.c_str()),
                               cert_pem.size() + 1) != 0 ||
        mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(key_pem.c_str()),
                             key_pem.size() + 1, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      return false;
    }
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    // Clients are not asked for a certificate.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    return mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0;
  }
};

struct TlsStreamServer::Connection {
  int id = 0;
  int fd = -1;
  mbedtls_ssl_context ssl;
  bool handshaken = false;
  uint64_t since_ms = 0;
  // Time of the last decrypted bytes; sending does not refresh it.
  uint64_t heard_ms = 0;
  // Decrypted bytes the callback has not yet erased. They stay across reads, so a message split
  // over two reads is seen whole on the second call.
  std::string held;
  std::string output;
  // Bytes handed to a write that asked to be repeated: the repeat takes the
  // same length.
  size_t in_flight = 0;
  bool closing = false;

  Connection() { mbedtls_ssl_init(&ssl); }
  ~Connection() {
    mbedtls_ssl_free(&ssl);
    if (fd >= 0) close(fd);
  }
};

TlsStreamServer::TlsStreamServer(const std::string& cert_pem, const std::string& key_pem,
                                 OnBytes on_bytes, OnClosed on_closed, const Options& options)
    : on_bytes_(std::move(on_bytes)),
      on_closed_(std::move(on_closed)),
      options_(options),
      tls_(std::make_unique<Tls>()),
      next_id_(options.first_id) {
  // Any early return leaves listen_fd_ at -1, which is what ok() reports, and no thread running.
  if (!tls_->Load(cert_pem, key_pem)) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  socklen_t length = sizeof(addr);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return;
  }
  // getsockname has replaced a requested port 0 with the one the system picked.
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  // Started last, because Run uses both descriptors from its first round.
  thread_ = std::thread(&TlsStreamServer::Run, this);
}

TlsStreamServer::~TlsStreamServer() {
  // Cleared before the wake-up, so the thread finds it false when poll returns. The descriptors
  // are closed only after the join, when nothing polls them any more.
  running_ = false;
  Wake();
  if (thread_.joinable()) thread_.join();
  connections_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void TlsStreamServer::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

bool TlsStreamServer::Send(int id, const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // True means queued, not delivered: the connection may still end before the bytes leave.
    if (open_ids_.count(id) == 0) return false;
    pending_[id] += bytes;
  }
  Wake();
  return true;
}

void TlsStreamServer::Close(int id) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (open_ids_.count(id) == 0) return;
    closing_.insert(id);
  }
  Wake();
}

void TlsStreamServer::AcceptAll(uint64_t now_ms) {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ++accepted_;
    // A surplus connection is accepted and closed at once, so it does not stay in the backlog and
    // keep the listener readable. It counts in accepted_ but takes no id.
    if (connections_.size() >= options_.max_connections) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->since_ms = c->heard_ms = now_ms;
    // On failure the Connection's destructor closes the socket; the id is spent.
    if (mbedtls_ssl_setup(&c->ssl, &tls_->conf) != 0) continue;
    // The library keeps this pointer to fd. It stays valid while connections_ grows or shrinks
    // because the vector holds pointers, not the Connection objects.
    mbedtls_ssl_set_bio(&c->ssl, &c->fd, BioSend, BioRecv, nullptr);
    connections_.push_back(std::move(c));
  }
}

// True means no error, not that everything left: when the socket is full, the rest waits in output
// for a later round.
bool TlsStreamServer::Flush(Connection& c) {
  while (!c.output.empty()) {
    // A repeated write must keep its length even if output has grown. With 3616 bytes in flight
    // and output now at 10000, the repeat asks for 3616 and the rest follows in the next pass.
    const size_t chunk = c.in_flight != 0 ? c.in_flight : std::min<size_t>(c.output.size(), 16384);
    const int n = mbedtls_ssl_write(&c.ssl, reinterpret_cast<const unsigned char*>(c.output.data()),
                                    chunk);
    if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) {
      c.in_flight = chunk;
      return true;
    }
    c.in_flight = 0;
    if (n <= 0) return false;
    c.output.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool TlsStreamServer::Step(Connection& c, uint64_t now_ms, short events) {
  // POLLHUP is not tested here, so bytes that came before a hang-up are still read.
  if ((events & (POLLERR | POLLNVAL)) != 0) return false;
  if (!c.handshaken) {
    const int rc = mbedtls_ssl_handshake(&c.ssl);
    if (rc == 0) {
      // Control falls through to the read below, since the first application bytes may already sit
      // inside the TLS context, where poll cannot see them.
      c.handshaken = true;
      c.heard_ms = now_ms;
      std::lock_guard<std::mutex> lock(pending_mutex_);
      open_ids_.insert(c.id);
    } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
      ++handshakes_failed_;
      return false;
    } else if (now_ms - c.since_ms >= options_.handshake_ms) {
      ++handshakes_failed_;
      return false;
    } else {
      return true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(c.id);
    if (it != pending_.end()) {
      c.output += it->second;
      pending_.erase(it);
    }
    // Taken under the same lock as the pending bytes, so whatever was queued before Close is
    // already in output when closing is set.
    if (closing_.erase(c.id) != 0) c.closing = true;
  }
  char buffer[16384];
  // Reads until the library wants more, because decrypted bytes left inside it would not make the
  // socket readable again.
  for (;;) {
    const int n =
        mbedtls_ssl_read(&c.ssl, reinterpret_cast<unsigned char*>(buffer), sizeof(buffer));
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) break;
    if (n <= 0) return false;  // closed, or a record that does not decrypt
    c.heard_ms = now_ms;
    c.held.append(buffer, static_cast<size_t>(n));
    // Called without the lock, so the callback may call Send and Close. Returning false drops its
    // queued answer; to answer and then end, it calls both and returns true.
    if (!on_bytes_(c.id, c.held)) return false;
  }
  {
    // What the callback queued goes out in this turn.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(c.id);
    if (it != pending_.end()) {
      c.output += it->second;
      pending_.erase(it);
    }
  }
  // Measured before flushing: with the default limit, 1048576 waiting bytes pass and one more ends
  // the connection.
  if (c.output.size() > options_.max_output || !Flush(c)) return false;
  if (c.closing && c.output.empty()) return false;
  return now_ms - c.heard_ms < options_.idle_ms;
}

// Erasing the id comes before the callback, so Send to it already fails there. The socket itself
// closes when the caller destroys the Connection.
void TlsStreamServer::End(Connection& c, bool notify) {
  const bool was_open = c.handshaken;
  if (c.handshaken) mbedtls_ssl_close_notify(&c.ssl);
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    open_ids_.erase(c.id);
    pending_.erase(c.id);
    closing_.erase(c.id);
  }
  if (notify && was_open && on_closed_) on_closed_(c.id);
}

void TlsStreamServer::Run() {
  std::vector<pollfd> polls;
  while (running_) {
    polls.clear();
    polls.push_back({listen_fd_, POLLIN, 0});
    polls.push_back({wake_fd_, POLLIN, 0});
    for (const auto& c : connections_) {
      // POLLOUT is asked for only when bytes wait; a socket with room would otherwise make poll
      // return at once every round.
      const bool writing = !c->output.empty() || (!c->handshaken && c->ssl.out_left != 0);
      polls.push_back({c->fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
    }
    // The 50 ms limit lets the time limits be checked even when no socket stirs.
    if (poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) break;
    if ((polls[1].revents & POLLIN) != 0) {
      // One read resets the counter, however many wake-ups were added to it.
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof(count));
    }
    const uint64_t now_ms = NowMs();
    // The connections polled are the first ones; newcomers wait a round.
    const size_t polled = polls.size() - 2;
    // Backwards, so erasing entry i leaves the lower ones matched with their slots, connection i
    // being at polls[i + 2]. Every polled connection is stepped, with events or without, for its
    // queued bytes and time limits.
    for (size_t i = polled; i-- > 0;) {
      Connection& c = *connections_[i];
      if (Step(c, now_ms, polls[i + 2].revents)) continue;
      End(c, true);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if ((polls[0].revents & POLLIN) != 0) AcceptAll(now_ms);
    open_ = static_cast<int>(connections_.size());
  }
  // No callbacks here: the owner is being destroyed, or poll has failed.
  for (auto& c : connections_) End(*c, false);
}

}  // namespace mox_peer
