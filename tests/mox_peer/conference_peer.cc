/*
 * Runs a small conference service on the loopback address for tests: a dispatcher that hands out
 * addresses, signalling over reliable UDP and over TLS, and a media relay. Incoming bytes are
 * decrypted where needed and joined into whole messages; OnRequest records a message and offers it
 * to the test's handler, and DefaultReply answers what the handler did not take. Clients, rooms,
 * logs and counters are shared under one recursive mutex. Replies are queued in outbox_ under that
 * mutex and sent by Flush once it is released, so a path that queues for a real client must end in
 * Flush.
 */
#include "tests/mox_peer/conference_peer.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include "ecdh_cryption.h"
#include "libmox/src/mox_attribute.h"
#include "libmox/src/mox_audio_info.h"
#include "libmox/src/mox_base64.h"
#include "libmox/src/sts_protocol.h"
#include "libmox/src/sts_udp_protocol.h"
#include "libqvrtc/src/common/byte_io.h"

namespace mox_peer {

namespace {

// A client's reassembly and the JSON logs kept for tests stay below these.
constexpr size_t kMaxMessage = kStsHeadSize + 0xFFFF;
constexpr size_t kMaxLog = 4096;
// Unlike the logs, which drop old entries to make room, the package list keeps the first 64 and
// then takes no more.
constexpr size_t kMaxPackages = 64;
constexpr size_t kMaxRequests = 100000;
// Applies to each signalling link and again to the client table that both links share.
constexpr int kMaxClients = 512;
constexpr int kMaxRooms = 256;
// Combined with the client id to make a room number for a speed test: client 7 gets 0x40000007.
constexpr uint32_t kProbeRooms = 0x40000000;
// Sessions over TLS are numbered from here, past the reliable-UDP ones and
// below the fuzzing entry's.
constexpr int kTlsFirst = 1 << 24;
constexpr int kFuzzIndex = 1 << 30;

// The index alone tells which link a client is on: below 1 << 24 is reliable UDP, from there up to
// 1 << 30 is TLS. The fuzzing entry has no link and counts as neither.
bool OverTls(int index) { return index >= kTlsFirst && index < kFuzzIndex; }

// A steady clock, so a change of the system time cannot make clients look silent.
uint64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v) + "\n";
}

std::string RandomSecret() {
  uint8_t bytes[30];
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(rand());
  }
  // 30 is a multiple of 3, so the base64 text needs no padding: 30 / 3 * 4 = 40.
  return mox::Base64Encode(bytes, sizeof(bytes));  // 40 characters
}

template <typename T>
void PushBounded(std::vector<T>& v, T item, size_t limit) {
  // Drops the older half in one go, so the cost of moving the rest is paid rarely. A log of 4096
  // falls to 2048 before the new item goes in; totals must therefore come from the counters in
  // stats_, not from the size of a log.
  if (v.size() >= limit) v.erase(v.begin(), v.begin() + static_cast<long>(limit / 2));
  v.push_back(std::move(item));
}

}  // namespace

// Cuts complete queries off the front of held and leaves an unfinished one there for the next
// call. Returns false, with held emptied, as soon as a head carries another command.
bool TakeDispatcherQueries(std::string& held,
                           const std::function<void(const std::string& query)>& query) {
  while (held.size() >= kVtmHeadSize) {
    // The head is big-endian, with the body length in bytes 2 and 3 and the command in bytes 6 and
    // 7. Length bytes 01 2C mean a body of 300.
    const size_t body = (static_cast<uint8_t>(held[2]) << 8) | static_cast<uint8_t>(held[3]);
    const uint16_t cmd = (static_cast<uint8_t>(held[6]) << 8) | static_cast<uint8_t>(held[7]);
    // Checked before the body is complete, so a foreign stream is turned down at once and not held
    // while waiting for a length it made up.
    if (cmd != ClnVtmReq) {
      held.clear();
      return false;
    }
    if (held.size() < kVtmHeadSize + body) return true;
    const std::string request = held.substr(0, kVtmHeadSize + body);
    held.erase(0, kVtmHeadSize + body);
    query(request);
  }
  return true;
}

// One signalling session, owned by clients_ under its link's index. The id is separate from the
// index: a client that reconnects has a new index but may bring its old id.
struct ConferencePeer::Client {
  int index = 0;
  ECDHCryptionSession* ecdh = nullptr;
  // Until this is set, data packages are counted as garbage and Send refuses the client.
  bool hello = false;
  bool joined = false;
  bool status_sent = false;
  uint32_t bus_session = 0;
  uint32_t room = 0;
  uint32_t id = 0;
  // Pieces of a message whose last piece has not arrived; emptied when a package fails to decrypt
  // or the size limit is passed.
  std::string reassembly;
  // Time of the last package that decrypted, or of the last whole message over TLS. Zero means
  // none yet, and Reap passes over such a client.
  uint64_t heard_ms = 0;
  int mute = 1;
  int stream_mode = 0;
  std::string stream_head;  // base64
  std::string custom_id;
  int client_type = 0;
  uint32_t out_seq = 0;
  // A speed-test session (role-5 start) and the down bandwidth it expects.
  bool probe = false;
  // Over TLS: plain signalling messages, no ECDH.
  bool tls = false;
  uint32_t probe_down_kbps = 0;

  ~Client() {
    // TLS clients have no ECDH session, hence the null check.
    if (ecdh != nullptr) ECDHCryption_DestroySession(ecdh);
  }
};

// Lives as long as it has a member or a client that is away. Members are kept as indexes, not
// pointers, so a lookup through Find has to allow for one that is gone.
struct ConferencePeer::Room {
  uint32_t id = 0;
  std::string secret;
  std::set<int> members;  // session indexes
  // Clients whose link ended without a stop request, by client id: the
  // state they had set and since when they are away. A rejoin with the
  // reconnect flag takes them back; the silence period ends them.
  struct Away {
    uint64_t since_ms = 0;
    int mute = 1;
    int stream_mode = 0;
    std::string stream_head;
  };
  std::map<uint32_t, Away> away;
  int share_enable = 0;
  // Zero while no one shares.
  uint32_t share_client = 0;
};

// Brings the parts up in order and returns early on failure, leaving ok_ unset. The dispatcher
// comes after signalling and relay because its answers quote both of their ports.
ConferencePeer::ConferencePeer(const ConferenceConfig& config)
    : config_(config), mutate_random_(config.mutate_seed) {
  ECDHCryption_InitLib(16);
  ECDHCryption_SetPacketWindowSize(64);
  std::string pub = config.public_key;
  std::string priv = config.private_key;
  // If just one half of the pair is given it is ignored, and a new matching pair is generated.
  if (pub.empty() || priv.empty()) {
    uint8_t p[ECDHCRYPTION_KEY_BUF_LEN] = {};
    uint8_t q[ECDHCRYPTION_KEY_BUF_LEN] = {};
    uint32_t pl = 0;
    uint32_t ql = 0;
    if (ECDHCryption_GeneratePublicAndPrivateKey(p, &pl, q, &ql) != ECDH_OK) return;
    pub.assign(reinterpret_cast<char*>(p), pl);
    priv.assign(reinterpret_cast<char*>(q), ql);
    memset(q, 0, sizeof(q));
  }
  if (ECDHCryption_SrvSetPBKeyAndPRKey(
          config.key_version, reinterpret_cast<const uint8_t*>(pub.data()),
          static_cast<uint32_t>(pub.size()), reinterpret_cast<const uint8_t*>(priv.data()),
          static_cast<uint32_t>(priv.size())) != ECDH_OK) {
    return;
  }
  public_key_ = pub;
  // The library has its key by now, so this local copy is overwritten.
  std::fill(priv.begin(), priv.end(), '\0');

  UvrPeer::Options shape;
  shape.shaped = config.loss > 0 || config.delay_ms > 0;
  shape.link.loss = config.loss;
  shape.link.delay_ms = config.delay_ms;
  shape.link.queue_ms = 2000;
  shape.max_clients = kMaxClients;
  UvrPeer::Options signalling_shape = shape;
  signalling_shape.on_closed = [this](UvrPeer&, int index) {
    // The flag keeps callbacks out while the link object is being built, replaced or taken down.
    if (signalling_ready_.load(std::memory_order_acquire)) OnClosed(index);
  };
  // Signalling over reliable UDP and over TLS: one port number for both.
  std::string tls_key_pem;
  if (!MakeLoopbackCertificate(&tls_cert_pem_, &tls_key_pem)) return;
  // With port 0 the system picks the UDP port, and the same number may be taken for TCP; then both
  // are dropped and a new number is tried, up to 20 times. A fixed port gets one attempt, since
  // trying again would ask for the same number.
  for (int attempt = 0; attempt < 20 && !tls_; ++attempt) {
    signalling_ready_.store(false, std::memory_order_release);
    signalling_.reset();
    signalling_ = std::make_unique<UvrPeer>(
        [this](UvrPeer&, int index, const std::string& m) {
          if (signalling_ready_.load(std::memory_order_acquire)) OnSignalling(index, m);
        },
        config.signalling_port, signalling_shape);
    // The raw pointer must be set before the flag: the release store below pairs with the acquire
    // load in the callbacks, so a delivery that sees the flag also sees the pointer.
    signalling_link_ = signalling_.get();
    signalling_ready_.store(true, std::memory_order_release);
    if (!signalling_->ok()) {
      if (config.signalling_port != 0) break;
      continue;
    }
    TlsStreamServer::Options tls;
    tls.port = signalling_->port();
    tls.idle_ms = config.silence_ms;
    tls.max_connections = kMaxClients;
    // Moves the TLS ids clear of the reliable-UDP ones, as both kinds are keys of clients_.
    tls.first_id = kTlsFirst;
    tls_ = std::make_unique<TlsStreamServer>(
        tls_cert_pem_, tls_key_pem,
        [this](int index, std::string& held) { return OnTlsBytes(index, held); },
        [this](int index) { OnClosed(index); }, tls);
    if (!tls_->ok()) {
      tls_.reset();
      if (config.signalling_port != 0) break;
    }
  }
  std::fill(tls_key_pem.begin(), tls_key_pem.end(), '\0');
  if (!tls_ || !signalling_->ok()) return;
  {
    std::lock_guard<std::mutex> lock(tls_link_mutex_);
    tls_link_ = tls_.get();
  }
  signalling_port_ = signalling_->port();

  RelayOptions relay;
  relay.port = config.relay_port;
  relay.loss = config.loss;
  relay.pcap = config.relay_pcap;
  relay.capacity_kbps = config.capacity_kbps;
  // Unless the relay is open, clients have to be admitted to it, which DefaultReply and StartProbe
  // do before they queue their answer.
  relay.admitted_only = !config.open_relay;
  relay_ = std::make_unique<MediaRelay>(relay);
  if (!relay_->Start()) return;
  relay_port_ = relay_->port();

  // The dispatcher: one port number for both links.
  auto answer = [this](const std::string& request) {
    StsAttribute q;
    if (request.size() >= kVtmHeadSize) {
      const size_t body =
          (static_cast<uint8_t>(request[2]) << 8) | static_cast<uint8_t>(request[3]);
      // A query that is too short for its stated body is not parsed and gets the same answer with
      // a default room number.
      if (request.size() >= kVtmHeadSize + body) {
        CStsProtocol::Instance().Userialize(request.data() + kVtmHeadSize,
                                            static_cast<unsigned>(body), q);
      }
    }
    StsAttribute a;
    a.m_uRoomId = q.m_uRoomId;
    a.m_strCmdAddr = "127.0.0.1";
    a.m_sCmdPort = signalling_port_;
    a.m_strStreamAddr = "127.0.0.1";
    a.m_sStreamPort = relay_port_;
    a.m_strNatAddr = "127.0.0.1";
    a.m_cIspType = 1;
    a.m_uResponseCode = 0;
    {
      // The two dispatcher servers call this from their own threads, so the counter needs the
      // lock; the ports were set before either server started.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ++stats_.dispatcher_queries;
    }
    return VtmAnswer(a);
  };
  UvrPeer::Options dispatcher_shape = shape;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The callback takes its own copy of answer, because the constructor's local is gone by the
    // time queries arrive.
    dispatcher_udp_ = std::make_unique<UvrPeer>(
        [this, answer](UvrPeer& peer, int client, const std::string& m) {
          const size_t body = m.size() >= kVtmHeadSize
                                  ? (static_cast<uint8_t>(m[2]) << 8 | static_cast<uint8_t>(m[3]))
                                  : 0;
          // A message here must hold a complete query: unlike on the stream link, nothing is kept
          // to wait for the rest.
          if (m.size() < kVtmHeadSize || m.size() < kVtmHeadSize + body ||
              ((static_cast<uint8_t>(m[6]) << 8) | static_cast<uint8_t>(m[7])) != ClnVtmReq) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            ++stats_.garbage;
            return;
          }
          peer.Send(client, answer(m));
        },
        config.dispatcher_port, dispatcher_shape);
    if (!dispatcher_udp_->ok()) {
      if (config.dispatcher_port != 0) return;
      continue;
    }
    dispatcher_port_ = dispatcher_udp_->port();
    StreamServer::Options tcp;
    tcp.port = dispatcher_port_;
    tcp.idle_ms = config.dispatcher_idle_ms;
    dispatcher_tcp_ = std::make_unique<StreamServer>(
        [this, answer](std::string& held, const StreamServer::Reply& reply) {
          if (TakeDispatcherQueries(held,
                                    [&](const std::string& request) { reply(answer(request)); })) {
            return true;
          }
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          ++stats_.garbage;
          return false;
        },
        tcp);
    if (dispatcher_tcp_->ok()) break;
    // As with signalling, another attempt makes sense only when the port number was left to the
    // system.
    if (config.dispatcher_port != 0) return;
  }
  if (!dispatcher_tcp_ || !dispatcher_tcp_->ok()) return;
  // Started last, because Reap uses the signalling links and the relay.
  housekeeping_ = std::thread([this] {
    while (running_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Reap();
    }
  });
  ok_ = true;
}

// The order matters. Housekeeping is joined first because Reap uses the links, and the relay goes
// last because a closing link still runs OnClosed, which may call into it. After an early return
// from the constructor the thread was not started, hence the joinable check.
ConferencePeer::~ConferencePeer() {
  running_ = false;
  if (housekeeping_.joinable()) housekeeping_.join();
  dispatcher_tcp_.reset();
  dispatcher_udp_.reset();
  // The TLS sessions first, while the reliable-UDP link can still take what
  // their last callbacks send; sends to them from now on are dropped.
  {
    std::lock_guard<std::mutex> lock(tls_link_mutex_);
    tls_link_ = nullptr;
  }
  tls_.reset();
  // A delivery already under way may still answer while the link ends (its
  // thread is joined in its destructor): it does so through the raw pointer,
  // as reset() clears the owning one first; new ones reach nothing.
  signalling_ready_.store(false, std::memory_order_release);
  signalling_.reset();
  relay_.reset();
}

std::string ConferencePeer::public_key_base64() const { return mox::Base64Encode(public_key_); }

// The handler runs with the mutex held. As the mutex is recursive, it may call Send or SendJson
// from the same thread.
void ConferencePeer::SetHandler(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<ConferencePeer::Request> ConferencePeer::requests() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return requests_;
}

// Counts among the requests still kept; once the log has reached its limit and dropped its older
// half, those no longer count.
size_t ConferencePeer::Count(uint16_t cmd) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.cmd == cmd ? 1 : 0;
  return n;
}

std::vector<std::string> ConferencePeer::json_in() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return json_in_;
}

std::vector<std::string> ConferencePeer::json_out() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return json_out_;
}

ConferenceStats ConferencePeer::stats() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return stats_;
}

std::vector<std::pair<std::string, std::string>> ConferencePeer::packages() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return packages_;
}

// When two sessions have the same client id, as during a reconnect, the last one in the table
// wins; -1 means there is none.
int ConferencePeer::SessionOf(uint32_t client_id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int found = -1;
  for (const auto& [index, c] : clients_) {
    if (c->id == client_id) found = index;
  }
  return found;
}

// Call with the mutex held. The pointer is good until the entry is erased, so look the client up
// again after running code that may end it.
ConferencePeer::Client* ConferencePeer::Find(int index) {
  auto it = clients_.find(index);
  return it == clients_.end() ? nullptr : it->second.get();
}

// Builds one datagram: '$', the type, a 16-bit length, a sequence number, the session number and
// the last-piece flag, followed by the encrypted body. An empty body or a package too long for the
// 16-bit length returns false and leaves out as it was.
bool ConferencePeer::Frame(Client& c, uint8_t type, const std::string& body, bool last,
                           std::string& out) {
  std::vector<uint8_t> package(body.size() + ECDHCRYPTION_DATA_OVERHEAD + 16);
  uint32_t length = static_cast<uint32_t>(package.size());
  if (body.empty() ||
      ECDHCryption_EncECDHDataPackage(c.ecdh, reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<uint32_t>(body.size()), package.data(),
                                      &length) != ECDH_OK ||
      length > 0xFFFF) {
    return false;
  }
  uint8_t head[kUdpHeadSize] = {'$', type};
  qvrtc::ByteWriter<uint16_t>::WriteBigEndian(head + 2, static_cast<uint16_t>(length));
  // Counted up after encryption has succeeded, so a failed frame leaves no gap in the numbers.
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(head + 4, c.out_seq++);
  qvrtc::ByteWriter<uint32_t>::WriteBigEndian(head + 8, c.bus_session);
  head[12] = last ? kUdpLastPiece : 0;
  out.assign(reinterpret_cast<const char*>(head), sizeof(head));
  out.append(reinterpret_cast<const char*>(package.data()), length);
  return true;
}

// Queues a message and needs the mutex held; the caller runs Flush afterwards. Over reliable UDP
// the message is split into pieces, and only limits how many are queued: 0 queues none, while a
// negative value counts away from zero and so lets all through.
void ConferencePeer::SendLocked(Client& c, uint16_t cmd, const StsAttribute& a, int pieces,
                                int only) {
  std::string message;
  if (!CStsProtocol::Instance().Serialize(message, a, static_cast<EnStsMoxCmd>(cmd), 1)) return;
  // Tags the client reads that the writers of its own side leave out.
  if (cmd == MoxStartRsp || cmd == MoxJoinRsp) {
    if (!a.m_strRtcConfig.empty()) mox::WriteAttribute(message, 82, a.m_strRtcConfig);
    if (!a.m_strAdaptStrategy.empty()) mox::WriteAttribute(message, 87, a.m_strAdaptStrategy);
  }
  if (a.m_uResponseCode != 0) {
    // An error answer under a command whose writer has no response code.
    CStsMessage head;
    StsAttribute back;
    // Reads the finished message back to learn whether the writer included the response code, and
    // appends it only if it is missing, so the tag does not occur twice.
    if (head.MessageFromArray(message.data(), static_cast<unsigned>(message.size()), back) != 0 &&
        back.m_uResponseCode == 0) {
      mox::WriteIntAttribute(message, 13, a.m_uResponseCode, 4);
    }
  }
  // The length must be written after the extra tags, or a reader would stop short of them.
  // Mutation comes later still, so a mutated message may contradict its own length.
  mox::PatchUint16(message, 6, static_cast<uint16_t>(message.size() - kStsHeadSize));
  MaybeMutate(message);
  if (c.tls) {
    if (only != 0) outbox_.emplace_back(c.index, std::move(message));
    return;
  }
  if (pieces < 1) pieces = 1;
  // Rounded up so that no remainder is left over: 1000 bytes in 3 pieces go out as 334, 334 and
  // 332. A message mutated down to nothing gives a step of 0, but then the loop does not run.
  const size_t step = (message.size() + static_cast<size_t>(pieces) - 1) / pieces;
  for (size_t at = 0; at < message.size() && only != 0; at += step, --only) {
    std::string body;
    mox::WriteAttribute(body, 1, message.substr(at, step));
    std::string out;
    // The last-piece flag depends on the position in the message, not on only, so a send that was
    // cut off leaves the receiver waiting for more.
    if (Frame(c, kUdpTransInfo, body, at + step >= message.size(), out)) {
      outbox_.emplace_back(c.index, std::move(out));
    }
  }
}

// Takes the queue under the lock and sends without it, because the links' callbacks lock the same
// mutex on their own threads.
void ConferencePeer::Flush() {
  std::vector<std::pair<int, std::string>> out;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out.swap(outbox_);
  }
  for (const auto& [index, bytes] : out) {
    if (!OverTls(index)) {
      signalling_link_->Send(index, bytes);
      continue;
    }
    // The destructor clears the pointer under this same mutex, so the TLS server cannot go away in
    // the middle of a send.
    std::lock_guard<std::mutex> lock(tls_link_mutex_);
    if (tls_link_ != nullptr) tls_link_->Send(index, bytes);
  }
}

// False means the client is unknown or has not said hello. True means the message was handed on,
// not that it arrived.
bool ConferencePeer::Send(int client, uint16_t cmd, const StsAttribute& attribute, int pieces,
                          int only) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Client* c = Find(client);
    if (c == nullptr || !c->hello) return false;
    SendLocked(*c, cmd, attribute, pieces, only);
  }
  Flush();
  return true;
}

void ConferencePeer::SendJsonLocked(Client& c, const std::string& text) {
  StsAttribute a;
  a.m_uRoomId = c.room;
  a.m_uClientId = c.id;
  a.m_strJson = text;
  // Damages the JSON inside an intact message; SendLocked may then damage the message around it as
  // well. The log below keeps the text as it was before.
  MaybeMutate(a.m_strJson);
  PushBounded(json_out_, text, kMaxLog);
  ++stats_.json_out;
  SendLocked(c, MoxTransferVcInfoReq, a, 1);
}

bool ConferencePeer::SendJson(int client, const std::string& text) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Client* c = Find(client);
    if (c == nullptr || !c->hello) return false;
    SendJsonLocked(*c, text);
  }
  Flush();
  return true;
}

// Sends the bytes exactly as given, with no framing or encryption, and reaches clients on reliable
// UDP.
void ConferencePeer::SendRaw(int client, const std::string& message) {
  signalling_->Send(client, message);
}

void ConferencePeer::SendUndecryptable(int client) {
  std::string out;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Client* c = Find(client);
    // A TLS client has no ECDH session to frame the package with.
    if (c == nullptr || c->tls) return;
    if (!Undecryptable(*c, out)) return;
  }
  signalling_->Send(client, out);
}

// Makes a correct keep-alive answer first, so the head is still valid and it is the decryption
// that fails on the client.
bool ConferencePeer::Undecryptable(Client& c, std::string& out) {
  StsAttribute a;
  a.m_uRoomId = c.room;
  std::string message;
  CStsProtocol::Instance().Serialize(message, a, MoxKeepLiveRsp, 1);
  std::string body;
  mox::WriteAttribute(body, 1, message);
  if (!Frame(c, kUdpTransInfo, body, true, out)) return false;
  out.back() ^= 0x5A;  // the tag no longer matches
  return true;
}

void ConferencePeer::OnSignalling(int index, const std::string& message) {
  Handle(index, message);
  Flush();
}

// Decrypts one package and passes the plain text to HandlePlain. The client entry is made on the
// first message from an index, before it is known to be valid, so garbage also uses up a place in
// the table.
void ConferencePeer::Handle(int index, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Client* c = Find(index);
  if (c == nullptr) {
    if (static_cast<int>(clients_.size()) >= kMaxClients) {
      ++stats_.garbage;
      return;
    }
    auto fresh = std::make_unique<Client>();
    fresh->index = index;
    fresh->ecdh = ECDHCryption_CreateSession();
    fresh->bus_session = 5000 + static_cast<uint32_t>(index);
    c = fresh.get();
    clients_[index] = std::move(fresh);
  }
  StsUdpProtocol::Udp_Addition_Head head;
  unsigned skip = 0;
  if (StsUdpProtocol::Instance().ParseMsgIsValid(
          message.data(), static_cast<unsigned>(message.size()), skip, head) != 1) {
    ++stats_.garbage;
    return;
  }
  const auto* package = reinterpret_cast<const uint8_t*>(message.data()) + kUdpHeadSize;
  std::vector<uint8_t> plain(head.m_sLength + 16);
  uint32_t plain_length = static_cast<uint32_t>(plain.size());
  int rc;
  // A hello is opened with the service's key pair and sets up the session's keys; the other
  // packages rely on those. The copies of the keys handed out here are not used and are cleared.
  if (head.m_cType == kUdpHelloReq) {
    uint8_t master[ECDHCRYPTION_MASTER_KEY_LEN];
    uint8_t session[ECDHCRYPTION_SESSION_KEY_LEN];
    uint8_t peer[ECDHCRYPTION_PUBLIC_KEY_LEN];
    rc = ECDHCryption_SrvDecECDHReqPackage(c->ecdh, package, head.m_sLength, plain.data(),
                                           &plain_length, master, session, peer);
    memset(master, 0, sizeof(master));
    memset(session, 0, sizeof(session));
  } else {
    rc = ECDHCryption_DecECDHPackage(c->ecdh, package, head.m_sLength, plain.data(), &plain_length);
  }
  if (rc != ECDH_OK) {
    ++stats_.garbage;
    // With one piece lost the message can no longer be completed, and joining later pieces to the
    // earlier ones would give a wrong one.
    c->reassembly.clear();
    return;
  }
  const std::string body(reinterpret_cast<const char*>(plain.data()), plain_length);
  // Pairs of encrypted package and plain text, taken from the first client in the table and no
  // other.
  if (packages_.size() < kMaxPackages && (c->index == clients_.begin()->first)) {
    packages_.emplace_back(message.substr(kUdpHeadSize, head.m_sLength), body);
  }
  // Set after decryption has succeeded, so garbage does not keep a silent client alive.
  c->heard_ms = NowMs();
  HandlePlain(*c, head.m_cType, head.m_cLast != 0, body);
}

// Handles a decrypted package: a hello is answered at once, while pieces are collected until the
// last one completes a message. The fuzzing entry also comes in here, past the encryption.
void ConferencePeer::HandlePlain(Client& client, uint8_t type, bool last, const std::string& body) {
  Client* c = &client;
  const int index = c->index;
  if (type == kUdpHelloReq) {
    if (!c->hello) {
      // From the hello on, data packages are tagged with the session key.
      ECDHCryption_EnableVerifyUseSessionKey(c->ecdh);
    }
    c->hello = true;
    ++stats_.hellos;
    mox::AttributeReader reader(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    mox::Attribute attr;
    while (reader.Next(&attr)) {
      if (attr.tag == 1) {
        c->room = static_cast<uint32_t>(
            strtoul(std::string(reinterpret_cast<const char*>(attr.value), attr.length).c_str(),
                    nullptr, 10));
      }
    }
    // A repeated hello keeps the id from the first one.
    if (c->id == 0) c->id = next_client_id_++;
    std::string answer;
    mox::WriteAttribute(answer, 1, std::string("mox_testpeer"));
    mox::WriteAttribute(answer, 2, std::string("127.0.0.1"));
    mox::WriteIntAttribute(answer, 3, relay_port_, 2);
    mox::WriteIntAttribute(answer, 4, config_.udp_timeout_us, 4);
    mox::WriteIntAttribute(answer, 5, c->room, 4);
    mox::WriteIntAttribute(answer, 6, c->id, 4);
    std::string out;
    if (Frame(*c, kUdpHelloRsp, answer, true, out)) outbox_.emplace_back(index, std::move(out));
    return;
  }
  if (type != kUdpTransInfo || !c->hello) {
    ++stats_.garbage;
    return;
  }
  EnUdpTransInfo piece;
  StsUdpProtocol::Instance().ParseUdpMessage(body.data(), static_cast<unsigned>(body.size()),
                                             piece);
  // Tested before appending, so a client that withholds its last piece cannot make the buffer grow
  // past the limit.
  if (c->reassembly.size() + piece.m_strPiece.size() > kMaxMessage) {
    ++stats_.garbage;
    c->reassembly.clear();
    return;
  }
  c->reassembly += piece.m_strPiece;
  if (!last) return;
  std::string whole;
  // Empties the buffer before the message is parsed, so the next one starts clean even if this one
  // is rejected.
  whole.swap(c->reassembly);
  CStsMessage sts;
  StsAttribute a;
  if (sts.MessageFromArray(whole.data(), static_cast<unsigned>(whole.size()), a) == 0) {
    ++stats_.garbage;
    return;
  }
  TakeClientOnlyTags(*c, sts.m_sCmd, whole, a);
  OnRequest(*c, sts.m_sCmd, a);
}

// Goes through the raw message a second time for two values: tag 80 of a speed-test start and tag
// 83 of a join, the reconnect flag. Must run before OnRequest, as the join and probe code reads
// both. A tag with another length is ignored.
void ConferencePeer::TakeClientOnlyTags(Client& c, uint16_t cmd, const std::string& whole,
                                        StsAttribute& a) {
  const bool probe = cmd == MoxStartReq && a.m_uRole == 5;
  if ((!probe && cmd != MoxJoinReq) || whole.size() < kStsHeadSize) return;
  mox::AttributeReader reader(reinterpret_cast<const uint8_t*>(whole.data()) + kStsHeadSize,
                              whole.size() - kStsHeadSize);
  mox::Attribute attr;
  while (reader.Next(&attr)) {
    if (probe && attr.tag == 80 && attr.length == 4) {
      c.probe_down_kbps = static_cast<uint32_t>(mox::ParseInteger(attr.value, 4));
    } else if (!probe && attr.tag == 83 && attr.length == 1) {
      a.m_cReconnect = attr.value[0];
    }
  }
}

// Takes whole messages off the front of held and leaves an incomplete one for the next call. False
// tells the server that the stream cannot be followed any longer.
bool ConferencePeer::OnTlsBytes(int index, std::string& held) {
  bool follow = true;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Client* c = Find(index);
    if (c == nullptr) {
      if (static_cast<int>(clients_.size()) >= kMaxClients) {
        ++stats_.garbage;
        return false;
      }
      auto fresh = std::make_unique<Client>();
      fresh->index = index;
      fresh->tls = true;
      fresh->hello = true;  // nothing to agree on: the link is already secured
      fresh->id = next_client_id_++;
      c = fresh.get();
      clients_[index] = std::move(fresh);
    }
    while (c != nullptr && held.size() >= kStsHeadSize) {
      // Nothing in the stream marks where a next message would begin, so a wrong first byte ends
      // the reading. Answers to the messages before it are still flushed below.
      if (held[0] != '$') {
        ++stats_.garbage;
        follow = false;
        break;
      }
      CStsMessage sts;
      StsAttribute a;
      const unsigned used =
          sts.MessageFromArray(held.data(), static_cast<unsigned>(held.size()), a);
      if (used == 0) break;  // the rest of the message is still on its way
      const std::string whole = held.substr(0, used);
      // Removed before it is handled, so held begins at the next message whatever the handler
      // does.
      held.erase(0, used);
      c->heard_ms = NowMs();
      TakeClientOnlyTags(*c, sts.m_sCmd, whole, a);
      OnRequest(*c, sts.m_sCmd, a);
      c = Find(index);  // a handler may have ended it
    }
  }
  Flush();
  return follow;
}

// Records the request, updates the relay's subscriptions, then offers the request to the handler.
// A handler that returns true has dealt with it and stops the default reply.
void ConferencePeer::OnRequest(Client& c, uint16_t cmd, const StsAttribute& a) {
  Request r;
  r.client = c.index;
  r.cmd = cmd;
  r.attribute = a;
  // Copies of the attributes leave their JSON text out: it is kept apart.
  if (cmd != MoxTransferVcInfoReq && !a.m_strJson.empty())
    PushBounded(json_in_, a.m_strJson, kMaxLog);
  PushBounded(requests_, r, kMaxRequests);
  if (cmd == MoxSubRemoteStreamsReq) {
    // The relay marks feedback for a small video it hands to its sender.
    std::vector<uint32_t> ids;
    // The list is a row of 4-byte big-endian ids, and an incomplete id at the end is ignored: 10
    // bytes give two ids.
    for (size_t at = 0; at + 4 <= a.m_strClientList.size(); at += 4) {
      ids.push_back(qvrtc::ByteReader<uint32_t>::ReadBigEndian(
          reinterpret_cast<const uint8_t*>(a.m_strClientList.data()) + at));
    }
    // Done before the handler is asked, so the relay follows the subscription even when the
    // handler takes the request.
    relay_->Subscribe(c.room, c.id, ids, a.m_cStreamType, a.m_cUnsubscribe == 1);
  }
  if (handler_) {
    // A copy, because the handler may call SetHandler and would otherwise destroy the function it
    // is running in.
    Handler handler = handler_;
    if (handler(*this, r)) return;
  }
  // The handler may have ended the client.
  Client* still = Find(r.client);
  if (still != nullptr) DefaultReply(*still, cmd, a);
}

// The service's ordinary answer to a request. It may change the client's room and id, because a
// start or join that names its own replaces those agreed in the hello.
void ConferencePeer::DefaultReply(Client& c, uint16_t cmd, const StsAttribute& q) {
  StsAttribute a;
  a.m_uStampTime = q.m_uStampTime;
  a.m_uRoomId = c.room;
  a.m_uClientId = c.id;
  switch (cmd) {
    case MoxStartReq:
    case MoxJoinReq: {
      if (q.m_uRoomId != 0) c.room = q.m_uRoomId;
      if (q.m_uClientId != 0) c.id = q.m_uClientId;
      c.custom_id = q.m_strUserId;
      c.client_type = q.m_cCltType;
      if (cmd == MoxStartReq && q.m_uRole == 5) {
        StartProbe(c, q);
        return;
      }
      auto it = rooms_.find(c.room);
      if (it == rooms_.end()) {
        if (static_cast<int>(rooms_.size()) >= kMaxRooms) {
          a.m_uResponseCode = 17;  // the service's limit
          SendLocked(c, cmd + 1, a, 1);
          return;
        }
        auto room = std::make_unique<Room>();
        room->id = c.room;
        // Made once per room, as its members all have to be given the same secret.
        room->secret = config_.secret.empty() ? RandomSecret() : config_.secret;
        it = rooms_.emplace(c.room, std::move(room)).first;
      }
      ++stats_.joins;
      if (q.m_cReconnect != 0) ++stats_.rejoins;
      a.m_uRoomId = c.room;
      a.m_uClientId = c.id;
      a.m_uResponseCode = 0;
      a.m_strStreamAddr = "127.0.0.1";
      a.m_sStreamPort = relay_port_;
      a.m_strCmdAddr = "127.0.0.1";
      a.m_sCmdPort = signalling_port_;
      a.m_uUdpTimeOut = config_.udp_timeout_us;
      a.m_strStreamSecret = it->second->secret;
      a.m_cSrtp = config_.srtp;
      a.m_cClLog = 0;
      a.m_strRtcConfig = config_.rtc_config;
      a.m_strAdaptStrategy = "{}";
      // Admitted before the answer is queued, so the relay already knows the client when its first
      // media arrives.
      relay_->Admit(c.room, c.id);
      SendLocked(c, cmd == MoxStartReq ? MoxStartRsp : MoxJoinRsp, a, 1);
      // Sent once per session, even if the client starts or joins again.
      if (!c.status_sent) {
        c.status_sent = true;
        StsAttribute status;
        status.m_uRoomId = c.room;
        SendLocked(c, MoxStatusNotify, status, 1);
      }
      // Comes after the answer has been queued, so the client learns that it has joined before the
      // LIST event reaches it.
      JoinRoom(c, q.m_cReconnect != 0);
      break;
    }
    case MoxKeepLiveReq:
      ++stats_.keepalives;
      SendLocked(c, MoxKeepLiveRsp, a, 1);
      break;
    case MoxTransferTypeReq:
      // A client that sends a complete audio description gets it back unchanged; otherwise one is
      // made up for the room, named "room-42" for room 42.
      if (q.m_strAudioInfo.size() == MOX_AUDIO_INFO_WIRE_LEN) {
        a.m_cTransferType = 2;
        a.m_strAudioInfo = q.m_strAudioInfo;
      } else {
        Audio_Info info{};
        info.sAudioFormat = 1;
        info.uAudioSamplesrate = 16000;
        info.uAFrameInterval = 64;
        snprintf(info.szUuid, sizeof(info.szUuid), "room-%u", c.room);
        a.m_cTransferType = 2;
        a.m_strAudioInfo = mox::AudioInfoToWire(info);
      }
      SendLocked(c, MoxTransferTypeRsp, a, 1);
      break;
    case MoxTransferVcInfoReq:
      if (!q.m_strJson.empty()) OnJson(c, q.m_strJson);
      break;
    case MoxStopReq:
      ++stats_.stops;
      // Takes the client out of its room but keeps its entry, which goes when the link closes or
      // falls silent.
      Leave(c, "STOP");
      break;
    default:
      break;
  }
}

// A speed-test session: no room to join, its streams end in the relay.
void ConferencePeer::StartProbe(Client& c, const StsAttribute& q) {
  // A room of its own, out of the range rooms are asked for in: a session
  // in room 0 sends no keep-alives and its link would end as inactive.
  if (c.room == 0) c.room = kProbeRooms | c.id;
  StsAttribute a;
  a.m_uStampTime = q.m_uStampTime;
  a.m_uRoomId = c.room;
  a.m_uClientId = c.id;
  const std::string secret = config_.secret.empty() ? RandomSecret() : config_.secret;
  if (!relay_->OpenProbe(c.room, c.id, c.probe_down_kbps, secret, config_.srtp != 0)) {
    a.m_uResponseCode = 17;
    SendLocked(c, MoxStartRsp, a, 1);
    return;
  }
  // Set only once the relay has opened the probe, because Leave closes a probe whenever this flag
  // is set.
  c.probe = true;
  ++stats_.probes;
  relay_->Admit(c.room, c.id);
  a.m_strStreamAddr = "127.0.0.1";
  a.m_sStreamPort = relay_port_;
  a.m_strCmdAddr = "127.0.0.1";
  a.m_sCmdPort = signalling_port_;
  a.m_uUdpTimeOut = config_.udp_timeout_us;
  a.m_strStreamSecret = secret;
  a.m_cSrtp = config_.srtp;
  a.m_cClLog = 0;
  a.m_strRtcConfig = config_.rtc_config;
  SendLocked(c, MoxStartRsp, a, 1);
}

// The full form adds the nickname and is used for the LIST event a newcomer gets.
Json::Value ConferencePeer::ClientEntry(const Client& c, bool full) const {
  Json::Value e;
  e["clientId"] = c.id;
  e["customId"] = c.custom_id;
  if (full) e["nickName"] = c.custom_id;
  e["role"] = 0;
  e["clientType"] = c.client_type;
  e["state"]["mute"] = c.mute;
  e["state"]["streamMode"] = c.stream_mode;
  e["state"]["streamHead"] = c.stream_head;
  return e;
}

namespace {

Json::Value Envelope(const char* kind, const Json::Value& data) {
  Json::Value root;
  root["videoConference"] = kind;
  root["timeStamp"] = Json::UInt64(NowMs());
  root["sessionId"] = "mox_testpeer";
  root["data"] = data;
  return root;
}

Json::Value Event(const char* name, const Json::Value& payload) {
  Json::Value data;
  data["event"] = name;
  data["payload"] = payload;
  return Envelope("message", data);
}

// The payload of an EXIT event.
Json::Value Gone(uint32_t client_id, const char* cause) {
  Json::Value gone(Json::arrayValue);
  Json::Value e;
  e["clientId"] = client_id;
  e["cause"] = cause;
  gone.append(e);
  return gone;
}

Json::Value Response(const std::string& name, const std::string& id, unsigned code) {
  Json::Value data;
  data["response"] = name;
  data["messageId"] = id;
  data["meta"]["code"] = code;
  data["meta"]["message"] = code == 200 ? "OK" : "refused";
  return Envelope("response", data);
}

// Text that does not parse gives a null value, which the caller's isObject test turns away.
// JsonCpp throws on very deep nesting, so call this inside a try block.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
  return v;
}

}  // namespace

// Requires that c.room is already in rooms_: the index operator would otherwise insert a null room
// and the dereference would fail.
void ConferencePeer::JoinRoom(Client& c, bool reconnect) {
  Room& room = *rooms_[c.room];
  bool replaced = false;
  if (reconnect) {
    // The client's earlier session, away or still open, is replaced, not
    // left: the others hear no EXIT of a client that is back, and it keeps
    // the state it had set. A service that never knew the earlier session
    // (restarted since) takes the join as a new one.
    auto away = room.away.find(c.id);
    if (away != room.away.end()) {
      c.mute = away->second.mute;
      c.stream_mode = away->second.stream_mode;
      c.stream_head = away->second.stream_head;
      room.away.erase(away);
      replaced = true;
    }
    // Takes earlier sessions with the same id out of the room but leaves their entries. When such
    // a link closes later, OnClosed finds no membership and the others hear no EXIT.
    for (auto it = room.members.begin(); it != room.members.end();) {
      Client* old = Find(*it);
      if (old == nullptr || old == &c || old->id != c.id) {
        ++it;
        continue;
      }
      c.mute = old->mute;
      c.stream_mode = old->stream_mode;
      c.stream_head = old->stream_head;
      it = room.members.erase(it);
      replaced = true;
    }
  } else if (room.away.count(c.id) != 0) {
    // Back without the flag: a new client, the earlier one gone.
    room.away.erase(c.id);
    Broadcast(room, &c, Compact(Event("EXIT", Gone(c.id, "CLOSED"))));
  }
  const bool first = room.members.insert(c.index).second;
  // A second join by the same session gets its answer but no new LIST, and the others no new JOIN.
  if (!first) return;
  // The newcomer gets the room's list, the others its join, before any
  // state change of it.
  Json::Value list(Json::arrayValue);
  for (int index : room.members) {
    Client* other = Find(index);
    if (other == nullptr || other == &c) continue;
    list.append(ClientEntry(*other, true));
  }
  SendJsonLocked(c, Compact(Event("LIST", list)));
  Json::Value joined(Json::arrayValue);
  joined.append(ClientEntry(c, false));
  Broadcast(room, &c, Compact(Event(replaced ? "REJOIN" : "JOIN", joined)));
}

// Queues the text for the members other than except; a null except leaves no one out, not even the
// sender.
void ConferencePeer::Broadcast(const Room& room, const Client* except, const std::string& text) {
  for (int index : room.members) {
    Client* other = Find(index);
    if (other == nullptr || other == except) continue;
    SendJsonLocked(*other, text);
  }
}

// Gives the fuzzing entry points a client that has passed the hello and joined a room, without a
// link behind it. The membership is checked on each call because the input itself may contain a
// stop or a change of room.
ConferencePeer::Client& ConferencePeer::FuzzClient() {
  Client* c = Find(kFuzzIndex);
  if (c == nullptr) {
    auto fresh = std::make_unique<Client>();
    fresh->index = kFuzzIndex;
    fresh->ecdh = ECDHCryption_CreateSession();
    fresh->hello = true;
    fresh->room = 1;
    fresh->id = 1;
    c = fresh.get();
    clients_[kFuzzIndex] = std::move(fresh);
  }
  if (rooms_.count(c->room) == 0 || rooms_[c->room]->members.count(c->index) == 0) {
    StsAttribute join;
    join.m_uRoomId = c->room;
    join.m_uClientId = c->id;
    DefaultReply(*c, MoxJoinReq, join);
  }
  return *c;
}

// Each record is a type byte, a flag byte, a big-endian 16-bit length and the body. The records go
// to HandlePlain directly, so the input need not be encrypted.
void ConferencePeer::FeedPlain(const std::string& records) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    size_t at = 0;
    while (at + 4 <= records.size()) {
      const uint8_t type = static_cast<uint8_t>(records[at]);
      const bool last = (static_cast<uint8_t>(records[at + 1]) & kUdpLastPiece) != 0;
      const size_t length = static_cast<size_t>(static_cast<uint8_t>(records[at + 2])) << 8 |
                            static_cast<uint8_t>(records[at + 3]);
      at += 4;
      // A length beyond the end is cut to what is left: 300 with 10 bytes remaining gives a body
      // of 10.
      const size_t n = std::min(length, records.size() - at);
      HandlePlain(FuzzClient(), type, last, records.substr(at, n));
      at += n;
    }
    // The fuzzing client has no link to send on, so its answers are dropped instead of flushed.
    outbox_.clear();
  }
}

void ConferencePeer::FeedJson(const std::string& texts) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    size_t start = 0;
    // Texts are separated by null bytes. The end itself counts as a start, so empty input still
    // yields one empty text, and so does a null byte at the very end.
    while (start <= texts.size()) {
      size_t end = texts.find('\0', start);
      if (end == std::string::npos) end = texts.size();
      OnJson(FuzzClient(), texts.substr(start, end - start));
      start = end + 1;
    }
    outbox_.clear();
  }
}

// Ends a probe or a room membership and tells the others why. A second call finds no membership
// and does nothing, so EXIT goes out once. The client's entry stays for the caller to erase.
void ConferencePeer::Leave(Client& c, const char* cause) {
  if (c.probe) {
    c.probe = false;
    relay_->CloseProbe(c.room, c.id);
    relay_->Dismiss(c.room, c.id);
  }
  auto it = rooms_.find(c.room);
  if (it == rooms_.end() || it->second->members.erase(c.index) == 0) return;
  Broadcast(*it->second, &c, Compact(Event("EXIT", Gone(c.id, cause))));
  // A room with clients away is kept, since one of them may still come back; Reap removes it after
  // the last has run out of time.
  if (it->second->members.empty() && it->second->away.empty()) {
    relay_->DismissRoom(it->first);
    rooms_.erase(it);
  }
}

void ConferencePeer::OnClosed(int index) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Client* c = Find(index);
    if (c == nullptr) return;
    // A link that ends without a stop request is a client away (one that
    // reconnects closes its old link first), not one that left.
    auto room = rooms_.find(c->room);
    // Probes skip this branch, as there is nothing for them to come back to; Leave then closes the
    // probe in the relay.
    if (!c->probe && room != rooms_.end() && room->second->members.erase(index) != 0) {
      room->second->away[c->id] = Room::Away{NowMs(), c->mute, c->stream_mode, c->stream_head};
    } else {
      Leave(*c, "CLOSED");
    }
    clients_.erase(index);
  }
  Flush();
}

// Ends silent clients and clients away for too long, then removes the rooms left empty. The links
// are closed last, after the EXIT events are out and the mutex is released.
void ConferencePeer::Reap() {
  std::vector<int> silent;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Read under the lock, as the stored times are, so none of them is later than this and the
    // unsigned differences cannot wrap.
    const uint64_t now = NowMs();
    for (auto& [index, c] : clients_) {
      // Collected first and erased afterwards, because erasing an entry inside this loop would
      // invalidate its iterator.
      if (c->heard_ms != 0 && now - c->heard_ms > config_.silence_ms) silent.push_back(index);
    }
    for (int index : silent) {
      Leave(*clients_[index], "TIMEOUT");
      clients_.erase(index);
    }
    for (auto room = rooms_.begin(); room != rooms_.end();) {
      Room& r = *room->second;
      for (auto away = r.away.begin(); away != r.away.end();) {
        if (now - away->second.since_ms <= config_.silence_ms) {
          ++away;
          continue;
        }
        Broadcast(r, nullptr, Compact(Event("EXIT", Gone(away->first, "CLOSED"))));
        away = r.away.erase(away);
      }
      if (r.members.empty() && r.away.empty()) {
        relay_->DismissRoom(room->first);
        room = rooms_.erase(room);
      } else {
        ++room;
      }
    }
  }
  Flush();
  for (int index : silent) {
    if (!OverTls(index)) {
      // The entry is already erased, so the OnClosed that may follow finds no client and returns.
      signalling_->Close(index);
      continue;
    }
    std::lock_guard<std::mutex> lock(tls_link_mutex_);
    if (tls_link_ != nullptr) tls_link_->Close(index);
  }
}

// Handles a client's JSON text: a request is answered and, where it changes the room, passed on to
// the others; an event updates the sender's state and is forwarded. The text is logged before it
// is checked, so rejected ones are in the log too.
void ConferencePeer::OnJson(Client& c, const std::string& text) {
  PushBounded(json_in_, text, kMaxLog);
  ++stats_.json_in;
  // A member of the wrong type makes JsonCpp throw: such a text is dropped.
  try {
    const Json::Value v = Parse(text);
    if (!v.isObject() || !v["videoConference"].isString() || !v["data"].isObject()) {
      ++stats_.garbage;
      return;
    }
    const std::string kind = v["videoConference"].asString();
    const Json::Value& data = v["data"];
    auto it = rooms_.find(c.room);
    // Null when the client is not a member of its room; requests are then still answered, but
    // nothing is sent to others.
    Room* room =
        it == rooms_.end() || it->second->members.count(c.index) == 0 ? nullptr : it->second.get();
    if (kind == "request") {
      const std::string name = data["request"].asString();
      const std::string id = data["messageId"].asString();
      if (name == "MUTE_SELF") {
        c.mute = data["value"].asInt() != 0 ? 1 : 0;
        SendJsonLocked(c, Compact(Response(name, id, 200)));
        if (room != nullptr) {
          Json::Value change(Json::arrayValue);
          Json::Value e;
          e["clientId"] = c.id;
          e["state"]["mute"] = c.mute;
          change.append(e);
          Broadcast(*room, &c, Compact(Event("STATE_CHANGE", change)));
        }
      } else if (name == "SCREEN_SHARING") {
        const int enable = data["value"].asInt() != 0 ? 1 : 0;
        // The setting refuses the start of sharing; a request to stop is accepted regardless.
        const bool refused = enable == 1 && config_.refuse_share;
        SendJsonLocked(c, Compact(Response(name, id, refused ? 403 : 200)));
        if (room != nullptr && !refused) {
          room->share_enable = enable;
          room->share_client = enable ? c.id : 0;
          relay_->SetSharer(room->id, room->share_client);
          Json::Value change(Json::arrayValue);
          Json::Value e;
          e["roomState"]["screenSharingState"]["clientId"] = c.id;
          e["roomState"]["screenSharingState"]["enable"] = enable;
          e["roomState"]["cloudRecording"] = 0;
          e["roomState"]["allMuting"] = 1;
          change.append(e);
          // Goes to the sharer as well, unlike a mute change, which its sender does not hear.
          Broadcast(*room, nullptr, Compact(Event("ROOM_STATE_CHANGE", change)));
        }
      } else if (name == "ROOM_INFO_LIST") {
        Json::Value answer = Response(name, id, 200);
        Json::Value& info = answer["data"]["meta"]["moreInfo"];
        info["roomState"]["screenSharingState"]["enable"] = room ? room->share_enable : 0;
        info["roomState"]["screenSharingState"]["clientId"] = room ? room->share_client : 0;
        info["list"] = Json::Value(Json::arrayValue);
        // Without a room the loop runs over an empty set, so the answer still has its list, just
        // with nothing in it.
        for (int index : room ? room->members : std::set<int>{}) {
          Client* other = Find(index);
          if (other != nullptr && other != &c) info["list"].append(ClientEntry(*other, false));
        }
        SendJsonLocked(c, Compact(answer));
      } else if (name == "TRANSFER") {
        SendJsonLocked(c, Compact(Response(name, id, 200)));
        if (room != nullptr) {
          Json::Value directive;
          directive["directive"] = "TRANSFER";
          // The response queued above has raised the counter, so the id differs from that of an
          // earlier transfer. The members receive the same one.
          directive["messageId"] = "mox_testpeer-TRANSFER-" + std::to_string(stats_.json_out);
          directive["value"]["source"] = std::to_string(c.id);
          directive["value"]["transferInfo"] = data["value"]["transferInfo"].asString();
          Broadcast(*room, &c, Compact(Envelope("directive", directive)));
        }
      } else if (name == "DISMISS_ROOM" || name == "SUBSCRIBE" || name == "UNSUBSCRIBE" ||
                 name == "INVITE_DEVICE") {
        SendJsonLocked(c, Compact(Response(name, id, 200)));
      } else {
        ++stats_.garbage;
      }
    } else if (kind == "event") {
      const std::string name = data["event"].asString();
      const Json::Value& payload = data["payload"];
      // The tests run from left to right, so the first element is looked at only when the payload
      // is an array that has one. Further elements are not read.
      if (!payload.isArray() || payload.empty() || !payload[0]["state"].isObject()) {
        ++stats_.garbage;
        return;
      }
      const Json::Value& state = payload[0]["state"];
      Json::Value forward(Json::arrayValue);
      Json::Value e;
      // The id is the session's own, whatever id the client wrote into its payload.
      e["clientId"] = c.id;
      e["state"] = state;
      forward.append(e);
      if (name == "STATE_CHANGE") {
        // A value that is not mentioned keeps its last state. A wrong type throws at that point,
        // so the fields before it are already changed while nothing has been forwarded.
        if (state.isMember("mute")) c.mute = state["mute"].asInt() != 0 ? 1 : 0;
        if (state.isMember("streamMode")) c.stream_mode = state["streamMode"].asInt();
        if (state.isMember("streamHead")) c.stream_head = state["streamHead"].asString();
        if (room != nullptr) Broadcast(*room, &c, Compact(Event("STATE_CHANGE", forward)));
      } else if (name == "NETWORK_STATE") {
        if (room != nullptr) Broadcast(*room, &c, Compact(Event("NETWORK_STATE", forward)));
      } else {
        ++stats_.garbage;
      }
    }
    // "attach", "reconnect" and answers to our directives need no reply.
  } catch (const std::exception&) {
    ++stats_.garbage;
  }
}

// Damages a share of the outgoing data, about one in ten for 0.1. The generator starts from the
// configured seed, so the same order of calls gives the same damage; it is shared, so the mutex
// must be held.
void ConferencePeer::MaybeMutate(std::string& bytes) {
  if (config_.mutate <= 0 || bytes.empty()) return;
  std::uniform_real_distribution<double> share(0, 1);
  if (share(mutate_random_) >= config_.mutate) return;
  ++stats_.mutated;
  // The empty case has returned above, so size - 1 cannot wrap.
  std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
  switch (mutate_random_() % 4) {
    case 0:  // cut short
      // The new length is at most size - 1, so at least one byte is lost, and possibly the whole
      // text.
      bytes.resize(at(mutate_random_));
      break;
    case 1: {  // a run repeated
      const size_t from = at(mutate_random_);
      const size_t to = at(mutate_random_);
      bytes.insert(to, bytes.substr(from, 1 + mutate_random_() % 64));
      break;
    }
    // Takes two of the four outcomes, so half of the mutations change 1 to 8 bytes in place and
    // keep the length.
    default:  // bytes changed
      for (int n = 1 + static_cast<int>(mutate_random_() % 8); n > 0; --n) {
        bytes[at(mutate_random_)] = static_cast<char>(mutate_random_());
      }
      break;
  }
}

}  // namespace mox_peer
