// A TLS listener on 127.0.0.1 that serves many connections at once from one
// thread (mbed TLS server, non-blocking handshakes), with a self-signed
// certificate of its own for 127.0.0.1 and localhost that a client can be
// told to trust. Each connection keeps its own bytes; answers may be queued
// from any thread. A connection silent for the idle time is closed, as is one
// whose handshake does not finish in time, so none holds the others up.
#ifndef TESTS_MOX_PEER_TLS_STREAM_SERVER_H_
#define TESTS_MOX_PEER_TLS_STREAM_SERVER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mox_peer {

// A fresh P-256 key and a self-signed certificate for it naming 127.0.0.1 (IP)
// and localhost (DNS), valid from a day ago for 30 days; PEM texts. False when
// mbed TLS cannot make them.
bool MakeLoopbackCertificate(std::string* cert_pem, std::string* key_pem);

class TlsStreamServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: ephemeral
    uint32_t idle_ms = 15000;
    uint32_t handshake_ms = 5000;
    size_t max_connections = 64;
    // Bytes waiting to leave on one connection; a reader that falls further
    // behind is dropped.
    size_t max_output = 1 << 20;
    // Connections are numbered from here on, in order of arrival.
    int first_id = 0;
  };
  // Bytes held from connection `id` (on the server's thread, no lock held);
  // the callback erases what it used. False closes the connection.
  using OnBytes = std::function<bool(int id, std::string& held)>;
  // A connection that had finished its handshake has ended (not at
  // destruction), on the server's thread.
  using OnClosed = std::function<void(int id)>;

  TlsStreamServer(const std::string& cert_pem, const std::string& key_pem, OnBytes on_bytes,
                  OnClosed on_closed, const Options& options);
  ~TlsStreamServer();
  TlsStreamServer(const TlsStreamServer&) = delete;
  TlsStreamServer& operator=(const TlsStreamServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Queues bytes for connection `id`, from any thread; false when it is not open.
  bool Send(int id, const std::string& bytes);
  // Ends connection `id` once what is queued for it has left, from any thread.
  void Close(int id);
  int accepted() const { return accepted_.load(); }
  int handshakes_failed() const { return handshakes_failed_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  struct Tls;
  struct Connection;
  void Run();
  void Wake();
  void AcceptAll(uint64_t now_ms);
  // False when the connection is to close.
  bool Step(Connection& c, uint64_t now_ms, short events);
  bool Flush(Connection& c);
  void End(Connection& c, bool notify);

  OnBytes on_bytes_;
  OnClosed on_closed_;
  Options options_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  int next_id_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;  // the server thread's own

  std::mutex pending_mutex_;
  std::set<int> open_ids_;
  std::map<int, std::string> pending_;
  std::set<int> closing_;

  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_failed_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_TLS_STREAM_SERVER_H_
