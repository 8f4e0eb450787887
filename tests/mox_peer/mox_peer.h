// Loopback peers of the session client for tests and tools: the dispatcher
// (over TCP and reliable UDP on one port) and the signalling server of a talk
// (over TLS), on 127.0.0.1 ephemeral ports, each served by its own thread.
#ifndef TESTS_MOX_PEER_MOX_PEER_H_
#define TESTS_MOX_PEER_MOX_PEER_H_

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/sts_attribute.h"
#include "tools/link_emulator/link_emulator.h"
#include "uvr.h"

namespace mox_peer {

// A UDP socket with one reliable-UDP session per client address.
class UvrPeer {
 public:
  // Whole reliable messages of client `client` (numbered from 0 in order of
  // appearance), on the peer's thread.
  using OnMessage = std::function<void(UvrPeer& peer, int client, const std::string& message)>;

  // A client's session ended (bye, inactivity, window), on the peer's thread.
  using OnClosed = std::function<void(UvrPeer& peer, int client)>;
  struct Options {
    // Loss and delay of every datagram in both directions; none by default.
    qvtools::LinkConfig link;
    bool shaped = false;
    // Most client sessions held at once; a newcomer past it is ignored.
    int max_clients = 1024;
    // A session that has delivered no whole message this long after its
    // first datagram belongs to a conversation this peer never began (a
    // client of an earlier peer on the same port, whose segments wait for a
    // first one that never comes): it is ended with a bye, so the client
    // learns at once instead of at its keep-alive time-out. 0: never.
    int stale_ms = 1000;
    OnClosed on_closed;
  };

  // `port` 0 takes an ephemeral one.
  explicit UvrPeer(OnMessage on_message, uint16_t port = 0);
  UvrPeer(OnMessage on_message, uint16_t port, Options options);
  ~UvrPeer();
  UvrPeer(const UvrPeer&) = delete;
  UvrPeer& operator=(const UvrPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  void Send(int client, const std::string& message);
  // Ends the client's session (a bye goes out).
  void Close(int client);
  int clients() const;
  // A datagram straight from the peer's socket, past its sessions.
  void SendRaw(int client, const std::string& datagram);
  // Newcomers refused because the table was full.
  uint64_t refused() const { return refused_.load(); }

 private:
  struct Client;
  static int Output(const char* data, int length, void* user);
  static int Deliver(const char* data, int length, void* user);
  static int Error(UvrError error, void* user);
  void Run();
  void Input(const sockaddr_in& from, const char* data, size_t length);
  void SendTo(const sockaddr_in& to, const char* data, size_t length);
  static int64_t NowUs();

  OnMessage on_message_;
  Options options_;
  // Shaped datagrams on their way, tagged with an address slot.
  std::unique_ptr<qvtools::LinkEmulator> inbound_;
  std::unique_ptr<qvtools::LinkEmulator> outbound_;
  std::mutex slots_mutex_;
  std::vector<sockaddr_in> slots_;
  std::atomic<uint64_t> refused_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A plain TCP listener on 127.0.0.1 that serves many connections at once
// from one thread: each keeps its own bytes and answers, and one that stays
// silent for the idle time is closed, so an idle or slow client holds
// nobody else up. Past the bound, the connection heard from least recently
// gives way to a newcomer.
class StreamServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: ephemeral
    uint32_t idle_ms = 5000;
    size_t max_connections = 64;
    // Bytes waiting to leave on one connection; a reader that falls further
    // behind is dropped.
    size_t max_output = 1 << 16;
  };
  // Bytes held from one connection; the callback erases what it used and
  // queues answers with `reply`. False closes the connection.
  using Reply = std::function<void(const std::string& bytes)>;
  using OnBytes = std::function<bool(std::string& held, const Reply& reply)>;

  StreamServer(OnBytes on_bytes, const Options& options);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int timed_out() const { return timed_out_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  struct Connection {
    int fd = -1;
    std::string held;
    std::string output;
    uint64_t heard_ms = 0;
  };
  void Run();
  void AcceptAll(uint64_t now_ms);
  // False when the connection is to close.
  bool ReadFrom(Connection& c, uint64_t now_ms);
  bool WriteTo(Connection& c);

  OnBytes on_bytes_;
  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Connection> connections_;  // the server thread's own
  std::atomic<int> accepted_{0};
  std::atomic<int> timed_out_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that serves one connection at a time, plain or
// TLS (mbed TLS server with the given PEM certificate chain and key).
class StreamPeer {
 public:
  // Bytes held from the current connection; the callback erases what it used.
  using OnBytes = std::function<void(StreamPeer& peer, std::string& held)>;
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  StreamPeer(OnBytes on_bytes, const Tls* tls = nullptr, uint16_t port = 0);
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // To the current connection; false without one.
  bool Send(const std::string& bytes);
  // Closes the current connection.
  void Drop();
  int accepted() const { return accepted_.load(); }
  int handshakes_failed() const { return handshakes_failed_.load(); }
  int closed() const { return closed_.load(); }

 private:
  struct TlsState;
  void Run();
  bool Accept();
  void CloseConnection();

  OnBytes on_bytes_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<TlsState> tls_;
  std::recursive_mutex mutex_;
  int conn_fd_ = -1;
  std::string held_;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_failed_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The dispatcher's answer (command 319): 8-byte head and the attributes the
// client reads (room, command address and port, stream address and port,
// ISP type, NAT address).
std::string VtmAnswer(const StsAttribute& answer);

// Answers every dispatcher request (command 318) on either link.
class TestDispatcher {
 public:
  struct Config {
    bool answer_udp = true;
    bool answer_tcp = true;
    // Sent before the answer (garbled or short answers).
    std::string prefix;
    bool send_answer = true;
    StsAttribute answer;  // command address empty: the answer names none
  };

  TestDispatcher();
  bool ok() const { return udp_ && udp_->ok() && tcp_ && tcp_->ok(); }
  uint16_t port() const { return port_; }
  void Set(const Config& config);
  int udp_requests() const { return udp_requests_.load(); }
  int tcp_requests() const { return tcp_requests_.load(); }
  StsAttribute last_request() const;
  // Closes the TCP connection instead of answering.
  void DropTcp() { tcp_->Drop(); }

 private:
  std::string Answer(bool udp);

  mutable std::mutex mutex_;
  Config config_;
  StsAttribute last_request_;
  std::atomic<int> udp_requests_{0};
  std::atomic<int> tcp_requests_{0};
  uint16_t port_ = 0;
  std::unique_ptr<UvrPeer> udp_;
  std::unique_ptr<StreamPeer> tcp_;
};

// The signalling server of a talk over TLS: records every request and
// answers start, join and keep-alive requests unless told otherwise.
class TalkResponder {
 public:
  struct Request {
    uint16_t cmd = 0;
    StsAttribute attribute;
  };
  // Replaces the default answer of one request; may send anything.
  using Handler = std::function<bool(TalkResponder& responder, const Request& request)>;

  TalkResponder(const StreamPeer::Tls& tls, uint32_t room_id, uint32_t client_id);
  bool ok() const { return peer_.ok(); }
  uint16_t port() const { return peer_.port(); }
  void SetHandler(Handler handler);
  bool Send(uint16_t cmd, const StsAttribute& attribute);
  bool SendRaw(const std::string& bytes) { return peer_.Send(bytes); }
  std::vector<Request> requests() const;
  size_t Count(uint16_t cmd) const;
  StreamPeer& peer() { return peer_; }

 private:
  void OnRequest(const Request& request);

  uint32_t room_id_;
  uint32_t client_id_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Request> requests_;
  StreamPeer peer_;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_MOX_PEER_H_
