// The loopback conference service of the session client's tests and of
// tools/mox_testpeer: the dispatcher (TCP and reliable UDP on one port), the
// signalling server over reliable UDP with the ECDH server role and, on the
// same port number, over TLS (the speed test of a client without the
// server's key; a self-signed certificate of its own), the conference JSON
// service of every room, and the media relay, all on 127.0.0.1. The ECDH server role is process-wide: tests of the client in the
// same process use only role-free calls of the library on the server side.
#ifndef TESTS_MOX_PEER_CONFERENCE_PEER_H_
#define TESTS_MOX_PEER_CONFERENCE_PEER_H_

#include <json/json.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libmox/src/sts_attribute.h"
#include "tests/mox_peer/media_relay.h"
#include "tests/mox_peer/mox_peer.h"
#include "tests/mox_peer/tls_stream_server.h"

struct ECDHCryptionSession;

namespace mox_peer {

// Takes the whole dispatcher queries (command 318) from the front of a TCP
// stream into `query`; false when the stream holds something else and
// cannot be followed (the caller drops the connection), `held` emptied.
bool TakeDispatcherQueries(std::string& held,
                           const std::function<void(const std::string& query)>& query);

struct ConferenceConfig {
  // DER keys of the server's P-256 pair; both empty: a fresh pair.
  std::string public_key;
  std::string private_key;
  uint32_t key_version = 1;
  // The rooms' 40-character stream secret; empty: a random one per room.
  std::string secret;
  uint16_t dispatcher_port = 0;  // 0: ephemeral
  uint16_t signalling_port = 0;
  uint16_t relay_port = 0;
  uint8_t srtp = 1;
  std::string rtc_config;
  // Loss and delay of every reliable-UDP datagram; the loss also of every
  // datagram the relay sends.
  double loss = 0;
  uint32_t delay_ms = 0;
  // A client not heard from for this long is gone (EXIT to the others), as
  // is one whose link ended without a stop request and that did not rejoin.
  uint32_t silence_ms = 15000;
  // Media time-out the room answer carries, in microseconds.
  uint32_t udp_timeout_us = 30000000;
  // The relay's capture of the media it hands on; empty: none.
  std::string relay_pcap;
  // A hostile server: this share of the signalling messages and conference
  // JSON texts it sends is corrupted before encryption, from a fixed seed.
  double mutate = 0;
  uint32_t mutate_seed = 1;
  // Each media stream's path to the relay and from it: a bottleneck of this
  // rate in kbit/s; 0: none.
  uint32_t capacity_kbps = 0;
  // Every screen-share request is refused (answered 403, nothing changes).
  bool refuse_share = false;
  // The relay takes registrations from anyone, as before admission: for
  // tests that speak to the relay without a session.
  bool open_relay = false;
  // A dispatcher connection over TCP silent this long is closed.
  uint32_t dispatcher_idle_ms = 5000;
};

// What the peer saw, for tests and the tool's summary line.
struct ConferenceStats {
  uint64_t dispatcher_queries = 0;
  uint64_t hellos = 0;
  uint64_t joins = 0;
  uint64_t rejoins = 0;  // joins that carried the reconnect flag
  uint64_t stops = 0;
  uint64_t keepalives = 0;
  uint64_t json_in = 0;
  uint64_t json_out = 0;
  uint64_t garbage = 0;  // datagrams, pieces and texts dropped
  uint64_t mutated = 0;  // messages and texts sent corrupted
  uint64_t probes = 0;   // speed-test sessions (role-5 starts) served
};

class ConferencePeer {
 public:
  // One signalling request as the peer decoded it.
  struct Request {
    int client = 0;  // the peer's index of the client's session
    uint16_t cmd = 0;
    StsAttribute attribute;
  };
  // Replaces the default reply to one request; true when it answered.
  using Handler = std::function<bool(ConferencePeer& peer, const Request& request)>;

  explicit ConferencePeer(const ConferenceConfig& config);
  ~ConferencePeer();
  ConferencePeer(const ConferencePeer&) = delete;
  ConferencePeer& operator=(const ConferencePeer&) = delete;

  bool ok() const { return ok_; }
  uint16_t dispatcher_port() const { return dispatcher_port_; }
  // Dispatcher connections over TCP closed for silence.
  int dispatcher_timeouts() const { return dispatcher_tcp_ ? dispatcher_tcp_->timed_out() : 0; }
  uint16_t signalling_port() const { return signalling_port_; }
  // The TLS signalling listener's certificate (PEM), which is its own CA: a
  // client that trusts it reaches the service over TCP.
  std::string tls_certificate() const { return tls_cert_pem_; }
  // TLS signalling connections that ended in their handshake.
  int tls_handshakes_failed() const { return tls_ ? tls_->handshakes_failed() : 0; }
  uint16_t relay_port() const { return relay_port_; }
  RelayStats relay_stats() const { return relay_->stats(); }
  MediaRelay& relay() { return *relay_; }
  uint32_t key_version() const { return config_.key_version; }
  std::string public_key() const { return public_key_; }  // DER, 91 bytes
  std::string public_key_base64() const;

  void SetHandler(Handler handler);
  // A signalling message to a client, as `pieces` transfer-information
  // pieces (the message cut into that many parts); with `only` at 0 or
  // more, only that many of the pieces leave.
  bool Send(int client, uint16_t cmd, const StsAttribute& attribute, int pieces = 1, int only = -1);
  bool SendJson(int client, const std::string& text);
  // One reliable message to the client as it is (no ECDH, no framing).
  void SendRaw(int client, const std::string& message);
  // A type-5 message whose body the client cannot decrypt.
  void SendUndecryptable(int client);

  std::vector<Request> requests() const;
  size_t Count(uint16_t cmd) const;
  // Every JSON text received from and sent to clients, in order.
  std::vector<std::string> json_in() const;
  std::vector<std::string> json_out() const;
  ConferenceStats stats() const;
  // The newest session index of a conference client id, or -1.
  int SessionOf(uint32_t client_id) const;
  // ECDH packages the peer decoded, kept for outside models: (package,
  // payload) pairs of the first session.
  std::vector<std::pair<std::string, std::string>> packages() const;

  // Fuzzing entries, as a client that said hello and joined room 1: plain
  // signalling records (type, flags, body length in 2 bytes, body) past
  // decryption, and conference JSON texts cut at NULs.
  void FeedPlain(const std::string& records);
  void FeedJson(const std::string& texts);

 private:
  struct Client;
  struct Room;

  void OnSignalling(int index, const std::string& message);
  // Whole signalling messages from the front of a TLS connection's bytes;
  // false when they cannot be followed (the connection ends).
  bool OnTlsBytes(int index, std::string& held);
  // Tags a request carries that the client's own reader skips: the expected
  // down bandwidth of a speed test and the reconnect flag of a join.
  void TakeClientOnlyTags(Client& c, uint16_t cmd, const std::string& whole, StsAttribute& a);
  void Handle(int index, const std::string& message);
  // One decrypted message of a client that said hello.
  void HandlePlain(Client& c, uint8_t type, bool last, const std::string& body);
  Client& FuzzClient();
  // Hands what the locked parts framed to the transport, outside the lock:
  // the transport's thread calls in with its own lock held.
  void Flush();
  bool Undecryptable(Client& c, std::string& out);
  void OnClosed(int index);
  void OnRequest(Client& c, uint16_t cmd, const StsAttribute& a);
  void DefaultReply(Client& c, uint16_t cmd, const StsAttribute& a);
  void OnJson(Client& c, const std::string& text);
  void Leave(Client& c, const char* cause);
  // A join with the reconnect flag replaces the client's earlier session in
  // the room, if there is one, and is then announced as REJOIN.
  void JoinRoom(Client& c, bool reconnect);
  void StartProbe(Client& c, const StsAttribute& request);
  // Writes one UDP signalling message of `type` whose body is `body`,
  // wrapped in a data package of the client's ECDH session.
  bool Frame(Client& c, uint8_t type, const std::string& body, bool last, std::string& out);
  void SendLocked(Client& c, uint16_t cmd, const StsAttribute& a, int pieces, int only = -1);
  void SendJsonLocked(Client& c, const std::string& text);
  void Broadcast(const Room& room, const Client* except, const std::string& text);
  Json::Value ClientEntry(const Client& c, bool full) const;
  void Reap();
  Client* Find(int index);
  // With the configured share, corrupts `bytes` in place (under mutex_).
  void MaybeMutate(std::string& bytes);

  ConferenceConfig config_;
  bool ok_ = false;
  std::string public_key_;
  uint16_t dispatcher_port_ = 0;
  uint16_t signalling_port_ = 0;
  uint16_t relay_port_ = 0;

  mutable std::recursive_mutex mutex_;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::map<uint32_t, std::unique_ptr<Room>> rooms_;
  uint32_t next_client_id_ = 1001;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::string> json_in_;
  std::vector<std::string> json_out_;
  std::vector<std::pair<std::string, std::string>> packages_;
  std::vector<std::pair<int, std::string>> outbox_;
  ConferenceStats stats_;

  std::unique_ptr<UvrPeer> signalling_;
  std::unique_ptr<UvrPeer> dispatcher_udp_;
  std::unique_ptr<StreamServer> dispatcher_tcp_;
  std::string tls_cert_pem_;
  std::unique_ptr<TlsStreamServer> tls_;
  // The TLS link as Flush reaches it; cleared before the link ends.
  std::mutex tls_link_mutex_;
  TlsStreamServer* tls_link_ = nullptr;
  std::unique_ptr<MediaRelay> relay_;
  std::atomic<bool> running_{true};
  // Set once `signalling_` holds the link: its thread may deliver (a client of
  // an earlier peer on the same port) before the constructor has stored it.
  std::atomic<bool> signalling_ready_{false};
  // The link as Flush reaches it, also while the link ends.
  UvrPeer* signalling_link_ = nullptr;
  std::thread housekeeping_;
  std::mt19937 mutate_random_;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_CONFERENCE_PEER_H_
