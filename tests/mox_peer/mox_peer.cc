/*
 * Runs loopback servers that play the far end of a client's links. UvrPeer carries messages over
 * the uvr transport on UDP, StreamServer serves many TCP connections, and StreamPeer serves one
 * TCP or TLS connection at a time; TestDispatcher and TalkResponder parse requests in such peers'
 * callbacks and send back configured or default answers. Each server binds in its constructor and
 * polls on its own thread, which the destructor stops and joins before sockets close. UvrPeer and
 * StreamPeer run their data callbacks under a recursive mutex so that a callback can answer at
 * once; StreamServer leaves its connections to its thread alone.
 */
#include "tests/mox_peer/mox_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "libmox/src/mox_attribute.h"
#include "libmox/src/sts_protocol.h"

namespace mox_peer {

namespace {

// Bounds how long a peer's loop sleeps before it looks at running_ again, and so how long an idle
// peer's destructor waits in join.
constexpr int kPollMs = 5;

int BindLoopback(int type, uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets a stream listener take a port again while connections of an earlier listener are still in
  // TIME_WAIT.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t length = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// ---- UvrPeer

struct UvrPeer::Client {
  UvrPeer* peer = nullptr;
  int index = 0;
  sockaddr_in addr{};
  // Null once the conversation has ended. The entry itself stays in clients_, so indexes handed to
  // callbacks remain valid and later datagrams from the address are recognised.
  uvr_handle session = nullptr;
  // Set by the transport's error callback or by the stale check in Run, and consumed in Run, which
  // destroys the session and reports the index.
  std::atomic<bool> failed{false};
  int64_t created_us = 0;
  // True after the first complete message; from then on the stale check leaves the session alone.
  std::atomic<bool> delivered{false};
  int64_t last_bye_us = 0;  // the last bye answered to a datagram after the end
};

UvrPeer::UvrPeer(OnMessage on_message, uint16_t port) : UvrPeer(std::move(on_message), port, {}) {}

UvrPeer::UvrPeer(OnMessage on_message, uint16_t port, Options options)
    : on_message_(std::move(on_message)), options_(std::move(options)) {
  uvr_init();
  if (options_.shaped) {
    inbound_ = std::make_unique<qvtools::LinkEmulator>(options_.link);
    qvtools::LinkConfig out = options_.link;
    // The two directions get different seeds, so that they do not run from the same random
    // sequence.
    out.seed = options_.link.seed + 1;
    outbound_ = std::make_unique<qvtools::LinkEmulator>(out);
  }
  fd_ = BindLoopback(SOCK_DGRAM, port, &port_);
  // Started last, because Run uses fd_ and both emulators from its first pass. Without a socket
  // there is no thread at all.
  if (fd_ >= 0) thread_ = std::thread(&UvrPeer::Run, this);
}

int64_t UvrPeer::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With shaping, the datagram only enters the outbound emulator here and Run puts it on the wire
// when it is due. The emulator carries an integer tag instead of an address, so the address is
// looked up in slots_ or appended: with two known addresses, a third gets slot 2. Slots are never
// removed, which keeps the tags of queued datagrams valid.
void UvrPeer::SendTo(const sockaddr_in& to, const char* data, size_t length) {
  if (outbound_) {
    int slot;
    {
      std::lock_guard<std::mutex> lock(slots_mutex_);
      slot = static_cast<int>(slots_.size());
      for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        if (slots_[i].sin_port == to.sin_port && slots_[i].sin_addr.s_addr == to.sin_addr.s_addr) {
          slot = i;
        }
      }
      if (slot == static_cast<int>(slots_.size())) slots_.push_back(to);
    }
    outbound_->send(reinterpret_cast<const uint8_t*>(data), length, NowUs(), slot);
    return;
  }
  sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

int UvrPeer::Error(UvrError, void* user) {
  // The session is destroyed on the peer's thread, outside the transport's call.
  static_cast<Client*>(user)->failed = true;
  return 0;
}

UvrPeer::~UvrPeer() {
  running_ = false;
  // The thread has to be gone before the sessions are destroyed. The socket closes after them,
  // since ending a session can still send a bye through Output.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& c : clients_) {
    if (c->session != nullptr) uvr_destroy(c->session);
    c->session = nullptr;
  }
  if (fd_ >= 0) close(fd_);
}

int UvrPeer::Output(const char* data, int length, void* user) {
  auto* c = static_cast<Client*>(user);
  c->peer->SendTo(c->addr, data, static_cast<size_t>(length));
  return 0;
}

int UvrPeer::Deliver(const char* data, int length, void* user) {
  auto* c = static_cast<Client*>(user);
  // Marked before the handler runs, so a session whose first message has arrived no longer counts
  // as stale.
  c->delivered = true;
  if (c->peer->on_message_) {
    c->peer->on_message_(*c->peer, c->index, std::string(data, static_cast<size_t>(length)));
  }
  return 0;
}

// The recursive mutex lets a message handler that runs inside Input answer through here on the
// same thread. An unknown index or an ended session drops the message silently.
void UvrPeer::Send(int client, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (client < 0 || client >= static_cast<int>(clients_.size())) return;
  if (clients_[client]->session == nullptr) return;
  uvr_send_reliable(clients_[client]->session, message.data(), static_cast<int>(message.size()));
}

// Ends the session but keeps the entry, so the address does not get a new session by sending
// again. on_closed is not called for this; it reports only sessions that Run ends.
void UvrPeer::Close(int client) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (client < 0 || client >= static_cast<int>(clients_.size())) return;
  if (clients_[client]->session != nullptr) uvr_destroy(clients_[client]->session);
  clients_[client]->session = nullptr;
}

int UvrPeer::clients() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Counts every address ever taken on, including those whose session has ended.
  return static_cast<int>(clients_.size());
}

// Goes straight to the socket, past both the transport and the outbound emulator. It needs only
// the stored address, so it also works after the session has ended.
void UvrPeer::SendRaw(int client, const std::string& datagram) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (client < 0 || client >= static_cast<int>(clients_.size())) return;
  sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&clients_[client]->addr), sizeof(sockaddr_in));
}

// Finds the sender by address and port and feeds its session, creating one for an address not seen
// before. Called from Run only, either directly or with what the inbound emulator releases.
void UvrPeer::Input(const sockaddr_in& from, const char* data, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Client* client = nullptr;
  for (auto& c : clients_) {
    if (c->addr.sin_port == from.sin_port && c->addr.sin_addr.s_addr == from.sin_addr.s_addr) {
      client = c.get();
    }
  }
  if (client == nullptr) {
    int live = 0;
    // The limit is on live sessions, not on entries: with max_clients 2 and three entries of which
    // one has ended, live is 2 and a newcomer is refused. A refused address is not remembered, so
    // its next datagram is considered afresh.
    for (auto& c : clients_) live += c->session != nullptr ? 1 : 0;
    if (live >= options_.max_clients) {
      ++refused_;
      return;
    }
    auto c = std::make_unique<Client>();
    c->peer = this;
    c->index = static_cast<int>(clients_.size());
    c->addr = from;
    c->created_us = NowUs();
    c->session = uvr_create();
    // The callbacks keep this raw pointer. It stays good when clients_ grows, because the vector
    // moves only the unique_ptrs and entries are never erased.
    uvr_set_output_callback(c->session, &UvrPeer::Output, c.get());
    uvr_set_recv_reliable_callback(c->session, &UvrPeer::Deliver, c.get());
    uvr_set_error_callback(c->session, &UvrPeer::Error, c.get());
    client = c.get();
    clients_.push_back(std::move(c));
  }
  if (client->session != nullptr) {
    uvr_input(client->session, data, static_cast<int>(n));
  } else if (options_.stale_ms > 0 && NowUs() - client->last_bye_us >= 1000000) {
    // The conversation ended here but the client goes on (the first bye
    // may have been lost): a bye again, at most one a second. A session of
    // its own sends it; made and ended at once, it holds nothing.
    client->last_bye_us = NowUs();
    // Only the output callback is set, as this session exists just to have its bye sent to the
    // client's address.
    client->session = uvr_create();
    uvr_set_output_callback(client->session, &UvrPeer::Output, client);
    uvr_destroy(client->session);
    client->session = nullptr;
  }
}

void UvrPeer::Run() {
  char buffer[4096];
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    // Datagrams waiting in an emulator become due by time and do not wake poll, so a shaped peer
    // wakes every millisecond instead of every kPollMs.
    const int ready = poll(&p, 1, (inbound_ || outbound_) ? 1 : kPollMs);
    if (ready > 0) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0 && inbound_) {
        int slot;
        {
          std::lock_guard<std::mutex> lock(slots_mutex_);
          slot = static_cast<int>(slots_.size());
          for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
            if (slots_[i].sin_port == from.sin_port &&
                slots_[i].sin_addr.s_addr == from.sin_addr.s_addr) {
              slot = i;
            }
          }
          // Shaping is for a few test clients: a flood of addresses is not kept.
          if (slot == static_cast<int>(slots_.size()) && slots_.size() < 4096) {
            slots_.push_back(from);
          }
        }
        // With 4096 addresses stored, an unknown sender keeps slot 4096, which was never filled.
        // Its datagram is dropped here, or the delivery below would index past the end of slots_.
        if (slot < 4096) {
          inbound_->send(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n), NowUs(),
                         slot);
        }
      } else if (n > 0) {
        Input(from, buffer, static_cast<size_t>(n));
      }
    }
    if (inbound_) {
      inbound_->deliver(NowUs(), [this](qvtools::Datagram& d) {
        sockaddr_in from;
        {
          // The address is copied and slots_mutex_ released before Input takes mutex_. Send takes
          // the two in the opposite order, mutex_ and then slots_mutex_ in SendTo, so holding both
          // here could deadlock.
          std::lock_guard<std::mutex> lock(slots_mutex_);
          from = slots_[static_cast<size_t>(d.tag)];
        }
        Input(from, reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
      });
    }
    // Runs after the inbound side, so replies that Input has just produced can leave in this pass
    // if they are already due.
    if (outbound_) {
      outbound_->deliver(NowUs(), [this](qvtools::Datagram& d) {
        sockaddr_in to;
        {
          std::lock_guard<std::mutex> lock(slots_mutex_);
          to = slots_[static_cast<size_t>(d.tag)];
        }
        sendto(fd_, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      });
    }
    // Sessions that failed end here, outside the transport's callbacks.
    std::vector<int> closed;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      const int64_t now = NowUs();
      for (auto& c : clients_) {
        // A session that has delivered no message within stale_ms is ended the same way as a
        // failed one. For stale_ms 2000 the bound is 2000000 microseconds; the product is computed
        // in 64 bits so that a large setting does not overflow. Zero turns the check off.
        if (c->session != nullptr && options_.stale_ms > 0 && !c->delivered &&
            now - c->created_us > int64_t{options_.stale_ms} * 1000) {
          c->failed = true;
        }
        if (c->session != nullptr && c->failed.exchange(false)) {
          uvr_destroy(c->session);
          c->session = nullptr;
          closed.push_back(c->index);
        }
      }
    }
    // Called with mutex_ released, so on_closed may wait for a lock that another thread holds
    // while it calls Send or Close.
    for (int index : closed) {
      if (options_.on_closed) options_.on_closed(*this, index);
    }
  }
}

// ---- StreamServer

namespace {

uint64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StreamServer::StreamServer(OnBytes on_bytes, const Options& options)
    : on_bytes_(std::move(on_bytes)), options_(options) {
  listen_fd_ = BindLoopback(SOCK_STREAM, options_.port, &port_);
  // AcceptAll accepts until nothing is waiting; on a blocking listener its last accept4 would
  // stall the thread that serves every connection.
  if (listen_fd_ >= 0) fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  if (listen_fd_ >= 0) thread_ = std::thread(&StreamServer::Run, this);
}

StreamServer::~StreamServer() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  for (Connection& c : connections_) close(c.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Takes in every waiting connection. At the limit, the connection silent for longest makes way:
// with a limit of 2 and connections last heard at 100 and 250, the one from 100 is closed. The
// check for an empty list keeps min_element from yielding end() when the limit is 0.
void StreamServer::AcceptAll(uint64_t now_ms) {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ++accepted_;
    if (connections_.size() >= options_.max_connections && !connections_.empty()) {
      auto oldest = std::min_element(
          connections_.begin(), connections_.end(),
          [](const Connection& a, const Connection& b) { return a.heard_ms < b.heard_ms; });
      close(oldest->fd);
      connections_.erase(oldest);
    }
    Connection c;
    c.fd = fd;
    c.heard_ms = now_ms;
    connections_.push_back(std::move(c));
  }
}

// Reads until the socket is drained; false tells Run to close the connection. The handler is given
// everything held so far, not just the newest chunk, so a message split over several reads can be
// completed. EAGAIN and EINTR keep the connection, since poll reports any remaining data again.
bool StreamServer::ReadFrom(Connection& c, uint64_t now_ms) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.heard_ms = now_ms;
    c.held.append(buffer, static_cast<size_t>(n));
    bool overflow = false;
    const Reply reply = [&](const std::string& bytes) {
      // A reply is queued whole or not at all. With max_output 1000 and 900 bytes waiting, a reply
      // of 200 is not added and the connection ends, which bounds the memory a client that does
      // not read can tie up.
      if (c.output.size() + bytes.size() > options_.max_output) {
        overflow = true;
        return;
      }
      c.output += bytes;
    };
    if (!on_bytes_(c.held, reply) || overflow) return false;
  }
}

// Sends as much as the socket takes and keeps the rest for a later round. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the process.
bool StreamServer::WriteTo(Connection& c) {
  while (!c.output.empty()) {
    const ssize_t n = send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.output.erase(0, static_cast<size_t>(n));
  }
  return true;
}

void StreamServer::Run() {
  std::vector<pollfd> polls;
  while (running_) {
    polls.clear();
    polls.push_back({listen_fd_, POLLIN, 0});
    for (const Connection& c : connections_) {
      // POLLOUT is asked for only while output waits; an idle socket is nearly always writable and
      // would make poll return at once each time.
      polls.push_back({c.fd, static_cast<short>(POLLIN | (c.output.empty() ? 0 : POLLOUT)), 0});
    }
    // The 20 ms limit lets the loop notice running_ and idle connections without any traffic.
    // After EINTR, revents are still zero from the setup above, so the round does only writes and
    // timeouts.
    if (poll(polls.data(), polls.size(), 20) < 0 && errno != EINTR) break;
    const uint64_t now_ms = MonotonicMs();
    // The connections polled are the first ones; newcomers wait a round.
    std::vector<bool> keep(connections_.size(), true);
    for (size_t i = 0; i < keep.size(); ++i) {
      Connection& c = connections_[i];
      // Offset by one because the listener occupies polls[0].
      const short events = polls[i + 1].revents;
      if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) keep[i] = ReadFrom(c, now_ms);
      if (keep[i]) keep[i] = WriteTo(c);
      // Only received bytes refresh heard_ms, so a client that merely takes in output still times
      // out.
      if (keep[i] && now_ms - c.heard_ms >= options_.idle_ms) {
        keep[i] = false;
        ++timed_out_;
      }
    }
    // Goes backwards so that an erase does not shift the connections whose keep entries are still
    // to be looked at.
    for (size_t i = keep.size(); i-- > 0;) {
      if (keep[i]) continue;
      close(connections_[i].fd);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Accepting comes last because it can both append and evict connections, which would break the
    // match between connections_, polls and keep.
    if ((polls[0].revents & POLLIN) != 0) AcceptAll(now_ms);
    open_ = static_cast<int>(connections_.size());
  }
}

// ---- StreamPeer

struct StreamPeer::TlsState {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ssl_context ssl;
  // Only borrows the connection's descriptor for mbedTLS's send and receive functions; conn_fd_
  // owns it.
  mbedtls_net_context net;
  bool ready = false;
  // Tells CloseConnection that the TLS context is in use and has to be reset before the next
  // connection.
  bool in_session = false;

  TlsState() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_ssl_init(&ssl);
    mbedtls_net_init(&net);
  }
  ~TlsState() {
    // The session context goes first because it refers to conf. The net context is not freed, as
    // that would close a descriptor that CloseConnection has already dealt with.
    mbedtls_ssl_free(&ssl);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  bool Load(const Tls& tls) {
    static const char kPers[] = "peer";
    // The count 4 covers "peer" without its terminator. A nonzero parse result includes the
    // positive one mbedTLS gives when only some certificates of a file could be read, so such a
    // file is refused too.
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                              reinterpret_cast<const unsigned char*>(kPers), 4) != 0 ||
        mbedtls_x509_crt_parse_file(&cert, tls.cert_file.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, tls.key_file.c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
      return false;
    }
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    // Clients are not asked for a certificate.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    if (mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0) return false;
    // The configuration keeps pointers to cert and key, and the session one to conf, so all of
    // them live together in this struct.
    ready = mbedtls_ssl_setup(&ssl, &conf) == 0;
    return ready;
  }
};

StreamPeer::StreamPeer(OnBytes on_bytes, const Tls* tls, uint16_t port)
    : on_bytes_(std::move(on_bytes)) {
  if (tls != nullptr) {
    tls_ = std::make_unique<TlsState>();
    // If the certificate or key cannot be loaded, the peer neither binds nor starts its thread.
    if (!tls_->Load(*tls)) return;
  }
  listen_fd_ = BindLoopback(SOCK_STREAM, port, &port_);
  if (listen_fd_ >= 0) thread_ = std::thread(&StreamPeer::Run, this);
}

StreamPeer::~StreamPeer() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  CloseConnection();
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Holds the lock for the whole message, so messages from two threads do not mix and the TLS
// context is not read by Run meanwhile. Returns false without a connection or on a write error;
// the connection is not closed here.
bool StreamPeer::Send(const std::string& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (conn_fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    int n;
    if (tls_) {
      n = mbedtls_ssl_write(&tls_->ssl, reinterpret_cast<const unsigned char*>(bytes.data() + sent),
                            bytes.size() - sent);
      // `sent` is unchanged, so the retry passes the same arguments, as mbedTLS requires after
      // these codes.
      if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
    } else {
      n = static_cast<int>(send(conn_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void StreamPeer::Drop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseConnection();
}

// Does nothing without a connection, so Drop, Run and the destructor may each call it. Failed
// handshakes are closed in Accept and therefore do not count in closed_.
void StreamPeer::CloseConnection() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (conn_fd_ < 0) return;
  if (tls_ && tls_->in_session) {
    // The close notification needs the descriptor still open. The reset then readies the single
    // TLS context for the next client.
    mbedtls_ssl_close_notify(&tls_->ssl);
    mbedtls_ssl_session_reset(&tls_->ssl);
    tls_->in_session = false;
  }
  close(conn_fd_);
  conn_fd_ = -1;
  held_.clear();
  ++closed_;
}

// Called from Run only while no connection exists, so further clients wait in the listen queue.
// The mutex is held through the TLS handshake, and a Send from another thread waits until that has
// finished.
bool StreamPeer::Accept() {
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return false;
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ++accepted_;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  conn_fd_ = fd;
  held_.clear();
  if (!tls_) return true;
  // A client that stalls the handshake does not hold the peer for long.
  timeval timeout{5, 0};
  // The limit applies to each receive, not to the handshake as a whole. It remains set afterwards,
  // so a TLS record left incomplete for 5 s ends the connection as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  tls_->net.fd = fd;
  mbedtls_ssl_set_bio(&tls_->ssl, &tls_->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  tls_->in_session = true;
  int rc;
  do {
    rc = mbedtls_ssl_handshake(&tls_->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  // conn_fd_ was already set, so it has to go back to -1 or Run would read from a closed
  // descriptor instead of accepting again.
  if (rc != 0) {
    ++handshakes_failed_;
    tls_->in_session = false;
    mbedtls_ssl_session_reset(&tls_->ssl);
    close(conn_fd_);
    conn_fd_ = -1;
    return false;
  }
  return true;
}

void StreamPeer::Run() {
  char buffer[16384];
  while (running_) {
    int fd;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      fd = conn_fd_;
    }
    if (fd < 0) {
      Accept();
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    bool pending;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // Bytes that mbedTLS has already decrypted no longer show on the socket, so poll alone could
      // leave them lying until the client sends more.
      pending = tls_ && conn_fd_ >= 0 && mbedtls_ssl_get_bytes_avail(&tls_->ssl) > 0;
    }
    if (!pending && poll(&p, 1, kPollMs) <= 0) continue;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Drop may have closed the connection while the lock was free. Only this thread accepts, so
    // the value can have become -1 but not another client's descriptor.
    if (conn_fd_ != fd) continue;
    int n;
    if (tls_) {
      n = mbedtls_ssl_read(&tls_->ssl, reinterpret_cast<unsigned char*>(buffer), sizeof(buffer));
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    } else {
      n = static_cast<int>(recv(fd, buffer, sizeof(buffer), 0));
      if (n < 0 && errno == EINTR) continue;
    }
    // Covers an orderly end, a TLS close notification and errors alike; Run then goes back to
    // accepting.
    if (n <= 0) {
      CloseConnection();
      continue;
    }
    held_.append(buffer, static_cast<size_t>(n));
    // Runs under mutex_ with all the bytes not yet consumed. The handler erases what it has used
    // and may call Send on this peer.
    if (on_bytes_) on_bytes_(*this, held_);
  }
}

// ---- TestDispatcher

std::string VtmAnswer(const StsAttribute& answer) {
  std::string out;
  CStsProtocol::Instance().Serialize(out, answer, ClnVtmRsp, 1);
  mox::WriteAttribute(out, 15, answer.m_strStreamAddr);
  mox::WriteIntAttribute(out, 10, answer.m_sStreamPort, 2);
  mox::WriteAttribute(out, 84, answer.m_strNatAddr);
  // The length field counts only what follows the head, so it is patched after the last attribute
  // is appended; 30 bytes after the head give 30.
  mox::PatchUint16(out, 2, static_cast<uint16_t>(out.size() - kVtmHeadSize));
  return out;
}

TestDispatcher::TestDispatcher() {
  // One port number for both links, as the client reaches both at one address.
  for (int attempt = 0; attempt < 20 && !ok(); ++attempt) {
    udp_ = std::make_unique<UvrPeer>([this](UvrPeer& peer, int client, const std::string& m) {
      if (m.size() < kVtmHeadSize) return;
      ++udp_requests_;
      {
        StsAttribute request;
        CStsProtocol::Instance().Userialize(
            m.data() + kVtmHeadSize, static_cast<unsigned>(m.size() - kVtmHeadSize), request);
        // Released before Answer is called, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        last_request_ = request;
      }
      const std::string answer = Answer(true);
      if (!answer.empty()) peer.Send(client, answer);
    });
    if (!udp_->ok()) continue;
    port_ = udp_->port();
    tcp_ = std::make_unique<StreamPeer>(
        [this](StreamPeer& peer, std::string& held) {
          // One read may bring several requests or part of one. The length is big-endian at offset
          // 2: bytes 0x01 0x2C mean a body of 300. The casts keep bytes from 0x80 up from being
          // sign-extended. An incomplete request stays in `held` until more arrives.
          while (held.size() >= kVtmHeadSize) {
            const size_t body =
                (static_cast<uint8_t>(held[2]) << 8) | static_cast<uint8_t>(held[3]);
            if (held.size() < kVtmHeadSize + body) return;
            ++tcp_requests_;
            {
              StsAttribute request;
              CStsProtocol::Instance().Userialize(held.data() + kVtmHeadSize,
                                                  static_cast<unsigned>(body), request);
              std::lock_guard<std::mutex> lock(mutex_);
              last_request_ = request;
            }
            held.erase(0, kVtmHeadSize + body);
            const std::string answer = Answer(false);
            if (!answer.empty()) peer.Send(answer);
          }
        },
        nullptr, port_);
  }
}

void TestDispatcher::Set(const Config& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

StsAttribute TestDispatcher::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_request_;
}

// An empty result means that the caller sends nothing. The prefix goes out even when send_answer
// is off, so a test can have bytes sent before an answer or in place of it.
std::string TestDispatcher::Answer(bool udp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (udp ? !config_.answer_udp : !config_.answer_tcp) return "";
  std::string out = config_.prefix;
  if (config_.send_answer) out += VtmAnswer(config_.answer);
  return out;
}

// ---- TalkResponder

TalkResponder::TalkResponder(const StreamPeer::Tls& tls, uint32_t room_id, uint32_t client_id)
    : room_id_(room_id),
      client_id_(client_id),
      peer_(
          [this](StreamPeer&, std::string& held) {
            while (true) {
              Request request;
              CStsMessage message;
              const unsigned used = message.MessageFromArray(
                  held.data(), static_cast<unsigned>(held.size()), request.attribute);
              // Zero bytes used means that no message could be taken yet; what is held waits for
              // the next read.
              if (used == 0) return;
              request.cmd = message.m_sCmd;
              held.erase(0, used);
              OnRequest(request);
            }
          },
          &tls) {}

void TalkResponder::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<TalkResponder::Request> TalkResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t TalkResponder::Count(uint16_t cmd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.cmd == cmd ? 1 : 0;
  return n;
}

bool TalkResponder::Send(uint16_t cmd, const StsAttribute& attribute) {
  std::string out;
  CStsProtocol::Instance().Serialize(out, attribute, static_cast<EnStsMoxCmd>(cmd), 1);
  return peer_.Send(out);
}

// Records the request, then lets the handler decide: true means it is dealt with and the default
// answer is left out. The handler is copied and called without the lock, so it may itself call
// requests(), Count or SetHandler, which take the same non-recursive mutex.
void TalkResponder::OnRequest(const Request& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (handler && handler(*this, request)) return;
  StsAttribute answer;
  // The answer carries the request's own time stamp back.
  answer.m_uStampTime = request.attribute.m_uStampTime;
  answer.m_uRoomId = room_id_;
  answer.m_uClientId = client_id_;
  switch (request.cmd) {
    case MoxStartReq:
    case MoxJoinReq:
      answer.m_strStreamAddr = "127.0.0.1";
      answer.m_sStreamPort = 20000;
      answer.m_strCmdAddr = "127.0.0.1";
      // Start and join get the same answer apart from the command; it names this responder's own
      // port as the command address.
      answer.m_sCmdPort = port();
      answer.m_uUdpTimeOut = 30000000;
      answer.m_strStreamSecret = "stream-secret";
      answer.m_cSrtp = 1;
      answer.m_cClLog = 0;
      Send(request.cmd == MoxStartReq ? MoxStartRsp : MoxJoinRsp, answer);
      break;
    case MoxKeepLiveReq:
      Send(MoxKeepLiveRsp, answer);
      break;
    // Other commands are still recorded for requests() and Count but get no answer.
    default:
      break;
  }
}

}  // namespace mox_peer
