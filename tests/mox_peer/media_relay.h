// The conference peer's media relay: the streams of a room register their
// address with their NAT message (command 0, answered by its echo), and the
// relay hands media and feedback between them by the 9-byte media head.
// RTP and a send stream's RTCP go to every other client's receive stream of
// the room; a receive stream's RTCP goes to the send stream of the client
// its head names (0: the room's sharer), marked small video (role 2) when
// that receiver subscribed the small video. Anything else is dropped and
// counted. Optionally every relayed datagram is written once, head
// stripped, to a pcap file as UDP to port 5004 (RTP) or 5005 (RTCP).
#ifndef TESTS_MOX_PEER_MEDIA_RELAY_H_
#define TESTS_MOX_PEER_MEDIA_RELAY_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace qv::tools {
class PcapWriter;
}

namespace mox_peer {

struct RelayOptions {
  uint16_t port = 0;  // 0: ephemeral
  // Each datagram the relay sends is dropped with this probability.
  double loss = 0;
  uint32_t seed = 1;
  std::string pcap;  // empty: no capture
  // Registered streams at most (about two per client) and subscriptions
  // of small video at most; past them new ones are refused.
  size_t max_streams = 1024;
  size_t max_subscriptions = 4096;
  // A stream not heard from for this long gives its place to a new one
  // when the table is full.
  uint64_t idle_ms = 60000;
};

struct RelayStats {
  uint64_t received = 0;
  uint64_t registrations = 0;  // command 0, answered
  uint64_t relayed = 0;        // commands 1 and 2 handed on (once each)
  uint64_t copies = 0;         // datagrams sent for them (not lost)
  uint64_t lost = 0;           // sends dropped by the loss setting
  uint64_t short_datagrams = 0;
  uint64_t bad_commands = 0;  // commands 3 to 7, RTP from a receive stream
  uint64_t unregistered = 0;  // media from an address no stream registered
  uint64_t foreign_room = 0;  // a head naming a room other than the stream's
  uint64_t unrouted = 0;      // feedback for a stream nobody registered
  uint64_t refused = 0;       // registrations past the bound
  uint64_t subscriptions_refused = 0;
  uint64_t pcap_packets = 0;
};

class MediaRelay {
 public:
  using Send = std::function<void(const sockaddr_in& to, const uint8_t* data, size_t length)>;

  explicit MediaRelay(const RelayOptions& options);
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // Binds 127.0.0.1 at the options' port and serves on a thread of its own.
  bool Start();
  uint16_t port() const { return port_; }

  // One datagram from `from` at `now_ms`: each copy to hand on goes to `send`.
  void Handle(const sockaddr_in& from, const uint8_t* data, size_t length, uint64_t now_ms,
              const Send& send);

  // The signalling side: `receiver` of `room` (un)subscribed the stream
  // `kind` of `clients`; the room's screen sharer (0: none).
  void Subscribe(uint32_t room, uint32_t receiver, const std::vector<uint32_t>& clients, int kind,
                 bool unsubscribe);
  void SetSharer(uint32_t room, uint32_t client);

  RelayStats stats() const;
  // Writes what the capture holds to its file.
  void Flush();

 private:
  struct Stream {
    uint32_t room = 0;
    uint32_t client = 0;
    uint8_t role = 0;  // 1 send, 0 receive
    sockaddr_in address{};
    uint64_t heard_ms = 0;
  };
  struct Room {
    // client id -> address key of its send and receive stream
    std::map<uint32_t, uint64_t> send;
    std::map<uint32_t, uint64_t> receive;
    uint32_t sharer = 0;
  };

  static uint64_t KeyOf(const sockaddr_in& a);
  // False when the table is full (nothing is answered then).
  bool Register(const sockaddr_in& from, uint32_t room, uint32_t client, uint8_t role,
                uint64_t now_ms);
  void Forget(uint64_t key);
  bool MakeRoom(uint64_t now_ms);
  // False when the loss setting dropped it.
  bool Out(const sockaddr_in& to, const uint8_t* data, size_t length, const Send& send);
  void Capture(const sockaddr_in& from, bool rtcp, const uint8_t* payload, size_t length);
  void Serve();

  RelayOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Stream> streams_;
  std::map<uint32_t, Room> rooms_;
  // (room, receiver, sender) whose small video the receiver takes
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> small_;
  std::mt19937 random_;
  std::bernoulli_distribution drop_;
  std::unique_ptr<qv::tools::PcapWriter> pcap_;
  RelayStats stats_;
  std::vector<uint8_t> scratch_;

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace mox_peer

#endif  // TESTS_MOX_PEER_MEDIA_RELAY_H_
